// norm and sum against a plain reference over the virtual element reads, for every layout
// with a direct path, through views, scalars and conjugation, and at the edges of double range.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/reductions.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "quorvane/unit_vector.hpp"
#include "support.hpp"

using quorvane::DenseMatrix;
using quorvane::float16_t;
using quorvane::MatrixBase;
using quorvane::TriangularMatrix;
using quorvane::VectorBase;
using cd = std::complex<double>;
using cld = std::complex<long double>;

namespace {

struct Reference {
    long double norm;
    cld sum;
};

Reference reference(const MatrixBase& m) {
    Reference r{0.0L, {0.0L, 0.0L}};
    for (uint64_t i = 0; i < m.rows(); ++i)
        for (uint64_t j = 0; j < m.cols(); ++j) {
            const cd z = m.get_element_as_complex(i, j);
            r.sum += cld(z.real(), z.imag());
            r.norm += static_cast<long double>(z.real()) * z.real() + static_cast<long double>(z.imag()) * z.imag();
        }
    r.norm = std::sqrt(r.norm);
    return r;
}

Reference reference(const VectorBase& v) {
    Reference r{0.0L, {0.0L, 0.0L}};
    for (uint64_t i = 0; i < v.size(); ++i) {
        const cd z = v.get_element_as_complex(i);
        r.sum += cld(z.real(), z.imag());
        r.norm += static_cast<long double>(z.real()) * z.real() + static_cast<long double>(z.imag()) * z.imag();
    }
    r.norm = std::sqrt(r.norm);
    return r;
}

// Within a few units in the last place of the larger of the value and `scale`.
void expect_close(long double expected, double actual, long double scale) {
    EXPECT_LE(std::fabs(expected - actual), 8 * std::numeric_limits<double>::epsilon() * std::max(scale, std::fabs(expected)))
        << "expected " << static_cast<double>(expected) << " got " << actual;
}

uint64_t count_of(const MatrixBase& m) { return m.rows() * m.cols(); }
uint64_t count_of(const VectorBase& v) { return v.size(); }

template <class Object>
void expect_matches_reference(const Object& object) {
    const Reference r = reference(object);
    const cd s = quorvane::sum(object);
    // The sum's error scale is the norm-like magnitude of what was added, not the result.
    const long double scale = r.norm * 64;
    expect_close(r.sum.real(), s.real(), scale);
    expect_close(r.sum.imag(), s.imag(), scale);
    // Squares are added plainly (only scaled): an error of up to one rounding per element.
    const double norm = quorvane::norm(object);
    EXPECT_LE(std::fabs(r.norm - norm), (count_of(object) + 8) * std::numeric_limits<double>::epsilon() * r.norm)
        << "expected " << static_cast<double>(r.norm) << " got " << norm;
}

// Varied values, negative ones where the type has them, fractions for the floating types.
template <class T>
T value_at(uint64_t i, uint64_t j) {
    const double x = static_cast<double>((i * 7 + j * 3) % 23);
    if constexpr (quorvane::ComplexElement<T>) {
        return quorvane::scalar::from_complex_double<T>({(x - 11) / 3, static_cast<double>((i + 2 * j) % 5)});
    } else if constexpr (!std::is_integral_v<T>) {
        return quorvane::scalar::from_double<T>((x - 11) / 3);
    } else if constexpr (std::is_unsigned_v<T>) {
        return quorvane::scalar::from_double<T>(x);
    } else {
        return quorvane::scalar::from_double<T>(x - 11);
    }
}

template <class T>
std::unique_ptr<DenseMatrix<T>> filled(uint64_t rows, uint64_t cols) {
    auto m = std::make_unique<DenseMatrix<T>>(rows, cols);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) m->set(i, j, value_at<T>(i, j));
    return m;
}

template <class T>
class DenseReductions : public ::testing::Test {};
TYPED_TEST_SUITE(DenseReductions, quorvane::test::DenseTypes);

TYPED_TEST(DenseReductions, PlainViewsScalarsAndConjugation) {
    using T = TypeParam;
    auto m = filled<T>(9, 13);
    // A window (2..7) x (3..11) of the stored matrix, then the same window transposed.
    DenseMatrix<T> window(5, 8, m->shared_mapper(), 9, 13, 2, 3, 0, cd(1.0, 0.0), false, false, false);
    DenseMatrix<T> window_t(5, 8, m->shared_mapper(), 9, 13, 2, 3, 0, cd(-0.5, 2.0), true, true, false);
    const std::unique_ptr<MatrixBase> scaled = m->multiply_scalar(cd(2.0, -1.0), "");
    const std::unique_ptr<MatrixBase> transposed = m->transpose("");
    const std::vector<const MatrixBase*> objects{m.get(), &window, &window_t, scaled.get(), transposed.get()};
    for (const MatrixBase* object : objects) {
        SCOPED_TRACE(object->rows());
        expect_matches_reference(*object);
    }
}

TYPED_TEST(DenseReductions, ManyBlocksAcrossWorkers) {
    using T = TypeParam;
    auto m = filled<T>(301, 257);  // more than one block of elements
    DenseMatrix<T> window(300, 200, m->shared_mapper(), 301, 257, 1, 50, 0, cd(1.0, 0.0), false, false, false);
    expect_matches_reference(*m);
    expect_matches_reference(window);
    // The result does not depend on how the blocks were spread over the workers.
    const uint64_t threads = quorvane::core::ThreadPool::get_num_threads();
    const cd many = quorvane::sum(*m);
    const double many_norm = quorvane::norm(*m);
    quorvane::core::ThreadPool::set_num_threads(1);
    EXPECT_EQ(many, quorvane::sum(*m));
    EXPECT_EQ(many_norm, quorvane::norm(*m));
    quorvane::core::ThreadPool::set_num_threads(threads);
}

TYPED_TEST(DenseReductions, Vectors) {
    using T = TypeParam;
    quorvane::DenseVector<T> v(1000);
    for (uint64_t i = 0; i < v.size(); ++i) v.set(i, value_at<T>(i, i / 7));
    expect_matches_reference(v);
    v.set_scalar(cd(-1.5, 0.25));
    v.set_conjugated(true);
    expect_matches_reference(v);
}

// Every structured layout with its own scalar rule: a complex scalar and the conjugated flag
// on each, which some classes apply and others ignore.
TEST(Reductions, StructuredMatrices) {
    const uint64_t n = 150;  // more than one block of packed rows
    std::vector<std::unique_ptr<MatrixBase>> objects;
    for (bool diagonal : {false, true}) {
        auto t = std::make_unique<quorvane::TriangularMatrix<double>>(n, "", diagonal);
        auto ti = std::make_unique<quorvane::TriangularMatrix<int32_t>>(n, "", diagonal);
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = i + (diagonal ? 0 : 1); j < n; ++j) {
                t->set(i, j, (double(i) - double(j) / 3) / 7);
                ti->set(i, j, static_cast<int32_t>(i * 31 + j) - 2000);
            }
        objects.push_back(std::move(t));
        objects.push_back(std::move(ti));
    }
    auto sym = std::make_unique<quorvane::SymmetricMatrix<double>>(n);
    auto anti = std::make_unique<quorvane::AntiSymmetricMatrix<double>>(n);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i; j < n; ++j) {
            sym->set(i, j, double(i * j % 17) - 8.5);
            if (j > i) anti->set(i, j, double(i + 2 * j) / 9);
        }
    objects.push_back(std::move(sym));
    objects.push_back(std::move(anti));
    auto diagonal = std::make_unique<quorvane::DiagonalMatrix<double>>(n);
    for (uint64_t i = 0; i < n; ++i) diagonal->set(i, i, double(i) - 70.25);
    objects.push_back(std::move(diagonal));
    objects.push_back(std::make_unique<quorvane::IdentityMatrix<double>>(7, 12));
    auto half = std::make_unique<quorvane::ComplexFloat16Matrix>(20, 30);
    for (uint64_t i = 0; i < 20; ++i)
        for (uint64_t j = 0; j < 30; ++j) half->set(i, j, cd(double(i) - 9.5, double(j) / 4));
    objects.push_back(std::move(half));

    const size_t count = objects.size();
    for (size_t k = 0; k < count; ++k) objects.push_back(objects[k]->transpose(""));
    for (auto& object : objects) {
        SCOPED_TRACE(static_cast<int>(object->get_matrix_type()));
        expect_matches_reference(*object);
        object->set_scalar(cd(-0.75, 2.5));
        object->set_conjugated(true);
        expect_matches_reference(*object);
    }
}

TEST(Reductions, StructuredVectors) {
    quorvane::ComplexFloat16Vector half(300);
    for (uint64_t i = 0; i < 300; ++i) half.set(i, cd(double(i) / 8 - 10, 3.0 - double(i % 7)));
    quorvane::UnitVector unit(40, 17);
    for (VectorBase* v : std::vector<VectorBase*>{&half, &unit}) {
        expect_matches_reference(*v);
        v->set_scalar(cd(3.0, -4.0));
        v->set_conjugated(true);
        expect_matches_reference(*v);
    }
}

// Identity and unit vectors have no element storage: their shape may be far too large to visit.
TEST(Reductions, ShapesWithoutStorageAreNeverVisited) {
    const uint64_t big = uint64_t{1} << 40;
    quorvane::IdentityMatrix<double> identity(big, big * 2);
    identity.set_scalar(cd(2.0, 3.0));
    EXPECT_EQ(quorvane::sum(identity), cd(std::ldexp(2.0, 40), 0.0));
    EXPECT_EQ(quorvane::norm(identity), std::ldexp(2.0, 20));
    quorvane::UnitVector unit(big, big - 1);
    unit.set_scalar(cd(-5.0, 1.0));
    EXPECT_EQ(quorvane::sum(unit), cd(-5.0, 0.0));
    EXPECT_EQ(quorvane::norm(unit), 5.0);
}

TEST(Reductions, EmptyMatrixIsZero) {
    DenseMatrix<double> m(0, 5);
    EXPECT_EQ(quorvane::sum(m), cd(0.0, 0.0));
    EXPECT_EQ(quorvane::norm(m), 0.0);
}

TEST(Reductions, IntegerSumsAreExact) {
    DenseMatrix<int64_t> m(1, 3);
    // 2^62 + 2^62 - 2^62 overflows int64 on the way; rounding through double would lose the 1.
    m.set(0, 0, int64_t{1} << 62);
    m.set(0, 1, (int64_t{1} << 62));
    m.set(0, 2, -(int64_t{1} << 62) + 1);
    EXPECT_EQ(quorvane::sum(m), cd(std::ldexp(1.0, 62) + 1.0 - 1.0 + 0.0, 0.0));
    DenseMatrix<uint64_t> u(2, 2);
    u.fill(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(quorvane::sum(u).real(), static_cast<double>(static_cast<unsigned __int128>(UINT64_MAX) * 4));
}

TEST(Reductions, CompensatedSumKeepsSmallTerms) {
    // 1 + 1e-16 * 1000 - 1: a naive left-to-right double sum gives 0.
    DenseMatrix<double> m(1, 1002);
    m.set(0, 0, 1.0);
    for (uint64_t j = 1; j <= 1000; ++j) m.set(0, j, 1e-16);
    m.set(0, 1001, -1.0);
    EXPECT_NEAR(quorvane::sum(m).real(), 1e-13, 1e-25);
}

TEST(Reductions, NormNeitherOverflowsNorUnderflows) {
    struct Case {
        double element, scalar;
    };
    for (const Case c : {Case{1e300, 1.0}, Case{1e-300, 1.0}, Case{3e-320, 1.0}, Case{1e200, 1e100}}) {
        DenseMatrix<double> m(4, 4);
        m.fill(c.element);
        const std::unique_ptr<MatrixBase> scaled = m.multiply_scalar(c.scalar, "");
        EXPECT_NEAR(quorvane::norm(*scaled) / (4 * c.element * c.scalar), 1.0, 1e-6) << c.element;
    }
    // Huge and tiny and ordinary together: the ordinary ones vanish next to the huge one.
    DenseMatrix<double> mixed(1, 3);
    mixed.set(0, 0, 1e300);
    mixed.set(0, 1, 1.0);
    mixed.set(0, 2, 1e-300);
    EXPECT_DOUBLE_EQ(quorvane::norm(mixed), 1e300);
}

TEST(Reductions, NonFiniteValuesAndScalars) {
    const double inf = std::numeric_limits<double>::infinity();
    DenseMatrix<double> m(2, 2);
    m.set(0, 0, inf);
    EXPECT_EQ(quorvane::norm(m), inf);
    EXPECT_EQ(quorvane::sum(m).real(), inf);
    m.set(1, 1, std::nan(""));
    EXPECT_TRUE(std::isnan(quorvane::norm(m)));
    EXPECT_TRUE(std::isnan(quorvane::sum(m).real()));
    // An infinite scalar turns the stored zeros into NaN, as the element reads do.
    DenseMatrix<double> zeros(2, 2);
    zeros.set(0, 0, 1.0);
    const std::unique_ptr<MatrixBase> scaled = zeros.multiply_scalar(inf, "");
    EXPECT_TRUE(std::isnan(quorvane::sum(*scaled).real()));
    EXPECT_TRUE(std::isnan(quorvane::norm(*scaled)));
}

TEST(Reductions, BitContainers) {
    auto dense = DenseMatrix<bool>::random(70, 130, 0.3, "", 7);
    DenseMatrix<bool> window(40, 70, dense->shared_mapper(), 70, 130, 5, 33, 0, cd(1.0, 0.0), false, false, false);
    const std::unique_ptr<MatrixBase> scaled = dense->multiply_scalar(cd(0.5, 1.5), "");
    auto triangle = TriangularMatrix<bool>::random(100, 0.4, "", 11);
    const std::unique_ptr<MatrixBase> triangle_t = triangle->transpose("");
    const std::vector<const MatrixBase*> objects{dense.get(), &window, scaled.get(), triangle.get(), triangle_t.get()};
    for (const MatrixBase* object : objects) {
        SCOPED_TRACE(object->cols());
        expect_matches_reference(*object);
    }
    quorvane::DenseVector<bool> bits(200);
    for (uint64_t i = 0; i < 200; i += 3) bits.set(i, true);
    expect_matches_reference(bits);
    bits.set_scalar(cd(0.0, -2.0));
    bits.set_conjugated(true);
    expect_matches_reference(bits);
}

// Ones in every bit no element owns, as a file written elsewhere may hold them, are never
// counted: row ends of bit matrices and vectors, and the words of a triangle's rows on or below
// the diagonal and past the last column, in triangles that split over the pool.
TEST(Reductions, BitPaddingIsNeverCounted) {
    using quorvane::core::last_word_mask;
    std::vector<std::unique_ptr<MatrixBase>> objects;
    // Rows of one word, of a few, of one word-full and of many, in one block and in several.
    for (const auto& [rows, cols] :
         {std::pair<uint64_t, uint64_t>{3, 5}, {70, 130}, {9, 64}, {70000, 5}, {40, 20001}, {300, 20001}}) {
        auto dense = DenseMatrix<bool>::random(rows, cols, 0.3, "", 7);
        const uint64_t stride = dense->stride_words();
        for (uint64_t r = 0; r < rows; ++r) dense->data()[r * stride + stride - 1] |= ~last_word_mask(cols);
        objects.push_back(std::move(dense));
    }
    for (uint64_t n : {3, 64, 65, 3000}) {
        auto triangle = TriangularMatrix<bool>::random(n, 0.3, "", 5);
        const uint64_t* offsets = triangle->row_word_offsets();
        for (uint64_t i = 0; i + 1 < n; ++i) {
            triangle->data()[offsets[i]] |= ~quorvane::core::triangular_bits::first_word_mask(i);
            triangle->data()[offsets[i + 1] - 1] |= ~last_word_mask(n);
        }
        objects.push_back(std::move(triangle));
    }
    const size_t count = objects.size();
    for (size_t k = 0; k < count; ++k) objects.push_back(objects[k]->transpose(""));
    for (const auto& object : objects) {
        SCOPED_TRACE(::testing::Message() << object->rows() << " x " << object->cols());
        expect_matches_reference(*object);
    }
    for (uint64_t n : {5, 64, 200}) {
        quorvane::DenseVector<bool> bits(n);
        for (uint64_t i = 0; i < n; i += 3) bits.set(i, true);
        bits.data()[(n - 1) / 64] |= ~last_word_mask(n);
        expect_matches_reference(bits);
    }
}

// Windows whose column bounds fall inside one word, on word edges and across several words,
// each row's first and last word trimmed; and a triangle large enough to split over the pool.
TEST(Reductions, BitWindowsAndLargeTriangles) {
    auto dense = DenseMatrix<bool>::random(90, 300, 0.5, "", 21);
    const uint64_t column_ranges[][2] = {{0, 300}, {0, 64}, {64, 128}, {1, 63}, {3, 5}, {63, 65}, {10, 200}, {128, 300},
                                         {299, 300}, {5, 5}};
    for (const auto& range : column_ranges) {
        SCOPED_TRACE(::testing::Message() << "columns " << range[0] << ".." << range[1]);
        DenseMatrix<bool> window(80, range[1] - range[0], dense->shared_mapper(), 90, 300, 7, range[0], 0,
                                 cd(1.0, 0.0), false, false, false);
        expect_matches_reference(window);
    }
    auto triangle = TriangularMatrix<bool>::random(3000, 0.3, "", 5);
    const Reference expected = reference(*triangle);
    for (uint64_t threads : {1, 2, 8}) {
        quorvane::core::ThreadPool::set_num_threads(threads);
        EXPECT_EQ(quorvane::sum(*triangle), cd(static_cast<double>(expected.sum.real()), 0.0));
    }
    quorvane::core::ThreadPool::set_num_threads(0);
}

}  // namespace
