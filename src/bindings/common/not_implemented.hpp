#pragma once
// The answer of an operator overload that does not serve its operand: Python then tries the
// reflected method of the other operand, and finally raises TypeError.
#include <pybind11/pybind11.h>

namespace quorvane::bindings {

inline pybind11::object not_implemented() { return pybind11::reinterpret_borrow<pybind11::object>(Py_NotImplemented); }

}  // namespace quorvane::bindings
