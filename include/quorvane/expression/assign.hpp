#pragma once
// Writing a lazy expression into a matrix: MatrixBase::operator= from an expression (tiles
// of the expression's program through the core's tile writer, a clone when the destination is
// an operand, all on the calling thread) and the fast path that hands two in-memory matrices
// to the compute device.
#include <cstdint>
#include <memory>
#include <type_traits>

#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/expression/nodes.hpp"
#include "quorvane/expression/program.hpp"

namespace quorvane {

// Values computed between two looks at the interruption poll: a signal is answered within a
// fraction of a millisecond, and a tall narrow destination does not read the clock every band.
inline constexpr uint64_t kAssignValuesPerPoll = 1 << 16;

// Rows of a band, the tiles' height: every row of a tile is its own read stream, and 32 of
// them keep within what the hardware prefetchers follow (32-row bands ran about a fifth faster
// than 64-row ones on a wide float64 matrix).
inline constexpr uint64_t kAssignBandRows = 32;
static_assert(kAssignBandRows <= kExpressionTileEdge);

// Values of one run when a whole tile is one row: 8 KiB, which stays in L1 between the passes
// a node makes over it.
inline constexpr uint64_t kAssignRunValues = 1024;
static_assert(kAssignRunValues <= kExpressionTileValues);

// The tiled assignment of an expression already written out as `program`, whose logical shape
// is `shape`, into `destination`: the alias test (a destination that is one of the matrix
// leaves is written through a clone, copied back), the shape check, one touch of each matrix
// leaf, then the tiles in row-major order, one after another on the calling thread (a Python
// caller keeps the interpreter lock throughout) with one evaluator and one tile.
void assign_program(MatrixBase& destination, const ExpressionProgram& program, ExpressionShape shape);

// True for an object with no storage mapper or one whose storage lives in RAM (":memory:").
inline bool is_in_memory_object(const PersistentObject& object) {
    const std::shared_ptr<MemoryMapper> mapper = object.shared_mapper();
    return !mapper || mapper->get_path() == core::kInMemoryPath;
}

// Hands A op B into D to the compute device in one call when all three live in RAM; the
// device checks shapes, element types and structures itself. False, with nothing done,
// otherwise.
template <class L, class R, class Op>
bool try_fast_binary_elementwise(const BinaryExpression<L, R, Op>& expression, MatrixBase& destination) {
    static_assert(std::is_same_v<L, MatrixRefExpression> && std::is_same_v<R, MatrixRefExpression>,
                  "the fast path takes two matrix operands");
    const MatrixBase& a = expression.left().matrix();
    const MatrixBase& b = expression.right().matrix();
    if (!is_in_memory_object(a) || !is_in_memory_object(b) || !is_in_memory_object(destination)) return false;
    core::ComputeDevice& device = core::ComputeContext::instance();
    if constexpr (std::is_same_v<Op, ops::Add>) device.add(a, b, destination);
    else if constexpr (std::is_same_v<Op, ops::Sub>) device.subtract(a, b, destination);
    else if constexpr (std::is_same_v<Op, ops::Div>) device.elementwise_divide(a, b, destination);
    else static_assert(sizeof(Op) == 0, "the fast path covers add, subtract and divide");
    return true;
}

template <class E>
MatrixBase& MatrixBase::operator=(const MatrixExpression<E>& expression) {
    const E& e = expression.derived();
    assign_program(*this, ExpressionProgram::of(e), detail::conforming(e.shape()));
    return *this;
}

}  // namespace quorvane
