#pragma once
// The two dtype checks that binary matrix and vector operations run before they compute. Each
// may issue one QuorvaneDTypeWarning, once per process for its key; neither changes the
// operands, the result type or the way the result is computed. The key names only the
// operation and the kind of warning, so every caller passing the same operation name shares it.
// Call with the interpreter lock held; a warning that a filter turns into an error propagates.
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::bindings {

// Both codes bit and the promotion rules give int32 (the counts leave {0, 1}).
void warn_bit_promotes_to_int32(const char* operation, promotion::BinaryOp op, DataType left, DataType right);

// One operand float32, the other float64, and the promotion rules compute in float32.
void warn_float_underpromotion(const char* operation, promotion::BinaryOp op, const MatrixBase& left,
                               const MatrixBase& right);

}  // namespace quorvane::bindings
