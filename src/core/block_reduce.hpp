#pragma once
// Reductions over an index range in fixed blocks on the pool, merged in block order: the block
// boundaries do not depend on the worker count, so neither do the bits of the result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvane/parallel_for.hpp"

namespace quorvane::core {

inline constexpr uint64_t kBlockElements = uint64_t{1} << 16;

// Runs `reduce_block(first, end, partial)` over [0, count) in blocks of kBlockElements on the
// pool, each into a value-initialised Partial, and merges the partials in block order with
// Partial::merge.
template <class Partial, class BlockReducer>
Partial reduce_in_blocks(uint64_t count, BlockReducer reduce_block) {
    const uint64_t blocks = count / kBlockElements + (count % kBlockElements != 0);
    std::vector<Partial> partials(blocks);
    ParallelFor(0, blocks, [&](size_t b) {
        const uint64_t first = b * kBlockElements;
        reduce_block(first, std::min(count, first + kBlockElements), partials[b]);
    });
    Partial result{};
    for (const Partial& p : partials) result.merge(p);
    return result;
}

}  // namespace quorvane::core
