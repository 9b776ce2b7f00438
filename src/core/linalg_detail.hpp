#pragma once
// Shared pieces of the linear-algebra kernels: element rules, strided copies, alias checks.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane::core::linalg::detail {

using quorvane::is_complex_v;

// The factor that turns a stored value (already conjugated where the flag says so) into the
// logical one: re(s) for real types, s or conj(s) for complex types.
template <class T>
auto effective_scalar(const MatrixOperand& m) {
    if constexpr (is_complex_v<T>) {
        return m.conjugated ? std::conj(m.scalar) : m.scalar;
    } else {
        return m.scalar.real();
    }
}

// Steps, in elements, between logical neighbours of a stored matrix.
struct Strides {
    uint64_t row;
    uint64_t col;
};
inline Strides logical_strides(uint64_t row_stride, bool transposed) {
    return transposed ? Strides{1, row_stride} : Strides{row_stride, 1};
}

// Tiles of the transposing copies: 8 x 8. The strided side of a tile touches one cache line
// per row, and with a power-of-two row stride those lines share a cache set: 8 of them fit the
// set's ways, 64 evict each other (at n = 1024 the 64-wide tiles were 4-10x slower).
constexpr uint64_t kTransposeTile = 8;

// Copies a rows x cols block between two strided layouts, converting each element with `f`.
// Square tiles keep both sides cache-resident when one of them is transposed.
template <class Src, class Dst, class F>
void strided_copy(uint64_t rows, uint64_t cols, const Src* src, Strides s, Dst* dst, Strides d, F f) {
    if (s.col == 1 && d.col == 1) {
        for (uint64_t i = 0; i < rows; ++i) {
            const Src* sr = src + i * s.row;
            Dst* dr = dst + i * d.row;
            for (uint64_t j = 0; j < cols; ++j) dr[j] = f(sr[j]);
        }
        return;
    }
    constexpr uint64_t tile = kTransposeTile;
    for (uint64_t i0 = 0; i0 < rows; i0 += tile) {
        const uint64_t i1 = std::min(rows, i0 + tile);
        for (uint64_t j0 = 0; j0 < cols; j0 += tile) {
            const uint64_t j1 = std::min(cols, j0 + tile);
            for (uint64_t i = i0; i < i1; ++i)
                for (uint64_t j = j0; j < j1; ++j) dst[i * d.row + j * d.col] = f(src[i * s.row + j * s.col]);
        }
    }
}

// Transposes the n x n block at `a` (rows `ld` elements apart) in place, swapping square
// tiles across the diagonal so both tiles stay cache-resident.
template <class T>
void transpose_square_in_place(T* a, uint64_t n, uint64_t ld) {
    constexpr uint64_t tile = kTransposeTile;
    for (uint64_t i0 = 0; i0 < n; i0 += tile) {
        const uint64_t i1 = std::min(n, i0 + tile);
        for (uint64_t j0 = i0; j0 < n; j0 += tile) {
            const uint64_t j1 = std::min(n, j0 + tile);
            for (uint64_t i = i0; i < i1; ++i)
                for (uint64_t j = std::max(j0, i + 1); j < j1; ++j) std::swap(a[i * ld + j], a[j * ld + i]);
        }
    }
}

// The logical operand, conjugation and scale applied, into a buffer laid out as `d`: each value
// as its element read gives it (quorvane/lazy_scalar.hpp), in double precision, rounded once as
// materialising would.
template <class T>
void pack_scaled(const MatrixOperand& m, T* dst, Strides d) {
    const T* src = static_cast<const T*>(m.data);
    const Strides s = logical_strides(m.row_stride, m.transposed);
    const std::complex<double> k = m.scalar;
    if constexpr (is_complex_v<T>) {
        const bool conj = m.conjugated;
        strided_copy(m.rows, m.cols, src, s, dst, d, [=](const T& v) {
            return scalar::from_complex_double<T>(quorvane::detail::scaled_complex(scalar::to_complex_double(v), k, conj));
        });
    } else if (quorvane::detail::is_unit_scalar(k)) {
        strided_copy(m.rows, m.cols, src, s, dst, d, [](T v) { return v; });
    } else {
        strided_copy(m.rows, m.cols, src, s, dst, d, [k](T v) {
            return scalar::from_double<T>(quorvane::detail::scaled_real(scalar::to_complex_double(v).real(), k));
        });
    }
}

// Byte range covered by a strided view: used to decide whether a result may be written in place.
struct ByteSpan {
    const unsigned char* begin;
    const unsigned char* end;
};
inline ByteSpan span_of(const void* data, uint64_t stored_rows, uint64_t stored_cols, uint64_t row_stride,
                        std::size_t element_bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (stored_rows == 0 || stored_cols == 0) return {p, p};
    return {p, p + ((stored_rows - 1) * row_stride + stored_cols) * element_bytes};
}
inline ByteSpan span_of(const MatrixOperand& m, std::size_t element_bytes) {
    return m.transposed ? span_of(m.data, m.cols, m.rows, m.row_stride, element_bytes)
                        : span_of(m.data, m.rows, m.cols, m.row_stride, element_bytes);
}
inline ByteSpan span_of(const MatrixTarget& t, uint64_t rows, uint64_t cols, std::size_t element_bytes) {
    return t.transposed ? span_of(t.data, cols, rows, t.row_stride, element_bytes)
                        : span_of(t.data, rows, cols, t.row_stride, element_bytes);
}
inline bool overlaps(ByteSpan a, ByteSpan b) { return a.begin < b.end && b.begin < a.end; }

// The BLAS library runs threads of its own (one budget with the pool), so a pool task calling
// it would oversubscribe the machine: products fall back to a serial kernel there, and the
// solvers, which have none, refuse with std::logic_error.
bool blas_may_use_threads();
void require_lapack_outside_pool_task(const char* op);

inline void check_output(const MatrixOutput& out, DataType dtype, uint64_t rows, uint64_t cols, const char* op) {
    if (out.dtype != dtype) throw std::invalid_argument(std::string(op) + ": output element type does not match");
    if (out.rows != rows || out.cols != cols)
        throw std::invalid_argument(std::string(op) + ": output shape does not match the result");
}
inline void check_output(const VectorOutput& out, DataType dtype, uint64_t size, const char* op) {
    if (out.dtype != dtype) throw std::invalid_argument(std::string(op) + ": output element type does not match");
    if (out.size != size) throw std::invalid_argument(std::string(op) + ": output length does not match the result");
}
inline void check_square(const MatrixOperand& a, const char* op) {
    if (a.rows != a.cols) throw std::invalid_argument(std::string(op) + " requires a square matrix");
}
// BLAS, LAPACK and ARPACK count in 32-bit integers: dimensions, leading dimensions and the
// workspace lengths they work out from those. Every count they receive passes here before
// anything is allocated for it; a larger one must fail, not wrap.
inline constexpr uint64_t kLapackCountLimit = static_cast<uint64_t>(std::numeric_limits<int>::max());

// `what` names the count, e.g. "eigvals_arnoldi: ARPACK's work array".
inline int lapack_count(uint64_t value, const std::string& what) {
    if (value > kLapackCountLimit)
        throw std::invalid_argument(what + " of " + std::to_string(value) + " exceeds " +
                                    std::to_string(kLapackCountLimit) +
                                    ", the largest count BLAS, LAPACK and ARPACK take");
    return static_cast<int>(value);
}

// a·n² + b·n + c, saturating: a workspace formula that cannot wrap before lapack_count sees it.
inline uint64_t quadratic_count(uint64_t n, uint64_t a, uint64_t b, uint64_t c) {
    uint64_t square = 0, quadratic = 0, linear = 0, sum = 0;
    if (__builtin_mul_overflow(n, n, &square) || __builtin_mul_overflow(a, square, &quadratic) ||
        __builtin_mul_overflow(b, n, &linear) || __builtin_add_overflow(quadratic, linear, &sum) ||
        __builtin_add_overflow(sum, c, &sum))
        return std::numeric_limits<uint64_t>::max();
    return sum;
}

inline int blas_extent(uint64_t v) { return lapack_count(v, "matrix extent"); }
inline void check_extents(const MatrixOperand& m) {
    blas_extent(m.rows);
    blas_extent(m.cols);
    blas_extent(m.row_stride);
}

[[noreturn]] inline void unsupported(const char* op) {
    throw std::invalid_argument(std::string(op) + " is not supported for this element type");
}

}  // namespace quorvane::core::linalg::detail
