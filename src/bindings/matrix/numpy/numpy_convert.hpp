#pragma once
// NumPy arrays into the container their rank and exact dtype choose: the half-precision matrix
// constructors, asarray, and the NumPy operands of matrix operators. Nothing is cast; every
// conversion copies into new temporary storage.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "bindings/common/numpy_import_1d.hpp"
#include "quorvane/complex_half_matrix.hpp"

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
    using Half = numpy_copy::ElementBytes<sizeof(float16_t)>;
    auto matrix = std::make_shared<DenseMatrix<float16_t>>(grid.rows, grid.cols, std::string());
    numpy_copy::copy_strided_to_packed(
        numpy_copy::StridedLayout<sizeof(float16_t)>{static_cast<const Half*>(grid.source.ptr), grid.row_stride,
                                                     grid.col_stride, reinterpret_cast<Half*>(matrix->data()),
                                                     grid.rows, grid.cols},
        false);
    return matrix;
}

// Bit (i, j) of a rank-2 bool array through the bit matrix's own set: the element-wise build.
inline std::shared_ptr<DenseMatrix<bool>> bit_matrix_from_numpy_elements(const py::array& array) {
    const Grid2d grid(array, 1);
    auto matrix = std::make_shared<DenseMatrix<bool>>(grid.rows, grid.cols, std::string());
    const auto* base = static_cast<const std::byte*>(grid.source.ptr);
    for (uint64_t i = 0; i < grid.rows; ++i)
        for (uint64_t j = 0; j < grid.cols; ++j)
            matrix->set(i, j, base[static_cast<int64_t>(i) * grid.row_stride + static_cast<int64_t>(j) * grid.col_stride] !=
                                  std::byte{0});
    return matrix;
}

// Bit k of the result is set when byte k of the `count` (at most 64) adjacent bytes is
// non-zero; sixteen bytes are tested at once.
inline uint64_t nonzero_byte_mask(const std::byte* bytes, uint64_t count) {
    uint64_t word = 0;
    uint64_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= count; k += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        const auto zeros = static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)));
        word |= (~zeros & 0xFFFFu) << k;
    }
#endif
    for (; k < count; ++k)
        if (bytes[k] != std::byte{0}) word |= uint64_t{1} << k;
    return word;
}

// A rank-2 bool array packed straight into the bit matrix's words: each word written once,
// the bits past the last column zero.
inline std::shared_ptr<DenseMatrix<bool>> bit_matrix_from_numpy_packed(const py::array& array) {
    const Grid2d grid(array, 1);
    auto matrix = std::make_shared<DenseMatrix<bool>>(grid.rows, grid.cols, std::string());
    uint64_t* words = matrix->data();
    const uint64_t row_words = matrix->stride_words();
    const auto* base = static_cast<const std::byte*>(grid.source.ptr);
    for (uint64_t i = 0; i < grid.rows; ++i) {
        const std::byte* row = base + static_cast<int64_t>(i) * grid.row_stride;
        for (uint64_t j0 = 0; j0 < grid.cols; j0 += 64) {
            const uint64_t count = std::min<uint64_t>(64, grid.cols - j0);
            uint64_t word = 0;
            if (grid.col_stride == 1) {
                word = nonzero_byte_mask(row + j0, count);
            } else {
                for (uint64_t k = 0; k < count; ++k)
                    if (row[static_cast<int64_t>(j0 + k) * grid.col_stride] != std::byte{0}) word |= uint64_t{1} << k;
            }
            words[i * row_words + j0 / 64] = word;
        }
    }
    return matrix;
}

}  // namespace quorvane::bindings::matrix
