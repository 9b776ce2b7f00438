// Bit containers: packed layouts, logical addressing, triangular refusals, random draws.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using BitMatrix = quorvane::DenseMatrix<bool>;
using TriBitMatrix = quorvane::TriangularMatrix<bool>;
using BitVector = quorvane::DenseVector<bool>;
using quorvane::DataType;
using quorvane::MatrixType;

namespace {

// The largest 64-bit value. It stands in for shapes and indices far past any real size, and it is
// also what a -1 index becomes once converted to uint64_t.
constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

// Each test gets a scratch folder, with the storage root set to its "store" subfolder. TearDown
// clears the root before the folder is removed, so no later test inherits a root that no longer
// exists.
class BitContainers : public quorvane::test::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        quorvane::set_storage_root(root_ / "store");
    }
    void TearDown() override {
        quorvane::set_storage_root("");
        ScratchTest::TearDown();
    }
};

// Counts set bits across the first n words. The tests use it to prove that only the intended bits
// are set, and that padding and tails stay zero.
uint64_t count_bits(const uint64_t* words, uint64_t n) {
    uint64_t total = 0;
    for (uint64_t w = 0; w < n; ++w) total += static_cast<uint64_t>(std::popcount(words[w]));
    return total;
}

// The documented draw: one mt19937_64 output per stored bit, visited row-major; the bit is set
// when (u >> 11) * 2^-53 < p.
struct ReferenceDraw {
    std::mt19937_64 engine;
    double p;
    // The top 53 bits of the output, scaled by 2^-53, fall in [0, 1). So p <= 0 never sets a bit
    // and p >= 1 always does.
    bool next() { return static_cast<double>(engine() >> 11) * 0x1p-53 < p; }
};

// Each row takes whole 64-bit words: 130 columns need ceil(130/64) = 3 words, which is 24 bytes,
// and zero columns take no bytes. fill(true) must leave the bits past the last column clear.
TEST(BitLayout, DenseRowsAreWholeWordsWithZeroTails) {
    struct Case { uint64_t rows, cols, stride_bytes; };
    for (const Case c : {Case{3, 130, 24}, Case{5, 64, 8}, Case{2, 0, 0}, Case{1, 1, 8}}) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        BitMatrix m(c.rows, c.cols);
        EXPECT_EQ(m.stride_bytes(), c.stride_bytes);
        EXPECT_EQ(m.get_data_type(), DataType::Bit);
        EXPECT_EQ(m.get_matrix_type(), MatrixType::Dense);
        EXPECT_EQ(m.get_storage_name(), "dense_bit");
        EXPECT_TRUE(m.is_temporary());
        m.fill(true);
        const uint64_t words_per_row = c.stride_bytes / 8;
        for (uint64_t r = 0; r < c.rows; ++r)
            for (uint64_t w = 0; w < words_per_row; ++w) {
                // The number of live columns in word w. For 130 columns, word 2 holds 130 - 128 =
                // 2 of them, so the expected mask is 0b11.
                const uint64_t live = std::min<uint64_t>(64, c.cols - 64 * w);
                // The full-word case is taken apart because shifting a 64-bit one by 64 is
                // undefined.
                const uint64_t expect = live == 64 ? ~uint64_t{0} : (uint64_t{1} << live) - 1;
                EXPECT_EQ(m.data()[r * words_per_row + w], expect) << "row " << r << " word " << w;
            }
        m.fill(false);
        EXPECT_EQ(count_bits(m.data(), c.rows * words_per_row), 0u);
    }
    // Column j of row i is bit j % 64 of the row's word j / 64.
    BitMatrix m(3, 130);
    m.set(1, 129, true);
    m.set(2, 64, true);
    m.set(0, 0, true);
    EXPECT_EQ(m.data()[0], 1u);
    // Cell (1, 129): row 1 starts at word 3, and column 129 is bit 1 of the row's word 2.
    EXPECT_EQ(m.data()[3 + 2], uint64_t{1} << 1);
    // Cell (2, 64) is bit 0 of word 6 + 1, the second word of row 2.
    EXPECT_EQ(m.data()[6 + 1], 1u);
    EXPECT_EQ(count_bits(m.data(), 9), 3u);
}

TEST(BitLayout, TriangleMatchesTheSharedPackedLayout) {
    namespace tb = quorvane::core::triangular_bits;
    const uint64_t n = 130;
    TriBitMatrix t(n);
    EXPECT_EQ(t.get_matrix_type(), MatrixType::Triangular);
    EXPECT_EQ(t.get_storage_name(), "triangular_bit");
    EXPECT_EQ(t.total_words(), tb::total_words(n));
    EXPECT_EQ(t.require_mapper().size(), tb::total_words(n) * 8);
    struct Case { uint64_t i, j; };
    // The cells straddle the word boundaries at columns 63/64 and 127/128, and include the last
    // cell of the triangle.
    for (const Case c : {Case{0, 1}, Case{0, 129}, Case{62, 63}, Case{63, 64}, Case{63, 127}, Case{64, 65}, Case{127, 129}, Case{128, 129}}) {
        TriBitMatrix one(n);
        one.set(c.i, c.j, true);
        EXPECT_TRUE(one.get(c.i, c.j));
        // row_words(i) begins at the row's first stored word, first_word(i). Column j therefore
        // sits j / 64 - first_word(i) words into the row.
        EXPECT_EQ(one.row_words(c.i)[c.j / 64 - tb::first_word(c.i)], uint64_t{1} << (c.j % 64)) << c.i << "," << c.j;
        EXPECT_EQ(count_bits(one.data(), one.total_words()), 1u);
    }
    // The last row has no cells above the diagonal, so it owns no words. The offset table has n +
    // 1 entries, and its last entry equals the total word count.
    EXPECT_EQ(t.row_word_count(n - 1), 0u);
    EXPECT_EQ(t.row_word_offsets()[n], t.total_words());
}

TEST(BitAddressing, GetSetFillInLogicalCoordinates) {
    BitMatrix m(3, 70);
    m.set(2, 69, true);
    m.set(0, 1, true);
    auto t = m.transpose("");
    auto& tv = static_cast<BitMatrix&>(*t);
    // The transpose swaps the shape, so get(69, 2) reads stored cell (2, 69). In the next lines,
    // column 69 is past the view's 3 columns.
    EXPECT_EQ(tv.rows(), 70u);
    EXPECT_EQ(tv.cols(), 3u);
    EXPECT_TRUE(tv.get(69, 2));
    EXPECT_TRUE(tv.get(1, 0));
    EXPECT_THROW(tv.get(3, 69), std::out_of_range);
    // A write through the transposed view lands at the stored (j, i) of its own copy only.
    tv.set(5, 1, true);
    EXPECT_TRUE(tv.get(5, 1));
    // Logical (5, 1) of the transposed view is stored row 1, column 5: bit 5 of that row's first
    // word.
    EXPECT_EQ(tv.data()[1 * tv.stride_words()] >> 5 & 1u, 1u);
    EXPECT_FALSE(m.get(1, 5));

    // A window over a 4 x 130 stored matrix at rows 1..2 and columns 60..69, shown transposed.
    BitMatrix stored(4, 130);
    // The arguments are: a 2 x 10 shape in storage orientation, at offset (1, 60) of a 4 x 130
    // base, seed 0, scalar 1, transposed, not conjugated, not temporary. The logical shape is
    // therefore 10 x 2.
    BitMatrix window(2, 10, stored.shared_mapper(), 4, 130, 1, 60, 0, {1.0, 0.0}, true, false, false);
    EXPECT_EQ(window.rows(), 10u);
    EXPECT_EQ(window.cols(), 2u);
    window.fill(true);
    // The 2 x 10 window sets 20 bits across the 4 rows of 3 words each, and nothing outside the
    // window.
    EXPECT_EQ(count_bits(window.data(), 4 * 3), 20u);
    EXPECT_EQ(count_bits(stored.data(), 4 * 3), 0u);  // the fill made the window's storage its own
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t c = 0; c < 130; ++c) {
            const bool inside = r >= 1 && r <= 2 && c >= 60 && c < 70;
            EXPECT_EQ((window.data()[r * 3 + c / 64] >> (c % 64)) & 1u, inside ? 1u : 0u) << r << "," << c;
        }
    window.set(9, 0, false);  // stored (1, 69)
    // Stored (1, 69) is bit 69 - 64 = 5 of word 1 * 3 + 1.
    EXPECT_EQ(window.data()[1 * 3 + 1] >> 5 & 1u, 0u);
    EXPECT_THROW(window.set(10, 0, true), std::out_of_range);
    // Row offset 3 plus 2 rows runs past the 4 base rows, so the window is refused.
    EXPECT_THROW(BitMatrix(2, 10, stored.shared_mapper(), 4, 130, 3, 60, 0, {1.0, 0.0}, false, false, false),
                 std::invalid_argument);
}

TEST(BitAddressing, TriangularRefusals) {
    struct Case { uint64_t i, j; bool transposed; int outcome; const char* message; };
    // kWrites means the set succeeds, kStructure means a cell on or below the diagonal is refused,
    // and kRange means an index is outside the 3 x 3 shape.
    enum { kWrites, kStructure, kRange };
    const Case cases[] = {
        {0, 1, false, kWrites, ""},
        {1, 1, false, kStructure, "Strictly upper triangular"},
        {2, 0, false, kStructure, "Strictly upper triangular"},
        {0, 3, false, kRange, "Index out of bounds"},
        {kHuge, 0, false, kRange, "Index out of bounds"},  // a negative index converted
        {1, kHuge - 1, false, kRange, "Index out of bounds"},
        {1, 0, true, kWrites, ""},
        {0, 1, true, kStructure, "Strictly lower triangular (transposed)"},
        {2, 2, true, kStructure, "Strictly lower triangular (transposed)"},
        {kHuge, 1, true, kRange, "Index out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.i) + "," + std::to_string(c.j) + (c.transposed ? " transposed" : ""));
        TriBitMatrix t(3);
        // Transposing moves the writable region from strictly upper to strictly lower. The refusal
        // message names which one was expected.
        t.set_transposed(c.transposed);
        try {
            t.set(c.i, c.j, true);
            // Reaching this point means the write went through. The mirrored cell must still read
            // false.
            EXPECT_EQ(c.outcome, kWrites);
            EXPECT_TRUE(t.get(c.i, c.j));
            EXPECT_FALSE(t.get(c.j, c.i));
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.outcome, kStructure);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.outcome, kRange);
            EXPECT_STREQ(e.what(), c.message);
        }
        // Out-of-range reads also throw. Structural cells read as false and do not throw.
        if (c.outcome == kRange) {
            EXPECT_THROW(t.get(c.i, c.j), std::out_of_range);
        } else if (c.outcome == kStructure) {
            EXPECT_FALSE(t.get(c.i, c.j));
        }
    }
    BitVector v(3);
    EXPECT_THROW(v.set(3, true), std::out_of_range);
    EXPECT_THROW(v.get(kHuge), std::out_of_range);
}

TEST(BitRandom, DrawOrderIsOneOutputPerStoredBitRowMajor) {
    const double p = 0.3;
    const auto dense = BitMatrix::random(5, 70, p, "", 42);
    ReferenceDraw draw{std::mt19937_64(42), p};
    for (uint64_t i = 0; i < 5; ++i)
        for (uint64_t j = 0; j < 70; ++j) ASSERT_EQ(dense->get(i, j), draw.next()) << i << "," << j;
    EXPECT_EQ(dense->get_seed(), 42u);
    // Row 0's second word holds columns 64..69, so everything from bit 6 upward is tail and must
    // stay zero even though draws were made.
    EXPECT_EQ(dense->data()[1] >> 6, 0u);  // tail of row 0

    const auto tri = TriBitMatrix::random(70, p, "", 7);
    ReferenceDraw tdraw{std::mt19937_64(7), p};
    // The triangle draws only the cells with j > i, row by row, one engine output per cell.
    for (uint64_t i = 0; i < 70; ++i)
        for (uint64_t j = i + 1; j < 70; ++j) ASSERT_EQ(tri->get(i, j), tdraw.next()) << i << "," << j;

    // The square form takes a single size and gives 4 x 4.
    EXPECT_EQ(BitMatrix::random(4, p, "", 9)->get_cols(), 4u);  // the square form
}

TEST(BitRandom, DensitiesAndSeeds) {
    struct Case { double p; uint64_t expected_dense, expected_tri; };
    const uint64_t rows = 3, cols = 130, n = 100;
    // Both p <= 0 cases set nothing. Both p >= 1 cases set every live cell: 390 for the dense
    // matrix, and 100 * 99 / 2 = 4950 for the triangle. A NaN density is refused below.
    for (const Case c : {Case{0.0, 0, 0}, Case{-1.0, 0, 0}, Case{1.0, rows * cols, n * (n - 1) / 2},
                         Case{20.0, rows * cols, n * (n - 1) / 2}}) {
        SCOPED_TRACE(c.p);
        const auto dense = BitMatrix::random(rows, cols, c.p, "", 1);
        EXPECT_EQ(count_bits(dense->data(), rows * 3), c.expected_dense);
        const auto tri = TriBitMatrix::random(n, c.p, "", 1);
        EXPECT_EQ(count_bits(tri->data(), tri->total_words()), c.expected_tri);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(BitMatrix::random(3, nan, "", 1), std::invalid_argument);
    EXPECT_THROW(TriBitMatrix::random(3, nan, ""), std::invalid_argument);

    // The same seed gives the same words, and a neighbouring seed gives different ones.
    const auto a = TriBitMatrix::random(200, 0.5, "", 123), b = TriBitMatrix::random(200, 0.5, "", 123),
               c = TriBitMatrix::random(200, 0.5, "", 124);
    const std::vector<uint64_t> wa(a->data(), a->data() + a->total_words());
    EXPECT_EQ(wa, std::vector<uint64_t>(b->data(), b->data() + b->total_words()));
    EXPECT_NE(wa, std::vector<uint64_t>(c->data(), c->data() + c->total_words()));

    // Without a seed one is drawn and stored, and it reproduces the matrix.
    const auto drawn = BitMatrix::random(64, 130, 0.5, "");
    const auto again = BitMatrix::random(64, 130, 0.5, "", drawn->get_seed());
    EXPECT_EQ(std::vector<uint64_t>(drawn->data(), drawn->data() + 64 * 3),
              std::vector<uint64_t>(again->data(), again->data() + 64 * 3));
}

TEST_F(BitContainers, AttachRoundTrip) {
    const std::string dense_file = path("dense.bits"), tri_file = path("tri.bits"), vec_file = path("vec.bits");
    {
        BitMatrix m(3, 130, dense_file);
        EXPECT_FALSE(m.is_temporary());
        m.set(2, 129, true);
        m.set(0, 3, true);
        TriBitMatrix t(70, tri_file);
        t.set(3, 69, true);
        BitVector v(130, vec_file);
        v.set(129, true);
    }
    // Reattached with seed 77, scalar 2 and the transposed flag. The logical shape becomes 130 x
    // 3, and reads of set bits include the scalar.
    BitMatrix m(3, 130, dense_file, 0, 77, {2.0, 0.0}, true);
    EXPECT_EQ(m.rows(), 130u);
    EXPECT_TRUE(m.get(129, 2));
    EXPECT_TRUE(m.get(3, 0));
    EXPECT_EQ(m.get_seed(), 77u);
    EXPECT_EQ(m.get_element_as_double(129, 2), 2.0);
    EXPECT_FALSE(m.is_temporary());
    TriBitMatrix t(70, tri_file, 0, 0, {1.0, 0.0}, false);
    EXPECT_TRUE(t.get(3, 69));
    EXPECT_EQ(count_bits(t.data(), t.total_words()), 1u);
    BitVector v(130, vec_file, 0, 5, {1.0, 0.0}, true);
    EXPECT_TRUE(v.get(129));
    EXPECT_TRUE(v.is_transposed());
    EXPECT_EQ(v.get_rows(), 130u);
    EXPECT_EQ(v.get_cols(), 1u);
    // Storage shorter than the shape needs is refused.
    EXPECT_THROW(BitMatrix(4, 130, dense_file, 0, 0, {1.0, 0.0}, false), std::invalid_argument);
    // A 71-row triangle needs more words than the 70-row file holds, so it is refused.
    EXPECT_THROW(TriBitMatrix(71, tri_file, 0, 0, {1.0, 0.0}, false), std::invalid_argument);
}

TEST(BitObjects, ScaledReadsViewsAndClones) {
    // A set bit reads as the scalar, conjugated when the flag is on. The double read is the real
    // part. In the last case, conjugating 0.5 + 0i gives an imaginary part of -0.0.
    struct Case { std::complex<double> scalar; bool conjugated; double as_double; std::complex<double> as_complex; };
    const Case cases[] = {
        {{1.0, 0.0}, false, 1.0, {1.0, 0.0}},
        {{2.0, -1.0}, false, 2.0, {2.0, -1.0}},
        {{2.0, -1.0}, true, 2.0, {2.0, 1.0}},
        {{0.5, 0.0}, true, 0.5, {0.5, -0.0}},
    };
    for (const Case& c : cases) {
        BitMatrix m(2, 2);
        m.set(0, 1, true);
        m.set_scalar(c.scalar);
        m.set_conjugated(c.conjugated);
        TriBitMatrix t(2);
        t.set(0, 1, true);
        t.set_scalar(c.scalar);
        t.set_conjugated(c.conjugated);
        BitVector v(2);
        v.set(1, true);
        v.set_scalar(c.scalar);
        v.set_conjugated(c.conjugated);
        EXPECT_EQ(m.get_element_as_double(0, 1), c.as_double);
        EXPECT_EQ(t.get_element_as_double(0, 1), c.as_double);
        EXPECT_EQ(v.get_element_as_double(1), c.as_double);
        EXPECT_EQ(m.get_element_as_complex(0, 1), c.as_complex);
        EXPECT_EQ(t.get_element_as_complex(0, 1), c.as_complex);
        EXPECT_EQ(v.get_element_as_complex(1), c.as_complex);
        // Unset bits read as zero whatever the scalar is.
        EXPECT_EQ(m.get_element_as_double(1, 0), 0.0);
        EXPECT_EQ(t.get_element_as_double(1, 0), 0.0);
    }

    TriBitMatrix t(100);
    t.set(5, 90, true);
    auto scaled = t.multiply_scalar(int64_t{3}, "");
    auto transposed = t.transpose("");
    auto clone = t.clone();
    // Scaling and transposing the triangle share its storage. The clone's storage is its own.
    EXPECT_EQ(scaled->shared_mapper(), t.shared_mapper());
    EXPECT_EQ(scaled->get_element_as_double(5, 90), 3.0);
    EXPECT_EQ(transposed->get_element_as_double(90, 5), 1.0);
    // Logical (5, 90) is above the diagonal, and the transposed triangle accepts only cells below
    // it.
    EXPECT_THROW(transposed->set_element_as_double(5, 90, 1.0), std::invalid_argument);
    auto* clone_tri = dynamic_cast<TriBitMatrix*>(clone.get());
    ASSERT_NE(clone_tri, nullptr);
    EXPECT_NE(clone_tri->shared_mapper(), t.shared_mapper());
    t.set(5, 90, false);  // copy-on-write: the views keep the old bit
    EXPECT_TRUE(static_cast<TriBitMatrix&>(*scaled).get(5, 90));
    EXPECT_TRUE(clone_tri->get(5, 90));
    // The triangle refuses a complex scalar factor and any scalar addition.
    EXPECT_THROW(t.multiply_scalar(std::complex<double>(0, 1), ""), std::runtime_error);
    EXPECT_THROW(t.add_scalar(1.0, ""), std::runtime_error);

    BitMatrix m(3, 4);
    // 0.5 is nonzero, so it stores a 1.
    m.set_element_as_double(2, 3, 0.5);
    EXPECT_TRUE(m.get(2, 3));
    // Unlike the triangle, the dense bit matrix accepts a complex factor.
    auto mc = m.multiply_scalar(std::complex<double>(0, 2), "");
    EXPECT_EQ(mc->get_element_as_complex(2, 3), std::complex<double>(0, 2));
    EXPECT_NE(dynamic_cast<BitMatrix*>(m.clone().get()), nullptr);
    EXPECT_THROW(m.add_scalar(int64_t{1}, ""), std::runtime_error);

    BitVector v(70);
    v.set(69, true);
    auto vs = v.multiply_scalar(2.0, "");
    // The vector's multiply_scalar gives new storage, while its transpose keeps the shared one.
    EXPECT_NE(vs->shared_mapper(), v.shared_mapper());
    EXPECT_EQ(vs->get_element_as_double(69), 2.0);
    auto vt = v.transpose("");
    EXPECT_TRUE(vt->is_transposed());
    EXPECT_EQ(vt->shared_mapper(), v.shared_mapper());
    EXPECT_EQ(v.data()[1], uint64_t{1} << 5);
}

TEST(BitObjects, OverflowingShapesAreRefused) {
    // 2^61 rows of 2 words, 16 bytes each, need 2^65 bytes, which is past 64 bits, so the shape is
    // refused.
    EXPECT_THROW(BitMatrix(uint64_t{1} << 61, 128), std::overflow_error);
    EXPECT_THROW(BitMatrix(kHuge, kHuge), std::overflow_error);
    // A 2^40-row triangle needs about 2^79 bits, which is past 64 bits of bytes.
    EXPECT_THROW(TriBitMatrix(uint64_t{1} << 40), std::overflow_error);
    EXPECT_THROW(TriBitMatrix::random(kHuge, 0.5, "", 1), std::overflow_error);
    EXPECT_THROW(BitMatrix::random(kHuge, 2, 0.5, "", 1), std::overflow_error);
}

}  // namespace

namespace {

// Bits store "not zero": NaN and negative values store 1, either zero stores 0, through the
// element write and through value assignment from another class (the tile store).
TEST_F(BitContainers, NonZeroValuesStoreOneNaNAndNegativesIncluded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN of either sign and the infinities count as nonzero. Negative zero stores 0, like
    // positive zero.
    const std::vector<double> values{nan, -2.0, -0.0, 0.0, -inf, 0.25, -nan, 1e-300};
    const std::vector<bool> stored{true, true, false, false, true, true, true, true};

    BitMatrix by_element(1, values.size());
    for (size_t j = 0; j < values.size(); ++j) by_element.set_element_as_double(0, j, values[j]);

    quorvane::DenseMatrix<double> source(1, values.size());
    for (size_t j = 0; j < values.size(); ++j) source.set(0, j, values[j]);
    BitMatrix assigned(1, values.size());
    // The assignment goes through the base-class reference, so the double matrix's values reach
    // the bit matrix through the cross-class value assignment.
    static_cast<quorvane::MatrixBase&>(assigned) = source;

    for (size_t j = 0; j < values.size(); ++j) {
        EXPECT_EQ(by_element.get(0, j), stored[j]) << "element write of " << values[j];
        EXPECT_EQ(assigned.get(0, j), stored[j]) << "assignment of " << values[j];
    }
}

}  // namespace
