// The NumPy export guard's rules, on counts and paths that no Python-made object reaches.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/common/export_guard.hpp"

namespace {

using quorvane::DataType;
namespace guard = quorvane::bindings;

// Every export allowed (true) or refused, and which message.
enum class Verdict { Allowed, Blocked, Exceeds };

// Sets the process-wide limit before each call, so it stays set afterwards. A runtime_error with
// any message other than the blocked one fails the expectation and is counted as Exceeds. Other
// exception types propagate to the test.
Verdict judge(const std::string& path, uint64_t count, DataType type, bool overflowed, int64_t limit) {
    guard::g_numpy_export_max_bytes.store(limit);
    try {
        guard::ensure_numpy_export_allowed_impl(path, count, type, overflowed);
        return Verdict::Allowed;
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == guard::kExportBlockedMessage) return Verdict::Blocked;
        EXPECT_STREQ(e.what(), guard::kExportExceedsMessage);
        return Verdict::Exceeds;
    }
}

// Only the empty path, ":memory:" and paths ending in ".quorvane" are allowed. The matching is
// case-sensitive, and a suffix after ".quorvane" blocks the path.
TEST(ExportGuard, PathRules) {
    const struct {
        std::string path;
        bool blocked;
    } cases[] = {
        {"", false},          {":memory:", false},       {".quorvane", false},   {"/x/y.quorvane", false},
        {":MEMORY:", true},   {"/x/y.QUORVANE", true},   {"abc", true},          {"quorvane", true},
        {"/x/y.bin", true},   {"/x/y.quorvane.bak", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guard::is_file_backed_non_snapshot(c.path), c.blocked) << c.path;
        // The path rule holds whatever the limit, even with none.
        EXPECT_EQ(judge(c.path, 1, DataType::Float64, false, -1), c.blocked ? Verdict::Blocked : Verdict::Allowed)
            << c.path;
    }
    // "quorvane" without the leading dot is not a snapshot path.
    EXPECT_FALSE(guard::is_snapshot_path("quorvane"));
}

// The cases show the rules: a limit of -1 allows anything, even an overflowed count. The overflow
// flag refuses even at count 0. The limit is inclusive: 100 float64 is 800 bytes and fits a limit
// of 800. ComplexFloat16 counts 8 bytes per item. 10000 bits exceed 9999, so bits are not counted
// packed.
TEST(ExportGuard, LimitRules) {
    const uint64_t max = UINT64_MAX;
    const struct {
        uint64_t count;
        DataType type;
        bool overflowed;
        int64_t limit;
        Verdict verdict;
    } cases[] = {
        {max, DataType::Float64, true, -1, Verdict::Allowed},  // no limit: nothing counted
        {0, DataType::Float64, true, INT64_MAX, Verdict::Exceeds},
        {0, DataType::Float64, false, 0, Verdict::Allowed},
        {1, DataType::Int8, false, 0, Verdict::Exceeds},
        {100, DataType::Float64, false, 800, Verdict::Allowed},
        {100, DataType::ComplexFloat64, false, 800, Verdict::Exceeds},
        {100, DataType::ComplexFloat16, false, 800, Verdict::Allowed},  // exported as complex64
        {10000, DataType::Bit, false, 9999, Verdict::Exceeds},
        {400, DataType::Int16, false, 800, Verdict::Allowed},
        {100, DataType::Unknown, false, 800, Verdict::Allowed},
        {max, DataType::Int8, false, INT64_MAX, Verdict::Exceeds},
        // Byte counts one past 2^64 - 1 by item size; INT64_MAX limit so only the overflow refuses.
        {max / 2 + 1, DataType::Int16, false, INT64_MAX, Verdict::Exceeds},
        {max / 4 + 1, DataType::Float32, false, INT64_MAX, Verdict::Exceeds},
        {max / 16 + 1, DataType::ComplexFloat64, false, INT64_MAX, Verdict::Exceeds},
        {uint64_t{INT64_MAX} / 8, DataType::Float64, false, INT64_MAX, Verdict::Allowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge("", c.count, c.type, c.overflowed, c.limit), c.verdict)
            << c.count << " of type " << static_cast<int>(c.type) << " under " << c.limit;
    }
    // Restores the no-limit setting so later tests see no limit.
    guard::g_numpy_export_max_bytes.store(-1);
}

TEST(ExportGuard, CheckedProduct) {
    uint64_t product = 7;
    // 0 times UINT64_MAX does not overflow and stores 0.
    EXPECT_FALSE(guard::mul_overflow_u64(0, UINT64_MAX, &product));
    EXPECT_EQ(product, 0u);
    // 2^32 * (2^32-1) = 2^64-2^32 still fits in 64 bits.
    EXPECT_FALSE(guard::mul_overflow_u64(uint64_t{1} << 32, (uint64_t{1} << 32) - 1, &product));
    EXPECT_EQ(product, (uint64_t{1} << 32) * ((uint64_t{1} << 32) - 1));
    product = 7;
    // 2^32 * 2^32 = 2^64 overflows, and the output keeps its earlier 7.
    EXPECT_TRUE(guard::mul_overflow_u64(uint64_t{1} << 32, uint64_t{1} << 32, &product));
    EXPECT_EQ(product, 7u);
}

}  // namespace
