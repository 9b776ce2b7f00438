// The operator rules the bindings call: which `*` stays lazy, how a scalar difference or
// quotient is written as storage calls, and which product `@` of two vectors is.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/operator_rules.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

using namespace quorvane;
using cd = std::complex<double>;

namespace {

// multiply_is_lazy needs both an exact number and a float64, float32 or diagonal matrix.
// is_lazy_operand asks only about the matrix, so the triangular and not-exact cases fail the first
// check but pass the second, while int32 and complex128 fail both.
TEST(OperatorRules, MultiplyIsLazyForExactNumbersOnFloatMatricesThatAreNotTriangular) {
    DenseMatrix<double> dense(2, 2);
    DenseMatrix<float> single(2, 2);
    DiagonalMatrix<double> diagonal(2);
    TriangularMatrix<double> triangle(2, "", true);
    DenseMatrix<int32_t> ints(2, 2);
    DenseMatrix<cd> complex(2, 2);
    struct Case {
        const char* name;
        // Held by reference to the locals above, which outlive the cases vector.
        const MatrixBase& m;
        bool exact_number;
        bool lazy;
    };
    const std::vector<Case> cases = {
        {"float64", dense, true, true},          {"float32", single, true, true},
        {"diagonal", diagonal, true, true},      {"not an exact number", dense, false, false},
        {"triangular", triangle, true, false},   {"int32", ints, true, false},
        {"complex128", complex, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::multiply_is_lazy(c.m, c.exact_number), c.lazy) << c.name;
        EXPECT_EQ(core::is_lazy_operand(c.m), c.name != std::string("int32") && c.name != std::string("complex128"))
            << c.name;
    }
}

// -(-2^63) wraps to -2^63 on integer storage, exactly as the wrapping sum does; a complex
// matrix has no wrap and subtracts the double.
TEST(OperatorRules, IntegerScalarDifferenceNegatesInTwosComplement) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    DenseMatrix<int64_t> ints(1, 1);
    ints.set(0, 0, 5);
    EXPECT_EQ(core::subtract_scalar(ints, int64_t{3}, "")->get_element_as_double(0, 0), 2.0);
    // 5 minus kMin is expected as 5 + kMin, which is -9223372036854775803, and the result keeps
    // int64 rather than widening.
    const auto wrapped = core::subtract_scalar(ints, kMin, "");
    EXPECT_EQ(wrapped->get_data_type(), DataType::Int64);
    EXPECT_EQ(dynamic_cast<const DenseMatrix<int64_t>&>(*wrapped).get(0, 0), int64_t{5} + kMin);

    DenseMatrix<cd> complex(1, 1);
    complex.set(0, 0, cd(5.0, 1.0));
    // As a double, kMin is -2^63, so the real part becomes 5 + 2^63; doubles there are 2048 apart,
    // so both sides round to 2^63 and compare equal, and the imaginary part stays 1.
    EXPECT_EQ(core::subtract_scalar(complex, kMin, "")->get_element_as_complex(0, 0), cd(5.0 + 0x1p63, 1.0));
    EXPECT_EQ(core::subtract_scalar(complex, 0.5, "")->get_element_as_complex(0, 0), cd(4.5, 1.0));
}

TEST(OperatorRules, ScalarMinusMatrixAndQuotients) {
    DenseMatrix<int32_t> ints(1, 1);
    ints.set(0, 0, 5);
    DenseMatrix<double> reals(1, 1);
    reals.set(0, 0, 0.25);
    DenseMatrix<cd> complex(1, 1);
    complex.set(0, 0, cd(2.0, 4.0));
    // The scalar comes first: 2 - 5 = -3, 1.5 - 0.25 = 1.25, and 1 - (2 + 4i) = -1 - 4i, so the
    // complex case negates the imaginary part too.
    EXPECT_EQ(core::scalar_minus_matrix(ints, int64_t{2}, "")->get_element_as_double(0, 0), -3.0);
    EXPECT_EQ(core::scalar_minus_matrix(reals, 1.5, "")->get_element_as_double(0, 0), 1.25);
    EXPECT_EQ(core::scalar_minus_matrix(complex, 1.0, "")->get_element_as_complex(0, 0), cd(-1.0, -4.0));

    EXPECT_EQ(core::divide_by_scalar(reals, 0.5, "")->get_element_as_double(0, 0), 0.5);
    // No test for zero: the factor is infinite, and no value that meets it stays finite.
    EXPECT_FALSE(std::isfinite(core::divide_by_scalar(reals, 0.0, "")->get_element_as_double(0, 0)));
    // (2 + 4i) / 2i is (2 + 4i) times -i/2, which is 2 - i.
    EXPECT_EQ(core::divide_by_scalar(complex, cd(0.0, 2.0), "")->get_element_as_complex(0, 0), cd(2.0, -1.0));
}

// Builds a three-element dense vector of T, turned into a row when row is true and left a column
// otherwise; only its type and orientation matter to the product choice.
template <class T>
std::unique_ptr<VectorBase> vector(bool row) {
    auto v = std::make_unique<DenseVector<T>>(3);
    v->set_transposed(row);
    return v;
}

TEST(OperatorRules, VectorMatmulChoosesOuterExactRealOrComplex) {
    using core::VectorProduct;
    struct Case {
        const char* name;
        std::unique_ptr<VectorBase> a, b;
        VectorProduct product;
    };
    // Column times row is Outer whatever the element type. Otherwise, matching int32, int16 or
    // bool operands get their exact kind, mismatched integers fall back to Real, any complex
    // operand gives Complex, and column times column is still classed Real.
    Case cases[] = {
        {"column @ row", vector<double>(false), vector<double>(true), VectorProduct::Outer},
        {"int32 column @ row", vector<int32_t>(false), vector<int32_t>(true), VectorProduct::Outer},
        {"row @ column", vector<double>(true), vector<double>(false), VectorProduct::Real},
        {"column @ column", vector<double>(false), vector<double>(false), VectorProduct::Real},
        {"int32", vector<int32_t>(true), vector<int32_t>(false), VectorProduct::ExactInt32},
        {"int16", vector<int16_t>(true), vector<int16_t>(false), VectorProduct::ExactInt16},
        {"bits", vector<bool>(true), vector<bool>(false), VectorProduct::ExactBits},
        {"int32 with int16", vector<int32_t>(true), vector<int16_t>(false), VectorProduct::Real},
        {"float with complex", vector<double>(true), vector<cd>(false), VectorProduct::Complex},
        {"complex", vector<cd>(true), vector<cd>(false), VectorProduct::Complex},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::vector_matmul_product(*c.a, *c.b), c.product) << c.name;
        // inner_product_kind only tells complex from real, so each exact kind is expected as Real
        // there; outer cases are skipped.
        const VectorProduct inner = c.product == VectorProduct::Complex ? VectorProduct::Complex : VectorProduct::Real;
        if (c.product != VectorProduct::Outer) {
            EXPECT_EQ(core::inner_product_kind(*c.a, *c.b), inner) << c.name;
        }
    }
}

// A scaled or transposed view reads its operand's storage; a result with storage of its own, an
// unrelated matrix and a matrix with no element storage read none.
TEST(OperatorRules, ResultsReadTheStorageOfTheOperandsTheyView) {
    DenseMatrix<int32_t> ints(2, 2);
    DenseMatrix<double> dense(2, 3);
    TriangularMatrix<double> triangle(3, "", true);
    IdentityMatrix<double> identity(2, 2), other_identity(2, 2);
    DenseVector<double> column(3);
    // Scaling by 2.0 and then by 0.5 gives two views that both point back at the storage of ints.
    const auto scaled = ints.multiply_scalar(2.0, "");
    const auto scaled_again = scaled->multiply_scalar(0.5, "");
    const auto transposed = dense.transpose("");
    // Adding a scalar yields a copy, so it reads nothing of ints.
    const auto shifted = ints.add_scalar(int64_t{1}, "");
    const auto triangle_view = triangle.multiply_scalar(2.0, "");
    // Neither the scaled identity nor the two plain identities has element storage, so
    // reads_storage_of is false for them even though one came from the other.
    const auto identity_scaled = identity.multiply_scalar(2.0, "");
    // Scaling a vector gives a copy, not a view, so it reads nothing of column.
    const auto vector_scaled = column.multiply_scalar(2.0, "");
    struct Case {
        const char* name;
        const PersistentObject& result;
        const PersistentObject& operand;
        bool reads;
    };
    const Case cases[] = {
        {"scaled view", *scaled, ints, true},
        {"view of a view", *scaled_again, ints, true},
        {"transposed view", *transposed, dense, true},
        {"triangular view", *triangle_view, triangle, true},
        {"shifted copy", *shifted, ints, false},
        {"unrelated", dense, ints, false},
        {"identity of an identity", *identity_scaled, identity, false},
        {"two identities", other_identity, identity, false},
        {"scaled vector copy", *vector_scaled, column, false},
    };
    for (const Case& c : cases) EXPECT_EQ(core::reads_storage_of(c.result, c.operand), c.reads) << c.name;
}

}  // namespace
