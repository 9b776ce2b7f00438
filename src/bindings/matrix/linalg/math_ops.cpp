#include "module/bindings.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

void bind_math_ops(py::module_& /*m*/) {}

}  // namespace quorvane::bindings
