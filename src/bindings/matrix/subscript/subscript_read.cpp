#include "bindings/matrix/subscript/subscript_read.hpp"

#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/matrix/numpy/numpy_copy_kernels.hpp"

namespace quorvane::bindings::matrix {

namespace {

// Where the source's logical (i, j) lives in its buffer: element origin + i x row_stride +
// j x col_stride, with the view offsets folded into the origin and the transposed flag into
// the two strides. Looked up once per copy, so the loops below never call the matrix.
// The k-th element of a paired selection, a length-1 side repeated.
uint64_t paired_position(const IndexSpec& axis, uint64_t k) { return axis.indices[axis.count() == 1 ? 0 : k]; }

// The window of both unit-step components, over the source's mapper: the counts and offsets
// go back to storage orientation, and offsets add up over views of views.
template <class T>
std::shared_ptr<DenseMatrix<T>> make_window(const DenseMatrix<T>& source, const IndexSpec& row, const IndexSpec& col) {
    const bool transposed = source.is_transposed();
    const uint64_t rows = row.count(), cols = col.count();
    const uint64_t storage_row = transposed ? col.first() : row.first();
    const uint64_t storage_col = transposed ? row.first() : col.first();
    return std::make_shared<DenseMatrix<T>>(transposed ? cols : rows, transposed ? rows : cols, source.shared_mapper(),
                                            source.get_rows(), source.get_cols(), source.row_offset() + storage_row,
                                            source.col_offset() + storage_col, source.get_seed(), source.get_scalar(),
                                            transposed, source.is_conjugated(), source.is_temporary());
}

// Two slices of the axes: one strided 2-D copy. When the source is closer together down a
// column than along a row (a transposed source), rows are gathered through tiles so that
// neither side walks memory one far-apart element at a time; otherwise row by row, whole rows
// of memory when the columns are contiguous.
template <class T>
void copy_strided(const T* src, const StorageAddressing& at, const IndexSpec& row, const IndexSpec& col, T* dst) {
    using Element = numpy_copy::ElementBytes<sizeof(T)>;
    const numpy_copy::StridedLayout<sizeof(T)> layout{
        reinterpret_cast<const Element*>(src + at.at(row.first(), col.first())), row.step_elements(at.row_stride),
        col.step_elements(at.col_stride), reinterpret_cast<Element*>(dst), row.count(), col.count()};
    if (layout.col_stride != 1 && std::abs(layout.row_stride) < std::abs(layout.col_stride)) {
        using Tiles = numpy_copy::TiledBlockGather<sizeof(T)>;
        numpy_copy::run_indices(Tiles::block_count(layout.rows), false, Tiles{layout});
    } else {
        numpy_copy::copy_strided_to_packed(layout, false);
    }
}

// Rows of a selection into the packed rows of `dst` (row count x column count); with an index
// array the rows are walked one by one.
template <class T>
void copy_rectangle(const T* src, const StorageAddressing& at, const IndexSpec& row, const IndexSpec& col, T* dst) {
    const uint64_t rows = row.count(), cols = col.count();
    if (rows == 0 || cols == 0) return;
    if (!row.is_array && !col.is_array) return copy_strided(src, at, row, col, dst);
    if (col.is_array) {
        std::vector<int64_t> col_offsets(cols);
        for (uint64_t j = 0; j < cols; ++j) col_offsets[j] = static_cast<int64_t>(col.indices[j]) * at.col_stride;
        for (uint64_t i = 0; i < rows; ++i) {
            const T* from = src + at.at(row.position(i), 0);
            T* to = dst + i * cols;
            for (uint64_t j = 0; j < cols; ++j) to[j] = from[col_offsets[j]];
        }
        return;
    }
    const int64_t col_step = col.step_elements(at.col_stride);
    for (uint64_t i = 0; i < rows; ++i) {
        const T* from = src + at.at(row.position(i), col.first());
        T* to = dst + i * cols;
        if (col_step == 1) {
            std::memcpy(to, from, cols * sizeof(T));
        } else {
            for (uint64_t j = 0; j < cols; ++j, from += col_step) to[j] = *from;
        }
    }
}

template <class T>
void copy_pairs(const T* src, const StorageAddressing& at, const IndexSpec& row, const IndexSpec& col, uint64_t n,
                T* dst) {
    for (uint64_t k = 0; k < n; ++k) dst[k] = src[at.at(paired_position(row, k), paired_position(col, k))];
}

// Bits go through the source's own reads and are packed into the new matrix's words, which
// nothing else references yet.
template <class Position>
void copy_bits(const DenseMatrix<bool>& source, DenseMatrix<bool>& result, Position position) {
    const uint64_t rows = result.rows(), cols = result.cols(), stride = result.stride_words();
    uint64_t* words = result.data();
    for (uint64_t i = 0; i < rows; ++i) {
        uint64_t* row_words = words + i * stride;
        for (uint64_t j = 0; j < cols; ++j) {
            const auto [r, c] = position(i, j);
            if (source.get(r, c)) row_words[j / 64] |= uint64_t{1} << (j % 64);
        }
    }
}

template <class T>
std::shared_ptr<DenseMatrix<T>> copy_selection(const DenseMatrix<T>& source, const IndexSpec& row,
                                               const IndexSpec& col) {
    const bool paired = row.is_array && col.is_array;
    const uint64_t pairs = paired ? paired_length(row, col) : 0;
    auto result = paired ? std::make_shared<DenseMatrix<T>>(1, pairs, std::string())
                         : std::make_shared<DenseMatrix<T>>(row.count(), col.count(), std::string());
    if constexpr (std::is_same_v<T, bool>) {
        if (paired) {
            copy_bits(source, *result, [&](uint64_t, uint64_t k) {
                return std::pair{paired_position(row, k), paired_position(col, k)};
            });
        } else {
            copy_bits(source, *result, [&](uint64_t i, uint64_t j) { return std::pair{row.position(i), col.position(j)}; });
        }
    } else {
        // The source buffer is looked up after the result's storage exists.
        const T* src = source.data();
        const StorageAddressing at = storage_addressing(source);
        if (paired) {
            copy_pairs(src, at, row, col, pairs, result->data());
        } else {
            copy_rectangle(src, at, row, col, result->data());
        }
    }
    result->set_scalar(source.get_scalar());
    result->set_conjugated(source.is_conjugated());
    return result;
}

template <class T>
py::object element_to_python(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return py::bool_(value);
    } else if constexpr (std::is_same_v<T, float16_t>) {
        return py::float_(static_cast<float>(value));
    } else {
        return py::cast(value);
    }
}

// The order in which matrix_getitem looks for a dense class.
template <class... Ts>
struct DenseDispatchOrder {
    static bool read(const MatrixBase& self, py::handle key, py::object& result) {
        return (try_read<Ts>(self, key, result) || ...);
    }

    template <class T>
    static bool try_read(const MatrixBase& self, py::handle key, py::object& result) {
        const auto* dense = dynamic_cast<const DenseMatrix<T>*>(&self);
        if (dense == nullptr) return false;
        result = dense_matrix_getitem<T>(*dense, key);
        return true;
    }
};
using DenseClasses = DenseDispatchOrder<double, float, float16_t, int32_t, int16_t, int8_t, int64_t, uint8_t, uint16_t,
                                        uint32_t, uint64_t, bool, std::complex<float>, std::complex<double>>;

}  // namespace

template <class T>
std::shared_ptr<DenseMatrix<T>> extract_submatrix(const DenseMatrix<T>& source, const IndexSpec& row,
                                                  const IndexSpec& col) {
    if constexpr (!std::is_same_v<T, bool>) {
        if (row.is_unit_stride() && col.is_unit_stride()) return make_window(source, row, col);
    }
    return copy_selection(source, row, col);
}

template <class T>
py::object dense_matrix_getitem(const DenseMatrix<T>& self, py::handle key) {
    const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
    if (parsed.names_element()) return element_to_python(self.get(parsed.row.index, parsed.col.index));
    return py::cast(extract_submatrix(self, parsed.row, parsed.col));
}

py::object matrix_getitem(const MatrixBase& self, py::handle key) {
    const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
    if (parsed.names_element()) {
        const uint64_t i = parsed.row.index, j = parsed.col.index;
        if (is_complex(self.get_data_type())) return py::cast(self.get_element_as_complex(i, j));
        return py::float_(self.get_element_as_double(i, j));
    }
    // The typed body parses the key again, from the object as it came.
    py::object result;
    if (DenseClasses::read(self, key, result)) return result;
    PyErr_SetString(PyExc_NotImplementedError, "Slicing not supported for this matrix type yet");
    throw py::error_already_set();
}

double triangular_bit_matrix_getitem(const TriangularMatrix<bool>& self, py::handle key) {
    const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
    if (!parsed.names_element()) throw py::type_error("Matrix indices must be integers (no slices) for this operation");
    return self.get(parsed.row.index, parsed.col.index) ? 1.0 : 0.0;
}

void def_matrix_getitem(MatrixBaseClass& cls) {
    cls.def("__getitem__", [](const MatrixBase& self, py::object key) { return matrix_getitem(self, key); });
}

void def_triangular_bit_getitem(MatrixClass<TriangularMatrix<bool>>& cls) {
    cls.def("__getitem__",
            [](const TriangularMatrix<bool>& self, py::object key) { return triangular_bit_matrix_getitem(self, key); });
}

#define QUORVANE_SUBSCRIPT_READ(T)                                                                          \
    template std::shared_ptr<DenseMatrix<T>> extract_submatrix<T>(const DenseMatrix<T>&, const IndexSpec&, \
                                                                  const IndexSpec&);                        \
    template py::object dense_matrix_getitem<T>(const DenseMatrix<T>&, py::handle);
QUORVANE_SUBSCRIPT_READ(int8_t)
QUORVANE_SUBSCRIPT_READ(uint8_t)
QUORVANE_SUBSCRIPT_READ(int16_t)
QUORVANE_SUBSCRIPT_READ(uint16_t)
QUORVANE_SUBSCRIPT_READ(int32_t)
QUORVANE_SUBSCRIPT_READ(uint32_t)
QUORVANE_SUBSCRIPT_READ(int64_t)
QUORVANE_SUBSCRIPT_READ(uint64_t)
QUORVANE_SUBSCRIPT_READ(float16_t)
QUORVANE_SUBSCRIPT_READ(float)
QUORVANE_SUBSCRIPT_READ(double)
QUORVANE_SUBSCRIPT_READ(std::complex<float>)
QUORVANE_SUBSCRIPT_READ(std::complex<double>)
QUORVANE_SUBSCRIPT_READ(bool)
#undef QUORVANE_SUBSCRIPT_READ

}  // namespace quorvane::bindings::matrix
