#pragma once
// Construction by size and by shape for every matrix class, and by length for the vector
// classes. Sizes are unsigned 64-bit, so a negative, float or too large size matches no
// overload (TypeError); a shape whose storage does not fit in 64 bits is refused by the
// storage's checked byte count. Every object is made with the empty backing-file hint: a
// temporary the core places.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

namespace quorvane::bindings::matrix {

// The classes whose one-size form is their rows-and-cols constructor called with n twice.
template <class Matrix>
inline constexpr bool square_from_shape = false;
template <DenseElement T>
inline constexpr bool square_from_shape<DenseMatrix<T>> = true;
template <>
inline constexpr bool square_from_shape<ComplexFloat16Matrix> = true;
template <>
inline constexpr bool square_from_shape<IdentityMatrix<double>> = true;

// make_shared: the object and its count in one allocation, installed as the instance's holder.
template <class Matrix>
std::shared_ptr<Matrix> matrix_init_from_shape(uint64_t rows, uint64_t cols) {
    return std::make_shared<Matrix>(rows, cols, std::string());
}

// Every vector class is built by its (n, backing_file) constructor, the last branch.
template <class Object>
std::shared_ptr<Object> object_from_size(uint64_t n) {
    if constexpr (square_from_shape<Object>) {
        return matrix_init_from_shape<Object>(n, n);
    } else if constexpr (std::is_same_v<Object, SymmetricMatrix<double>>) {
        return std::make_shared<Object>(n, std::string(), false);
    } else {
        return std::make_shared<Object>(n, std::string());
    }
}

template <class Matrix>
std::shared_ptr<Matrix> object_from_size(uint64_t n, bool has_diagonal) {
    return std::make_shared<Matrix>(n, std::string(), has_diagonal);
}

template <class Class>
void def_init_from_size(Class& cls) {
    using Object = typename Class::type;
    cls.def(py::init([](uint64_t n) { return object_from_size<Object>(n); }), py::arg("n"));
}

template <class Class>
void def_init_from_shape(Class& cls) {
    using Matrix = typename Class::type;
    cls.def(py::init([](uint64_t rows, uint64_t cols) { return matrix_init_from_shape<Matrix>(rows, cols); }),
            py::arg("rows"), py::arg("cols"));
}

// The triangular classes: strictly upper triangular unless asked for the diagonal.
template <class Class>
void def_init_from_size_with_diagonal(Class& cls) {
    using Matrix = typename Class::type;
    cls.def(py::init([](uint64_t n, bool has_diagonal) { return object_from_size<Matrix>(n, has_diagonal); }),
            py::arg("n"), py::arg("has_diagonal") = false);
}

}  // namespace quorvane::bindings::matrix
