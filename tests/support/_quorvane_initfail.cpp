// Test-only extension: the real entry and body shape, with a body that fails, so the tests
// can see how an initialisation failure reaches the importer.
#include <pybind11/pybind11.h>

#include <stdexcept>

namespace py = pybind11;

PYBIND11_MODULE(_quorvane_initfail, m) {
    m.doc() = "initialisation failure probe";
    m.def("probe", [] {});
    py::module_ os = py::module_::import("os");
    const std::string mode = py::str(os.attr("environ").attr("get")("QUORVANE_INITFAIL_MODE", "python"));
    if (mode == "python") {
        PyErr_SetString(PyExc_ValueError, "bind function failed");
        throw py::error_already_set();
    }
    throw std::runtime_error("standard failure from a bind function");
}
