#pragma once
#include <atomic>
#include <cstdint>

namespace quorvane::core {

// Process-wide judge of whether a byte count may be held in RAM.
//
// Rule: a request of `bytes` fits when bytes + safety margin <= available RAM, with the sum
// saturating at 2^64-1 so that no request wraps around into "small". Available RAM is the
// kernel's MemAvailable, read afresh on every question; total RAM is MemTotal.
// The default margin is 1/16 of total RAM (at least 64 MiB): enough head-room for the
// interpreter and page cache without refusing ordinary work on small machines.
// A zero-byte request always takes the direct (in-memory) path.
class MemoryGovernor {
public:
    static MemoryGovernor& instance();

    MemoryGovernor(const MemoryGovernor&) = delete;
    MemoryGovernor& operator=(const MemoryGovernor&) = delete;

    uint64_t get_total_system_ram() const;
    uint64_t get_available_system_ram() const;
    uint64_t get_safety_margin() const;
    void set_safety_margin(uint64_t bytes);
    bool can_fit_in_ram(uint64_t bytes) const;
    bool should_use_direct_path(uint64_t bytes) const;

    // Page-locked host memory a GPU backend may use for transfers; 0 (the default) lets the
    // backend choose. Recorded only while no GPU backend exists.
    void set_pinning_budget_override(uint64_t bytes);
    uint64_t get_pinning_budget_override() const;

private:
    MemoryGovernor();
    std::atomic<uint64_t> safety_margin_bytes_;
    std::atomic<uint64_t> pinning_budget_bytes_{0};
};

}  // namespace quorvane::core
