#pragma once
// The matrix binding layer's shared pieces: the class handles every matrix class is created
// with, the rule for handing library results to Python, and the ordered steps of
// bind_matrix_classes.
//
// Registration order is behaviour: pybind11 tries the overloads of a name in the order they
// were added, and a signature can only name a class registered before it. Each step below
// registers its classes one after the other, each class's members in their fixed order.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/common/holders.hpp"
#include "quorvane/core/matrix_base.hpp"

namespace quorvane::bindings::matrix {

namespace py = pybind11;

// MatrixBase is polymorphic and every concrete class names its library base, so pybind11 wraps
// any matrix it is handed as the class registered for the object's dynamic type. Each library
// type is registered by exactly one class.
using MatrixBaseClass = py::class_<MatrixBase, std::shared_ptr<MatrixBase>>;
template <class Matrix, class Base = MatrixBase>
using MatrixClass = py::class_<Matrix, Base, std::shared_ptr<Matrix>>;

using bindings::share;

// The steps of bind_matrix_classes, in the order it runs them.
void bind_matrix_base_class(py::module_& m);               // matrix_base_class.cpp
void bind_real_float_matrix_classes(py::module_& m);       // dense_float_classes.cpp
void bind_complex_matrix_classes(py::module_& m);          // complex_classes.cpp
void bind_diagonal_identity_classes(py::module_& m);       // diagonal_identity_classes.cpp
void bind_integer_matrix_classes(py::module_& m);          // dense_integer_classes.cpp
void bind_bit_matrix_classes(py::module_& m);              // bit_classes.cpp
void bind_triangular_symmetric_classes(py::module_& m);    // triangular_symmetric_classes.cpp
void def_linalg_functions(py::module_& m);                 // ../linalg/linalg_bindings.cpp

}  // namespace quorvane::bindings::matrix
