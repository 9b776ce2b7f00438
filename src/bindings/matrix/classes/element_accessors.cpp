/*
 * Holds the non-template bodies of the element methods. These are MatrixBase's scaled reads and
 * the get, set and fill members of the half-complex, diagonal, identity, symmetric and bit
 * classes. Storage member functions are bound directly. A lambda sits in between only where a
 * Python value must be converted first. Bit writes pass each value through bit_value_from_object,
 * so a rejected value raises before the storage is touched.
 */
#include "bindings/matrix/classes/element_accessors.hpp"

#include "bindings/matrix/subscript/assign_rhs.hpp"

namespace quorvane::bindings::matrix {

py::object matrix_base_get(const MatrixBase& self, uint64_t i, uint64_t j) {
    // Only complex element types return a Python complex. Every other type, integers included,
    // reads back as a Python float.
    if (is_complex(self.get_data_type())) return py::cast(self.get_element_as_complex(i, j));
    return py::float_(self.get_element_as_double(i, j));
}

double float16_matrix_get(const DenseMatrix<float16_t>& self, uint64_t i, uint64_t j) {
    // Widening binary16 to float is exact, and so is widening float to the double return.
    return static_cast<float>(self.get(i, j));
}

void def_scaled_element_reads(MatrixBaseClass& cls) {
    // These lambdas take MatrixBase&, so one definition serves every subclass through the virtual
    // reads.
    cls.def("get_element_as_double",
            [](const MatrixBase& self, uint64_t i, uint64_t j) { return self.get_element_as_double(i, j); })
        .def("get_element_as_complex",
             [](const MatrixBase& self, uint64_t i, uint64_t j) { return self.get_element_as_complex(i, j); })
        .def("get", &matrix_base_get);
}

void def_complex_half_accessors(MatrixClass<ComplexFloat16Matrix>& cls) {
    cls.def("get", &ComplexFloat16Matrix::get)
        .def("set", &ComplexFloat16Matrix::set)
        .def("fill", &ComplexFloat16Matrix::fill, py::arg("value"));
}

void def_diagonal_accessors(MatrixClass<DiagonalMatrix<double>>& cls) {
    using Diagonal = DiagonalMatrix<double>;
    cls.def("get", &Diagonal::get)
        .def("set", &Diagonal::set)
        .def("get_diagonal", &Diagonal::get_diagonal)
        .def("set_diagonal", &Diagonal::set_diagonal);
}

void def_identity_get(MatrixClass<IdentityMatrix<double>>& cls) { cls.def("get", &IdentityMatrix<double>::get); }

void def_symmetric_get_set(MatrixClass<SymmetricMatrix<double>>& cls) {
    cls.def("get", &SymmetricMatrix<double>::get).def("set", &SymmetricMatrix<double>::set);
}

void def_dense_bit_accessors(MatrixClass<DenseMatrix<bool>>& cls) {
    using Bits = DenseMatrix<bool>;
    cls.def("get", &Bits::get)
        .def("set", [](Bits& self, uint64_t i, uint64_t j, py::object value) {
            self.set(i, j, bit_value_from_object(value));
        })
        .def(
            "fill", [](Bits& self, py::object value) { self.fill(bit_value_from_object(value)); }, py::arg("value"));
}

void def_triangular_bit_get_set(MatrixClass<TriangularMatrix<bool>>& cls) {
    using Bits = TriangularMatrix<bool>;
    cls.def("get", &Bits::get).def("set", [](Bits& self, uint64_t i, uint64_t j, py::object value) {
        self.set(i, j, bit_value_from_object(value));
    });
}

}  // namespace quorvane::bindings::matrix
