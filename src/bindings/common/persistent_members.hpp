#pragma once
// The surface every stored object shows Python, matrices and vectors alike: its backing file,
// temporary flag, closing and copying, its metadata (seed, lazy scalar, view flags,
// property-flag set) and the Python type of a scaled element read. Templates over the class handle, so each area registers them on its own
// base class at the places its order fixes; bodies forward to PersistentObject.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <string>

#include "quorvane/core/types.hpp"

namespace quorvane::bindings {

namespace py = pybind11;

// Backing file, temporary flag, closing and copying the storage.
template <class Class>
void def_storage_members(Class& cls) {
    using Object = typename Class::type;
    cls.def_property_readonly("backing_file", [](const Object& self) { return self.get_backing_file(); })
        .def("get_backing_file", [](const Object& self) { return self.get_backing_file(); })
        .def_property_readonly("is_temporary", [](const Object& self) { return self.is_temporary(); })
        .def("set_temporary", [](Object& self, bool on) { self.set_temporary(on); })
        .def("close", [](Object& self) { self.close(); })
        .def(
            "copy_storage", [](const Object& self, const std::string& hint) { return self.copy_storage(hint); },
            py::arg("result_file_hint") = std::string());
}

// Seed, lazy scalar, transposed and conjugated flags, property-flag set.
template <class Class>
void def_metadata_members(Class& cls) {
    using Object = typename Class::type;
    cls.def_property(
           "seed", [](const Object& self) { return self.get_seed(); },
           [](Object& self, uint64_t seed) { self.set_seed(seed); })
        .def_property(
            "scalar", [](const Object& self) { return self.get_scalar(); },
            [](Object& self, std::complex<double> value) { self.set_scalar(value); })
        .def("get_scalar", [](const Object& self) { return self.get_scalar(); })
        .def("set_scalar", [](Object& self, std::complex<double> value) { self.set_scalar(value); })
        .def("is_transposed", [](const Object& self) { return self.is_transposed(); })
        .def("set_transposed", [](Object& self, bool on) { self.set_transposed(on); })
        .def("is_conjugated", [](const Object& self) { return self.is_conjugated(); })
        .def("set_conjugated", [](Object& self, bool on) { self.set_conjugated(on); })
        .def("_get_properties_flags", [](const Object& self) { return self.get_properties_flags(); })
        .def("_set_properties_flags", [](Object& self, uint64_t bits) { self.set_properties_flags(bits); })
        .def(
            "_set_property_flag", [](Object& self, uint64_t mask, bool on) { self.set_property_flag(mask, on); },
            py::arg("flag"), py::arg("value"));
}

// rows x cols as a Python int. Objects without element storage (a very large identity) can
// have more elements than 2**64; Python's integers give the exact product instead of a wrapped
// one.
inline py::int_ exact_element_count(uint64_t rows, uint64_t cols) {
    uint64_t product;
    if (!__builtin_mul_overflow(rows, cols, &product)) return py::int_(product);
    return py::reinterpret_steal<py::int_>(py::int_(rows).attr("__mul__")(py::int_(cols)).release());
}

// A scaled element read as Python sees it, for a matrix (i, j) or a vector (i): complex element
// types as complex, every other one as float.
template <class Object, class... Index>
py::object scaled_element(const Object& self, Index... index) {
    if (is_complex(self.get_data_type())) return py::cast(self.get_element_as_complex(index...));
    return py::float_(self.get_element_as_double(index...));
}

}  // namespace quorvane::bindings
