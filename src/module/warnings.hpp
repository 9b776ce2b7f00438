#pragma once
// Python warnings issued from native code. Categories are classes of the Python package,
// looked up by name at the moment of warning so that the module never depends on the package
// being importable. Call with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <mutex>
#include <string>
#include <unordered_set>

namespace quorvane::bindings_warn {

namespace detail {

inline constexpr const char* kCategoryModule = "quorvane._internal.warnings";
inline constexpr const char* kDefaultCategory = "QuorvaneWarning";

// Falls back to the package's default category, then to the built-in UserWarning, so a
// misspelt category or a missing package still lets the warning out.
inline pybind11::object resolve_warning_category(const char* category_name) {
    namespace py = pybind11;
    const char* wanted = (category_name != nullptr && *category_name != '\0') ? category_name : kDefaultCategory;
    for (const char* attribute : {wanted, kDefaultCategory}) {
        try {
            return py::module_::import(kCategoryModule).attr(attribute);
        } catch (...) {
            PyErr_Clear();
        }
    }
    return py::module_::import("builtins").attr("UserWarning");
}

}  // namespace detail

inline void warn_with_category(const char* message, const char* category_name, int stack_level) {
    namespace py = pybind11;
    py::module_ warnings = py::module_::import("warnings");
    py::object category = detail::resolve_warning_category(category_name);
    // Built directly so that a decoding failure reaches the caller as Python's own error.
    PyObject* text = PyUnicode_FromString(message);
    if (text == nullptr) throw py::error_already_set();
    warnings.attr("warn")(py::reinterpret_steal<py::str>(text), category, stack_level);
}

inline void warn(const char* message, int stack_level) {
    warn_with_category(message, detail::kDefaultCategory, stack_level);
}

// At most once per key per process, shared by both once-forms. The key is recorded before the
// warning goes out, so a warning that an "error" filter turns into an exception is not repeated.
inline void warn_once_with_category(const std::string& key, const std::string& message, const char* category_name,
                                    int stack_level) {
    static std::mutex registry_mutex;
    static std::unordered_set<std::string> issued_keys;
    {
        // Never held while Python runs: the warning below may call back into any Python code.
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!issued_keys.insert(key).second) return;
    }
    warn_with_category(message.c_str(), category_name, stack_level);
}

inline void warn_once(const std::string& key, const std::string& message, int stack_level) {
    warn_once_with_category(key, message, detail::kDefaultCategory, stack_level);
}

}  // namespace quorvane::bindings_warn
