#pragma once
// IEEE 754 binary16 values, stored as their raw 16-bit pattern.
//
// Conversions are done on the bit patterns rather than with F16C or a compiler's _Float16:
// hardware conversion quiets signalling NaNs, and a stored pattern must survive a round trip
// through float unchanged, payload and quiet bit included.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quorvane {

namespace detail {

constexpr uint32_t float_to_bits(float f) noexcept { return std::bit_cast<uint32_t>(f); }
constexpr float bits_to_float(uint32_t u) noexcept { return std::bit_cast<float>(u); }

// Round to nearest, ties to even; overflow goes to infinity and a NaN never becomes infinity.
constexpr uint16_t float_to_half_bits(float f) noexcept {
    const uint32_t u = float_to_bits(f);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const uint32_t exponent = (u >> 23) & 0xFFu;
    const uint32_t fraction = u & 0x7FFFFFu;

    if (exponent == 0xFFu) {
        if (fraction == 0) return static_cast<uint16_t>(sign | 0x7C00u);
        // Keep the top payload bits as they are; only a payload that would vanish is forced
        // non-zero so the result stays a NaN.
        const uint32_t payload = fraction >> 13;
        return static_cast<uint16_t>(sign | 0x7C00u | (payload != 0 ? payload : 1u));
    }
    if (exponent <= 112) {  // below the smallest normal half, 2^-14
        if (exponent < 102) return static_cast<uint16_t>(sign);  // below 2^-25: rounds to zero
        const uint32_t significand = fraction | 0x800000u;
        const uint32_t shift = 126 - exponent;  // 14 .. 24
        uint32_t q = significand >> shift;
        const uint32_t halfway = 1u << (shift - 1);
        const bool round_up = (significand & halfway) != 0 && ((significand & (halfway - 1)) != 0 || (q & 1u) != 0);
        // A carry out of the subnormal range yields 0x0400, the smallest normal's pattern.
        q += round_up ? 1u : 0u;
        return static_cast<uint16_t>(sign | q);
    }
    if (exponent >= 143) return static_cast<uint16_t>(sign | 0x7C00u);  // 2^16 and above

    // Exponent and fraction are adjacent in the pattern, so a rounding carry out of the
    // fraction bumps the exponent, and out of the largest finite value lands on infinity.
    uint32_t magnitude = ((exponent - 112) << 10) | (fraction >> 13);
    const bool round_up = (fraction & 0x1000u) != 0 && (fraction & 0x2FFFu) != 0;
    magnitude += round_up ? 1u : 0u;
    return static_cast<uint16_t>(sign | magnitude);
}

// Exact: every binary16 value, NaN payloads included, is representable as a float.
constexpr float half_bits_to_float(uint16_t h) noexcept {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    const uint32_t fraction = h & 0x3FFu;

    if (exponent == 0) {
        if (fraction == 0) return bits_to_float(sign);
        // Normalise the subnormal: k shifts bring its leading one to bit 10.
        const uint32_t k = static_cast<uint32_t>(std::countl_zero(fraction)) - 21;
        const uint32_t normalised = (fraction << k) & 0x3FFu;
        return bits_to_float(sign | ((113 - k) << 23) | (normalised << 13));
    }
    if (exponent == 31) return bits_to_float(sign | 0x7F800000u | (fraction << 13));
    return bits_to_float(sign | ((exponent + 112) << 23) | (fraction << 13));
}

}  // namespace detail

struct float16_t {
    uint16_t bits = 0;

    constexpr float16_t() noexcept = default;
    // Any pattern is accepted as is, NaNs included.
    constexpr explicit float16_t(uint16_t pattern) noexcept : bits(pattern) {}
    // Goes through float first, so a double just off a binary16 tie can round twice.
    constexpr explicit float16_t(double value) noexcept
        : bits(detail::float_to_half_bits(static_cast<float>(value))) {}

    constexpr operator float() const noexcept { return detail::half_bits_to_float(bits); }
};

static_assert(sizeof(float16_t) == 2 && alignof(float16_t) == 2);
static_assert(std::is_trivially_copyable_v<float16_t> && std::is_standard_layout_v<float16_t>);

namespace detail {

// Whole-array forms for imports, exports and casts: plain loops over contiguous runs.
inline void widen_half(const float16_t* src, float* dst, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) dst[i] = half_bits_to_float(src[i].bits);
}
inline void widen_half(const float16_t* src, double* dst, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) dst[i] = half_bits_to_float(src[i].bits);
}
inline void narrow_to_half(const float* src, float16_t* dst, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) dst[i].bits = float_to_half_bits(src[i]);
}
inline void narrow_to_half(const double* src, float16_t* dst, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) dst[i] = float16_t(src[i]);
}

}  // namespace detail

}  // namespace quorvane
