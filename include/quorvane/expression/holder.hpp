#pragma once
// The type-erased lazy matrix: one expression value behind MatrixExpressionWrapper, and the
// structure a fresh destination for it is made with.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvane/expression/assign.hpp"
#include "quorvane/expression/nodes.hpp"

namespace quorvane {

namespace detail {
template <class E>
inline constexpr bool has_fast_path = false;
template <class Op>
inline constexpr bool has_fast_path<BinaryExpression<MatrixRefExpression, MatrixRefExpression, Op>> =
    std::is_same_v<Op, ops::Add> || std::is_same_v<Op, ops::Sub> || std::is_same_v<Op, ops::Div>;
}  // namespace detail

// One expression value behind the type-erased interface. What walks the nested expressions
// (element reads, element type, structure, operands) runs over the program of the whole
// expression, made for the call; the shape comes from the memo of MatrixExpressionWrapper, and
// so does the answer whether the operands still conform, which the shape, element reads and
// evaluation ask first.
template <class E>
class MatrixExpressionHolder final : public MatrixExpressionWrapper {
public:
    explicit MatrixExpressionHolder(E expression) : expression_(std::move(expression)) { remember_shape(); }

    double get_element(uint64_t i, uint64_t j) const override {
        detail::conforming(shape());
        return program().element(i, j);
    }
    uint64_t rows() const override { return detail::conforming(shape()).rows; }
    uint64_t cols() const override { return detail::conforming(shape()).cols; }
    DataType get_dtype() const override { return program().dtype(); }
    MatrixType get_matrix_type() const override { return program().structure(); }

    // The fast path first: it does its own checks, and neither the alias test nor touching
    // the operands applies to it.
    void eval_into(MatrixBase& destination) const override {
        if (!try_eval_fast(destination)) destination = expression_;
    }
    bool try_eval_fast(MatrixBase& destination) const override {
        if constexpr (detail::has_fast_path<E>) {
            // The device broadcasts shapes that the node refuses (1 x n with n x 1).
            detail::conforming(shape());
            return try_fast_binary_elementwise(expression_, destination);
        } else {
            return false;
        }
    }

    bool aliases(const MatrixBase* m) const override { return program().aliases(m); }
    void touch_operands() const override { program().touch(); }
    void nested(std::vector<const MatrixExpressionWrapper*>& out) const override { expression_.collect_nested(out); }
    ExpressionProgram::Value emit(ExpressionProgram& program) const override { return expression_.emit(program); }

private:
    ExpressionShape node_shape() const override { return expression_.shape(); }
    ExpressionProgram program() const { return ExpressionProgram::of(expression_); }

    E expression_;
};

template <class E>
std::unique_ptr<MatrixExpressionWrapper> wrap_expression(E expression) {
    return std::make_unique<MatrixExpressionHolder<E>>(std::move(expression));
}

// The structure to make a destination for an expression with, from its program and shape, so
// that every value it produces can be written: its own structure where a class holds it, else
// dense. Triangular becomes dense (tiles pass zeros outside the triangle, which the triangular
// classes refuse). A diagonal or antisymmetric structure with a non-finite scalar or operand
// breaks where its zeros are not zero: every off-diagonal position (diagonal) or diagonal
// position (antisymmetric) comes from the same zeros and scalars, so the value at (0, 1),
// respectively (0, 0), decides.
inline MatrixType materialisation_structure(const ExpressionProgram& program, ExpressionShape shape) {
    const MatrixType type = program.structure();
    if (type == MatrixType::Triangular || type == MatrixType::Identity) return MatrixType::Dense;
    if (type == MatrixType::Dense || program.dtype() != DataType::Float64) return MatrixType::Dense;
    const uint64_t n = shape.rows;
    if (n != shape.cols) return MatrixType::Dense;
    if (type == MatrixType::Diagonal && n > 1 && !(program.element(0, 1) == 0.0)) return MatrixType::Dense;
    if (type == MatrixType::AntiSymmetric && n > 0 && !(program.element(0, 0) == 0.0)) return MatrixType::Dense;
    return type;
}

}  // namespace quorvane
