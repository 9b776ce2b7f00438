#include "module/bindings.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

void bind_core_classes(py::module_& /*m*/) {}

}  // namespace quorvane::bindings
