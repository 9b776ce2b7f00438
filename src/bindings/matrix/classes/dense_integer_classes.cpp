// The eight dense integer classes, created in this order.
#include <cstdint>

#include "bindings/matrix/classes/dense_matrix_class.hpp"

namespace quorvane::bindings::matrix {

// Each line is one instantiation of bind_dense_matrix_class. Inside it, IntegerMatrix and
// Int16Matrix place fill after __setitem__, and only IntegerMatrix gains invert.
void bind_integer_matrix_classes(py::module_& m) {
    bind_dense_matrix_class<int32_t>(m, "IntegerMatrix");
    bind_dense_matrix_class<int16_t>(m, "Int16Matrix");
    bind_dense_matrix_class<int8_t>(m, "Int8Matrix");
    bind_dense_matrix_class<int64_t>(m, "Int64Matrix");
    bind_dense_matrix_class<uint8_t>(m, "UInt8Matrix");
    bind_dense_matrix_class<uint16_t>(m, "UInt16Matrix");
    bind_dense_matrix_class<uint32_t>(m, "UInt32Matrix");
    bind_dense_matrix_class<uint64_t>(m, "UInt64Matrix");
}

}  // namespace quorvane::bindings::matrix
