// a ^ b, a & b, a | b of two dense bit matrices: the core combines them (a word at a time where
// their storage lines up) into a new DenseBitMatrix; shape mismatches come back as ValueError.
#include "bindings/matrix/bit_operators.hpp"

#include <memory>
#include <string>

namespace quorvane::bindings::matrix {

namespace {

using core::bits::WordOp;

// Both operands by reference, so None never reaches the body.
template <WordOp op>
std::shared_ptr<DenseMatrix<bool>> bit_matrix_operator_impl(const DenseMatrix<bool>& a, const DenseMatrix<bool>& b) {
    return share(core::bits::combine(a, b, op, std::string()));
}

}  // namespace

void def_bit_matrix_operators(MatrixClass<DenseMatrix<bool>>& cls) {
    cls.def("__xor__", &bit_matrix_operator_impl<WordOp::Xor>, py::is_operator())
        .def("__and__", &bit_matrix_operator_impl<WordOp::And>, py::is_operator())
        .def("__or__", &bit_matrix_operator_impl<WordOp::Or>, py::is_operator());
}

}  // namespace quorvane::bindings::matrix
