// The counting kernels of every CPU level, against the portable one, over
// random words at edge and tail lengths, with and without a last-word mask; the pool's split
// against one thread.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "support.hpp"

using quorvane::core::CpuLevel;

namespace {

std::vector<uint64_t> random_words(uint64_t count, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<uint64_t> words(count);
    for (uint64_t& w : words) w = engine();
    return words;
}

uint64_t reference_ones(const std::vector<uint64_t>& a, const std::vector<uint64_t>* b, uint64_t offset,
                        uint64_t count, uint64_t mask) {
    uint64_t ones = 0;
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t w = a[offset + k] & (b ? (*b)[offset + k] : ~uint64_t{0});
        if (k + 1 == count) w &= mask;
        for (int bit = 0; bit < 64; ++bit) ones += (w >> bit) & 1;
    }
    return ones;
}

// Every kernel lane width and unroll boundary: 4 (POPCNT), 8 (AVX2), 16 (AVX-512) words.
const uint64_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 1000, 4099};
const uint64_t kMasks[] = {~uint64_t{0}, 0, 1, uint64_t{1} << 63, (uint64_t{1} << 37) - 1};
class BitCountLevels : public quorvane::test::CpuLevelTest {};

TEST_P(BitCountLevels, MatchesPortable) {
    // Offsets 0..3 also start runs away from a vector's alignment.
    const auto a = random_words(4200, 1), b = random_words(4200, 2);
    for (uint64_t offset : {0, 1, 3})
        for (uint64_t count : kLengths)
            for (uint64_t mask : kMasks) {
                SCOPED_TRACE(::testing::Message() << "offset " << offset << " count " << count << " mask " << mask);
                const uint64_t ones = quorvane::core::count_ones(a.data() + offset, count, mask, level());
                EXPECT_EQ(ones, quorvane::core::count_ones(a.data() + offset, count, mask, CpuLevel::Portable));
                EXPECT_EQ(ones, reference_ones(a, nullptr, offset, count, mask));
                const uint64_t both =
                    quorvane::core::count_and_ones(a.data() + offset, b.data() + offset, count, mask, level());
                EXPECT_EQ(both, quorvane::core::count_and_ones(a.data() + offset, b.data() + offset, count, mask,
                                                               CpuLevel::Portable));
                EXPECT_EQ(both, reference_ones(a, &b, offset, count, mask));
            }
}

TEST_P(BitCountLevels, AllOnesAndAllZeros) {
    // Saturated byte counters are where a lookup kernel would overflow first.
    const std::vector<uint64_t> ones(1000, ~uint64_t{0}), zeros(1000, 0);
    EXPECT_EQ(quorvane::core::count_ones(ones.data(), 1000, ~uint64_t{0}, level()), 64000u);
    EXPECT_EQ(quorvane::core::count_ones(ones.data(), 1000, 0xFF, level()), 999u * 64 + 8);
    EXPECT_EQ(quorvane::core::count_and_ones(ones.data(), zeros.data(), 1000, ~uint64_t{0}, level()), 0u);
}

QUORVANE_EVERY_CPU_LEVEL(BitCountLevels);

TEST(BitCount, ParallelSplitIsThreadCountIndependent) {
    using quorvane::core::ThreadPool;
    // Past one block (2^15 words) with a partial last block and a masked last word.
    const uint64_t count = (uint64_t{1} << 17) + 12345;
    const auto a = random_words(count, 3), b = random_words(count, 4);
    const uint64_t mask = (uint64_t{1} << 5) - 1;
    const uint64_t expected = quorvane::core::count_ones(a.data(), count, mask, CpuLevel::Portable);
    const uint64_t expected_and = quorvane::core::count_and_ones(a.data(), b.data(), count, mask, CpuLevel::Portable);
    for (uint64_t threads : {1, 3, 8}) {
        ThreadPool::set_num_threads(threads);
        EXPECT_EQ(quorvane::core::parallel_count_ones(a.data(), count, mask), expected);
        EXPECT_EQ(quorvane::core::parallel_count_and_ones(a.data(), b.data(), count, mask), expected_and);
        EXPECT_EQ(quorvane::core::parallel_count_ones(a.data(), 5, mask), reference_ones(a, nullptr, 0, 5, mask));
        EXPECT_EQ(quorvane::core::parallel_count_ones(a.data(), 0, mask), 0u);
    }
    ThreadPool::set_num_threads(0);
}

}  // namespace
