#pragma once
// Subscript keys of the matrix classes. Every read and write first turns its Python key into a
// MatrixKey checked against the matrix's logical shape; from then on only these plain records
// are looked at, so the kernels behind a subscript never touch a Python object.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "quorvane/core/matrix_base.hpp"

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
    // The distance between consecutive positions in storage elements, for an axis whose
    // neighbours lie `axis_stride` apart. Only a selection with a second position has one; its
    // step is then below the axis length, so the product stays inside the storage, while the
    // step of a single-position slice may be as large as 2**63 - 1.
    int64_t step_elements(int64_t axis_stride) const noexcept { return count() > 1 ? step * axis_stride : 0; }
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

// Where logical element (i, j) of a dense matrix lies in its storage buffer, in elements:
// the view offsets and the transposed flag folded into one origin and two strides.
struct StorageAddressing {
    int64_t origin;
    int64_t row_stride;
    int64_t col_stride;

    int64_t at(uint64_t i, uint64_t j) const noexcept {
        return origin + static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride;
    }
};

inline StorageAddressing storage_addressing(const MatrixBase& m) {
    const auto stored_cols = static_cast<int64_t>(m.get_cols());
    const auto origin = static_cast<int64_t>(m.row_offset()) * stored_cols + static_cast<int64_t>(m.col_offset());
    if (m.is_transposed()) return {origin, 1, stored_cols};
    return {origin, stored_cols, 1};
}

}  // namespace quorvane::bindings::matrix
