#pragma once
// The type-erased lazy matrix: one expression value behind MatrixExpressionWrapper, and the
// structure a fresh destination for it is made with.
#include <bit>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "quorvane/core/object_factory.hpp"
#include "quorvane/expression/assign.hpp"
#include "quorvane/expression/nodes.hpp"

namespace quorvane {

// A materialised expression as a leaf: a float64 matrix it owns, read as a matrix leaf is, that
// reports the shape, element type and structure of the expression it stands for. The values
// are the expression's own doubles, so every value computed from this leaf is the one the
// whole expression would have given. A diagonal expression keeps its diagonal only, and the
// one value all its other positions share: zero, or what scalars made of it (-0.0, NaN).
class MaterialisedExpression : public MatrixExpression<MaterialisedExpression> {
public:
    MaterialisedExpression(std::shared_ptr<MatrixBase> values, DataType dtype, MatrixType structure,
                           bool diagonal_only, double off_diagonal)
        : values_(std::move(values)),
          leaf_(*values_),
          dtype_(dtype),
          structure_(structure),
          // The diagonal class reads +0.0 off its diagonal: only another value needs writing over it.
          off_diagonal_(diagonal_only && std::bit_cast<uint64_t>(off_diagonal) != 0),
          off_value_(off_diagonal) {}

    double get_element(uint64_t i, uint64_t j) const {
        const double value = leaf_.get_element(i, j);
        return off_diagonal_ && i != j ? off_value_ : value;
    }
    uint64_t rows() const noexcept { return leaf_.rows(); }
    uint64_t cols() const noexcept { return leaf_.cols(); }
    DataType get_dtype() const noexcept { return dtype_; }
    MatrixType get_matrix_type() const noexcept { return structure_; }
    bool aliases(const MatrixBase* m) const noexcept { return leaf_.aliases(m); }
    void touch_operands() const { leaf_.touch_operands(); }
    uint64_t node_count() const noexcept { return 1; }

    struct Evaluator {
        MatrixRefExpression::Evaluator leaf;
        bool off_diagonal;
        double off_value;
        bool wide() const noexcept { return leaf.wide(); }
        const double* source(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, uint64_t& ld) const {
            return off_diagonal ? nullptr : leaf.source(i0, j0, nr, nc, ld);
        }
        void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) const {
            leaf.fill(out, ld, i0, j0, nr, nc);
            if (!off_diagonal) return;
            for (uint64_t r = 0; r < nr; ++r)
                for (uint64_t c = 0; c < nc; ++c)
                    if (i0 + r != j0 + c) out[r * ld + c] = off_value;
        }
    };
    Evaluator tile_evaluator() const { return Evaluator{leaf_.tile_evaluator(), off_diagonal_, off_value_}; }

private:
    std::shared_ptr<MatrixBase> values_;
    MatrixRefExpression leaf_;
    DataType dtype_;
    MatrixType structure_;
    bool off_diagonal_;
    double off_value_;
};

template <class E>
std::shared_ptr<MatrixExpressionWrapper> materialised_expression(const E& e);

namespace detail {
template <class E>
inline constexpr bool has_fast_path = false;
template <class Op>
inline constexpr bool has_fast_path<BinaryExpression<MatrixRefExpression, MatrixRefExpression, Op>> =
    std::is_same_v<Op, ops::Add> || std::is_same_v<Op, ops::Sub> || std::is_same_v<Op, ops::Div>;
}  // namespace detail

// A node's own tile evaluator behind the virtual interface.
template <class Ev>
class TileEvaluatorOf final : public TileEvaluator {
public:
    explicit TileEvaluatorOf(Ev evaluator) : evaluator_(std::move(evaluator)) {}
    bool wide() const override { return evaluator_.wide(); }
    const double* source(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, uint64_t& ld) const override {
        return evaluator_.source(i0, j0, nr, nc, ld);
    }
    void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) override {
        evaluator_.fill(out, ld, i0, j0, nr, nc);
    }

private:
    Ev evaluator_;
};

template <class E>
class MatrixExpressionHolder final : public MatrixExpressionWrapper {
public:
    explicit MatrixExpressionHolder(E expression) : expression_(std::move(expression)) {}

    double get_element(uint64_t i, uint64_t j) const override { return expression_.get_element(i, j); }
    uint64_t rows() const override { return expression_.rows(); }
    uint64_t cols() const override { return expression_.cols(); }
    DataType get_dtype() const override { return expression_.get_dtype(); }
    MatrixType get_matrix_type() const override { return expression_.get_matrix_type(); }

    // The fast path first: it does its own checks, and neither the alias test nor touching
    // the operands applies to it.
    void eval_into(MatrixBase& destination) const override {
        if (!try_eval_fast(destination)) destination = expression_;
    }
    bool try_eval_fast(MatrixBase& destination) const override {
        if constexpr (detail::has_fast_path<E>) return try_fast_binary_elementwise(expression_, destination);
        else return false;
    }

    bool aliases(const MatrixBase* m) const override { return expression_.aliases(m); }
    void touch_operands() const override { expression_.touch_operands(); }
    std::unique_ptr<TileEvaluator> tile_evaluator() const override {
        using Ev = decltype(expression_.tile_evaluator());
        return std::make_unique<TileEvaluatorOf<Ev>>(expression_.tile_evaluator());
    }
    uint64_t node_count() const override { return expression_.node_count(); }
    std::shared_ptr<MatrixExpressionWrapper> materialised() const override {
        return materialised_expression(expression_);
    }

private:
    E expression_;
};

template <class E>
std::unique_ptr<MatrixExpressionWrapper> wrap_expression(E expression) {
    return std::make_unique<MatrixExpressionHolder<E>>(std::move(expression));
}

// The structure to make a destination for `e` with, so that every value it produces can be
// written: its own structure where a class holds it, else dense. Triangular becomes dense
// (tiles pass zeros outside the triangle, which the triangular classes refuse). A diagonal or
// antisymmetric structure with a non-finite scalar or operand breaks where its zeros are not
// zero: every off-diagonal position (diagonal) or diagonal position (antisymmetric) comes
// from the same zeros and scalars, so the value at (0, 1), respectively (0, 0), decides.
template <class X>
MatrixType materialisation_structure(const X& e) {
    const MatrixType type = e.get_matrix_type();
    if (type == MatrixType::Triangular || type == MatrixType::Identity) return MatrixType::Dense;
    if (type == MatrixType::Dense || e.get_dtype() != DataType::Float64) return MatrixType::Dense;
    const uint64_t n = e.rows();
    if (n != e.cols()) return MatrixType::Dense;
    if (type == MatrixType::Diagonal && n > 1 && !(e.get_element(0, 1) == 0.0)) return MatrixType::Dense;
    if (type == MatrixType::AntiSymmetric && n > 0 && !(e.get_element(0, 0) == 0.0)) return MatrixType::Dense;
    return type;
}

// Evaluates `e` into a new float64 matrix, so that no value is rounded on the way, of the
// structure that holds it with the least storage: a diagonal expression its diagonal (n
// values, not n^2 of which all but n are the same), a symmetric one the symmetric class, which
// holds every value since each (i, j) is computed from the same doubles as (j, i); anything
// else dense.
template <class E>
std::shared_ptr<MatrixExpressionWrapper> materialised_expression(const E& e) {
    const uint64_t n = e.rows();
    const MatrixType structure = e.get_matrix_type();
    const bool square = n == e.cols();
    const bool diagonal = square && structure == MatrixType::Diagonal;
    const MatrixType storage = diagonal                                          ? MatrixType::Diagonal
                               : square && structure == MatrixType::Symmetric ? MatrixType::Symmetric
                                                                               : MatrixType::Dense;
    // Assigning `e` writes every element of a dense copy, so it need not start as zeros.
    std::shared_ptr<MatrixBase> values =
        core::ObjectFactory::create_matrix(n, e.cols(), DataType::Float64, storage, "", core::Contents::Unset);
    double off_diagonal = 0.0;
    if (diagonal) {
        e.touch_operands();
        for (uint64_t i = 0; i < n; ++i) values->set_element_as_double(i, i, e.get_element(i, i));
        if (n > 1) off_diagonal = e.get_element(0, 1);
    } else {
        *values = e;
    }
    return std::make_shared<MatrixExpressionHolder<MaterialisedExpression>>(
        MaterialisedExpression(std::move(values), e.get_dtype(), structure, diagonal, off_diagonal));
}

}  // namespace quorvane
