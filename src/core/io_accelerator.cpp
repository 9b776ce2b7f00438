#include "quorvane/core/io_accelerator.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "quorvane/core/debug_trace.hpp"
#include "quorvane/core/persistent_object.hpp"

namespace quorvane::core {

namespace {

// A byte range of the owner's storage after clamping; empty when nothing is left.
struct StorageRange {
    std::byte* start = nullptr;
    uint64_t bytes = 0;
    bool in_memory = true;
};

// Python passes offsets unchecked: anything past the end is cut off, never an error.
StorageRange clamp(const PersistentObject& owner, uint64_t offset, uint64_t size) {
    if (!owner.has_mapper()) return {};
    const MemoryMapper& mapper = owner.require_mapper();
    const uint64_t total = mapper.size();
    if (offset >= total) return {nullptr, 0, mapper.is_in_memory()};
    const uint64_t bytes = std::min(size, total - offset);
    auto* base = static_cast<std::byte*>(const_cast<void*>(mapper.get_data()));
    return {base + offset, bytes, mapper.is_in_memory()};
}

uintptr_t page_bytes() {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// madvise wants page-aligned starts. Rounding outward may touch a neighbour's bytes in the
// same mapping, which is harmless for read-ahead advice only.
void advise_outward(const StorageRange& range, int advice) {
    if (range.bytes == 0) return;
    const uintptr_t page = page_bytes();
    const auto first = reinterpret_cast<uintptr_t>(range.start) & ~(page - 1);
    const auto last = reinterpret_cast<uintptr_t>(range.start) + range.bytes;
    ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

std::string range_text(uint64_t offset, uint64_t size, const StorageRange& range) {
    return "offset=" + std::to_string(offset) + " size=" + std::to_string(size) +
           " clamped=" + std::to_string(range.bytes) + (range.in_memory ? " storage=memory" : " storage=file");
}

const char* pattern_text(AccessPattern pattern) {
    switch (pattern) {
        case AccessPattern::Sequential: return "sequential";
        case AccessPattern::Reverse: return "reverse";
        case AccessPattern::Strided: return "strided";
        case AccessPattern::Random: return "random";
        case AccessPattern::Once: return "once";
    }
    return "unknown";
}

// Beyond this many blocks a strided hint is advised as one range: one system call per
// block would cost more than the read-ahead it saves.
constexpr uint64_t kMaxAdvisedBlocks = 4096;

}  // namespace

void advise_will_need(const void* data, uint64_t bytes) {
    advise_outward({static_cast<std::byte*>(const_cast<void*>(data)), bytes, false}, MADV_WILLNEED);
    debug_trace::record_io("touch size=" + std::to_string(bytes) + " storage=file");
}

void IOAccelerator::prefetch(uint64_t offset, uint64_t size) {
    const StorageRange range = clamp(owner_, offset, size);
    advise_outward(range, MADV_WILLNEED);
    debug_trace::record_io("prefetch " + range_text(offset, size, range));
}

void IOAccelerator::discard(uint64_t offset, uint64_t size) {
    const StorageRange range = clamp(owner_, offset, size);
    uint64_t released = 0;
    // Only a shared file mapping keeps released pages' contents (dirty ones stay in the page
    // cache until written back); anonymous memory would read back as zeros. Inward rounding:
    // a partly covered page may hold bytes the caller did not name.
    if (!range.in_memory && range.bytes != 0) {
        const uintptr_t page = page_bytes();
        const auto begin = reinterpret_cast<uintptr_t>(range.start);
        const uintptr_t first = (begin + page - 1) & ~(page - 1);
        const uintptr_t last = (begin + range.bytes) & ~(page - 1);
        if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0)
            released = last - first;
    }
    debug_trace::record_io("discard " + range_text(offset, size, range) + " released=" + std::to_string(released));
}

void IOAccelerator::process_hint(const MemoryHint& hint) {
    const uint64_t length = hint.length == 0 ? UINT64_MAX : hint.length;
    const StorageRange range = clamp(owner_, hint.start_offset, length);
    switch (hint.pattern) {
        case AccessPattern::Sequential:
        case AccessPattern::Once:
            advise_outward(range, MADV_SEQUENTIAL);
            advise_outward(range, MADV_WILLNEED);
            break;
        case AccessPattern::Reverse:
            // Kernel read-ahead only runs forwards: fetch the whole range up front.
            advise_outward(range, MADV_WILLNEED);
            break;
        case AccessPattern::Random:
            advise_outward(range, MADV_RANDOM);
            break;
        case AccessPattern::Strided: {
            const uint64_t stride = hint.stride_bytes, block = hint.block_bytes;
            const bool gaps_worth_skipping = block != 0 && stride > block && stride >= page_bytes();
            const uint64_t blocks = gaps_worth_skipping ? range.bytes / stride + 1 : 0;
            if (!gaps_worth_skipping || blocks > kMaxAdvisedBlocks) {
                advise_outward(range, MADV_WILLNEED);
                break;
            }
            for (uint64_t k = 0; k < blocks && k * stride < range.bytes; ++k) {
                const uint64_t at = k * stride;
                advise_outward({range.start + at, std::min(block, range.bytes - at), range.in_memory}, MADV_WILLNEED);
            }
            break;
        }
    }
    debug_trace::record_io(std::string("process_hint pattern=") + pattern_text(hint.pattern) +
                           " start=" + std::to_string(hint.start_offset) + " length=" + std::to_string(hint.length) +
                           " stride=" + std::to_string(hint.stride_bytes) + " block=" +
                           std::to_string(hint.block_bytes) + " clamped=" + std::to_string(range.bytes));
}

}  // namespace quorvane::core
