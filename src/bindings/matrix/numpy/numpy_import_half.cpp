// Float16Matrix and ComplexFloat16Matrix from rank-2 NumPy arrays. Neither asks the memory
// governor: the storage layer's own size checks (spill to a file, or refusal) are the limit.
#include <complex>
#include <cstdint>
#include <string>

#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "quorvane/kernels/convert.hpp"

namespace quorvane::bindings::matrix {

std::shared_ptr<DenseMatrix<float16_t>> float16_matrix_from_numpy(const py::array& array) {
    // The dtype is judged before the rank.
    if (!is_float16_array(array)) throw py::type_error("Float16Matrix(np_array): expected dtype float16 and rank-2");
    return float16_matrix_copy(Grid2d(array, sizeof(float16_t)));
}

std::shared_ptr<ComplexFloat16Matrix> complex_half_matrix_from_numpy(const py::array& array) {
    // The rank is judged before the dtype; the dtype decides the element size, so the strides
    // are only taken once it is known.
    if (array.ndim() != 2) throw py::value_error("Number of dimensions must be 2");
    const bool single = complex_half_source_is_single(
        array, "ComplexFloat16Matrix(np_array): expected dtype complex64 or complex128 and rank-2");
    const Grid2d grid(array, single ? sizeof(std::complex<float>) : sizeof(std::complex<double>));
    auto matrix = std::make_shared<ComplexFloat16Matrix>(grid.rows, grid.cols, std::string());
    narrow_to_half_planes(single, grid.source.ptr, grid.row_stride, grid.col_stride, grid.rows, grid.cols,
                          matrix->real_data(), matrix->imag_data());
    return matrix;
}

void def_float16_init_from_numpy(MatrixClass<DenseMatrix<float16_t>>& cls) {
    cls.def(py::init(&float16_matrix_from_numpy), py::arg("array"));
}

void def_complex_half_init_from_numpy(MatrixClass<ComplexFloat16Matrix>& cls) {
    cls.def(py::init(&complex_half_matrix_from_numpy), py::arg("array"));
}

}  // namespace quorvane::bindings::matrix
