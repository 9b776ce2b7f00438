// Linear algebra members of the dense float matrices: the refusals and their order, products
// and inverses of views, scaled and transposed operands, inverse_to into aliased outputs, and
// the eigen-solvers' result types and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "support.hpp"

using quorvane::DenseMatrix;
using quorvane::DenseVector;
using quorvane::float16_t;
using quorvane::test::view_of;
using cd = std::complex<double>;

namespace {

using Grid = std::vector<std::vector<double>>;

// Small dyadic values: products and short sums are exact even in binary16. `diagonal` is
// added on the diagonal to keep square matrices well conditioned.
template <class T>
std::unique_ptr<DenseMatrix<T>> filled(uint64_t rows, uint64_t cols, uint64_t seed, double diagonal = 0.0) {
    // Builds a plain rows x cols matrix and writes each element through set_element_as_double, so
    // each value is rounded to T as it is stored.
    auto m = std::make_unique<DenseMatrix<T>>(rows, cols);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) {
            // The index sum modulo 9 is shifted to -4..4 and scaled by a quarter, giving values in
            // [-1, 1] in steps of 0.25; for i = 1, j = 2, seed = 3 the sum is 28, 28 mod 9 = 1,
            // and the value is (1 - 4) · 0.25 = -0.75.
            const double v = static_cast<double>(static_cast<int>((i * 7 + j * 3 + seed * 5) % 9) - 4) * 0.25;
            // Only entries with i == j get the extra term, so a nonzero `diagonal` moves the
            // diagonal away from off-diagonal entries that are at most 1 in magnitude.
            m->set_element_as_double(i, j, v + (i == j ? diagonal : 0.0));
        }
    return m;
}

template <class T>
std::unique_ptr<DenseMatrix<T>> transposed_view(const DenseMatrix<T>& m) {
    // Asks view_of for the same logical extent and offsets as m, with only the transposition flag
    // flipped.
    return view_of(m, m.logical_rows(), m.logical_cols(), m.row_offset(), m.col_offset(), !m.is_transposed());
}

// What the element reads return: scalar, transposition and window applied.
Grid logical(const quorvane::MatrixBase& m) {
    // The grid has the logical shape, so two grids compare equal only when both the shape and
    // every read value match.
    Grid g(m.rows(), std::vector<double>(m.cols()));
    for (uint64_t i = 0; i < m.rows(); ++i)
        for (uint64_t j = 0; j < m.cols(); ++j) g[i][j] = m.get_element_as_double(i, j);
    return g;
}

Grid product(const Grid& a, const Grid& b) {
    // The inner dimension is taken from b.size(), so each row of a must be that long; an empty b
    // gives rows with zero columns.
    Grid c(a.size(), std::vector<double>(b.empty() ? 0 : b[0].size(), 0.0));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < c[i].size(); ++j)
            for (size_t k = 0; k < b.size(); ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

// Largest |a - b| over two grids of one shape.
double max_difference(const Grid& a, const Grid& b) {
    // A row-count mismatch is recorded as a failure; columns are walked by the length of each row
    // of a.
    EXPECT_EQ(a.size(), b.size());
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[i].size(); ++j) d = std::max(d, std::abs(a[i][j] - b[i][j]));
    return d;
}

Grid identity(size_t n) {
    Grid g(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) g[i][i] = 1.0;
    return g;
}

template <class T> constexpr double tolerance();
// These bound the absolute error for entries of order one; callers multiply them by 10 or 100
// where inversion or an eigen-solver accumulates rounding.
template <> constexpr double tolerance<float16_t>() { return 1e-2; }
template <> constexpr double tolerance<float>() { return 1e-4; }
template <> constexpr double tolerance<double>() { return 1e-11; }

// std::invalid_argument derives from std::logic_error, not std::runtime_error, so the dynamic_cast
// checks below tell the two kinds apart and neither passes for the other.
enum class Kind { Runtime, InvalidArgument };

// The refusals, each checked for its exception type and exact text; the operand (and, for
// inverse_to, the output) must read as before.
TEST(DenseLinalgChecks, RefusalsInTheirOrder) {
    const std::string offsets_matmul = "matmul on views with offsets is not supported; materialize with copy() first";
    const std::string offsets_inverse = "inverse on views with offsets is not supported; materialize with copy() first";
    auto big = filled<double>(4, 5, 1);
    // Starts at row 1, column 1, so its nonzero offsets must trip the offset refusal before any
    // shape check in every call that receives it.
    auto inner = view_of(*big, 2, 3, 1, 1, false);          // offset window, 2 x 3
    auto top_left = view_of(*big, 3, 3, 0, 0, false);       // offsets 0: passes the offset check
    // a33 gets 4.0 on its diagonal, so it is not singular and the output's shape is the only
    // refusal it can meet.
    auto a23 = filled<double>(2, 3, 2), a24 = filled<double>(2, 4, 3), a33 = filled<double>(3, 3, 4, 4.0);
    auto out22 = filled<double>(2, 2, 5), out55 = filled<double>(5, 5, 6);
    auto h23 = filled<float16_t>(2, 3, 7), h24 = filled<float16_t>(2, 4, 8);
    auto f23 = filled<float>(2, 3, 9);
    auto singular = filled<double>(3, 3, 10);
    // Row 2 becomes a copy of row 0, so the 3 x 3 matrix has rank at most 2 and inverting it must
    // fail as singular.
    for (uint64_t j = 0; j < 3; ++j) singular->set(2, j, singular->get(0, j));

    struct Case {
        const char* name;
        std::function<void()> call;
        Kind kind;
        std::string message;
        const quorvane::MatrixBase* untouched;  // an output that must read as before
    };
    const Case cases[] = {
        {"multiply: offset view before its shape", [&] { inner->multiply(*a23, ""); }, Kind::Runtime, offsets_matmul,
         nullptr},
        {"multiply: offset view on the right", [&] { a23->multiply(*inner, ""); }, Kind::Runtime, offsets_matmul,
         nullptr},
        {"multiply: inner dimensions", [&] { a23->multiply(*a24, ""); }, Kind::InvalidArgument, "Dimension mismatch",
         nullptr},
        {"multiply float16: inner dimensions", [&] { h23->multiply(*h24, ""); }, Kind::InvalidArgument,
         "Dimension mismatch", nullptr},
        {"inverse: offset view before squareness", [&] { inner->inverse(""); }, Kind::Runtime, offsets_inverse,
         nullptr},
        {"inverse: not square", [&] { a23->inverse(""); }, Kind::Runtime, "Inverse requires a square matrix", nullptr},
        {"inverse float32: not square", [&] { f23->inverse(""); }, Kind::Runtime, "Inverse requires a square matrix",
         nullptr},
        {"inverse: singular", [&] { singular->inverse(""); }, Kind::Runtime,
         "Matrix is singular and cannot be inverted", nullptr},
        {"inverse_to: offset output before every shape", [&] { a23->inverse_to(*inner); }, Kind::Runtime,
         offsets_inverse, big.get()},
        {"inverse_to: offset operand", [&] { inner->inverse_to(*out22); }, Kind::Runtime, offsets_inverse,
         out22.get()},
        {"inverse_to: operand not square before the output shape", [&] { a23->inverse_to(*out55); }, Kind::Runtime,
         "Inverse requires a square matrix", out55.get()},
        {"inverse_to: output shape", [&] { a33->inverse_to(*out22); }, Kind::Runtime,
         "Output matrix dimension mismatch", out22.get()},
        {"inverse_to: top-left block output of the wrong shape", [&] { a33->inverse_to(*view_of(*big, 3, 2, 0, 0, false)); },
         Kind::Runtime, "Output matrix dimension mismatch", big.get()},
        {"eig: not square, refused by the device", [&] { a23->eig("", ""); }, Kind::InvalidArgument,
         "eig requires a square matrix", nullptr},
        {"eigvals: not square", [&] { a23->eigvals(""); }, Kind::InvalidArgument, "eigvals requires a square matrix",
         nullptr},
        {"eigh: not square", [&] { a23->eigh("", ""); }, Kind::InvalidArgument, "eigh requires a square matrix",
         nullptr},
        {"eigvalsh: not square", [&] { f23->eigvalsh(""); }, Kind::InvalidArgument,
         "eigvalsh requires a square matrix", nullptr},
    };
    for (const Case& c : cases) {
        // The snapshot is taken before the call, so a partial write into the output, even one
        // followed by a throw, shows as a difference.
        const Grid before = c.untouched ? logical(*c.untouched) : Grid{};
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::exception& e) {
            const bool runtime = dynamic_cast<const std::runtime_error*>(&e) != nullptr;
            const bool invalid = dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
            // The dynamic type's name is printed so that a wrong exception class can be identified
            // from the failure message.
            EXPECT_TRUE(c.kind == Kind::Runtime ? runtime : invalid) << c.name << ": " << typeid(e).name();
            // e.what() is compared by value against the std::string, so the text must match
            // exactly.
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
        if (c.untouched) {
            EXPECT_EQ(logical(*c.untouched), before) << c.name;
        }
    }
    // A top-left block has both offsets 0 and is multiplied and inverted as the window it is.
    EXPECT_EQ(top_left->multiply(*a33, "")->rows(), 3u);
    EXPECT_NO_THROW(top_left->inverse(""));
}

template <class T>
class DenseLinalgProduct : public ::testing::Test {};
using ProductTypes = ::testing::Types<float16_t, float, double>;
TYPED_TEST_SUITE(DenseLinalgProduct, ProductTypes);

// Each operand form reaches the device unapplied; the result equals the product of what the
// operands read, has the shape rows() x other.cols() and plain metadata.
TYPED_TEST(DenseLinalgProduct, OperandFormsAgainstTheirElementReads) {
    using T = TypeParam;
    auto stored23 = filled<T>(2, 3, 1), stored32 = filled<T>(3, 2, 2), stored34 = filled<T>(3, 4, 3);
    auto stored45 = filled<T>(4, 5, 4), stored53 = filled<T>(5, 3, 5);
    // These full-size views carry scalars of 0.5 and -2; logical() includes the scalar, so the
    // product must fold it in.
    auto scaled34 = view_of(*stored34, 3, 4, 0, 0, false);
    scaled34->set_scalar({0.5, 0.0});
    auto scaled23 = view_of(*stored23, 2, 3, 0, 0, false);
    scaled23->set_scalar({-2.0, 0.0});
    auto transposed32 = view_of(*stored32, 3, 2, 0, 0, true);  // logical 2 x 3
    auto transposed53 = view_of(*stored53, 5, 3, 0, 0, true);  // logical 3 x 5
    auto block34 = view_of(*stored45, 3, 4, 0, 0, false);      // top-left block, stride 5
    auto block_t = view_of(*stored45, 4, 3, 0, 0, true);       // its transpose: logical 3 x 4

    struct Case {
        const char* name;
        const DenseMatrix<T>& left;
        const DenseMatrix<T>& right;
    };
    // Every pair has an inner dimension of 3: each left operand is logically 2 x 3 and each right
    // one 3 x 4 or 3 x 5, so the results are 2 x 4 or 2 x 5.
    const Case cases[] = {
        {"plain @ plain", *stored23, *stored34},
        {"transposed 3x2 @ plain", *transposed32, *stored34},
        {"plain @ transposed", *stored23, *transposed53},
        {"scaled @ top-left block", *scaled23, *block34},
        {"transposed @ scaled", *transposed32, *scaled34},
        {"plain @ transposed block", *stored23, *block_t},
    };
    for (const Case& c : cases) {
        // The expected product is built from element reads, so any scalar, transposition or stride
        // that the device mishandles shows up as a numeric difference.
        const Grid left_before = logical(c.left), right_before = logical(c.right);
        const auto result = c.left.multiply(c.right, "");
        ASSERT_EQ(result->rows(), c.left.rows()) << c.name;
        ASSERT_EQ(result->cols(), c.right.cols()) << c.name;
        // The result carries no scalar, transposition or window of its own, so its reads are its
        // stored values.
        EXPECT_TRUE(result->is_plain_storage()) << c.name;
        EXPECT_EQ(result->get_scalar(), cd(1.0, 0.0)) << c.name;
        EXPECT_LE(max_difference(logical(*result), product(left_before, right_before)), tolerance<T>()) << c.name;
        // The operands are read again after the call to catch a scalar or transposition applied in
        // place to their storage.
        EXPECT_EQ(logical(c.left), left_before) << c.name;
        EXPECT_EQ(logical(c.right), right_before) << c.name;
    }
}

template <class T>
class DenseLinalgInverse : public ::testing::Test {};
using LapackTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DenseLinalgInverse, LapackTypes);

// inverse of each operand form: operand · result = I, operand unchanged.
TYPED_TEST(DenseLinalgInverse, InverseOfEachOperandForm) {
    using T = TypeParam;
    // Diagonal 3.0 keeps these blocks invertible; wide has 4 x 6 storage, so its 4 x 4 views read
    // with a stride of 6 rather than their width.
    auto plain = filled<T>(4, 4, 1, 3.0);
    auto wide = filled<T>(4, 6, 2, 3.0);
    auto scaled = view_of(*plain, 4, 4, 0, 0, false);
    scaled->set_scalar({-0.5, 0.0});
    // Braced initialisers are evaluated left to right, so transposed_view reads scaled before
    // scaled is moved into the array.
    const std::unique_ptr<DenseMatrix<T>> operands[] = {
        std::move(plain), transposed_view(*scaled), std::move(scaled), view_of(*wide, 4, 4, 0, 0, false),
        view_of(*wide, 4, 4, 0, 0, true)};
    for (const auto& a : operands) {
        const Grid before = logical(*a);
        const auto inv = a->inverse("");
        // Only operand · result is checked; the factor 10 allows for rounding in the
        // factorisation.
        EXPECT_LE(max_difference(product(before, logical(*inv)), identity(4)), 10 * tolerance<T>());
        EXPECT_EQ(logical(*a), before);
    }
}

// inverse_to into outputs that alias the operand: afterwards the output reads the inverse of
// what the operand read before, and every other sharer of the old storage still reads that.
TYPED_TEST(DenseLinalgInverse, InverseToAliasedOutputs) {
    using T = TypeParam;
    struct Scene {
        std::unique_ptr<DenseMatrix<T>> a;
        std::unique_ptr<DenseMatrix<T>> out;      // null: the output is `a` itself
        std::unique_ptr<DenseMatrix<T>> witness;  // shares the operand's storage, must keep its values
    };
    struct Case {
        const char* name;
        std::function<Scene()> make;
    };
    const Case cases[] = {
        {"fresh output", [] { return Scene{filled<T>(4, 4, 1, 3.0), filled<T>(4, 4, 9), nullptr}; }},
        {"into itself", [] { return Scene{filled<T>(4, 4, 2, 3.0), nullptr, nullptr}; }},
        {"into itself while a view shares it",
         [] {
             auto a = filled<T>(4, 4, 3, 3.0);
             auto w = view_of(*a, 4, 4, 0, 0, false);
             return Scene{std::move(a), nullptr, std::move(w)};
         }},
        {"into a transposed view of itself",
         [] {
             auto a = filled<T>(4, 4, 4, 3.0);
             auto out = transposed_view(*a);
             return Scene{std::move(a), std::move(out), nullptr};
         }},
        {"into a view sharing its storage",
         [] {
             auto a = filled<T>(4, 4, 5, 3.0);
             auto out = view_of(*a, 4, 4, 0, 0, false);
             return Scene{std::move(a), std::move(out), nullptr};
         }},
        {"transposed operand into the plain matrix under it",
         [] {
             auto base = filled<T>(4, 4, 6, 3.0);
             auto a = transposed_view(*base);
             return Scene{std::move(a), std::move(base), nullptr};
         }},
        {"scaled and conjugated output",
         [] {
             auto out = filled<T>(4, 4, 7);
             out->set_scalar({3.0, 1.0});
             out->set_conjugated(true);
             return Scene{filled<T>(4, 4, 8, 3.0), std::move(out), nullptr};
         }},
        {"scaled view of itself as output",
         [] {
             auto a = filled<T>(4, 4, 9, 3.0);
             auto out = view_of(*a, 4, 4, 0, 0, false);
             out->set_scalar({2.0, 0.0});
             return Scene{std::move(a), std::move(out), nullptr};
         }},
    };
    for (const Case& c : cases) {
        Scene s = c.make();
        // When out is null the operand is inverted in place, so the result is read from a itself.
        DenseMatrix<T>& out = s.out ? *s.out : *s.a;
        // The snapshot must come first, because in the aliased cases the write overwrites the
        // operand's values.
        const Grid before = logical(*s.a);
        s.a->inverse_to(out);
        // The check uses the snapshot, since in the aliased cases a no longer reads its old
        // values.
        EXPECT_LE(max_difference(product(before, logical(out)), identity(4)), 10 * tolerance<T>()) << c.name;
        // The output's scalar is reset to 1 and its conjugation cleared, so an output that was
        // scaled by 3 + i and conjugated reads the plain inverse.
        EXPECT_EQ(out.get_scalar(), cd(1.0, 0.0)) << c.name;
        EXPECT_FALSE(out.is_conjugated()) << c.name;
        // The operand must be intact whenever it is a different object from the output, even when
        // the two share storage, as in the view and transposed-view cases.
        if (&out != s.a.get()) {
            EXPECT_EQ(logical(*s.a), before) << c.name;
        }
        if (s.witness) {
            // A view made before the call keeps reading the original values even though the
            // operand whose storage it shared was overwritten.
            EXPECT_EQ(logical(*s.witness), before) << c.name;
        }
    }
}

// A top-left block output of a wider stored matrix: only the window is written.
TYPED_TEST(DenseLinalgInverse, InverseToTopLeftBlockOutput) {
    using T = TypeParam;
    auto a = filled<T>(3, 3, 1, 3.0);
    auto stored = filled<T>(3, 5, 2);
    const Grid stored_before = logical(*stored);
    // A 3 x 3 transposed view at offsets 0 of 3 x 5 storage: the inverse must go into these three
    // columns and no others.
    auto window = view_of(*stored, 3, 3, 0, 0, true);
    stored.reset();  // the window alone owns the storage now, so it is written in place
    a->inverse_to(*window);
    // logical(*a) is still valid here because a is a separate object from the output.
    EXPECT_LE(max_difference(product(logical(*a), logical(*window)), identity(3)), 10 * tolerance<T>());
    // Widening back to 3 x 5, untransposed, exposes columns 3 and 4, which must still hold the
    // values snapshotted before stored was released.
    const auto whole = view_of(*window, 3, 5, 0, 0, false);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 3; j < 5; ++j) EXPECT_EQ(whole->get_element_as_double(i, j), stored_before[i][j]);
}

template <class T>
class DenseLinalgEigen : public ::testing::Test {};
TYPED_TEST_SUITE(DenseLinalgEigen, LapackTypes);

// eig: complex results of the same precision with A v = λ v per column, eigvals the same set.
TYPED_TEST(DenseLinalgEigen, EigAndEigvals) {
    using T = TypeParam;
    using C = std::complex<T>;
    // A rotation block (eigenvalues ±i scaled) next to a real eigenvalue.
    const double entries[3][3] = {{0.0, -2.0, 0.5}, {2.0, 0.0, 0.25}, {0.0, 0.0, 3.0}};
    // The matrix is block upper triangular: the top-left rotation block gives ±2i and the
    // bottom-right entry gives 3, so the eigenvalues are known exactly.
    DenseMatrix<T> a(3, 3);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 3; ++j) a.set_element_as_double(i, j, entries[i][j]);
    // eig returns base pointers; the reference dynamic_casts throw std::bad_cast unless the values
    // and vectors are complex of the input's precision.
    const auto [values_base, vectors_base] = a.eig("", "");
    const auto& values = dynamic_cast<const DenseVector<C>&>(*values_base);
    const auto& vectors = dynamic_cast<const DenseMatrix<C>&>(*vectors_base);
    ASSERT_EQ(values.size(), 3u);
    ASSERT_EQ(vectors.rows(), 3u);
    ASSERT_EQ(vectors.cols(), 3u);
    const double tol = 100 * tolerance<T>();
    for (uint64_t k = 0; k < 3; ++k) {
        const cd lambda = values.get_element_as_complex(k);
        for (uint64_t i = 0; i < 3; ++i) {
            cd av = 0.0;
            // A·v is formed from the double entries; they are small dyadic values, so they are
            // exact in float as well.
            for (uint64_t j = 0; j < 3; ++j) av += entries[i][j] * vectors.get_element_as_complex(j, k);
            // Each component of A v - λ v is checked; no eigenvector normalisation is required.
            EXPECT_LT(std::abs(av - lambda * vectors.get_element_as_complex(i, k)), tol) << k << " " << i;
        }
    }
    const auto only_values = a.eigvals("");
    // The pointer dynamic_cast returns null, instead of throwing, when eigvals does not return a
    // complex vector of the input precision.
    ASSERT_NE(dynamic_cast<const DenseVector<C>*>(only_values.get()), nullptr);
    auto sorted = [](const quorvane::VectorBase& v) {
        std::vector<cd> s;
        for (uint64_t i = 0; i < v.size(); ++i) s.push_back(v.get_element_as_complex(i));
        // Ordering by (real, imaginary) gives one canonical order; the expected list (0, -2i), (0,
        // 2i), (3, 0) is already in it.
        std::sort(s.begin(), s.end(), [](cd x, cd y) { return x.real() != y.real() ? x.real() < y.real() : x.imag() < y.imag(); });
        return s;
    };
    const auto expected = std::vector<cd>{{0.0, -2.0}, {0.0, 2.0}, {3.0, 0.0}};
    const auto from_eig = sorted(values), from_eigvals = sorted(*only_values);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_LT(std::abs(from_eig[i] - expected[i]), tol);
        EXPECT_LT(std::abs(from_eigvals[i] - expected[i]), tol);
    }
}

// eigh reads the lower triangle only (the upper one holds junk): ascending values, orthonormal
// eigenvectors of the symmetric matrix, eigvalsh the same values.
TYPED_TEST(DenseLinalgEigen, EighReadsTheLowerTriangle) {
    using T = TypeParam;
    const uint64_t n = 4;
    // With diagonal 1.0 the matrix is in general not symmetric, since 7i + 3j differs from 7j +
    // 3i; only its lower triangle and diagonal form the intended matrix.
    auto a = filled<T>(n, n, 3, 1.0);
    Grid symmetric = logical(*a);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j) {
            // The reference mirrors the lower triangle upward, while a's upper triangle is
            // overwritten with 100 + i + j, far from every value below it, so reading it would
            // visibly change the eigenvalues.
            symmetric[i][j] = symmetric[j][i];
            a->set_element_as_double(i, j, 100.0 + static_cast<double>(i + j));
        }
    // vectors is used only through get_element_as_double, so its concrete type goes unchecked,
    // unlike that of values.
    const auto [values_base, vectors] = a->eigh("", "");
    const auto& values = dynamic_cast<const DenseVector<T>&>(*values_base);
    ASSERT_EQ(values.size(), n);
    const double tol = 100 * tolerance<T>();
    for (uint64_t k = 0; k < n; ++k) {
        if (k > 0) {
            // The values must be ascending; equal neighbours are allowed.
            EXPECT_LE(values.get_element_as_double(k - 1), values.get_element_as_double(k));
        }
        for (uint64_t i = 0; i < n; ++i) {
            double av = 0.0;
            // The residual is taken against the mirrored matrix, so an eigh that read the junk
            // upper entries fails here.
            for (uint64_t j = 0; j < n; ++j) av += symmetric[i][j] * vectors->get_element_as_double(j, k);
            EXPECT_NEAR(av, values.get_element_as_double(k) * vectors->get_element_as_double(i, k), tol);
        }
    }
    Grid v = logical(*vectors), vt(n, std::vector<double>(n));
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < n; ++j) vt[i][j] = v[j][i];
    EXPECT_LE(max_difference(product(vt, v), identity(n)), tol);
    const auto only_values = a->eigvalsh("");
    ASSERT_NE(dynamic_cast<const DenseVector<T>*>(only_values.get()), nullptr);
    // eigvalsh must give the same values in the same order as eigh; they are compared index by
    // index.
    for (uint64_t k = 0; k < n; ++k)
        EXPECT_NEAR(only_values->get_element_as_double(k), values.get_element_as_double(k), tol);
}

}  // namespace
