#pragma once
// The keep-alive of the arithmetic operators and products, decided on the object each call
// returns rather than fixed per overload. A LazyMatrix reads its matrix and LazyMatrix operands
// by address, and a view reads its operand's storage: such a result keeps those operands' Python
// objects alive. A result with storage of its own reads nothing once made and keeps nothing, so
// `x = x + 1` in a loop holds one matrix, not every matrix the loop made. Contract:
// docs/arithmetic.md.
#include <pybind11/pybind11.h>

namespace quorvane::bindings {

// The call policy: registered on an overload like pybind11's keep_alive, it runs after a
// successful call with the call's arguments (`self` first) and the returned object.
struct KeepReadOperands {};

void keep_read_operands_alive(const pybind11::detail::function_call& call, pybind11::handle result);

}  // namespace quorvane::bindings

namespace pybind11::detail {

template <>
struct process_attribute<quorvane::bindings::KeepReadOperands>
    : process_attribute_default<quorvane::bindings::KeepReadOperands> {
    static void postcall(function_call& call, handle result) {
        quorvane::bindings::keep_read_operands_alive(call, result);
    }
};

}  // namespace pybind11::detail
