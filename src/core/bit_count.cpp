/*
 * Counts the set bits in a run of 64-bit words, or in the AND of two runs read in step, with the
 * run's last word restricted by a caller's mask. A source type supplies word k, and count_run
 * counts the masked last word itself, then hands the whole words before it to a portable, popcnt,
 * AVX2 or AVX-512 kernel picked from the CPU level. The parallel entry points split runs longer
 * than one block into fixed blocks and move the source to each block's start. They count the
 * blocks on the pool into one slot each and sum the slots afterwards, so only the final block
 * applies the caller's mask.
 */
#include "quorvane/core/bit_count.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "quorvane/parallel_for.hpp"

namespace quorvane::core {

namespace {

// The words a kernel counts: one run, or the AND of two runs read in step.
struct OneRun {
    const uint64_t* a;
    uint64_t word(uint64_t k) const { return a[k]; }
};
struct AndOfRuns {
    // Both pointers are read at the same index k, so each must hold at least as many words as the
    // count passed with it.
    const uint64_t* a;
    const uint64_t* b;
    uint64_t word(uint64_t k) const { return a[k] & b[k]; }
};

// Each kernel counts words [0, count) of its source, whole.

template <class Source>
uint64_t count_portable(Source s, uint64_t count) {
    uint64_t ones = 0;
    for (uint64_t k = 0; k < count; ++k) ones += static_cast<uint64_t>(std::popcount(s.word(k)));
    return ones;
}

// Four independent sums keep the popcount unit busy instead of waiting on one add chain.
template <class Source>
__attribute__((target("popcnt"))) uint64_t count_popcnt(Source s, uint64_t count) {
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    uint64_t k = 0;
    // Whole groups of four only; up to three leftover words go into c0 below, e.g. count 7 runs k
    // = 0..3 here and 4, 5, 6 in the tail.
    for (; k + 4 <= count; k += 4) {
        c0 += static_cast<uint64_t>(__builtin_popcountll(s.word(k)));
        c1 += static_cast<uint64_t>(__builtin_popcountll(s.word(k + 1)));
        c2 += static_cast<uint64_t>(__builtin_popcountll(s.word(k + 2)));
        c3 += static_cast<uint64_t>(__builtin_popcountll(s.word(k + 3)));
    }
    for (; k < count; ++k) c0 += static_cast<uint64_t>(__builtin_popcountll(s.word(k)));
    return c0 + c1 + c2 + c3;
}

__attribute__((target("avx2"))) inline __m256i load_avx2(OneRun s, uint64_t k) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.a + k));
}
__attribute__((target("avx2"))) inline __m256i load_avx2(AndOfRuns s, uint64_t k) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.a + k)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.b + k)));
}

// Bit counts of the 32 bytes of v, as four 64-bit sums: each nibble's count is looked up with
// a byte shuffle, and the byte counts are summed by vpsadbw against zero.
__attribute__((target("avx2"))) inline __m256i byte_counts_summed(__m256i v) {
    // The two 16-byte halves are identical because _mm256_shuffle_epi8 looks up indices within
    // each 128-bit lane separately.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, low_nibbles);
    // The 16-bit shift pulls bits in from the neighbouring byte; the mask keeps only each byte's
    // own high nibble.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
    // A byte's count is at most 8, so the 8-bit add cannot wrap.
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
    // Sum of absolute differences against zero adds each group of eight byte counts into one
    // 64-bit lane.
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

template <class Source>
__attribute__((target("avx2,popcnt"))) uint64_t count_avx2(Source s, uint64_t count) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    uint64_t k = 0;
    // Eight words per step, as two four-word loads into separate accumulators; up to seven
    // leftover words are counted by the scalar loop at the end.
    for (; k + 8 <= count; k += 8) {
        acc0 = _mm256_add_epi64(acc0, byte_counts_summed(load_avx2(s, k)));
        acc1 = _mm256_add_epi64(acc1, byte_counts_summed(load_avx2(s, k + 4)));
    }
    const __m256i acc = _mm256_add_epi64(acc0, acc1);
    // The four lanes of the combined accumulator hold partial totals, so all four are added.
    uint64_t ones = static_cast<uint64_t>(_mm256_extract_epi64(acc, 0)) +
                    static_cast<uint64_t>(_mm256_extract_epi64(acc, 1)) +
                    static_cast<uint64_t>(_mm256_extract_epi64(acc, 2)) +
                    static_cast<uint64_t>(_mm256_extract_epi64(acc, 3));
    for (; k < count; ++k) ones += static_cast<uint64_t>(__builtin_popcountll(s.word(k)));
    return ones;
}

__attribute__((target("avx512f"))) inline __m512i load_avx512(OneRun s, uint64_t k) {
    return _mm512_loadu_si512(s.a + k);
}
__attribute__((target("avx512f"))) inline __m512i load_avx512(AndOfRuns s, uint64_t k) {
    return _mm512_and_si512(_mm512_loadu_si512(s.a + k), _mm512_loadu_si512(s.b + k));
}

template <class Source>
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) uint64_t count_avx512(Source s, uint64_t count) {
    __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
    uint64_t k = 0;
    // Sixteen words per step, as two eight-word vectors; the remainder below sixteen goes to the
    // scalar loop.
    for (; k + 16 <= count; k += 16) {
        acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(load_avx512(s, k)));
        acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(load_avx512(s, k + 8)));
    }
    // Lanes summed through memory: GCC 12's _mm512_reduce_add_epi64 trips -Wuninitialized inside
    // its own header.
    alignas(64) uint64_t lanes[8];
    // The aligned store needs a 64-byte boundary, which alignas gives the lane array.
    _mm512_store_si512(lanes, _mm512_add_epi64(acc0, acc1));
    uint64_t ones = 0;
    for (uint64_t lane : lanes) ones += lane;
    for (; k < count; ++k) ones += static_cast<uint64_t>(__builtin_popcountll(s.word(k)));
    return ones;
}

template <class Source>
uint64_t count_run(Source s, uint64_t count, uint64_t last_word_mask, CpuLevel level) {
    if (count == 0) return 0;
    // For count 3 and mask 0x3FF, word 2 is counted through the mask here and words 0 and 1 by a
    // kernel.
    const uint64_t whole = count - 1;  // the last word is masked, so it is counted apart
    uint64_t ones = static_cast<uint64_t>(std::popcount(s.word(whole) & last_word_mask));
    // The Avx512 level without vpopcnt falls to the AVX2 kernel; Sse2 and Portable leave the
    // switch for the plain loop.
    switch (usable_level(level)) {
        case CpuLevel::Avx512Vpopcnt: return ones + count_avx512(s, whole);
        case CpuLevel::Avx512:
        case CpuLevel::Avx2: return ones + count_avx2(s, whole);
        case CpuLevel::Popcnt: return ones + count_popcnt(s, whole);
        case CpuLevel::Sse2:
        case CpuLevel::Portable: break;
    }
    return ones + count_portable(s, whole);
}

// 256 KiB of each run per block: large enough that claiming a block costs nothing beside
// counting it, small enough that 10^5 x 10^5 triangles split into thousands of blocks.
constexpr uint64_t kBlockWords = uint64_t{1} << 15;

template <class Source, class Advance>
uint64_t parallel_count(Source s, uint64_t count, uint64_t last_word_mask, Advance advance) {
    const CpuLevel level = cpu_level();
    // A run of at most one block is counted on the calling thread with no pool dispatch.
    if (count <= kBlockWords) return count_run(s, count, last_word_mask, level);
    // Rounds up: count = 2^15 + 5 gives 2 blocks, the second starting at word 32768 with length 5.
    const uint64_t blocks = (count + kBlockWords - 1) / kBlockWords;
    std::vector<uint64_t> block_ones(blocks);
    ParallelFor(0, blocks, [&](size_t b) {
        const uint64_t first = b * kBlockWords;
        const uint64_t length = std::min(kBlockWords, count - first);
        // Each task writes only its own slot, and inner blocks count every bit of their last word
        // because the caller's mask applies only to the run's final word.
        block_ones[b] = count_run(advance(s, first), length, b + 1 == blocks ? last_word_mask : kAllBits, level);
    });
    uint64_t ones = 0;
    for (uint64_t c : block_ones) ones += c;
    return ones;
}

}  // namespace

// Single-threaded, at whatever level the caller passes.
uint64_t count_ones(const uint64_t* words, uint64_t count, uint64_t last_word_mask, CpuLevel level) {
    return count_run(OneRun{words}, count, last_word_mask, level);
}

uint64_t count_and_ones(const uint64_t* a, const uint64_t* b, uint64_t count, uint64_t last_word_mask,
                        CpuLevel level) {
    return count_run(AndOfRuns{a, b}, count, last_word_mask, level);
}

// The parallel forms take the level from cpu_level() rather than from the caller.
uint64_t parallel_count_ones(const uint64_t* words, uint64_t count, uint64_t last_word_mask) {
    return parallel_count(OneRun{words}, count, last_word_mask,
                          [](OneRun s, uint64_t first) { return OneRun{s.a + first}; });
}

uint64_t parallel_count_and_ones(const uint64_t* a, const uint64_t* b, uint64_t count, uint64_t last_word_mask) {
    return parallel_count(AndOfRuns{a, b}, count, last_word_mask,
                          [](AndOfRuns s, uint64_t first) { return AndOfRuns{s.a + first, s.b + first}; });
}

}  // namespace quorvane::core
