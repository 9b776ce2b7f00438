/*
 * Turns NumPy arrays into matrix operands, choosing the class by dtype in a fixed order: float16,
 * then the typed element types, then bool, else TypeError. matrix_from_numpy takes rank 2 only.
 * operand_from_numpy also accepts rank 1 through row_matrix_from_numpy_1d. asarray_impl sends rank
 * 1 to its vector form instead.
 */
#include "bindings/matrix/numpy/numpy_convert.hpp"

#include <cstdint>
#include <type_traits>

namespace quorvane::bindings::matrix {

namespace {

// The matrix of the typed element type whose dtype the array has exactly, or null.
std::shared_ptr<MatrixBase> typed_matrix_from_numpy(const py::array& array) {
    std::shared_ptr<MatrixBase> result;
    visit_numpy_dtype(array, [&]<class T>(std::type_identity<T>) {
        // The lambda runs only for an exactly matching dtype; otherwise result stays null and the
        // callers try bool next.
        result = dense_matrix_from_numpy_2d<T>(array);
        return true;
    });
    return result;
}

}  // namespace

std::shared_ptr<MatrixBase> matrix_from_numpy(const py::array& array) {
    // float16 is checked first and copied with a two-byte element size.
    if (is_float16_array(array)) return float16_matrix_copy(Grid2d(array, sizeof(float16_t)));
    if (auto result = typed_matrix_from_numpy(array)) return result;
    if (py::isinstance<py::array_t<bool>>(array)) return bit_matrix_from_numpy(array);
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
    // Same dtype order as matrix_from_numpy, but after the rank checks, so a 3-D array gives
    // ValueError rather than TypeError.
    if (is_float16_array(array)) return py::cast(matrix_from_numpy(array));
    if (auto result = typed_matrix_from_numpy(array)) return py::cast(result);
    if (py::isinstance<py::array_t<bool>>(array)) return py::cast(std::shared_ptr<MatrixBase>(bit_matrix_from_numpy(array)));
    throw py::type_error("Unsupported dtype for 2D asarray");
}

void def_asarray(py::module_& m) {
    m.def("asarray", &asarray_impl);
}

}  // namespace quorvane::bindings::matrix
