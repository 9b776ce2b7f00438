// The core vector operations against the element reads: every vector class's description read
// through the tile reader, sums and scalar operations through each pass (plain, chunks, one-hot
// operands), dot products through each path (raw runs, bits, logical values, unit vectors), the
// exact inner products' checks, outer products and the results' metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logical_rows.hpp"

#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/core/vector_ops.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/unit_vector.hpp"
#include "support.hpp"

using quorvane::DenseMatrix;
using quorvane::DenseVector;
using quorvane::UnitVector;
using quorvane::VectorBase;
using cd = std::complex<double>;
namespace core = quorvane::core;
using quorvane::test::expect_message;
using quorvane::test::same_bits;

namespace {

// Builds a fresh in-memory dense vector whose element i is value(i); the function pointer admits
// only captureless lambdas, which every caller here passes.
template <class T>
std::unique_ptr<DenseVector<T>> filled(uint64_t n, T (*value)(uint64_t)) {
    auto v = std::make_unique<DenseVector<T>>(n);
    for (uint64_t i = 0; i < n; ++i) v->set(i, value(i));
    return v;
}

// Sum of the logical products, element by element in index order.
cd reference_dot(const VectorBase& a, const VectorBase& b) {
    // Accumulates in complex double in index order; it adds no conjugation of its own, so any
    // conjugation flag or scalar on either operand enters only through the element reads.
    cd sum{};
    for (uint64_t i = 0; i < a.size(); ++i) sum += a.get_element_as_complex(i) * b.get_element_as_complex(i);
    return sum;
}

// Non-finite values for the scalar list and the checks below; NaN is compared by same_value, never
// with ==.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN matches any NaN; everything else to the bit (the sign of zero included).
bool same_value(double x, double y) { return (std::isnan(x) && std::isnan(y)) || same_bits(x, y); }
// The two parts are compared separately, so a NaN in one part only has to meet a NaN in the same
// part of the other value.
bool same_value(cd x, cd y) { return same_value(x.real(), y.real()) && same_value(x.imag(), y.imag()); }

// Repeats every seven indices over -2.25 to 2.25 in steps of 0.75: i % 7 runs 0..6, minus 3 gives
// -3..3, so i = 3, 10, 17, … give exactly 0.0 and the vectors hold true zeros.
double pattern(uint64_t i) { return 0.75 * (static_cast<double>(i % 7) - 3.0); }

// One vector of each description, 130 elements (past two tiles of 64): strided real and complex,
// bits, half planes, one-hot inside and (as a reopened vector may hold it) past its end.
constexpr uint64_t n = 130;

// Factories rather than vectors, so every test iteration starts from a new vector and a scalar or
// flag set in one pass cannot leak into the next.
std::vector<std::pair<std::string, std::function<std::unique_ptr<VectorBase>()>>> vector_cases() {
    return {
        {"float64", [] { return filled<double>(n, pattern); }},
        {"float32", [] { return filled<float>(n, [](uint64_t i) { return static_cast<float>(pattern(i)); }); }},
        {"int32", [] { return filled<int32_t>(n, [](uint64_t i) { return static_cast<int32_t>(4 * pattern(i)); }); }},
        {"complex128", [] { return filled<cd>(n, [](uint64_t i) { return cd(pattern(i), pattern(i + 3)); }); }},
        {"bits", [] {
             // Bits set where i % 3 == 1, so the bit vector has zeros and ones in every 64-element
             // tile.
             auto v = std::make_unique<DenseVector<bool>>(n);
             for (uint64_t i = 0; i < n; ++i) v->set(i, i % 3 == 1);
             return std::unique_ptr<VectorBase>(std::move(v));
         }},
        {"complex half", [] {
             // The imaginary part uses the pattern shifted by one, so the two half planes hold
             // different values at each index.
             auto v = std::make_unique<quorvane::ComplexFloat16Vector>(n);
             for (uint64_t i = 0; i < n; ++i) v->set(i, {pattern(i), -pattern(i + 1)});
             return std::unique_ptr<VectorBase>(std::move(v));
         }},
        {"one-hot", [] { return std::make_unique<UnitVector>(n, 67); }},
        {"one-hot past its end", [] { return std::make_unique<UnitVector>(n, n + 5, "", 0, 0, cd(1, 0), false); }},
    };
}

// Scalars chosen to reach every rule of the reads: identity, a negative real, a negative-zero
// imaginary part, NaN and infinity in the real part, a true complex value, an infinite imaginary
// part and a NaN imaginary part.
const cd kScalars[] = {{1, 0}, {-2, 0}, {0.5, -0.0}, {kNaN, 0}, {kInf, 0}, {2, 3}, {0, kInf}, {1, kNaN}};

}  // namespace

// Every case is read under each of the eight scalars with and without conjugation, 128 fresh
// vectors in all.
TEST(VectorTiles, EveryClassReadsAsItsElementReads) {
    for (const auto& [name, make] : vector_cases()) {
        for (const cd s : kScalars)
            for (const bool conjugated : {false, true}) {
                auto v = make();
                v->set_scalar(s);
                v->set_conjugated(conjugated);
                // Shadows the namespace-level n with the vector's own length.
                const uint64_t n = v->size();
                std::vector<cd> complex_values(n);
                // Loads all n logical values through the tile reader in complex double, to be set
                // against the per-element reads below.
                core::elementwise::LogicalRows(*v, core::elementwise::ComputeType::Complex).load(0, 0, 1, n, complex_values.data(), n);
                std::vector<double> real_values(n);
                // The double tile is loaded and compared only for real element types; complex
                // types have only the complex read to check.
                const bool real = !quorvane::is_complex(v->get_data_type());
                if (real)
                    core::elementwise::LogicalRows(*v, core::elementwise::ComputeType::Double).load(0, 0, 1, n, real_values.data(), n);
                for (uint64_t i = 0; i < n; ++i) {
                    // ASSERT stops the test at the first mismatch, naming the case, the scalar and
                    // the index.
                    ASSERT_TRUE(same_value(complex_values[i], v->get_element_as_complex(i))) << name << " " << s << " at " << i;
                    if (real) {
                        ASSERT_TRUE(same_value(real_values[i], v->get_element_as_double(i))) << name << " " << s << " at " << i;
                    }
                }
            }
    }
}

// Each pass (plain storage of the result's type, chunks of logical values, a one-hot operand)
// gives what the element reads give, combined in double or complex double. (Named for the
// element-wise tests that CI runs again capped at the portable build: the plain pass has one.)
TEST(ElementwiseVectors, EveryPassGivesTheElementReadsCombined) {
    // Only three scalars here: identity, a negative real and NaN, enough to reach the
    // scalar-applying passes without repeating the full tile check.
    for (const auto& [name, make] : vector_cases()) {
        for (const cd s : {cd(1, 0), cd(-2, 0), cd(kNaN, 0)}) {
            auto v = make();
            v->set_scalar(s);
            // Every fourth element of w is -0.0, so an addition whose other term is also -0.0 must
            // keep the negative sign to match bit for bit.
            auto w = filled<double>(v->size(), [](uint64_t i) { return i % 4 == 0 ? -0.0 : pattern(i + 1); });
            // The difference is w - v, so the one-hot or bit operand sits on the right and the
            // pass handling it there is exercised too.
            const auto sum = core::add_vectors(*v, *w, "");
            const auto difference = core::subtract_vectors(*w, *v, "");
            const auto shifted = core::scalar_multiply_vector(*v, -0.5, "");
            for (uint64_t i = 0; i < v->size(); ++i) {
                const cd x = v->get_element_as_complex(i), y = w->get_element_as_complex(i);
                // For complex operands the expected sum is built part by part and compared per
                // part under same_value; differences are checked only for real types.
                if (quorvane::is_complex(v->get_data_type())) {
                    ASSERT_TRUE(same_value(sum->get_element_as_complex(i), {x.real() + y.real(), x.imag() + y.imag()})) << name << " " << i;
                } else {
                    ASSERT_TRUE(same_value(sum->get_element_as_double(i), x.real() + y.real())) << name << " " << i;
                    ASSERT_TRUE(same_value(difference->get_element_as_double(i), y.real() - x.real())) << name << " " << i;
                }
                // The scaled vector is compared only for dense float64 operands, where the element
                // read is the stored value times the scalar.
                if (v->get_data_type() == quorvane::DataType::Float64 && v->get_matrix_type() == quorvane::MatrixType::Dense) {
                    ASSERT_TRUE(same_value(shifted->get_element_as_double(i), x.real() * -0.5)) << name << " " << i;
                }
            }
        }
    }
}

TEST(VectorDot, RawRunsApplyScalarsAndConjugation) {
    // 1000 elements mix complex double with complex float; the scalar 2 + i on a makes both the
    // scalar and the conjugation flags count.
    auto a = filled<cd>(1000, [](uint64_t i) { return cd(double(i % 7), -double(i % 3)); });
    auto b = filled<std::complex<float>>(1000, [](uint64_t i) { return std::complex<float>(float(i % 5), 1.0f); });
    a->set_scalar({2.0, 1.0});
    for (bool ca : {false, true})
        for (bool cb : {false, true}) {
            a->set_conjugated(ca);
            b->set_conjugated(cb);
            // A tolerance rather than bits, since the library may add the products in another
            // order than the reference.
            const cd want = reference_dot(*a, *b), got = core::dot_product_complex(*a, *b);
            EXPECT_NEAR(got.real(), want.real(), 1e-9) << ca << cb;
            EXPECT_NEAR(got.imag(), want.imag(), 1e-9) << ca << cb;
        }
    // The real dot product refuses complex operands with invalid_argument.
    EXPECT_THROW(core::dot_product(*a, *b), std::invalid_argument);
}

TEST(VectorDot, MixedTypesBitsAndHalfPlanesReadLogicalValues) {
    auto ints = filled<int16_t>(130, [](uint64_t i) { return int16_t(int(i) - 60); });
    auto bits = std::make_unique<DenseVector<bool>>(130);
    // Bits set at 0, 3, …, 129: 44 ones, each read as 1.5 under the scalar, so the self dot
    // product is 1.5² · 44 = 99.
    for (uint64_t i = 0; i < 130; i += 3) bits->set(i, true);
    bits->set_scalar({1.5, 0.0});
    EXPECT_DOUBLE_EQ(core::dot_product(*ints, *bits), reference_dot(*ints, *bits).real());
    EXPECT_DOUBLE_EQ(core::dot_product(*bits, *bits), 1.5 * 1.5 * 44);
    auto halves = std::make_unique<quorvane::ComplexFloat16Vector>(130);
    // Values 0 to 3 and 0.5 are exact in half precision, so the complex result can be compared
    // with DOUBLE_EQ.
    for (uint64_t i = 0; i < 130; ++i) halves->set(i, cd(double(i % 4), 0.5));
    const cd want = reference_dot(*halves, *ints), got = core::dot_product_complex(*halves, *ints);
    EXPECT_DOUBLE_EQ(got.real(), want.real());
    EXPECT_DOUBLE_EQ(got.imag(), want.imag());
}

TEST(VectorDot, NonFiniteScalarTurnsZerosIntoNaN) {
    // Only element 0 is nonzero, but under an infinite scalar the three stored zeros read as
    // infinity times zero, NaN, and the dot product carries it.
    auto a = std::make_unique<DenseVector<double>>(4);
    a->set(0, 1.0);
    a->set_scalar({std::numeric_limits<double>::infinity(), 0.0});
    auto b = filled<double>(4, [](uint64_t) { return 1.0; });
    EXPECT_TRUE(std::isnan(core::dot_product(*a, *b)));
}

TEST(VectorDot, UnitVectorReadsOneElement) {
    // 2^50 elements with no storage: the dot product must read only the active elements, 2 · 1 = 2
    // for equal indices and 0 for different ones.
    UnitVector u(uint64_t{1} << 50, 3);
    u.set_scalar({2.0, 0.0});
    UnitVector w(uint64_t{1} << 50, 3);
    EXPECT_EQ(core::dot_product(u, w), 2.0);
    EXPECT_EQ(core::dot_product(u, UnitVector(uint64_t{1} << 50, 4)), 0.0);
    auto dense = filled<float>(5, [](uint64_t i) { return float(i); });
    // A dense [0, 1, 2, 3, 4] against the one-hot at index 4 picks out 4.
    EXPECT_EQ(core::dot_product(*dense, UnitVector(5, 4)), 4.0);
}

TEST(VectorDot, SameBitsForAnyWorkerCount) {
    // 400000 elements, enough that the default pool splits the work; the result must match the
    // single-worker one to the bit.
    auto a = filled<double>(400000, [](uint64_t i) { return 1.0 / double(i + 1); });
    auto b = filled<float>(400000, [](uint64_t i) { return float(i % 11) - 5.0f; });
    const uint64_t before = core::ThreadPool::get_num_threads();
    core::ThreadPool::set_num_threads(1);
    const double one = core::dot_product(*a, *b);
    // The worker count is restored before the second call, which runs with the default count.
    core::ThreadPool::set_num_threads(before);
    EXPECT_TRUE(same_bits(one, core::dot_product(*a, *b)));
}

// Parameterised by CPU level; level() gives the one under test, and each is compared with the
// portable build.
class VectorDotLevels : public quorvane::test::CpuLevelTest {};

// Values over forty binary orders, so any other order of additions shows in the low bits; the
// lengths cross the eight lanes and the 2048-element chunks.
TEST_P(VectorDotLevels, SameBitsAsPortable) {
    // A fixed seed makes the vectors the same on every run; exponents from -20 to 20 with
    // mantissas in (-1, 1) spread the values over about forty binary orders.
    std::mt19937_64 engine(17);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    // 7, 8 and 9 straddle eight lanes; 2047 and 2049 straddle one 2048-element chunk; 100003 runs
    // many chunks plus a remainder.
    for (uint64_t n : {1u, 7u, 8u, 9u, 2047u, 2049u, 100003u}) {
        DenseVector<double> a(n), b(n);
        for (uint64_t i = 0; i < n; ++i) {
            a.set(i, std::ldexp(mantissa(engine), exponent(engine)));
            b.set(i, std::ldexp(mantissa(engine), exponent(engine)));
        }
        EXPECT_TRUE(same_bits(core::dot_product(a, b, level()), core::dot_product(a, b, core::CpuLevel::Portable)))
            << "n " << n;
    }
}

// Instantiates the test once for each CPU level.
QUORVANE_EVERY_CPU_LEVEL(VectorDotLevels);

TEST(VectorDot, LengthsMustMatch) {
    DenseVector<double> a(3), b(4);
    // Both the dot product and the element-wise addition refuse unequal lengths with the same
    // message.
    expect_message<std::invalid_argument>([&] { core::dot_product(a, b); }, "Dimension mismatch");
    expect_message<std::invalid_argument>([&] { core::add_vectors(a, b, ""); }, "Dimension mismatch");
}

TEST(ExactDot, ChecksTheAccumulatorAtEveryStep) {
    // With M = 2^31 - 1, top is [M, M, -M] and ones [M, M, M]; the partial sums are M², then 2M² =
    // 2^63 - 2^33 + 2, just under the int64 maximum, then M².
    auto top = filled<int32_t>(3, [](uint64_t i) { return i < 2 ? std::numeric_limits<int32_t>::max() : -std::numeric_limits<int32_t>::max(); });
    auto ones = filled<int32_t>(3, [](uint64_t) { return std::numeric_limits<int32_t>::max(); });
    EXPECT_EQ(core::exact_dot_kind(*top, *ones), core::ExactDot::Int32);
    // 2 (2^31 - 1)^2 fits; the third term brings the sum back, but only after it stayed in range
    EXPECT_EQ(core::exact_dot(*top, *ones), int64_t{std::numeric_limits<int32_t>::max()} * std::numeric_limits<int32_t>::max());
    // Each term is (-2^31)² = 2^62; the second partial sum reaches 2^63, one past the int64
    // maximum, so the overflow is caught mid-sum.
    auto five = filled<int32_t>(5, [](uint64_t) { return std::numeric_limits<int32_t>::min(); });
    auto many = filled<int32_t>(5, [](uint64_t) { return std::numeric_limits<int32_t>::min(); });
    expect_message<std::overflow_error>([&] { core::exact_dot(*five, *many); }, "Integer dot overflow: accumulator overflow");
    DenseVector<int32_t> three(3);
    // The exact dot product reports unequal lengths as out_of_range, in either order, instead of
    // the Dimension mismatch message.
    expect_message<std::out_of_range>([&] { core::exact_dot(three, *five); }, "Index out of bounds");
    expect_message<std::out_of_range>([&] { core::exact_dot(*five, three); }, "Index out of bounds");
    DenseVector<uint32_t> unsigned_one(3);
    // int32 with uint32 has no exact kind, and the exact dot product then throws invalid_argument.
    EXPECT_EQ(core::exact_dot_kind(three, unsigned_one), core::ExactDot::None);
    EXPECT_THROW(core::exact_dot(three, unsigned_one), std::invalid_argument);
}

TEST(ExactDot, StoredValuesIgnoreScalars) {
    // Stored 1, 2, 3, 4 give 1 + 4 + 9 + 16 = 30; applying the scalar 3 to both operands would
    // give 270.
    auto a = filled<int16_t>(4, [](uint64_t i) { return int16_t(i + 1); });
    a->set_scalar({3.0, 0.0});
    EXPECT_EQ(core::exact_dot(*a, *a), 30);
}

TEST(VectorArithmetic, ResultsAreWrittenOutInTheLeftOrientation) {
    // a reads 0, 2, 4 under scalar 2 and is transposed; b is all ones, so the sum reads 1, 3, 5.
    auto a = filled<int32_t>(3, [](uint64_t i) { return int32_t(i); });
    a->set_scalar({2.0, 0.0});
    a->set_transposed(true);
    auto b = filled<int32_t>(3, [](uint64_t) { return 1; });
    const auto sum = core::add_vectors(*a, *b, "");
    // The result takes the left operand's orientation, is marked temporary for the empty hint, and
    // has the scalar folded in, leaving scalar 1.
    EXPECT_TRUE(sum->is_transposed() && sum->is_temporary());
    EXPECT_EQ(sum->get_scalar(), cd(1.0, 0.0));
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(sum->get_element_as_double(i), 2.0 * double(i) + 1.0);
    // An integer scalar keeps the int32 type: 1 · 5 = 5 stored.
    const auto product = core::scalar_multiply_vector(*b, int64_t{5}, "");
    EXPECT_EQ(product->get_data_type(), quorvane::DataType::Int32);
    EXPECT_EQ(dynamic_cast<const DenseVector<int32_t>&>(*product).get(2), 5);
    // Adding -1 to a uint8 vector through this entry point is expected to throw overflow_error.
    EXPECT_THROW(core::scalar_add_vector(DenseVector<uint8_t>(2), int64_t{-1}, ""), std::overflow_error);
}

TEST(OuterProduct, ElementsInTheResultTypeAndSizeChecked) {
    // a is [100, 50, 0]; the products wrap to 8 bits, for example 100 · 100 = 10000 ≡ 16 and 100 ·
    // 50 = 5000 ≡ 136, read as -120.
    auto a = filled<int8_t>(3, [](uint64_t i) { return int8_t(100 - 50 * int(i)); });
    const auto m = core::outer_product(*a, *a, "");
    const auto& ints = dynamic_cast<const DenseMatrix<int8_t>&>(*m);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 3; ++j)
            EXPECT_EQ(ints.get(i, j), static_cast<int8_t>(static_cast<uint8_t>(a->get(i) * a->get(j))));
    // A 2^33 by 2^33 result has 2^66 elements, past any 64-bit count, and is refused with
    // overflow_error.
    UnitVector huge(uint64_t{1} << 33, 0);
    EXPECT_THROW(core::outer_product(huge, huge, ""), std::overflow_error);
}
