#pragma once
// The arithmetic operators of every matrix class (`+ - * /`, their reflections and `+=`) with a
// matrix, a scalar or a NumPy array as the other operand, and the module functions
// `_elementwise_add/subtract/multiply/divide`. Sums, differences and quotients of two float
// matrices, and scalar operations on a float matrix, are lazy; everything else calls the core at
// once. Contract: docs/arithmetic.md.
#include <pybind11/pybind11.h>

#include "bindings/matrix/classes/matrix_registration.hpp"

namespace quorvane::bindings::matrix {

// isinstance(x, numpy.generic) / isinstance(x, numpy.complexfloating). False, with no Python
// error left behind, when NumPy cannot be imported or the test raises.
bool is_numpy_scalar(py::handle x);
bool is_numpy_complex_scalar(py::handle x);

// The nine operators on MatrixBase, each name's overloads in the order Python tries them;
// registered right after __matmul__.
void def_arithmetic_operators(MatrixBaseClass& cls);

// The four module functions; registered right after the MatrixBase class.
void def_elementwise_functions(py::module_& m);

}  // namespace quorvane::bindings::matrix
