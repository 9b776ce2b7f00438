#pragma once
// The vector binding layer's shared pieces: the class handles every vector class is created
// with and the ordered steps of bind_vector_classes.
//
// Registration order is behaviour: pybind11 tries the overloads of a name in the order they
// were added, and a concrete class's element access hides VectorBase's. Each step registers
// its classes one after the other, each class's members in their fixed order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/common/holders.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane::bindings::vector {

namespace py = pybind11;

// VectorBase is polymorphic and every concrete class names it as its base, so pybind11 wraps
// any vector it is handed as the class registered for the object's dynamic type (VectorBase
// when there is none). Each library type is registered by exactly one class.
using VectorBaseClass = py::class_<VectorBase, std::shared_ptr<VectorBase>>;
template <class Vector>
using VectorClass = py::class_<Vector, VectorBase, std::shared_ptr<Vector>>;

using bindings::share;

// The steps of bind_vector_classes, in the order it runs them.
void bind_vector_base_class(py::module_& m);       // vector_base_class.cpp
void bind_element_vector_classes(py::module_& m);  // element_vector_classes.cpp: one per element type
void bind_unit_vector_class(py::module_& m);       // element_vector_classes.cpp

// __array__(dtype=None, copy=None) of VectorBase (vector_numpy.cpp): both arguments are
// accepted for NumPy's sake and not looked at; the result is always a new array.
py::array vector_to_numpy(const VectorBase& vector, const py::object& dtype, const py::object& copy);
void def_array_export(VectorBaseClass& cls);

// dot and the arithmetic operators of VectorBase, in their overload order (vector_operators.cpp).
void def_vector_operators(VectorBaseClass& cls);

}  // namespace quorvane::bindings::vector
