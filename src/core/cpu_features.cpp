#include "quorvane/core/cpu_features.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>

namespace quorvane::core {

namespace {

// cpu_level_name indexes the table by level.
static_assert([] {
    for (size_t i = 0; i < kCpuLevels.size(); ++i)
        if (static_cast<size_t>(kCpuLevels[i].level) != i) return false;
    return true;
}());

// Each step needs everything the steps before it needed, so the first missing feature ends it.
CpuLevel probe() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("popcnt")) return CpuLevel::Sse2;
    if (!__builtin_cpu_supports("avx2")) return CpuLevel::Popcnt;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) return CpuLevel::Avx2;
    if (!__builtin_cpu_supports("avx512vpopcntdq")) return CpuLevel::Avx512;
    return CpuLevel::Avx512Vpopcnt;
}

// The top level is no cap. Relaxed: the cap orders nothing else, and a kernel reads it once.
std::atomic<CpuLevel> cpu_level_cap{kCpuLevels.back().level};

}  // namespace

std::optional<CpuLevel> parse_cpu_level(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const CpuLevelName& entry : kCpuLevels)
        if (entry.name == lower) return entry.level;
    return std::nullopt;
}

CpuLevel detected_cpu_level() {
    static const CpuLevel level = probe();
    return level;
}

CpuLevel cpu_level() { return std::min(detected_cpu_level(), cpu_level_cap.load(std::memory_order_relaxed)); }

void cap_cpu_level(CpuLevel cap) noexcept { cpu_level_cap.store(cap, std::memory_order_relaxed); }

}  // namespace quorvane::core

namespace {

quorvane::core::CpuLevel level_at(int index) {
    using quorvane::core::kCpuLevels;
    const int top = static_cast<int>(kCpuLevels.size()) - 1;
    return kCpuLevels[static_cast<size_t>(std::clamp(index, 0, top))].level;
}

}  // namespace

int quorvane_cpu_level() noexcept { return static_cast<int>(quorvane::core::cpu_level()); }

void quorvane_cap_cpu_level(int level) noexcept { quorvane::core::cap_cpu_level(level_at(level)); }
