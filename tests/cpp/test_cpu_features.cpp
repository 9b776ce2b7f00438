// The CPU level table and the process-wide cap: every name parses back to its level in any
// case, and the level kernels run at is the detected one capped by QUORVANE_CPU_LEVEL, as read
// at start-up (the CI pass that sets it checks here that it took effect).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "quorvane/core/cpu_features.hpp"

namespace core = quorvane::core;
using core::CpuLevel;

TEST(CpuFeatures, NamesParseBackInAnyCase) {
    for (const core::CpuLevelName& entry : core::kCpuLevels) {
        EXPECT_EQ(core::cpu_level_name(entry.level), entry.name);
        EXPECT_EQ(core::parse_cpu_level(entry.name), entry.level);
        std::string upper(entry.name);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(core::parse_cpu_level(upper), entry.level);
    }
    for (const char* unknown : {"", "avx", "avx-512", "baseline ", "sse4"})
        EXPECT_EQ(core::parse_cpu_level(unknown), std::nullopt) << unknown;
}

TEST(CpuFeatures, LevelIsTheDetectedOneCappedByTheEnvironment) {
    // Every x86-64 processor has SSE2.
    EXPECT_GE(core::detected_cpu_level(), CpuLevel::Sse2);
    const char* cap = std::getenv("QUORVANE_CPU_LEVEL");
    CpuLevel expected = core::detected_cpu_level();
    if (cap != nullptr && *cap != '\0') {
        const std::optional<CpuLevel> parsed = core::parse_cpu_level(cap);
        ASSERT_TRUE(parsed.has_value()) << "QUORVANE_CPU_LEVEL=" << cap << " names no level";
        expected = std::min(expected, *parsed);
    }
    EXPECT_EQ(core::cpu_level(), expected);
    for (const core::CpuLevelName& entry : core::kCpuLevels) {
        EXPECT_EQ(core::supported(entry.level), entry.level <= expected) << entry.name;
        EXPECT_EQ(core::usable_level(entry.level), std::min(entry.level, expected)) << entry.name;
    }
}
