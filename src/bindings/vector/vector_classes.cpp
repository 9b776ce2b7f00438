#include "module/bindings.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

void bind_vector_classes(py::module_& /*m*/) {}

}  // namespace quorvane::bindings
