#pragma once
// The binding functions, one per area. The module entry calls them in a fixed order that
// decides overload order and how signatures name classes; none of them catches anything.
#include <pybind11/pybind11.h>

namespace quorvane::bindings {

void module_init_body(pybind11::module_& m);

void bind_core_classes(pybind11::module_& m);        // src/module/core_bindings.cpp
void bind_op_registry(pybind11::module_& m);         // src/module/op_registry_bindings.cpp
void bind_matrix_classes(pybind11::module_& m);      // src/bindings/matrix/
void bind_expression_classes(pybind11::module_& m);  // src/bindings/expression/
void bind_vector_classes(pybind11::module_& m);      // src/bindings/vector/
void bind_causet_classes(pybind11::module_& m);      // src/bindings/spacetime/
void bind_math_ops(pybind11::module_& m);            // src/bindings/matrix/

}  // namespace quorvane::bindings
