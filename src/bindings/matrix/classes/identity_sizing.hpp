#pragma once
// IdentityMatrix(x): an identity sized by whatever `x` is, from an integer to anything with a
// shape. Registered before the (n) and (rows, cols) overloads, so it takes every call with
// one positional argument.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/diagonal_matrix.hpp"

namespace quorvane::bindings::matrix {

std::shared_ptr<IdentityMatrix<double>> make_identity_from_object(py::handle x);

void def_init_from_object(MatrixClass<IdentityMatrix<double>>& cls);

}  // namespace quorvane::bindings::matrix
