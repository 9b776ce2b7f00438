#include "bindings/matrix/subscript/subscript_write.hpp"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "bindings/matrix/subscript/assign_rhs.hpp"
#include "module/warnings.hpp"

namespace quorvane::bindings::matrix {

namespace {

constexpr const char* kBroadcastMessage = "Right-hand side cannot broadcast to the indexed slice";

// The right-hand side's values, copied out of its block before anything is written.
template <class T>
struct RhsValues {
    bool is_scalar = true;
    T scalar{};
    uint64_t rows = 1, cols = 1;
    std::vector<T> block;  // rows x cols, row-major

    // The value for selection cell (i, j): an axis of length 1 repeats.
    T at(uint64_t i, uint64_t j) const {
        if (is_scalar) return scalar;
        return block[(rows == 1 ? 0 : i) * cols + (cols == 1 ? 0 : j)];
    }
};

template <class T>
RhsValues<T> read_rhs(const AssignRhs<T>& rhs) {
    RhsValues<T> values;
    values.is_scalar = rhs.is_scalar;
    values.scalar = rhs.scalar;
    if (rhs.is_scalar) return values;
    values.rows = rhs.rows;
    values.cols = rhs.cols;
    values.block.reserve(rhs.rows * rhs.cols);
    for (uint64_t i = 0; i < rhs.rows; ++i)
        for (uint64_t j = 0; j < rhs.cols; ++j) values.block.push_back(rhs.block->get(i, j));
    return values;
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

// Where logical (r, c) of the target lives in its buffer, the view offsets and the transposed
// flag folded in once.
// The key was parsed against the target's shape, but Python ran since (a warning handler may
// transpose the target): every position is checked again, once per axis.
void check_positions(const MatrixBase& target, const IndexSpec& row, const IndexSpec& col) {
    const uint64_t rows = target.rows(), cols = target.cols();
    const auto inside = [](const IndexSpec& axis, uint64_t n) {
        for (uint64_t k = 0; k < axis.count(); ++k)
            if (axis.position(k) >= n) return false;
        return true;
    };
    if (!inside(row, rows) || !inside(col, cols)) throw std::out_of_range("Index out of bounds");
}

// Every selected element, rows outer, columns inner. The values are already read, so one
// copy-on-write step before the first store does what one per store would.
template <class T>
void write_rectangle(DenseMatrix<T>& target, const IndexSpec& row, const IndexSpec& col, const RhsValues<T>& values) {
    const uint64_t rows = row.count(), cols = col.count();
    if (rows == 0 || cols == 0) return;
    if constexpr (std::is_same_v<T, bool>) {
        // The core's bit store un-shares and bounds-checks each write itself.
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) target.set(row.position(i), col.position(j), values.at(i, j));
    } else {
        check_positions(target, row, col);
        target.ensure_unique();
        const StorageAddressing address = storage_addressing(target);
        std::vector<uint64_t> col_offsets(cols);
        for (uint64_t j = 0; j < cols; ++j) col_offsets[j] = address.at(0, col.position(j));
        T* buffer = target.data();
        for (uint64_t i = 0; i < rows; ++i) {
            T* row_start = buffer + address.at(row.position(i), 0) - address.origin;
            for (uint64_t j = 0; j < cols; ++j) row_start[col_offsets[j]] = values.at(i, j);
        }
    }
}

// Pair k writes (row k, column k), a length-1 side repeated; a later duplicate wins.
template <class T>
void write_pairs(DenseMatrix<T>& target, const IndexSpec& row, const IndexSpec& col, uint64_t n,
                 const RhsValues<T>& values) {
    if (n == 0) return;
    const auto row_at = [&](uint64_t k) { return row.position(row.count() == 1 ? 0 : k); };
    const auto col_at = [&](uint64_t k) { return col.position(col.count() == 1 ? 0 : k); };
    if constexpr (std::is_same_v<T, bool>) {
        for (uint64_t k = 0; k < n; ++k) target.set(row_at(k), col_at(k), values.at(0, k));
    } else {
        check_positions(target, row, col);
        target.ensure_unique();
        const StorageAddressing address = storage_addressing(target);
        T* buffer = target.data();
        for (uint64_t k = 0; k < n; ++k) buffer[address.at(row_at(k), col_at(k))] = values.at(0, k);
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
    const auto* row_data = static_cast<const int64_t*>(rows.data());
    const auto* col_data = static_cast<const int64_t*>(cols.data());
    for (uint64_t k = 0; k < n; ++k) {
        // Negative positions pass on as huge unsigned ones, which the container refuses.
        const auto r = static_cast<uint64_t>(row_data[k]), c = static_cast<uint64_t>(col_data[k]);
        if (r == c) {
            bindings_warn::warn(kDiagonalIgnored, kDiagonalWarningStackLevel);
            continue;
        }
        self.set(r, c, bits.empty() ? every_bit : bits[k] != 0);
    }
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
        write_pairs(self, row, col, n, read_rhs(rhs));
    } else {
        check_rectangle_broadcast(rhs, row.count(), col.count());
        write_rectangle(self, row, col, read_rhs(rhs));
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

#define QUORVANE_SUBSCRIPT_WRITE(T) template void dense_matrix_setitem<T>(DenseMatrix<T>&, py::handle, py::handle);
QUORVANE_SUBSCRIPT_WRITE(int8_t)
QUORVANE_SUBSCRIPT_WRITE(uint8_t)
QUORVANE_SUBSCRIPT_WRITE(int16_t)
QUORVANE_SUBSCRIPT_WRITE(uint16_t)
QUORVANE_SUBSCRIPT_WRITE(int32_t)
QUORVANE_SUBSCRIPT_WRITE(uint32_t)
QUORVANE_SUBSCRIPT_WRITE(int64_t)
QUORVANE_SUBSCRIPT_WRITE(uint64_t)
QUORVANE_SUBSCRIPT_WRITE(float16_t)
QUORVANE_SUBSCRIPT_WRITE(float)
QUORVANE_SUBSCRIPT_WRITE(double)
QUORVANE_SUBSCRIPT_WRITE(std::complex<float>)
QUORVANE_SUBSCRIPT_WRITE(std::complex<double>)
QUORVANE_SUBSCRIPT_WRITE(bool)
#undef QUORVANE_SUBSCRIPT_WRITE

}  // namespace quorvane::bindings::matrix
