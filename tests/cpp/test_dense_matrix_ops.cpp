// Dense matrix operations: scaled element reads, scaling and transposition views, add_scalar
// and bitwise_not on plain storage (parallel kernels) and on views (element loop), identity.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "quorvane/dense_matrix.hpp"
#include "support.hpp"

using quorvane::DenseMatrix;
using quorvane::float16_t;
using quorvane::MatrixBase;
using quorvane::test::as_dense;
using quorvane::test::same_bits;
using quorvane::test::val;
using quorvane::test::view_of;
using cd = std::complex<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Slot 2 returns the stored bits when the scalar is exactly 1 (either sign of zero imaginary
// part); otherwise the real part of the plain product, so an infinite imaginary part gives NaN.
// Slot 3 applies the scalar by the plain formula, then the conjugation.
TEST(DenseScaledReads, RealAndComplexReadsOfAFloat64Element) {
    struct Case {
        double stored;
        cd scalar;
        bool conjugated;
        double as_double;
        cd as_complex;
    };
    const Case cases[] = {
        {-0.0, {1.0, 0.0}, false, -0.0, {-0.0, 0.0}},
        {-0.0, {1.0, -0.0}, false, -0.0, {-0.0, 0.0}},
        {3.0, {2.0, 0.0}, false, 6.0, {6.0, 0.0}},
        {3.0, {2.0, kInf}, false, kNaN, {kNaN, kInf}},
        {3.0, {1.0, 0.0}, true, 3.0, {3.0, -0.0}},
        {3.0, {0.0, 1.0}, true, 0.0, {0.0, -3.0}},
    };
    for (const Case& c : cases) {
        DenseMatrix<double> m(1, 1);
        m.set(0, 0, c.stored);
        m.set_scalar(c.scalar);
        m.set_conjugated(c.conjugated);
        const double d = m.get_element_as_double(0, 0);
        const cd z = m.get_element_as_complex(0, 0);
        if (std::isnan(c.as_double)) EXPECT_TRUE(std::isnan(d));
        else EXPECT_TRUE(same_bits(d, c.as_double)) << c.stored << " " << c.scalar << " -> " << d;
        EXPECT_TRUE(std::isnan(c.as_complex.real()) ? std::isnan(z.real()) : same_bits(z.real(), c.as_complex.real()));
        EXPECT_TRUE(same_bits(z.imag(), c.as_complex.imag())) << c.stored << " " << c.scalar << " -> " << z;
    }
}

TEST(DenseScaledReads, ComplexMatricesRefuseRealReadsAndConjugateComplexOnes) {
    DenseMatrix<std::complex<float>> m(1, 1);
    m.set(0, 0, {1.5f, -2.0f});
    m.set_conjugated(true);
    try {
        m.get_element_as_double(5, 5);  // refused before the indices are looked at
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Complex matrix does not support get_element_as_double; use get_element_as_complex");
    }
    EXPECT_EQ(m.get_element_as_complex(0, 0), cd(1.5, 2.0));
    m.set_scalar({0.0, 1.0});
    EXPECT_EQ(m.get_element_as_complex(0, 0), cd(2.0, -1.5));
}

TEST(DenseScaledReads, StoresAreRawAndConverted) {
    DenseMatrix<int8_t> i8(1, 1);
    i8.set_element_as_double(0, 0, 300.7);
    EXPECT_EQ(i8.get(0, 0), 44);
    DenseMatrix<uint8_t> u8(1, 1);
    u8.set_scalar({2.0, 0.0});
    u8.set_element_as_double(0, 0, -1.5);
    EXPECT_EQ(u8.get(0, 0), 255);
    EXPECT_EQ(u8.get_element_as_double(0, 0), 510.0);
}

// Scaling and transposition are views: same mapper, no element touched.
TEST(DenseViews, ScalingAndTranspositionShareStorage) {
    DenseMatrix<double> m(2, 3);
    for (uint64_t k = 0; k < 6; ++k) m.data()[k] = static_cast<double>(k + 1);
    m.set_seed(77);
    m.set_temporary(true);
    const auto* mapper = m.shared_mapper().get();

    auto t = m.transpose("");
    auto scaled_t = t->multiply_scalar(2.0, "ignored");
    EXPECT_EQ(scaled_t->shared_mapper().get(), mapper);
    EXPECT_EQ(scaled_t->rows(), 3u);
    EXPECT_EQ(scaled_t->cols(), 2u);
    EXPECT_TRUE(scaled_t->is_temporary());
    EXPECT_EQ(scaled_t->get_seed(), 77u);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 2; ++j)
            EXPECT_EQ(scaled_t->get_element_as_double(i, j), 2.0 * m.get_element_as_double(j, i));

    struct ScaleCase {
        cd before;
        cd factor;
        cd after;
    };
    const ScaleCase cases[] = {{{0.0, 1.0}, {2.0, 0.0}, {0.0, 2.0}}, {{1.0, 0.0}, {0.0, 1.0}, {0.0, 1.0}},
                               {{1.0, 2.0}, {3.0, -1.0}, {5.0, 5.0}}};
    for (const ScaleCase& c : cases) {
        m.set_scalar(c.before);
        EXPECT_EQ(m.multiply_scalar(c.factor, "")->get_scalar(), c.after);
    }
    m.set_scalar({1.0, 0.0});
    const int64_t big = (int64_t{1} << 53) + 1;
    EXPECT_EQ(m.multiply_scalar(big, "")->get_scalar(), cd(9007199254740992.0, 0.0));

    // Transposing an offset view twice gives back its fields.
    auto sub = view_of(m, 1, 3, 1, 0, false);
    auto sub_t = sub->transpose("");
    EXPECT_EQ(sub_t->rows(), 3u);
    EXPECT_EQ(as_dense<double>(sub_t).get(2, 0), sub->get(0, 2));
    auto back = sub_t->transpose("");
    EXPECT_FALSE(back->is_transposed());
    EXPECT_EQ(back->row_offset(), 1u);
    EXPECT_EQ(back->logical_rows(), 1u);
    EXPECT_EQ(back->logical_cols(), 3u);
}

// add_scalar stores the same value on plain storage (parallel kernel) and through a view
// (element loop), except float32, whose kernel works in float. Each case runs both paths.
template <class T>
void expect_add(T v, cd scalar, double x, T expected_plain, T expected_view) {
    DenseMatrix<T> plain(1, 1);
    plain.set(0, 0, v);
    plain.set_scalar(scalar);
    DenseMatrix<T> stored(1, 2);
    stored.set(0, 1, v);
    stored.set_scalar(scalar);
    auto view = view_of(stored, 1, 1, 0, 1, false);
    const T got_plain = as_dense<T>(plain.add_scalar(x, "")).get(0, 0);
    const T got_view = as_dense<T>(view->add_scalar(x, "")).get(0, 0);
    EXPECT_TRUE(same_bits(got_plain, expected_plain)) << typeid(T).name() << " plain, x = " << x;
    EXPECT_TRUE(same_bits(got_view, expected_view)) << typeid(T).name() << " view, x = " << x;
}

template <class T>
void expect_add(T v, cd scalar, double x, T expected) {
    expect_add(v, scalar, x, expected, expected);
}

TEST(DenseAddScalar, StoreRuleAndRoundingTable) {
    const cd one{1.0, 0.0};
    expect_add<int8_t>(100, one, 200.0, 44);
    expect_add<int8_t>(120, one, 10.0, -126);
    expect_add<uint8_t>(0, one, -1.0, 255);
    expect_add<int16_t>(0, one, 1e10, 0);
    expect_add<int32_t>(0, one, 3e9, INT32_MIN);
    expect_add<uint32_t>(4000000000u, one, 1e9, 705032704u);
    expect_add<uint64_t>(0, one, -1.0, UINT64_MAX);
    expect_add<uint64_t>(0, one, 2e19, uint64_t{1} << 63);
    expect_add<int64_t>(0, one, kNaN, INT64_MIN);
    expect_add<int64_t>((int64_t{1} << 53) + 1, one, 0.0, int64_t{1} << 53);
    expect_add<int32_t>(5, {2.0, 7.0}, 1.0, 11);  // the imaginary part plays no part
    expect_add<double>(2.0, {2.0, 5.0}, 0.5, 4.5);
    // float16: rounded to float, then to half; 1 + 2^-11 is a half tie, and the double just
    // above it rounds to that float first.
    const float16_t h_one(uint16_t{0x3C00});
    expect_add<float16_t>(h_one, one, std::ldexp(1.0, -11), h_one);
    expect_add<float16_t>(h_one, one, std::ldexp(1.0, -11) + std::ldexp(1.0, -40), h_one);
    expect_add<float16_t>(h_one, one, 3 * std::ldexp(1.0, -11), float16_t(uint16_t{0x3C02}));
    // float32: float arithmetic on plain storage, double then one rounding through a view.
    expect_add<float>(2.0f, {0.3, 0.0}, 0.1, 0.7000000476837158f, 0.699999988079071f);
    expect_add<std::complex<double>>({1.0, 2.0}, {0.0, 1.0}, 3.0, {1.0, 1.0});
    expect_add<std::complex<double>>({-1.0, -0.0}, one, 0.0, {-1.0, 0.0});
    expect_add<std::complex<float>>({1.0f, 2.0f}, {0.0, 1.0}, 3.0, {1.0f, 1.0f});
    expect_add<std::complex<float>>({-1.0f, -0.0f}, one, 0.0, {-1.0f, 0.0f});
}

TEST(DenseAddScalar, ResultShapeAndAttributes) {
    DenseMatrix<int32_t> m(2, 3);
    for (uint64_t k = 0; k < 6; ++k) m.data()[k] = static_cast<int32_t>(k);
    m.set_seed(9);
    m.set_scalar({2.0, 0.0});
    auto t = m.transpose("");
    auto r = t->add_scalar(int64_t{1}, "");
    auto& rd = as_dense<int32_t>(r);
    EXPECT_EQ(rd.rows(), 3u);
    EXPECT_EQ(rd.cols(), 2u);
    EXPECT_FALSE(rd.is_transposed());
    EXPECT_EQ(rd.get_scalar(), cd(1.0, 0.0));
    EXPECT_EQ(rd.get_seed(), 9u);
    EXPECT_TRUE(rd.is_temporary());
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 2; ++j) EXPECT_EQ(rd.get(i, j), 2 * m.get(j, i) + 1);
    EXPECT_NE(rd.shared_mapper(), m.shared_mapper());

    // Conjugated complex source: the result keeps the flag, so it reads source + x.
    DenseMatrix<std::complex<double>> c(1, 1);
    c.set(0, 0, {1.0, 2.0});
    c.set_conjugated(true);
    auto rc = c.add_scalar(3.0, "");
    EXPECT_TRUE(rc->is_conjugated());
    EXPECT_EQ(rc->get_element_as_complex(0, 0), cd(4.0, -2.0));
}

TEST(DenseBitwiseNot, TableAndScalarCarriedOver) {
    auto invert = [](auto v, bool through_view) {
        using T = decltype(v);
        DenseMatrix<T> m(1, 2);
        m.set(0, 1, v);
        auto source = through_view ? view_of(m, 1, 1, 0, 1, false) : view_of(m, 1, 2, 0, 0, false);
        auto r = source->bitwise_not("");
        return r->get(0, through_view ? 0 : 1);
    };
    for (bool through_view : {false, true}) {
        EXPECT_EQ(invert(uint8_t{255}, through_view), 0);
        EXPECT_EQ(invert(int8_t{0}, through_view), -1);
        EXPECT_EQ(invert(uint16_t{0}, through_view), 65535);
        EXPECT_EQ(invert(int32_t{0}, through_view), -1);
        EXPECT_EQ(invert(int64_t{-1}, through_view), 0);
        EXPECT_EQ(invert(uint64_t{0}, through_view), UINT64_MAX);
    }
    DenseMatrix<int16_t> m(1, 1);
    m.set(0, 0, 4);
    m.set_scalar({2.0, 0.0});
    auto r = m.bitwise_not("");
    EXPECT_EQ(r->get_scalar(), cd(2.0, 0.0));
    EXPECT_EQ(r->get_element_as_double(0, 0), -10.0);
}

// The parallel kernels over many chunks agree with the element loop, position by position: the
// loop runs on the transposed view, whose result is the transpose of the plain one. Not float:
// its kernel computes in float and its element loop in double.
template <class T>
class DenseKernelsAgree : public ::testing::Test {};
TYPED_TEST_SUITE(DenseKernelsAgree, quorvane::test::DenseTypesWithout<float>);

TYPED_TEST(DenseKernelsAgree, PlainAndViewPathsMatch) {
    using T = TypeParam;
    constexpr uint64_t R = 37, C = 29;
    DenseMatrix<T> m(R, C);
    for (uint64_t k = 0; k < R * C; ++k) {
        const double x = static_cast<double>(static_cast<int64_t>(k * 2654435761u % 2001) - 1000) * 0.37;
        if constexpr (quorvane::ComplexElement<T>) m.data()[k] = T(x, -0.5 * x);
        else m.data()[k] = val<T>(x);
    }
    m.set_scalar({1.25, 0.5});
    auto t = m.transpose("");
    auto plain = m.add_scalar(-3.75, "");
    auto looped = t->add_scalar(-3.75, "");
    for (uint64_t i = 0; i < R; ++i)
        for (uint64_t j = 0; j < C; ++j)
            ASSERT_TRUE(same_bits(as_dense<T>(plain).get(i, j), as_dense<T>(looped).get(j, i))) << i << "," << j;

    if constexpr (quorvane::IntegerElement<T>) {
        auto inv = m.bitwise_not("");
        auto inv_t = as_dense<T>(t).bitwise_not("");
        for (uint64_t i = 0; i < R; ++i)
            for (uint64_t j = 0; j < C; ++j) {
                ASSERT_EQ(inv->get(i, j), static_cast<T>(~m.get(i, j)));
                ASSERT_EQ(inv_t->get(j, i), inv->get(i, j));
            }
    }
}

// Parallel fill copies the pattern bit for bit: NaN payloads, signalling NaNs, negative zero.
TEST(DenseFill, KeepsBitPatternsOnThePlainPath) {
    DenseMatrix<double> d(100, 100);
    const double snan = std::bit_cast<double>(uint64_t{0x7FF0000000000123});
    d.fill(snan);
    for (uint64_t k = 0; k < 10000; ++k) ASSERT_EQ(std::bit_cast<uint64_t>(d.data()[k]), 0x7FF0000000000123u);
    d.fill(-0.0);
    EXPECT_TRUE(std::signbit(d.get(99, 99)));
    DenseMatrix<float16_t> h(50, 40);
    h.fill(float16_t(uint16_t{0x7D00}));
    for (uint64_t k = 0; k < 2000; ++k) ASSERT_EQ(h.data()[k].bits, 0x7D00);
}

// Large fills stream past the caches, by word width: the same bits must land everywhere.
template <class T>
void expect_large_fill(T value) {
    const uint64_t cols = 1024, rows = quorvane::kStreamingFillBytes / sizeof(T) / cols;
    DenseMatrix<T> m(rows, cols);
    m.fill(value);
    const T* d = m.data();
    for (uint64_t k = 0; k < rows * cols; ++k) ASSERT_TRUE(same_bits(d[k], value)) << k;
}

TEST(DenseFill, LargeFillsKeepBitPatterns) {
    expect_large_fill(std::bit_cast<float>(uint32_t{0x7FA00001}));
    expect_large_fill(std::bit_cast<double>(uint64_t{0xFFF0000000000001}));
    expect_large_fill(std::complex<double>(-0.0, std::bit_cast<double>(uint64_t{0x7FF0000000000042})));
    expect_large_fill(uint16_t{0xBEEF});
}

TEST(DenseIdentity, RefusedWhenNotSquareAndResetsScalar) {
    DenseMatrix<double> rect(3, 4);
    rect.fill(7.0);
    rect.set_scalar({5.0, 0.0});
    try {
        rect.set_identity();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Identity requires a square matrix");
    }
    EXPECT_EQ(rect.get(2, 3), 7.0);
    EXPECT_EQ(rect.get_scalar(), cd(5.0, 0.0));

    DenseMatrix<float16_t> h(3, 3);
    h.fill(float16_t(2.0));
    h.set_scalar({5.0, 0.0});
    h.set_transposed(true);
    h.set_identity();
    EXPECT_EQ(h.get_scalar(), cd(1.0, 0.0));
    for (uint64_t k = 0; k < 9; ++k) EXPECT_EQ(h.data()[k].bits, k % 4 == 0 ? 0x3C00 : 0x0000);

    // A square window of a square matrix gets the identity inside the window only; a window
    // that is not square is refused before anything changes.
    DenseMatrix<std::complex<double>> big(4, 4);
    big.fill({9.0, 9.0});
    auto window = view_of(big, 2, 2, 1, 1, false);
    window->set_identity();
    EXPECT_EQ(window->get(0, 0), cd(1.0, 0.0));
    EXPECT_EQ(window->get(1, 0), cd(0.0, 0.0));
    EXPECT_EQ(window->data()[0], cd(9.0, 9.0));
    auto strip = view_of(big, 2, 3, 0, 0, false);
    EXPECT_THROW(strip->set_identity(), std::invalid_argument);
    EXPECT_EQ(strip->get(0, 0), cd(9.0, 9.0));
}

}  // namespace
