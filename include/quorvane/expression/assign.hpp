#pragma once
// Writing a lazy expression into a matrix: MatrixBase::operator= from an expression (tiles of
// 256 x 256 through the destination's write_block, a clone when the destination is an
// operand) and the fast path that hands two in-memory matrices to the compute device.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/expression/nodes.hpp"

namespace quorvane {

// Edge of the square tiles an assignment evaluates and writes at a time; also the tile
// buffer's leading dimension.
inline constexpr uint64_t kAssignTileEdge = 256;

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
    // The destination is one of the operands: evaluate into a copy, then copy that back, so
    // no element is read after it was overwritten.
    if (e.aliases(this)) {
        std::unique_ptr<PersistentObject> copy = clone();
        auto* target = dynamic_cast<MatrixBase*>(copy.get());
        if (!target) throw std::runtime_error("Internal Error: Clone returned non-MatrixBase");
        *target = expression;
        *this = static_cast<const MatrixBase&>(*target);
        return *this;
    }
    const uint64_t total_rows = rows(), total_cols = cols();
    if (e.rows() != total_rows || e.cols() != total_cols) throw std::runtime_error("Dimension mismatch in assignment");
    e.touch_operands();
    std::vector<double> tile(kAssignTileEdge * kAssignTileEdge, 0.0);
    for (uint64_t r0 = 0; r0 < total_rows; r0 += kAssignTileEdge) {
        const uint64_t nr = std::min(kAssignTileEdge, total_rows - r0);
        for (uint64_t c0 = 0; c0 < total_cols; c0 += kAssignTileEdge) {
            const uint64_t nc = std::min(kAssignTileEdge, total_cols - c0);
            e.fill_buffer(tile.data(), r0, c0, nr, nc, kAssignTileEdge);
            write_block(r0, c0, nr, nc, tile.data(), kAssignTileEdge);
        }
    }
    return *this;
}

}  // namespace quorvane
