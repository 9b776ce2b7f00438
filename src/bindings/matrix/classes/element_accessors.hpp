#pragma once
// The element methods of the matrix classes: get, set, fill, set_identity and the diagonal
// accessors address raw stored values and leave the lazy scalar alone (set_identity alone
// resets it to 1); MatrixBase's get and get_element_as_* read scaled values through the
// virtual element reads. Indices are unsigned and never wrap: a negative index matches no
// overload. Only the three half and bit fills name their argument, `value`.
//
// Each def_* registers the members of one place in a class's order; the class files call them
// where those members fall.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <type_traits>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

namespace quorvane::bindings::matrix {

// Scaled: complex element types read as complex, every other one as float.
py::object matrix_base_get(const MatrixBase& self, uint64_t i, uint64_t j);

// The stored binary16 value, widened exactly; the lazy scalar is not applied.
double float16_matrix_get(const DenseMatrix<float16_t>& self, uint64_t i, uint64_t j);

// MatrixBase: get_element_as_double, get_element_as_complex, get.
void def_scaled_element_reads(MatrixBaseClass& cls);

// get and set of a dense numeric class, right after its constructors and factories.
template <DenseElement T>
void def_dense_get_set(MatrixClass<DenseMatrix<T>>& cls) {
    // A half value is rounded twice on the way in, double to float32 to binary16.
    if constexpr (std::is_same_v<T, float16_t>) {
        cls.def("get", &float16_matrix_get).def("set", [](DenseMatrix<float16_t>& self, uint64_t i, uint64_t j,
                                                          double value) { self.set(i, j, float16_t(value)); });
    } else {
        cls.def("get", &DenseMatrix<T>::get).def("set", &DenseMatrix<T>::set);
    }
}

// Whether a class's fill (and set_identity) come before its __setitem__: the complex classes,
// and the integer classes other than IntegerMatrix and Int16Matrix.
template <DenseElement T>
inline constexpr bool whole_matrix_writes_precede_setitem =
    ComplexElement<T> || (IntegerElement<T> && !std::is_same_v<T, int32_t> && !std::is_same_v<T, int16_t>);

// fill, and set_identity on the floating classes, in each class's own order.
template <DenseElement T>
void def_dense_whole_matrix_writes(MatrixClass<DenseMatrix<T>>& cls) {
    if constexpr (std::is_same_v<T, float16_t>) {
        cls.def("set_identity", &DenseMatrix<T>::set_identity)
            .def(
                "fill", [](DenseMatrix<float16_t>& self, double value) { self.fill(float16_t(value)); },
                py::arg("value"));
    } else if constexpr (ComplexElement<T>) {
        cls.def("fill", &DenseMatrix<T>::fill).def("set_identity", &DenseMatrix<T>::set_identity);
    } else if constexpr (FloatingElement<T>) {
        cls.def("set_identity", &DenseMatrix<T>::set_identity).def("fill", &DenseMatrix<T>::fill);
    } else {
        cls.def("fill", &DenseMatrix<T>::fill);
    }
}

// ComplexFloat16Matrix: get, set, fill.
void def_complex_half_accessors(MatrixClass<ComplexFloat16Matrix>& cls);

// DiagonalMatrix: get, set, get_diagonal, set_diagonal. IdentityMatrix: get.
void def_diagonal_accessors(MatrixClass<DiagonalMatrix<double>>& cls);
void def_identity_get(MatrixClass<IdentityMatrix<double>>& cls);

// TriangularFloatMatrix and TriangularIntegerMatrix: get, set (writes outside the triangle
// are refused by the storage with ValueError).
template <class T>
void def_triangular_get_set(MatrixClass<TriangularMatrix<T>>& cls) {
    cls.def("get", &TriangularMatrix<T>::get).def("set", &TriangularMatrix<T>::set);
}

// SymmetricMatrix (and through it AntiSymmetricMatrix): get, set (a non-zero diagonal of an
// antisymmetric matrix is refused by the storage with std::invalid_argument, which pybind11
// raises as ValueError with the storage's message).
void def_symmetric_get_set(MatrixClass<SymmetricMatrix<double>>& cls);

// DenseBitMatrix: get, set, fill; TriangularBitMatrix: get, set. Values pass the bit rule of
// bit_value_from_object; TriangularBitMatrix.set hands diagonal positions to the container as
// they come.
void def_dense_bit_accessors(MatrixClass<DenseMatrix<bool>>& cls);
void def_triangular_bit_get_set(MatrixClass<TriangularMatrix<bool>>& cls);

}  // namespace quorvane::bindings::matrix
