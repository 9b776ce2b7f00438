// FloatMatrix, Float32Matrix and Float16Matrix, created in this order.
#include "bindings/matrix/classes/dense_matrix_class.hpp"

namespace quorvane::bindings::matrix {

void bind_real_float_matrix_classes(py::module_& m) {
    bind_dense_matrix_class<double>(m, "FloatMatrix");
    bind_dense_matrix_class<float>(m, "Float32Matrix");
    bind_dense_matrix_class<float16_t>(m, "Float16Matrix");
}

}  // namespace quorvane::bindings::matrix
