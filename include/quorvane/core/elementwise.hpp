#pragma once
// Element-wise arithmetic of two matrices, and the structure rule it shares with the lazy
// expressions. The value, shape and structure rules are written down in docs/elementwise.md.
//
// Shapes: equal logical shapes, or NumPy's two-dimensional broadcast (a dimension of 1 on one
// side stretches to the other's); anything else is std::invalid_argument "Dimension mismatch".
// The result's element type is promotion::resolve's; its structure is the structure rule's
// where a class of that element type holds every value, else dense.
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane {

std::unique_ptr<MatrixBase> add(const MatrixBase& a, const MatrixBase& b, const std::string& hint);
std::unique_ptr<MatrixBase> subtract(const MatrixBase& a, const MatrixBase& b, const std::string& hint);
std::unique_ptr<MatrixBase> elementwise_multiply(const MatrixBase& a, const MatrixBase& b, const std::string& hint);
std::unique_ptr<MatrixBase> elementwise_divide(const MatrixBase& a, const MatrixBase& b, const std::string& hint);

namespace structure {

constexpr bool is_diagonal_like(MatrixType t) noexcept {
    return t == MatrixType::Identity || t == MatrixType::Diagonal;
}
constexpr bool is_symmetric_like(MatrixType t) noexcept {
    return is_diagonal_like(t) || t == MatrixType::Symmetric;
}

// The structure of op(a, b) from the operands' structures alone (a scalar counts as symmetric).
constexpr MatrixType resolve_structure(promotion::BinaryOp op, MatrixType a, MatrixType b) noexcept {
    using promotion::BinaryOp;
    if (op == BinaryOp::ElementwiseMultiply) {
        if (is_diagonal_like(a) || is_diagonal_like(b)) return MatrixType::Diagonal;
        if (a == MatrixType::Symmetric && b == MatrixType::Symmetric) return MatrixType::Symmetric;
        if (a == MatrixType::Triangular && b == MatrixType::Triangular) return MatrixType::Triangular;
        return MatrixType::Dense;
    }
    if (op != BinaryOp::Add && op != BinaryOp::Subtract) return MatrixType::Dense;
    if (is_diagonal_like(a) && is_diagonal_like(b)) return MatrixType::Diagonal;
    if (is_symmetric_like(a) && is_symmetric_like(b)) return MatrixType::Symmetric;
    return MatrixType::Dense;
}

}  // namespace structure

namespace core::elementwise {

enum class Op { Add, Subtract, Multiply, Divide, Copy };

struct Shape {
    uint64_t rows = 0, cols = 0;
    friend bool operator==(const Shape&, const Shape&) = default;
};

// The broadcast shape of a and b, or std::invalid_argument "Dimension mismatch".
Shape broadcast_shape(const MatrixBase& a, const MatrixBase& b);

// The structure a result of op(a, b) with element type `dtype` is stored in: the structure
// rule's answer where it holds every value (a class exists for the element type and a square
// shape, no scalar turns a diagonal's or triangle's zeros into NaN, triangles face the same
// way, a product is diagonal only when both operands are), else dense. `triangular` receives the orientation and diagonal flag a
// triangular result needs.
struct TriangleShape {
    bool transposed = false;
    bool has_diagonal = false;
};
MatrixType result_structure(Op op, const MatrixBase& a, const MatrixBase& b, DataType dtype,
                            TriangleShape* triangular = nullptr);

// out = op(a, b) (b unused for Copy), for outputs made by the caller in their final shape:
// shapes are checked (broadcast of a and b equal to out's), out must be dense or of a
// structure that holds the values (std::invalid_argument otherwise), and operands stay pinned
// for the call. The output's storage is made its own just before the first write, so it may
// be an operand or share an operand's storage; it then reads as the values (scalar 1,
// conjugated flag clear), except bit outputs of bit operands, which keep the operands'
// scalars: their product's real parts for Multiply, the source's scalar and flag for Copy.
void evaluate(Op op, const MatrixBase& a, const MatrixBase* b, MatrixBase& out);

class LogicalRows;

// The logical values of one matrix as doubles, a square tile at a time, bit-identical to its
// get_element_as_double (a complex matrix is refused here as those reads refuse it). The
// operand's bytes stay pinned while the reader lives: make one per evaluation, or per task.
class DoubleTileReader {
public:
    static constexpr uint64_t kEdge = 64;

    explicit DoubleTileReader(const MatrixBase& m);
    DoubleTileReader(DoubleTileReader&&) noexcept;
    DoubleTileReader& operator=(DoubleTileReader&&) noexcept;
    ~DoubleTileReader();

    // The matrix's logical shape.
    uint64_t rows() const noexcept;
    uint64_t cols() const noexcept;

    // tile[r * ld + c] = element (i0 + r, j0 + c) for r < nr, c < nc (both <= kEdge); the
    // caller keeps inside the shape.
    void load(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, double* tile, uint64_t ld = kEdge) const;

    // Where the logical values already lie as doubles: element (i, j) at first + i * row_stride
    // + j, for a float64 matrix stored in rows (row_stride > 0, adjacent columns) that its reads
    // return unchanged (unit scalar). Null otherwise. The address holds while the reader lives.
    const double* stored_rows(uint64_t& row_stride) const noexcept;

private:
    std::unique_ptr<LogicalRows> rows_;
};

class LogicalStore;

// The write side of a lazy assignment: tiles of doubles into any matrix through the tile
// writer, each value stored as the class's element write stores a double. Make it once per
// assignment, after the destination's copy-on-write and before any reader: it claims the
// destination, whose scalar and conjugated flag are cleared so that it reads as written.
class DoubleTileWriter {
public:
    explicit DoubleTileWriter(MatrixBase& m);
    DoubleTileWriter(DoubleTileWriter&&) noexcept;
    DoubleTileWriter& operator=(DoubleTileWriter&&) noexcept;
    ~DoubleTileWriter();

    // Positions the class does not store (below a symmetric triangle, off a diagonal) are left
    // out; the caller keeps inside the shape.
    void store(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const double* tile, uint64_t ld) const;

    // Where element (i, j) is written when the destination is a float64 matrix stored in rows
    // (row_stride > 0, adjacent columns): first + i * row_stride + j, so tiles can be computed
    // in place. Null otherwise.
    double* stored_rows(uint64_t& row_stride) const noexcept;

private:
    std::unique_ptr<LogicalStore> store_;
};

// The logical values of m (what its element reads give) into dst, row i at dst + i * ld
// elements of `type`: Float64, Float32 (each double rounded once), ComplexFloat64,
// ComplexFloat32, or Bit (raw 0/1 bytes of an integer or bit matrix). Runs on the calling
// thread alone, one band of tiles after another, and asks no interruption poll (a copy, short
// and bandwidth-bound, runs to its end); the storage is pinned for the call.
void read_logical_values(const MatrixBase& m, DataType type, void* dst, uint64_t ld);

}  // namespace core::elementwise

}  // namespace quorvane
