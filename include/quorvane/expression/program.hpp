#pragma once
// A lazy expression as a flat program: its nodes in post-order, operands before the node that
// reads them, each nested expression once however often it is used. Reading an element, the
// element type, the structure, the operands, and evaluating tiles all run down this list in a
// loop, so no walk over an expression recurses per node: an expression may be as deep as the
// loop that built it (x = x * 0.5 + 1.0 a million times) and still be read on any thread's stack.
//
// Nodes write themselves into a program (their emit, quorvane/expression/nodes.hpp); the
// program is made afresh for every read and evaluation, so it reflects the operands as they are
// then and nothing of it outlives the call.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/promotion.hpp"

namespace quorvane {

class MatrixExpressionWrapper;

// Edge of an evaluation's tiles, which hold at most kExpressionTileValues values.
inline constexpr uint64_t kExpressionTileEdge = core::elementwise::DoubleTileReader::kEdge;
inline constexpr uint64_t kExpressionTileValues = kExpressionTileEdge * kExpressionTileEdge;

// What a program needs of a binary op: its promotion code, its value and its tile loops.
struct BinaryRule {
    // out = op(x, y) over nr x nc values, rows at their leading dimensions; a scalar side is
    // given as its value instead. out may be x or y (same leading dimension): each value is
    // read before it is written at the same position.
    using Loop = void (*)(double* out, uint64_t ld, const double* x, uint64_t ldx, const double* y, uint64_t ldy,
                          double left_value, double right_value, uint64_t nr, uint64_t nc);
    promotion::BinaryOp code;
    double (*apply)(double, double);
    Loop loops[2][2];  // [left side is a scalar][right side is a scalar]
};

// What a program needs of a unary op: its value, its structure rule and its tile loop.
struct UnaryRule {
    using Loop = void (*)(double* out, uint64_t ld, const double* x, uint64_t ldx, uint64_t nr, uint64_t nc);
    double (*apply)(double);
    MatrixType (*structure)(MatrixType);
    Loop loop;
};

class ExpressionProgram {
public:
    // A step's result, by its position in the program.
    using Value = uint32_t;

    // The program of `root` (any node) and of every nested expression under it.
    template <class E>
    static ExpressionProgram of(const E& root) {
        ExpressionProgram program;
        program.root_ = root.emit(program);
        program.emitted_ = {};  // needed only while nodes are written
        return program;
    }

    // ---- written by the nodes, operands first ----
    // A matrix leaf; each matrix is one leaf, read once per element or tile however often it occurs.
    Value matrix(const MatrixBase& m);
    Value scalar(double value);
    // A nested expression: its own steps, written at its first use (innermost first, on an
    // explicit stack), and the value of its root.
    Value nested(const MatrixExpressionWrapper& expression);
    Value binary(const BinaryRule& rule, Value left, Value right);
    Value unary(const UnaryRule& rule, Value operand);

    // ---- read ----
    // Every step in double, each leaf through its own get_element_as_double at (i, j).
    double element(uint64_t i, uint64_t j) const;
    // The node rules of nodes.hpp applied from the leaves up, as the nodes apply them.
    DataType dtype() const;
    MatrixType structure() const;
    // Whether m is one of the matrix leaves (the same object).
    bool aliases(const MatrixBase* m) const noexcept;
    // PersistentObject::touch on each matrix leaf once, in the order of their first use.
    void touch() const;

private:
    friend class ExpressionTiles;
    enum class Kind : uint8_t { Matrix, Scalar, Unary, Binary };
    struct Step {
        Kind kind;
        Value left = 0;   // the operand (unary) or left operand; a matrix's leaf
        Value right = 0;  // the right operand (binary)
        union {
            const BinaryRule* binary;
            const UnaryRule* unary;
            double scalar;
        } rule{nullptr};
    };

    // What is written already, by address: a matrix's leaf step, a nested expression's root
    // step. A few are searched in a row; past that an open-addressing table takes them (a long
    // loop's expression holds millions, and a node per entry would cost an allocation each).
    class Written {
    public:
        const Value* find(const void* key) const noexcept;
        void add(const void* key, Value step);

    private:
        using Entry = std::pair<const void*, Value>;
        static constexpr size_t kRowLimit = 16;
        size_t slot_of(const void* key) const noexcept;
        void grow();
        std::array<Entry, kRowLimit> row_{};
        size_t count_ = 0;
        std::vector<Entry> table_;  // empty while the row holds them all; a power of two, at most half full
        unsigned shift_ = 64;       // 64 - log2 of the table's size
    };

    ExpressionProgram();
    Value push(const Step& step);
    template <class V, class Leaf, class Scalar, class Unary, class Binary>
    V fold(Leaf&& leaf, Scalar&& scalar, Unary&& unary, Binary&& binary) const;

    std::vector<Step> steps_;
    std::vector<const MatrixBase*> leaves_;
    Value root_ = 0;
    Written emitted_;
};

// The evaluation of a program, a tile at a time: every leaf read once per tile (where
// it lies when it is a float64 matrix stored in rows at scalar 1, else through the tile loaders
// into a scratch tile), scalars folded into the loop of the node that reads them, and each
// node's result computed into the output tile or into a scratch tile that is reused once its
// last reader has run. So an evaluation holds a scratch tile per value alive at once (one for
// a chain), not per node. It pins every matrix leaf while it lives; make one per evaluation.
class ExpressionTiles {
public:
    explicit ExpressionTiles(const ExpressionProgram& program);
    ExpressionTiles(const ExpressionTiles&) = delete;
    ExpressionTiles& operator=(const ExpressionTiles&) = delete;
    ~ExpressionTiles();

    // True when every leaf is read where it lies: a tile may then be any shape (one row of
    // many values); otherwise at most kExpressionTileEdge square.
    bool wide() const noexcept { return wide_; }

    // Writes element (i0 + r, j0 + c) to out[r * ld + c] for r < nr, c < nc, at most
    // kExpressionTileValues values. `out` may be the destination's own rows; it also holds
    // values on the way. A leaf whose shape the tile leaves (a matrix with no rows passes a
    // node's shape check as a scalar does) refuses it as its element reads do.
    void fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc);

private:
    struct Tile {  // where a step writes its result
        double* values;
        uint64_t ld;
    };
    struct Operand {  // where a step reads an operand: rows, or a scalar's value
        const double* values;  // null for a scalar
        uint64_t ld;
        double scalar;
    };
    Tile slot_tile(uint32_t slot, double* out, uint64_t ld, uint64_t nc) const noexcept;
    Operand operand(ExpressionProgram::Value v, double* out, uint64_t ld, uint64_t i0, uint64_t j0,
                    uint64_t nc) const;

    const ExpressionProgram& program_;
    std::vector<core::elementwise::DoubleTileReader> readers_;  // per leaf
    std::vector<const double*> stored_;                          // per leaf: its rows read in place, or null
    std::vector<uint64_t> stored_stride_;
    // Per step: where its result lies during a tile: 0 the output tile, k > 0 scratch tile k - 1.
    std::vector<uint32_t> slot_;
    std::unique_ptr<double[]> scratch_;
    bool wide_ = true;
};

}  // namespace quorvane
