/*
 * Turns one Python value into a bit, checking its type in turn. A bool is compared with True. An
 * int goes through a 64-bit cast and a float through its double. Each passes only at 0 or 1, and
 * everything else raises TypeError with the shared message.
 */
#include "bindings/matrix/assign_rhs.hpp"

#include <cstdint>

namespace quorvane::bindings::matrix {

namespace {
constexpr const char* kBitValueMessage = "Bit matrices only accept 0/1/False/True";
}  // namespace

bool bit_value_from_object(py::handle value) {
    PyObject* object = value.ptr();
    // bool is tested first: it is an int subclass whose every value passes.
    if (PyBool_Check(object)) return object == Py_True;
    if (PyLong_Check(object)) {
        const auto number = value.cast<int64_t>();
        // 1 gives true and 0 gives false; 2 or -1 raise.
        if (number == 0 || number == 1) return number == 1;
        throw py::type_error(kBitValueMessage);
    }
    if (PyFloat_Check(object)) {
        const double number = PyFloat_AsDouble(object);
        // -1.0 is also a valid float, so only a set Python error marks a failed read, and it is
        // rethrown as is.
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (number == 0.0 || number == 1.0) return number == 1.0;
        throw py::type_error(kBitValueMessage);
    }
    throw py::type_error(kBitValueMessage);
}

}  // namespace quorvane::bindings::matrix
