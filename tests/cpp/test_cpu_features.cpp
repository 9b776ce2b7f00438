// The CPU level table and the process-wide cap: every name parses back to its level in any
// case, and the level kernels run at is the detected one lowered to the cap that
// core::cap_cpu_level sets (the binary's --cpu-level, which the CI pass checks here took
// effect), on every thread and from the next kernel on; nothing else moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "quorvane/core/cpu_features.hpp"
#include "support.hpp"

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

namespace {

void expect_kernels_run_at(CpuLevel expected) {
    EXPECT_EQ(core::cpu_level(), expected);
    for (const core::CpuLevelName& entry : core::kCpuLevels) {
        EXPECT_EQ(core::supported(entry.level), entry.level <= expected) << entry.name;
        EXPECT_EQ(core::usable_level(entry.level), std::min(entry.level, expected)) << entry.name;
    }
}

// Puts the cap the binary started with back, however the test ends.
struct RestoreCapAtStart {
    ~RestoreCapAtStart() {
        core::cap_cpu_level(quorvane::test::cpu_level_cap_at_start.value_or(core::kCpuLevels.back().level));
    }
};

}  // namespace

TEST(CpuFeatures, LevelIsTheDetectedOneCappedAsTheBinaryWasStarted) {
    // Every x86-64 processor has SSE2.
    EXPECT_GE(core::detected_cpu_level(), CpuLevel::Sse2);
    const CpuLevel cap = quorvane::test::cpu_level_cap_at_start.value_or(core::kCpuLevels.back().level);
    expect_kernels_run_at(std::min(core::detected_cpu_level(), cap));
}

TEST(CpuFeatures, TheCapLowersAndLiftsTheLevelOnEveryThread) {
    const RestoreCapAtStart restore;
    for (const core::CpuLevelName& entry : core::kCpuLevels) {
        SCOPED_TRACE(entry.name);
        core::cap_cpu_level(entry.level);
        const CpuLevel expected = std::min(core::detected_cpu_level(), entry.level);
        expect_kernels_run_at(expected);
        std::atomic<int> elsewhere{-1};
        std::thread([&] { elsewhere = static_cast<int>(core::cpu_level()); }).join();
        EXPECT_EQ(elsewhere.load(), static_cast<int>(expected));
        // The plain-named entries a test-only extension looks up do the same.
        EXPECT_EQ(quorvane_cpu_level(), static_cast<int>(expected));
    }
    // By index, an index past the top being the top (no cap).
    quorvane_cap_cpu_level(0);
    EXPECT_EQ(core::cpu_level(), CpuLevel::Portable);
    quorvane_cap_cpu_level(1000);
    EXPECT_EQ(core::cpu_level(), core::detected_cpu_level());
    quorvane_cap_cpu_level(-5);
    EXPECT_EQ(core::cpu_level(), CpuLevel::Portable);
}
