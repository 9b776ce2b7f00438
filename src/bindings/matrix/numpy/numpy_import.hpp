#pragma once
// Dense matrices from two-dimensional NumPy arrays of exactly their element type. Every import
// copies into new temporary storage, after the memory governor has admitted its byte count.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

// The element types with a typed array constructor (the half-precision classes import their
// own way).
template <class T>
concept NumpyTypedElement = DenseElement<T> && !std::is_same_v<T, float16_t>;

// NumPy's name of each element type, as the constructors' refusals spell it.
template <NumpyTypedElement T>
constexpr const char* numpy_dtype_name() {
    switch (element_data_type_v<T>) {
        case DataType::Int8: return "int8";
        case DataType::UInt8: return "uint8";
        case DataType::Int16: return "int16";
        case DataType::UInt16: return "uint16";
        case DataType::Int32: return "int32";
        case DataType::UInt32: return "uint32";
        case DataType::Int64: return "int64";
        case DataType::UInt64: return "uint64";
        case DataType::Float32: return "float32";
        case DataType::Float64: return "float64";
        case DataType::ComplexFloat32: return "complex64";
        default: return "complex128";
    }
}

// Trusts that the array's dtype is T's; checks the rank and asks the governor. Instantiated
// for the twelve NumpyTypedElement types in numpy_import.cpp.
template <NumpyTypedElement T>
std::shared_ptr<DenseMatrix<T>> dense_matrix_from_numpy_2d(const py::array_t<T, py::array::forcecast>& array);

// __init__(array): only NumPy arrays (and subclasses) reach it; any other dtype, a swapped
// byte order included, is refused rather than cast.
template <class Class>
void def_init_from_numpy(Class& cls) {
    using T = typename Class::type::value_type;
    const std::string refusal = py::cast<std::string>(cls.attr("__name__")) + "(np_array): expected dtype " +
                                numpy_dtype_name<T>() + " and rank-2";
    cls.def(py::init([refusal](const py::array& array) {
                if (!py::isinstance<py::array_t<T>>(array)) throw py::type_error(refusal);
                return dense_matrix_from_numpy_2d<T>(
                    py::reinterpret_borrow<py::array_t<T, py::array::forcecast>>(array));
            }),
            py::arg("array"));
}

}  // namespace quorvane::bindings::matrix
