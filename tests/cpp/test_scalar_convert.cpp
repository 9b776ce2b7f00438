/*
 * Checks the scalar conversions between double and each element type the library stores.
 * from_double is pinned case by case for every integer width, for float, double, float16_t and
 * both complex types, with integers compared as promoted numbers and everything else bit for bit
 * through memcmp. truncation_fits is checked at the edges of each integer range, and
 * from_complex_double and to_complex_double for per-part rounding and for the imaginary part a
 * real input gets. The integer cases show 8- and 16-bit types taking the low bits of an int32
 * truncation, uint32 the low bits of an int64 truncation, and uint64 a rule of its own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "quorvane/scalar_convert.hpp"

using quorvane::float16_t;
using quorvane::scalar::from_complex_double;
using quorvane::scalar::from_double;
using quorvane::scalar::to_complex_double;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^31, 2^63 and 2^64, each exact in a double; most edge cases below sit on or next to them.
constexpr double k2p31 = 2147483648.0;
constexpr double k2p63 = 9223372036854775808.0;
constexpr double k2p64 = 18446744073709551616.0;

// Results are compared bit for bit: -0.0 against +0.0 and NaN payloads matter.
template <typename T>
bool same_bits(const T& a, const T& b) {
    // memcmp sees what == hides: -0.0 == 0.0 holds and NaN != NaN, while the bytes differ in the
    // first case and may agree in the second.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
struct Case {
    double input;
    T expected;
};

template <typename T>
void expect_from_double(std::initializer_list<Case<T>> cases) {
    for (const auto& c : cases) {
        const T got = from_double<T>(c.input);
        EXPECT_TRUE(same_bits(got, c.expected)) << "input " << c.input;
    }
}

// Integers print as numbers, not characters, in failure messages.
template <typename T>
void expect_from_double_int(std::initializer_list<Case<T>> cases) {
    // Unary + promotes both sides, so the 8-bit types print as int values and the comparison is
    // between ints.
    for (const auto& c : cases) EXPECT_EQ(+from_double<T>(c.input), +c.expected) << "input " << c.input;
}

}  // namespace

// Traced int8 cases: 300.7 truncates to 300, whose low byte is 300 - 256 = 44; -129 is 0xFFFFFF7F
// as int32, low byte 0x7F = 127; 2147483647 has low byte 0xFF, read as -1.
TEST(ScalarFromDouble, ThroughInt32KeepsLowBits) {
    // NaN and every truncation outside int32 give 0x80000000, whose low 8 and 16 bits are 0.
    expect_from_double_int<int8_t>({{300.7, 44}, {-1.5, -1}, {127.9, 127}, {128.0, -128}, {-129.0, 127},
                                    {255.0, -1}, {2147483647.0, -1}, {k2p31, 0}, {kNaN, 0}, {kInf, 0}, {-kInf, 0}});
    // -1.5 truncates to -1, whose low byte read unsigned is 255; -0.9 truncates to 0.
    expect_from_double_int<uint8_t>({{-1.5, 255}, {-0.9, 0}, {255.9, 255}, {256.0, 0}, {2147483647.0, 255}, {kNaN, 0}});
    // 32768 = 0x8000 reads as -32768; -32769 is 0xFFFF7FFF as int32, low half 0x7FFF = 32767; 1e10
    // lies outside int32 and takes 0x80000000, low half 0.
    expect_from_double_int<int16_t>({{1e10, 0}, {32768.0, -32768}, {-32769.0, 32767}, {65535.5, -1}, {kNaN, 0}});
    // 70000 keeps its low 16 bits: 70000 - 65536 = 4464; -1.0 becomes 0xFFFF = 65535.
    expect_from_double_int<uint16_t>({{-1.0, 65535}, {65536.0, 0}, {70000.0, 4464}, {-kInf, 0}});
    constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
    // int32 has no wider value to take low bits from: NaN, both infinities and every truncation
    // outside [-2^31, 2^31 - 1] give INT32_MIN, while -0.5 and 4.9e-324 truncate to 0.
    expect_from_double_int<int32_t>({{kNaN, kMin32},
                                     {kInf, kMin32},
                                     {-kInf, kMin32},
                                     {1e300, kMin32},
                                     {2147483647.9, 2147483647},
                                     {k2p31, kMin32},
                                     {-2147483648.9, kMin32},  // truncates to -2^31 itself
                                     {-2147483649.0, kMin32},
                                     {-0.5, 0},
                                     {4.9e-324, 0}});
}

TEST(ScalarFromDouble, ThroughInt64) {
    constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
    // uint32 keeps the low 32 bits of the int64 truncation: -1.0 gives 0xFFFFFFFF, -2147483648.9
    // gives -2^31 with low half 2147483648, 4294967296 gives 0, and 2^63 overflows int64 to
    // INT64_MIN, whose low half is 0.
    expect_from_double_int<uint32_t>({{-1.0, 4294967295u},
                                      {4294967296.0, 0},
                                      {4294967295.5, 4294967295u},
                                      {-2147483648.9, 2147483648u},
                                      {9e18, 3800301568u},
                                      {k2p63, 0},
                                      {kNaN, 0},
                                      {kInf, 0}});
    // k2p63 - 1024 is the largest double below 2^63 (doubles there are 1024 apart) and converts
    // exactly; 2^63, the infinities and anything below -2^63 give INT64_MIN, the same value -2^63
    // itself converts to.
    expect_from_double_int<int64_t>({{kNaN, kMin64},
                                     {kInf, kMin64},
                                     {-kInf, kMin64},
                                     {k2p63, kMin64},
                                     {k2p63 - 1024.0, 9223372036854774784},
                                     {-k2p63, kMin64},
                                     {-k2p63 - 2048.0, kMin64},
                                     {-2147483648.9, -2147483648},
                                     {-1.5, -1}});
}

TEST(ScalarFromDouble, Uint64) {
    constexpr uint64_t k63 = uint64_t{1} << 63;
    // Values from 2^63 up to 2^64 - 2048 convert exactly, e.g. 2^63 + 2048; negatives go through
    // int64, so -1.0 wraps to the maximum while -0.9 gives 0; NaN, both infinities, 2^64 and
    // everything at or below -2^63 give 2^63.
    expect_from_double_int<uint64_t>({{-1.0, std::numeric_limits<uint64_t>::max()},
                                      {-0.9, 0},
                                      {1.9, 1},
                                      {kNaN, k63},
                                      {-kInf, k63},
                                      {-k2p63, k63},
                                      {-k2p63 - 2048.0, k63},
                                      {k2p63 - 1024.0, 9223372036854774784u},
                                      {k2p63, k63},
                                      {k2p63 + 2048.0, 9223372036854777856u},
                                      {k2p64 - 2048.0, 18446744073709549568u},
                                      {k2p64, k63},
                                      {kInf, k63}});
}

TEST(ScalarFromDouble, FloatingAndComplex) {
    const float kInfF = std::numeric_limits<float>::infinity();
    const double float_max = std::numeric_limits<float>::max();
    // Round to nearest, ties to even: float_max + 2^103 is exactly half a float ulp (2^104 at the
    // top) above the largest float and goes to infinity; 1 + 2^-24 is half an ulp above 1 and
    // stays 1; 1 + 3 * 2^-24 lies halfway between 1 + 2^-23 and 1 + 2^-22 and goes to the even 1 +
    // 2^-22. 4.9e-324 underflows to 0 and -0.0 keeps its sign.
    expect_from_double<float>({{1e300, kInfF},
                               {-1e300, -kInfF},
                               {float_max + std::ldexp(1.0, 103), kInfF},  // tie above the largest float
                               {1.0 + std::ldexp(1.0, -24), 1.0f},
                               {1.0 + 3 * std::ldexp(1.0, -24), 1.0f + std::ldexp(1.0f, -22)},
                               {4.9e-324, 0.0f},
                               {-0.0, -0.0f}});
    // NaN is checked with isnan only, leaving the float NaN's bits open.
    EXPECT_TRUE(std::isnan(from_double<float>(kNaN)));

    // A NaN built from raw bits, so the bitwise comparison below shows double to double hands the
    // pattern back as given.
    const double signalling = std::bit_cast<double>(0x7FF4000000000001ull);
    expect_from_double<double>({{signalling, signalling}, {-0.0, -0.0}, {kInf, kInf}});
    // float16_t expectations are raw bits, so the sign of zero is compared too; the first input
    // lies 2^-40 above the point halfway between 1 and the next float16_t value, and the expected
    // bits fix how that case rounds.
    expect_from_double<float16_t>({{1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), float16_t(uint16_t{0x3C00})},
                                   {65520.0, float16_t(uint16_t{0x7C00})},
                                   {-0.0, float16_t(uint16_t{0x8000})}});
    // A real input gives a complex with a +0 imaginary part; the real part rounds as for the plain
    // type, so 1e300 becomes infinity and -0.0 keeps its sign.
    expect_from_double<std::complex<float>>({{-0.0, {-0.0f, 0.0f}}, {1e300, {kInfF, 0.0f}}, {0.1, {0.1f, 0.0f}}});
    expect_from_double<std::complex<double>>({{-0.0, {-0.0, 0.0}}, {0.1, {0.1, 0.0}}});
}

// Exactly the inputs whose truncation from_double stores unchanged: the values just inside and
// just outside each edge, the 64-bit edges where no double lies between them included.
TEST(ScalarTruncationFits, EdgesOfEachRange) {
    using quorvane::scalar::truncation_fits;
    struct Edge {
        double input;
        bool int8, uint8, int32, uint32, int64, uint64;
    };
    // Each pair straddles an edge: -0.9 truncates to 0 and fits the unsigned types while -1.0 does
    // not. Near 2^63 doubles are 1024 apart below and 2048 apart above, so k2p63 - 1024, -k2p63 -
    // 2048 and k2p64 - 2048 are the nearest doubles to those edges and no closer input exists.
    const Edge edges[] = {
        {-0.9, true, true, true, true, true, true},
        {-1.0, true, false, true, false, true, false},
        {127.9, true, true, true, true, true, true},
        {128.0, false, true, true, true, true, true},
        {-128.9, true, false, true, false, true, false},
        {-129.0, false, false, true, false, true, false},
        {255.9, false, true, true, true, true, true},
        {256.0, false, false, true, true, true, true},
        {2147483647.9, false, false, true, true, true, true},
        {k2p31, false, false, false, true, true, true},
        {-2147483648.9, false, false, true, false, true, false},
        {-2147483649.0, false, false, false, false, true, false},
        {4294967295.5, false, false, false, true, true, true},
        {4294967296.0, false, false, false, false, true, true},
        {k2p63 - 1024.0, false, false, false, false, true, true},
        {k2p63, false, false, false, false, false, true},
        {-k2p63, false, false, false, false, true, false},
        {-k2p63 - 2048.0, false, false, false, false, false, false},
        {k2p64 - 2048.0, false, false, false, false, false, true},
        {k2p64, false, false, false, false, false, false},
        {kInf, false, false, false, false, false, false},
        {-kInf, false, false, false, false, false, false},
        {kNaN, false, false, false, false, false, false},
    };
    // Infinities and NaN fit no type; every other row flips at least one flag against its
    // neighbour.
    for (const Edge& e : edges) {
        EXPECT_EQ(truncation_fits<int8_t>(e.input), e.int8) << e.input;
        EXPECT_EQ(truncation_fits<uint8_t>(e.input), e.uint8) << e.input;
        EXPECT_EQ(truncation_fits<int32_t>(e.input), e.int32) << e.input;
        EXPECT_EQ(truncation_fits<uint32_t>(e.input), e.uint32) << e.input;
        EXPECT_EQ(truncation_fits<int64_t>(e.input), e.int64) << e.input;
        EXPECT_EQ(truncation_fits<uint64_t>(e.input), e.uint64) << e.input;
    }
}

TEST(ScalarFromComplexDouble, PartsRoundSeparately) {
    const float kInfF = std::numeric_limits<float>::infinity();
    // Each part rounds to float on its own: 1e300 overflows to infinity, -1e-300 underflows to
    // zero keeping its sign, and 1 + 2^-24 is a tie that goes to the even 1.0.
    EXPECT_TRUE(same_bits(from_complex_double<std::complex<float>>({1e300, -1e-300}), std::complex<float>(kInfF, -0.0f)));
    EXPECT_TRUE(same_bits(from_complex_double<std::complex<float>>({1.0 + std::ldexp(1.0, -24), -1e300}),
                          std::complex<float>(1.0f, -kInfF)));
    // A NaN real part leaves the imaginary 0.1 rounding to 0.1f as usual.
    const std::complex<float> nan_part = from_complex_double<std::complex<float>>({kNaN, 0.1});
    EXPECT_TRUE(std::isnan(nan_part.real()));
    EXPECT_EQ(nan_part.imag(), 0.1f);
    const std::complex<double> z(-0.0, kInf);
    // complex<double> to itself keeps both parts' bits, -0.0 and infinity included.
    EXPECT_TRUE(same_bits(from_complex_double<std::complex<double>>(z), z));
}

TEST(ScalarToComplexDouble, RealPartAndPositiveZeroImaginary) {
    // Integers with more significant bits than a double's 53 round to nearest, ties to even:
    // UINT64_MAX becomes 2^64; near 2^63 doubles are 2048 apart, so 2^63 + 1024 ties down to 2^63
    // and 2^63 + 3072 ties up to 2^63 + 4096; near 2^53 they are 2 apart, so 2^53 + 1 goes down
    // and 2^53 + 3 goes up. Every real input gets a +0.0 imaginary part, and complex inputs keep
    // theirs, -0.0 included.
    const std::complex<double> cases[][2] = {
        {to_complex_double(std::numeric_limits<uint64_t>::max()), {k2p64, 0.0}},
        {to_complex_double(uint64_t{9223372036854776832u}), {k2p63, 0.0}},        // 2^63 + 1024: tie, to even
        {to_complex_double(uint64_t{9223372036854778880u}), {k2p63 + 4096.0, 0.0}},  // 2^63 + 3072: tie, to even
        {to_complex_double(int64_t{9007199254740993}), {9007199254740992.0, 0.0}},   // 2^53 + 1
        {to_complex_double(int64_t{9007199254740995}), {9007199254740996.0, 0.0}},   // 2^53 + 3
        {to_complex_double(std::numeric_limits<int64_t>::min()), {-k2p63, 0.0}},
        {to_complex_double(int8_t{-128}), {-128.0, 0.0}},
        {to_complex_double(uint8_t{255}), {255.0, 0.0}},
        {to_complex_double(int16_t{-32768}), {-32768.0, 0.0}},
        {to_complex_double(uint16_t{65535}), {65535.0, 0.0}},
        {to_complex_double(std::numeric_limits<int32_t>::min()), {-k2p31, 0.0}},
        {to_complex_double(uint32_t{4294967295u}), {4294967295.0, 0.0}},
        {to_complex_double(0.1f), {static_cast<double>(0.1f), 0.0}},
        {to_complex_double(-0.0), {-0.0, 0.0}},
        {to_complex_double(float16_t(uint16_t{0x0001})), {std::ldexp(1.0, -24), 0.0}},
        {to_complex_double(float16_t(uint16_t{0xFC00})), {-kInf, 0.0}},
        {to_complex_double(std::complex<float>(1.5f, -0.0f)), {1.5, -0.0}},
        {to_complex_double(std::complex<double>(-0.0, kInf)), {-0.0, kInf}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // same_bits tells +0.0 from -0.0 in both parts, which == on std::complex would not.
        EXPECT_TRUE(same_bits(cases[i][0], cases[i][1]))
            << "case " << i << ": got " << cases[i][0] << ", expected " << cases[i][1];
    }
}
