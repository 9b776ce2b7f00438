#pragma once
// The interpreter check of the module entry: the version string must start with "3.13" and
// the next character must not be a digit, so "3.13.0 (main, …)" and "3.13" load while
// "3.12.7" and "3.130" do not. The binding library's entry macro performs exactly this test;
// it is spelled out here so that it can be tested against version strings this interpreter
// does not have.
#include <cstring>

namespace quorvane::bindings {

inline constexpr const char* kCompiledPythonVersion = "3.13";

inline bool interpreter_version_compatible(const char* version) {
    const size_t n = std::strlen(kCompiledPythonVersion);
    return std::strncmp(version, kCompiledPythonVersion, n) == 0 && !(version[n] >= '0' && version[n] <= '9');
}

}  // namespace quorvane::bindings
