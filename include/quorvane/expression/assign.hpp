#pragma once
// Writing a lazy expression into a matrix: MatrixBase::operator= from an expression (tiles
// of the expression's program through the core's tile writer, a clone when the destination is
// an operand) and the fast path that hands two in-memory matrices to the compute device.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/expression/nodes.hpp"
#include "quorvane/expression/program.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane {

// Values one task of an assignment computes at least: fewer would cost more in hand-off and
// set-up than they save. A destination this small runs on the calling thread.
inline constexpr uint64_t kAssignSerialBelowElements = 1 << 16;

// Rows of a band, the tiles' height: every row of a tile is its own read stream, and 32 of
// them keep within what the hardware prefetchers follow (32-row bands ran about a fifth faster
// than 64-row ones on a wide float64 matrix, one thread).
inline constexpr uint64_t kAssignBandRows = 32;
static_assert(kAssignBandRows <= kExpressionTileEdge);

// Values of one run when a whole tile is one row: 8 KiB, which stays in L1 between the passes
// a node makes over it.
inline constexpr uint64_t kAssignRunValues = 1024;
static_assert(kAssignRunValues <= kExpressionTileValues);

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
    const ExpressionProgram program = ExpressionProgram::of(e);
    // The destination is one of the operands: evaluate into a copy, then copy that back, so
    // no element is read after it was overwritten.
    if (program.aliases(this)) {
        std::unique_ptr<PersistentObject> copy = clone();
        auto* target = dynamic_cast<MatrixBase*>(copy.get());
        if (!target) throw std::runtime_error("Internal Error: Clone returned non-MatrixBase");
        *target = expression;
        *this = static_cast<const MatrixBase&>(*target);
        return *this;
    }
    const uint64_t total_rows = rows(), total_cols = cols();
    if (e.rows() != total_rows || e.cols() != total_cols) throw std::runtime_error("Dimension mismatch in assignment");
    program.touch();
    if (total_rows == 0 || total_cols == 0) return *this;
    // Copy-on-write before any reader is made: the readers keep the addresses they are made
    // with, and on a file the user named the destination keeps the file while the operands
    // sharing it move onto a copy, which is where they must read. The writer claims the
    // destination then, before the first reader.
    ensure_unique();
    const core::elementwise::DoubleTileWriter writer(*this);
    // A float64 destination stored in rows is computed in place, tile by tile, with no tile
    // copied out; when every leaf is read in place too, a tile is a run of one row, which the
    // hardware prefetchers follow as they do a flat loop.
    uint64_t out_stride = 0;
    double* const out_rows = writer.stored_rows(out_stride);
    // Tasks of whole bands, at least kAssignSerialBelowElements values each, so that a tall
    // narrow destination does not make an evaluator (pins and scratch tiles) per few values.
    const uint64_t bands = (total_rows + kAssignBandRows - 1) / kAssignBandRows;
    const uint64_t band_values = kAssignBandRows * total_cols;
    const uint64_t bands_per_task = std::max<uint64_t>(1, kAssignSerialBelowElements / band_values);
    const uint64_t tasks = (bands + bands_per_task - 1) / bands_per_task;
    const auto task = [&writer, &program, out_rows, out_stride, total_rows, total_cols, bands_per_task](size_t index) {
        ExpressionTiles evaluator(program);
        const uint64_t first_row = index * bands_per_task * kAssignBandRows;
        const uint64_t end_row = std::min(total_rows, (index + 1) * bands_per_task * kAssignBandRows);
        if (out_rows && evaluator.wide()) {
            for (uint64_t i = first_row; i < end_row; ++i) {
                double* row = out_rows + i * out_stride;
                for (uint64_t c0 = 0; c0 < total_cols; c0 += kAssignRunValues) {
                    const uint64_t nc = std::min(kAssignRunValues, total_cols - c0);
                    evaluator.fill(row + c0, nc, i, c0, 1, nc);
                }
            }
            return;
        }
        std::unique_ptr<double[]> tile;
        if (!out_rows) tile = std::make_unique<double[]>(kExpressionTileValues);
        for (uint64_t r0 = first_row; r0 < end_row; r0 += kAssignBandRows) {
            const uint64_t nr = std::min(kAssignBandRows, total_rows - r0);
            for (uint64_t c0 = 0; c0 < total_cols; c0 += kExpressionTileEdge) {
                const uint64_t nc = std::min(kExpressionTileEdge, total_cols - c0);
                if (out_rows) {
                    evaluator.fill(out_rows + r0 * out_stride + c0, out_stride, r0, c0, nr, nc);
                } else {
                    evaluator.fill(tile.get(), kExpressionTileEdge, r0, c0, nr, nc);
                    writer.store(r0, c0, nr, nc, tile.get(), kExpressionTileEdge);
                }
            }
        }
    };
    // The first task alone: anything an operand refuses (a complex matrix read as real) is
    // raised before other threads start.
    task(0);
    if (writer.concurrent()) {
        ParallelFor(1, tasks, task);
    } else {
        for (uint64_t t = 1; t < tasks; ++t) {
            core::interruption_point();
            task(t);
        }
    }
    return *this;
}

}  // namespace quorvane
