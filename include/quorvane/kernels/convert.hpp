#pragma once
// Element loops that convert while they copy: exact widening of a run, the narrowing of complex
// values into the two binary16 planes of the complex half-precision classes, and the typed
// export of a view whose lazy scalar or conjugation must be applied.
//
// Sources are read through memcpy where they may be unaligned (NumPy memory); storage is read
// typed.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/selection.hpp"
#include "quorvane/kernels/strided_copy.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane::kernels {

// `n` values of From, `step` elements apart (any sign), each converted by static_cast into the
// packed run at `dst`. A contiguous aligned run is one loop the compiler vectorises.
template <class From, class To>
void convert_run(const void* src, int64_t step, To* dst, uint64_t n) {
    const auto* bytes = static_cast<const std::byte*>(src);
    if (step == 1 && reinterpret_cast<uintptr_t>(bytes) % alignof(From) == 0) {
        const auto* values = reinterpret_cast<const From*>(bytes);
        for (uint64_t i = 0; i < n; ++i) dst[i] = static_cast<To>(values[i]);
        return;
    }
    const int64_t step_bytes = step * static_cast<int64_t>(sizeof(From));
    for (uint64_t i = 0; i < n; ++i) {
        From value;
        std::memcpy(&value, bytes + static_cast<int64_t>(i) * step_bytes, sizeof value);
        dst[i] = static_cast<To>(value);
    }
}

// Complex values at byte offsets i x row_stride + j x col_stride (in elements of Complex) into
// packed planes: each part rounded to float32 first, then to binary16 (two roundings for
// complex128 parts, as the class's own element writes do).
template <class Complex>
void split_to_half_planes(const void* src, int64_t row_stride, int64_t col_stride, uint64_t rows, uint64_t cols,
                          float16_t* real, float16_t* imag) {
    const auto* base = static_cast<const std::byte*>(src);
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < cols; ++j) {
            Complex z;
            std::memcpy(&z,
                        base + (static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride) *
                                   static_cast<int64_t>(sizeof(Complex)),
                        sizeof z);
            real[i * cols + j].bits = quorvane::detail::float_to_half_bits(static_cast<float>(z.real()));
            imag[i * cols + j].bits = quorvane::detail::float_to_half_bits(static_cast<float>(z.imag()));
        }
    }
}

// dst[i x cols + j] = read(i, j), rows outer: for sources that only answer element reads.
template <class Out, class Read>
void generate_packed(uint64_t rows, uint64_t cols, Out* dst, const Read& read) {
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) dst[i * cols + j] = read(i, j);
}

// A stored value as the element reads give it, stored back as T: the real part of scalar x v
// for real types, scalar x v conjugated when the flag is set for complex ones; integer results
// follow scalar::from_double.
template <DenseElement T>
T scaled_element(T v, std::complex<double> scalar, bool conjugated) noexcept {
    if constexpr (ComplexElement<T>) {
        return scalar::from_complex_double<T>(
            quorvane::detail::scaled_complex(scalar::to_complex_double(v), scalar, conjugated));
    } else {
        return scalar::from_double<T>(quorvane::detail::scaled_real(scalar::to_complex_double(v).real(), scalar));
    }
}

// Row i of src, each element through scaled_element, into row i of dst.
template <DenseElement T>
struct ScaledRowCopy {
    Strided<const T> src;
    Strided<T> dst;
    uint64_t cols;
    std::complex<double> scalar;
    bool conjugated;

    // The fields are read into locals first: a store through `to` may alias them as far as the
    // compiler knows (a double element and the scalar's parts), which would reload them for
    // every element and keep the loop from vectorising.
    void operator()(uint64_t i) const {
        const T* from = &src.at(i, 0);
        T* to = &dst.at(i, 0);
        const int64_t from_step = src.col_stride, to_step = dst.col_stride;
        const uint64_t n = cols;
        const std::complex<double> s = scalar;
        const bool conj = conjugated;
        for (uint64_t j = 0; j < n; ++j, from += from_step, to += to_step) *to = scaled_element(*from, s, conj);
    }
};

// The logical values of a stored layout into `dst`, on the calling thread. A source that runs
// down its columns (a transposed view) is first copied raw through tiles and then scaled in
// place along the rows.
template <DenseElement T>
void copy_scaled(const Strided<const T>& src, const Strided<T>& dst, uint64_t rows, uint64_t cols,
                 std::complex<double> scalar, bool conjugated) {
    if (rows == 0 || cols == 0) return;
    if (runs_down_columns(src.row_stride, src.col_stride)) {
        using E = ElementBytes<sizeof(T)>;
        copy_strided<sizeof(T)>({reinterpret_cast<const E*>(src.origin), src.row_stride, src.col_stride},
                                {reinterpret_cast<E*>(dst.origin), dst.row_stride, dst.col_stride}, rows, cols,
                                false);
        const Strided<const T> copied{dst.origin, dst.row_stride, dst.col_stride};
        run_indices(rows, false, ScaledRowCopy<T>{copied, dst, cols, scalar, conjugated});
        return;
    }
    run_indices(rows, false, ScaledRowCopy<T>{src, dst, cols, scalar, conjugated});
}

}  // namespace quorvane::kernels
