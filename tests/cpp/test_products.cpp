// The core's products: exact integer kernels and their refusals, bit counts over packed rows
// (transposes, views, triangles), result types and structures, and matrix-vector products,
// each against a reference computed element by element; the integer kernels at each CPU level
// against the portable one.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/products.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "quorvane/unit_vector.hpp"
#include "core/products_detail.hpp"
#include "support.hpp"

using namespace quorvane;
using core::IntegerProductKernel;

namespace {

// Logical values through the element reads: what every product must reproduce.
std::vector<std::complex<double>> logical(const MatrixBase& m) {
    // Builds a row-major rows x cols buffer through the element reads. Real dtypes are read as
    // doubles with zero imaginary part and complex ones are read whole, so scalars, transposes and
    // views come out as those reads present them and every product is judged on the same footing.
    std::vector<std::complex<double>> v(m.rows() * m.cols());
    for (uint64_t i = 0; i < m.rows(); ++i)
        for (uint64_t j = 0; j < m.cols(); ++j)
            v[i * m.cols() + j] = is_complex(m.get_data_type()) ? m.get_element_as_complex(i, j)
                                                                : std::complex<double>(m.get_element_as_double(i, j));
    return v;
}

// Triple loop over i, j and p in complex doubles with no shape check, so callers pass a.cols()
// equal to b.rows(); integer results stay exact while every partial sum is below 2^53.
std::vector<std::complex<double>> reference_product(const MatrixBase& a, const MatrixBase& b) {
    const auto x = logical(a), y = logical(b);
    const uint64_t m = a.rows(), k = a.cols(), n = b.cols();
    std::vector<std::complex<double>> c(m * n);
    for (uint64_t i = 0; i < m; ++i)
        for (uint64_t j = 0; j < n; ++j)
            for (uint64_t p = 0; p < k; ++p) c[i * n + j] += x[i * k + p] * y[p * n + j];
    return c;
}

void expect_matches(const MatrixBase& result, const std::vector<std::complex<double>>& expected, double tolerance) {
    const auto got = logical(result);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The bound is relative above magnitude 1 and absolute below it, so a tolerance of 0.0
        // demands exact equality, as the bit and integer checks use.
        const double scale = std::max(1.0, std::abs(expected[i]));
        ASSERT_LE(std::abs(got[i] - expected[i]), tolerance * scale) << "element " << i;
    }
}

// Draws integers uniformly in [low, high] from a Mersenne Twister seeded with seed and casts each
// to T, filling row by row. The same seed, shape and range give the same values whatever T is,
// which is why a and wide_a below hold equal entries.
template <class T>
std::unique_ptr<DenseMatrix<T>> random_matrix(uint64_t rows, uint64_t cols, int64_t low, int64_t high, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_int_distribution<int64_t> values(low, high);
    auto m = std::make_unique<DenseMatrix<T>>(rows, cols);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) m->set(i, j, static_cast<T>(values(engine)));
    return m;
}

// Forces one integer kernel for as long as it lives and resets to Auto on destruction, so even an
// ASSERT that leaves the loop early does not leak a forced kernel into later tests.
struct ForcedKernel {
    explicit ForcedKernel(IntegerProductKernel k) { core::set_integer_product_kernel_for_testing(k); }
    ~ForcedKernel() { core::set_integer_product_kernel_for_testing(IntegerProductKernel::Auto); }
};

}  // namespace

// Every kernel that may run for a bound gives the same exact result.
TEST(IntegerProducts, KernelsAgreeOnBoundSelectedInputs) {
    // a and wide_a share seed 1 and shape, as do b and wide_b with seed 2, so the int32 and int64
    // pairs hold the same numbers.
    for (const int64_t magnitude : {int64_t{1000}, int64_t{3000}, int64_t{32767}, int64_t{1} << 28}) {
        auto a = random_matrix<int32_t>(37, 71, -magnitude, magnitude, 1);
        auto b = random_matrix<int32_t>(71, 29, -magnitude, magnitude, 2);
        auto wide_a = random_matrix<int64_t>(37, 71, -magnitude, magnitude, 1);
        auto wide_b = random_matrix<int64_t>(71, 29, -magnitude, magnitude, 2);
        std::vector<std::vector<int64_t>> results;
        for (const auto kernel : {IntegerProductKernel::Auto, IntegerProductKernel::Int32Tiled,
                                  IntegerProductKernel::Float64Gemm, IntegerProductKernel::Wide,
                                  IntegerProductKernel::Checked}) {
            ForcedKernel forced(kernel);
            // int32 operands give an int32 result: magnitudes past 2^31 products overflow it.
            if (magnitude <= 3000) {
                // At 3000 the largest sum is 71 * 3000 * 3000 = 639,000,000, under 2^31; at 32767
                // it could reach 71 * 32767^2, about 7.6e10. So only the smaller magnitudes run in
                // int32, and only their type is checked, the values being compared through the
                // int64 run.
                auto c = core::dispatch_matmul(*a, *b, "");
                ASSERT_EQ(c->get_data_type(), DataType::Int32);
            }
            auto c = core::dispatch_matmul(*wide_a, *wide_b, "");
            ASSERT_EQ(c->get_data_type(), DataType::Int64);
            const auto& typed = dynamic_cast<const DenseMatrix<int64_t>&>(*c);
            std::vector<int64_t> values;
            for (uint64_t i = 0; i < 37; ++i)
                for (uint64_t j = 0; j < 29; ++j) values.push_back(typed.get(i, j));
            results.push_back(values);
        }
        // Each forced kernel, Auto included, must give the same int64 vector as the first.
        for (const auto& r : results) EXPECT_EQ(r, results.front());
        // And the common result is the exact one.
        const auto& typed_a = *wide_a;
        const auto& typed_b = *wide_b;
        // Every fifth row and fourth column is checked against a 128-bit sum; even at 2^28 each
        // term is at most 2^56 and 71 of them stay below 2^63, so the cast back to int64 is exact.
        for (uint64_t i = 0; i < 37; i += 5)
            for (uint64_t j = 0; j < 29; j += 4) {
                __int128 sum = 0;
                for (uint64_t p = 0; p < 71; ++p) sum += static_cast<__int128>(typed_a.get(i, p)) * typed_b.get(p, j);
                EXPECT_EQ(static_cast<int64_t>(sum), results.front()[i * 29 + j]);
            }
    }
}

// Parameterized over CPU levels; level() gives the one this instance runs at.
class IntegerProductLevels : public test::CpuLevelTest {};

// Every kernel that a bound allows, at this level and at the portable one: the tiles need AVX2,
// so below it another kernel runs, and the row accumulation has a build per level.
TEST_P(IntegerProductLevels, SameResultAsPortable) {
    const uint64_t m = 37, k = 71, n = 29;
    for (const int64_t magnitude : {int64_t{1000}, int64_t{32767}, int64_t{1} << 28}) {
        // Redraws from seed on every call, so both runs of product below see identical operands.
        const auto values = [&](uint64_t count, uint64_t seed) {
            std::mt19937_64 engine(seed);
            std::uniform_int_distribution<int64_t> draw(-magnitude, magnitude);
            std::vector<int64_t> v(count);
            for (int64_t& x : v) x = draw(engine);
            return v;
        };
        for (const auto kernel : {IntegerProductKernel::Auto, IntegerProductKernel::Int32Tiled,
                                  IntegerProductKernel::Float64Gemm, IntegerProductKernel::Wide,
                                  IntegerProductKernel::Checked}) {
            ForcedKernel forced(kernel);
            const auto product = [&](core::CpuLevel at) {
                // Calls the raw kernel directly on flat int64 buffers, m x k and k x n, writing an
                // Int64 result into out, with a default-constructed ExactFactor and the CPU level
                // given by at.
                std::vector<int64_t> a = values(m * k, 1), b = values(k * n, 2), out(m * n);
                core::products_detail::exact_integer_product(a, b, m, k, n, DataType::Int64, out.data(),
                                                             core::products_detail::ExactFactor{}, at);
                return out;
            };
            EXPECT_EQ(product(level()), product(core::CpuLevel::Portable))
                << "magnitude " << magnitude << " kernel " << static_cast<int>(kernel);
        }
    }
}

QUORVANE_EVERY_CPU_LEVEL(IntegerProductLevels);

TEST(IntegerProducts, Int32RangeIsExactToTheLastValueAndRefusedOnePast) {
    for (const auto kernel : {IntegerProductKernel::Auto, IntegerProductKernel::Int32Tiled, IntegerProductKernel::Wide,
                              IntegerProductKernel::Checked}) {
        ForcedKernel forced(kernel);
        DenseMatrix<int32_t> a(1, 2), b(2, 1);
        // (2^31 - 1) * 1 + 1 * 0 is exactly the int32 maximum, so every kernel must return it
        // unchanged.
        a.set(0, 0, 2147483647);
        a.set(0, 1, 1);
        b.set(0, 0, 1);
        b.set(1, 0, 0);
        auto c = core::dispatch_matmul(a, b, "");
        EXPECT_EQ(dynamic_cast<DenseMatrix<int32_t>&>(*c).get(0, 0), 2147483647);
        b.set(1, 0, 1);  // 2^31 - 1 + 1
        // Each kernel must throw overflow_error here rather than hand back a wrapped value.
        EXPECT_THROW(core::dispatch_matmul(a, b, ""), std::overflow_error);
        a.set(0, 0, -2147483647);
        a.set(0, 1, -1);
        b.set(1, 0, 0);
        // -(2^31 - 1) plus -1 * 0 is in range and must come back exactly.
        c = core::dispatch_matmul(a, b, "");
        EXPECT_EQ(dynamic_cast<DenseMatrix<int32_t>&>(*c).get(0, 0), -2147483647);
        b.set(1, 0, 2);  // -2^31 - 1
        EXPECT_THROW(core::dispatch_matmul(a, b, ""), std::overflow_error);
    }
}

// The 16-bit pair kernel at the edges of int16: the largest magnitudes it takes, summed to
// just inside int32.
TEST(IntegerProducts, Int16EdgesThroughTheTiledKernel) {
    // Each output is 2 * (-32767 * 32767) = -2,147,352,578, which sits 131,070 above the int32
    // minimum, so the exact result must come through without overflow.
    ForcedKernel forced(IntegerProductKernel::Int32Tiled);
    DenseMatrix<int16_t> a(5, 2), b(2, 17);
    a.fill(-32767);
    b.fill(32767);
    auto c = core::dispatch_matmul(a, b, "");
    for (uint64_t i = 0; i < 5; ++i)
        for (uint64_t j = 0; j < 17; ++j) EXPECT_EQ(c->get_element_as_double(i, j), -2.0 * 32767 * 32767);
}

TEST(IntegerProducts, Int64AccumulatorOverflowAndUnsignedRules) {
    DenseMatrix<int64_t> a(1, 2), b(2, 1);
    a.set(0, 0, std::numeric_limits<int64_t>::max());
    a.set(0, 1, std::numeric_limits<int64_t>::max());
    b.set(0, 0, 1);
    b.set(1, 0, 1);
    // (2^63 - 1) + (2^63 - 1) exceeds int64, so the product throws.
    EXPECT_THROW(core::dispatch_matmul(a, b, ""), std::overflow_error);
    // Past every bound the checked accumulation still gives a result that fits.
    a.set(0, 1, -std::numeric_limits<int64_t>::max());
    auto zero = core::dispatch_matmul(a, b, "");
    EXPECT_EQ(dynamic_cast<DenseMatrix<int64_t>&>(*zero).get(0, 0), 0);
    // uint64 accumulates unsigned, so values past int64 are exact.
    DenseMatrix<uint64_t> ua(1, 1), ub(1, 1);
    ua.set(0, 0, uint64_t{1} << 63);
    ub.set(0, 0, 1);
    auto c = core::dispatch_matmul(ua, ub, "");
    EXPECT_EQ(dynamic_cast<DenseMatrix<uint64_t>&>(*c).get(0, 0), uint64_t{1} << 63);
    // uint64 with a signed operand gives int64, which cannot hold 2^63.
    DenseMatrix<int8_t> sb(1, 1);
    sb.set(0, 0, 1);
    EXPECT_THROW(core::dispatch_matmul(ua, sb, ""), std::overflow_error);
}

TEST(IntegerProducts, ScalarsAreWrittenOutAndResultScalarIsOne) {
    // Entries in [-9, 9] keep every sum far from overflow; int16 times int8 yields int32.
    auto a = random_matrix<int16_t>(5, 6, -9, 9, 3);
    auto b = random_matrix<int8_t>(6, 4, -9, 9, 4);
    // One operand pair carries a whole scalar of 2 on the right, the other a factor of 0.5 on the
    // left.
    auto scaled = b->multiply_scalar(int64_t{2}, "");
    auto half = a->multiply_scalar(0.5, "");
    for (const auto& [left, right] : {std::pair<const MatrixBase*, const MatrixBase*>{a.get(), scaled.get()},
                                      {half.get(), b.get()}}) {
        auto c = core::dispatch_matmul(*left, *right, "");
        EXPECT_EQ(c->get_data_type(), DataType::Int32);
        // The scalar is folded into the stored values, so the result reports a scalar of exactly
        // one.
        EXPECT_EQ(c->get_scalar(), std::complex<double>(1.0, 0.0));
        const auto expected = reference_product(*left, *right);
        for (uint64_t i = 0; i < 5; ++i)
            for (uint64_t j = 0; j < 4; ++j) {
                // A non-integral factor goes through double and truncates as a stored double would.
                EXPECT_EQ(c->get_element_as_double(i, j), std::trunc(expected[i * 4 + j].real()));
            }
    }
}

// The factor of two scalars: exact when both are whole, whatever the size of their product, and
// held just beyond every result type when it is larger than any of them can take.
TEST(IntegerProducts, TwoWholeScalarsCombineExactly) {
    using core::products_detail::ExactFactor;
    using core::products_detail::kFactorBeyondEveryResult;
    const __int128 two_to_64 = static_cast<__int128>(1) << 64;
    struct Case {
        double a, b;
        __int128 factor;
    };
    // 2147483649 is 2^31 + 1, so its square is 2^62 + 2^32 + 1 = 4611686022722355201, past the
    // 2^53 a double holds exactly. 4294967295 * 4294967297 is 2^64 - 1. 4294967297 squared and
    // 2^64 land beyond every result, the sign carried. A zero on either side gives 0, and 0.25 * 4
    // = 1 counts as integral though 0.25 is not whole.
    const Case cases[] = {
        {2147483649.0, 2147483649.0, static_cast<__int128>(4611686022722355201)},
        {-2147483649.0, 2147483649.0, -static_cast<__int128>(4611686022722355201)},
        {9007199254740991.0, 257.0, static_cast<__int128>(2314850208468434687)},
        {153092023.0, 60247241209.0, static_cast<__int128>(std::numeric_limits<int64_t>::max())},
        {4294967295.0, 4294967297.0, static_cast<__int128>(std::numeric_limits<uint64_t>::max())},
        {0x1p64 - 2048.0, -1.0, -(two_to_64 - 2048)},
        {4294967297.0, 4294967297.0, kFactorBeyondEveryResult},
        {0x1p64, 1.0, kFactorBeyondEveryResult},
        {1e300, -1e300, -kFactorBeyondEveryResult},
        {0.0, 1e300, 0},
        {-0.0, -7.0, 0},
        {0.25, 4.0, 1},
    };
    for (const Case& c : cases) {
        const ExactFactor f = ExactFactor::of(c.a, c.b);
        EXPECT_TRUE(f.integral) << c.a << " * " << c.b;
        EXPECT_TRUE(f.integer == c.factor) << c.a << " * " << c.b;
    }
    // 3 * 0.5 = 1.5 is not whole, and a factor with an infinite operand has no integer value, so
    // both report integral false.
    EXPECT_FALSE(ExactFactor::of(3.0, 0.5).integral);
    EXPECT_FALSE(ExactFactor::of(2.0, std::numeric_limits<double>::infinity()).integral);
}

// A whole factor applied to a raw value, at the edges of the 64-bit result types and past the
// range of the 128-bit intermediate.
TEST(IntegerProducts, WholeFactorsAreAppliedExactlyOrRefused) {
    using core::products_detail::ExactFactor;
    using core::products_detail::store_exact;
    constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
    constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
    // u64_max is 2^64 - 1, two_to_63 is 2^32 * 2^31 = 2^63, and beyond is the negative held value
    // from 1e300 * -1e300.
    const ExactFactor u64_max = ExactFactor::of(4294967295.0, 4294967297.0);
    const ExactFactor two_to_63 = ExactFactor::of(0x1p32, 0x1p31);
    const ExactFactor beyond = ExactFactor::of(1e300, -1e300);
    // 1 * (2^64 - 1) fills uint64 exactly, doubling it overflows, and int64 cannot hold it at all.
    EXPECT_EQ(store_exact<uint64_t>(1, u64_max), kU64Max);
    EXPECT_THROW(store_exact<uint64_t>(2, u64_max), std::overflow_error);
    EXPECT_THROW(store_exact<int64_t>(1, u64_max), std::overflow_error);
    EXPECT_EQ(store_exact<uint64_t>(1, two_to_63), uint64_t{1} << 63);
    // -1 * 2^63 is exactly the int64 minimum, while +2^63 is one past the maximum.
    EXPECT_EQ(store_exact<int64_t>(-1, two_to_63), kI64Min);
    EXPECT_THROW(store_exact<int64_t>(1, two_to_63), std::overflow_error);
    // Zero times even the held out-of-range factor is 0, while 1 times it is far outside what
    // uint64 can take.
    EXPECT_EQ(store_exact<int64_t>(0, beyond), 0);
    EXPECT_THROW(store_exact<uint64_t>(1, beyond), std::overflow_error);
    // (2^64 - 1) * -2^64 is out of the 128-bit range itself.
    EXPECT_THROW(store_exact<int64_t>(static_cast<__int128>(kU64Max), beyond), std::overflow_error);
    EXPECT_THROW(store_exact<int64_t>(-static_cast<__int128>(kU64Max), beyond), std::overflow_error);
}

TEST(IntegerProducts, EmptyShapesAndZeroInnerLength) {
    // With an inner length of zero every element is an empty sum, so a 3 x 0 by 0 x 2 product is a
    // 3 x 2 matrix of zeros.
    DenseMatrix<int32_t> a(3, 0), b(0, 2);
    auto c = core::dispatch_matmul(a, b, "");
    ASSERT_EQ(c->rows(), 3u);
    ASSERT_EQ(c->cols(), 2u);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 2; ++j) EXPECT_EQ(c->get_element_as_double(i, j), 0.0);
    DenseMatrix<double> e(0, 4), f(4, 5);
    auto g = core::dispatch_matmul(e, f, "");
    EXPECT_EQ(g->rows(), 0u);
    EXPECT_EQ(g->cols(), 5u);
    // f is 4 x 5, so f times f pairs 5 columns against 4 rows and throws invalid_argument.
    EXPECT_THROW(core::dispatch_matmul(f, f, ""), std::invalid_argument);
}

TEST(BitRows, TransposeMatchesElementByElement) {
    // Shapes sit around the 64-bit word: one bit, 63 rows by 130 columns, exactly 64 by 64, and
    // 200 rows by 65 columns.
    for (const auto& [rows, cols] : {std::pair<uint64_t, uint64_t>{1, 1}, {63, 130}, {64, 64}, {200, 65}}) {
        auto m = DenseMatrix<bool>::random(rows, cols, 0.4, "", 7);
        const auto packed = core::bits::logical_bit_rows(*m);
        const auto t = core::bits::transpose_bit_rows(packed);
        ASSERT_EQ(t.rows, cols);
        // Bit i of transposed row j sits in word i / 64 at position i % 64, low bit first; with
        // 200 rows, i = 130 is bit 2 of word 2.
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j)
                ASSERT_EQ((t.words[j * t.words_per_row + i / 64] >> (i % 64)) & 1u, m->get(i, j) ? 1u : 0u);
        // Padding past the last column stays zero.
        for (uint64_t j = 0; j < cols; ++j)
            if (rows % 64 != 0) {
                // The last word of a transposed row holds rows % 64 real bits, so shifting them
                // out must leave zero; with 200 rows that is word 3 shifted by 8, and with 63 rows
                // it is bit 63 of word 0.
                ASSERT_EQ(t.words[j * t.words_per_row + rows / 64] >> (rows % 64), 0u);
            }
    }
}

// Dense and triangular bit operands, plain, transposed and as offset views, with scalars.
TEST(BitProducts, CountsMatchTheReferenceForEveryForm) {
    // 150 is not a multiple of 64, so every packed row ends in a partial word.
    const uint64_t n = 150;
    auto dense = DenseMatrix<bool>::random(n, n, 0.3, "", 11);
    auto other = DenseMatrix<bool>::random(n, n, 0.5, "", 12);
    auto upper = TriangularMatrix<bool>::random(n, 0.4, "", 13);
    auto upper2 = TriangularMatrix<bool>::random(n, 0.6, "", 14);
    auto lower = upper->transpose("");
    auto lower2 = upper2->transpose("");
    auto dense_t = dense->transpose("");
    // Two 80 x 80 views over the storage of other and dense, the first with scalar 3 and the
    // second with scalar 1, so the counts also pass through a scalar and an offset window.
    auto window = std::make_unique<DenseMatrix<bool>>(n - 70, n - 70, other->shared_mapper(), n, n, 5, 67, 0,
                                                      std::complex<double>(3.0, 0.0), false, false, true);
    auto window2 = std::make_unique<DenseMatrix<bool>>(n - 70, n - 70, dense->shared_mapper(), n, n, 70, 1, 0,
                                                       std::complex<double>(1.0, 0.0), true, false, true);
    const std::vector<std::pair<const MatrixBase*, const MatrixBase*>> pairs = {
        {dense.get(), other.get()}, {dense_t.get(), other.get()}, {upper.get(), upper2.get()},
        {lower.get(), lower2.get()}, {upper.get(), lower.get()}, {upper.get(), dense.get()},
        {dense.get(), lower.get()}, {window.get(), window2.get()}};
    for (const auto& [a, b] : pairs) {
        auto c = core::dispatch_matmul(*a, *b, "");
        EXPECT_EQ(c->get_data_type(), DataType::Int32);
        // A tolerance of 0.0 means every count must equal the reference exactly, with the scalars
        // applied.
        expect_matches(*c, reference_product(*a, *b), 0.0);
    }
    // One orientation: a strictly triangular int32 result of the same orientation.
    auto c = core::dispatch_matmul(*upper, *upper2, "");
    EXPECT_NE(dynamic_cast<TriangularMatrix<int32_t>*>(c.get()), nullptr);
    EXPECT_FALSE(c->is_transposed());
    auto d = core::dispatch_matmul(*lower, *lower2, "");
    EXPECT_NE(dynamic_cast<TriangularMatrix<int32_t>*>(d.get()), nullptr);
    EXPECT_TRUE(d->is_transposed());
    // Mixed orientations are dense.
    EXPECT_NE(dynamic_cast<DenseMatrix<int32_t>*>(core::dispatch_matmul(*upper, *lower, "").get()), nullptr);
}

TEST(FloatProducts, MixedTypesAndViewsMatchTheReference) {
    // Entries are multiples of 0.25 and 0.5, exact in both float and double, so any difference
    // comes from rounding in the sums alone.
    auto f64 = std::make_unique<DenseMatrix<double>>(7, 9);
    auto f32 = std::make_unique<DenseMatrix<float>>(9, 5);
    auto c64 = std::make_unique<DenseMatrix<std::complex<double>>>(9, 5);
    auto i16 = random_matrix<int16_t>(9, 5, -50, 50, 9);
    for (uint64_t i = 0; i < 9; ++i)
        for (uint64_t j = 0; j < 9; ++j) {
            if (i < 7) f64->set(i, j, 0.25 * static_cast<double>((i * 3 + j) % 11) - 1.0);
            if (j < 5) {
                f32->set(i, j, 0.5f * static_cast<float>((i + 2 * j) % 7));
                c64->set(i, j, {0.5 * static_cast<double>(i), -0.25 * static_cast<double>(j)});
            }
        }
    // The complex operand is scaled by 2i and then marked conjugated, so the product must honour
    // both the scalar and the conjugation that the reference reads.
    auto conj = c64->multiply_scalar(std::complex<double>(0.0, 2.0), "");
    conj->set_conjugated(true);
    for (const MatrixBase* right : std::vector<const MatrixBase*>{f32.get(), conj.get(), i16.get()}) {
        for (const auto mode : {promotion::PrecisionMode::Lowest, promotion::PrecisionMode::Highest}) {
            promotion::ScopedPrecisionMode scoped(mode);
            auto c = core::dispatch_matmul(*f64, *right, "");
            // The expected dtype comes from the promotion rules for a matrix product under the
            // current precision mode, so each mode can settle on a different result type.
            EXPECT_EQ(c->get_data_type(), promotion::resolve(promotion::BinaryOp::MatrixProduct, DataType::Float64,
                                                             right->get_data_type())
                                              .result_dtype);
            // A float32 result is allowed 1e-6 relative error, every wider one 1e-12.
            expect_matches(*c, reference_product(*f64, *right), c->get_data_type() == DataType::Float32 ? 1e-6 : 1e-12);
        }
    }
}

TEST(StructuredProducts, IdentityDiagonalAndTriangularClosedForms) {
    IdentityMatrix<double> eye(6);
    eye.set_scalar({2.0, 0.0});
    DiagonalMatrix<double> diag(6);
    for (uint64_t i = 0; i < 6; ++i) diag.set_diagonal(i, 1.5 + static_cast<double>(i));
    auto dense = random_matrix<int32_t>(6, 6, -20, 20, 21);
    // Identity times identity stays an identity and diagonal times identity stays diagonal, each
    // exact; pairing either with the dense int32 matrix gives dense float64.
    auto ii = core::dispatch_matmul(eye, eye, "");
    EXPECT_EQ(ii->get_matrix_type(), MatrixType::Identity);
    expect_matches(*ii, reference_product(eye, eye), 0.0);
    auto di = core::dispatch_matmul(diag, eye, "");
    EXPECT_EQ(di->get_matrix_type(), MatrixType::Diagonal);
    expect_matches(*di, reference_product(diag, eye), 0.0);
    for (const auto& [a, b] : {std::pair<const MatrixBase*, const MatrixBase*>{&eye, dense.get()},
                               {dense.get(), &diag}, {&diag, dense.get()}}) {
        auto c = core::dispatch_matmul(*a, *b, "");
        EXPECT_EQ(c->get_matrix_type(), MatrixType::Dense);
        EXPECT_EQ(c->get_data_type(), DataType::Float64);
        expect_matches(*c, reference_product(*a, *b), 1e-14);
    }
    // t2 gets values only above the diagonal, so upper times strictly upper is strictly upper, and
    // the triangular result reports no diagonal.
    TriangularMatrix<int32_t> t1(5, "", true), t2(5, "", false);
    TriangularMatrix<double> t3(5, "", true);
    for (uint64_t i = 0; i < 5; ++i)
        for (uint64_t j = i; j < 5; ++j) {
            t1.set(i, j, static_cast<int32_t>(i + 2 * j) - 3);
            t3.set(i, j, 0.5 * static_cast<double>(j) - static_cast<double>(i));
            if (j > i) t2.set(i, j, static_cast<int32_t>(j) - static_cast<int32_t>(i));
        }
    auto c = core::dispatch_matmul(t1, t2, "");
    ASSERT_NE(dynamic_cast<TriangularMatrix<int32_t>*>(c.get()), nullptr);
    EXPECT_FALSE(dynamic_cast<TriangularMatrix<int32_t>&>(*c).has_diagonal());
    expect_matches(*c, reference_product(t1, t2), 0.0);
    // The transposes are lower triangles; their int32 by double product comes back as a transposed
    // double triangle.
    auto t1t = t1.transpose(""), t3t = t3.transpose("");
    auto d = core::dispatch_matmul(*t1t, *t3t, "");
    ASSERT_NE(dynamic_cast<TriangularMatrix<double>*>(d.get()), nullptr);
    EXPECT_TRUE(d->is_transposed());
    expect_matches(*d, reference_product(*t1t, *t3t), 1e-14);
}

TEST(VectorProducts, ColumnAndRowResultsForEveryVectorKind) {
    // v holds -1, 0, 1 and w holds 0, 0.5, 1, 1.5, so every sum is exact in double and can be
    // compared with ==.
    auto m = random_matrix<int32_t>(4, 3, -9, 9, 31);
    DenseVector<int32_t> v(3);
    DenseVector<double> w(4);
    for (uint64_t i = 0; i < 3; ++i) v.set(i, static_cast<int32_t>(i) - 1);
    for (uint64_t i = 0; i < 4; ++i) w.set(i, 0.5 * static_cast<double>(i));
    // A matrix times a column gives a column that keeps int32; a row vector times the matrix gives
    // a row vector in float64.
    auto mv = core::matrix_vector_multiply(*m, v, "");
    EXPECT_EQ(mv->get_data_type(), DataType::Int32);
    EXPECT_FALSE(mv->is_transposed());
    auto wm = core::vector_matrix_multiply(w, *m, "");
    EXPECT_EQ(wm->get_data_type(), DataType::Float64);
    EXPECT_TRUE(wm->is_transposed());
    for (uint64_t i = 0; i < 4; ++i) {
        double sum = 0;
        for (uint64_t j = 0; j < 3; ++j) sum += m->get(i, j) * static_cast<double>(v.get(j));
        EXPECT_EQ(mv->get_element_as_double(i), sum);
    }
    for (uint64_t j = 0; j < 3; ++j) {
        double sum = 0;
        for (uint64_t i = 0; i < 4; ++i) sum += w.get(i) * m->get(i, j);
        EXPECT_EQ(wm->get_element_as_double(j), sum);
    }
    // The unit vector of length 3 at index 2, scaled by 3, picks out three times column 2 of m.
    UnitVector u(3, 2);
    u.set_scalar({3.0, 0.0});
    auto mu = core::matrix_vector_multiply(*m, u, "");
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(mu->get_element_as_double(i), 3.0 * m->get(i, 2));
    // A 5 x 130 bit matrix against a vector with every third bit set: each output counts the
    // positions set in both, as int32.
    auto bits = DenseMatrix<bool>::random(5, 130, 0.5, "", 3);
    DenseVector<bool> bv(130);
    for (uint64_t i = 0; i < 130; i += 3) bv.set(i, true);
    auto counts = core::matrix_vector_multiply(*bits, bv, "");
    EXPECT_EQ(counts->get_data_type(), DataType::Int32);
    for (uint64_t i = 0; i < 5; ++i) {
        int expected = 0;
        for (uint64_t j = 0; j < 130; ++j) expected += bits->get(i, j) && bv.get(j);
        EXPECT_EQ(counts->get_element_as_double(i), expected);
    }
    // m has 3 columns and w has 4 elements, so the shapes disagree and the product throws
    // invalid_argument.
    EXPECT_THROW(core::matrix_vector_multiply(*m, w, ""), std::invalid_argument);
}

TEST(Int32Preflight, SamplesCornersAndRefusesShortRightOperand) {
    DenseMatrix<int32_t> a(128, 128), b(128, 128);
    // Filling with the int32 minimum gives max_a of 2^31, one past the int32 maximum, so the
    // magnitude is held in int64.
    a.fill(-2147483647 - 1);
    b.fill(3);
    b.set_scalar({0.0, 2.0});
    const auto s = core::sample_int32_product(a, b);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->max_a, int64_t{2147483648});
    EXPECT_EQ(s->max_b, 3);
    // The bound multiplies max_a, the inner length 128, max_b and 2, the size of b's scalar 2i:
    // 2^31 * 128 * 3 * 2.
    EXPECT_EQ(s->bound, 2147483648.0 * 128.0 * 3.0 * 2.0);
    DenseMatrix<int32_t> small(127, 128);
    // A left operand of 127 rows yields no sample, and so does the uint32 pair below.
    EXPECT_FALSE(core::sample_int32_product(small, b).has_value());
    DenseMatrix<int32_t> wide(128, 200), short_b(150, 128);
    // The left operand's 200 columns outrun the right operand's 150 rows, and the sampler throws
    // out_of_range rather than returning empty.
    EXPECT_THROW(core::sample_int32_product(wide, short_b), std::out_of_range);
    DenseMatrix<uint32_t> u(128, 128);
    EXPECT_FALSE(core::sample_int32_product(u, u).has_value());
}
