// VectorBase's arithmetic: dot and the operators +, -, * and @, each name's overloads in the
// order pybind11 tries them. Every body classifies the operands, issues the once-only warnings
// and calls one core operation; the values are the core's (quorvane/core/vector_ops.hpp).
//
// The other vector or matrix comes through a shared holder, which would accept None in
// pybind11's converting pass: None is turned back into NotImplemented (operators) or TypeError
// (dot), as when no overload matches.
#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "bindings/common/not_implemented.hpp"
#include "bindings/common/numpy_import_1d.hpp"
#include "bindings/common/promotion_warnings.hpp"
#include "bindings/vector/vector_registration.hpp"
#include "module/warnings.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/operator_rules.hpp"
#include "quorvane/core/products.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/vector_ops.hpp"

namespace quorvane::bindings::vector {

namespace {

using promotion::BinaryOp;
using Vector = std::shared_ptr<VectorBase>;


// The vector world's only None check: a holder argument that is empty.
template <class Body>
py::object unless_none(const void* other, Body body) {
    if (!other) return not_implemented();
    if constexpr (std::is_same_v<decltype(body()), py::object>) return body();
    else return py::cast(body());
}

Vector add_vector(const VectorBase& left, const VectorBase& right) {
    warn_bit_promotes_to_int32("add", BinaryOp::Add, left.get_data_type(), right.get_data_type());
    return share(core::add_vectors(left, right, ""));
}

py::object vector_add_vector(const VectorBase& self, const Vector& other) {
    return unless_none(other.get(), [&] { return add_vector(self, *other); });
}

py::object vector_subtract_vector(const VectorBase& self, const Vector& other) {
    return unless_none(other.get(), [&] {
        warn_bit_promotes_to_int32("subtract", BinaryOp::Subtract, self.get_data_type(), other->get_data_type());
        return share(core::subtract_vectors(self, *other, ""));
    });
}

// The array is converted first: a conversion failure comes before any warning.
Vector vector_add_numpy(const VectorBase& self, const py::array& array) {
    const Vector converted = matrix::vector_operand_from_numpy(array);
    return add_vector(self, *converted);
}

// array + vector: the array is the left operand of the check and of the sum.
Vector vector_radd_numpy(const VectorBase& self, const py::array& array) {
    const Vector converted = matrix::vector_operand_from_numpy(array);
    return add_vector(*converted, self);
}

template <class X>
Vector vector_add_scalar(const VectorBase& self, X x) {
    return share(core::scalar_add_vector(self, x, ""));
}

template <class X>
Vector vector_mul_scalar(const VectorBase& self, X x) {
    return share(core::scalar_multiply_vector(self, x, ""));
}

void warn_dot_accumulator(const char* type) {
    const std::string name(type);
    bindings_warn::warn_once_with_category("quorvane.dot.accum_widen." + name,
                                           "quorvane dot: using int64 accumulator for " + name + " @ " + name +
                                               " to avoid intermediate overflow; raises on accumulator overflow.",
                                           "QuorvaneDTypeWarning", 3);
}

// numpy.dot of the logical values: a complex when either side is complex, else a float.
py::object inner_product(const VectorBase& a, const VectorBase& b) {
    if (core::inner_product_kind(a, b) == core::VectorProduct::Complex)
        return py::cast(core::dot_product_complex(a, b));
    return py::cast(core::dot_product(a, b));
}

// The exact products give the stored values' sum as a Python int, after the once-only warning
// for the integer pairs.
py::object vector_matmul_vector(const VectorBase& self, const VectorBase& other) {
    using core::VectorProduct;
    switch (core::vector_matmul_product(self, other)) {
        case VectorProduct::Outer: return py::cast(share(core::outer_product(self, other, "")));
        case VectorProduct::ExactInt32: warn_dot_accumulator("int32"); return py::int_(core::exact_dot(self, other));
        case VectorProduct::ExactInt16: warn_dot_accumulator("int16"); return py::int_(core::exact_dot(self, other));
        case VectorProduct::ExactBits: return py::int_(core::exact_dot(self, other));
        case VectorProduct::Real:
        case VectorProduct::Complex: break;
    }
    return inner_product(self, other);
}

py::object vector_matmul_matrix(const VectorBase& self, const std::shared_ptr<MatrixBase>& m) {
    return unless_none(m.get(), [&] {
        warn_bit_promotes_to_int32("matmul", BinaryOp::VectorMatrix, self.get_data_type(), m->get_data_type());
        return share(core::vector_matrix_multiply(self, *m, ""));
    });
}

}  // namespace

void def_vector_operators(VectorBaseClass& cls) {
    cls.def(
        "dot", [](const VectorBase& self, const Vector& other) { return inner_product(self, *other); },
        py::arg("other").none(false));
    cls.def("__add__", &vector_add_vector, py::is_operator())
        .def("__add__", &vector_add_numpy, py::is_operator())
        .def("__add__", &vector_add_scalar<double>, py::is_operator())
        .def("__add__", &vector_add_scalar<int64_t>, py::is_operator())
        .def("__radd__", &vector_add_scalar<double>, py::is_operator())
        .def("__radd__", &vector_add_scalar<int64_t>, py::is_operator())
        .def("__radd__", &vector_radd_numpy, py::is_operator())
        .def("__sub__", &vector_subtract_vector, py::is_operator())
        .def("__mul__", &vector_mul_scalar<double>, py::is_operator())
        .def("__mul__", &vector_mul_scalar<int64_t>, py::is_operator())
        .def("__mul__", &vector_mul_scalar<std::complex<double>>, py::is_operator())
        .def("__rmul__", &vector_mul_scalar<double>, py::is_operator())
        .def("__rmul__", &vector_mul_scalar<int64_t>, py::is_operator())
        .def("__rmul__", &vector_mul_scalar<std::complex<double>>, py::is_operator())
        .def(
            "__matmul__",
            [](const VectorBase& self, const Vector& other) {
                return unless_none(other.get(), [&] { return vector_matmul_vector(self, *other); });
            },
            py::is_operator())
        .def("__matmul__", &vector_matmul_matrix, py::is_operator());
}

}  // namespace quorvane::bindings::vector
