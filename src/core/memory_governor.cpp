/*
 * Reads /proc/meminfo to judge whether an allocation of a given size fits in RAM with a safety
 * margin left over. A single process-wide instance holds the margin and a pinning-budget override.
 * Both are atomics read and written with relaxed order, so they are independent values with no
 * ordering between them. Each check of available RAM opens and reads the file again.
 */
#include "quorvane/core/memory_governor.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "quorvane/core/debug_trace.hpp"

namespace quorvane::core {
namespace {

// Reads one "Key:   N kB" line of /proc/meminfo; 0 when it cannot be read.
uint64_t read_meminfo_bytes(const char* key) {
    // Where /proc/meminfo cannot be opened, every reading is 0. can_fit_in_ram then fails for any
    // nonzero size, since the margin starts at 64 MiB or more.
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    const size_t key_len = std::strlen(key);
    uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        // The key must be followed straight by ':', so a key that only starts with the one asked
        // for is skipped.
        if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
            unsigned long long v = 0;
            if (std::sscanf(line + key_len + 1, "%llu", &v) == 1) kib = v;
            break;
        }
    }
    std::fclose(f);
    // The kB count is multiplied by 1024, saturating at the maximum instead of wrapping.
    return kib > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max() : kib * 1024;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

constexpr uint64_t kMinimumMarginBytes = uint64_t{64} << 20;

}  // namespace

MemoryGovernor& MemoryGovernor::instance() {
    // Leaked on purpose: it must outlive every Python reference, including those torn down at exit.
    static MemoryGovernor* governor = new MemoryGovernor();
    return *governor;
}

MemoryGovernor::MemoryGovernor() : safety_margin_bytes_(0) {
    // The margin is the larger of MemTotal/16 and 64 MiB. For example, 16 GiB of RAM gives a 1 GiB
    // margin, and an unreadable file gives 64 MiB.
    const uint64_t sixteenth = read_meminfo_bytes("MemTotal") / 16;
    safety_margin_bytes_ = sixteenth > kMinimumMarginBytes ? sixteenth : kMinimumMarginBytes;
}

uint64_t MemoryGovernor::get_total_system_ram() const { return read_meminfo_bytes("MemTotal"); }

uint64_t MemoryGovernor::get_available_system_ram() const { return read_meminfo_bytes("MemAvailable"); }

uint64_t MemoryGovernor::get_safety_margin() const { return safety_margin_bytes_.load(std::memory_order_relaxed); }

void MemoryGovernor::set_safety_margin(uint64_t bytes) { safety_margin_bytes_.store(bytes, std::memory_order_relaxed); }

bool MemoryGovernor::can_fit_in_ram(uint64_t bytes) const {
    // Saturation keeps a huge request from wrapping round to a small sum that would seem to fit.
    return saturating_add(bytes, get_safety_margin()) <= get_available_system_ram();
}

// A zero-byte request always takes the direct path without reading /proc/meminfo.
bool MemoryGovernor::should_use_direct_path(uint64_t bytes) const { return bytes == 0 || can_fit_in_ram(bytes); }

void MemoryGovernor::set_pinning_budget_override(uint64_t bytes) {
    pinning_budget_bytes_.store(bytes, std::memory_order_relaxed);
    debug_trace::record("set_pinning_budget_override bytes=" + std::to_string(bytes));
}

uint64_t MemoryGovernor::get_pinning_budget_override() const {
    return pinning_budget_bytes_.load(std::memory_order_relaxed);
}

}  // namespace quorvane::core
