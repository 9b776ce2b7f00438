#pragma once
// The one-operand members of the concrete classes: the complement `__invert__`, the inverses
// of the dense float classes and the `invert` of the integer and triangular classes. Each
// calls one storage-class member with the empty result-file hint and shares its result; the
// class files call them where the members fall in their order.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

// `~m`: the storage class's bitwise_not, a new object of the operand's class.
template <class Class>
void def_complement(Class& cls) {
    using Matrix = typename Class::type;
    cls.def("__invert__", [](const Matrix& self) { return share(self.bitwise_not(std::string())); },
            py::is_operator());
}

// `invert` for the storage classes whose inverse member answers it (a result or a refusal).
template <class Class>
void def_invert(Class& cls) {
    using Matrix = typename Class::type;
    cls.def("invert", [](const Matrix& self) { return share(self.inverse(std::string())); });
}

// FloatMatrix and Float32Matrix: inverse and invert are one body; inverse_to writes into a
// matrix of the same class and returns None.
template <LapackElement T>
void def_float_inverse_methods(MatrixClass<DenseMatrix<T>>& cls) {
    cls.def("inverse", [](const DenseMatrix<T>& self) { return share(self.inverse(std::string())); });
    def_invert(cls);
    cls.def("inverse_to", &DenseMatrix<T>::inverse_to);
}

// IntegerMatrix has no inverse of its own element type: `invert` always refuses.
inline void def_integer_invert(MatrixClass<DenseMatrix<int32_t>>& cls) {
    cls.def("invert", [](const DenseMatrix<int32_t>&) -> void {
        throw std::runtime_error("Inverse not implemented for IntegerMatrix");
    });
}

}  // namespace quorvane::bindings::matrix
