#pragma once
// Typed export of the dense numeric matrices to new NumPy arrays, and the module functions of
// the process-wide export limit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "bindings/matrix/numpy/numpy_import.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

// A new C-contiguous (rows, cols) array of T's NumPy dtype holding the matrix's logical
// values, after the export guard.
template <DenseElement T>
py::array parallel_export_to_numpy(const DenseMatrix<T>& matrix);

// FloatMatrix registers its typed __array__ right after its constructors, every other typed
// class as its last member.
template <class T>
inline constexpr bool array_export_follows_constructors = std::is_same_v<T, double>;

// __array__(dtype=None, copy=None): both arguments are accepted for NumPy's sake and not looked
// at; the result always has the class's dtype and is always a new array.
template <class Class>
void def_typed_array_export(Class& cls) {
    using Matrix = typename Class::type;
    cls.def(
        "__array__",
        [](const Matrix& self, const py::object&, const py::object&) {
            return parallel_export_to_numpy<typename Matrix::value_type>(self);
        },
        py::arg("dtype") = py::none(), py::arg("copy") = py::none());
}

// _set_numpy_export_max_bytes(limit) and _get_numpy_export_max_bytes().
void def_numpy_export_limit_functions(py::module_& m);

}  // namespace quorvane::bindings::matrix
