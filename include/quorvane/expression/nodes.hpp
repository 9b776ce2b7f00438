#pragma once
// Lazy element-wise expressions over matrices, scalars and nested lazy expressions.
//
// Nodes are small immutable values (a matrix address, a double or a shared pointer per
// operand) that compute nothing when built apart from a dimension check; every element is
// computed in double from the operands, as they are when it is read. A matrix leaf keeps only
// the address of its matrix, which must outlive every node and holder built on it; a nested
// expression is shared. Writing an expression into a matrix is quorvane/expression/assign.hpp.
//
// An expression is as long as the loop that built it (x = x * 0.5 + 1.0 a million times makes
// two million nested expressions), so nothing walks it by recursion: reads and evaluations run
// over its flat program (quorvane/expression/program.hpp), a holder keeps the shape it last
// counted while no matrix has changed shape since (so building on an expression asks no more
// than its direct operands), and freeing a nested expression queues what it owned.
//
// A matrix turned round after a node was built may leave its operands no longer conforming: no
// value exists for such an expression, so its shape, elements and evaluation, and every node
// built on it, refuse it with the builders' own error until the operands conform again.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/expression/program.hpp"

namespace quorvane {

// The base of every node, over the node type itself: no data, no virtual calls.
template <class Derived>
class MatrixExpression {
public:
    const Derived& derived() const noexcept { return static_cast<const Derived&>(*this); }

    double get_element(uint64_t i, uint64_t j) const { return derived().get_element(i, j); }
    uint64_t rows() const { return derived().rows(); }
    uint64_t cols() const { return derived().cols(); }
    bool aliases(const MatrixBase* m) const { return derived().aliases(m); }
    void touch_operands() const { derived().touch_operands(); }

protected:
    MatrixExpression() = default;
};

// The result type of a binary node, from its op's code and its operands' types: the core's
// promotion rule, applied afresh on every call (the precision mode may have changed).
inline DataType binary_dtype(promotion::BinaryOp code, DataType left, DataType right) {
    return promotion::resolve(code, left, right).result_dtype;
}

// A lazy expression's logical shape, and whether its operands conform now (the dimension check
// its nodes passed when they were built, asked again of the operands as they are).
struct ExpressionShape {
    uint64_t rows = 0;
    uint64_t cols = 0;
    bool conforms = true;
};

namespace detail {
inline constexpr const char* kDimensionMismatch = "Dimension mismatch in binary expression";

// A binary node's shape from its operands': the larger of each count, a side with no rows (every
// scalar) taking no part in the check; otherwise both sides must have the same shape.
inline ExpressionShape binary_shape(const ExpressionShape& left, const ExpressionShape& right) noexcept {
    const bool same = left.rows == 0 || right.rows == 0 || (left.rows == right.rows && left.cols == right.cols);
    return {std::max(left.rows, right.rows), std::max(left.cols, right.cols), left.conforms && right.conforms && same};
}

// The shape of an expression that has a value; one whose operands no longer conform has none.
inline const ExpressionShape& conforming(const ExpressionShape& shape) {
    if (!shape.conforms) throw std::runtime_error(kDimensionMismatch);
    return shape;
}
}  // namespace detail

// A scalar operand's element type and structure: float64, and symmetric, so that it never
// breaks its partner's structure.
inline constexpr DataType kScalarDtype = DataType::Float64;
inline constexpr MatrixType kScalarStructure = MatrixType::Symmetric;

namespace detail {

// out = op(x, y) over a tile, rows at their leading dimensions; a scalar side is its value. out
// may be x or y itself (each value is read before it is written at the same position).
template <class Op, bool LeftScalar, bool RightScalar>
void apply_tile(double* out, uint64_t ld, const double* x, uint64_t ldx, const double* y, uint64_t ldy,
                double left_value, double right_value, uint64_t nr, uint64_t nc) {
    for (uint64_t r = 0; r < nr; ++r) {
        double* row = out + r * ld;
        const double* left = LeftScalar ? nullptr : x + r * ldx;
        const double* right = RightScalar ? nullptr : y + r * ldy;
        for (uint64_t c = 0; c < nc; ++c) {
            if constexpr (LeftScalar && RightScalar) row[c] = Op::apply(left_value, right_value);
            else if constexpr (LeftScalar) row[c] = Op::apply(left_value, right[c]);
            else if constexpr (RightScalar) row[c] = Op::apply(left[c], right_value);
            else row[c] = Op::apply(left[c], right[c]);
        }
    }
}

// out = op(x) over a tile; out may be x itself.
template <class Op>
void apply_unary_tile(double* out, uint64_t ld, const double* x, uint64_t ldx, uint64_t nr, uint64_t nc) {
    for (uint64_t r = 0; r < nr; ++r) {
        double* row = out + r * ld;
        const double* in = x + r * ldx;
        for (uint64_t c = 0; c < nc; ++c) row[c] = Op::apply(in[c]);
    }
}

}  // namespace detail

namespace ops {

struct Add {
    static constexpr promotion::BinaryOp kCode = promotion::BinaryOp::Add;
    static double apply(double a, double b) noexcept { return a + b; }
};
struct Sub {
    static constexpr promotion::BinaryOp kCode = promotion::BinaryOp::Subtract;
    static double apply(double a, double b) noexcept { return a - b; }
};
struct Mul {
    static constexpr promotion::BinaryOp kCode = promotion::BinaryOp::ElementwiseMultiply;
    static double apply(double a, double b) noexcept { return a * b; }
};
// IEEE: a zero divisor gives an infinity or NaN, no error.
struct Div {
    static constexpr promotion::BinaryOp kCode = promotion::BinaryOp::ElementwiseDivide;
    static double apply(double a, double b) noexcept { return a / b; }
};
// sin(0) = 0 keeps every zero of the operand: only an identity's ones stop being ones.
struct Sin {
    static double apply(double x) noexcept { return std::sin(x); }
    static constexpr MatrixType structure(MatrixType t) noexcept {
        return t == MatrixType::Identity ? MatrixType::Diagonal : t;
    }
};
// cos(0) = 1 fills every zero: only a symmetric operand stays structured.
struct Cos {
    static double apply(double x) noexcept { return std::cos(x); }
    static constexpr MatrixType structure(MatrixType t) noexcept {
        return t == MatrixType::Symmetric ? MatrixType::Symmetric : MatrixType::Dense;
    }
};

}  // namespace ops

// The rules a program takes from an op type.
namespace detail {
template <class Op>
inline constexpr BinaryRule binary_rule{Op::kCode,
                                        &Op::apply,
                                        {{&apply_tile<Op, false, false>, &apply_tile<Op, false, true>},
                                         {&apply_tile<Op, true, false>, &apply_tile<Op, true, true>}}};
template <class Op>
inline constexpr UnaryRule unary_rule{&Op::apply, &Op::structure, &apply_unary_tile<Op>};
}  // namespace detail

// A matrix operand, by address: its logical shape and its own element reads.
class MatrixRefExpression : public MatrixExpression<MatrixRefExpression> {
public:
    explicit MatrixRefExpression(const MatrixBase& m) noexcept : matrix_(&m) { m.note_expression_reference(); }

    double get_element(uint64_t i, uint64_t j) const { return matrix_->get_element_as_double(i, j); }
    uint64_t rows() const noexcept { return matrix_->rows(); }
    uint64_t cols() const noexcept { return matrix_->cols(); }
    ExpressionShape shape() const noexcept { return {matrix_->rows(), matrix_->cols()}; }
    DataType get_dtype() const noexcept { return matrix_->get_data_type(); }
    MatrixType get_matrix_type() const noexcept { return matrix_->get_matrix_type(); }
    bool aliases(const MatrixBase* m) const noexcept { return m == matrix_; }
    void touch_operands() const { matrix_->touch(); }

    const MatrixBase& matrix() const noexcept { return *matrix_; }

    ExpressionProgram::Value emit(ExpressionProgram& program) const { return program.matrix(*matrix_); }
    void collect_nested(std::vector<const MatrixExpressionWrapper*>&) const noexcept {}

private:
    const MatrixBase* matrix_;
};

// A double operand: 0 x 0, so it never takes part in a shape.
class ScalarExpression : public MatrixExpression<ScalarExpression> {
public:
    explicit ScalarExpression(double value) noexcept : value_(value) {}

    double get_element(uint64_t, uint64_t) const noexcept { return value_; }
    uint64_t rows() const noexcept { return 0; }
    uint64_t cols() const noexcept { return 0; }
    ExpressionShape shape() const noexcept { return {}; }
    DataType get_dtype() const noexcept { return kScalarDtype; }
    MatrixType get_matrix_type() const noexcept { return kScalarStructure; }
    bool aliases(const MatrixBase*) const noexcept { return false; }
    void touch_operands() const noexcept {}

    ExpressionProgram::Value emit(ExpressionProgram& program) const { return program.scalar(value_); }
    void collect_nested(std::vector<const MatrixExpressionWrapper*>&) const noexcept {}

private:
    double value_;
};

namespace detail {
// A shape with the shape generation it was counted at, read and written from any thread: a
// reader that meets a write in progress counts again, a writer that meets another leaves it be.
class ShapeMemo {
public:
    bool read(uint64_t generation, ExpressionShape& shape) const noexcept {
        const uint64_t before = sequence_.load(std::memory_order_acquire);
        if (before % 2 != 0) return false;
        const uint64_t taken = generation_.load(std::memory_order_relaxed);
        shape = {rows_.load(std::memory_order_relaxed), cols_.load(std::memory_order_relaxed),
                 conforms_.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        return sequence_.load(std::memory_order_relaxed) == before && taken == generation;
    }
    void write(uint64_t generation, ExpressionShape shape) noexcept {
        uint64_t before = sequence_.load(std::memory_order_relaxed);
        if (before % 2 != 0 || !sequence_.compare_exchange_strong(before, before + 1, std::memory_order_relaxed))
            return;
        std::atomic_thread_fence(std::memory_order_release);
        generation_.store(generation, std::memory_order_relaxed);
        rows_.store(shape.rows, std::memory_order_relaxed);
        cols_.store(shape.cols, std::memory_order_relaxed);
        conforms_.store(shape.conforms, std::memory_order_relaxed);
        sequence_.store(before + 2, std::memory_order_release);
    }

private:
    std::atomic<uint64_t> sequence_{0};    // odd while a write is in progress
    std::atomic<uint64_t> generation_{0};  // 0: never counted (generations start at 1)
    std::atomic<uint64_t> rows_{0};
    std::atomic<uint64_t> cols_{0};
    std::atomic<bool> conforms_{true};
};
}  // namespace detail

// A lazy matrix of any expression kind behind one interface (Python's LazyMatrix).
class MatrixExpressionWrapper {
public:
    virtual ~MatrixExpressionWrapper() = default;
    virtual double get_element(uint64_t i, uint64_t j) const = 0;
    virtual uint64_t rows() const = 0;
    virtual uint64_t cols() const = 0;
    virtual DataType get_dtype() const = 0;
    virtual MatrixType get_matrix_type() const = 0;
    // Writes the values into `destination`: the in-memory fast path when it applies, else
    // the tiled assignment.
    virtual void eval_into(MatrixBase& destination) const = 0;
    // True when the whole evaluation was done by the fast path.
    virtual bool try_eval_fast(MatrixBase& destination) const = 0;
    virtual bool aliases(const MatrixBase* m) const = 0;
    virtual void touch_operands() const = 0;
    // Appends the nested expressions this node holds, left to right.
    virtual void nested(std::vector<const MatrixExpressionWrapper*>& out) const = 0;
    // Writes this node into `program`, whose nested expressions are written already.
    virtual ExpressionProgram::Value emit(ExpressionProgram& program) const = 0;

    // The shape and whether the operands conform: the memo while no object has changed shape
    // since it was counted, else counted again, the stale nested expressions innermost first so
    // that no count walks deeper than its own operands. Building on an expression thus costs the
    // same at any depth, and a node that stops conforming is known to every node above it.
    ExpressionShape shape() const;

protected:
    // The shape this node computes from its operands' shapes, each nested one from its memo.
    virtual ExpressionShape node_shape() const = 0;
    // Counts the shape now, for a node just built: its operands' shapes are at hand (the
    // dimension check has just asked them), so the first read needs no walk.
    void remember_shape() const {
        const uint64_t generation = core::shape_generation();
        shape_memo_.write(generation, node_shape());
    }

private:
    mutable detail::ShapeMemo shape_memo_;
};

namespace detail {

// Visits `start` and the nested expressions under it that `pending` selects, each after the
// nested expressions it holds, left to right, on an explicit stack: no recursion however deep
// the expression. `visit` should make `pending` false for what it visited; an expression met
// again through another path is then passed over.
template <class Pending, class Visit>
void visit_nested_first(const MatrixExpressionWrapper& start, const Pending& pending, const Visit& visit) {
    if (!pending(start)) return;
    struct Frame {
        const MatrixExpressionWrapper* expression;
        bool opened;
    };
    std::vector<Frame> stack{{&start, false}};
    std::vector<const MatrixExpressionWrapper*> held;
    while (!stack.empty()) {
        const MatrixExpressionWrapper* top = stack.back().expression;
        if (!stack.back().opened) {
            stack.back().opened = true;
            held.clear();
            top->nested(held);
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                if (pending(**it)) stack.push_back({*it, false});
            continue;
        }
        stack.pop_back();
        if (pending(*top)) visit(*top);
    }
}

// Drops an owner of a nested expression. Freeing a holder frees the nested holders it owns,
// and those theirs: each owner dropped while another is being freed on this thread is queued
// and freed by the outermost call's loop, so freeing a deep expression never recurses.
inline void release_nested(std::shared_ptr<MatrixExpressionWrapper>& owner) noexcept {
    thread_local std::vector<std::shared_ptr<MatrixExpressionWrapper>>* queue = nullptr;
    if (!owner) return;
    if (queue) {
        try {
            queue->push_back(std::move(owner));
            return;
        } catch (...) {  // no room to queue it: free it here
            owner.reset();
            return;
        }
    }
    std::vector<std::shared_ptr<MatrixExpressionWrapper>> pending;
    queue = &pending;
    owner.reset();
    while (!pending.empty()) {
        std::shared_ptr<MatrixExpressionWrapper> next = std::move(pending.back());
        pending.pop_back();
        next.reset();
    }
    queue = nullptr;
}
}  // namespace detail

inline ExpressionShape MatrixExpressionWrapper::shape() const {
    const uint64_t generation = core::shape_generation();
    ExpressionShape shape;
    if (shape_memo_.read(generation, shape)) return shape;
    const auto stale = [generation](const MatrixExpressionWrapper& e) {
        ExpressionShape ignored;
        return !e.shape_memo_.read(generation, ignored);
    };
    detail::visit_nested_first(*this, stale, [generation](const MatrixExpressionWrapper& e) {
        e.shape_memo_.write(generation, e.node_shape());
    });
    // Written above unless another thread was writing it at the same moment.
    if (shape_memo_.read(generation, shape)) return shape;
    return node_shape();
}

// A nested lazy expression, shared.
class MatrixWrapperExpression : public MatrixExpression<MatrixWrapperExpression> {
public:
    explicit MatrixWrapperExpression(std::shared_ptr<MatrixExpressionWrapper> wrapper) : wrapper_(std::move(wrapper)) {}
    MatrixWrapperExpression(const MatrixWrapperExpression&) = default;
    MatrixWrapperExpression(MatrixWrapperExpression&&) noexcept = default;
    MatrixWrapperExpression& operator=(const MatrixWrapperExpression&) = default;
    MatrixWrapperExpression& operator=(MatrixWrapperExpression&&) noexcept = default;
    ~MatrixWrapperExpression() { detail::release_nested(wrapper_); }

    double get_element(uint64_t i, uint64_t j) const { return wrapper_->get_element(i, j); }
    uint64_t rows() const { return wrapper_->rows(); }
    uint64_t cols() const { return wrapper_->cols(); }
    ExpressionShape shape() const { return wrapper_->shape(); }
    DataType get_dtype() const { return wrapper_->get_dtype(); }
    MatrixType get_matrix_type() const { return wrapper_->get_matrix_type(); }
    bool aliases(const MatrixBase* m) const { return wrapper_->aliases(m); }
    void touch_operands() const { wrapper_->touch_operands(); }

    ExpressionProgram::Value emit(ExpressionProgram& program) const { return program.nested(*wrapper_); }
    void collect_nested(std::vector<const MatrixExpressionWrapper*>& out) const { out.push_back(wrapper_.get()); }

private:
    std::shared_ptr<MatrixExpressionWrapper> wrapper_;
};

// op(left, right), element by element. A side with no rows (every scalar) takes no part in
// the shape; otherwise both sides have the same logical shape. Nothing is cached: the shape,
// element type and structure are asked of the operands on every call, and the shape refuses
// operands that no longer conform, as the constructor refuses them.
template <class L, class R, class Op>
class BinaryExpression : public MatrixExpression<BinaryExpression<L, R, Op>> {
public:
    BinaryExpression(const L& left, const R& right) : left_(left), right_(right) { detail::conforming(shape()); }

    double get_element(uint64_t i, uint64_t j) const {
        return Op::apply(left_.get_element(i, j), right_.get_element(i, j));
    }
    uint64_t rows() const { return detail::conforming(shape()).rows; }
    uint64_t cols() const { return detail::conforming(shape()).cols; }
    ExpressionShape shape() const { return detail::binary_shape(left_.shape(), right_.shape()); }
    DataType get_dtype() const { return binary_dtype(Op::kCode, left_.get_dtype(), right_.get_dtype()); }
    MatrixType get_matrix_type() const {
        return structure::resolve_structure(Op::kCode, left_.get_matrix_type(), right_.get_matrix_type());
    }
    bool aliases(const MatrixBase* m) const { return left_.aliases(m) || right_.aliases(m); }
    void touch_operands() const {
        left_.touch_operands();
        right_.touch_operands();
    }

    const L& left() const noexcept { return left_; }
    const R& right() const noexcept { return right_; }

    ExpressionProgram::Value emit(ExpressionProgram& program) const {
        const ExpressionProgram::Value left = left_.emit(program);
        const ExpressionProgram::Value right = right_.emit(program);
        return program.binary(detail::binary_rule<Op>, left, right);
    }
    void collect_nested(std::vector<const MatrixExpressionWrapper*>& out) const {
        left_.collect_nested(out);
        right_.collect_nested(out);
    }

private:
    L left_;
    R right_;
};

// op(operand), element by element; the element type is the operand's.
template <class E, class Op>
class UnaryExpression : public MatrixExpression<UnaryExpression<E, Op>> {
public:
    explicit UnaryExpression(const E& operand) : operand_(operand) {}

    double get_element(uint64_t i, uint64_t j) const { return Op::apply(operand_.get_element(i, j)); }
    uint64_t rows() const { return operand_.rows(); }
    uint64_t cols() const { return operand_.cols(); }
    ExpressionShape shape() const { return operand_.shape(); }
    DataType get_dtype() const { return operand_.get_dtype(); }
    MatrixType get_matrix_type() const { return Op::structure(operand_.get_matrix_type()); }
    bool aliases(const MatrixBase* m) const { return operand_.aliases(m); }
    void touch_operands() const { operand_.touch_operands(); }

    ExpressionProgram::Value emit(ExpressionProgram& program) const {
        return program.unary(detail::unary_rule<Op>, operand_.emit(program));
    }
    void collect_nested(std::vector<const MatrixExpressionWrapper*>& out) const { operand_.collect_nested(out); }

private:
    E operand_;
};

template <class L, class R, class Op>
BinaryExpression<L, R, Op> make_binary(const MatrixExpression<L>& left, const MatrixExpression<R>& right) {
    return BinaryExpression<L, R, Op>(left.derived(), right.derived());
}

// ---- free operators: the only ways the module builds nodes --------------------------------

namespace detail {
template <class Op, class L, class R>
BinaryExpression<L, R, Op> binary(const L& left, const R& right) {
    return BinaryExpression<L, R, Op>(left, right);
}
inline MatrixRefExpression ref(const MatrixBase& m) noexcept { return MatrixRefExpression(m); }
inline ScalarExpression lit(double s) noexcept { return ScalarExpression(s); }
// The nested expressions the module builds on: other node types stay out of these operators.
template <class E>
concept NestedExpression = std::is_same_v<E, MatrixWrapperExpression>;
}  // namespace detail

inline auto operator+(const MatrixBase& a, double s) {
    return detail::binary<ops::Add>(detail::ref(a), detail::lit(s));
}
inline auto operator-(const MatrixBase& a, double s) {
    return detail::binary<ops::Sub>(detail::ref(a), detail::lit(s));
}
inline auto operator*(const MatrixBase& a, double s) {
    return detail::binary<ops::Mul>(detail::ref(a), detail::lit(s));
}
inline auto operator/(const MatrixBase& a, double s) {
    return detail::binary<ops::Div>(detail::ref(a), detail::lit(s));
}

inline auto operator+(double s, const MatrixBase& a) {
    return detail::binary<ops::Add>(detail::lit(s), detail::ref(a));
}
inline auto operator-(double s, const MatrixBase& a) {
    return detail::binary<ops::Sub>(detail::lit(s), detail::ref(a));
}
inline auto operator*(double s, const MatrixBase& a) {
    return detail::binary<ops::Mul>(detail::lit(s), detail::ref(a));
}

inline auto operator+(const MatrixBase& a, const MatrixBase& b) {
    return detail::binary<ops::Add>(detail::ref(a), detail::ref(b));
}
inline auto operator-(const MatrixBase& a, const MatrixBase& b) {
    return detail::binary<ops::Sub>(detail::ref(a), detail::ref(b));
}
inline auto operator/(const MatrixBase& a, const MatrixBase& b) {
    return detail::binary<ops::Div>(detail::ref(a), detail::ref(b));
}

template <detail::NestedExpression E>
auto operator+(const MatrixExpression<E>& e, double s) {
    return make_binary<E, ScalarExpression, ops::Add>(e, detail::lit(s));
}
template <detail::NestedExpression E>
auto operator-(const MatrixExpression<E>& e, double s) {
    return make_binary<E, ScalarExpression, ops::Sub>(e, detail::lit(s));
}
template <detail::NestedExpression E>
auto operator*(const MatrixExpression<E>& e, double s) {
    return make_binary<E, ScalarExpression, ops::Mul>(e, detail::lit(s));
}

template <detail::NestedExpression E>
auto operator+(double s, const MatrixExpression<E>& e) {
    return make_binary<ScalarExpression, E, ops::Add>(detail::lit(s), e);
}
template <detail::NestedExpression E>
auto operator-(double s, const MatrixExpression<E>& e) {
    return make_binary<ScalarExpression, E, ops::Sub>(detail::lit(s), e);
}
template <detail::NestedExpression E>
auto operator*(double s, const MatrixExpression<E>& e) {
    return make_binary<ScalarExpression, E, ops::Mul>(detail::lit(s), e);
}

template <detail::NestedExpression E>
auto operator+(const MatrixExpression<E>& e, const MatrixBase& m) {
    return make_binary<E, MatrixRefExpression, ops::Add>(e, detail::ref(m));
}
template <detail::NestedExpression E>
auto operator-(const MatrixExpression<E>& e, const MatrixBase& m) {
    return make_binary<E, MatrixRefExpression, ops::Sub>(e, detail::ref(m));
}

template <detail::NestedExpression E>
auto operator+(const MatrixBase& m, const MatrixExpression<E>& e) {
    return make_binary<MatrixRefExpression, E, ops::Add>(detail::ref(m), e);
}
template <detail::NestedExpression E>
auto operator-(const MatrixBase& m, const MatrixExpression<E>& e) {
    return make_binary<MatrixRefExpression, E, ops::Sub>(detail::ref(m), e);
}

template <detail::NestedExpression E>
auto operator+(const MatrixExpression<E>& x, const MatrixExpression<E>& y) { return make_binary<E, E, ops::Add>(x, y); }
template <detail::NestedExpression E>
auto operator-(const MatrixExpression<E>& x, const MatrixExpression<E>& y) { return make_binary<E, E, ops::Sub>(x, y); }

}  // namespace quorvane
