#include "bindings/matrix/subscript/subscript_write.hpp"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "bindings/matrix/subscript/assign_rhs.hpp"
#include "module/warnings.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/selection.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::matrix {

namespace {

constexpr const char* kBroadcastMessage = "Right-hand side cannot broadcast to the indexed slice";

// How one value of a right-hand-side block sits in memory: a bit target's blocks are NumPy
// bool bytes (or a bit matrix, unpacked into bytes first).
template <class T>
using RhsCell = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

// The right-hand side as a strided layout of cells, length-1 axes given stride 0 so that they
// repeat. Its memory stays put until the write ends: `staged` when the values had to be read
// out first, else the array's buffer or the source matrix's pinned storage.
template <class T>
struct RhsCells {
    using Cell = RhsCell<T>;
    kernels::Strided<const Cell> cells{nullptr, 0, 0};
    Cell scalar{};
    std::vector<Cell> staged;
    StorageView source;  // holds the source matrix's pin
};

// The block's own layout before broadcasting, or nullopt for a scalar.
template <class T>
std::optional<StorageView> block_view(const AssignRhs<T>& rhs) {
    if (rhs.is_scalar) return std::nullopt;
    if (rhs.matrix) return view_of(*rhs.matrix);
    const py::buffer_info& array = *rhs.array;
    const auto item = static_cast<int64_t>(sizeof(RhsCell<T>));
    const int64_t row_stride = array.ndim == 2 ? array.strides[0] / item : 0;
    const int64_t col_stride = array.strides[array.ndim - 1] / item;
    return outside_view(array.ptr, element_data_type_v<RhsCell<T>>, rhs.rows, rhs.cols, row_stride, col_stride);
}

// The values are read in full into `staged` first when the write could change them before
// they are read (the block shares memory with the target, or is a bit matrix), or when typed
// loads could not read them (an array NumPy left unaligned).
template <class T>
RhsCells<T> rhs_cells(const AssignRhs<T>& rhs, const StorageView& target) {
    using Cell = RhsCell<T>;
    RhsCells<T> out;
    const std::optional<StorageView> block = block_view(rhs);
    if (!block) {
        out.scalar = static_cast<Cell>(rhs.scalar);
        out.cells = {&out.scalar, 0, 0};
        return out;
    }
    const uint64_t rows = rhs.rows, cols = rhs.cols;
    out.source = *block;
    if constexpr (std::is_same_v<T, bool>) {
        if (rhs.matrix) {
            out.staged.resize(rows * cols);
            const StorageView& bits = out.source;
            kernels::unpack_bits_from(rows, cols, [&bits](uint64_t i, uint64_t j) { return bits.bit(i, j); },
                                      out.staged.data());
            out.cells = {out.staged.data(), static_cast<int64_t>(cols), 1};
        } else {
            out.cells = {out.source.template first<const Cell>(), out.source.row_stride, out.source.col_stride};
        }
    } else {
        out.cells = {out.source.template first<const Cell>(), out.source.row_stride, out.source.col_stride};
        const bool aligned = reinterpret_cast<uintptr_t>(out.cells.origin) % alignof(Cell) == 0;
        if (!aligned || may_overlap(out.source, target)) {
            out.staged.resize(rows * cols);
            kernels::gather_rectangle<Cell>(out.cells, {0, 1, rows}, {0, 1, cols},
                                            {out.staged.data(), static_cast<int64_t>(cols), 1});
            out.cells = {out.staged.data(), static_cast<int64_t>(cols), 1};
        }
    }
    if (rows == 1) out.cells.row_stride = 0;
    if (cols == 1) out.cells.col_stride = 0;
    return out;
}

// Both checks run before the first write; an empty selection is still shape-checked.
template <class T>
void check_rectangle_broadcast(const AssignRhs<T>& rhs, uint64_t rows, uint64_t cols) {
    if (rhs.is_scalar) return;
    if ((rhs.rows != rows && rhs.rows != 1) || (rhs.cols != cols && rhs.cols != 1))
        throw py::value_error(kBroadcastMessage);
}

template <class T>
void check_paired_broadcast(const AssignRhs<T>& rhs, uint64_t n) {
    if (rhs.is_scalar) return;
    if (rhs.rows != 1 || (rhs.cols != n && rhs.cols != 1)) throw py::value_error(kBroadcastMessage);
}

// The key was parsed against the target's shape, but Python ran since (a warning handler may
// transpose the target): every position is checked again, once per axis, before any write.
void check_positions(const MatrixBase& target, const IndexSpec& row, const IndexSpec& col) {
    if (!row.selection().within(target.rows()) || !col.selection().within(target.cols()))
        throw std::out_of_range("Index out of bounds");
}

// Every selected element, rows outer, columns inner; with duplicate positions the later write
// wins. The storage is made the target's own once, before the first store.
template <class T>
void write_rectangle(DenseMatrix<T>& target, const IndexSpec& row, const IndexSpec& col, const AssignRhs<T>& rhs) {
    const uint64_t rows = row.count(), cols = col.count();
    if (rows == 0 || cols == 0) return;
    check_positions(target, row, col);
    const StorageView to = writable_view_of(target);
    const RhsCells<T> from = rhs_cells(rhs, to);
    if constexpr (std::is_same_v<T, bool>) {
        kernels::scatter_rectangle_each(
            row.selection(), col.selection(), [&from](uint64_t i, uint64_t j) { return from.cells.at(i, j) != 0; },
            [&to](uint64_t r, uint64_t c, bool value) { to.set_bit(r, c, value); });
    } else {
        // On the calling thread with the interpreter lock held, whatever the size, as every
        // subscript runs.
        const kernels::Strided<T> dst{to.first<T>(), to.row_stride, to.col_stride};
        kernels::scatter_rectangle(from.cells, row.selection(), col.selection(), dst);
    }
}

// Pair k writes (row k, column k), a length-1 side repeated; a later duplicate wins.
template <class T>
void write_pairs(DenseMatrix<T>& target, const IndexSpec& row, const IndexSpec& col, uint64_t n,
                 const AssignRhs<T>& rhs) {
    if (n == 0) return;
    check_positions(target, row, col);
    const StorageView to = writable_view_of(target);
    const RhsCells<T> from = rhs_cells(rhs, to);
    if constexpr (std::is_same_v<T, bool>) {
        kernels::scatter_pairs_each(
            row.selection(), col.selection(), n, [&from](uint64_t k) { return from.cells.at(0, k) != 0; },
            [&to](uint64_t r, uint64_t c, bool value) { to.set_bit(r, c, value); });
    } else {
        kernels::scatter_pairs(from.cells.origin, from.cells.col_stride, row.selection(), col.selection(), n,
                               kernels::Strided<T>{to.first<T>(), to.row_stride, to.col_stride});
    }
}

constexpr const char* kDiagonalIgnored = "Diagonal assignment ignored for TriangularBitMatrix";
constexpr int kDiagonalWarningStackLevel = 2;

// A one-dimensional array of `dtype`, cast by NumPy whatever its dtype; NumPy's own error
// passes through.
py::array one_dimensional(py::handle object, const char* dtype) {
    using namespace pybind11::literals;
    py::array array = py::module_::import("numpy").attr("asarray")(object).attr("astype")(
        dtype, "order"_a = "C", "casting"_a = "unsafe", "copy"_a = false);
    return array;
}

bool is_scattered_key(py::handle key) {
    if (!PyTuple_Check(key.ptr()) && !PyList_Check(key.ptr())) return false;
    if (PySequence_Size(key.ptr()) != 2) return false;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(key);
    return py::isinstance<py::array>(items[0]) && py::isinstance<py::array>(items[1]);
}

void triangular_bit_scattered_setitem(TriangularMatrix<bool>& self, py::handle key, py::handle value) {
    const py::sequence items = py::reinterpret_borrow<py::sequence>(key);
    const py::array rows = one_dimensional(items[0], "int64");
    const py::array cols = one_dimensional(items[1], "int64");
    if (rows.ndim() != 1 || cols.ndim() != 1) throw py::value_error("Expected a 1D array");
    if (rows.shape(0) != cols.shape(0)) throw py::value_error("rows and cols must have the same length");
    const auto n = static_cast<uint64_t>(rows.shape(0));
    std::vector<uint8_t> bits;
    bool every_bit = false;
    if (py::isinstance<py::array>(value)) {
        const py::array vals = one_dimensional(value, "bool");
        if (vals.ndim() != 1) throw py::value_error("Expected a 1D array");
        if (static_cast<uint64_t>(vals.shape(0)) != n)
            throw py::value_error("vals must have the same length as rows/cols");
        const auto* data = static_cast<const uint8_t*>(vals.data());
        bits.assign(data, data + n);
    } else {
        every_bit = scalar_from_rhs<bool>(value);
    }
    // Negative positions pass on as huge unsigned ones, which the container refuses.
    const kernels::AxisSelection row_positions{0, 1, n, static_cast<const uint64_t*>(rows.data())};
    const kernels::AxisSelection col_positions{0, 1, n, static_cast<const uint64_t*>(cols.data())};
    kernels::scatter_pairs_each(
        row_positions, col_positions, n, [&](uint64_t k) { return bits.empty() ? every_bit : bits[k] != 0; },
        [&self](uint64_t r, uint64_t c, bool value) {
            if (r == c) return bindings_warn::warn(kDiagonalIgnored, kDiagonalWarningStackLevel);
            self.set(r, c, value);
        });
}

}  // namespace

void throw_element_keys_only() { throw py::type_error("Matrix indices must be integers (no slices) for this operation"); }

template <class T>
void dense_matrix_setitem(DenseMatrix<T>& self, py::handle key, py::handle value) {
    const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
    if (parsed.names_element()) {
        self.set(parsed.row.index, parsed.col.index, scalar_from_rhs<T>(value));
        return;
    }
    const AssignRhs<T> rhs = coerce_assign_rhs<T>(value);
    const IndexSpec& row = parsed.row;
    const IndexSpec& col = parsed.col;
    if (row.is_array && col.is_array) {
        const uint64_t n = paired_length(row, col);
        check_paired_broadcast(rhs, n);
        write_pairs(self, row, col, n, rhs);
    } else {
        check_rectangle_broadcast(rhs, row.count(), col.count());
        write_rectangle(self, row, col, rhs);
    }
}

void triangular_bit_matrix_setitem(TriangularMatrix<bool>& self, py::handle key, py::handle value) {
    if (is_scattered_key(key)) return triangular_bit_scattered_setitem(self, key, value);
    const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
    if (!parsed.names_element()) throw_element_keys_only();
    const uint64_t r = parsed.row.index, c = parsed.col.index;
    // The diagonal is not stored: the value is not even looked at.
    if (r == c) return bindings_warn::warn(kDiagonalIgnored, kDiagonalWarningStackLevel);
    self.set(r, c, scalar_from_rhs<bool>(value));
}

void def_triangular_bit_setitem(MatrixClass<TriangularMatrix<bool>>& cls) {
    cls.def("__setitem__", [](TriangularMatrix<bool>& self, py::object key, py::object value) {
        triangular_bit_matrix_setitem(self, key, value);
    });
}

#define QUORVANE_SUBSCRIPT_WRITE(code, T, ...) \
    template void dense_matrix_setitem<T>(DenseMatrix<T>&, py::handle, py::handle);
QUORVANE_DENSE_ELEMENT_TYPES(QUORVANE_SUBSCRIPT_WRITE)
QUORVANE_SUBSCRIPT_WRITE(Bit, bool)
#undef QUORVANE_SUBSCRIPT_WRITE

}  // namespace quorvane::bindings::matrix
