/*
 * Raises dtype warnings for binary operations whose result type may surprise: two bit operands
 * promoting to int32, and mixed float32/float64 operands underpromoting to float32. Each function
 * asks promotion::resolve for the operation's outcome and warns only when that outcome holds. The
 * warning key is built from the operation name.
 */
#include "bindings/common/promotion_warnings.hpp"

#include <string>

#include "module/warnings.hpp"
#include "quorvane/core/promotion.hpp"

namespace quorvane::bindings {

namespace {

constexpr const char* kDTypeWarning = "QuorvaneDTypeWarning";
constexpr int kStackLevel = 3;

}  // namespace

void warn_bit_promotes_to_int32(const char* operation, promotion::BinaryOp op, DataType left, DataType right) {
    // Both operands must be bit. A bit operand paired with any other type never warns here.
    if (left != DataType::Bit || right != DataType::Bit) return;
    // Some operations may resolve bit pairs to another type; only an int32 result warns.
    if (promotion::resolve(op, left, right).result_dtype != DataType::Int32) return;
    const std::string name(operation);
    bindings_warn::warn_once_with_category(
        "quorvane." + name + ".bit_promotes_to_int32",
        "quorvane " + name +
            ": bit operands promote to int32 because the result can exceed {0,1} (mathematically unavoidable). "
            "Even though int16 exists, bit-bit reductions commonly exceed int16; result is int32.",
        kDTypeWarning, kStackLevel);
}

void warn_float_underpromotion(const char* operation, promotion::BinaryOp op, const MatrixBase& left,
                               const MatrixBase& right) {
    const DataType a = left.get_data_type(), b = right.get_data_type();
    // Either order counts. Other float pairs, such as float16 with float32, are not checked.
    const bool mixed = (a == DataType::Float32 && b == DataType::Float64) || (a == DataType::Float64 && b == DataType::Float32);
    // The resolver decides per operation. For example, float64 with float32 warns only when the
    // resolution of `op` reports float_underpromotion.
    if (!mixed || !promotion::resolve(op, a, b).float_underpromotion) return;
    const std::string name(operation);
    bindings_warn::warn_once_with_category(
        "quorvane." + name + ".float_underpromotion.f32_f64",
        "quorvane " + name +
            ": mixed float32/float64 underpromotes to float32 (compute and storage in float32). "
            "Cast inputs to float64 or use quorvane.precision_mode('highest') to promote.",
        kDTypeWarning, kStackLevel);
}

}  // namespace quorvane::bindings
