#pragma once
// NumPy arrays into the container their rank and exact dtype choose: the half-precision matrix
// constructors, asarray, and the NumPy operands of matrix operators. Nothing is cast; every
// conversion copies into new temporary storage.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "bindings/common/numpy_import_1d.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::matrix {

// __init__(array) of Float16Matrix and ComplexFloat16Matrix (numpy_import_half.cpp).
void def_float16_init_from_numpy(MatrixClass<DenseMatrix<float16_t>>& cls);
void def_complex_half_init_from_numpy(MatrixClass<ComplexFloat16Matrix>& cls);
std::shared_ptr<DenseMatrix<float16_t>> float16_matrix_from_numpy(const py::array& array);
std::shared_ptr<ComplexFloat16Matrix> complex_half_matrix_from_numpy(const py::array& array);

// A rank-2 array as the matrix of its element type; bool arrays element by element.
std::shared_ptr<MatrixBase> matrix_from_numpy(const py::array& array);
// The NumPy operand of an element-wise operator: rank 2 as matrix_from_numpy, rank 1 as a
// matrix of one row.
std::shared_ptr<MatrixBase> operand_from_numpy(const py::array& array);
// The asarray module function; registered after the last matrix class.
py::object asarray_impl(const py::array& array);
void def_asarray(py::module_& m);

// A rank-2 source in whole elements of `Size` bytes, or the refusal of any other rank.
struct Grid2d {
    py::array normalised;
    py::buffer_info source;
    uint64_t rows = 0, cols = 0;
    int64_t row_stride = 0, col_stride = 0;

    Grid2d(const py::array& array, size_t size) : source(request_whole_elements(array, normalised)) {
        if (source.ndim != 2) throw py::value_error("Number of dimensions must be 2");
        rows = static_cast<uint64_t>(source.shape[0]);
        cols = static_cast<uint64_t>(source.shape[1]);
        row_stride = source.strides[0] / static_cast<int64_t>(size);
        col_stride = source.strides[1] / static_cast<int64_t>(size);
    }
};

// The raw 16-bit patterns of a rank-2 float16 array, in any layout, into a new packed matrix.
inline std::shared_ptr<DenseMatrix<float16_t>> float16_matrix_copy(const Grid2d& grid) {
    auto matrix = std::make_shared<DenseMatrix<float16_t>>(grid.rows, grid.cols, std::string());
    copy_elements(outside_view(grid.source.ptr, DataType::Float16, grid.rows, grid.cols, grid.row_stride, grid.col_stride),
                  view_of(*matrix), false);
    return matrix;
}

// A rank-2 bool array packed straight into the bit matrix's words, any non-zero byte true.
inline std::shared_ptr<DenseMatrix<bool>> bit_matrix_from_numpy(const py::array& array) {
    const Grid2d grid(array, 1);
    auto matrix = std::make_shared<DenseMatrix<bool>>(grid.rows, grid.cols, std::string());
    pack_truth_values(static_cast<const std::byte*>(grid.source.ptr), grid.row_stride, grid.col_stride, grid.rows,
                      grid.cols, *matrix, matrix->stride_words());
    return matrix;
}

}  // namespace quorvane::bindings::matrix
