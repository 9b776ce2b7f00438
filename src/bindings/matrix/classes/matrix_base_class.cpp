// MatrixBase: the surface every matrix class inherits. The storage and metadata members are
// shared with VectorBase (persistent_members.hpp), and so are T, H and conj
// (transposition_members.hpp); shape builds its tuple here.
#include "bindings/common/persistent_members.hpp"
#include "bindings/common/transposition_members.hpp"
#include "bindings/matrix/arithmetic_operators.hpp"
#include "bindings/matrix/classes/element_accessors.hpp"
#include "bindings/matrix/numpy/generic_export.hpp"
#include "bindings/matrix/classes/matrix_registration.hpp"
#include "bindings/matrix/linalg/matmul_bindings.hpp"
#include "bindings/matrix/subscript/subscript_read.hpp"
#include "quorvane/core/io_accelerator.hpp"
#include "quorvane/core/reductions.hpp"
#include "quorvane/core/solvers.hpp"

namespace quorvane::bindings::matrix {

namespace {

// The accelerator belongs to the matrix: Python gets a reference that keeps the matrix alive.
void def_io_members(MatrixBaseClass& cls) {
    cls.def(
           "get_accelerator", [](MatrixBase& self) { return self.get_accelerator(); },
           py::return_value_policy::reference_internal)
        .def(
            "hint", [](MatrixBase& self, const core::MemoryHint& hint) { self.hint(hint); }, py::arg("hint"));
}

// rows() and cols() swap the stored view shape when transposed, at every call.
py::tuple matrix_shape_impl(const MatrixBase& self) { return py::make_tuple(self.rows(), self.cols()); }

void def_shape_members(MatrixBaseClass& cls) {
    cls.def_property_readonly("shape", &matrix_shape_impl)
        .def("size", [](const MatrixBase& self) { return exact_element_count(self.rows(), self.cols()); })
        .def("rows", [](const MatrixBase& self) { return self.rows(); })
        .def("cols", [](const MatrixBase& self) { return self.cols(); });
}

// self arrives as a plain Python object and is read as the matrix it holds.
void def_trace_determinant(MatrixBaseClass& cls) {
    cls.def("trace", [](const py::object& self) { return trace(self.cast<const MatrixBase&>()); })
        .def("determinant", [](const py::object& self) { return determinant(self.cast<const MatrixBase&>()); });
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
    def_trace_determinant(cls);
    def_matrix_getitem(cls);
    def_matrix_matmul_operator(cls);
    def_arithmetic_operators(cls);
    def_transposition_members(cls);
}

}  // namespace quorvane::bindings::matrix
