// bit x bit products: counts of common ones by AND and popcount over packed rows.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logical_rows.hpp"
#include "products_detail.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/triangular_bit_layout.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane::core {

namespace bits {

namespace {

// Bits [start, start + count) of a row of `row_words` words, into words_for(count) words at `to`.
void extract_bits(const uint64_t* row, uint64_t row_words, uint64_t start, uint64_t count, uint64_t* to) {
    const uint64_t shift = start % 64;
    const uint64_t first = start / 64;
    const uint64_t words = words_for(count);
    for (uint64_t w = 0; w < words; ++w) {
        const uint64_t at = first + w;
        uint64_t value = row[at] >> shift;
        // The next word only exists inside the row; past it every bit is outside the window.
        if (shift != 0 && at + 1 < row_words) value |= row[at + 1] << (64 - shift);
        to[w] = value;
    }
    if (count % 64 != 0) to[words - 1] &= (uint64_t{1} << (count % 64)) - 1;
}

// In place: bit c of word r becomes bit r of word c (Hacker's Delight, least significant bit first).
void transpose_block(uint64_t block[64]) {
    uint64_t mask = 0x00000000FFFFFFFFull;
    for (unsigned j = 32; j != 0; j >>= 1, mask ^= mask << j) {
        for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((block[k] >> j) ^ block[k | j]) & mask;
            block[k] ^= t << j;
            block[k | j] ^= t;
        }
    }
}

}  // namespace

PackedBitRows transpose_bit_rows(const PackedBitRows& source) {
    PackedBitRows result;
    result.rows = source.cols;
    result.cols = source.rows;
    result.words_per_row = words_for(source.rows);
    result.words.assign(result.rows * result.words_per_row, 0);
    const uint64_t row_blocks = words_for(source.rows);
    const uint64_t col_blocks = source.words_per_row;
    ParallelFor(0, row_blocks * col_blocks, [&](size_t index) {
        const uint64_t rb = index / col_blocks, cb = index % col_blocks;
        uint64_t block[64] = {};
        const uint64_t rows_here = std::min<uint64_t>(64, source.rows - rb * 64);
        for (uint64_t r = 0; r < rows_here; ++r) block[r] = source.words[(rb * 64 + r) * source.words_per_row + cb];
        transpose_block(block);
        const uint64_t cols_here = std::min<uint64_t>(64, source.cols - cb * 64);
        for (uint64_t c = 0; c < cols_here; ++c) result.words[(cb * 64 + c) * result.words_per_row + rb] = block[c];
    });
    return result;
}

PackedBitRows logical_bit_rows(const MatrixBase& m) {
    // First the window in storage orientation, then transposed when the flag says so.
    PackedBitRows stored;
    const StorageView view = elementwise::describe_storage(m);
    const auto* data = static_cast<const uint64_t*>(view.base);
    if (view.layout == StorageLayout::Bits) {
        stored.rows = m.logical_rows();
        stored.cols = m.logical_cols();
        stored.words_per_row = words_for(stored.cols);
        stored.words.assign(stored.rows * stored.words_per_row, 0);
        // Stored rows lie one stride apart whichever way the view is turned.
        const uint64_t stride = static_cast<uint64_t>(std::max(view.row_stride, view.col_stride)) / 64;
        ParallelFor(0, stored.rows, [&](size_t r) {
            extract_bits(data + (m.row_offset() + r) * stride, stride, m.col_offset(), stored.cols,
                         stored.words.data() + r * stored.words_per_row);
        });
    } else if (view.layout == StorageLayout::BitTriangle) {
        const uint64_t n = m.base_rows();
        stored.rows = stored.cols = n;
        stored.words_per_row = words_for(n);
        stored.words.assign(n * stored.words_per_row, 0);
        const uint64_t last_mask = last_word_mask(n);
        ParallelFor(0, n, [&](size_t r) {
            const uint64_t first = view.row_starts[r], count = view.row_starts[r + 1] - first;
            if (count == 0) return;
            uint64_t* row = stored.words.data() + r * stored.words_per_row + triangular_bits::first_word(r);
            std::copy_n(data + first, count, row);
            // Only the triangle's own bits: the words' other bits are no elements.
            row[0] &= triangular_bits::first_word_mask(r);
            row[count - 1] &= last_mask;
        });
    } else {
        throw std::invalid_argument("Packed bit rows need a bit matrix");
    }
    return m.is_transposed() ? transpose_bit_rows(stored) : stored;
}

}  // namespace bits

namespace products_detail {

namespace {

// Half-open word range [begin, end) of row `i` that can hold ones.
struct WordRange {
    uint64_t begin, end;
};
WordRange nonzero_words(BitShape shape, uint64_t i, uint64_t words) {
    switch (shape) {
        case BitShape::StrictUpper: return {std::min(words, (i + 1) / 64), words};
        case BitShape::StrictLower: return {0, i == 0 ? 0 : std::min(words, (i - 1) / 64 + 1)};
        case BitShape::Full: break;
    }
    return {0, words};
}

// Rows of the left operand per task and columns per sweep: a sweep's right rows stay in the
// level-2 cache while every left row of the block runs over them.
constexpr uint64_t kRowsPerBlock = 8;
constexpr uint64_t kColumnsPerSweep = 256;

}  // namespace

void bit_count_product(const bits::PackedBitRows& left, BitShape left_shape, const bits::PackedBitRows& right_t,
                       BitShape right_shape, const BitCountOutput& output, const ExactFactor& factor) {
    if (left.words_per_row != right_t.words_per_row) throw std::invalid_argument("bit product: inner lengths differ");
    const uint64_t m = left.rows, n = right_t.rows, words = left.words_per_row;
    const CpuLevel level = cpu_level();
    const uint64_t blocks = m / kRowsPerBlock + (m % kRowsPerBlock != 0);
    ParallelFor(0, blocks, [&](size_t block) {
        const uint64_t i0 = block * kRowsPerBlock, i1 = std::min(m, i0 + kRowsPerBlock);
        uint64_t first = n;
        for (uint64_t i = i0; i < i1; ++i) first = std::min(first, output.first_col(output.context, i));
        for (uint64_t j0 = first; j0 < n; j0 += kColumnsPerSweep) {
            const uint64_t j1 = std::min(n, j0 + kColumnsPerSweep);
            for (uint64_t i = i0; i < i1; ++i) {
                const uint64_t from = std::max(j0, output.first_col(output.context, i));
                if (from >= j1) continue;
                const WordRange a = nonzero_words(left_shape, i, words);
                const uint64_t* left_row = left.words.data() + i * words;
                int32_t* out = output.row(output.context, i);
                const uint64_t row_first = output.first_col(output.context, i);
                for (uint64_t j = from; j < j1; ++j) {
                    const WordRange b = nonzero_words(right_shape, j, words);
                    const uint64_t begin = std::max(a.begin, b.begin), end = std::min(a.end, b.end);
                    const uint64_t ones =
                        begin < end ? count_and_ones(left_row + begin, right_t.words.data() + j * words + begin,
                                                     end - begin, kAllBits, level)
                                    : 0;
                    out[j - row_first] = store_exact<int32_t>(static_cast<__int128>(ones), factor);
                }
            }
        }
    });
}

}  // namespace products_detail

}  // namespace quorvane::core
