/*
 * Checks the interpreter version predicate: 3.13 alone or followed by a dot is accepted, while
 * 3.12, 3.1, an empty string and 3.130, where 3.13 is only a prefix, are refused.
 */
#include <gtest/gtest.h>

#include "module/version_check.hpp"

TEST(ModuleEntry, InterpreterVersionPredicate) {
    using quorvane::bindings::interpreter_version_compatible;
    struct Case { const char* version; bool accepted; };
    const Case cases[] = {
        {"3.13", true},
        {"3.13.0 (main, Oct  7 2024, 05:02:14) [GCC 12.2.0]", true},
        {"3.13.1", true},
        {"3.12.7 (main)", false},
        {"3.130", false},
        {"3.1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(interpreter_version_compatible(c.version), c.accepted) << c.version;
}
