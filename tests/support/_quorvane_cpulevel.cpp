// Test-only extension: caps the CPU level of the loaded _quorvane's kernels, and reads back the
// level they run at, as the C++ tests cap their own. The module and this extension each link a
// copy of the core, each with its own cap, so the calls are looked up by name in the module's
// image instead of being made here, which would cap this extension's unused copy. Imports
// _quorvane itself.
#include <dlfcn.h>

#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "quorvane/core/cpu_features.hpp"

namespace py = pybind11;
namespace core = quorvane::core;

namespace {

struct ModuleCalls {
    int (*level)() noexcept;
    void (*cap)(int) noexcept;
};

const ModuleCalls& module_calls() {
    static const ModuleCalls calls = [] {
        const std::string path = py::module_::import("_quorvane").attr("__file__").cast<std::string>();
        // RTLD_NOLOAD: the image the interpreter loaded, never a second one.
        void* const image = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (image == nullptr) throw std::runtime_error("_quorvane is not loaded from " + path);
        const ModuleCalls found{reinterpret_cast<int (*)() noexcept>(::dlsym(image, "quorvane_cpu_level")),
                                reinterpret_cast<void (*)(int) noexcept>(::dlsym(image, "quorvane_cap_cpu_level"))};
        ::dlclose(image);  // the interpreter keeps its own reference
        if (found.level == nullptr || found.cap == nullptr)
            throw std::runtime_error("_quorvane exports no CPU level cap");
        return found;
    }();
    return calls;
}

}  // namespace

PYBIND11_MODULE(_quorvane_cpulevel, m) {
    // Every level name, lowest first.
    m.attr("LEVELS") = [] {
        py::list names;
        for (const core::CpuLevelName& entry : core::kCpuLevels) names.append(std::string(entry.name));
        return py::tuple(names);
    }();
    // Caps the module's kernels at the level named (any case); the top level lifts the cap.
    m.def("cap", [](const std::string& name) {
        const std::optional<core::CpuLevel> level = core::parse_cpu_level(name);
        if (!level) throw py::value_error("not a CPU level: " + name);
        module_calls().cap(static_cast<int>(*level));
    });
    // The name of the level the module's kernels run at now.
    m.def("level", [] {
        return std::string(core::cpu_level_name(static_cast<core::CpuLevel>(module_calls().level())));
    });
}
