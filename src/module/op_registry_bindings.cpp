#include "module/bindings.hpp"

#include <string>

#include "quorvane/core/op_registry.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

void bind_op_registry(py::module_& m) {
    py::class_<OpContract>(m, "OpContract")
        .def(py::init<>())
        .def_readwrite("name", &OpContract::name)
        .def_readwrite("supports_streaming", &OpContract::supports_streaming)
        .def_readwrite("supports_block_matrix", &OpContract::supports_block_matrix)
        .def_readwrite("requires_square", &OpContract::requires_square)
        .def("__repr__", [](const OpContract& contract) { return "<OpContract name='" + contract.name + "'>"; });

    // Python refers to the core's singleton and to the contracts inside it; writes through a
    // returned contract change the registry.
    py::class_<OpRegistry>(m, "OpRegistry")
        .def_static("instance", &OpRegistry::instance, py::return_value_policy::reference)
        .def(
            "get_contract",
            [](OpRegistry& registry, const std::string& name) { return registry.get_contract(name); },
            py::return_value_policy::reference_internal);
}

}  // namespace quorvane::bindings
