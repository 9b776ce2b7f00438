#pragma once
// Subscript writes of the matrix classes. A key naming one element converts the value as the
// class's `set` does; any other key turns the value into an AssignRhs and writes it over the
// selection with length-1 broadcasting. The right-hand side is read in full before the first
// write, so a block that is the target or overlaps it gives the values it had before the
// assignment. Structured classes take element keys only.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>

#include "bindings/matrix/subscript/index_keys.hpp"
#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

namespace quorvane::bindings::matrix {

// T: the thirteen numeric element types and bool.
template <class T>
void dense_matrix_setitem(DenseMatrix<T>& self, py::handle key, py::handle value);

void triangular_bit_matrix_setitem(TriangularMatrix<bool>& self, py::handle key, py::handle value);

[[noreturn]] void throw_element_keys_only();

template <class T>
void def_dense_setitem(MatrixClass<DenseMatrix<T>>& cls) {
    cls.def("__setitem__",
            [](DenseMatrix<T>& self, py::object key, py::object value) { dense_matrix_setitem<T>(self, key, value); });
}

void def_triangular_bit_setitem(MatrixClass<TriangularMatrix<bool>>& cls);

// ComplexFloat16Matrix, DiagonalMatrix and the triangular float and integer classes: the value
// is converted by the binding layer before the key is looked at; the storage's own rules refuse
// writes outside its structure.
template <class Matrix, class Value>
void def_element_key_setitem(MatrixClass<Matrix>& cls) {
    cls.def("__setitem__", [](Matrix& self, py::object key, Value value) {
        const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
        if (!parsed.names_element()) throw_element_keys_only();
        self.set(parsed.row.index, parsed.col.index, value);
    });
}

}  // namespace quorvane::bindings::matrix
