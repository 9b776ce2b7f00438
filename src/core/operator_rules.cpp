/*
 * Decides small operator questions. These are whether an operand is evaluated lazily, how scalar
 * subtraction and division reduce to add_scalar and multiply_scalar, which product a pair of
 * vectors gets, and whether a result reads an operand's storage. It also materialises a matrix
 * expression into a new matrix. Routing scalar rules through add_scalar and multiply_scalar keeps
 * each matrix class's own handling of element types in one place.
 */
#include "quorvane/core/operator_rules.hpp"

#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/vector_ops.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/expression/holder.hpp"

namespace quorvane::core {

// An element type missing from the table counts as not lazy rather than failing.
bool is_lazy_operand(const MatrixBase& m) noexcept {
    const ElementInfo* info = find_element_info(m.get_data_type());
    return info != nullptr && info->kind == ElementKind::Float;
}

// All three conditions are needed: an exact number, a non-triangular structure, and floating-point
// elements.
bool multiply_is_lazy(const MatrixBase& m, bool exact_number) noexcept {
    return exact_number && m.get_matrix_type() != MatrixType::Triangular && is_lazy_operand(m);
}

// Negation goes through unsigned arithmetic so that INT64_MIN does not overflow. 0 - 2^63 wraps to
// 2^63, which converts back to INT64_MIN. For s = 5, the result is 2^64 - 5, which converts to -5.
std::unique_ptr<MatrixBase> subtract_scalar(const MatrixBase& m, int64_t s, const std::string& hint) {
    if (is_complex(m.get_data_type())) return m.add_scalar(-static_cast<double>(s), hint);
    return m.add_scalar(static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(s)), hint);
}

std::unique_ptr<MatrixBase> subtract_scalar(const MatrixBase& m, double s, const std::string& hint) {
    return m.add_scalar(-s, hint);
}

// The result comes in two passes. The negation goes to an unnamed temporary, and only the final
// sum gets the hint.
std::unique_ptr<MatrixBase> scalar_minus_matrix(const MatrixBase& m, double s, const std::string& hint) {
    return m.multiply_scalar(-1.0, "")->add_scalar(s, hint);
}

// This overload passes s to add_scalar as an integer rather than as a double.
std::unique_ptr<MatrixBase> scalar_minus_matrix(const MatrixBase& m, int64_t s, const std::string& hint) {
    return m.multiply_scalar(-1.0, "")->add_scalar(s, hint);
}

// Each element is multiplied by the reciprocal instead of being divided, so a result can differ
// from true division in the last bit.
std::unique_ptr<MatrixBase> divide_by_scalar(const MatrixBase& m, double s, const std::string& hint) {
    return m.multiply_scalar(1.0 / s, hint);
}

std::unique_ptr<MatrixBase> divide_by_scalar(const MatrixBase& m, std::complex<double> s, const std::string& hint) {
    return m.multiply_scalar(std::complex<double>(1.0, 0.0) / s, hint);
}

VectorProduct inner_product_kind(const VectorBase& a, const VectorBase& b) noexcept {
    return is_complex(a.get_data_type()) || is_complex(b.get_data_type()) ? VectorProduct::Complex
                                                                          : VectorProduct::Real;
}

// An untransposed a with a transposed b is always an outer product, whatever the element types.
// Exact integer and bit dots come next, and the real or complex inner product is the fallback.
VectorProduct vector_matmul_product(const VectorBase& a, const VectorBase& b) noexcept {
    if (!a.is_transposed() && b.is_transposed()) return VectorProduct::Outer;
    switch (exact_dot_kind(a, b)) {
        case ExactDot::Int32: return VectorProduct::ExactInt32;
        case ExactDot::Int16: return VectorProduct::ExactInt16;
        case ExactDot::Bits: return VectorProduct::ExactBits;
        case ExactDot::None: break;
    }
    return inner_product_kind(a, b);
}

// Storage counts as shared only when both objects hold the very same MemoryMapper. An object
// without a mapper never matches.
bool reads_storage_of(const PersistentObject& result, const PersistentObject& operand) noexcept {
    return result.has_mapper() && operand.has_mapper() && &result.require_mapper() == &operand.require_mapper();
}

std::unique_ptr<MatrixBase> evaluate(const MatrixExpressionWrapper& expression, const std::string& hint) {
    // The expression written out once: its element type and structure make the destination,
    // and the tiles run the same program (eval_into would write it out again).
    const ExpressionShape shape = detail::conforming(expression.shape());
    const ExpressionProgram program = ExpressionProgram::of(expression);
    // Every element of a dense destination is written, so its storage need not start as zeros.
    std::unique_ptr<MatrixBase> result = ObjectFactory::create_matrix(
        shape.rows, shape.cols, program.dtype(), materialisation_structure(program, shape), hint, Contents::Unset);
    // A fast path that fills the result handles the whole evaluation. Otherwise the program built
    // above runs tile by tile.
    if (!expression.try_eval_fast(*result)) assign_program(*result, program, shape);
    return result;
}

}  // namespace quorvane::core
