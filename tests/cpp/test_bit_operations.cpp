// The bit containers' whole-matrix operations: complement, XOR / AND / OR, the triangular
// element-wise product and the triangular inverse. Each result is checked against its
// operands' element reads, and the word layout's zero padding is checked on the words.
#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/causal_kernels.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "support.hpp"

using namespace quorvane;
using BitMatrix = DenseMatrix<bool>;
using TriBitMatrix = TriangularMatrix<bool>;
using core::bits::WordOp;

namespace {

// A window over m's storage (storage orientation), with m's metadata and its own transposed flag.
std::unique_ptr<BitMatrix> window(const BitMatrix& m, uint64_t rows, uint64_t cols, uint64_t row_offset,
                                  uint64_t col_offset, bool transposed) {
    // The view shares m's mapper, so it reads m's own words; rows and cols give the window's
    // extent, while base_rows and base_cols keep m's stored shape for the offsets to land in.
    return std::make_unique<BitMatrix>(rows, cols, m.shared_mapper(), m.base_rows(), m.base_cols(), row_offset,
                                       col_offset, m.get_seed(), m.get_scalar(), transposed, m.is_conjugated(),
                                       m.is_temporary());
}

// Every stored bit past the columns of each row is zero.
void expect_zero_tails(const BitMatrix& m) {
    // Each stored row spans stride_words words and only its first cols bits are columns; with 130
    // columns in 3 words, for example, bits 130 to 191 of every row are checked.
    const uint64_t cols = m.base_cols(), words = m.stride_words();
    // The loop runs over base_rows and every padding bit, so it checks the whole stored buffer and
    // not only a window of it.
    for (uint64_t r = 0; r < m.base_rows(); ++r)
        for (uint64_t c = cols; c < words * 64; ++c)
            ASSERT_EQ((m.data()[r * words + c / 64] >> (c % 64)) & 1u, 0u) << r << "," << c;
}

// Bits of no column: below or on the diagonal of a packed row, or past n.
void expect_triangle_padding_zero(const TriBitMatrix& m) {
    const uint64_t n = m.rows();
    for (uint64_t i = 0; i < n; ++i) {
        // Word w of a packed row i holds columns (first + w) * 64 up to (first + w) * 64 + 63,
        // which maps each stored bit back to its column.
        const uint64_t first = core::triangular_bits::first_word(i);
        for (uint64_t w = 0; w < m.row_word_count(i); ++w)
            for (uint64_t b = 0; b < 64; ++b) {
                const uint64_t col = (first + w) * 64 + b;
                // Only columns strictly right of the diagonal and below n hold data; every other
                // bit the row stores must read zero.
                if (col > i && col < n) continue;
                ASSERT_EQ((m.row_words(i)[w] >> b) & 1u, 0u) << i << "," << col;
            }
    }
}

// Single-bit reference for each WordOp, compared against the library's word-level results.
bool apply(WordOp op, bool x, bool y) {
    switch (op) {
        case WordOp::Xor: return x != y;
        case WordOp::And: return x && y;
        case WordOp::Or: return x || y;
    }
    // Reached only for a value outside the three enumerators; it gives the function a return on
    // every path.
    return false;
}

}  // namespace

TEST(BitComplement, DenseKeepsTailsZeroAndCarriesScalarAndSeed) {
    // 130 columns spill into a third word, so the complement has tail bits that it must not set.
    auto m = BitMatrix::random(3, 130, 0.3, "", 7);
    m->set_scalar({2.0, 0.0});
    auto complement = m->bitwise_not("");
    EXPECT_EQ(complement->rows(), 3u);
    EXPECT_EQ(complement->cols(), 130u);
    EXPECT_EQ(complement->get_scalar(), std::complex<double>(2.0, 0.0));
    EXPECT_EQ(complement->get_seed(), 7u);
    // The complement result is expected to carry the temporary flag.
    EXPECT_TRUE(complement->is_temporary());
    expect_zero_tails(*complement);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 130; ++j) ASSERT_NE(complement->get(i, j), m->get(i, j));
}

// Windows on and off word boundaries, transposed or not: the complement of what the view shows.
TEST(BitComplement, ViewsComplementTheirLogicalBits) {
    auto base = BitMatrix::random(9, 200, 0.5, "", 3);
    struct Case {
        uint64_t rows, cols, row_offset, col_offset;
        bool transposed;
    };
    // The cases cover a full transposed view, a window on a word boundary, an unaligned one
    // (offset 3, 70 columns crossing a word), the single last stored bit at column 199, and a
    // zero-column window.
    for (const Case c : {Case{9, 200, 0, 0, true}, Case{5, 64, 2, 64, false}, Case{5, 70, 1, 3, false},
                         Case{4, 130, 3, 64, true}, Case{1, 1, 8, 199, true}, Case{3, 0, 0, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.col_offset) + (c.transposed ? " transposed" : ""));
        auto view = window(*base, c.rows, c.cols, c.row_offset, c.col_offset, c.transposed);
        auto complement = view->bitwise_not("");
        ASSERT_EQ(complement->rows(), view->rows());
        ASSERT_EQ(complement->cols(), view->cols());
        // The result is stored untransposed even for a transposed view, so get(i, j) compares the
        // same logical positions on both sides.
        EXPECT_FALSE(complement->is_transposed());
        expect_zero_tails(*complement);
        for (uint64_t i = 0; i < view->rows(); ++i)
            for (uint64_t j = 0; j < view->cols(); ++j) ASSERT_NE(complement->get(i, j), view->get(i, j));
    }
}

TEST(BitComplement, TriangleComplementsTheStrictTriangleOnly) {
    // Sizes 64, 65 and 130 put row ends on, just past and well past word boundaries, and 0 checks
    // the empty triangle.
    for (const uint64_t n : {0u, 1u, 2u, 64u, 65u, 130u}) {
        for (const bool transposed : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (transposed ? " transposed" : ""));
            auto m = TriBitMatrix::random(n, 0.4, "", 5);
            m->set_transposed(transposed);
            m->set_scalar({-3.0, 0.0});
            auto complement = m->bitwise_not("");
            EXPECT_EQ(complement->is_transposed(), transposed);
            EXPECT_EQ(complement->get_scalar(), std::complex<double>(-3.0, 0.0));
            EXPECT_EQ(complement->get_seed(), 5u);
            expect_triangle_padding_zero(*complement);
            for (uint64_t i = 0; i < n; ++i)
                for (uint64_t j = 0; j < n; ++j) {
                    // Unset rows store the strict upper triangle and transposed ones the strict
                    // lower; the diagonal and the other triangle must stay false after
                    // complementing.
                    const bool inside = transposed ? i > j : j > i;
                    ASSERT_EQ(complement->get(i, j), inside && !m->get(i, j)) << i << "," << j;
                }
        }
    }
}

// The word loop (whole operands) and the bit loop (any view) agree with the element reads.
TEST(BitCombine, WordAndBitPathsMatchElementReads) {
    auto a = BitMatrix::random(70, 70, 0.5, "", 1);
    auto b = BitMatrix::random(70, 70, 0.5, "", 2);
    // b_transposed has a different layout from a, and a_window starts at column 70, off a word
    // boundary; both pairings push combine onto the bit loop, while {a, a} checks operands that
    // are the same matrix.
    auto b_transposed = window(*b, 70, 70, 0, 0, true);
    auto big = BitMatrix::random(80, 150, 0.5, "", 3);
    auto a_window = window(*big, 70, 70, 5, 70, false);
    for (const WordOp op : {WordOp::Xor, WordOp::And, WordOp::Or}) {
        const std::pair<const BitMatrix*, const BitMatrix*> pairs[] = {
            {a.get(), b.get()}, {a.get(), b_transposed.get()}, {a_window.get(), b.get()}, {a.get(), a.get()}};
        for (const auto& [x, y] : pairs) {
            auto result = core::bits::combine(*x, *y, op, "");
            // The result scalar is checked to be 1 for every operation and pairing.
            EXPECT_EQ(result->get_scalar(), std::complex<double>(1.0, 0.0));
            expect_zero_tails(*result);
            for (uint64_t i = 0; i < 70; ++i)
                for (uint64_t j = 0; j < 70; ++j)
                    ASSERT_EQ(result->get(i, j), apply(op, x->get(i, j), y->get(i, j))) << i << "," << j;
        }
    }
}

// From 32 MiB of result on, the word loop writes past the cache, eight words a step; the words
// left over after the last step (here one) go one at a time.
TEST(BitCombine, LargeResultsCombineEveryWord) {
    // 65600 columns are exactly 1025 words, so 4097 rows give 4,199,425 words or 33,595,400 bytes:
    // past 32 MiB and one more than a multiple of 8. The asserts below catch a change in row
    // padding.
    BitMatrix a(4097, 65600), b(4097, 65600);
    const uint64_t words = a.base_rows() * a.stride_words();
    ASSERT_GE(words * 8, kStreamingFillBytes);
    ASSERT_EQ(words % 8, 1u);
    for (uint64_t k = 0; k < words; ++k) {
        // Each word gets its own pattern derived from k, so a skipped or misplaced word shows up
        // as a mismatch.
        a.data()[k] = k * 0x9E3779B97F4A7C15u;
        b.data()[k] = ~k * 0xC2B2AE3D27D4EB4Fu;
    }
    for (const WordOp op : {WordOp::Xor, WordOp::And, WordOp::Or}) {
        auto result = core::bits::combine(a, b, op, "");
        const uint64_t* x = a.data();
        const uint64_t* y = b.data();
        const uint64_t* z = result->data();
        for (uint64_t k = 0; k < words; ++k) {
            const uint64_t want = op == WordOp::Xor ? x[k] ^ y[k] : op == WordOp::And ? x[k] & y[k] : x[k] | y[k];
            ASSERT_EQ(z[k], want) << k;
        }
    }
}

TEST(BitCombine, RefusesOtherShapes) {
    BitMatrix a(3, 4), b(4, 3);
    // The message names the operation, so each op is tested on its own.
    test::expect_message<std::invalid_argument>([&] { core::bits::combine(a, b, WordOp::Xor, ""); },
                                                "Matrix dimensions must match for bitwise XOR");
    test::expect_message<std::invalid_argument>([&] { core::bits::combine(a, b, WordOp::And, ""); },
                                                "Matrix dimensions must match for bitwise AND");
    test::expect_message<std::invalid_argument>([&] { core::bits::combine(a, b, WordOp::Or, ""); },
                                                "Matrix dimensions must match for bitwise OR");
    // Matching empty shapes yield an empty result instead of throwing.
    auto empty = core::bits::combine(BitMatrix(0, 5), BitMatrix(0, 5), WordOp::Or, "");
    EXPECT_EQ(empty->rows(), 0u);
}

TEST(TriangularBitProduct, AndOfTheRowsWithTheRealScalars) {
    for (const uint64_t n : {0u, 1u, 65u, 130u}) {
        SCOPED_TRACE(n);
        auto a = TriBitMatrix::random(n, 0.5, "", 1);
        auto b = TriBitMatrix::random(n, 0.5, "", 2);
        a->set_scalar({2.0, 1.0});
        b->set_scalar({-1.5, 4.0});
        auto product = a->elementwise_multiply(*b, "");
        // Only the real parts combine: 2.0 times -1.5 gives -3.0, and the imaginary parts 1.0 and
        // 4.0 leave no trace.
        EXPECT_EQ(product->get_scalar(), std::complex<double>(-3.0, 0.0));
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < n; ++j) ASSERT_EQ(product->get(i, j), a->get(i, j) && b->get(i, j));
    }
}

TEST(TriangularBitProduct, OppositeOrientationsShareNoPosition) {
    // Density 1.0 sets every strict-triangle position; b, once transposed, fills the opposite
    // triangle, so their AND has no set bit.
    auto a = TriBitMatrix::random(70, 1.0, "", 1);
    auto b = TriBitMatrix::random(70, 1.0, "", 2);
    b->set_transposed(true);
    for (const TriBitMatrix* left : {a.get(), b.get()}) {
        const TriBitMatrix* right = left == a.get() ? b.get() : a.get();
        auto product = left->elementwise_multiply(*right, "");
        // The product takes its orientation from the left operand, checked in both orders.
        EXPECT_EQ(product->is_transposed(), left->is_transposed());
        for (uint64_t w = 0; w < product->total_words(); ++w) ASSERT_EQ(product->data()[w], 0u);
    }
    // A size of 69 against 70 must be refused.
    TriBitMatrix other_size(69);
    EXPECT_THROW(a->elementwise_multiply(other_size, ""), std::invalid_argument);
}

// The inverse is the Möbius matrix: (I + C) times it is the identity, in either orientation.
TEST(TriangularBitInverse, InvertsIPlusC) {
    for (const bool transposed : {false, true}) {
        auto c = TriBitMatrix::random(40, 0.3, "", 9);
        c->set_transposed(transposed);
        auto mu = c->inverse("");
        // The inverse stores a diagonal, which the strict-triangle input lacks.
        EXPECT_TRUE(mu->has_diagonal());
        EXPECT_EQ(mu->is_transposed(), transposed);
        EXPECT_EQ(mu->get_seed(), 9u);
        for (uint64_t i = 0; i < 40; ++i)
            for (uint64_t j = 0; j < 40; ++j) {
                // Starting from mu(i, j) accounts for the identity part of (I + C) before the sum
                // over k adds C(i, k) times mu(k, j).
                double value = mu->get_element_as_double(i, j);
                for (uint64_t k = 0; k < 40; ++k) value += c->get_element_as_double(i, k) * mu->get_element_as_double(k, j);
                // The elements are read as doubles, so the comparison to the identity uses a small
                // tolerance.
                ASSERT_NEAR(value, i == j ? 1.0 : 0.0, 1e-9) << i << "," << j;
            }
    }
}
