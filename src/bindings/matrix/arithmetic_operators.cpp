#include "bindings/matrix/arithmetic_operators.hpp"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "bindings/common/not_implemented.hpp"
#include "bindings/common/promotion_warnings.hpp"
#include "bindings/expression/lazy_matrix.hpp"
#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/expression/nodes.hpp"

namespace quorvane::bindings::matrix {

namespace {

using expression::make_lazy;
using promotion::BinaryOp;
using MatrixHandle = std::shared_ptr<MatrixBase>;
using CoreBinary = expression::CoreBinary;

// One element-wise operation as the operators see it: its warning name and code, whether two
// bit operands are told about int32, and the core call.
struct ElementwiseOp {
    const char* name;
    BinaryOp code;
    bool bit_warning;
    CoreBinary core;
};

constexpr ElementwiseOp kAdd{"add", BinaryOp::Add, true, &add};
constexpr ElementwiseOp kSubtract{"subtract", BinaryOp::Subtract, true, &subtract};
constexpr ElementwiseOp kMultiply{"elementwise_multiply", BinaryOp::ElementwiseMultiply, false, &elementwise_multiply};
constexpr ElementwiseOp kDivide{"elementwise_divide", BinaryOp::ElementwiseDivide, false, &elementwise_divide};

// The element type alone decides: structured float matrices are as lazy as dense ones.
bool is_float_matrix(const MatrixBase& m) {
    const ElementInfo* info = find_element_info(m.get_data_type());
    return info != nullptr && info->kind == ElementKind::Float;
}

bool is_complex_matrix(const MatrixBase& m) { return is_complex(m.get_data_type()); }

// The converting pass hands None to a shared-holder parameter as an empty pointer; that is no
// matrix, so the dispatcher is told to try the next overload.
const MatrixBase& matrix_operand(const MatrixHandle& m) {
    if (!m) throw py::reference_cast_error();
    return *m;
}


py::object as_python(std::unique_ptr<MatrixBase> result) { return py::cast(share(std::move(result))); }

// Underpromotion first, then bit; both before any shape check and any core call.
void warn_before(const ElementwiseOp& op, const MatrixBase& left, const MatrixBase& right) {
    warn_float_underpromotion(op.name, op.code, left, right);
    if (op.bit_warning) warn_bit_promotes_to_int32(op.name, op.code, left.get_data_type(), right.get_data_type());
}

MatrixHandle eager(const ElementwiseOp& op, const MatrixBase& left, const MatrixBase& right) {
    warn_before(op, left, right);
    return share(op.core(left, right, ""));
}

// Two float matrices give a node (its constructor refuses differing shapes before it exists);
// any other pair goes to the core now.
template <class BuildNode>
py::object lazy_or_eager(const ElementwiseOp& op, const MatrixBase& left, const MatrixBase& right, BuildNode build) {
    warn_before(op, left, right);
    if (is_float_matrix(left) && is_float_matrix(right)) return py::cast(make_lazy(build()));
    return as_python(op.core(left, right, ""));
}

// A NumPy operand is copied into a matrix of its own dtype first, then taken in Python order.
MatrixHandle matrix_with_ndarray(const ElementwiseOp& op, const MatrixBase& m, const py::array& array) {
    const MatrixHandle operand = operand_from_numpy(array);
    return eager(op, m, *operand);
}
MatrixHandle ndarray_with_matrix(const ElementwiseOp& op, const py::array& array, const MatrixBase& m) {
    const MatrixHandle operand = operand_from_numpy(array);
    return eager(op, *operand, m);
}

// A scalar operation on a float matrix is a node; on any other matrix the storage type's own
// scalar operation.
template <class BuildNode, class Eager>
py::object lazy_if_float(const MatrixBase& m, BuildNode build, Eager eager_call) {
    if (is_float_matrix(m)) return py::cast(make_lazy(build()));
    return as_python(eager_call());
}

// `*` is lazy only for a float matrix that is not triangular and a scalar that is exactly a
// built-in float or int: bools and NumPy scalars multiply the storage's own scalar.
bool multiply_is_lazy(const MatrixBase& m, py::handle x, PyTypeObject* exact_type) {
    return m.get_matrix_type() != MatrixType::Triangular && is_float_matrix(m) && Py_TYPE(x.ptr()) == exact_type;
}

// -s in 64-bit two's complement: -2^63 stays -2^63, whose exact wrapping sum is the wrapped
// difference for integer storage. A complex matrix has no wrap, so it takes the double 2^63 instead.
std::unique_ptr<MatrixBase> add_negated_integer(const MatrixBase& m, int64_t s) {
    if (is_complex_matrix(m)) return m.add_scalar(-static_cast<double>(s), "");
    return m.add_scalar(static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(s)), "");
}

std::unique_ptr<MatrixBase> scalar_minus_matrix(const MatrixBase& m, auto s) {
    return m.multiply_scalar(-1.0, "")->add_scalar(s, "");
}

std::complex<double> reciprocal(std::complex<double> z) { return std::complex<double>(1.0, 0.0) / z; }

// What the object overloads serve: NumPy scalars. The cast errors of a NumPy scalar that does
// not convert reach Python (RuntimeError): it has already been recognised.
enum class ScalarKind { Other, Real, Complex };
ScalarKind numpy_scalar_kind(py::handle x) {
    if (!is_numpy_scalar(x)) return ScalarKind::Other;
    return is_numpy_complex_scalar(x) ? ScalarKind::Complex : ScalarKind::Real;
}

// ---- matrix operands --------------------------------------------------------------------

py::object matrix_add_matrix_impl(const MatrixBase& a, const MatrixHandle& b) {
    const MatrixBase& right = matrix_operand(b);
    return lazy_or_eager(kAdd, a, right, [&] { return a + right; });
}
py::object matrix_sub_matrix_impl(const MatrixBase& a, const MatrixHandle& b) {
    const MatrixBase& right = matrix_operand(b);
    return lazy_or_eager(kSubtract, a, right, [&] { return a - right; });
}
py::object matrix_div_matrix_impl(const MatrixBase& a, const MatrixHandle& b) {
    const MatrixBase& right = matrix_operand(b);
    return lazy_or_eager(kDivide, a, right, [&] { return a / right; });
}
MatrixHandle matrix_mul_matrix_impl(const MatrixBase& a, const MatrixHandle& b) {
    return eager(kMultiply, a, matrix_operand(b));
}

// A new matrix: the one Python held before is left as it was. Only the bit check runs.
MatrixHandle matrix_iadd_matrix_impl(const MatrixHandle& a, const MatrixHandle& b) {
    const MatrixBase& right = matrix_operand(b);
    warn_bit_promotes_to_int32(kAdd.name, kAdd.code, a->get_data_type(), right.get_data_type());
    return share(add(*a, right, ""));
}

MatrixHandle elementwise_add_impl(const MatrixBase& a, const MatrixBase& b) { return eager(kAdd, a, b); }
MatrixHandle elementwise_subtract_impl(const MatrixBase& a, const MatrixBase& b) { return eager(kSubtract, a, b); }
MatrixHandle elementwise_multiply_impl(const MatrixBase& a, const MatrixBase& b) { return eager(kMultiply, a, b); }
MatrixHandle elementwise_divide_impl(const MatrixBase& a, const MatrixBase& b) { return eager(kDivide, a, b); }

// ---- NumPy array operands ---------------------------------------------------------------

MatrixHandle matrix_add_ndarray_impl(const MatrixBase& m, const py::array& a) { return matrix_with_ndarray(kAdd, m, a); }
MatrixHandle matrix_sub_ndarray_impl(const MatrixBase& m, const py::array& a) {
    return matrix_with_ndarray(kSubtract, m, a);
}
MatrixHandle matrix_mul_ndarray_impl(const MatrixBase& m, const py::array& a) {
    return matrix_with_ndarray(kMultiply, m, a);
}
MatrixHandle matrix_div_ndarray_impl(const MatrixBase& m, const py::array& a) { return matrix_with_ndarray(kDivide, m, a); }
MatrixHandle matrix_rsub_ndarray_impl(const MatrixBase& m, const py::array& a) {
    return ndarray_with_matrix(kSubtract, a, m);
}
MatrixHandle matrix_rmul_ndarray_impl(const MatrixBase& m, const py::array& a) {
    return ndarray_with_matrix(kMultiply, a, m);
}
MatrixHandle matrix_rtruediv_ndarray_impl(const MatrixBase& m, const py::array& a) {
    return ndarray_with_matrix(kDivide, a, m);
}

// ---- scalar operands --------------------------------------------------------------------

py::object matrix_add_float_impl(const MatrixBase& m, double s) {
    return lazy_if_float(m, [&] { return m + s; }, [&] { return m.add_scalar(s, ""); });
}
py::object matrix_add_int_impl(const MatrixBase& m, int64_t s) {
    return lazy_if_float(m, [&] { return m + static_cast<double>(s); }, [&] { return m.add_scalar(s, ""); });
}
py::object matrix_add_object_impl(const MatrixBase& m, const py::object& x) {
    if (numpy_scalar_kind(x) != ScalarKind::Real) return not_implemented();
    return as_python(m.add_scalar(x.cast<double>(), ""));
}

py::object matrix_radd_float_impl(const MatrixBase& m, double s) {
    return lazy_if_float(m, [&] { return s + m; }, [&] { return m.add_scalar(s, ""); });
}
py::object matrix_radd_int_impl(const MatrixBase& m, int64_t s) {
    return lazy_if_float(m, [&] { return static_cast<double>(s) + m; }, [&] { return m.add_scalar(s, ""); });
}
// An array on the left of `+` reaches this overload: NumPy gives way to the matrix's priority.
py::object matrix_radd_object_impl(const MatrixBase& m, const py::object& x) {
    switch (numpy_scalar_kind(x)) {
        case ScalarKind::Real: return as_python(m.add_scalar(x.cast<double>(), ""));
        case ScalarKind::Complex: return not_implemented();
        case ScalarKind::Other: break;
    }
    if (!py::isinstance<py::array>(x)) return not_implemented();
    return py::cast(ndarray_with_matrix(kAdd, py::reinterpret_borrow<py::array>(x), m));
}

MatrixHandle matrix_iadd_float_impl(const MatrixHandle& m, double x) { return share(m->add_scalar(x, "")); }
MatrixHandle matrix_iadd_int_impl(const MatrixHandle& m, int64_t x) { return share(m->add_scalar(x, "")); }

py::object matrix_sub_float_impl(const MatrixBase& m, double s) {
    return lazy_if_float(m, [&] { return m - s; }, [&] { return m.add_scalar(-s, ""); });
}
py::object matrix_sub_int_impl(const MatrixBase& m, int64_t s) {
    return lazy_if_float(m, [&] { return m - static_cast<double>(s); }, [&] { return add_negated_integer(m, s); });
}
py::object matrix_sub_object_impl(const MatrixBase& m, const py::object& x) {
    if (numpy_scalar_kind(x) != ScalarKind::Real) return not_implemented();
    return as_python(m.add_scalar(-x.cast<double>(), ""));
}

py::object matrix_rsub_float_impl(const MatrixBase& m, double s) {
    return lazy_if_float(m, [&] { return s - m; }, [&] { return scalar_minus_matrix(m, s); });
}
py::object matrix_rsub_int_impl(const MatrixBase& m, int64_t s) {
    return lazy_if_float(m, [&] { return static_cast<double>(s) - m; }, [&] { return scalar_minus_matrix(m, s); });
}
py::object matrix_rsub_object_impl(const MatrixBase& m, const py::object& x) {
    if (numpy_scalar_kind(x) != ScalarKind::Real) return not_implemented();
    return as_python(scalar_minus_matrix(m, x.cast<double>()));
}

// Reciprocals in double with no test for zero: the factor is then infinite or NaN.
py::object matrix_div_float_impl(const MatrixBase& m, double s) {
    return lazy_if_float(m, [&] { return m / s; }, [&] { return m.multiply_scalar(1.0 / s, ""); });
}
py::object matrix_div_int_impl(const MatrixBase& m, int64_t s) {
    const double divisor = static_cast<double>(s);
    return lazy_if_float(m, [&] { return m / divisor; }, [&] { return m.multiply_scalar(1.0 / divisor, ""); });
}
MatrixHandle matrix_div_complex_impl(const MatrixBase& m, std::complex<double> z) {
    return share(m.multiply_scalar(reciprocal(z), ""));
}
py::object matrix_div_object_impl(const MatrixBase& m, const py::object& x) {
    switch (numpy_scalar_kind(x)) {
        case ScalarKind::Real: return as_python(m.multiply_scalar(1.0 / x.cast<double>(), ""));
        case ScalarKind::Complex: return as_python(m.multiply_scalar(reciprocal(x.cast<std::complex<double>>()), ""));
        case ScalarKind::Other: break;
    }
    return not_implemented();
}

// `*` with a Python float or int; s is the double it multiplies by.
py::object multiply_by_number(const MatrixBase& m, py::handle x, PyTypeObject* exact_type, double s, bool scalar_first) {
    if (!multiply_is_lazy(m, x, exact_type)) return as_python(m.multiply_scalar(s, ""));
    return scalar_first ? py::cast(make_lazy(s * m)) : py::cast(make_lazy(m * s));
}
py::object matrix_mul_float_impl(const MatrixBase& m, const py::float_& x) {
    return multiply_by_number(m, x, &PyFloat_Type, x.cast<double>(), false);
}
// The integer must fit 64 bits (a cast error otherwise) before it becomes a double.
py::object matrix_mul_int_impl(const MatrixBase& m, const py::int_& x) {
    return multiply_by_number(m, x, &PyLong_Type, static_cast<double>(x.cast<int64_t>()), false);
}
MatrixHandle matrix_mul_complex_impl(const MatrixBase& m, std::complex<double> z) {
    return share(m.multiply_scalar(z, ""));
}
py::object matrix_mul_object_impl(const MatrixBase& m, const py::object& x) {
    switch (numpy_scalar_kind(x)) {
        case ScalarKind::Real: return as_python(m.multiply_scalar(x.cast<double>(), ""));
        case ScalarKind::Complex: return as_python(m.multiply_scalar(x.cast<std::complex<double>>(), ""));
        case ScalarKind::Other: break;
    }
    return not_implemented();
}

py::object matrix_rmul_float_impl(const MatrixBase& m, const py::float_& x) {
    return multiply_by_number(m, x, &PyFloat_Type, x.cast<double>(), true);
}
py::object matrix_rmul_int_impl(const MatrixBase& m, const py::int_& x) {
    return multiply_by_number(m, x, &PyLong_Type, static_cast<double>(x.cast<int64_t>()), true);
}

// isinstance against a NumPy type looked up once. The reference is kept for good and never
// released: a type object dropped at exit would die after the interpreter it belongs to. A
// failed lookup caches nothing, so the next call tries again.
bool is_instance_of_numpy_type(py::handle x, PyObject*& cached_type, const char* attribute) {
    if (cached_type == nullptr) {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr) {
            PyErr_Clear();
            return false;
        }
        PyObject* type = PyObject_GetAttrString(numpy, attribute);
        Py_DECREF(numpy);
        if (type == nullptr) {
            PyErr_Clear();
            return false;
        }
        cached_type = type;
    }
    const int answer = PyObject_IsInstance(x.ptr(), cached_type);
    if (answer < 0) {
        PyErr_Clear();
        return false;
    }
    return answer == 1;
}

}  // namespace

// Written only with the interpreter lock held.
bool is_numpy_scalar(py::handle x) {
    static PyObject* np_generic = nullptr;
    return is_instance_of_numpy_type(x, np_generic, "generic");
}

bool is_numpy_complex_scalar(py::handle x) {
    static PyObject* np_complex = nullptr;
    return is_instance_of_numpy_type(x, np_complex, "complexfloating");
}

void def_arithmetic_operators(MatrixBaseClass& cls) {
    // Lazy results refer to their matrices by address; eager ones keep them alive the same way.
    using KeepSelf = py::keep_alive<0, 1>;
    using KeepOther = py::keep_alive<0, 2>;
    const auto op = py::is_operator();
    // The float and int scalars of + - / take no conversions: NumPy's float32 scalars and
    // friends go on to the object overload.
    const auto exact = [] { return py::arg("s").noconvert(); };

    cls.def("__add__", &matrix_add_matrix_impl, op, KeepSelf(), KeepOther())
        .def("__add__", &matrix_add_ndarray_impl, op)
        .def("__add__", &matrix_add_float_impl, op, exact(), KeepSelf())
        .def("__add__", &matrix_add_int_impl, op, exact(), KeepSelf())
        .def("__add__", &matrix_add_object_impl, op);
    cls.def("__radd__", &matrix_radd_float_impl, op, exact(), KeepSelf())
        .def("__radd__", &matrix_radd_int_impl, op, exact(), KeepSelf())
        .def("__radd__", &matrix_radd_object_impl, op);
    // No object overload: after the unconverted pass, anything Python can make a float or an
    // int (a NumPy float32 scalar, a one-element array) is added as a scalar.
    cls.def("__iadd__", &matrix_iadd_matrix_impl, op)
        .def("__iadd__", &matrix_iadd_float_impl, op)
        .def("__iadd__", &matrix_iadd_int_impl, op);
    cls.def("__sub__", &matrix_sub_matrix_impl, op, KeepSelf(), KeepOther())
        .def("__sub__", &matrix_sub_ndarray_impl, op)
        .def("__sub__", &matrix_sub_float_impl, op, exact(), KeepSelf())
        .def("__sub__", &matrix_sub_int_impl, op, exact(), KeepSelf())
        .def("__sub__", &matrix_sub_object_impl, op);
    cls.def("__rsub__", &matrix_rsub_float_impl, op, exact(), KeepSelf())
        .def("__rsub__", &matrix_rsub_int_impl, op, exact(), KeepSelf())
        .def("__rsub__", &matrix_rsub_ndarray_impl, op)
        .def("__rsub__", &matrix_rsub_object_impl, op);
    cls.def("__truediv__", &matrix_div_matrix_impl, op, KeepSelf(), KeepOther())
        .def("__truediv__", &matrix_div_ndarray_impl, op)
        .def("__truediv__", &matrix_div_float_impl, op, exact(), KeepSelf())
        .def("__truediv__", &matrix_div_int_impl, op, exact(), KeepSelf())
        .def("__truediv__", &matrix_div_complex_impl, op);
    // A number over a matrix is not served: only an array has a reflected quotient.
    cls.def("__rtruediv__", &matrix_rtruediv_ndarray_impl, op);
    cls.def("__truediv__", &matrix_div_object_impl, op);
    cls.def("__mul__", &matrix_mul_matrix_impl, op)
        .def("__mul__", &matrix_mul_ndarray_impl, op)
        .def("__mul__", &matrix_mul_float_impl, op, KeepSelf())
        .def("__mul__", &matrix_mul_int_impl, op, KeepSelf())
        .def("__mul__", &matrix_mul_complex_impl, op)
        .def("__mul__", &matrix_mul_object_impl, op);
    cls.def("__rmul__", &matrix_rmul_float_impl, op, KeepSelf())
        .def("__rmul__", &matrix_rmul_ndarray_impl, op)
        .def("__rmul__", &matrix_rmul_int_impl, op, KeepSelf())
        .def("__rmul__", &matrix_mul_complex_impl, op)
        .def("__rmul__", &matrix_mul_object_impl, op);
}

void def_elementwise_functions(py::module_& m) {
    m.def("_elementwise_add", &elementwise_add_impl, py::arg("a"), py::arg("b"));
    m.def("_elementwise_subtract", &elementwise_subtract_impl, py::arg("a"), py::arg("b"));
    m.def("_elementwise_multiply", &elementwise_multiply_impl, py::arg("a"), py::arg("b"));
    m.def("_elementwise_divide", &elementwise_divide_impl, py::arg("a"), py::arg("b"));
}

}  // namespace quorvane::bindings::matrix
