// The test binary's entry: GoogleTest's own flags, and --cpu-level=NAME, which caps every kernel
// of this process at that level before any test runs, so that the builds this processor would
// pick above it make way for the lower ones (the CI pass at `portable`).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "quorvane/core/cpu_features.hpp"
#include "support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view kFlag = "--cpu-level=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const std::optional<quorvane::core::CpuLevel> level =
            argument.starts_with(kFlag) ? quorvane::core::parse_cpu_level(argument.substr(kFlag.size())) : std::nullopt;
        if (!level) {
            std::fprintf(stderr, "%s: unknown argument %s (besides GoogleTest's: --cpu-level=NAME)\n", argv[0],
                         argv[i]);
            return 2;
        }
        quorvane::core::cap_cpu_level(*level);
        quorvane::test::cpu_level_cap_at_start = *level;
    }
    return RUN_ALL_TESTS();
}
