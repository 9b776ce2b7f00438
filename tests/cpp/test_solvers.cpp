// The core's decompositions, solves and eigen-solvers on inputs of several classes: each result
// reconstructs its operand, results have the compute precision, and the refusals name the fault.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/arnoldi_operator.hpp"
#include "core/lapack_routines.hpp"
#include "core/linalg_detail.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/interruption.hpp"
#include "quorvane/core/solvers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

using namespace quorvane;
using cd = std::complex<double>;
using Mat = Eigen::MatrixXcd;

namespace {

// Logical elements as the element reads give them.
Mat logical(const MatrixBase& m) {
    // Each element comes through get_element_as_complex, so every expected value in these tests is
    // what element reads return, whatever layout, scalar or view flags the matrix carries.
    Mat g(m.rows(), m.cols());
    for (uint64_t i = 0; i < m.rows(); ++i)
        for (uint64_t j = 0; j < m.cols(); ++j) g(i, j) = m.get_element_as_complex(i, j);
    return g;
}
Eigen::VectorXcd logical(const VectorBase& v) {
    Eigen::VectorXcd g(v.size());
    for (uint64_t i = 0; i < v.size(); ++i) g(i) = v.get_element_as_complex(i);
    return g;
}

double value_at(uint64_t i, uint64_t j, uint64_t seed) {
    // A small deterministic pattern: (7i + 3j + 5 seed) mod 11, shifted by -5 and scaled by 0.25,
    // so values run from -1.25 to 1.25 in steps of 0.25; e.g. i = 1, j = 2, seed = 1 gives 18 mod
    // 11 = 7, then (7 - 5) * 0.25 = 0.5.
    return static_cast<double>(static_cast<int>((i * 7 + j * 3 + seed * 5) % 11) - 5) * 0.25;
}

// diagonal is added where i == j to strengthen the diagonal; complex matrices take their imaginary
// part from the transposed position under seed + 1, so they are not Hermitian, and other element
// types receive the double through set_element_as_double.
template <class T>
std::unique_ptr<DenseMatrix<T>> filled(uint64_t rows, uint64_t cols, uint64_t seed, double diagonal = 0.0) {
    auto m = std::make_unique<DenseMatrix<T>>(rows, cols);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) {
            const double v = value_at(i, j, seed) + (i == j ? diagonal : 0.0);
            if constexpr (std::is_same_v<T, cd>) m->set(i, j, cd(v, value_at(j, i, seed + 1)));
            else m->set_element_as_double(i, j, v);
        }
    return m;
}

void expect_near(const Mat& a, const Mat& b, double tol) {
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    // Passes when the largest entrywise absolute difference is within tol; the shapes are asserted
    // first so a mismatch returns before the subtraction.
    EXPECT_LE((a - b).cwiseAbs().maxCoeff(), tol) << "got\n" << a << "\nwant\n" << b;
}

// Returns what() of a std::invalid_argument, or an empty string when f returns normally; any other
// exception type propagates to the test.
std::string invalid_argument_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Solvers, DecompositionsReconstructEveryShape) {
    // Square, tall and wide shapes times three kinds: double with 3 added on the diagonal, int32,
    // and complex; each decomposition must rebuild the logical matrix to 1e-12.
    for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{5, 5}, {7, 4}, {4, 7}}) {
        for (int kind = 0; kind < 3; ++kind) {
            std::unique_ptr<MatrixBase> a;
            if (kind == 0) a = filled<double>(rows, cols, 1, 3.0);
            if (kind == 1) a = filled<int32_t>(rows, cols, 2);
            if (kind == 2) a = filled<cd>(rows, cols, 3);
            const Mat want = logical(*a);
            const std::string where = std::to_string(rows) + "x" + std::to_string(cols) + " kind " + std::to_string(kind);
            SCOPED_TRACE(where);

            // Reduced QR: with k = min(rows, cols), q is rows x k with orthonormal columns (q^H q
            // = I) and r has k rows and exact zeros below its diagonal.
            auto [q, r] = qr(*a, "");
            const uint64_t k = std::min(rows, cols);
            EXPECT_EQ(q->rows(), rows);
            EXPECT_EQ(q->cols(), k);
            EXPECT_EQ(r->rows(), k);
            expect_near(logical(*q) * logical(*r), want, 1e-12);
            expect_near(logical(*q).adjoint() * logical(*q), Mat::Identity(k, k), 1e-12);
            const Mat rr = logical(*r);
            for (uint64_t i = 0; i < k; ++i)
                for (uint64_t j = 0; j < i; ++j) EXPECT_EQ(rr(i, j), cd(0.0));

            // p * l * u rebuilds the input, and l carries an exact unit diagonal.
            auto [p, l, u] = lu(*a, "");
            EXPECT_EQ(p->rows(), rows);
            EXPECT_EQ(l->cols(), k);
            EXPECT_EQ(u->rows(), k);
            expect_near(logical(*p) * logical(*l) * logical(*u), want, 1e-12);
            const Mat ll = logical(*l);
            for (uint64_t i = 0; i < k; ++i) EXPECT_EQ(ll(i, i), cd(1.0));

            // Singular values come back as Float64 for every kind, complex and int32 included,
            // sorted from largest to smallest.
            auto [us, s, vh] = svd(*a, "");
            const Eigen::VectorXcd sv = logical(*s);
            EXPECT_EQ(s->get_data_type(), DataType::Float64);
            for (Eigen::Index i = 1; i < sv.size(); ++i) EXPECT_GE(sv(i - 1).real(), sv(i).real());
            expect_near(logical(*us) * sv.asDiagonal() * logical(*vh), want, 1e-12);
        }
    }
}

TEST(Solvers, CholeskyAndSolveOfStructuredInputs) {
    // A symmetric positive definite matrix in symmetric storage, transposed and scaled.
    SymmetricMatrix<double> spd(4);
    // Only the upper triangle is set; diagonal 4 + i against off-diagonals 0.5 (j - i) makes each
    // row diagonally dominant, e.g. row 0 has 4 against 0.5 + 1 + 1.5 = 3.
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = i; j < 4; ++j) spd.set(i, j, i == j ? 4.0 + i : 0.5 * static_cast<double>(j - i));
    // The scalar 2 is part of the logical matrix, so l * l^H is compared with logical(spd) with
    // the scalar included, and l must have exact zeros above its diagonal.
    spd.set_scalar({2.0, 0.0});
    auto l = cholesky(spd, "");
    const Mat ll = logical(*l);
    expect_near(ll * ll.adjoint(), logical(spd), 1e-12);
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = i + 1; j < 4; ++j) EXPECT_EQ(ll(i, j), cd(0.0));

    auto a = filled<double>(5, 5, 4, 4.0);
    auto b = filled<float>(5, 3, 5);  // mixed precision: double wins
    auto x = solve(*a, *b, "");
    // The result is Float64 and a * x must rebuild b.
    EXPECT_EQ(x->get_data_type(), DataType::Float64);
    expect_near(logical(*a) * logical(*x), logical(*b), 1e-12);

    auto f = filled<float>(4, 4, 6, 3.0);
    // float inputs keep Float32 results for both cholesky and solve; 10 on the diagonal dominates
    // the off-diagonal values of at most 1.25.
    EXPECT_EQ(cholesky(*filled<float>(3, 3, 0, 10.0), "")->get_data_type(), DataType::Float32);
    EXPECT_EQ(solve(*f, *f, "")->get_data_type(), DataType::Float32);
}

TEST(Solvers, Refusals) {
    auto wide = filled<double>(3, 4, 1);
    EXPECT_EQ(invalid_argument_of([&] { cholesky(*wide, ""); }), "cholesky requires a square matrix");
    DenseMatrix<double> indefinite(2, 2);
    indefinite.set(0, 0, 1.0);
    indefinite.set(1, 1, -1.0);
    EXPECT_EQ(invalid_argument_of([&] { cholesky(indefinite, ""); }), "Matrix is not positive definite");
    // A 3 x 3 zero matrix is singular, which solve reports as std::runtime_error rather than
    // std::invalid_argument, hence the separate try.
    DenseMatrix<double> singular(3, 3);
    auto b = filled<double>(3, 1, 2);
    try {
        solve(singular, *b, "");
        ADD_FAILURE() << "singular solve returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Matrix is singular");
    }
    EXPECT_EQ(invalid_argument_of([&] { solve(*wide, *b, ""); }), "solve requires a square matrix");
    // singular is passed with a 4-row b and the row-count message comes back, so the shape check
    // runs before singularity is found.
    EXPECT_EQ(invalid_argument_of([&] { solve(singular, *filled<double>(4, 1, 3), ""); }),
              "solve: b must have as many rows as a");
    EXPECT_EQ(invalid_argument_of([&] { eig(*wide, ""); }), "eig requires a square matrix");
}

TEST(Solvers, EigenproblemsOfRealAndComplexInputs) {
    // Real, through the device after a column-major copy of a triangular operand.
    TriangularMatrix<double> t(4, "", true);
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = i; j < 4; ++j) t.set(i, j, 1.0 + static_cast<double>(i + j));
    // Eigenvalues come back as ComplexFloat64 even for this real input; a V = V diag(w) is checked
    // column by column.
    auto [w, v] = eig(t, "");
    EXPECT_EQ(w->get_data_type(), DataType::ComplexFloat64);
    expect_near(logical(t) * logical(*v), logical(*v) * logical(*w).asDiagonal(), 1e-10);

    auto c = filled<cd>(5, 5, 7);
    auto [cw, cv] = eig(*c, "");
    expect_near(logical(*c) * logical(*cv), logical(*cv) * logical(*cw).asDiagonal(), 1e-10);
    // eigvals is compared entrywise with eig's values, so both return them in the same order.
    expect_near(logical(*eigvals(*c, "")), logical(*cw), 1e-10);

    // Hermitian from the lower triangle: values real and ascending.
    auto h = filled<cd>(5, 5, 8);
    const Mat hm = logical(*h);
    // The expected Hermitian matrix takes h's lower triangle, mirrors its strictly lower part as
    // the conjugate transpose and keeps only the real part of the diagonal; eigh must solve that
    // matrix.
    Mat herm = hm.triangularView<Eigen::Lower>();
    herm += Mat(hm.triangularView<Eigen::StrictlyLower>()).adjoint();
    herm.diagonal() = herm.diagonal().real().cast<cd>();
    // Eigenvalues are real Float64, eigenvectors stay ComplexFloat64, and eigvalsh returns the
    // values in ascending order.
    auto [hw, hv] = eigh(*h, "");
    EXPECT_EQ(hw->get_data_type(), DataType::Float64);
    EXPECT_EQ(hv->get_data_type(), DataType::ComplexFloat64);
    expect_near(herm * logical(*hv), logical(*hv) * logical(*hw).asDiagonal(), 1e-10);
    const Eigen::VectorXcd values = logical(*eigvalsh(*h, ""));
    for (Eigen::Index i = 1; i < values.size(); ++i) EXPECT_LE(values(i - 1).real(), values(i).real());
}

TEST(Solvers, SkewEigenvalues) {
    AntiSymmetricMatrix<double> a(6);
    // Only the strictly upper part is set; the values returned are expected to be purely
    // imaginary.
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t j = i + 1; j < 6; ++j) a.set(i, j, value_at(i, j, 3) + 0.1 * static_cast<double>(i));
    const Mat am = logical(a);
    // eig_skew(a, 4) returns 4 values with zero real part, ordered by decreasing imaginary part,
    // and a 6 x 4 block of eigenvectors.
    auto [w, v] = eig_skew(a, 4, "");
    const Eigen::VectorXcd values = logical(*w);
    ASSERT_EQ(values.size(), 4);
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values(i).real(), 0.0);
        if (i > 0) {
            EXPECT_GE(values(i - 1).imag(), values(i).imag());
        }
    }
    EXPECT_EQ(v->rows(), 6u);
    EXPECT_EQ(v->cols(), 4u);
    expect_near(am * logical(*v), logical(*v) * values.asDiagonal(), 1e-10);
    // The largest imaginary part is the spectral radius.
    const Eigen::VectorXcd all = am.eigenvalues();
    EXPECT_NEAR(values(0).imag(), all.cwiseAbs().maxCoeff(), 1e-10);

    // A dense copy passes the tolerance test; a perturbed one does not.
    auto dense = std::make_unique<DenseMatrix<double>>(6, 6);
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t j = 0; j < 6; ++j) dense->set(i, j, am(i, j).real());
    // A dense copy of the same values is accepted and gives the same 4 values to 1e-12.
    expect_near(logical(*eigvals_skew(*dense, 4, "")), values, 1e-12);
    // A 1e-6 change to one entry breaks skew symmetry beyond the tolerance, so eigvals_skew
    // refuses it.
    dense->set(0, 1, dense->get(0, 1) + 1e-6);
    EXPECT_EQ(invalid_argument_of([&] { eigvals_skew(*dense, 2, ""); }),
              "eigvals_skew requires a real skew-symmetric matrix");
    // k must lie in 1..6 here, so 0 and 7 are both refused; a complex input is refused even though
    // it is 3 x 3.
    EXPECT_EQ(invalid_argument_of([&] { eigvals_skew(a, 0, ""); }), "k must satisfy 1 <= k <= n");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_skew(a, 7, ""); }), "k must satisfy 1 <= k <= n");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_skew(*filled<cd>(3, 3, 1), 1, ""); }),
              "eigvals_skew requires a real skew-symmetric matrix");
}

TEST(Arnoldi, OperatorsMatchTheLogicalMatrix) {
    const uint64_t n = 70;  // more than one word per bit row
    // Each operand reaches the operators a different way: a transpose, a scaled triangular bit
    // matrix, a bit window at odd offsets and its transpose, a triangle with one column set,
    // complex ones with the scalar 2i, a conjugate transpose and plain conjugation.
    auto dense = filled<double>(n, n, 9);
    dense->set_scalar({0.5, 3.0});
    auto dense_t = dense->transpose("");
    auto bits = TriangularMatrix<bool>::random(n, 0.4, "", 7);
    bits->set_scalar({-2.0, 0.0});
    auto bits_t = bits->transpose("");
    auto full_bits = DenseMatrix<bool>::random(n + 5, n + 9, 0.5, "", 8);
    // A window at odd offsets, so the bit rows are read across word boundaries.
    auto window = std::make_unique<DenseMatrix<bool>>(n, n, full_bits->shared_mapper(), n + 5, n + 9, 3, 7, 0,
                                                      cd(1.0), false, false, true);
    auto window_t = window->transpose("");
    auto tri = std::make_unique<TriangularMatrix<double>>(n, "", true);
    // Only the last column is stored, so each y[i] is (1 + i) * x(n - 1).
    for (uint64_t i = 0; i < n; ++i) tri->set(i, n - 1, 1.0 + static_cast<double>(i));
    auto complex_input = filled<cd>(n, n, 10);
    complex_input->set_scalar({0.0, 2.0});
    auto complex_h = complex_input->transpose("");
    complex_h->set_conjugated(true);
    auto complex_conj = filled<cd>(n, n, 11);
    complex_conj->set_conjugated(true);

    Eigen::VectorXcd x(n);
    // x has zero imaginary parts, so the real and complex operators take the same input.
    for (uint64_t i = 0; i < n; ++i) x(i) = cd(std::sin(1.0 + static_cast<double>(i)), 0.0);
    for (const MatrixBase* a : std::vector<const MatrixBase*>{dense.get(), dense_t.get(), bits.get(), bits_t.get(),
                                                              window.get(), window_t.get(), tri.get()}) {
        std::vector<double> xr(n), y(n);
        for (uint64_t i = 0; i < n; ++i) xr[i] = x(i).real();
        // real_operator computes y = A x on real vectors; it must match the real part of the
        // logical matrix times x, which for dense drops what its 0.5 + 3i scalar adds to the
        // imaginary part.
        core::linalg::real_operator(*a)(xr.data(), y.data());
        const Eigen::VectorXcd want = logical(*a).real().cast<cd>() * x;
        for (uint64_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], want(i).real(), 1e-12) << i;
    }
    for (const MatrixBase* a : std::vector<const MatrixBase*>{complex_input.get(), complex_h.get(), complex_conj.get(), dense.get()}) {
        Eigen::VectorXcd y(n);
        // complex_operator uses the full complex matrix; dense appears again so its complex scalar
        // is checked whole.
        core::linalg::complex_operator(*a)(x.data(), y.data());
        expect_near(y, logical(*a) * x, 1e-11);
    }
}

TEST(Arnoldi, LargestMagnitudesOfDenseBitAndComplexInputs) {
    const uint64_t n = 60;
    auto dense = filled<double>(n, n, 9);
    auto dense_bits = DenseMatrix<bool>::random(n, 0.3, "", 8);
    auto complex_input = filled<cd>(n, n, 10);
    for (const MatrixBase* a : std::vector<const MatrixBase*>{dense.get(), dense_bits.get(), complex_input.get()}) {
        Eigen::VectorXcd all = logical(*a).eigenvalues();
        std::vector<cd> sorted(all.data(), all.data() + all.size());
        std::sort(sorted.begin(), sorted.end(), [](cd x, cd y) { return std::abs(x) > std::abs(y); });
        // Four values with subspace size 20 and tol 0; they are compared by magnitude only against
        // the four largest-magnitude eigenvalues from the dense solver, so values of equal
        // magnitude may come in either order.
        auto values = eigvals_arnoldi(*a, 4, 20, 0.0, "");
        EXPECT_EQ(values->get_data_type(), DataType::ComplexFloat64);
        ASSERT_EQ(values->size(), 4u);
        for (uint64_t i = 0; i < 4; ++i)
            EXPECT_NEAR(std::abs(values->get_element_as_complex(i)), std::abs(sorted[i]), 1e-8);
    }
}

TEST(Arnoldi, ArgumentChecksAndDenseFallback) {
    auto a = filled<double>(8, 8, 2);
    // With n = 8: k must lie in 1..8, m in k + 2..8 (for k = 2, m = 3 is too small and 9 too
    // large), and tol must be finite and non-negative, so NaN is refused.
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(*a, 0, 5, 0.0, ""); }), "k must satisfy 1 <= k <= n");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(*a, 9, 5, 0.0, ""); }), "k must satisfy 1 <= k <= n");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(*a, 2, 3, 0.0, ""); }), "m must satisfy k + 2 <= m <= n");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(*a, 2, 9, 0.0, ""); }), "m must satisfy k + 2 <= m <= n");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(*a, 2, 5, -1.0, ""); }), "tol must be finite and >= 0");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(*a, 2, 5, NAN, ""); }), "tol must be finite and >= 0");
    // k = n - 1 leaves ARPACK no room: the dense solver answers, m unchecked.
    auto values = eigvals_arnoldi(*a, 7, 0, 0.0, "");
    Eigen::VectorXcd all = logical(*a).eigenvalues();
    std::vector<double> magnitudes;
    for (Eigen::Index i = 0; i < all.size(); ++i) magnitudes.push_back(std::abs(all(i)));
    // Sorted descending so the i-th magnitude pairs with the i-th returned value.
    std::sort(magnitudes.rbegin(), magnitudes.rend());
    for (uint64_t i = 0; i < 7; ++i) EXPECT_NEAR(std::abs(values->get_element_as_complex(i)), magnitudes[i], 1e-10);
}

TEST(LapackCounts, TheLimitIsLapacksIntegerAndItsNameIsInTheRefusal) {
    using core::linalg::detail::lapack_count;
    using core::linalg::detail::quadratic_count;
    // lapack_count passes counts up to 2147483647 (2^31 - 1) and refuses the next one, naming the
    // caller's text in the message.
    EXPECT_EQ(lapack_count(2147483647u, "x"), 2147483647);
    EXPECT_EQ(invalid_argument_of([] { lapack_count(2147483648u, "svd: gesdd's workspace"); }),
              "svd: gesdd's workspace of 2147483648 exceeds 2147483647, the largest count BLAS, LAPACK and ARPACK take");
    // ARPACK's real workl (3m² + 6m) at the last m that fits, the first that does not, and one
    // the int product wrapped to a small positive length (402464).
    EXPECT_EQ(quadratic_count(26753, 3, 6, 0), 2147329545u);
    EXPECT_EQ(quadratic_count(26754, 3, 6, 0), 2147490072u);
    EXPECT_EQ(quadratic_count(37838, 3, 6, 0), 4295369760u);
    // Saturates instead of wrapping.
    EXPECT_EQ(quadratic_count(uint64_t{1} << 32, 5, 7, 1), ~uint64_t{0});
    EXPECT_EQ(quadratic_count(uint64_t{1} << 31, 5, 7, 1), ~uint64_t{0});
    // The divide-and-conquer workspaces: the last order that fits and the first that does not.
    const auto fits = [](uint64_t v) { return v <= core::linalg::detail::kLapackCountLimit; };
    // Each pair straddles the limit: gesdd fits at order 23169 and not 23170; heevd with its first
    // flag true fits at 32766 and not 32767, while with it false even 100000 fits.
    EXPECT_TRUE(fits(core::linalg::lapack::gesdd_workspace(23169, 23169, false)));
    EXPECT_FALSE(fits(core::linalg::lapack::gesdd_workspace(23170, 23170, false)));
    EXPECT_TRUE(fits(core::linalg::lapack::heevd_workspace(32766, true, false)));
    EXPECT_FALSE(fits(core::linalg::lapack::heevd_workspace(32767, true, false)));
    EXPECT_TRUE(fits(core::linalg::lapack::heevd_workspace(100000, false, false)));
}

TEST(LapackCounts, EverySolverChecksBeforeItAllocates) {
    // Identities store nothing: past the check the solvers would allocate n² elements first.
    const IdentityMatrix<double> big_svd(23170), big_eigh(32767), big_arnoldi(40000);
    const std::string limit = "exceeds 2147483647, the largest count BLAS, LAPACK and ARPACK take";
    EXPECT_NE(invalid_argument_of([&] { svd(big_svd, ""); }).find(limit), std::string::npos);
    EXPECT_NE(invalid_argument_of([&] { eigh(big_eigh, ""); }).find(limit), std::string::npos);
    // The full message names the solver, the m value and the true 64-bit count.
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(big_arnoldi, 1, 37838, 0.0, ""); }),
              "eigvals_arnoldi: with m = 37838, ARPACK's work array of 4295369760 exceeds 2147483647, the largest "
              "count BLAS, LAPACK and ARPACK take");
}

TEST(Solvers, NonFiniteInputIsRefusedWhereItIsRead) {
    auto a = filled<double>(4, 4, 3, 8.0);
    a->set(1, 2, NAN);  // above the diagonal: cholesky and eigh do not read it
    EXPECT_NO_THROW(cholesky(*a, ""));
    EXPECT_NO_THROW(eigvalsh(*a, ""));
    // lu and eigvals_arnoldi read every element, so the same NaN is refused with a message
    // prefixed by the solver's name.
    EXPECT_EQ(invalid_argument_of([&] { lu(*a, ""); }), "lu: the input must not contain NaN or infinity");
    EXPECT_EQ(invalid_argument_of([&] { eigvals_arnoldi(*a, 1, 3, 0.0, ""); }),
              "eigvals_arnoldi: the input must not contain NaN or infinity");
    a->set(1, 2, 0.0);
    // An infinity below the diagonal lies in the triangle cholesky reads.
    a->set(2, 1, INFINITY);
    EXPECT_EQ(invalid_argument_of([&] { cholesky(*a, ""); }), "cholesky: the input must not contain NaN or infinity");
    auto bits = TriangularMatrix<bool>::random(70, 0.4, "", 7);
    // The bits themselves are finite, but an infinite scalar makes the logical elements
    // non-finite, and determinant refuses them.
    bits->set_scalar({INFINITY, 0.0});
    EXPECT_EQ(invalid_argument_of([&] { determinant(*bits); }),
              "determinant: the input must not contain NaN or infinity");

    // The device's eigh reads the triangle it is given; a triangle's determinant its diagonal.
    auto& device = core::ComputeContext::instance();
    DenseVector<double> values(4);
    // 'L' reads the lower triangle, which holds the infinity at (2, 1); 'U' reads the upper one,
    // whose (1, 2) was reset to 0.
    EXPECT_EQ(invalid_argument_of([&] { device.eigvalsh(*a, values, 'L'); }),
              "eigvalsh: the input must not contain NaN or infinity");
    EXPECT_NO_THROW(device.eigvalsh(*a, values, 'U'));
    TriangularMatrix<double> triangle(70, "", true);
    for (uint64_t i = 0; i < 70; ++i) triangle.set(i, i, 2.0);
    triangle.set(3, 69, NAN);
    // Only the diagonal is read: seventy 2s give exactly 2^70, despite the NaN at (3, 69).
    EXPECT_EQ(determinant(triangle), std::ldexp(1.0, 70));
    triangle.set(69, 69, INFINITY);
    EXPECT_EQ(invalid_argument_of([&] { determinant(triangle); }),
              "determinant: the input must not contain NaN or infinity");
}

// The layouts the check does not read tile by tile are checked through what they store (a
// diagonal's n values, none for an identity, the two values a bit can read for the bit
// layouts); the answer is the one their element reads give over the part, whatever the scalar:
// a non-finite real part makes the unstored zeros NaN, an imaginary part reaches neither
// diagonal class's real reads but makes every bit NaN, and a finite one may still overflow a
// stored value.
TEST(Solvers, FiniteCheckOfLayoutsReadWithoutTilesAgreesWithTheElementReads) {
    using core::linalg::Part;
    // Stored values cover finite, near-overflow (1e300, which overflows under the 1e10 or 1e300
    // scalars) and infinite, plus 1 x 1, non-square and empty shapes.
    DiagonalMatrix<double> plain(4), large(4), infinite(4), single(1);
    for (uint64_t i = 0; i < 4; ++i) plain.set_diagonal(i, 1.0 + static_cast<double>(i));
    large.set_diagonal(2, 1e300);
    infinite.set_diagonal(3, INFINITY);
    single.set_diagonal(0, 2.0);
    IdentityMatrix<double> square(4), wide(1, 3), tall(3, 1), empty(0);
    DenseMatrix<bool> no_bits(3), all_bits(2, 3), bits_empty(0, 3);
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 3; ++j) all_bits.set(i, j, true);
    TriangularMatrix<bool> triangle_bits(4), no_triangle_bits(3);
    triangle_bits.set(0, 2, true);
    MatrixBase* matrices[] = {&plain, &large, &infinite, &single, &square, &wide, &tall, &empty,
                              &no_bits, &all_bits, &bits_empty, &triangle_bits, &no_triangle_bits};
    const cd scalars[] = {cd(1.0), cd(2.0), cd(1.0, INFINITY), cd(1e10), cd(INFINITY),
                          cd(NAN), cd(0.0), cd(1.0, NAN), cd(0.5, -INFINITY), cd(1e300, 1.0)};
    // Lower is j <= i, Upper is j >= i, and the trailing i == j term alone makes Part::Diagonal.
    const auto in_part = [](Part part, uint64_t i, uint64_t j) {
        return part == Part::All || (part == Part::Lower && j <= i) || (part == Part::Upper && j >= i) || i == j;
    };
    for (MatrixBase* m : matrices) {
        for (const cd s : scalars) {
            m->set_scalar(s);
            for (const Part part : {Part::All, Part::Lower, Part::Upper, Part::Diagonal}) {
                bool finite = true;
                // A matrix with no rows or columns has no elements, so finite stays true and the
                // check must accept it.
                for (uint64_t i = 0; i < m->rows(); ++i)
                    for (uint64_t j = 0; j < m->cols(); ++j)
                        if (in_part(part, i, j)) finite = finite && std::isfinite(m->get_element_as_double(i, j));
                // Refused means require_finite threw std::invalid_argument; its message is not
                // checked here.
                const bool refused = !invalid_argument_of([&] { core::linalg::require_finite(*m, part, "check"); }).empty();
                EXPECT_EQ(refused, !finite) << m->rows() << "x" << m->cols() << " scalar " << s << " part "
                                            << static_cast<int>(part);
            }
        }
    }
}

// The check asks the interruption poll between tiles and along a diagonal, so a long one stops
// when the host says so.
TEST(Solvers, FiniteCheckAnswersTheInterruptionPoll) {
    // Installs a poll that always asks to stop and removes it in the destructor, so later tests
    // run without it once this scope ends.
    struct PollThatStops {
        PollThatStops() { core::set_interruption_poll(+[]() noexcept { return true; }); }
        ~PollThatStops() { core::set_interruption_poll(nullptr); }
    } poll;
    // A 300 x 300 dense matrix and a 10000-entry diagonal, one for each kind of walk the check
    // makes.
    const auto dense = filled<double>(300, 300, 3);
    DiagonalMatrix<double> diagonal(10000);
    for (const MatrixBase* m : {static_cast<const MatrixBase*>(dense.get()), static_cast<const MatrixBase*>(&diagonal)}) {
        // The poll is asked at most once per 50 ms on a thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_THROW(core::linalg::require_finite(*m, core::linalg::Part::All, "check"), core::OperationInterrupted);
        // The wait is repeated before determinant because the poll just asked by require_finite
        // starts a new 50 ms interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // determinant answers the same poll and stops with OperationInterrupted on both inputs.
        EXPECT_THROW(determinant(*m), core::OperationInterrupted);
    }
}
