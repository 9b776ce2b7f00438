#pragma once
// MatrixBase's own NumPy exports: __array__ for every matrix without a typed one (the dtype
// follows the element type and structure, values are read through the core's tile reader) and
// _to_numpy_fast, which block-copies plain float64, int32 and complex128 matrices and unpacks
// plain bit matrices a word at a time. Both run on the calling thread alone, the interpreter
// lock held throughout.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "bindings/matrix/classes/matrix_registration.hpp"

namespace quorvane::bindings::matrix {

// Always a new (rows, cols) array, after the export guard.
py::array matrix_to_numpy_generic(const MatrixBase& matrix);

// A new array, or None for the element types and structures it does not handle. allow_huge
// skips the export guard.
py::object to_numpy_fast_impl(const MatrixBase& matrix, bool allow_huge);

// _to_numpy_fast(allow_huge=False) and __array__(dtype=None, copy=None), in this order.
void def_generic_numpy_exports(MatrixBaseClass& cls);

}  // namespace quorvane::bindings::matrix
