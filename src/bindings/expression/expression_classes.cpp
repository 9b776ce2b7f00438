#include "module/bindings.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

void bind_expression_classes(py::module_& /*m*/) {}

}  // namespace quorvane::bindings
