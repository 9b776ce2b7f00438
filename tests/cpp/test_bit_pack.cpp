// The byte-packing kernels of every CPU level, against the portable one, over
// random bytes (any non-zero value, not only 1) at edge and tail lengths and unaligned starts;
// the pool's split against one thread.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "quorvane/core/thread_pool.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "support.hpp"

namespace k = quorvane::kernels;
using quorvane::core::CpuLevel;

namespace {

// Mostly zeros and ones, with other non-zero bytes (2, 0x80, 0xFF) mixed in: every one is true.
std::vector<std::byte> random_truth_bytes(uint64_t count, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<std::byte> bytes(count);
    const uint8_t values[] = {0, 0, 0, 1, 1, 1, 2, 0x80, 0xFF};
    for (std::byte& b : bytes) b = std::byte{values[engine() % std::size(values)]};
    return bytes;
}

std::vector<uint64_t> reference_words(const std::byte* bytes, uint64_t count) {
    std::vector<uint64_t> words((count + 63) / 64, 0);
    for (uint64_t k = 0; k < count; ++k)
        if (bytes[k] != std::byte{0}) words[k / 64] |= uint64_t{1} << (k % 64);
    return words;
}

// Every 16-, 32- and 64-byte lane boundary near the start and the last word.
const uint64_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 1000, 4099};
class BitPackLevels : public quorvane::test::CpuLevelTest {};

TEST_P(BitPackLevels, MatchesPortable) {
    const auto bytes = random_truth_bytes(4200, 1);
    for (uint64_t offset : {0, 1, 3, 17})
        for (uint64_t count : kLengths) {
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " count " << count);
            // A word past the run must stay untouched: the kernels write whole words only.
            const uint64_t n_words = (count + 63) / 64;
            std::vector<uint64_t> words(n_words + 1, 0x5A5A5A5A5A5A5A5Au), portable(n_words + 1, 0x5A5A5A5A5A5A5A5Au);
            k::pack_byte_run(bytes.data() + offset, count, words.data(), level());
            k::pack_byte_run(bytes.data() + offset, count, portable.data(), CpuLevel::Portable);
            EXPECT_EQ(words, portable);
            words.pop_back();
            EXPECT_EQ(words, reference_words(bytes.data() + offset, count));
            EXPECT_EQ(portable.back(), 0x5A5A5A5A5A5A5A5Au);
        }
}

TEST_P(BitPackLevels, AllTrueAndAllFalse) {
    const std::vector<std::byte> ones(1000, std::byte{0xFF}), zeros(1000, std::byte{0});
    std::vector<uint64_t> words(16, 0);
    k::pack_byte_run(ones.data(), 1000, words.data(), level());
    for (uint64_t w = 0; w < 15; ++w) EXPECT_EQ(words[w], ~uint64_t{0}) << w;
    EXPECT_EQ(words[15], (uint64_t{1} << (1000 % 64)) - 1);  // bits past the run are zero
    k::pack_byte_run(zeros.data(), 1000, words.data(), level());
    for (uint64_t w : words) EXPECT_EQ(w, 0u);
}

QUORVANE_EVERY_CPU_LEVEL(BitPackLevels);

TEST(BitPack, ParallelSplitMatchesOneThread) {
    using quorvane::core::ThreadPool;
    // A long single row (split inside the row), many short rows, and a transposed source.
    struct Shape {
        uint64_t rows, cols;
        int64_t row_stride, col_stride;
    };
    const uint64_t long_row = 3 * 2048 * 64 + 77;
    const Shape shapes[] = {{1, long_row, 0, 1}, {300, 1001, 1001, 1}, {1001, 300, 1, 1001}};
    const auto bytes = random_truth_bytes(long_row + 300 * 1001, 2);
    for (const Shape& s : shapes) {
        const uint64_t row_words = (s.cols + 63) / 64;
        std::vector<uint64_t> serial(s.rows * row_words, ~uint64_t{0});
        k::pack_bit_rows(bytes.data(), s.row_stride, s.col_stride, s.rows, s.cols, serial.data(), row_words, false);
        for (uint64_t threads : {1, 3, 8}) {
            ThreadPool::set_num_threads(threads);
            std::vector<uint64_t> parallel(s.rows * row_words, ~uint64_t{0});
            k::pack_bit_rows(bytes.data(), s.row_stride, s.col_stride, s.rows, s.cols, parallel.data(), row_words, true);
            EXPECT_EQ(parallel, serial) << s.rows << " x " << s.cols << " on " << threads << " threads";
        }
        ThreadPool::set_num_threads(0);
        for (uint64_t i = 0; i < s.rows; i += 97)
            for (uint64_t j = 0; j < s.cols; j += 13) {
                const bool expected = bytes[i * s.row_stride + j * s.col_stride] != std::byte{0};
                ASSERT_EQ((serial[i * row_words + j / 64] >> (j % 64)) & 1, expected ? 1u : 0u) << i << "," << j;
            }
    }
}

}  // namespace
