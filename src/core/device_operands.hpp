#pragma once
// How the compute device turns storage objects into kernel operands and outputs: operands are
// pinned before any output is claimed, and an output's storage is made its own only when a
// kernel is about to write. Shared by every device member (products, solvers, element-wise).
#include <string>

#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane::core {

// An operand's pointer is taken before any output is acquired, and an output may be the
// operand object itself, whose copy-on-write then moves it to new storage: the pin keeps the
// bytes the pointer reads mapped for the whole call, whoever else lets go of them.
struct PinnedOperand {
    RegionPin pin;
    linalg::MatrixOperand operand;
};

// Dense storage of an element type with a fixed width (not bits, not complex-half planes).
bool has_strided_layout(const PersistentObject& object);

// std::invalid_argument naming the role unless the object has a strided layout.
void require_strided(const PersistentObject& object, const char* role);

PinnedOperand operand(const MatrixBase& m);

// The kernels store raw values; an output whose lazy factor or conjugation stayed would read
// as something else than the result, so both are cleared with the write.
void claim_for_result(PersistentObject& out);

// Claims `out` when the kernel asks for its target.
linalg::MatrixOutput output(MatrixBase& out);
linalg::VectorOutput output(VectorBase& out);

}  // namespace quorvane::core
