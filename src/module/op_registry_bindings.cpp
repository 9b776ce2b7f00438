#include "module/bindings.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

void bind_op_registry(py::module_& /*m*/) {}

}  // namespace quorvane::bindings
