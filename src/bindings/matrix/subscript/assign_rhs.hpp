#pragma once
// The right-hand side of a matrix assignment, turned into values of the target's element type
// before anything is written, and the value rule of the bit matrices.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

namespace py = pybind11;

// The bit a Python value stands for: only bool, int 0 or 1 and float 0.0 or 1.0 (int and float
// subclasses included) pass; anything else, NumPy scalars among them, raises TypeError. An int
// beyond 64 bits fails in its conversion with RuntimeError.
bool bit_value_from_object(py::handle value);

// One scalar broadcast over the selection, or a block of values with its logical shape. A
// block is never copied here: it is the array NumPy's cast gave (held through its buffer, so
// NumPy cannot resize or free it while the record lives) or a matrix of the target's own
// class, shared as it is. Either may be the target or share its memory: writers read them in
// full before the first write whenever they might (see subscript_write.cpp).
template <class T>
struct AssignRhs {
    bool is_scalar = true;
    T scalar{};
    uint64_t rows = 1;
    uint64_t cols = 1;
    // An array block: C-ordered, of T's NumPy dtype (bool for the bit matrices, one byte a value).
    std::optional<py::buffer_info> array;
    std::shared_ptr<DenseMatrix<T>> matrix;
};

// T: the thirteen numeric element types and bool. Scalars never warn; arrays of another dtype
// warn (once per dtype pair) after NumPy has cast them, or for rank 0 before the value is
// converted. A value that is no number, or an int beyond 64 bits, raises TypeError naming its
// type. The target is never touched.
template <class T>
AssignRhs<T> coerce_assign_rhs(py::handle value);

// The cast warnings of an array of dtype `source` assigned into a matrix of T.
template <class T>
void warn_assign_cast(const py::dtype& source);

// A value written into one element of a matrix of T, converted as the class's `set` converts
// it (bits by bit_value_from_object); a refused value raises pybind11's cast error.
template <class T>
T element_from_object(py::handle value);

// One scalar right-hand side of a subscript write, converted as element_from_object does, but a
// value that is no number (None, a string, a list, a matrix of another class) or an int beyond
// 64 bits raises TypeError naming its type (bits: the bit rule's TypeError), and a number T
// refuses raises the cast error (RuntimeError) naming the value and the class.
template <class T>
T scalar_from_rhs(py::handle value);

}  // namespace quorvane::bindings::matrix
