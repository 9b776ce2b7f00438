// VectorBase: the surface every vector class inherits. The storage and metadata members are
// the ones MatrixBase has (persistent_members.hpp), and so are the transposed and conjugated
// views (transposition_members.hpp); the text form and shape are built here and touch no element.
#include <pybind11/complex.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/common/persistent_members.hpp"
#include "bindings/common/transposition_members.hpp"
#include "bindings/vector/vector_registration.hpp"

namespace quorvane::bindings::vector {

namespace {

// Python's type name, so a Python subclass shows its own; a column vector has shape (n,), a
// row vector (1, n).
std::string vector_repr(const py::object& self) {
    const std::string name = py::str(py::type::of(self).attr("__name__"));
    const auto& vector = py::cast<const VectorBase&>(self);
    const std::string n = std::to_string(vector.size());
    if (vector.is_transposed()) return "<" + name + " shape=(1, " + n + ") transposed=True>";
    return "<" + name + " shape=(" + n + ",) transposed=False>";
}

// Through attribute lookup, so a subclass that overrides __repr__ changes str as well.
py::str vector_str(const py::object& self) { return py::str(self.attr("__repr__")()); }

py::tuple vector_shape(const VectorBase& self) {
    if (self.is_transposed()) return py::make_tuple(uint64_t{1}, self.size());
    return py::make_tuple(self.size());
}

// n whatever the orientation. len() of a vector longer than Py_ssize_t (a unit vector, which
// has no storage to bound it) raises Python's OverflowError.
void def_length_members(VectorBaseClass& cls) {
    cls.def("size", [](const VectorBase& self) { return self.size(); })
        .def("__len__", [](const VectorBase& self) { return self.size(); });
}

// The lazy scalar applied, and the conjugated flag on complex reads; each class's own
// __getitem__ hides this one, which serves objects presented as VectorBase.
void def_scaled_element_reads(VectorBaseClass& cls) {
    cls.def("get_element_as_double", [](const VectorBase& self, uint64_t i) { return self.get_element_as_double(i); })
        .def("get_element_as_complex",
             [](const VectorBase& self, uint64_t i) { return self.get_element_as_complex(i); })
        .def("__getitem__", [](const VectorBase& self, uint64_t i) { return scaled_element(self, i); });
}

void def_text_and_shape(VectorBaseClass& cls) {
    cls.def("__repr__", &vector_repr).def("__str__", &vector_str).def_property_readonly("shape", &vector_shape);
}

}  // namespace

void bind_vector_base_class(py::module_& m) {
    // No constructor: instances exist only as the concrete classes. Dynamic attributes pass to
    // every subclass.
    VectorBaseClass cls(m, "VectorBase", py::dynamic_attr());
    def_storage_members(cls);
    def_length_members(cls);
    def_metadata_members(cls);
    def_scaled_element_reads(cls);
    def_text_and_shape(cls);
    def_array_export(cls);
    def_transposition_members(cls);
    def_vector_operators(cls);
}

}  // namespace quorvane::bindings::vector
