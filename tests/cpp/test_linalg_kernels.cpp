/*
 * Checks the dense linear-algebra kernels (gemm, inverse, eig/eigvals, eigh/eigvalsh) against
 * plain loops. Each operand is a Stored<T>: a row-major stored matrix plus the view fields a
 * storage object would pass on (window shape and offsets, transposition, conjugation, scalar).
 * Stored::logical applies those element rules directly, so every expected value is built from
 * logical() reads rather than from the kernels. Results go back through an acquire callable that
 * can count its calls, which lets the tests check that a product acquires its output exactly once
 * and that a refused call never acquires it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/float16.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::core::linalg;
using cd = std::complex<double>;

// Maps each element type to its DataType tag; only the five specialised types have a definition,
// so any other T cannot be used with the helpers below.
template <class T> constexpr DataType dtype_of();
template <> constexpr DataType dtype_of<float16_t>() { return DataType::Float16; }
template <> constexpr DataType dtype_of<float>() { return DataType::Float32; }
template <> constexpr DataType dtype_of<double>() { return DataType::Float64; }
template <> constexpr DataType dtype_of<std::complex<float>>() { return DataType::ComplexFloat32; }
template <> constexpr DataType dtype_of<std::complex<double>>() { return DataType::ComplexFloat64; }

// binary16 values widen through float and get a zero imaginary part.
template <class T> cd to_cd(const T& v) {
    if constexpr (std::is_same_v<T, float16_t>) return cd(static_cast<float>(v), 0.0);
    else return cd(v);
}
// Real types keep only the real part; float16_t is built from that double.
template <class T> T from_cd(cd v) {
    if constexpr (std::is_same_v<T, float16_t>) return float16_t(v.real());
    else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return static_cast<T>(v.real());
    else return T(v);
}

// A stored matrix and the view fields a storage object would hand over.
template <class T>
struct Stored {
    // Stored shape; element (r, c) lives at data[r * cols + c], and cols is handed on as the
    // leading dimension.
    uint64_t rows, cols;
    std::vector<T> data;
    // Which window is read, and how (view shape in storage orientation).
    uint64_t view_rows, view_cols, row_offset = 0, col_offset = 0;
    bool transposed = false, conjugated = false;
    cd scalar{1.0, 0.0};

    // Real parts run over -5..5 in steps of 0.25 and imaginary parts over -2..2 in steps of 0.5;
    // for i = 0 and seed 1 that gives 0 - 0.5i.
    Stored(uint64_t r, uint64_t c, uint64_t seed) : rows(r), cols(c), data(r * c), view_rows(r), view_cols(c) {
        // Small dyadic values: every product and sum below is exact, even in binary16.
        for (uint64_t i = 0; i < r * c; ++i) {
            const double re = static_cast<double>(static_cast<int>((i * 7 + seed * 5) % 11) - 5) * 0.25;
            const double im = static_cast<double>(static_cast<int>((i * 3 + seed) % 5) - 2) * 0.5;
            data[i] = from_cd<T>(cd(re, im));
        }
    }
    MatrixOperand operand() const {
        return MatrixOperand::from_storage(data.data(), dtype_of<T>(), view_rows, view_cols, cols, row_offset,
                                           col_offset, transposed, conjugated, scalar);
    }
    // A transposed view swaps the logical shape, so a 3 x 2 window read transposed is 2 x 3.
    uint64_t logical_rows() const { return transposed ? view_cols : view_rows; }
    uint64_t logical_cols() const { return transposed ? view_rows : view_cols; }
    // The element rules the kernels must follow, written out directly: products part by part,
    // so that a non-finite scalar gives what the element reads give.
    cd logical(uint64_t i, uint64_t j) const {
        // Logical (i, j) maps to storage (j, i) when transposed, then shifts by the window
        // offsets.
        const uint64_t r = transposed ? j : i, c = transposed ? i : j;
        const cd v = to_cd(data[(r + row_offset) * cols + c + col_offset]);
        // A unit scalar returns the stored value untouched; any other scalar is multiplied out
        // part by part, so inf x 0 becomes NaN instead of vanishing.
        const bool unit = scalar == cd(1.0, 0.0);
        if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
            const cd w = unit ? v
                              : cd(scalar.real() * v.real() - scalar.imag() * v.imag(),
                                   scalar.imag() * v.real() + scalar.real() * v.imag());
            return conjugated ? cd(w.real(), -w.imag()) : w;
        } else {
            // For real types the scalar's imaginary part still meets the zero imaginary part, so a
            // scalar of 2 + inf i turns every element into NaN, as the element reads do.
            return cd(unit ? v.real() : scalar.real() * v.real() - scalar.imag() * 0.0, 0.0);
        }
    }
    // Writing side: a destination reached through acquire, counting the calls.
    MatrixOutput output(int* acquired = nullptr) {
        // The target points at the window's first element, with the stored row length as leading
        // dimension and the same transposition as the view.
        return MatrixOutput{dtype_of<T>(), logical_rows(), logical_cols(), [this, acquired] {
                                if (acquired) ++*acquired;
                                return MatrixTarget{data.data() + row_offset * cols + col_offset, cols, transposed};
                            }};
    }
};

template <class T>
VectorOutput vector_output(std::vector<T>& v) {
    // Captures the vector by reference, so the vector must outlive every use of the returned
    // output.
    return VectorOutput{dtype_of<T>(), v.size(), [&v] { return static_cast<void*>(v.data()); }};
}

// A product of an m x k operand by a k x n operand into an m x n output.
struct ProductCase {
    const char* name;
    uint64_t m, k, n;
    bool a_transposed, b_transposed, out_transposed;
    bool a_block, b_block;  // read a window of a larger stored matrix
    cd a_scalar, b_scalar;
    bool a_conj, b_conj;
};

// Real and complex cases are split by check_products: a case counts as complex when it conjugates
// an operand or A's scalar has an imaginary part.
const ProductCase kProducts[] = {
    {"plain", 3, 4, 5, false, false, false, false, false, 1, 1, false, false},
    {"a transposed", 3, 4, 5, true, false, false, false, false, 1, 1, false, false},
    {"both transposed", 3, 4, 2, true, true, false, false, false, 1, 1, false, false},
    {"scaled", 4, 3, 2, false, false, false, false, false, 2.5, -0.5, false, false},
    {"top-left blocks", 3, 4, 2, false, true, false, true, true, 1, 1, false, false},
    {"offset blocks, scaled", 2, 3, 4, true, false, false, true, true, -2, 0.5, false, false},
    {"transposed output", 3, 4, 5, false, true, true, false, false, 1, 1, false, false},
    {"empty inner dimension", 2, 0, 3, false, false, false, false, false, 1, 1, false, false},
    // Each layout meets both kinds of conjugated operand: one BLAS can flag, one it cannot.
    {"conjugated", 3, 4, 2, false, true, false, false, false, cd(1, 2), cd(0.5, -1), true, true},
    {"conjugated, transposed output", 3, 4, 2, true, false, true, true, false, cd(0, 1), 1, true, true},
};

template <class T>
Stored<T> make_operand(uint64_t rows, uint64_t cols, bool transposed, bool block, cd scalar, bool conj, uint64_t seed) {
    // The stored view has the logical shape, swapped for a transposed operand.
    const uint64_t vr = transposed ? cols : rows, vc = transposed ? rows : cols;
    // A block adds 2 rows and 3 columns of padding, so the view is a window of a larger matrix
    // with a longer row stride.
    Stored<T> s(vr + (block ? 2 : 0), vc + (block ? 3 : 0), seed);
    s.view_rows = vr;
    s.view_cols = vc;
    // For example m = 2, k = 3, transposed, block, seed 3: view 3 x 2, stored 5 x 5, window
    // starting at row 1, column 2.
    if (block && (seed & 1)) {  // odd seeds read an inner window, even ones the top-left block
        s.row_offset = 1;
        s.col_offset = 2;
    }
    s.transposed = transposed;
    s.conjugated = conj;
    s.scalar = scalar;
    return s;
}

template <class T>
void check_products(bool complex_cases) {
    for (const ProductCase& c : kProducts) {
        const bool is_complex_case = c.a_conj || c.b_conj || c.a_scalar.imag() != 0;
        if (is_complex_case != complex_cases) continue;
        SCOPED_TRACE(c.name);
        // Seed 3 (odd) makes A's block an inner window; B's seed 2 keeps its block at the top-left
        // corner.
        const auto a = make_operand<T>(c.m, c.k, c.a_transposed, c.a_block, c.a_scalar, c.a_conj, 1 + (c.a_block ? 2 : 0));
        const auto b = make_operand<T>(c.k, c.n, c.b_transposed, c.b_block, c.b_scalar, c.b_conj, 2);
        Stored<T> out = make_operand<T>(c.m, c.n, c.out_transposed, false, 1, false, 3);
        int acquired = 0;
        gemm(a.operand(), b.operand(), out.output(&acquired));
        // The output's acquire must run exactly once per product.
        EXPECT_EQ(acquired, 1);
        for (uint64_t i = 0; i < c.m; ++i)
            for (uint64_t j = 0; j < c.n; ++j) {
                // With k = 0 the expected product is all zeros, so the kernel must overwrite the
                // seeded output.
                cd expected = 0;
                for (uint64_t p = 0; p < c.k; ++p) expected += a.logical(i, p) * b.logical(p, j);
                // The reference sum is exact (dyadic values), so rounding it once to T must
                // reproduce the kernel bit for bit.
                EXPECT_EQ(out.logical(i, j), to_cd(from_cd<T>(expected))) << i << "," << j;
            }
    }
}

TEST(LinalgGemm, RealProductsMatchReferenceLoop) {
    check_products<float16_t>(false);
    check_products<float>(false);
    check_products<double>(false);
}

TEST(LinalgGemm, ComplexProductsApplyScalarAndConjugation) {
    check_products<std::complex<float>>(true);
    check_products<std::complex<double>>(true);
}

// A scalar that is not finite, or that makes alpha 0, is applied to each stored value: the
// NaN of inf x 0 (and for the real types of Im(s) x 0.0) shows where the element reads show it,
// and a stored inf under a zero scalar is NaN, not dropped with the product.
template <class T>
void check_scalars_applied_to_each_value() {
    constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    constexpr bool complex_type = std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>;
    const auto is_nan = [](cd z) { return std::isnan(z.real()) || std::isnan(z.imag()); };
    for (const cd scalar : {cd(inf, 0), cd(nan, 0), cd(2, inf), cd(2, nan), cd(0, 0), cd(-inf, 1)}) {
        for (const bool transposed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "scalar " << scalar << (transposed ? ", transposed" : ""));
            // An inner window of a larger stored matrix, with a stored 0 and a stored inf in it.
            auto a = make_operand<T>(3, 4, transposed, true, scalar, complex_type, 1);
            // Stored (2, 3) and (3, 4) are view elements (1, 1) and (2, 2) once the window offsets
            // 1 and 2 are taken off.
            a.data[(1 + 1) * a.cols + 2 + 1] = from_cd<T>(cd(inf, 0));
            a.data[(1 + 2) * a.cols + 2 + 2] = from_cd<T>(cd(0, 0));
            const auto b = make_operand<T>(4, 2, false, false, cd(1.5, 0), false, 2);
            Stored<T> out = make_operand<T>(3, 2, false, false, 1, false, 3);
            gemm(a.operand(), b.operand(), out.output());
            for (uint64_t i = 0; i < 3; ++i)
                for (uint64_t j = 0; j < 2; ++j) {
                    cd expected = 0;
                    for (uint64_t p = 0; p < 4; ++p) {
                        const cd x = a.logical(i, p), y = b.logical(p, j);
                        if constexpr (complex_type) {
                            // The complex product is written out part by part, so an infinite part
                            // times a zero part gives NaN by the plain formula.
                            expected += cd(x.real() * y.real() - x.imag() * y.imag(),
                                           x.real() * y.imag() + x.imag() * y.real());
                        } else {
                            expected += x.real() * y.real();
                        }
                    }
                    const cd got = out.logical(i, j);
                    // NaN never compares equal, so when a NaN is expected only NaN-ness is
                    // compared; finite or infinite results must match exactly.
                    EXPECT_EQ(is_nan(got), is_nan(expected)) << i << "," << j << ": " << got << " for " << expected;
                    if (!is_nan(expected)) {
                        EXPECT_EQ(got, to_cd(from_cd<T>(expected))) << i << "," << j;
                    }
                }
        }
    }
}

TEST(LinalgGemm, ScalarsThatCannotBeAlphaAreAppliedToEachValue) {
    check_scalars_applied_to_each_value<float16_t>();
    check_scalars_applied_to_each_value<float>();
    check_scalars_applied_to_each_value<double>();
    check_scalars_applied_to_each_value<std::complex<float>>();
    check_scalars_applied_to_each_value<std::complex<double>>();
}

TEST(LinalgGemm, HalfRoundsOnceFromFloat) {
    // 1 + 2^-11 is a binary16 tie; summed in float it stays exact and rounds to even (1.0),
    // while 1 + 2^-11 + 2^-20 must round up, which rounding each partial sum would lose.
    Stored<float16_t> a(1, 3, 0), b(3, 1, 0), out(1, 1, 0);
    // The terms 1, 2^-11 and 2^-20 are hexadecimal float literals.
    const float terms[] = {1.0f, 0x1p-11f, 0x1p-20f};
    for (int p = 0; p < 3; ++p) {
        a.data[p] = float16_t(1.0);
        b.data[p] = float16_t(static_cast<double>(terms[p]));
    }
    // 2^-20 lies below the smallest binary16 normal, 2^-14, but is a multiple of 2^-24, so it is
    // stored exactly as a subnormal.
    ASSERT_EQ(static_cast<float>(b.data[2]), 0x1p-20f);
    gemm(a.operand(), b.operand(), out.output());
    // The float sum 1 + 2^-11 + 2^-20 lies above the tie between 1 and 1 + 2^-10, so a single
    // rounding gives 1 + 2^-10.
    EXPECT_EQ(static_cast<float>(out.data[0]), 1.0f + 0x1p-10f);
}

TEST(LinalgGemm, OutputMayAliasAnOperand) {
    // A 3 x 3 matrix is both operands and the output; the copy keeps the original values for the
    // reference.
    Stored<double> a(3, 3, 4);
    const Stored<double> copy = a;
    gemm(a.operand(), a.operand(), a.output());
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 3; ++j) {
            double expected = 0;
            for (uint64_t p = 0; p < 3; ++p) expected += copy.data[i * 3 + p] * copy.data[p * 3 + j];
            // Each result must come from the original values, so no element may be overwritten
            // before every product that reads it is done.
            EXPECT_EQ(a.data[i * 3 + j], expected);
        }
}

TEST(LinalgGemm, RefusesBadShapesAndTypes) {
    Stored<double> a(2, 3, 0), b(2, 4, 0), out(2, 4, 0);
    int acquired = 0;
    // A (2 x 3) times B (2 x 4): inner dimensions differ.
    EXPECT_THROW(gemm(a.operand(), b.operand(), out.output(&acquired)), std::invalid_argument);
    Stored<double> b3(3, 4, 0), wrong_out(4, 2, 0);
    // The inner dimensions agree, but the 4 x 2 output does not match the 2 x 4 product.
    EXPECT_THROW(gemm(a.operand(), b3.operand(), wrong_out.output(&acquired)), std::invalid_argument);
    Stored<float> f(3, 4, 0);
    // Mixed element types (double and float) are refused.
    EXPECT_THROW(gemm(a.operand(), f.operand(), out.output(&acquired)), std::invalid_argument);
    std::vector<int32_t> ints(4);
    const auto i32 = MatrixOperand::from_storage(ints.data(), DataType::Int32, 2, 2, 2, 0, 0, false, false, 1);
    // Int32 operands are refused for gemm; the output has an empty acquire callable.
    EXPECT_THROW(gemm(i32, i32, MatrixOutput{DataType::Int32, 2, 2, {}}), std::invalid_argument);
    // A Bit operand is refused when the operand is built, before any kernel runs.
    EXPECT_THROW(MatrixOperand::from_storage(ints.data(), DataType::Bit, 2, 2, 2, 0, 0, false, false, 1),
                 std::invalid_argument);
    // A leading dimension of 2^31 is refused; the 16-byte buffer is never read because the call is
    // rejected.
    const auto huge = MatrixOperand::from_storage(ints.data(), DataType::Float64, 2, 1, uint64_t{1} << 31, 0, 0,
                                                  false, false, 1);
    Stored<double> col(1, 1, 0), out21(2, 1, 0);
    EXPECT_THROW(gemm(huge, col.operand(), out21.output(&acquired)), std::invalid_argument);
    EXPECT_EQ(acquired, 0);  // a refused call never touches its output
}

// A product run on a pool worker must equal the one computed on the calling thread exactly, while
// inverse on a worker throws logic_error.
TEST(LinalgGemm, PoolWorkerUsesSerialProductAndSolversRefuse) {
    quorvane::core::ThreadPool pool(1);
    Stored<double> a(3, 4, 1), b(4, 2, 2), out(3, 2, 0), expected(3, 2, 0);
    gemm(a.operand(), b.operand(), expected.output());
    pool.enqueue([&] { gemm(a.operand(), b.operand(), out.output()); }).get();
    EXPECT_EQ(out.data, expected.data);
    Stored<double> sq(2, 2, 0), inv(2, 2, 0);
    EXPECT_THROW(pool.enqueue([&] { inverse(sq.operand(), inv.output()); }).get(), std::logic_error);
}

// ---- inverse ----

template <class T>
Stored<T> from_rows(uint64_t n, std::initializer_list<double> values) {
    // Values fill the n x n matrix row by row, each cast to T.
    Stored<T> s(n, n, 0);
    std::transform(values.begin(), values.end(), s.data.begin(), [](double v) { return static_cast<T>(v); });
    return s;
}

template <class T>
void expect_inverse_of(const Stored<T>& a, const Stored<T>& inv, double tol) {
    const uint64_t n = a.logical_rows();
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < n; ++j) {
            cd sum = 0;
            for (uint64_t p = 0; p < n; ++p) sum += a.logical(i, p) * inv.logical(p, j);
            EXPECT_NEAR(sum.real(), i == j ? 1.0 : 0.0, tol) << i << "," << j;
        }
}

template <class T>
void check_inverse(double tol) {
    // Rows 4 7 2, 3 6 1, 2 5 3: the determinant is 4(18 - 5) - 7(9 - 2) + 2(15 - 12) = 9, so the
    // matrix is invertible.
    const auto base = from_rows<T>(3, {4, 7, 2, 3, 6, 1, 2, 5, 3});
    struct Case {
        const char* name;
        bool transposed;
        cd scalar;
        bool out_transposed;
    } cases[] = {{"plain", false, 1, false},
                 {"transposed, scaled", true, -2.0, false},
                 {"into a transposed output", false, 0.5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored<T> a = base;
        a.transposed = c.transposed;
        a.scalar = c.scalar;
        // Seed 9 fills the output with values that must all be overwritten.
        Stored<T> out(3, 3, 9);
        out.transposed = c.out_transposed;
        inverse(a.operand(), out.output());
        expect_inverse_of(a, out, tol);
    }
    {
        SCOPED_TRACE("into itself");
        Stored<T> a = base;
        // The output's acquire returns the operand's own storage, so inverse must finish reading
        // before it writes.
        inverse(a.operand(), a.output());
        expect_inverse_of(base, a, tol);
    }
    {
        SCOPED_TRACE("into a transposed view of itself");
        Stored<T> a = base;
        Stored<T> view = a;  // same layout, writes go to a.data below
        // The target is the operand's buffer marked transposed; the result is then copied into
        // view and read transposed for the check.
        MatrixOutput out{dtype_of<T>(), 3, 3, [&a] { return MatrixTarget{a.data.data(), 3, true}; }};
        inverse(a.operand(), out);
        view.data = a.data;
        view.transposed = true;
        expect_inverse_of(base, view, tol);
    }
}

TEST(LinalgInverse, InvertsPlainTransposedScaledAndAliased) {
    check_inverse<float>(1e-5);
    check_inverse<double>(1e-12);
}

TEST(LinalgInverse, RefusesSingularAndNonSquare) {
    // Rows 1 2 and 2 4 have determinant 0; the exact error message is part of the checked
    // behaviour.
    auto singular = from_rows<double>(2, {1, 2, 2, 4});
    Stored<double> out(2, 2, 0);
    try {
        inverse(singular.operand(), out.output());
        FAIL() << "singular matrix inverted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Matrix is singular and cannot be inverted");
    }
    Stored<double> rect(2, 3, 0), rect_out(2, 3, 0);
    EXPECT_THROW(inverse(rect.operand(), rect_out.output()), std::invalid_argument);
    Stored<float16_t> half(2, 2, 0);
    // binary16 operands are refused by inverse.
    EXPECT_THROW(inverse(half.operand(), half.output()), std::invalid_argument);
}

// ---- eigen-solvers ----

template <class T>
void check_eig(double tol) {
    // Block diagonal: a rotation (eigenvalues ±2i) and a symmetric block (eigenvalues 1, 11), read transposed.
    const auto a = [] {
        // Read transposed, the rotation block becomes 0 -2 / 2 0, still with eigenvalues ±2i; the
        // symmetric block 2 3 / 3 10 has trace 12 and determinant 11, so eigenvalues 1 and 11.
        auto s = from_rows<T>(4, {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 3, 0, 0, 3, 10});
        s.transposed = true;
        return s;
    }();
    using C = std::complex<T>;
    std::vector<C> values(4), values_only(4);
    Stored<C> vectors(4, 4, 0);
    eig(a.operand(), vector_output(values), vectors.output());
    eigvals(a.operand(), vector_output(values_only));
    // The solver's order is not fixed, so values are sorted by real part, then imaginary part:
    // -2i, 2i, 1, 11.
    const auto by_parts = [](C x, C y) { return x.real() != y.real() ? x.real() < y.real() : x.imag() < y.imag(); };
    const std::vector<cd> expected = {cd(0, -2), cd(0, 2), cd(1, 0), cd(11, 0)};
    for (auto* vals : {&values, &values_only}) {
        std::vector<C> sorted = *vals;
        std::sort(sorted.begin(), sorted.end(), by_parts);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::abs(cd(sorted[i]) - expected[i]), 0.0, tol) << i;
    }
    // Each column j must satisfy A v = λ v for its value, and have unit 2-norm.
    for (uint64_t j = 0; j < 4; ++j) {
        double norm = 0;
        for (uint64_t i = 0; i < 4; ++i) {
            cd av = 0;
            for (uint64_t p = 0; p < 4; ++p) av += a.logical(i, p) * vectors.logical(p, j);
            EXPECT_NEAR(std::abs(av - cd(values[j]) * vectors.logical(i, j)), 0.0, tol);
            norm += std::norm(vectors.logical(i, j));
        }
        EXPECT_NEAR(norm, 1.0, tol);
    }
}

TEST(LinalgEigen, EigFindsComplexPairsAndUnitVectors) {
    check_eig<float>(1e-5);
    check_eig<double>(1e-12);
}

template <class T>
void check_eigh(double tol) {
    // Only the lower triangle holds the symmetric matrix; the upper one is junk that must be ignored.
    auto a = from_rows<T>(3, {2, 999, -999, 0, 3, 999, 0, 4, 9});
    a.scalar = 2.0;
    std::vector<T> values(3), values_only(3);
    Stored<T> vectors(3, 3, 0);
    eigh(a.operand(), vector_output(values), vectors.output(), 'L');
    eigvalsh(a.operand(), vector_output(values_only), 'L');
    const double expected[] = {2, 4, 22};  // 2 · {1, 2, 11}, ascending
    for (int i = 0; i < 3; ++i) {
        // The tolerance scales with 22, the largest eigenvalue.
        EXPECT_NEAR(values[i], expected[i], tol * 22);
        EXPECT_NEAR(values_only[i], expected[i], tol * 22);
    }
    // The reference mirrors the lower triangle, so the ±999 entries never reach it either.
    const auto sym = [&](uint64_t i, uint64_t j) { return i >= j ? a.logical(i, j).real() : a.logical(j, i).real(); };
    for (uint64_t j = 0; j < 3; ++j)
        for (uint64_t i = 0; i < 3; ++i) {
            double av = 0, dot = 0;
            for (uint64_t p = 0; p < 3; ++p) {
                av += sym(i, p) * vectors.logical(p, j).real();
                // The dot product of columns i and j checks that the vectors are orthonormal.
                dot += vectors.logical(p, i).real() * vectors.logical(p, j).real();
            }
            EXPECT_NEAR(av, values[j] * vectors.logical(i, j).real(), tol * 22);
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, tol);
        }
}

TEST(LinalgEigen, EighReadsOnlyTheLowerTriangleAscending) {
    check_eigh<float>(1e-5);
    check_eigh<double>(1e-12);
}

// The eigenvectors land in the destination whatever its layout: plain (solved in place and
// transposed there), transposed, a window with a longer row stride, or the operand itself
// (solved in a scratch copy).
TEST(LinalgEigen, EighVectorsInEveryDestinationLayout) {
    const uint64_t n = 70;  // not a multiple of the transpose tile
    Stored<double> a(n, n, 5);
    for (uint64_t i = 0; i < n; ++i) a.data[i * n + i] += static_cast<double>(i);  // distinct values
    const auto sym = [&](uint64_t i, uint64_t j) { return i >= j ? a.logical(i, j).real() : a.logical(j, i).real(); };
    std::vector<double> reference_values(n);
    // Values from eigvalsh are the reference each eigh call must reproduce.
    eigvalsh(a.operand(), vector_output(reference_values), 'L');

    // wide is 79 x 83 with a 70 x 70 window at row 4, column 7; alias is a copy of a, used both as
    // the operand and as the destination.
    Stored<double> plain(n, n, 0), transposed(n, n, 0), wide(n + 9, n + 13, 0), alias = a;
    transposed.transposed = true;
    wide.view_rows = wide.view_cols = n;
    wide.row_offset = 4;
    wide.col_offset = 7;
    Stored<double>* destinations[] = {&plain, &transposed, &wide, &alias};
    const char* names[] = {"plain", "transposed", "window", "operand itself"};
    for (int d = 0; d < 4; ++d) {
        SCOPED_TRACE(names[d]);
        Stored<double>& out = *destinations[d];
        std::vector<double> values(n);
        const MatrixOperand operand = d == 3 ? alias.operand() : a.operand();
        eigh(operand, vector_output(values), out.output(), 'L');
        for (uint64_t j = 0; j < n; ++j) {
            EXPECT_NEAR(values[j], reference_values[j], 1e-10);
            for (uint64_t i = 0; i < n; ++i) {
                double av = 0, dot = 0;
                for (uint64_t p = 0; p < n; ++p) {
                    av += sym(i, p) * out.logical(p, j).real();
                    dot += out.logical(p, i).real() * out.logical(p, j).real();
                }
                ASSERT_NEAR(av, values[j] * out.logical(i, j).real(), 1e-9) << i << ", " << j;
                ASSERT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-12) << i << ", " << j;
            }
        }
    }
    // Built with the same shape and seed, so it holds wide's original contents for the comparison
    // outside the window.
    const Stored<double> untouched(n + 9, n + 13, 0);
    for (uint64_t r = 0; r < wide.rows; ++r) {  // outside the window nothing changed
        for (uint64_t c = 0; c < wide.cols; ++c) {
            if (r < 4 || r >= 4 + n || c < 7 || c >= 7 + n) {
                EXPECT_EQ(wide.data[r * wide.cols + c], untouched.data[r * wide.cols + c]);
            }
        }
    }
}

TEST(LinalgEigen, RefusesNonSquareAndMismatchedOutputs) {
    Stored<double> rect(2, 3, 0);
    std::vector<std::complex<double>> cvals(2);
    std::vector<double> vals(2);
    Stored<std::complex<double>> cvecs(2, 3, 0);
    Stored<double> vecs(2, 3, 0);
    // The vectors destination is 2 x 3 as well, but the rectangular operand alone is reason to
    // refuse.
    EXPECT_THROW(eig(rect.operand(), vector_output(cvals), cvecs.output()), std::invalid_argument);
    EXPECT_THROW(eigvals(rect.operand(), vector_output(cvals)), std::invalid_argument);
    EXPECT_THROW(eigh(rect.operand(), vector_output(vals), vecs.output(), 'L'), std::invalid_argument);
    EXPECT_THROW(eigvalsh(rect.operand(), vector_output(vals), 'L'), std::invalid_argument);
    Stored<double> sq(2, 2, 0);
    std::vector<double> three(3);
    // A 2 x 2 operand needs exactly 2 values; a length of 3 is refused.
    EXPECT_THROW(eigvalsh(sq.operand(), vector_output(three), 'L'), std::invalid_argument);
    // Only 'L' appears as an accepted triangle flag here; 'X' is refused.
    EXPECT_THROW(eigvalsh(sq.operand(), vector_output(vals), 'X'), std::invalid_argument);
    EXPECT_THROW(eigvals(sq.operand(), vector_output(vals)), std::invalid_argument);  // values must be complex
}

}  // namespace
