#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvane/float16.hpp"

using quorvane::float16_t;
using quorvane::detail::bits_to_float;
using quorvane::detail::float_to_bits;
using quorvane::detail::float_to_half_bits;
using quorvane::detail::half_bits_to_float;

namespace {

// The value of a finite pattern computed from its fields in double, independently of the
// bit-shuffling under test.
double finite_half_value(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int fraction = h & 0x3FF;
    const double magnitude = exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
    return (h & 0x8000) ? -magnitude : magnitude;
}

}  // namespace

TEST(Float16, EveryPatternWidensExactlyAndNarrowsBack) {
    for (uint32_t p = 0; p <= 0xFFFF; ++p) {
        const auto h = static_cast<uint16_t>(p);
        SCOPED_TRACE(::testing::Message() << std::hex << "pattern 0x" << p);
        const float f = half_bits_to_float(h);
        const uint32_t f_bits = float_to_bits(f);
        ASSERT_EQ(f_bits >> 31, p >> 15u);
        if ((h & 0x7C00) == 0x7C00) {
            // Infinity or NaN: same payload, same quiet bit, nothing else set.
            ASSERT_EQ(f_bits & 0x7FFFFFFFu, 0x7F800000u | ((p & 0x3FFu) << 13));
        } else {
            ASSERT_EQ(std::bit_cast<uint64_t>(static_cast<double>(f)), std::bit_cast<uint64_t>(finite_half_value(h)));
        }
        ASSERT_EQ(float_to_half_bits(f), h);

        const float16_t value(h);
        ASSERT_EQ(value.bits, h);
        ASSERT_EQ(float_to_bits(static_cast<float>(value)), f_bits);
        if (!std::isnan(f)) {
            ASSERT_EQ(float16_t(static_cast<double>(f)).bits, h);
        }
    }
}

TEST(Float16, NarrowingRoundsToNearestEven) {
    const float two_m24 = std::ldexp(1.0f, -24);
    const float two_m25 = std::ldexp(1.0f, -25);
    struct Case {
        uint32_t input_bits;
        uint16_t expected;
    };
    const Case cases[] = {
        {float_to_bits(65504.0f), 0x7BFF},
        {float_to_bits(65519.0f), 0x7BFF},
        {float_to_bits(std::nextafter(65520.0f, 0.0f)), 0x7BFF},
        {float_to_bits(65520.0f), 0x7C00},
        {float_to_bits(-65520.0f), 0xFC00},
        {float_to_bits(65536.0f), 0x7C00},
        {float_to_bits(3.4028235e38f), 0x7C00},
        {0x7F800000u, 0x7C00},
        {0xFF800000u, 0xFC00},
        {0x00000000u, 0x0000},
        {0x80000000u, 0x8000},
        {0x00000001u, 0x0000},                           // float subnormal
        {0x80000001u, 0x8000},
        {float_to_bits(1e-8f), 0x0000},
        {float_to_bits(two_m25), 0x0000},                // tie with zero, zero is even
        {float_to_bits(two_m25) + 1, 0x0001},
        {float_to_bits(-two_m25) + 1, 0x8001},
        {float_to_bits(two_m24), 0x0001},
        {float_to_bits(1.5f * two_m24), 0x0002},         // ties to even in the subnormal range
        {float_to_bits(2.5f * two_m24), 0x0002},
        {float_to_bits(std::ldexp(1.0f, -14) - two_m25), 0x0400},  // largest subnormal / smallest normal tie
        {float_to_bits(std::ldexp(1.0f, -14)), 0x0400},
        {float_to_bits(1.0f + std::ldexp(1.0f, -11)), 0x3C00},      // ties to even in the normal range
        {float_to_bits(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02},
        {float_to_bits(1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23)), 0x3C01},
        {float_to_bits(2047.5f), 0x6800},                // rounding carries into the exponent
        {float_to_bits(-1.0f), 0xBC00},
        // NaNs keep their top payload bits and their quiet bit; a lost payload becomes 1.
        {0x7FC00000u, 0x7E00},
        {0x7FA00000u, 0x7D00},
        {0x7F800001u, 0x7C01},
        {0xFFC00001u, 0xFE00},
        {0xFF802000u, 0xFC01},
        {0x7FFFFFFFu, 0x7FFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "float 0x" << c.input_bits);
        EXPECT_EQ(float_to_half_bits(bits_to_float(c.input_bits)), c.expected);
    }
}

TEST(Float16, DoubleGoesThroughFloat) {
    struct Case {
        double input;
        uint16_t expected;
    };
    const Case cases[] = {
        // Rounds to the float 1 + 2^-11, a binary16 tie, and then to even: not 0x3C01.
        {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3C00},
        {65519.999, 0x7C00},  // the float nearest to it is 65520 itself
        {1e300, 0x7C00},
        {-0.0, 0x8000},
        {std::ldexp(1.0, -24), 0x0001},
        // The narrowing to float quiets a signalling NaN; its top payload bits survive.
        {std::bit_cast<double>(0x7FF4000000000001ull), 0x7F00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "double " << c.input);
        EXPECT_EQ(float16_t(c.input).bits, c.expected);
    }
    EXPECT_EQ(float16_t().bits, 0x0000);
}

TEST(Float16, WideningSpecials) {
    EXPECT_EQ(half_bits_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(half_bits_to_float(0x03FF), 1023 * std::ldexp(1.0f, -24));
    EXPECT_EQ(half_bits_to_float(0x7BFF), 65504.0f);
    EXPECT_EQ(float_to_bits(half_bits_to_float(0x7C00)), 0x7F800000u);
    EXPECT_EQ(float_to_bits(half_bits_to_float(0x8000)), 0x80000000u);
    EXPECT_EQ(float_to_bits(half_bits_to_float(0x7D01)), 0x7FA02000u);  // signalling stays signalling
}

// Cross-check against the compiler's own binary16 type on a dense sample of all floats.
// NaNs are left out: that conversion may quiet them, which ours must not.
#ifdef __FLT16_MAX__
TEST(Float16, NarrowingMatchesCompilerFloat16) {
    for (uint64_t p = 0; p <= 0xFFFFFFFFull; p += 251) {
        const float f = bits_to_float(static_cast<uint32_t>(p));
        if (std::isnan(f)) continue;
        const _Float16 reference = static_cast<_Float16>(f);
        ASSERT_EQ(float_to_half_bits(f), std::bit_cast<uint16_t>(reference)) << std::hex << "float 0x" << p;
    }
}
#endif

TEST(Float16, BulkConversionsMatchScalar) {
    std::vector<float16_t> patterns(0x10000);
    for (uint32_t p = 0; p <= 0xFFFF; ++p) patterns[p] = float16_t(static_cast<uint16_t>(p));
    std::vector<float> as_float(patterns.size());
    std::vector<double> as_double(patterns.size());
    quorvane::detail::widen_half(patterns.data(), as_float.data(), patterns.size());
    quorvane::detail::widen_half(patterns.data(), as_double.data(), patterns.size());

    std::vector<float16_t> from_float(patterns.size()), from_double(patterns.size());
    quorvane::detail::narrow_to_half(as_float.data(), from_float.data(), patterns.size());
    quorvane::detail::narrow_to_half(as_double.data(), from_double.data(), patterns.size());
    for (uint32_t p = 0; p <= 0xFFFF; ++p) {
        const float f = half_bits_to_float(static_cast<uint16_t>(p));
        ASSERT_EQ(float_to_bits(as_float[p]), float_to_bits(f));
        ASSERT_EQ(from_float[p].bits, p);
        if (std::isnan(f)) continue;  // the trip through double may quiet a NaN
        ASSERT_EQ(as_double[p], static_cast<double>(f));
        ASSERT_EQ(from_double[p].bits, p);
    }
}
