// LazyMatrix and the lazy module functions. Every row registers in the order Python tries the
// overloads of a name; the operators carry no operator flag, so a miss is a TypeError and never
// falls through to the other operand's reflected method.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <complex>
#include <cstdint>
#include <string>

#include "bindings/common/operand_keep_alive.hpp"
#include "bindings/common/persistent_members.hpp"
#include "bindings/expression/lazy_matrix.hpp"
#include "module/bindings.hpp"
#include "module/name_tables.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/products.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

using expression::LazyHandle;
using expression::make_lazy;

using LazyClass = py::class_<MatrixExpressionWrapper, LazyHandle>;

// In the converting pass pybind11 hands None to a shared-holder parameter as an empty pointer;
// that is no LazyMatrix, so the dispatcher is told to try the next overload, as for any other
// mismatch.
const MatrixExpressionWrapper& lazy_operand(const LazyHandle& lazy) {
    if (!lazy) throw py::reference_cast_error();
    return *lazy;
}

// A LazyMatrix operand as a wrapper leaf.
MatrixWrapperExpression operand(const LazyHandle& lazy) {
    lazy_operand(lazy);
    return MatrixWrapperExpression(lazy);
}

std::string lazy_repr(const MatrixExpressionWrapper& self) {
    return "<LazyMatrix rows=" + std::to_string(self.rows()) + " cols=" + std::to_string(self.cols()) + ">";
}

void def_members(LazyClass& cls) {
    cls.def("rows", &MatrixExpressionWrapper::rows)
        .def("cols", &MatrixExpressionWrapper::cols)
        .def_property_readonly("shape",
                               [](const MatrixExpressionWrapper& self) { return py::make_tuple(self.rows(), self.cols()); })
        .def("size", [](const MatrixExpressionWrapper& self) { return exact_element_count(self.rows(), self.cols()); })
        .def("close", [](const MatrixExpressionWrapper&) {})
        .def("get", &MatrixExpressionWrapper::get_element, "Get a single element (slow, for debugging only)",
             py::arg("i"), py::arg("j"))
        .def("get_element_as_double", &MatrixExpressionWrapper::get_element)
        .def("get_element_as_complex",
             [](const MatrixExpressionWrapper& self, uint64_t i, uint64_t j) {
                 return std::complex<double>(self.get_element(i, j), 0.0);
             })
        // std::array takes any sequence of exactly two unsigned integers except str and bytes.
        .def("__getitem__",
             [](const MatrixExpressionWrapper& self, const std::array<uint64_t, 2>& key) {
                 return self.get_element(key[0], key[1]);
             })
        .def("eval", &expression::lazy_matrix_eval)
        .def("__array__", [](const MatrixExpressionWrapper& self, const py::args&,
                             const py::kwargs&) { return expression::lazy_matrix_to_numpy(self); })
        .def_property_readonly("dtype",
                               [](const MatrixExpressionWrapper& self) { return dtype_name(self.get_dtype()); })
        // No Python type exists for the structure code: it is the plain integer.
        .def_property_readonly(
            "matrix_type", [](const MatrixExpressionWrapper& self) { return static_cast<int>(self.get_matrix_type()); })
        .def("__repr__", &lazy_repr);
}

void def_operators(LazyClass& cls) {
    using KeepSelf = py::keep_alive<0, 1>;
    using KeepOther = py::keep_alive<0, 2>;
    using M = const MatrixBase&;
    using L = const LazyHandle&;

    // Every lazy row keeps its operands alive: the node reads a matrix operand by address, and a
    // LazyMatrix operand's own keep-alives hold the matrices its nodes read.
    cls.def("__add__", [](L self, M m) { return make_lazy(operand(self) + m); }, KeepSelf(), KeepOther())
        .def("__radd__", [](L self, M m) { return make_lazy(m + operand(self)); }, KeepSelf(), KeepOther())
        .def("__add__", [](L self, L o) { return make_lazy(operand(self) + operand(o)); }, KeepSelf(), KeepOther())
        .def("__add__", [](L self, double x) { return make_lazy(operand(self) + x); }, KeepSelf())
        .def("__radd__", [](L self, double x) { return make_lazy(x + operand(self)); }, KeepSelf())
        .def("__sub__", [](L self, M m) { return make_lazy(operand(self) - m); }, KeepSelf(), KeepOther())
        .def("__rsub__", [](L self, M m) { return make_lazy(m - operand(self)); }, KeepSelf(), KeepOther())
        .def("__sub__", [](L self, L o) { return make_lazy(operand(self) - operand(o)); }, KeepSelf(), KeepOther())
        .def("__sub__", [](L self, double x) { return make_lazy(operand(self) - x); }, KeepSelf())
        .def("__rsub__", [](L self, double x) { return make_lazy(x - operand(self)); }, KeepSelf())
        .def("__mul__", [](L self, double x) { return make_lazy(operand(self) * x); }, KeepSelf())
        .def("__rmul__", [](L self, double x) { return make_lazy(x * operand(self)); }, KeepSelf());

    // Eager rows: the lazy side is materialised into a temporary first; no promotion warnings.
    // The result keeps alive only an operand whose storage it reads.
    using expression::eager_lazy_matrix;
    using expression::eager_matrix_lazy;
    const expression::CoreBinary multiply = &elementwise_multiply, divide = &elementwise_divide;
    const KeepReadOperands keep;
    cls.def("__mul__", [multiply](L self, M m) { return eager_lazy_matrix(multiply, *self, m); }, keep)
        .def("__rmul__", [multiply](L self, M m) { return eager_matrix_lazy(multiply, m, *self); }, keep)
        .def("__truediv__", [divide](L self, M m) { return eager_lazy_matrix(divide, *self, m); }, keep)
        .def("__rtruediv__", [divide](L self, M m) { return eager_matrix_lazy(divide, m, *self); }, keep);

    // Products: the result is new and independent of both sides, so it keeps nothing alive.
    const expression::CoreBinary matmul = [](const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
        return core::dispatch_matmul(a, b, hint);
    };
    cls.def("__matmul__",
            [matmul](L self, L o) { return expression::eager_lazy_lazy(matmul, *self, lazy_operand(o)); })
        .def("__matmul__", [matmul](L self, M m) { return eager_lazy_matrix(matmul, *self, m); })
        .def("__rmatmul__", [matmul](L self, M m) { return eager_matrix_lazy(matmul, m, *self); });
}

// Matrices of every element type and structure; the result's type follows the expression rules.
void def_module_functions(py::module_& m) {
    using KeepFirst = py::keep_alive<0, 1>;
    using KeepSecond = py::keep_alive<0, 2>;
    using M = const MatrixBase&;
    m.def("lazy_add", [](M a, M b) { return make_lazy(a + b); }, KeepFirst(), KeepSecond());
    m.def("lazy_sub", [](M a, M b) { return make_lazy(a - b); }, KeepFirst(), KeepSecond());
    m.def("lazy_mul_scalar", [](M a, double s) { return make_lazy(a * s); }, KeepFirst());
    m.def("lazy_sin", [](M a) { return make_lazy(UnaryExpression<MatrixRefExpression, ops::Sin>(MatrixRefExpression(a))); },
          KeepFirst());
    m.def("lazy_cos", [](M a) { return make_lazy(UnaryExpression<MatrixRefExpression, ops::Cos>(MatrixRefExpression(a))); },
          KeepFirst());
}

}  // namespace

void bind_expression_classes(py::module_& m) {
    // No constructor, no docstring; instances carry a __dict__. Every holder type behind a
    // wrapper stays unregistered, so Python sees each one as this class.
    LazyClass cls(m, "LazyMatrix", py::dynamic_attr());
    def_members(cls);
    def_operators(cls);
    def_module_functions(m);
}

}  // namespace quorvane::bindings
