#pragma once
// Per-index bodies of the parallel element operations on plain dense storage: fill, add a real
// number, invert every bit. Each is a small value object run by ParallelFor over the flat
// index range [0, stored rows x stored columns); a call touches element i of its buffers only.
//
// Every result is fixed to the bit: products and sums are rounded separately (the build
// forbids contraction into fused multiply-adds), complex products are written out rather than
// left to std::complex's operator* (which repairs inf/NaN cases its own way), and integer
// results go through the truncating store of scalar::from_double. The objects hold their
// buffer pointers by value so that the chunk loop around them stays free of reloads and
// vectorises.
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane {

namespace detail {

// v x scalar + x computed in double and stored by T's conversion: the value of the
// element-by-element path for every type, and of the parallel kernel for all but float, whose
// kernel works in float. For real types only the real part of the scalar counts.
template <DenseElement T>
inline T shifted_element(T v, std::complex<double> scalar, double x) noexcept {
    const double s = scalar.real();
    if constexpr (ComplexElement<T>) {
        const double a = v.real(), b = v.imag();
        const double sr = scalar.real(), si = scalar.imag();
        // "+ 0.0" turns a negative-zero imaginary part into +0.0, as the real sum does for x = 0.
        return scalar::from_complex_double<T>({(a * sr - b * si) + x, (a * si + b * sr) + 0.0});
    } else if constexpr (std::is_same_v<T, float16_t>) {
        return float16_t(static_cast<double>(static_cast<float>(v)) * s + x);
    } else if constexpr (std::is_same_v<T, double>) {
        return v * s + x;
    } else {
        return scalar::from_double<T>(static_cast<double>(v) * s + x);
    }
}

// Element widths that have a non-temporal store: whole 4- or 8-byte words.
template <typename T>
inline constexpr bool has_streaming_store =
#if defined(__SSE2__) && defined(__x86_64__)
    sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16;
#else
    false;
#endif

// Stores the bit pattern of `value` at `target` past the caches.
template <typename T>
inline void stream_store(T* target, const T& value) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    if constexpr (sizeof(T) == 4) {
        _mm_stream_si32(reinterpret_cast<int*>(target), std::bit_cast<int>(value));
    } else if constexpr (sizeof(T) == 8) {
        _mm_stream_si64(reinterpret_cast<long long*>(target), std::bit_cast<long long>(value));
    } else if constexpr (sizeof(T) == 16) {
        struct Words {
            long long low, high;
        };
        const Words words = std::bit_cast<Words>(value);
        _mm_stream_si64(reinterpret_cast<long long*>(target), words.low);
        _mm_stream_si64(reinterpret_cast<long long*>(target) + 1, words.high);
    }
#else
    *target = value;
#endif
}

// Makes this thread's streaming stores visible before what it does next.
inline void stream_fence() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace detail

// Below this many bytes a fill keeps its lines in the caches, where the next reader finds them.
// Above it ordinary stores would first read every line from memory, about halving the rate,
// so the fill streams past the caches instead, where the element width allows.
inline constexpr uint64_t kStreamingFillBytes = uint64_t{32} << 20;

// `streaming` picks non-temporal stores (same bits, different cache behaviour). Workers need no
// fence of their own: a chunk task's last act is a locked claim on the shared cursor, which
// drains its write-combining buffers before the task completes.
template <DenseElement T, bool streaming = false>
struct fill_kernel {
    T* buffer;
    T value;

    void operator()(size_t i) const noexcept {
        if constexpr (streaming && detail::has_streaming_store<T>) {
            detail::stream_store(buffer + i, value);
        } else {
            buffer[i] = value;
        }
    }
};

template <IntegerElement T>
struct bitwise_not_kernel {
    const T* source;
    T* result;

    void operator()(size_t i) const noexcept { result[i] = static_cast<T>(~source[i]); }
};

// `scalar` is the source's lazy scalar, `x` the number added.
template <DenseElement T>
struct add_scalar_kernel {
    const T* source;
    T* result;
    std::complex<double> scalar;
    double x;

    void operator()(size_t i) const noexcept { result[i] = detail::shifted_element(source[i], scalar, x); }
};

// v + x modulo 2^width of T: the sum of the two's-complement bit patterns, truncated.
template <class T>
struct wrapping_add_kernel {
    const T* source;
    T* result;
    int64_t x;

    static T add(T v, int64_t x) noexcept {
        using Bits = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<Bits>(static_cast<uint64_t>(v) + static_cast<uint64_t>(x)));
    }
    void operator()(size_t i) const noexcept { result[i] = add(source[i], x); }
};

// float works in float: the scalar and the addend are rounded to float once, then each element
// takes a float product and a float sum. The element-by-element path computes in double and
// rounds once, so the two can differ in the last place.
template <>
struct add_scalar_kernel<float> {
    const float* source;
    float* result;
    float s;
    float x;

    add_scalar_kernel(const float* source_, float* result_, std::complex<double> scalar, double x_) noexcept
        : source(source_), result(result_), s(static_cast<float>(scalar.real())), x(static_cast<float>(x_)) {}

    void operator()(size_t i) const noexcept { result[i] = source[i] * s + x; }
};

}  // namespace quorvane
