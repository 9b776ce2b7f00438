// trace and determinant of any real matrix: the closed forms of the structured classes agree
// with the element reads, the LU product keeps its exponent apart, and complex or non-square
// operands are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/reductions.hpp"
#include "quorvane/core/solvers.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "support.hpp"

using namespace quorvane;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double diagonal_sum(const MatrixBase& m) {
    double total = 0.0;
    for (uint64_t i = 0; i < std::min(m.rows(), m.cols()); ++i) total += m.get_element_as_double(i, i);
    return total;
}

}  // namespace

TEST(Trace, ClosedFormsAgreeWithTheDiagonalReads) {
    IdentityMatrix<double> identity(4, 6);
    identity.set_scalar({2.5, 1.0});
    DiagonalMatrix<double> diagonal(3);
    diagonal.set(0, 0, 1.5);
    diagonal.set(2, 2, -4.0);
    TriangularMatrix<double> strict(5, "", false), with_diagonal(5, "", true);
    strict.set(0, 1, 7.0);
    with_diagonal.set(1, 1, 3.0);
    with_diagonal.set(2, 2, 0.25);
    auto bits = DenseMatrix<bool>::random(70, 90, 0.5, "", 4);
    bits->set_scalar({3.0, 0.0});
    auto bits_transposed = bits->transpose("");
    auto triangle_bits = TriangularMatrix<bool>::random(10, 1.0, "", 1);
    DenseMatrix<int32_t> ints(3, 2);
    ints.set(0, 0, 5);
    ints.set(1, 1, -9);
    const MatrixBase* cases[] = {&identity,     &diagonal,           &strict,  &with_diagonal, bits.get(),
                                 bits_transposed.get(), triangle_bits.get(), &ints};
    for (const MatrixBase* m : cases) EXPECT_EQ(trace(*m), diagonal_sum(*m));
    EXPECT_EQ(trace(identity), 10.0);
    EXPECT_EQ(trace(DenseMatrix<double>(0, 3)), 0.0);
}

// An infinite scalar turns a structure's zeros into NaN in the element reads: the trace says so too.
TEST(Trace, NonFiniteScalarReadsThroughTheElements) {
    TriangularMatrix<double> strict(3, "", false);
    strict.set_scalar({kInf, 0.0});
    EXPECT_TRUE(std::isnan(trace(strict)));
}

TEST(Trace, RefusesComplex) {
    test::expect_message<std::invalid_argument>([] { trace(DenseMatrix<std::complex<double>>(2, 2)); },
                                                "Trace requires a real matrix");
}

TEST(Determinant, PivotProductWithThePermutationSign) {
    // [[0, 0, 2], [3, 0, 0], [0, 5, 0]]: a cyclic (even) row order, determinant 2 · 3 · 5.
    DenseMatrix<double> m(3, 3);
    m.set(0, 2, 2.0);
    m.set(1, 0, 3.0);
    m.set(2, 1, 5.0);
    EXPECT_DOUBLE_EQ(determinant(m), 30.0);
    EXPECT_DOUBLE_EQ(determinant(*m.transpose("")), 30.0);
    // Rows 0 and 2 made parallel: singular.
    m.set(0, 2, 0.0);
    m.set(0, 1, 2.0);
    EXPECT_EQ(determinant(m), 0.0);
    DenseMatrix<double> swap(2, 2);
    swap.set(0, 1, 1.0);
    swap.set(1, 0, 1.0);
    EXPECT_EQ(determinant(swap), -1.0);
    EXPECT_EQ(determinant(DenseMatrix<double>(0, 0)), 1.0);
}

// Intermediate products that would overflow or underflow do not decide the result.
TEST(Determinant, ExponentKeptApartFromTheProduct) {
    DiagonalMatrix<double> d(3);
    d.set(0, 0, 1e200);
    d.set(1, 1, 1e200);
    d.set(2, 2, 1e-300);
    EXPECT_DOUBLE_EQ(determinant(d), 1e100);
    d.set(2, 2, 1e-10);
    EXPECT_EQ(determinant(d), kInf);
    d.set(2, 2, -1e-10);
    EXPECT_EQ(determinant(d), -kInf);
    DenseMatrix<float> f(2, 2);
    f.set(0, 0, 1e30f);
    f.set(1, 1, 1e30f);
    EXPECT_DOUBLE_EQ(determinant(f), static_cast<double>(1e30f) * static_cast<double>(1e30f));
}

TEST(Determinant, StructuredProductsOfTheDiagonal) {
    TriangularMatrix<double> strict(4, "", false), with_diagonal(3, "", true);
    with_diagonal.set(0, 0, 2.0);
    with_diagonal.set(1, 1, -3.0);
    with_diagonal.set(2, 2, 0.5);
    with_diagonal.set(0, 2, 99.0);
    with_diagonal.set_transposed(true);
    EXPECT_EQ(determinant(strict), 0.0);
    EXPECT_EQ(determinant(with_diagonal), -3.0);
    IdentityMatrix<double> identity(3);
    identity.set_scalar({-2.0, 0.0});
    EXPECT_EQ(determinant(identity), -8.0);
    EXPECT_EQ(determinant(*TriangularMatrix<bool>::random(5, 1.0, "", 2)), 0.0);
}

// The structured path multiplies the diagonal as the element reads give it, signed zeros and
// the scalar's rule included (a complex scalar on a real class, a negative one on a transposed
// triangle).
TEST(Determinant, StructuredDiagonalIsTheElementReads) {
    DiagonalMatrix<double> diagonal(3);
    diagonal.set_diagonal(0, 2.0);
    diagonal.set_diagonal(1, -0.0);
    diagonal.set_diagonal(2, 0.75);
    TriangularMatrix<double> triangle(3, "", true);
    triangle.set(0, 0, -4.0);
    triangle.set(1, 1, 0.5);
    triangle.set(2, 2, 3.0);
    triangle.set(0, 1, 7.0);
    triangle.set_transposed(true);
    const std::complex<double> scalars[] = {{1.0, 0.0}, {-2.0, 0.0}, {0.5, 3.0}, {-0.0, -1.0}};
    for (MatrixBase* m : {static_cast<MatrixBase*>(&diagonal), static_cast<MatrixBase*>(&triangle)}) {
        for (const std::complex<double> s : scalars) {
            m->set_scalar(s);
            double expected = 1.0;
            for (uint64_t i = 0; i < 3; ++i) expected *= m->get_element_as_double(i, i);
            const double found = determinant(*m);
            EXPECT_EQ(found, expected) << s;
            EXPECT_EQ(std::signbit(found), std::signbit(expected)) << s;
        }
    }
}

TEST(Determinant, RefusesNonSquareAndComplex) {
    test::expect_message<std::invalid_argument>([] { determinant(DenseMatrix<double>(2, 3)); },
                                                "Determinant requires a square matrix");
    test::expect_message<std::invalid_argument>([] { determinant(DenseMatrix<std::complex<float>>(2, 2)); },
                                                "Determinant requires a real matrix");
}
