#pragma once
// T, H, transpose, conjugate and conj, which matrices and vectors share: the transposes are
// views over the same storage whose flags are their own, so toggling them never reaches the
// source; conjugate is an independent copy of the same class, and its flag toggles on real
// objects too, where no read looks at it.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "bindings/common/holders.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane::bindings {

template <class Base>
std::shared_ptr<Base> transposed_view(const Base& self) {
    return share(self.transpose(std::string()));
}

template <class Base>
std::shared_ptr<Base> conjugate_transposed_view(const Base& self) {
    auto result = self.transpose(std::string());
    result->set_conjugated(!self.is_conjugated());
    return share(std::move(result));
}

template <class Base>
std::shared_ptr<Base> conjugated_copy(const Base& self) {
    auto result = std::dynamic_pointer_cast<Base>(std::shared_ptr<PersistentObject>(self.clone()));
    if (!result) {
        constexpr const char* base_name = std::is_same_v<Base, MatrixBase> ? "MatrixBase" : "VectorBase";
        throw std::runtime_error(std::string("Internal error: clone() did not return a ") + base_name);
    }
    result->set_conjugated(!self.is_conjugated());
    return result;
}

template <class Class>
void def_transposition_members(Class& cls) {
    using Base = typename Class::type;
    cls.def_property_readonly("T", &transposed_view<Base>)
        .def_property_readonly("H", &conjugate_transposed_view<Base>)
        .def("transpose", &transposed_view<Base>)
        .def("conjugate", &conjugated_copy<Base>)
        .def("conj", &conjugated_copy<Base>);
}

}  // namespace quorvane::bindings
