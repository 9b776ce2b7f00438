#include "bindings/common/buffer_protocol.hpp"
#include "bindings/matrix/arithmetic_operators.hpp"
#include "bindings/matrix/classes/matrix_registration.hpp"
#include "bindings/matrix/linalg/matmul_bindings.hpp"
#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "bindings/matrix/numpy/numpy_export.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

// The fixed sequence of the matrix world: MatrixBase first, then the concrete classes in
// their creation order, each step after the classes its signatures name.
void bind_matrix_classes(py::module_& m) {
    matrix::bind_matrix_base_class(m);
    matrix::def_elementwise_functions(m);
    // NumPy prefers the reflected operators of an object with a higher priority than its own.
    py::setattr(m.attr("MatrixBase"), "__array_priority__", py::float_(1000.0));
    matrix::def_numpy_export_limit_functions(m);
    matrix::bind_real_float_matrix_classes(m);
    matrix::bind_complex_matrix_classes(m);
    matrix::bind_diagonal_identity_classes(m);
    matrix::bind_integer_matrix_classes(m);
    matrix::bind_bit_matrix_classes(m);
    matrix::bind_triangular_symmetric_classes(m);
    matrix::def_asarray(m);
    matrix::def_module_matmul(m);
    matrix::def_linalg_functions(m);
    matrix::install_dense_matrix_buffers();
}

}  // namespace quorvane::bindings
