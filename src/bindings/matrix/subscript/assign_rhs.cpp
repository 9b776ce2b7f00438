#include "bindings/matrix/subscript/assign_rhs.hpp"

#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>

#include "module/warnings.hpp"

namespace quorvane::bindings::matrix {

namespace {

constexpr const char* kBitValueMessage = "Bit matrices only accept 0/1/False/True";
constexpr int kWarningStackLevel = 3;

template <class T>
py::dtype target_dtype() {
    return py::dtype(std::string(find_element_info(element_data_type_v<T>)->numpy_dtype));
}

// The integer targets, whose values a wider or floating source may not fit.
template <class T>
constexpr bool checks_overflow_risk = std::is_integral_v<T> && !std::is_same_v<T, bool>;

}  // namespace

bool bit_value_from_object(py::handle value) {
    PyObject* object = value.ptr();
    // bool is tested first: it is an int subclass whose every value passes.
    if (PyBool_Check(object)) return object == Py_True;
    if (PyLong_Check(object)) {
        const auto number = value.cast<int64_t>();
        if (number == 0 || number == 1) return number == 1;
        throw py::type_error(kBitValueMessage);
    }
    if (PyFloat_Check(object)) {
        const double number = PyFloat_AsDouble(object);
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (number == 0.0 || number == 1.0) return number == 1.0;
        throw py::type_error(kBitValueMessage);
    }
    throw py::type_error(kBitValueMessage);
}

template <class T>
T element_from_object(py::handle value) {
    if constexpr (std::is_same_v<T, bool>) {
        return bit_value_from_object(value);
    } else if constexpr (std::is_same_v<T, float16_t>) {
        return float16_t(value.cast<double>());
    } else {
        return value.cast<T>();
    }
}

// Keyed by the dtype pair: one shared key would let an early harmless cast silence a later,
// lossier one.
template <class T>
void warn_assign_cast(const py::dtype& source) {
    const py::dtype target = target_dtype<T>();
    if (source.equal(target)) return;
    const auto source_name = source.attr("__str__")().cast<std::string>();
    const auto target_name = target.attr("__str__")().cast<std::string>();
    const std::string pair = source_name + "." + target_name;
    bindings_warn::warn_once_with_category(
        "quorvane.assign.cast." + pair,
        "quorvane assignment: casting RHS from " + source_name + " to " + target_name, "QuorvaneDTypeWarning",
        kWarningStackLevel);
    if constexpr (checks_overflow_risk<T>) {
        if (source.kind() == 'f' || static_cast<size_t>(source.itemsize()) > sizeof(T)) {
            bindings_warn::warn_once_with_category(
                "quorvane.assign.overflow_risk." + pair,
                "quorvane assignment: possible overflow when casting from " + source_name + " to " + target_name,
                "QuorvaneOverflowRiskWarning", kWarningStackLevel);
        }
    }
}

// An int no 64-bit element holds, signed or unsigned.
bool int_beyond_64_bits(PyObject* object) {
    if (!PyLong_Check(object)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) return false;
    if (overflow < 0) return true;
    PyLong_AsUnsignedLongLong(object);
    if (!PyErr_Occurred()) return false;
    PyErr_Clear();
    return true;
}

// The binding library's own cast error names neither the value nor the class.
template <class T>
std::string refused_value_message(py::handle value) {
    constexpr size_t kShownChars = 80;
    std::string shown;
    try {
        py::str text = py::repr(value);
        if (py::len(text) > kShownChars) text = py::str(text[py::slice(0, kShownChars, 1)]) + py::str("...");
        shown = text.cast<std::string>() + " ";
    } catch (py::error_already_set&) {  // a failing __repr__ leaves the type to name it
    }
    const auto class_name = py::type::of<DenseMatrix<T>>().attr("__name__").template cast<std::string>();
    return "Cannot assign " + shown + "(type '" + Py_TYPE(value.ptr())->tp_name + "') to an element of " + class_name +
           ": it does not convert to " + std::string(find_element_info(element_data_type_v<T>)->numpy_dtype);
}

// A right-hand side that is no number at all (None, a string, a list, a matrix of another
// class) or an int beyond 64 bits is the caller's type mistake: TypeError naming its type,
// not the binding layer's cast error. A number of the right kind that T's conversion refuses
// (1.5 for an integer matrix, 200 for int8, 1j for a real one) keeps the cast error's
// RuntimeError, with a message that names the value and the class.
template <class T>
T scalar_from_rhs(py::handle value) {
    PyObject* object = value.ptr();
    if (int_beyond_64_bits(object)) {
        if constexpr (std::is_same_v<T, bool>) throw py::type_error(kBitValueMessage);
        throw py::type_error("Cannot assign a value of type 'int' to matrix elements: it does not fit in 64 bits");
    }
    if constexpr (!std::is_same_v<T, bool>) {
        if (!PyNumber_Check(object))
            throw py::type_error(std::string("Cannot assign a value of type '") + Py_TYPE(object)->tp_name +
                                 "' to matrix elements");
    }
    try {
        return element_from_object<T>(value);
    } catch (const py::cast_error&) {
        throw py::cast_error(refused_value_message<T>(value));
    }
}

template <class T>
AssignRhs<T> coerce_assign_rhs(py::handle value) {
    AssignRhs<T> rhs;
    if (py::isinstance<py::array>(value)) {
        const py::array array = py::array::ensure(value);
        const py::dtype source = array.dtype();
        const py::ssize_t rank = array.ndim();
        if (rank == 0) {
            warn_assign_cast<T>(source);
            // A bit target takes the array's truth value, not the bit rule.
            if constexpr (std::is_same_v<T, bool>) {
                rhs.scalar = value.cast<bool>();
            } else {
                rhs.scalar = scalar_from_rhs<T>(value);
            }
            return rhs;
        }
        if (rank > 2) throw py::value_error("Assignment array rank must be 0, 1, or 2");
        const auto rows = static_cast<uint64_t>(rank == 1 ? 1 : array.shape(0));
        const auto cols = static_cast<uint64_t>(array.shape(rank - 1));
        py::array converted;
        try {
            using namespace pybind11::literals;
            converted = array.attr("astype")(target_dtype<T>(), "order"_a = "C", "casting"_a = "unsafe", "copy"_a = false);
        } catch (py::error_already_set&) {
            throw py::type_error("Assignment array dtype is not convertible to target matrix dtype");
        }
        warn_assign_cast<T>(source);
        rhs.is_scalar = false;
        rhs.array = converted.request();
        rhs.rows = rows;
        rhs.cols = cols;
        return rhs;
    }
    if (py::isinstance<DenseMatrix<T>>(value)) {
        rhs.is_scalar = false;
        rhs.matrix = value.cast<std::shared_ptr<DenseMatrix<T>>>();
        rhs.rows = rhs.matrix->rows();
        rhs.cols = rhs.matrix->cols();
        return rhs;
    }
    rhs.scalar = scalar_from_rhs<T>(value);
    return rhs;
}

#define QUORVANE_ASSIGN_RHS(code, T, ...)                 \
    template T element_from_object<T>(py::handle);       \
    template void warn_assign_cast<T>(const py::dtype&); \
    template AssignRhs<T> coerce_assign_rhs<T>(py::handle); \
    template T scalar_from_rhs<T>(py::handle);
QUORVANE_DENSE_ELEMENT_TYPES(QUORVANE_ASSIGN_RHS)
QUORVANE_ASSIGN_RHS(Bit, bool)
#undef QUORVANE_ASSIGN_RHS

}  // namespace quorvane::bindings::matrix
