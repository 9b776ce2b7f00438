// Float16Matrix and ComplexFloat16Matrix from rank-2 NumPy arrays. Neither asks the memory
// governor: the storage layer's own size checks (spill to a file, or refusal) are the limit.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/matrix/numpy/numpy_convert.hpp"

namespace quorvane::bindings::matrix {

namespace {

// Each part rounded to float32 first, then to binary16 (two roundings for complex128 parts,
// as the class's own element writes do).
template <class Complex>
void narrow_to_half_planes(const Grid2d& grid, ComplexFloat16Matrix& matrix) {
    float16_t* real = matrix.real_data();
    float16_t* imag = matrix.imag_data();
    const auto* base = static_cast<const std::byte*>(grid.source.ptr);
    for (uint64_t i = 0; i < grid.rows; ++i) {
        for (uint64_t j = 0; j < grid.cols; ++j) {
            Complex z;
            std::memcpy(&z,
                        base + (static_cast<int64_t>(i) * grid.row_stride + static_cast<int64_t>(j) * grid.col_stride) *
                                   static_cast<int64_t>(sizeof(Complex)),
                        sizeof z);
            real[i * grid.cols + j].bits = detail::float_to_half_bits(static_cast<float>(z.real()));
            imag[i * grid.cols + j].bits = detail::float_to_half_bits(static_cast<float>(z.imag()));
        }
    }
}

}  // namespace

std::shared_ptr<DenseMatrix<float16_t>> float16_matrix_from_numpy(const py::array& array) {
    // The dtype is judged before the rank.
    if (!is_float16_array(array)) throw py::type_error("Float16Matrix(np_array): expected dtype float16 and rank-2");
    return float16_matrix_copy(Grid2d(array, sizeof(float16_t)));
}

std::shared_ptr<ComplexFloat16Matrix> complex_half_matrix_from_numpy(const py::array& array) {
    // The rank is judged before the dtype; the dtype decides the element size, so the strides
    // are only taken once it is known.
    if (array.ndim() != 2) throw py::value_error("Number of dimensions must be 2");
    const bool single = py::isinstance<py::array_t<std::complex<float>>>(array);
    if (!single && !py::isinstance<py::array_t<std::complex<double>>>(array))
        throw py::type_error("ComplexFloat16Matrix(np_array): expected dtype complex64 or complex128 and rank-2");
    const Grid2d grid(array, single ? sizeof(std::complex<float>) : sizeof(std::complex<double>));
    auto matrix = std::make_shared<ComplexFloat16Matrix>(grid.rows, grid.cols, std::string());
    if (single)
        narrow_to_half_planes<std::complex<float>>(grid, *matrix);
    else
        narrow_to_half_planes<std::complex<double>>(grid, *matrix);
    return matrix;
}

void def_float16_init_from_numpy(MatrixClass<DenseMatrix<float16_t>>& cls) {
    cls.def(py::init(&float16_matrix_from_numpy), py::arg("array"));
}

void def_complex_half_init_from_numpy(MatrixClass<ComplexFloat16Matrix>& cls) {
    cls.def(py::init(&complex_half_matrix_from_numpy), py::arg("array"));
}

}  // namespace quorvane::bindings::matrix
