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

// The table's facts of an element type.
template <class T>
constexpr const ElementInfo& element_info() {
    return *find_element_info(element_data_type_v<T>);
}

// Trusts that the array's dtype is T's; checks the rank and asks the governor.
template <DenseElement T>
std::shared_ptr<DenseMatrix<T>> dense_matrix_from_numpy_2d(const py::array& array);

// __init__(array) of a class over element type T: only NumPy arrays (and subclasses) reach it;
// any other dtype, a swapped byte order included, is refused rather than cast, whatever the
// rank, before `factory` copies and judges the rank ("rank-2" or "rank-1" in the refusal).
template <class Class, class Factory>
void def_typed_init_from_numpy(Class& cls, const char* rank, Factory factory) {
    using T = typename Class::type::value_type;
    const std::string refusal = py::cast<std::string>(cls.attr("__name__")) + "(np_array): expected dtype " +
                                std::string(element_info<T>().numpy_dtype) + " and " + rank;
    cls.def(py::init([refusal, factory](const py::array& array) {
                if (!py::isinstance<py::array_t<T>>(array)) throw py::type_error(refusal);
                return factory(array);
            }),
            py::arg("array"));
}

template <class Class>
void def_init_from_numpy(Class& cls) {
    def_typed_init_from_numpy(cls, "rank-2", &dense_matrix_from_numpy_2d<typename Class::type::value_type>);
}

}  // namespace quorvane::bindings::matrix
