// The accumulators of norm and sum on their own: exactness where a plain loop rounds or
// overflows, and merging that does not depend on where the blocks were cut.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "quorvane/kernels/accumulators.hpp"
#include "support.hpp"

namespace {

using namespace quorvane::kernels;
using quorvane::float16_t;
using quorvane::test::same_bits;
using cd = std::complex<double>;

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double root_of(std::initializer_list<double> values) {
    SquareSum squares;
    for (double x : values) squares.add(x);
    return squares.root();
}

// Squares that overflow or underflow double are scaled, so the root is right where the plain
// sqrt(sum of squares) gives inf or 0.
TEST(SquareSum, RangesAPlainSumLoses) {
    struct Case {
        std::initializer_list<double> values;
        double root;
    };
    const Case cases[] = {
        {{3.0, 4.0}, 5.0},
        {{3e200, 4e200}, 5e200},
        {{3e-200, 4e-200}, 5e-200},
        {{kMax, 0.0}, kMax},
        {{1e-300, 1e-300}, 1e-300 * std::sqrt(2.0)},
        {{1e300, 1e-300}, 1e300},  // the tiny one vanishes next to the huge one
        {{3e-300, 4.0}, 4.0},
        {{}, 0.0},
        {{-0.0}, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(root_of(c.values), c.root) << c.root;
    EXPECT_TRUE(std::isnan(root_of({1.0, kNaN, 1e300})));
    EXPECT_TRUE(std::isnan(root_of({1e-300, kNaN})));
    EXPECT_EQ(root_of({kInf, 1.0}), kInf);
}

TEST(CompensatedSum, CarriesTheRoundingError) {
    CompensatedSum ten_tenths;
    for (int i = 0; i < 10; ++i) ten_tenths.add(0.1);
    EXPECT_EQ(ten_tenths.value(), 1.0);  // a plain loop gives 0.9999999999999999

    CompensatedSum cancel;
    for (double x : {1e16, 1.0, -1e16}) cancel.add(x);
    EXPECT_EQ(cancel.value(), 1.0);

    CompensatedSum overflow;
    overflow.add(kMax);
    overflow.add(kMax);
    EXPECT_EQ(overflow.value(), kInf) << "not inf - inf";
}

// Any cut of a run into blocks merged in order gives the bits of the run reduced in one piece.
TEST(ReductionPartial, MergingBlocksMatchesOneRun) {
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) values.push_back(std::ldexp(1.0 + i * 0.001, (i * 37) % 200 - 100) * (i % 3 ? 1 : -1));
    ReductionPartial whole_sum, whole_norm;
    accumulate_run<double, Reduction::Sum>(values.data(), values.size(), whole_sum);
    accumulate_run<double, Reduction::Norm>(values.data(), values.size(), whole_norm);
    for (size_t cut : {size_t{1}, size_t{7}, size_t{500}, size_t{999}}) {
        ReductionPartial first, second, first_norm, second_norm;
        accumulate_run<double, Reduction::Sum>(values.data(), cut, first);
        accumulate_run<double, Reduction::Sum>(values.data() + cut, values.size() - cut, second);
        accumulate_run<double, Reduction::Norm>(values.data(), cut, first_norm);
        accumulate_run<double, Reduction::Norm>(values.data() + cut, values.size() - cut, second_norm);
        first.merge(second);
        first_norm.merge(second_norm);
        // Compensation makes the sum independent of the cut up to its own last place.
        EXPECT_NEAR(first.total().real(), whole_sum.total().real(), 4 * std::abs(whole_sum.total().real()) * 0x1p-52)
            << cut;
        EXPECT_DOUBLE_EQ(first_norm.squares.root(), whole_norm.squares.root()) << cut;
    }
}

// The documented order of a run: value j into lane j mod kRunLanes of scalar accumulators,
// the lanes merged in order (a complex sum's odd lanes into the imaginary part). Every CPU
// level's build gives exactly these bits, across every range of the norm and past overflow.
TEST(ReductionPartial, RunsFollowTheDocumentedLaneOrder) {
    using quorvane::core::CpuLevel;
    std::vector<double> values;
    for (int i = 0; i < 203; ++i) values.push_back(std::ldexp(1.0 + i * 0.001, (i * 37) % 140 - 70) * (i % 3 ? 1 : -1));
    std::vector<double> extremes = values;
    for (size_t i : {5, 17, 40}) extremes[i] = std::ldexp(1.25, 600 + static_cast<int>(i));
    for (size_t i : {3, 64, 101}) extremes[i] = std::ldexp(-1.5, -700 - static_cast<int>(i));
    std::vector<double> overflowing = values;
    overflowing[9] = overflowing[17] = kMax;
    std::vector<double> with_nan = values;
    with_nan[100] = kNaN;
    // Lane totals that swing within a factor of two of the largest double without passing it,
    // where an error term computed another way than the reference's could overflow.
    std::vector<double> near_max = values;
    for (size_t i = 0; i < 64; ++i) near_max[i] = (i % 16 < 8 ? 0.6 : -0.55) * kMax * (1.0 - 1e-3 * static_cast<double>(i));

    const auto reference = [](const std::vector<double>& v, bool complex) {
        CompensatedSum sums[kRunLanes];
        SquareSum squares[kRunLanes];
        for (size_t j = 0; j < v.size(); ++j) {
            sums[j % kRunLanes].add(v[j]);
            squares[j % kRunLanes].add(v[j]);
        }
        ReductionPartial sum, norm;
        for (size_t k = 0; k < kRunLanes; ++k) {
            (complex && k % 2 == 1 ? sum.im : sum.re).merge(sums[k]);
            norm.squares.merge(squares[k]);
        }
        return std::pair{sum.total(), norm.squares.root()};
    };
    // A lane's total at the largest double, then a value whose sum ties back below it: the
    // error's other terms of TwoSum round up to infinity there, the reference's do not.
    std::vector<double> at_max = values;
    at_max[0] = kMax;
    at_max[8] = std::ldexp(-3.0, 970);
    for (const auto* v : {&values, &extremes, &overflowing, &with_nan, &near_max, &at_max}) {
        const auto [real_sum, real_norm] = reference(*v, false);
        // The complex run reads the values as pairs: 101 of them, the last value left out.
        const auto [pairs_sum, pairs_norm] = reference(std::vector<double>(v->begin(), v->end() - 1), true);
        const auto* z = reinterpret_cast<const std::complex<double>*>(v->data());
        for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512}) {
            ReductionPartial sum, norm, zsum, znorm;
            accumulate_run<double, Reduction::Sum>(v->data(), v->size(), sum, level);
            accumulate_run<double, Reduction::Norm>(v->data(), v->size(), norm, level);
            accumulate_run<std::complex<double>, Reduction::Sum>(z, v->size() / 2, zsum, level);
            accumulate_run<std::complex<double>, Reduction::Norm>(z, v->size() / 2, znorm, level);
            EXPECT_TRUE(same_bits(sum.total(), real_sum)) << static_cast<int>(level);
            EXPECT_TRUE(same_bits(norm.squares.root(), real_norm)) << static_cast<int>(level);
            EXPECT_TRUE(same_bits(zsum.total(), pairs_sum)) << static_cast<int>(level);
            EXPECT_TRUE(same_bits(znorm.squares.root(), pairs_norm)) << static_cast<int>(level);
        }
    }
}

// Every stored type is widened to double in vectors: each value the scalar conversion gives,
// so every level's lanes hold the reference's bits (64-bit integers round there; every binary16
// pattern, subnormals included, is exact). Integer sums are exact at every level.
template <class Part>
void expect_reference_lanes(const std::vector<Part>& parts) {
    using quorvane::core::CpuLevel;
    CompensatedSum sums[kRunLanes];
    SquareSum squares[kRunLanes];
    for (size_t j = 0; j < parts.size(); ++j) {
        sums[j % kRunLanes].add(run_value(parts.data(), j));
        squares[j % kRunLanes].add(run_value(parts.data(), j));
    }
    ReductionPartial sum, norm;
    for (size_t k = 0; k < kRunLanes; ++k) {
        sum.re.merge(sums[k]);
        norm.squares.merge(squares[k]);
    }
    for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512}) {
        ReductionPartial run_norm;
        accumulate_run<Part, Reduction::Norm>(parts.data(), parts.size(), run_norm, level);
        EXPECT_TRUE(same_bits(run_norm.squares.root(), norm.squares.root())) << static_cast<int>(level);
        ReductionPartial run_sum;
        accumulate_run<Part, Reduction::Sum>(parts.data(), parts.size(), run_sum, level);
        if constexpr (std::is_integral_v<Part>) {
            __int128 exact = 0;
            for (Part p : parts) exact += p;
            EXPECT_TRUE(run_sum.exact == exact) << static_cast<int>(level);
        } else {
            EXPECT_TRUE(same_bits(run_sum.total(), sum.total())) << static_cast<int>(level);
        }
    }
}

template <class Part>
std::vector<Part> cycled(std::initializer_list<Part> seeds, size_t count) {
    std::vector<Part> parts;
    for (size_t i = 0; i < count; ++i) parts.push_back(seeds.begin()[(i * 7) % seeds.size()]);
    return parts;
}

TEST(ReductionPartial, EveryStoredTypeWidensAsTheScalarConversion) {
    constexpr size_t kCount = 333;  // whole lane vectors and a part
    expect_reference_lanes(cycled<int8_t>({-128, 127, 0, -1, 5, 3}, kCount));
    expect_reference_lanes(cycled<uint8_t>({255, 0, 1, 77}, kCount));
    expect_reference_lanes(cycled<int16_t>({-32768, 32767, 0, -3, 1000}, kCount));
    expect_reference_lanes(cycled<uint16_t>({65535, 0, 2, 4097}, kCount));
    expect_reference_lanes(std::vector<int16_t>(70000, -32768));  // past 32 bits of partial sum
    expect_reference_lanes(std::vector<uint16_t>(70000, 65535));
    expect_reference_lanes(std::vector<int8_t>(70000, -128));
    expect_reference_lanes(cycled<int32_t>({INT32_MIN, INT32_MAX, 0, -7, 123456}, kCount));
    expect_reference_lanes(cycled<uint32_t>({UINT32_MAX, 0, 9, 1u << 31}, kCount));
    expect_reference_lanes(cycled<int64_t>({INT64_MIN, INT64_MAX, 0, (int64_t{1} << 53) + 1, -((int64_t{1} << 60) + 3)}, kCount));
    expect_reference_lanes(cycled<uint64_t>({UINT64_MAX, 0, (uint64_t{1} << 63) + 1025, 12345}, kCount));
    expect_reference_lanes(cycled<float>({1.5f, -1e-40f, 3e38f, -3e38f, 1e-3f, 0.0f, -0.0f}, kCount));
    std::vector<float16_t> halves;  // every finite pattern: zeros, subnormals and normals of both signs
    for (uint32_t bits = 0; bits < 0x10000u; ++bits)
        if ((bits & 0x7C00u) != 0x7C00u) halves.push_back(float16_t(static_cast<uint16_t>(bits)));
    expect_reference_lanes(halves);
    for (uint16_t special : {uint16_t{0x7C00}, uint16_t{0xFC00}, uint16_t{0x7E01}, uint16_t{0x7C01}}) {
        std::vector<float16_t> run(19, float16_t(1.0f));
        run[11] = float16_t(special);
        for (auto level : {quorvane::core::CpuLevel::Portable, quorvane::core::CpuLevel::Avx512}) {
            ReductionPartial sum;
            accumulate_run<float16_t, Reduction::Sum>(run.data(), run.size(), sum, level);
            const double expected = run_value(run.data(), 11);
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(sum.total().real()));
            else
                EXPECT_EQ(sum.total().real(), expected);
        }
    }
}

// Integer runs are summed exactly, up to the extremes of the widest types.
TEST(ReductionPartial, IntegerRunsAreExact) {
    const std::vector<int64_t> signed_values(1000, std::numeric_limits<int64_t>::min());
    ReductionPartial s;
    accumulate_run<int64_t, Reduction::Sum>(signed_values.data(), signed_values.size(), s);
    EXPECT_TRUE(s.exact == static_cast<__int128>(std::numeric_limits<int64_t>::min()) * 1000);

    const std::vector<uint64_t> unsigned_values(3, std::numeric_limits<uint64_t>::max());
    ReductionPartial u;
    accumulate_run<uint64_t, Reduction::Sum>(unsigned_values.data(), unsigned_values.size(), u);
    EXPECT_TRUE(u.exact == static_cast<__int128>(std::numeric_limits<uint64_t>::max()) * 3);

    const std::vector<uint32_t> words(1 << 16, 0xFFFFFFFFu);
    ReductionPartial w;
    accumulate_run<uint32_t, Reduction::Sum>(words.data(), words.size(), w);
    EXPECT_TRUE(w.exact == static_cast<__int128>(0xFFFFFFFFu) * (1 << 16));

    // A sum past 2^53 still rounds once, when the total is read.
    ReductionPartial mixed;
    const int64_t big[] = {(int64_t{1} << 53) + 1, 1};
    accumulate_run<int64_t, Reduction::Sum>(big, 2, mixed);
    EXPECT_EQ(mixed.total(), cd(static_cast<double>((int64_t{1} << 53) + 2), 0.0));
}

TEST(ReductionPartial, ComplexAndHalfRuns) {
    const std::complex<float> z[] = {{1.5f, -2.0f}, {0.25f, 4.0f}};
    ReductionPartial sum, norm;
    accumulate_run<std::complex<float>, Reduction::Sum>(z, 2, sum);
    accumulate_run<std::complex<float>, Reduction::Norm>(z, 2, norm);
    EXPECT_EQ(sum.total(), cd(1.75, 2.0));
    EXPECT_DOUBLE_EQ(norm.squares.root(), std::sqrt(1.5 * 1.5 + 4.0 + 0.0625 + 16.0));

    const float16_t halves[] = {float16_t(65504.0f), float16_t(65504.0f), float16_t(-0.5f)};
    ReductionPartial half_sum;
    accumulate_run<float16_t, Reduction::Sum>(halves, 3, half_sum);
    EXPECT_EQ(half_sum.total(), cd(131007.5, 0.0)) << "widened before adding, so no binary16 overflow";
}

TEST(ReductionPartial, NegatedAndLogicalValues) {
    ReductionPartial p;
    const int32_t ints[] = {5, -2};
    accumulate_run<int32_t, Reduction::Sum>(ints, 2, p);
    add_logical<Reduction::Sum>(p, cd(0.5, -1.0));
    EXPECT_EQ(p.total(), cd(3.5, -1.0));
    const ReductionPartial n = negated(p);
    EXPECT_EQ(n.total(), cd(-3.5, 1.0));
    ReductionPartial zero = p;
    zero.merge(n);
    EXPECT_TRUE(same_bits(zero.total().real(), 0.0));

    ReductionPartial squares;
    add_logical<Reduction::Norm>(squares, cd(3.0, 4.0));
    EXPECT_EQ(squares.squares.root(), 5.0);
}

}  // namespace
