#pragma once
// The matrix product as Python sees it: `@` and `multiply` of every matrix, the module
// function `matmul`, and the element-type-exact `matmul` of the dense float classes. The
// general forms run the promotion warnings, the int32 accumulator notice and the int32
// overflow preflight, then the core's product; the typed form runs none of them.
#include <pybind11/pybind11.h>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

// MatrixBase.multiply (keyword `other`), after rows and cols.
void def_matrix_multiply(MatrixBaseClass& cls);
// MatrixBase.__matmul__: matrix, vector, NumPy array, anything else; after __getitem__.
void def_matrix_matmul_operator(MatrixBaseClass& cls);
// The module function matmul(a, b), after asarray.
void def_module_matmul(py::module_& m);

// matmul(other) of FloatMatrix, Float32Matrix and Float16Matrix, after fill.
template <ProductElement T>
void def_typed_matmul(MatrixClass<DenseMatrix<T>>& cls) {
    cls.def(
        "matmul", [](const DenseMatrix<T>& self, const DenseMatrix<T>& other) { return share(self.multiply(other, "")); },
        py::arg("other"));
}

}  // namespace quorvane::bindings::matrix
