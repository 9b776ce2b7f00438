#include "quorvane/core/cpu_features.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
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

CpuLevel cap_from_environment() {
    const char* value = std::getenv("QUORVANE_CPU_LEVEL");
    if (value == nullptr || *value == '\0') return kCpuLevels.back().level;
    if (const std::optional<CpuLevel> level = parse_cpu_level(value)) return *level;
    std::fprintf(stderr, "quorvane: QUORVANE_CPU_LEVEL=%s is not a CPU level; running the portable kernels\n", value);
    return CpuLevel::Portable;
}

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

CpuLevel cpu_level() {
    static const CpuLevel level = std::min(detected_cpu_level(), cap_from_environment());
    return level;
}

}  // namespace quorvane::core
