// MatrixBase: the surface every matrix class inherits. Members that only read or set the
// object's metadata forward to PersistentObject / MatrixBase; shape builds its tuple here.
#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <string>

#include "bindings/matrix/classes/element_accessors.hpp"
#include "bindings/matrix/numpy/generic_export.hpp"
#include "bindings/matrix/classes/matrix_registration.hpp"
#include "bindings/matrix/linalg/matmul_bindings.hpp"
#include "bindings/matrix/subscript/subscript_read.hpp"
#include "quorvane/core/io_accelerator.hpp"

namespace quorvane::bindings::matrix {

namespace {

// Backing file, temporary flag, closing and copying the storage.
void def_storage_members(MatrixBaseClass& cls) {
    cls.def_property_readonly("backing_file", [](const MatrixBase& self) { return self.get_backing_file(); })
        .def("get_backing_file", [](const MatrixBase& self) { return self.get_backing_file(); })
        .def_property_readonly("is_temporary", [](const MatrixBase& self) { return self.is_temporary(); })
        .def("set_temporary", [](MatrixBase& self, bool on) { self.set_temporary(on); })
        .def("close", [](MatrixBase& self) { self.close(); })
        .def(
            "copy_storage", [](const MatrixBase& self, const std::string& hint) { return self.copy_storage(hint); },
            py::arg("result_file_hint") = std::string());
}

// The accelerator belongs to the matrix: Python gets a reference that keeps the matrix alive.
void def_io_members(MatrixBaseClass& cls) {
    cls.def(
           "get_accelerator", [](MatrixBase& self) { return self.get_accelerator(); },
           py::return_value_policy::reference_internal)
        .def(
            "hint", [](MatrixBase& self, const core::MemoryHint& hint) { self.hint(hint); }, py::arg("hint"));
}

// Seed, lazy scalar, transposed and conjugated flags, property-flag set.
void def_metadata_members(MatrixBaseClass& cls) {
    cls.def_property(
           "seed", [](const MatrixBase& self) { return self.get_seed(); },
           [](MatrixBase& self, uint64_t seed) { self.set_seed(seed); })
        .def_property(
            "scalar", [](const MatrixBase& self) { return self.get_scalar(); },
            [](MatrixBase& self, std::complex<double> value) { self.set_scalar(value); })
        .def("get_scalar", [](const MatrixBase& self) { return self.get_scalar(); })
        .def("set_scalar", [](MatrixBase& self, std::complex<double> value) { self.set_scalar(value); })
        .def("is_transposed", [](const MatrixBase& self) { return self.is_transposed(); })
        .def("set_transposed", [](MatrixBase& self, bool on) { self.set_transposed(on); })
        .def("is_conjugated", [](const MatrixBase& self) { return self.is_conjugated(); })
        .def("set_conjugated", [](MatrixBase& self, bool on) { self.set_conjugated(on); })
        .def("_get_properties_flags", [](const MatrixBase& self) { return self.get_properties_flags(); })
        .def("_set_properties_flags", [](MatrixBase& self, uint64_t bits) { self.set_properties_flags(bits); })
        .def(
            "_set_property_flag", [](MatrixBase& self, uint64_t mask, bool on) { self.set_property_flag(mask, on); },
            py::arg("flag"), py::arg("value"));
}

// rows() and cols() swap the stored view shape when transposed, at every call.
py::tuple matrix_shape_impl(const MatrixBase& self) { return py::make_tuple(self.rows(), self.cols()); }

// The element count of a very large identity (no element storage bounds its shape) can pass
// 2**64; Python's integers give the exact product instead of a wrapped one.
py::int_ matrix_size_impl(const MatrixBase& self) {
    const uint64_t rows = self.rows(), cols = self.cols();
    uint64_t product;
    if (!__builtin_mul_overflow(rows, cols, &product)) return py::int_(product);
    return py::reinterpret_steal<py::int_>(py::int_(rows).attr("__mul__")(py::int_(cols)).release());
}

void def_shape_members(MatrixBaseClass& cls) {
    cls.def_property_readonly("shape", &matrix_shape_impl)
        .def("size", &matrix_size_impl)
        .def("rows", [](const MatrixBase& self) { return self.rows(); })
        .def("cols", [](const MatrixBase& self) { return self.cols(); });
}

}  // namespace

void bind_matrix_base_class(py::module_& m) {
    // No constructor: instances exist only as the concrete classes. Dynamic attributes pass to
    // every subclass.
    MatrixBaseClass cls(m, "MatrixBase", py::dynamic_attr());
    def_storage_members(cls);
    def_io_members(cls);
    def_metadata_members(cls);
    def_shape_members(cls);
    def_matrix_multiply(cls);
    def_scaled_element_reads(cls);
    def_generic_numpy_exports(cls);
    def_matrix_getitem(cls);
    def_matrix_matmul_operator(cls);
}

}  // namespace quorvane::bindings::matrix
