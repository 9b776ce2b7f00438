#pragma once
// The one choice of CPU kernel. A kernel built for several instruction sets takes a CpuLevel
// and runs its highest build at or below that level; every build gives the same bits as the
// portable one, and the tests hold each level to it. The processor is probed once per process
// (`__builtin_cpu_supports`, which also asks whether the operating system saves the wide
// registers), and at the same moment the environment variable QUORVANE_CPU_LEVEL, one of the
// names below in any case, caps the level for the whole process: kernels run at cpu_level(),
// and a higher level passed explicitly is lowered to it. An empty value caps nothing; an
// unknown one caps at portable, the safe reading, and says so on standard error.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::core {

enum class CpuLevel : uint8_t { Portable, Sse2, Popcnt, Avx2, Avx512, Avx512Vpopcnt };

struct CpuLevelName {
    CpuLevel level;
    std::string_view name;
};

// Every level in rising order with its name; each level includes the features of those below.
inline constexpr std::array<CpuLevelName, 6> kCpuLevels = {{
    {CpuLevel::Portable, "portable"},               // plain C++ loops, no intrinsics: the reference
    {CpuLevel::Sse2, "sse2"},                       // SSE2 intrinsics, which every x86-64 processor has
    {CpuLevel::Popcnt, "popcnt"},                   // + POPCNT
    {CpuLevel::Avx2, "avx2"},                       // + AVX2
    {CpuLevel::Avx512, "avx512"},                   // + AVX-512 F and BW
    {CpuLevel::Avx512Vpopcnt, "avx512-vpopcntdq"},  // + AVX-512 VPOPCNTDQ
}};

inline std::string_view cpu_level_name(CpuLevel level) { return kCpuLevels[static_cast<size_t>(level)].name; }

// The level named `name` (any case), or nullopt.
std::optional<CpuLevel> parse_cpu_level(std::string_view name);

// The highest level this processor and its operating system support, before the cap.
CpuLevel detected_cpu_level();

// The level every kernel runs at: the detected level capped by QUORVANE_CPU_LEVEL.
CpuLevel cpu_level();

// Whether a kernel may run at `level` in this process.
inline bool supported(CpuLevel level) { return level <= cpu_level(); }

// What a kernel asked for `level` runs at.
inline CpuLevel usable_level(CpuLevel level) { return std::min(level, cpu_level()); }

}  // namespace quorvane::core
