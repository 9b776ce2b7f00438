// FloatMatrix, Float32Matrix and Float16Matrix, created in this order.
#include "bindings/common/buffer_protocol.hpp"
#include "bindings/matrix/classes/dense_matrix_class.hpp"

namespace quorvane::bindings::matrix {

void bind_real_float_matrix_classes(py::module_& m) {
    // Each class answers the buffer protocol from its creation on.
    install_dense_buffer_entry(bind_dense_matrix_class<double>(m, "FloatMatrix"), 0);
    install_dense_buffer_entry(bind_dense_matrix_class<float>(m, "Float32Matrix"), 1);
    install_dense_buffer_entry(bind_dense_matrix_class<float16_t>(m, "Float16Matrix"), 2);
}

}  // namespace quorvane::bindings::matrix
