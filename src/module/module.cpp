#include <pybind11/pybind11.h>

#include "bindings/common/construction_guard.hpp"
#include "bindings/common/interruption.hpp"
#include "module/bindings.hpp"
#include "quorvane/core/memory_governor.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

void bind_memory_governor(py::module_& m) {
    using core::MemoryGovernor;
    // The governor is the core's process-wide singleton: Python only ever refers to it.
    py::class_<MemoryGovernor>(m, "MemoryGovernor")
        .def_static("instance", &MemoryGovernor::instance, py::return_value_policy::reference)
        .def("get_total_system_ram", &MemoryGovernor::get_total_system_ram)
        .def("get_available_system_ram", &MemoryGovernor::get_available_system_ram)
        .def("get_safety_margin", &MemoryGovernor::get_safety_margin)
        .def("set_safety_margin", &MemoryGovernor::set_safety_margin)
        .def("can_fit_in_ram", &MemoryGovernor::can_fit_in_ram)
        .def("should_use_direct_path", &MemoryGovernor::should_use_direct_path);
}

}  // namespace

void module_init_body(py::module_& m) {
    m.doc() = "Quorvane: High-performance Causal Set Theory library";
    bind_core_classes(m);
    bind_op_registry(m);
    bind_matrix_classes(m);
    bind_expression_classes(m);
    bind_vector_classes(m);
    bind_causet_classes(m);
    bind_math_ops(m);
    bind_memory_governor(m);
    guard_bare_construction(m);
    install_interruption();
}

}  // namespace quorvane::bindings

// The entry macro checks the interpreter version, creates a single-phase module (API 1013)
// and turns any failure of the body into ImportError.
PYBIND11_MODULE(_quorvane, m) { quorvane::bindings::module_init_body(m); }
