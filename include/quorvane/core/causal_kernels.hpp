#pragma once
// Kernels of the causal matrix C of a causal set (a strictly upper triangular bit matrix):
// K = C·(I + a·C)⁻¹ and the Möbius matrix (I + C)⁻¹ of the poset.
//
// C is read as Re(s)·bits (s its lazy scalar). Row i of K follows from
//   K[i, j] = C[i, j] − a·Σ_{i<k<j} K[i, k]·C[k, j],
// built left to right: once K[i, k] is final, (a·Re(s))·K[i, k] is subtracted at the set bits
// of C's row k. Rows are independent and each is computed in the same order whatever the
// thread count, so results do not depend on it. docs/causal-kernels.md fixes the rounding.
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/core/cpu_features.hpp"

namespace quorvane {

template <typename T>
class TriangularMatrix;

namespace core::causal {

// Threads for `num_threads`: 0 means every pool worker, more than the workers means the
// workers; negative is refused with std::invalid_argument.
uint64_t resolve_thread_count(int32_t num_threads);

// K, strictly upper triangular like C; for a transposed C the transposed K (strictly lower),
// since K is a power series in C. The subtraction at set bits runs at `level` (AVX2 or plain
// C++; the same bits from both).
std::unique_ptr<TriangularMatrix<double>> k_matrix(const TriangularMatrix<bool>& c, double a,
                                                   const std::string& hint, int32_t num_threads,
                                                   CpuLevel level = cpu_level());

// (I + C)⁻¹ = I − K(C, 1): ones on the diagonal, −K above it (below it for a transposed C).
std::unique_ptr<TriangularMatrix<double>> mobius_matrix(const TriangularMatrix<bool>& c, const std::string& hint,
                                                        int32_t num_threads, CpuLevel level = cpu_level());

}  // namespace core::causal
}  // namespace quorvane
