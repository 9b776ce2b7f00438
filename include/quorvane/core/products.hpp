#pragma once
// Matrix products of every element type: the result type comes from the promotion rules, and
// the computation from the kind of that type.
//
// - Float and complex results: BLAS (through linalg::gemm) on the operands' storage when both
//   already have the result's type, else on copies converted to the compute type (float32 for
//   the half-precision results, each result element rounded once). Scalars fold into alpha.
// - Integer results are exact or refused: std::overflow_error, never a wrapped value. The raw
//   stored values are multiplied (kernel chosen from a bound on every partial sum), the raw
//   result is checked against the result type, then the operands' scalar factors are written
//   out, so results carry scalar 1.
// - bit x bit counts: int32, by AND and popcount over packed words.
// - Structure: identity and diagonal operands take their closed forms; identity x identity
//   stays an identity, diagonal-like pairs a diagonal, two triangulars of one orientation a
//   triangular where the element type has one (two bit triangulars give strictly triangular
//   int32 counts). Everything else is dense.
//
// Operands are read, never written, and stay pinned for the call. Shape mismatches throw
// std::invalid_argument. Every result is new; an empty hint makes it temporary.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane::core {

std::unique_ptr<MatrixBase> dispatch_matmul(const MatrixBase& a, const MatrixBase& b, std::string hint);

// m x v: a column vector. v x m: a row vector (transposed flag set). A unit vector selects one
// column (row) of the matrix, scaled.
std::unique_ptr<VectorBase> matrix_vector_multiply(const MatrixBase& m, const VectorBase& v, const std::string& hint);
std::unique_ptr<VectorBase> vector_matrix_multiply(const VectorBase& v, const MatrixBase& m, const std::string& hint);

// How exact integer products accumulate. Auto picks from the bound k * max|A| * max|B| on
// every partial sum: register tiles over 16-bit operand pairs while every operand value fits
// int16 (at CPU level AVX2 or above; int32 sums over blocks short enough not to overflow, added
// into 64-bit totals), else the float64 GEMM while the bound is at most 2^53 (every partial sum is then an exact integer), 64-bit accumulation while
// it fits the accumulator, checked accumulation above.
enum class IntegerProductKernel { Auto, Int32Tiled, Float64Gemm, Wide, Checked };

// Forces the integer kernel for the calling thread (tests); Auto restores the choice.
void set_integer_product_kernel_for_testing(IntegerProductKernel kernel);

// What the int32 overflow preflight of a product of two exact DenseMatrix<int32_t> samples:
// the logical sizes, the largest magnitudes among the fixed corner and hashed samples (of b at
// rows below k), and bound = maxA * k * maxB * |scalar b| * |scalar a|. nullopt when either
// operand is of another class or any size is below 128. A sample of b outside its shape throws
// std::out_of_range "Index out of bounds".
struct Int32ProductSample {
    uint64_t m = 0, k = 0, n = 0;
    int64_t max_a = 0, max_b = 0;
    double bound = 0.0;
};
bool is_exact_int32_dense(const MatrixBase& m);
std::optional<Int32ProductSample> sample_int32_product(const MatrixBase& a, const MatrixBase& b);

namespace bits {

// Rows of a bit matrix as packed words: row i is words [i * words_per_row, (i + 1) * words_per_row),
// column j bit j % 64 of word j / 64, bits past the last column zero.
struct PackedBitRows {
    uint64_t rows = 0, cols = 0, words_per_row = 0;
    std::vector<uint64_t> words;
};

// The logical rows (transposed flag and view applied) of a DenseMatrix<bool> or
// TriangularMatrix<bool>; std::invalid_argument for any other class.
PackedBitRows logical_bit_rows(const MatrixBase& m);

// The transpose of packed rows, by 64 x 64 block transposes.
PackedBitRows transpose_bit_rows(const PackedBitRows& source);

}  // namespace bits

}  // namespace quorvane::core
