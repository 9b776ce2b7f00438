#pragma once
// Element conversions between every stored element type and the two working types, double
// and std::complex<double>.
//
// Double to integer never relies on a C++ cast of an out-of-range or NaN value (undefined
// behaviour): the range is checked first and the out-of-range result is the one x86's
// truncating conversions produce (the "integer indefinite" 0x80..0), so stored results are
// the same on every platform and in constant-folded code.
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "quorvane/float16.hpp"

namespace quorvane {

namespace detail {

template <typename T, typename... Ts>
inline constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

// Narrower integers keep the low bits of a truncation through int32_t; uint32_t and int64_t
// go through int64_t. uint64_t takes values from 2^63 up separately.
template <typename T>
inline constexpr bool via_int32 = is_one_of<T, int8_t, uint8_t, int16_t, uint16_t, int32_t>;
template <typename T>
inline constexpr bool via_int64 = is_one_of<T, uint32_t, int64_t>;

// Comparisons are false for NaN, so NaN falls through to the indefinite value.
constexpr int32_t truncate_to_int32(double x) noexcept {
    if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int32_t>(x);
    return INT32_MIN;
}

constexpr int64_t truncate_to_int64(double x) noexcept {
    // No double lies strictly between -2^63 - 2048 and -2^63, so >= is the whole lower bound.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) return static_cast<int64_t>(x);
    return INT64_MIN;
}

constexpr uint64_t truncate_to_uint64(double x) noexcept {
    constexpr double two_63 = 9223372036854775808.0;
    if (x >= two_63) {
        // x - 2^63 is exact on [2^63, 2^64), and the truncation of the difference fits int64_t.
        if (x < 2.0 * two_63) return static_cast<uint64_t>(static_cast<int64_t>(x - two_63)) + (uint64_t{1} << 63);
        return uint64_t{1} << 63;
    }
    return static_cast<uint64_t>(truncate_to_int64(x));
}

template <typename T>
inline constexpr bool always_false = false;

}  // namespace detail

namespace scalar {

template <typename T>
constexpr T from_double(double x) noexcept {
    if constexpr (detail::via_int32<T>) {
        return static_cast<T>(detail::truncate_to_int32(x));
    } else if constexpr (detail::via_int64<T>) {
        return static_cast<T>(detail::truncate_to_int64(x));
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return detail::truncate_to_uint64(x);
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(x);
    } else if constexpr (std::is_same_v<T, double>) {
        return x;
    } else if constexpr (std::is_same_v<T, float16_t>) {
        return float16_t(x);
    } else if constexpr (std::is_same_v<T, std::complex<float>>) {
        return std::complex<float>(static_cast<float>(x), 0.0f);
    } else if constexpr (std::is_same_v<T, std::complex<double>>) {
        return std::complex<double>(x, 0.0);
    } else {
        static_assert(detail::always_false<T>, "from_double: not an element type");
    }
}

// Whether the truncation of x is a value of the integer type T: false for NaN, infinities and
// every x that from_double<T> would store as something other than its truncation.
template <typename T>
inline bool truncation_fits(double x) noexcept {
    static_assert(std::is_integral_v<T>);
    // 2^digits is exact; the signed range is [-2^digits, 2^digits), the unsigned [0, 2^digits).
    const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double t = std::trunc(x);
    return t >= (std::is_signed_v<T> ? -limit : 0.0) && t < limit;
}

template <typename T>
constexpr T from_complex_double(const std::complex<double>& z) noexcept {
    if constexpr (std::is_same_v<T, std::complex<float>>) {
        return std::complex<float>(static_cast<float>(z.real()), static_cast<float>(z.imag()));
    } else if constexpr (std::is_same_v<T, std::complex<double>>) {
        return z;
    } else {
        static_assert(detail::always_false<T>, "from_complex_double: not a complex element type");
    }
}

// The imaginary part is +0.0 for every real source.
constexpr std::complex<double> to_complex_double(double v) noexcept { return {v, 0.0}; }
constexpr std::complex<double> to_complex_double(float v) noexcept { return {static_cast<double>(v), 0.0}; }
constexpr std::complex<double> to_complex_double(int16_t v) noexcept { return {static_cast<double>(v), 0.0}; }
constexpr std::complex<double> to_complex_double(int32_t v) noexcept { return {static_cast<double>(v), 0.0}; }
constexpr std::complex<double> to_complex_double(float16_t v) noexcept { return {static_cast<double>(static_cast<float>(v)), 0.0}; }

// The remaining integer element types. Exact up to 32 bits; the 64-bit types round to nearest,
// ties to even, and uint64_t is converted as unsigned (never read as negative).
template <typename T, typename = std::enable_if_t<detail::is_one_of<T, int8_t, uint8_t, uint16_t, uint32_t, int64_t, uint64_t>>>
constexpr std::complex<double> to_complex_double(T v) noexcept {
    return {static_cast<double>(v), 0.0};
}

template <typename F, typename = std::enable_if_t<detail::is_one_of<F, float, double>>>
constexpr std::complex<double> to_complex_double(const std::complex<F>& v) noexcept {
    return {static_cast<double>(v.real()), static_cast<double>(v.imag())};
}

}  // namespace scalar

}  // namespace quorvane
