#pragma once
// The operators of DenseBitMatrix with another DenseBitMatrix: ^, & and | (bit_operators.cpp).
#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/core/bit_containers.hpp"

namespace quorvane::bindings::matrix {

// __xor__, __and__, __or__ in this order, as operators: any other operand (another class, a
// number, None) matches no overload and gets NotImplemented.
void def_bit_matrix_operators(MatrixClass<DenseMatrix<bool>>& cls);

}  // namespace quorvane::bindings::matrix
