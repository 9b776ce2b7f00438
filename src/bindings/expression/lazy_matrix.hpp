#pragma once
// What LazyMatrix does beyond building a node: materialising an expression into a new matrix,
// handing that matrix to NumPy, and the eager operators that need a real matrix on the lazy
// side.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/expression/holder.hpp"

namespace quorvane::bindings::expression {

namespace py = pybind11;

using LazyHandle = std::shared_ptr<MatrixExpressionWrapper>;

// A node as Python's LazyMatrix. The node holds plain addresses of its matrix operands: the
// registration's keep-alive keeps their Python objects, and so the matrices, alive.
template <class Node>
LazyHandle make_lazy(Node node) {
    return LazyHandle(wrap_expression(std::move(node)));
}

// A new matrix holding the expression's values, of a structure that can hold every one of them.
std::shared_ptr<MatrixBase> lazy_matrix_eval(const MatrixExpressionWrapper& expression);

// NumPy's asarray of the materialised matrix: its own export decides the array, with no copy
// of ours on top.
py::object lazy_matrix_to_numpy(const MatrixExpressionWrapper& expression);

// The core operations an eager operator calls: element-wise products and quotients, the matrix
// product.
using CoreBinary = std::unique_ptr<MatrixBase> (*)(const MatrixBase&, const MatrixBase&, const std::string&);

// op(E, m) and op(m, E) with E the materialised expression; E is a temporary that is gone when
// these return, whether the core call succeeded or not. None of them warns.
std::shared_ptr<MatrixBase> eager_lazy_matrix(CoreBinary op, const MatrixExpressionWrapper& lazy,
                                              const MatrixBase& m);
std::shared_ptr<MatrixBase> eager_matrix_lazy(CoreBinary op, const MatrixBase& m,
                                              const MatrixExpressionWrapper& lazy);
// op(E, F) with both sides materialised, the left one first.
std::shared_ptr<MatrixBase> eager_lazy_lazy(CoreBinary op, const MatrixExpressionWrapper& left,
                                            const MatrixExpressionWrapper& right);

}  // namespace quorvane::bindings::expression
