#pragma once
// Counting set bits over runs of 64-bit words: the primitive under the bit reductions, the bit
// products and the bit-vector dot.
//
// A run is `count` words; `last_word_mask` is ANDed into its last word only, so a caller whose
// last word holds bits that are not elements passes the mask of the real ones. The kernel is
// chosen at run time by CPU level (cpu_features.hpp): AVX-512 VPOPCNTDQ, the AVX2 nibble
// lookup, POPCNT or portable; every level returns the same count.
#include <cstdint>

#include "quorvane/core/cpu_features.hpp"

namespace quorvane::core {

constexpr uint64_t kAllBits = ~uint64_t{0};

// The bits of the last word of a run of `bits` bits that belong to the run: all of them when
// the run fills its last word. Storage we write keeps the others zero, but a file written
// elsewhere may hold ones there, so the word kernels read only through this mask.
constexpr uint64_t last_word_mask(uint64_t bits) noexcept {
    return bits % 64 == 0 ? kAllBits : (uint64_t{1} << (bits % 64)) - 1;
}

// Set bits of words[0 .. count) on the calling thread, at `level`.
uint64_t count_ones(const uint64_t* words, uint64_t count, uint64_t last_word_mask = kAllBits,
                    CpuLevel level = cpu_level());

// Set bits of a[k] & b[k] over k in [0, count) on the calling thread.
uint64_t count_and_ones(const uint64_t* a, const uint64_t* b, uint64_t count, uint64_t last_word_mask = kAllBits,
                        CpuLevel level = cpu_level());

// The same counts with the run split into fixed blocks on the worker pool; the block counts
// are added in block order, so the result is the same for any number of workers.
uint64_t parallel_count_ones(const uint64_t* words, uint64_t count, uint64_t last_word_mask = kAllBits);
uint64_t parallel_count_and_ones(const uint64_t* a, const uint64_t* b, uint64_t count,
                                 uint64_t last_word_mask = kAllBits);

}  // namespace quorvane::core
