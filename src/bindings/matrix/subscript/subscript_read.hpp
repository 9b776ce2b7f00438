#pragma once
// Subscript reads of the matrix classes: one element as a Python scalar, or a sub-matrix as a
// new dense matrix of the source's element type. Selections of unit-step windows are views
// over the source's storage; every other selection, and every selection of a bit matrix, is a
// copy with storage of its own. Both carry the source's lazy scalar and conjugated flag, so
// every element reads as the element of the source it was selected from.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/matrix/subscript/index_keys.hpp"
#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

// T: the thirteen numeric element types and bool. `row` and `col` were parsed against the
// source's logical shape. Two array components of different lengths, neither of them 1, are
// refused with ValueError before anything is allocated.
template <class T>
std::shared_ptr<DenseMatrix<T>> extract_submatrix(const DenseMatrix<T>& source, const IndexSpec& row,
                                                  const IndexSpec& col);

// The element of an integer or bit matrix is the stored value: the lazy scalar is not applied.
template <class T>
py::object dense_matrix_getitem(const DenseMatrix<T>& self, py::handle key);

// Element keys read through the virtual element reads (scalar and conjugation applied, the
// structure's values, always float or complex); sub-matrix keys of the dense classes go to
// dense_matrix_getitem, of every other class they raise NotImplementedError.
py::object matrix_getitem(const MatrixBase& self, py::handle key);

// Element keys only, as 1.0 or 0.0.
double triangular_bit_matrix_getitem(const TriangularMatrix<bool>& self, py::handle key);

void def_matrix_getitem(MatrixBaseClass& cls);

template <class T>
void def_dense_getitem(MatrixClass<DenseMatrix<T>>& cls) {
    cls.def("__getitem__", [](const DenseMatrix<T>& self, py::object key) { return dense_matrix_getitem<T>(self, key); });
}

void def_triangular_bit_getitem(MatrixClass<TriangularMatrix<bool>>& cls);

}  // namespace quorvane::bindings::matrix
