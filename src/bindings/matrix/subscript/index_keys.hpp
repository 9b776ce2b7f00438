#pragma once
// Subscript keys of the matrix classes. Every read and write first turns its Python key into a
// MatrixKey checked against the matrix's logical shape; from then on only these plain records
// are looked at, so the kernels behind a subscript never touch a Python object.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/kernels/selection.hpp"

namespace quorvane::bindings::matrix {

namespace py = pybind11;

// One component of a key along one axis. Every position it selects lies in [0, axis length).
struct IndexSpec {
    bool is_scalar = false;  // an integer: the single position `index`
    bool is_array = false;   // a mask or an index array: the positions in `indices`
    uint64_t index = 0;
    int64_t start = 0;  // slices only, after adjustment to the axis
    int64_t step = 1;   // never 0
    uint64_t length = 0;
    std::vector<uint64_t> indices;  // selection order, duplicates kept

    // A scalar keeps its axis with one position.
    uint64_t count() const noexcept { return is_scalar ? 1 : length; }
    // The k-th selected position, 0 <= k < count().
    uint64_t position(uint64_t k) const noexcept {
        if (is_scalar) return index;
        if (is_array) return indices[k];
        return static_cast<uint64_t>(start + static_cast<int64_t>(k) * step);
    }
    // The selected positions are first, first + 1, ...: a window of the axis.
    bool is_unit_stride() const noexcept { return !is_array && step == 1; }
    uint64_t first() const noexcept { return is_scalar ? index : static_cast<uint64_t>(start); }
    // The positions as the gather and scatter kernels walk them; valid while this IndexSpec lives.
    kernels::AxisSelection selection() const noexcept {
        if (is_scalar) return {static_cast<int64_t>(index), 1, 1, nullptr};
        if (is_array) return {0, 1, length, indices.data()};
        return {start, step, length, nullptr};
    }
};

struct MatrixKey {
    IndexSpec row;
    IndexSpec col;

    bool names_element() const noexcept { return row.is_scalar && col.is_scalar; }
};

// Raises TypeError, ValueError or IndexError with the key's own message; the row component is
// checked before the column component is looked at.
MatrixKey parse_matrix_key(py::handle key, uint64_t rows, uint64_t cols);

// One component against an axis of n positions.
IndexSpec normalize_axis_index(py::handle component, uint64_t n);

// The length of a paired selection of two index arrays: equal lengths, or one side of
// length 1 repeated; anything else is the paired-length ValueError.
uint64_t paired_length(const IndexSpec& row, const IndexSpec& col);

}  // namespace quorvane::bindings::matrix
