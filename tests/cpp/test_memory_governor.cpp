/*
 * Checks the process-wide memory governor: one shared instance, a safety margin that reads back
 * through either reference, and fit checks at zero, one byte and the largest 64-bit request. Each
 * test restores the margin it changed, because every test shares the same object.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "quorvane/core/memory_governor.hpp"

using quorvane::core::MemoryGovernor;

TEST(MemoryGovernor, SingletonAndMargin) {
    auto& a = MemoryGovernor::instance();
    auto& b = MemoryGovernor::instance();
    ASSERT_EQ(&a, &b);
    const uint64_t old = a.get_safety_margin();
    a.set_safety_margin(12345);
    EXPECT_EQ(b.get_safety_margin(), 12345u);
    a.set_safety_margin(old);
}

TEST(MemoryGovernor, FiguresAndSaturation) {
    auto& g = MemoryGovernor::instance();
    EXPECT_GT(g.get_total_system_ram(), 0u);
    EXPECT_LE(g.get_available_system_ram(), g.get_total_system_ram());
    EXPECT_TRUE(g.should_use_direct_path(0));
    EXPECT_TRUE(g.can_fit_in_ram(1));
    // The largest request must not wrap around into a small one when the margin is added.
    EXPECT_FALSE(g.can_fit_in_ram(std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(g.should_use_direct_path(std::numeric_limits<uint64_t>::max()));
    const uint64_t old = g.get_safety_margin();
    // With the largest margin no byte fits, yet a zero-byte request still takes the direct path.
    g.set_safety_margin(std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(g.can_fit_in_ram(1));
    EXPECT_TRUE(g.should_use_direct_path(0));
    g.set_safety_margin(old);
}
