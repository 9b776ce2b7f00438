#include "bindings/vector/vector_registration.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

// The fixed sequence of the vector world: VectorBase first, then the concrete classes in their
// creation order.
void bind_vector_classes(py::module_& m) {
    vector::bind_vector_base_class(m);
    vector::bind_element_vector_classes(m);
    vector::bind_unit_vector_class(m);
    // NumPy prefers the reflected operators of an object with a higher priority than its own.
    py::setattr(m.attr("VectorBase"), "__array_priority__", py::float_(1000.0));
}

}  // namespace quorvane::bindings
