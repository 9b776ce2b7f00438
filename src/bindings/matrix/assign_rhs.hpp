#pragma once
// The right-hand side of a matrix assignment, turned into values of the target's element type
// before anything is written, and the value rule of the bit matrices.
#include <pybind11/pybind11.h>

namespace quorvane::bindings::matrix {

namespace py = pybind11;

// The bit a Python value stands for: only bool, int 0 or 1 and float 0.0 or 1.0 (int and float
// subclasses included) pass; anything else, NumPy scalars among them, raises TypeError. An int
// beyond 64 bits fails in its conversion with RuntimeError.
bool bit_value_from_object(py::handle value);

}  // namespace quorvane::bindings::matrix
