#pragma once
// The one description of where a matrix's logical elements lie in memory. Everything that
// touches storage bytes beyond one element call (NumPy import and export, buffer exports,
// subscript reads and writes, the compute device's operands) reads a StorageView, and only the
// view decides whether a layout is plain, unscaled or contiguous.
//
// A view made from storage holds a pin on the mapped region: the bytes stay mapped for as long
// as the view lives, whatever the object does meanwhile (copy-on-write, close, last reference
// dropped). A view of outside memory (a NumPy array) holds no pin; whoever made it keeps that
// memory alive.
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/core/types.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/kernels/strided_copy.hpp"
#include "quorvane/lazy_scalar.hpp"

namespace quorvane {

// How a storage class lays out its logical elements. Strided, Bits and HalfPlanes address a
// full grid through origin and strides; the others keep only part of one.
enum class StorageLayout : uint8_t {
    Strided,         // element origin + i x row_stride + j x col_stride
    Bits,            // the same, counted in bits: bit k is bit k % 64 of 64-bit word k / 64
    HalfPlanes,      // the same, counted in halves, into the real plane; the imaginary plane follows
                     // `plane_elements` halves later
    PackedTriangle,  // int32 or float64 upper triangle, stored row r at row_starts[r] bytes
    BitTriangle,     // strict upper triangle of bits, stored row r from word row_starts[r]
    Symmetric,       // float64 upper triangle read on both sides (negated below when antisymmetric)
    Diagonal,        // float64 diagonal, one value per row
    Identity,        // nothing stored: the scalar's real part at column i + origin of row i (origin 0
                     // for an identity, the active index for a one-hot vector), +0 elsewhere
};

// Logical element (i, j) lies where `layout` says. Logical values are the stored ones combined
// with `scalar` and `conjugated` by the class's lazy-scalar rule (quorvane/lazy_scalar.hpp,
// quorvane/matrix_scalar.hpp), which the layout names (see kernels/tiles.hpp).
struct StorageView {
    core::RegionPin pin;
    void* base = nullptr;
    DataType dtype = DataType::Unknown;
    StorageLayout layout = StorageLayout::Strided;
    int64_t origin = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 0;
    uint64_t rows = 0;
    uint64_t cols = 0;
    std::complex<double> scalar{1.0, 0.0};
    bool conjugated = false;
    // The layouts without a full grid address their storage orientation: logical (i, j) is
    // stored (j, i) when transposed. Their tables belong to the storage object, which outlives
    // every read through the view.
    bool transposed = false;
    bool has_diagonal = false;               // PackedTriangle, Symmetric: rows start on the diagonal
    bool antisymmetric = false;              // Symmetric
    uint64_t plane_elements = 0;             // HalfPlanes
    const uint64_t* row_starts = nullptr;    // PackedTriangle, Symmetric (bytes), BitTriangle (words)

    int64_t offset(uint64_t i, uint64_t j) const noexcept {
        return origin + static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride;
    }

    // Logical (0, 0) as a typed pointer; the strides then apply in elements of T.
    template <class T>
    T* first() const noexcept {
        return static_cast<T*>(base) + origin;
    }

    // The stored values are the logical ones.
    bool unscaled() const noexcept { return detail::is_unit_scalar(scalar) && !conjugated; }
    // Each logical row is one run of adjacent elements.
    bool rows_contiguous() const noexcept { return cols <= 1 || col_stride == 1; }
    // All logical elements are one packed row-major run.
    bool contiguous() const noexcept {
        return rows_contiguous() && (rows <= 1 || row_stride == static_cast<int64_t>(cols));
    }
    // Unscaled and contiguous: a memory copy of the run is the logical matrix.
    bool plain() const noexcept { return unscaled() && contiguous(); }
    // The scalar may be taken out of a sum of stored values and applied once to the sum (a
    // product's alpha, a dot product's factor) instead of to each element read: it is finite.
    // A read applies a non-finite part to every stored value, so a stored 0 reads NaN (inf x 0,
    // and for the real classes Im(s) x 0.0), which a scaled sum does not show.
    bool scalar_factors_out() const noexcept { return std::isfinite(scalar.real()) && std::isfinite(scalar.imag()); }
    // Bit storage only: every logical row starts on a word boundary and runs along its bits,
    // so rows can be read and written a word at a time.
    bool whole_bit_rows() const noexcept {
        return rows_contiguous() && origin % 64 == 0 && (rows <= 1 || row_stride % 64 == 0);
    }
    // Bit storage only: the stored bit at logical (i, j).
    bool bit(uint64_t i, uint64_t j) const noexcept {
        const auto k = static_cast<uint64_t>(offset(i, j));
        return (static_cast<const uint64_t*>(base)[k / 64] >> (k % 64)) & 1u;
    }
    // Bit storage through a writable view only: the stored bit at logical (i, j) set to `value`.
    void set_bit(uint64_t i, uint64_t j, bool value) const noexcept {
        const auto k = static_cast<uint64_t>(offset(i, j));
        uint64_t& word = static_cast<uint64_t*>(base)[k / 64];
        word = value ? word | (uint64_t{1} << (k % 64)) : word & ~(uint64_t{1} << (k % 64));
    }
    // The width of one element in bytes; 0 for bit storage, which has no element stride.
    uint64_t element_bytes() const noexcept { return storage_element_bytes(dtype); }
};

// The fields a dense storage object keeps: its buffer, the window in storage orientation
// (counts and offsets), the stored row length in elements (bits for bit storage) and the
// lazy fields.
struct DenseWindow {
    void* base = nullptr;
    DataType dtype = DataType::Unknown;
    uint64_t view_rows = 0;
    uint64_t view_cols = 0;
    uint64_t stored_row_units = 0;
    uint64_t row_offset = 0;
    uint64_t col_offset = 0;
    bool transposed = false;
    std::complex<double> scalar{1.0, 0.0};
    bool conjugated = false;
};

// The one fold of a window and the transposed flag into an origin and two strides. No pin:
// the storage-object factories below add theirs.
inline StorageView dense_window_view(const DenseWindow& w) {
    StorageView v;
    const auto units = static_cast<int64_t>(w.stored_row_units);
    v.base = w.base;
    v.dtype = w.dtype;
    v.origin = static_cast<int64_t>(w.row_offset) * units + static_cast<int64_t>(w.col_offset);
    v.row_stride = w.transposed ? 1 : units;
    v.col_stride = w.transposed ? units : 1;
    v.rows = w.transposed ? w.view_cols : w.view_rows;
    v.cols = w.transposed ? w.view_rows : w.view_cols;
    v.scalar = w.scalar;
    v.conjugated = w.conjugated;
    return v;
}

// The layout of a dense storage object alone: no base pointer, no pin, so it can be judged
// (unscaled, contiguous, strides) before the storage is touched.
inline StorageView dense_layout_of(const MatrixBase& m, uint64_t stored_row_units) {
    return dense_window_view({nullptr, m.get_data_type(), m.logical_rows(), m.logical_cols(), stored_row_units,
                              m.row_offset(), m.col_offset(), m.is_transposed(), m.get_scalar(), m.is_conjugated()});
}

inline StorageView dense_storage_view(const MatrixBase& m, const void* base, uint64_t stored_row_units) {
    StorageView v = dense_layout_of(m, stored_row_units);
    v.base = const_cast<void*>(base);
    v.pin = m.storage_pin();
    return v;
}

// A dense matrix of a strided element type (DenseMatrix<T>, T not bool). Refused with
// std::invalid_argument for any other storage: bit-packed and planar complex-half storage have
// no element stride, structured storage no full grid.
inline StorageView view_of(const MatrixBase& m) {
    if (m.get_matrix_type() != MatrixType::Dense || storage_element_bytes(m.get_data_type()) == 0)
        throw std::invalid_argument("element type has no strided layout");
    return dense_storage_view(m, m.require_mapper().get_data(), m.base_cols());
}

// A dense bit matrix: offsets and strides in bits, rows stride_words() words apart.
inline StorageView view_of(const DenseMatrix<bool>& m) {
    StorageView v = dense_storage_view(m, m.data(), m.stride_words() * 64);
    v.layout = StorageLayout::Bits;
    return v;
}

// A dense vector of a strided element type as one row of n packed elements. The transposed
// flag only marks a row vector and never changes addressing, so it is not folded in here.
inline StorageView view_of(const VectorBase& v) {
    if (v.get_matrix_type() != MatrixType::Dense || storage_element_bytes(v.get_data_type()) == 0)
        throw std::invalid_argument("element type has no strided layout");
    StorageView s;
    s.base = const_cast<void*>(v.require_mapper().get_data());
    s.pin = v.storage_pin();
    s.dtype = v.get_data_type();
    s.rows = 1;
    s.cols = v.size();
    s.row_stride = static_cast<int64_t>(v.size());
    s.col_stride = 1;
    s.scalar = v.get_scalar();
    s.conjugated = v.is_conjugated();
    return s;
}

// The same views for writing: the storage is made the object's own first (copy-on-write), so
// writes through the view reach this object only.
inline StorageView writable_view_of(MatrixBase& m) {
    m.ensure_unique();
    return view_of(static_cast<const MatrixBase&>(m));
}
inline StorageView writable_view_of(DenseMatrix<bool>& m) {
    m.ensure_unique();
    return view_of(static_cast<const DenseMatrix<bool>&>(m));
}

// The bytes [first, last) that the elements of a strided view lie in; empty for a view with no
// elements.
inline std::pair<const std::byte*, const std::byte*> byte_extent(const StorageView& v) {
    if (v.rows == 0 || v.cols == 0) return {nullptr, nullptr};
    const auto element = static_cast<int64_t>(v.element_bytes());
    int64_t low = v.origin, high = v.origin;
    for (const int64_t step : {static_cast<int64_t>(v.rows - 1) * v.row_stride, static_cast<int64_t>(v.cols - 1) * v.col_stride}) {
        if (step < 0) low += step;
        else high += step;
    }
    const auto* base = static_cast<const std::byte*>(v.base);
    return {base + low * element, base + (high + 1) * element};
}

// Whether writing through one view may change what the other reads.
inline bool may_overlap(const StorageView& a, const StorageView& b) {
    const auto [a_first, a_last] = byte_extent(a);
    const auto [b_first, b_last] = byte_extent(b);
    if (a_first == a_last || b_first == b_last) return false;
    return std::less<>{}(a_first, b_last) && std::less<>{}(b_first, a_last);
}

// Memory owned outside the storage layer, element strides given (a NumPy array's byte strides
// divided by its item size). No pin, scalar 1, not conjugated.
inline StorageView outside_view(const void* base, DataType dtype, uint64_t rows, uint64_t cols, int64_t row_stride,
                                int64_t col_stride) {
    StorageView v;
    v.base = const_cast<void*>(base);
    v.dtype = dtype;
    v.row_stride = row_stride;
    v.col_stride = col_stride;
    v.rows = rows;
    v.cols = cols;
    return v;
}

namespace detail {

template <size_t Size>
void copy_view_elements(const StorageView& from, const StorageView& to, bool parallel) {
    using E = kernels::ElementBytes<Size>;
    kernels::copy_strided<Size>({static_cast<const E*>(from.base) + from.origin, from.row_stride, from.col_stride},
                                {static_cast<E*>(to.base) + to.origin, to.row_stride, to.col_stride}, from.rows,
                                from.cols, parallel);
}

template <size_t... Sizes>
bool copy_view_elements_of_width(uint64_t width, const StorageView& from, const StorageView& to, bool parallel) {
    return ((width == Sizes && (copy_view_elements<Sizes>(from, to, parallel), true)) || ...);
}

}  // namespace detail

// The stored elements of `from` into the positions of `to`: same shape, same element width,
// no overlap; the lazy fields of neither are looked at. On the pool when `parallel`.
inline void copy_elements(const StorageView& from, const StorageView& to, bool parallel) {
    if (from.rows != to.rows || from.cols != to.cols || from.element_bytes() != to.element_bytes())
        throw std::invalid_argument("copy between views of different shapes or element widths");
    if (!detail::copy_view_elements_of_width<1, 2, 4, 8, 16>(from.element_bytes(), from, to, parallel))
        throw std::invalid_argument("element type has no strided layout");
}

// Whether a copy of `bytes` pays for the worker pool (and for releasing the interpreter lock).
inline bool copy_runs_parallel(uint64_t bytes) noexcept { return bytes >= kernels::kParallelCopyBytes; }

}  // namespace quorvane
