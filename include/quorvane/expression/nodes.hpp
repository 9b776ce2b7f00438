#pragma once
// Lazy element-wise expressions over matrices, scalars and nested lazy expressions.
//
// Nodes are small immutable values (a matrix address, a double or a shared pointer per
// operand) that compute nothing when built apart from a dimension check; every element is
// computed in double from the operands. A matrix leaf keeps only the address of its matrix,
// which must outlive every node and holder built on it; a nested expression is shared.
// Writing an expression into a matrix is quorvane/expression/assign.hpp.
//
// An expression stays small whatever is built on it: a nested expression of more than
// kExpressionNodeLimit nodes is materialised when a node is built on it, so the natural
// iterative update `x = x * 0.5 + 1.0` costs constant time per step, and every walk over an
// expression (an element read, a tile evaluator, freeing) is bounded by the limit, not by the
// length of the loop that built it.
//
// Besides single elements (get_element), every node makes a tile evaluator: the same values a
// tile at a time, so a whole expression costs one pass of straight loops per tile instead of a
// chain of element reads. A float64 leaf stored in rows is read where it lies; any other leaf
// through the matrices' tile loaders into a scratch tile. An evaluator holds its leaves' pins
// and scratch tiles and belongs to one thread.
#include <algorithm>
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

namespace quorvane {

// Edge of an evaluator's tiles, which are row-major with this leading dimension.
inline constexpr uint64_t kExpressionTileEdge = core::elementwise::DoubleTileReader::kEdge;
inline constexpr uint64_t kExpressionTileValues = kExpressionTileEdge * kExpressionTileEdge;

// Most nodes, counted as a tree (a nested expression once per use), that a node keeps of a
// nested expression before it reads a materialised copy instead. An expression then has at
// most 2 * 64 + 1 nodes, which bounds an element read's steps, an evaluator's scratch tiles
// (2 MiB) and the frames of any walk. A loop adding four nodes a step (x = x * 0.5 + 1.0) makes
// a copy every 16 steps: one write and one read of the values, against the 64 node passes a
// single evaluation of those steps costs.
inline constexpr uint64_t kExpressionNodeLimit = 64;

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
    uint64_t node_count() const { return derived().node_count(); }
    auto tile_evaluator() const { return derived().tile_evaluator(); }

protected:
    MatrixExpression() = default;
};

// What a tile evaluator offers:
//  - fill(out, ld, i0, j0, nr, nc) writes element (i0 + r, j0 + c) to out[r * ld + c] for r < nr,
//    c < nc. `out` may be the destination's own rows, so that a tile is computed where it is
//    stored. A tile holds at most kExpressionTileValues values, and is at most
//    kExpressionTileEdge square unless wide() says otherwise.
//  - source(i0, j0, ld) is where the tile's values already lie (a float64 leaf stored in rows,
//    row r at the result + r * ld), or null: the parent then reads them in place, no copy.
//  - wide() is true when every leaf fills tiles of any shape (one row of many values), which
//    only the leaves read in place and scalars do.
// A scalar's evaluator says so, so that its parent folds the constant into its loop instead of
// filling a tile with it.
namespace detail {
template <class Ev>
inline constexpr bool is_scalar_evaluator = false;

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

// A matrix operand, by address: its logical shape and its own element reads.
class MatrixRefExpression : public MatrixExpression<MatrixRefExpression> {
public:
    explicit MatrixRefExpression(const MatrixBase& m) noexcept : matrix_(&m) {}

    double get_element(uint64_t i, uint64_t j) const { return matrix_->get_element_as_double(i, j); }
    uint64_t rows() const noexcept { return matrix_->rows(); }
    uint64_t cols() const noexcept { return matrix_->cols(); }
    DataType get_dtype() const noexcept { return matrix_->get_data_type(); }
    MatrixType get_matrix_type() const noexcept { return matrix_->get_matrix_type(); }
    bool aliases(const MatrixBase* m) const noexcept { return m == matrix_; }
    void touch_operands() const { matrix_->touch(); }
    uint64_t node_count() const noexcept { return 1; }

    const MatrixBase& matrix() const noexcept { return *matrix_; }

    // A matrix with no rows passes a node's shape check as a scalar does, so a tile may reach
    // past its shape: refused as its element reads refuse it.
    struct Evaluator {
        core::elementwise::DoubleTileReader reader;
        uint64_t row_stride = 0;         // set by stored_rows, so declared before `stored`
        const double* stored = nullptr;  // the rows read in place, or null

        explicit Evaluator(const MatrixBase& m) : reader(m), stored(reader.stored_rows(row_stride)) {}

        void check(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) const {
            if (i0 + nr > reader.rows() || j0 + nc > reader.cols()) throw std::out_of_range("Index out of bounds");
        }
        bool wide() const noexcept { return stored != nullptr; }
        const double* source(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, uint64_t& ld) const {
            if (!stored) return nullptr;
            check(i0, j0, nr, nc);
            ld = row_stride;
            return stored + i0 * row_stride + j0;
        }
        void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) const {
            check(i0, j0, nr, nc);
            if (!stored) return reader.load(i0, j0, nr, nc, out, ld);
            for (uint64_t r = 0; r < nr; ++r) std::copy_n(stored + (i0 + r) * row_stride + j0, nc, out + r * ld);
        }
    };
    Evaluator tile_evaluator() const { return Evaluator(*matrix_); }

private:
    const MatrixBase* matrix_;
};

// A double operand: 0 x 0, so it never takes part in a shape; float64 and symmetric.
class ScalarExpression : public MatrixExpression<ScalarExpression> {
public:
    explicit ScalarExpression(double value) noexcept : value_(value) {}

    double get_element(uint64_t, uint64_t) const noexcept { return value_; }
    uint64_t rows() const noexcept { return 0; }
    uint64_t cols() const noexcept { return 0; }
    DataType get_dtype() const noexcept { return DataType::Float64; }
    MatrixType get_matrix_type() const noexcept { return MatrixType::Symmetric; }
    bool aliases(const MatrixBase*) const noexcept { return false; }
    void touch_operands() const noexcept {}
    uint64_t node_count() const noexcept { return 1; }

    struct Evaluator {
        double value;
        bool wide() const noexcept { return true; }
        const double* source(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t&) const noexcept { return nullptr; }
        void fill(double* out, uint64_t ld, uint64_t, uint64_t, uint64_t nr, uint64_t nc) const {
            for (uint64_t r = 0; r < nr; ++r) std::fill_n(out + r * ld, nc, value);
        }
    };
    Evaluator tile_evaluator() const noexcept { return Evaluator{value_}; }

private:
    double value_;
};

namespace detail {
template <>
inline constexpr bool is_scalar_evaluator<ScalarExpression::Evaluator> = true;
}  // namespace detail

// A tile evaluator behind a virtual call per tile (the nested lazy expressions').
class TileEvaluator {
public:
    virtual ~TileEvaluator() = default;
    virtual bool wide() const = 0;
    virtual const double* source(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, uint64_t& ld) const = 0;
    virtual void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) = 0;
};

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
    virtual std::unique_ptr<TileEvaluator> tile_evaluator() const = 0;
    // The expression's nodes counted as a tree, fixed when it is built.
    virtual uint64_t node_count() const = 0;
    // A one-leaf expression over a new float64 matrix holding these values, bit for bit, with
    // this expression's shape, element type and structure; it refers to no operand of this one.
    virtual std::shared_ptr<MatrixExpressionWrapper> materialised() const = 0;
};

namespace detail {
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

// A nested lazy expression, shared. One of more than kExpressionNodeLimit nodes is
// materialised first, so a node never keeps a long chain.
class MatrixWrapperExpression : public MatrixExpression<MatrixWrapperExpression> {
public:
    explicit MatrixWrapperExpression(std::shared_ptr<MatrixExpressionWrapper> wrapper)
        : wrapper_(wrapper->node_count() > kExpressionNodeLimit ? wrapper->materialised() : std::move(wrapper)) {}
    MatrixWrapperExpression(const MatrixWrapperExpression&) = default;
    MatrixWrapperExpression(MatrixWrapperExpression&&) noexcept = default;
    MatrixWrapperExpression& operator=(const MatrixWrapperExpression&) = default;
    MatrixWrapperExpression& operator=(MatrixWrapperExpression&&) noexcept = default;
    ~MatrixWrapperExpression() { detail::release_nested(wrapper_); }

    double get_element(uint64_t i, uint64_t j) const { return wrapper_->get_element(i, j); }
    uint64_t rows() const { return wrapper_->rows(); }
    uint64_t cols() const { return wrapper_->cols(); }
    DataType get_dtype() const { return wrapper_->get_dtype(); }
    MatrixType get_matrix_type() const { return wrapper_->get_matrix_type(); }
    bool aliases(const MatrixBase* m) const { return wrapper_->aliases(m); }
    void touch_operands() const { wrapper_->touch_operands(); }
    uint64_t node_count() const { return wrapper_->node_count(); }

    // The expression this leaf reads: the one it was built with, or its materialised copy.
    const std::shared_ptr<MatrixExpressionWrapper>& wrapper() const noexcept { return wrapper_; }

    struct Evaluator {
        std::unique_ptr<TileEvaluator> inner;
        bool wide() const { return inner->wide(); }
        const double* source(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, uint64_t& ld) const {
            return inner->source(i0, j0, nr, nc, ld);
        }
        void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) const {
            inner->fill(out, ld, i0, j0, nr, nc);
        }
    };
    Evaluator tile_evaluator() const { return Evaluator{wrapper_->tile_evaluator()}; }

private:
    std::shared_ptr<MatrixExpressionWrapper> wrapper_;
};

// op(left, right), element by element. A side with no rows (every scalar) takes no part in
// the shape; otherwise both sides have the same logical shape.
template <class L, class R, class Op>
class BinaryExpression : public MatrixExpression<BinaryExpression<L, R, Op>> {
public:
    using op_type = Op;

    // The shape is taken once here: asking the operands on every call would walk the whole
    // expression each time a node is built on this one.
    BinaryExpression(const L& left, const R& right)
        : left_(left),
          right_(right),
          rows_(std::max<uint64_t>(left_.rows(), right_.rows())),
          cols_(std::max<uint64_t>(left_.cols(), right_.cols())),
          nodes_(1 + left_.node_count() + right_.node_count()) {
        const uint64_t lr = left_.rows(), rr = right_.rows();
        if (lr != 0 && rr != 0 && (lr != rr || left_.cols() != right_.cols()))
            throw std::runtime_error("Dimension mismatch in binary expression");
    }

    double get_element(uint64_t i, uint64_t j) const {
        return Op::apply(left_.get_element(i, j), right_.get_element(i, j));
    }
    uint64_t rows() const noexcept { return rows_; }
    uint64_t cols() const noexcept { return cols_; }
    uint64_t node_count() const noexcept { return nodes_; }
    DataType get_dtype() const {
        return promotion::resolve(Op::kCode, left_.get_dtype(), right_.get_dtype()).result_dtype;
    }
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

    // A side read in place is read where it lies; otherwise the left side fills the output
    // tile and the right side its own scratch tile (a scalar side gives only its value). op
    // then runs once over the two into the output.
    struct Evaluator {
        using LeftEvaluator = decltype(std::declval<const L&>().tile_evaluator());
        using RightEvaluator = decltype(std::declval<const R&>().tile_evaluator());
        static constexpr bool kLeftScalar = detail::is_scalar_evaluator<LeftEvaluator>;
        static constexpr bool kRightScalar = detail::is_scalar_evaluator<RightEvaluator>;

        LeftEvaluator left;
        RightEvaluator right;
        std::unique_ptr<double[]> scratch;

        bool wide() const { return left.wide() && right.wide(); }
        const double* source(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t&) const noexcept { return nullptr; }

        void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) {
            const double* x = nullptr;
            const double* y = nullptr;
            uint64_t ldx = 0, ldy = 0;
            if constexpr (!kLeftScalar) {
                x = left.source(i0, j0, nr, nc, ldx);
                if (!x) {
                    left.fill(out, ld, i0, j0, nr, nc);
                    x = out;
                    ldx = ld;
                }
            }
            if constexpr (!kRightScalar) {
                y = right.source(i0, j0, nr, nc, ldy);
                if (!y) {
                    // With the left side elsewhere the output tile is free for the right one.
                    double* target = kLeftScalar || x != out ? out : scratch.get();
                    const uint64_t ld_target = target == out ? ld : nc;
                    right.fill(target, ld_target, i0, j0, nr, nc);
                    y = target;
                    ldy = ld_target;
                }
            }
            if constexpr (kLeftScalar && kRightScalar) {
                detail::apply_tile<Op, true, true>(out, ld, x, ldx, y, ldy, left.value, right.value, nr, nc);
            } else if constexpr (kLeftScalar) {
                detail::apply_tile<Op, true, false>(out, ld, x, ldx, y, ldy, left.value, 0.0, nr, nc);
            } else if constexpr (kRightScalar) {
                detail::apply_tile<Op, false, true>(out, ld, x, ldx, y, ldy, 0.0, right.value, nr, nc);
            } else {
                detail::apply_tile<Op, false, false>(out, ld, x, ldx, y, ldy, 0.0, 0.0, nr, nc);
            }
        }
    };
    Evaluator tile_evaluator() const {
        Evaluator evaluator{left_.tile_evaluator(), right_.tile_evaluator(), nullptr};
        if constexpr (!Evaluator::kLeftScalar && !Evaluator::kRightScalar)
            evaluator.scratch = std::make_unique<double[]>(kExpressionTileValues);
        return evaluator;
    }

private:
    L left_;
    R right_;
    uint64_t rows_, cols_, nodes_;
};

// op(operand), element by element; the element type is the operand's.
template <class E, class Op>
class UnaryExpression : public MatrixExpression<UnaryExpression<E, Op>> {
public:
    explicit UnaryExpression(const E& operand) : operand_(operand) {}

    double get_element(uint64_t i, uint64_t j) const { return Op::apply(operand_.get_element(i, j)); }
    uint64_t rows() const { return operand_.rows(); }
    uint64_t cols() const { return operand_.cols(); }
    DataType get_dtype() const { return operand_.get_dtype(); }
    MatrixType get_matrix_type() const { return Op::structure(operand_.get_matrix_type()); }
    bool aliases(const MatrixBase* m) const { return operand_.aliases(m); }
    void touch_operands() const { operand_.touch_operands(); }
    uint64_t node_count() const { return 1 + operand_.node_count(); }

    struct Evaluator {
        decltype(std::declval<const E&>().tile_evaluator()) operand;
        bool wide() const { return operand.wide(); }
        const double* source(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t&) const noexcept { return nullptr; }
        void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) {
            uint64_t ldx = 0;
            const double* x = operand.source(i0, j0, nr, nc, ldx);
            if (!x) {
                operand.fill(out, ld, i0, j0, nr, nc);
                x = out;
                ldx = ld;
            }
            for (uint64_t r = 0; r < nr; ++r) {
                double* row = out + r * ld;
                const double* in = x + r * ldx;
                for (uint64_t c = 0; c < nc; ++c) row[c] = Op::apply(in[c]);
            }
        }
    };
    Evaluator tile_evaluator() const { return Evaluator{operand_.tile_evaluator()}; }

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
