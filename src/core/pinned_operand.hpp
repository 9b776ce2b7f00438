#pragma once
// A dense operand's strided view together with the pin that keeps its bytes mapped.
//
// An operand's pointer is taken before any output is acquired, and an output may be the
// operand object itself, whose copy-on-write then moves it to new storage: the pin keeps the
// bytes the pointer reads mapped for the whole call, whoever else lets go of them.
#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/core/matrix_base.hpp"

namespace quorvane::core::linalg {

struct PinnedOperand {
    RegionPin pin;
    MatrixOperand operand;
};

// Dense storage with a strided element type only; anything else is refused with
// std::invalid_argument naming `role`.
PinnedOperand pinned_operand(const MatrixBase& m, const char* role = "operand");

// Refuses (std::invalid_argument naming `role`) an object that is not dense storage with a
// strided element type: the only kind the kernels address.
void require_strided(const PersistentObject& object, const char* role);

}  // namespace quorvane::core::linalg
