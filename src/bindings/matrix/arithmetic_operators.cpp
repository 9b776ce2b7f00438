#include "bindings/matrix/arithmetic_operators.hpp"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "bindings/common/not_implemented.hpp"
#include "bindings/common/operand_keep_alive.hpp"
#include "bindings/common/promotion_warnings.hpp"
#include "bindings/expression/lazy_matrix.hpp"
#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/operator_rules.hpp"
#include "quorvane/expression/nodes.hpp"

namespace quorvane::bindings::matrix {

namespace {

using expression::make_lazy;
using promotion::BinaryOp;
using MatrixHandle = std::shared_ptr<MatrixBase>;
using CoreBinary = expression::CoreBinary;

// Each Python operator as the overloads below use it. With two matrices: the warning name and
// code, whether two bit operands are told about int32, and the core call. With a number: the
// lazy node of a float matrix and the core's eager call. The reflected forms put the number
// first.
struct Add {
    static constexpr const char* name = "add";
    static constexpr BinaryOp code = BinaryOp::Add;
    static constexpr bool bit_warning = true;
    static constexpr CoreBinary call = &add;
    static auto lazy(const MatrixBase& a, const MatrixBase& b) { return a + b; }
    static auto lazy(const MatrixBase& m, double s) { return m + s; }
    template <class S>
    static auto eager(const MatrixBase& m, S s) { return m.add_scalar(s, ""); }
};
struct ReflectedAdd {
    static auto lazy(const MatrixBase& m, double s) { return s + m; }
    template <class S>
    static auto eager(const MatrixBase& m, S s) { return m.add_scalar(s, ""); }
};
struct Subtract {
    static constexpr const char* name = "subtract";
    static constexpr BinaryOp code = BinaryOp::Subtract;
    static constexpr bool bit_warning = true;
    static constexpr CoreBinary call = &subtract;
    static auto lazy(const MatrixBase& a, const MatrixBase& b) { return a - b; }
    static auto lazy(const MatrixBase& m, double s) { return m - s; }
    template <class S>
    static auto eager(const MatrixBase& m, S s) { return core::subtract_scalar(m, s, ""); }
};
struct ReflectedSubtract {
    static auto lazy(const MatrixBase& m, double s) { return s - m; }
    template <class S>
    static auto eager(const MatrixBase& m, S s) { return core::scalar_minus_matrix(m, s, ""); }
};
struct Multiply {
    static constexpr const char* name = "elementwise_multiply";
    static constexpr BinaryOp code = BinaryOp::ElementwiseMultiply;
    static constexpr bool bit_warning = false;
    static constexpr CoreBinary call = &elementwise_multiply;
    static auto lazy(const MatrixBase& m, double s) { return m * s; }
    template <class S>
    static auto eager(const MatrixBase& m, S s) { return m.multiply_scalar(s, ""); }
};
struct ReflectedMultiply {
    static auto lazy(const MatrixBase& m, double s) { return s * m; }
};
struct Divide {
    static constexpr const char* name = "elementwise_divide";
    static constexpr BinaryOp code = BinaryOp::ElementwiseDivide;
    static constexpr bool bit_warning = false;
    static constexpr CoreBinary call = &elementwise_divide;
    static auto lazy(const MatrixBase& a, const MatrixBase& b) { return a / b; }
    static auto lazy(const MatrixBase& m, double s) { return m / s; }
    // An integer divisor is taken as a double before its reciprocal.
    static auto eager(const MatrixBase& m, double s) { return core::divide_by_scalar(m, s, ""); }
    static auto eager(const MatrixBase& m, std::complex<double> s) { return core::divide_by_scalar(m, s, ""); }
};

// The converting pass hands None to a shared-holder parameter as an empty pointer; that is no
// matrix, so the dispatcher is told to try the next overload.
const MatrixBase& matrix_operand(const MatrixHandle& m) {
    if (!m) throw py::reference_cast_error();
    return *m;
}

py::object as_python(std::unique_ptr<MatrixBase> result) { return py::cast(share(std::move(result))); }

// Underpromotion first, then bit; both before any shape check and any core call.
template <class Op>
void warn_before(const MatrixBase& left, const MatrixBase& right) {
    warn_float_underpromotion(Op::name, Op::code, left, right);
    if constexpr (Op::bit_warning)
        warn_bit_promotes_to_int32(Op::name, Op::code, left.get_data_type(), right.get_data_type());
}

template <class Op>
MatrixHandle eager(const MatrixBase& left, const MatrixBase& right) {
    warn_before<Op>(left, right);
    return share(Op::call(left, right, ""));
}

// What the object overloads serve: NumPy scalars. The cast errors of a NumPy scalar that does
// not convert reach Python (RuntimeError): it has already been recognised.
enum class NumpyScalar { None, Real, Complex };
NumpyScalar numpy_scalar_kind(py::handle x) {
    if (!is_numpy_scalar(x)) return NumpyScalar::None;
    return is_numpy_complex_scalar(x) ? NumpyScalar::Complex : NumpyScalar::Real;
}

// ---- matrix operands --------------------------------------------------------------------

// Two float matrices give a node (its constructor refuses differing shapes before it exists);
// any other pair goes to the core now.
template <class Op>
py::object matrix_op_matrix(const MatrixBase& a, const MatrixHandle& b) {
    const MatrixBase& right = matrix_operand(b);
    warn_before<Op>(a, right);
    if (core::is_lazy_operand(a) && core::is_lazy_operand(right)) return py::cast(make_lazy(Op::lazy(a, right)));
    return as_python(Op::call(a, right, ""));
}

template <class Op>
MatrixHandle matrix_op_matrix_eager(const MatrixBase& a, const MatrixHandle& b) {
    return eager<Op>(a, matrix_operand(b));
}

template <class Op>
MatrixHandle elementwise_function(const MatrixBase& a, const MatrixBase& b) {
    return eager<Op>(a, b);
}

// A new matrix: the one Python held before is left as it was. Only the bit check runs.
MatrixHandle matrix_iadd_matrix(const MatrixHandle& a, const MatrixHandle& b) {
    const MatrixBase& right = matrix_operand(b);
    warn_bit_promotes_to_int32(Add::name, Add::code, a->get_data_type(), right.get_data_type());
    return share(add(*a, right, ""));
}

// ---- NumPy array operands ---------------------------------------------------------------

// A NumPy operand is copied into a matrix of its own dtype first, then taken in Python order.
template <class Op>
MatrixHandle matrix_op_ndarray(const MatrixBase& m, const py::array& array) {
    const MatrixHandle operand = operand_from_numpy(array);
    return eager<Op>(m, *operand);
}
template <class Op>
MatrixHandle ndarray_op_matrix(const MatrixBase& m, const py::array& array) {
    const MatrixHandle operand = operand_from_numpy(array);
    return eager<Op>(*operand, m);
}

// ---- scalar operands --------------------------------------------------------------------

// A Python float or int with a float matrix is a node; with any other matrix the core's eager
// call, which takes an int as an int.
template <class Op, class S>
py::object matrix_op_number(const MatrixBase& m, S s) {
    if (core::is_lazy_operand(m)) return py::cast(make_lazy(Op::lazy(m, static_cast<double>(s))));
    return as_python(Op::eager(m, s));
}

template <class Op>
MatrixHandle matrix_op_complex(const MatrixBase& m, std::complex<double> z) {
    return share(Op::eager(m, z));
}

template <class S>
MatrixHandle matrix_iadd_number(const MatrixHandle& m, S s) {
    return share(m->add_scalar(s, ""));
}

// Only + - with a complex NumPy scalar is refused here.
template <class Op>
py::object matrix_op_numpy_scalar(const MatrixBase& m, const py::object& x) {
    switch (numpy_scalar_kind(x)) {
        case NumpyScalar::Real: return as_python(Op::eager(m, x.cast<double>()));
        case NumpyScalar::Complex:
            if constexpr (std::is_same_v<Op, Multiply> || std::is_same_v<Op, Divide>)
                return as_python(Op::eager(m, x.cast<std::complex<double>>()));
            else return not_implemented();
        case NumpyScalar::None: break;
    }
    return not_implemented();
}

// An array on the left of `+` reaches this overload: NumPy gives way to the matrix's priority.
py::object matrix_radd_object(const MatrixBase& m, const py::object& x) {
    if (numpy_scalar_kind(x) != NumpyScalar::None) return matrix_op_numpy_scalar<ReflectedAdd>(m, x);
    if (!py::isinstance<py::array>(x)) return not_implemented();
    return py::cast(ndarray_op_matrix<Add>(m, py::reinterpret_borrow<py::array>(x)));
}

// `*` with a Python float or int. The integer must fit 64 bits (a cast error otherwise) before
// it becomes a double; exactness is the Python type, not a subclass.
double number_value(const py::float_& x) { return x.cast<double>(); }
double number_value(const py::int_& x) { return static_cast<double>(x.cast<int64_t>()); }
PyTypeObject* exact_type(const py::float_&) { return &PyFloat_Type; }
PyTypeObject* exact_type(const py::int_&) { return &PyLong_Type; }

template <class Op, class Number>
py::object multiply_by_number(const MatrixBase& m, const Number& x) {
    const double s = number_value(x);
    if (!core::multiply_is_lazy(m, Py_TYPE(x.ptr()) == exact_type(x))) return as_python(m.multiply_scalar(s, ""));
    return py::cast(make_lazy(Op::lazy(m, s)));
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
    // The overloads that may return a lazy result or a view carry the policy: such a result keeps
    // the operands it reads alive, one with storage of its own keeps none. The others keep
    // nothing, whatever they return: a view holds its storage by shared ownership.
    const auto op = py::is_operator();
    const KeepReadOperands keep;
    // The float and int scalars of + - / take no conversions: NumPy's float32 scalars and
    // friends go on to the object overload.
    const auto exact = [] { return py::arg("s").noconvert(); };

    cls.def("__add__", &matrix_op_matrix<Add>, op, keep)
        .def("__add__", &matrix_op_ndarray<Add>, op)
        .def("__add__", &matrix_op_number<Add, double>, op, exact(), keep)
        .def("__add__", &matrix_op_number<Add, int64_t>, op, exact(), keep)
        .def("__add__", &matrix_op_numpy_scalar<Add>, op);
    cls.def("__radd__", &matrix_op_number<ReflectedAdd, double>, op, exact(), keep)
        .def("__radd__", &matrix_op_number<ReflectedAdd, int64_t>, op, exact(), keep)
        .def("__radd__", &matrix_radd_object, op);
    // No object overload: after the unconverted pass, anything Python can make a float or an
    // int (a NumPy float32 scalar, a one-element array) is added as a scalar.
    cls.def("__iadd__", &matrix_iadd_matrix, op)
        .def("__iadd__", &matrix_iadd_number<double>, op)
        .def("__iadd__", &matrix_iadd_number<int64_t>, op);
    cls.def("__sub__", &matrix_op_matrix<Subtract>, op, keep)
        .def("__sub__", &matrix_op_ndarray<Subtract>, op)
        .def("__sub__", &matrix_op_number<Subtract, double>, op, exact(), keep)
        .def("__sub__", &matrix_op_number<Subtract, int64_t>, op, exact(), keep)
        .def("__sub__", &matrix_op_numpy_scalar<Subtract>, op);
    cls.def("__rsub__", &matrix_op_number<ReflectedSubtract, double>, op, exact(), keep)
        .def("__rsub__", &matrix_op_number<ReflectedSubtract, int64_t>, op, exact(), keep)
        .def("__rsub__", &ndarray_op_matrix<Subtract>, op)
        .def("__rsub__", &matrix_op_numpy_scalar<ReflectedSubtract>, op);
    cls.def("__truediv__", &matrix_op_matrix<Divide>, op, keep)
        .def("__truediv__", &matrix_op_ndarray<Divide>, op)
        .def("__truediv__", &matrix_op_number<Divide, double>, op, exact(), keep)
        .def("__truediv__", &matrix_op_number<Divide, int64_t>, op, exact(), keep)
        .def("__truediv__", &matrix_op_complex<Divide>, op);
    // A number over a matrix is not served: only an array has a reflected quotient.
    cls.def("__rtruediv__", &ndarray_op_matrix<Divide>, op);
    cls.def("__truediv__", &matrix_op_numpy_scalar<Divide>, op);
    cls.def("__mul__", &matrix_op_matrix_eager<Multiply>, op)
        .def("__mul__", &matrix_op_ndarray<Multiply>, op)
        .def("__mul__", &multiply_by_number<Multiply, py::float_>, op, keep)
        .def("__mul__", &multiply_by_number<Multiply, py::int_>, op, keep)
        .def("__mul__", &matrix_op_complex<Multiply>, op)
        .def("__mul__", &matrix_op_numpy_scalar<Multiply>, op);
    cls.def("__rmul__", &multiply_by_number<ReflectedMultiply, py::float_>, op, keep)
        .def("__rmul__", &ndarray_op_matrix<Multiply>, op)
        .def("__rmul__", &multiply_by_number<ReflectedMultiply, py::int_>, op, keep)
        .def("__rmul__", &matrix_op_complex<Multiply>, op)
        .def("__rmul__", &matrix_op_numpy_scalar<Multiply>, op);
}

void def_elementwise_functions(py::module_& m) {
    m.def("_elementwise_add", &elementwise_function<Add>, py::arg("a"), py::arg("b"));
    m.def("_elementwise_subtract", &elementwise_function<Subtract>, py::arg("a"), py::arg("b"));
    m.def("_elementwise_multiply", &elementwise_function<Multiply>, py::arg("a"), py::arg("b"));
    m.def("_elementwise_divide", &elementwise_function<Divide>, py::arg("a"), py::arg("b"));
}

}  // namespace quorvane::bindings::matrix
