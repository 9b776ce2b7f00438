#include "bindings/matrix/numpy/numpy_convert.hpp"

#include <complex>
#include <cstdint>

namespace quorvane::bindings::matrix {

namespace {

// The rank-2 numeric types in the order they are tested; bool and float16 are handled apart.
template <class F>
bool dispatch_rank2_real(const py::array& array, F&& f) {
    return dispatch_exact_dtype<double, float, int32_t, int64_t, int8_t, int16_t, uint8_t, uint16_t, uint32_t,
                                uint64_t>(array, f);
}

template <class F>
bool dispatch_rank2_complex(const py::array& array, F&& f) {
    return dispatch_exact_dtype<std::complex<float>, std::complex<double>>(array, f);
}

}  // namespace

std::shared_ptr<MatrixBase> matrix_from_numpy(const py::array& array) {
    if (is_float16_array(array)) return float16_matrix_copy(Grid2d(array, sizeof(float16_t)));
    std::shared_ptr<MatrixBase> result;
    const auto import = [&](const auto& typed) { result = dense_matrix_from_numpy_2d(typed); };
    if (dispatch_rank2_real(array, import)) return result;
    if (py::isinstance<py::array_t<bool>>(array)) return bit_matrix_from_numpy_elements(array);
    if (dispatch_rank2_complex(array, import)) return result;
    throw py::type_error("Unsupported NumPy dtype for matrix conversion");
}

std::shared_ptr<MatrixBase> operand_from_numpy(const py::array& array) {
    const auto rank = array.ndim();
    if (rank == 2) return matrix_from_numpy(array);
    if (rank != 1) throw py::value_error("Unsupported array rank for elementwise operation");
    return row_matrix_from_numpy_1d(array);
}

py::object asarray_impl(const py::array& array) {
    const auto rank = array.ndim();
    if (rank == 1) return py::cast(vector_for_asarray(array));
    if (rank != 2) throw py::value_error("asarray only supports 1D or 2D arrays");
    if (is_float16_array(array)) return py::cast(matrix_from_numpy(array));
    std::shared_ptr<MatrixBase> result;
    const auto import = [&](const auto& typed) { result = dense_matrix_from_numpy_2d(typed); };
    if (dispatch_rank2_real(array, import)) return py::cast(result);
    if (py::isinstance<py::array_t<bool>>(array)) return py::cast(std::shared_ptr<MatrixBase>(bit_matrix_from_numpy_packed(array)));
    if (dispatch_rank2_complex(array, import)) return py::cast(result);
    throw py::type_error("Unsupported dtype for 2D asarray");
}

void def_asarray(py::module_& m) {
    m.def("asarray", &asarray_impl);
}

}  // namespace quorvane::bindings::matrix
