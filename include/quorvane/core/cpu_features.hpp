#pragma once
// The one choice of CPU kernel. A kernel built for several instruction sets takes a CpuLevel
// and runs its highest build at or below that level; every build gives the same bits as the
// portable one, and the tests hold each level to it. The processor is probed once per process
// (`__builtin_cpu_supports`, which also asks whether the operating system saves the wide
// registers). cap_cpu_level lowers the level for the whole process: kernels run at cpu_level(),
// and a higher level passed explicitly is lowered to it. Nothing else sets it; the library
// reads no environment variable or file for it.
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

// The level every kernel runs at: the detected level, lowered to the cap when one is set.
CpuLevel cpu_level();

// Caps the level of every kernel this process runs from now on, on every thread; the top
// level lifts the cap. Tests run the builds this processor would never pick through it. A
// kernel already running finishes at the level it chose, which gives the same bits.
void cap_cpu_level(CpuLevel cap) noexcept;

// Whether a kernel may run at `level` in this process.
inline bool supported(CpuLevel level) { return level <= cpu_level(); }

// What a kernel asked for `level` runs at.
inline CpuLevel usable_level(CpuLevel level) { return std::min(level, cpu_level()); }

}  // namespace quorvane::core

// The same two calls by plain names, with levels as their indices in kCpuLevels (an index past
// the top is the top). Every binary that links the core (the module, a test-only extension)
// has its own copy of it, cap included, so these are exported from each: a test-only
// extension looks them up in the module whose kernels it means to cap (dlsym), where a direct
// call would reach its own copy.
extern "C" {
__attribute__((visibility("default"))) int quorvane_cpu_level() noexcept;
__attribute__((visibility("default"))) void quorvane_cap_cpu_level(int level) noexcept;
}
