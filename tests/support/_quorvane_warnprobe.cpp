// Test-only extension: the native warning helpers, callable from Python so the tests can watch
// what reaches the warnings machinery. None stands for a null category name.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "module/warnings.hpp"

namespace py = pybind11;
namespace warn = quorvane::bindings_warn;

namespace {

const char* category_or_null(const std::optional<std::string>& category) {
    return category ? category->c_str() : nullptr;
}

}  // namespace

PYBIND11_MODULE(_quorvane_warnprobe, m) {
    m.def("warn", [](const std::string& message, int stack_level) { warn::warn(message.c_str(), stack_level); });
    m.def("warn_with_category", [](const std::string& message, std::optional<std::string> category, int stack_level) {
        warn::warn_with_category(message.c_str(), category_or_null(category), stack_level);
    });
    m.def("warn_once", &warn::warn_once);
    m.def("warn_once_with_category", [](const std::string& key, const std::string& message,
                                        std::optional<std::string> category, int stack_level) {
        warn::warn_once_with_category(key, message, category_or_null(category), stack_level);
    });
    // Raw bytes as the message, to reach the decoding failure.
    m.def("warn_bytes", [](const py::bytes& message, int stack_level) {
        warn::warn(std::string(message).c_str(), stack_level);
    });
}
