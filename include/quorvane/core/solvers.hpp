#pragma once
// Decompositions, solves and eigen-solvers of any matrix class.
//
// Every operand is read as its logical matrix (scalar, conjugation, transposition and view
// applied) into a column-major working copy of its compute type: float16, float32 and their
// complex forms compute in single precision, every other element type in double; complex
// inputs in complex. Results are new dense matrices and vectors of that precision (real
// vectors for singular values and Hermitian eigenvalues), temporary when the hint is empty;
// a non-empty hint names the first result's backing file, the others are temporary.
// What each returns, in which order, and its refusals: docs/linalg.md.
// Invalid input throws std::invalid_argument; numerical failure std::runtime_error.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane {

using MatrixResult = std::unique_ptr<MatrixBase>;
using VectorResult = std::unique_ptr<VectorBase>;
// Eigenvalues, then eigenvectors in the columns.
using EigenPair = std::pair<VectorResult, MatrixResult>;

// Lower L with A = L·Lᴴ and zeros above the diagonal.
MatrixResult cholesky(const MatrixBase& a, const std::string& hint);
// Reduced: (Q m × k, R k × n), k = min(m, n).
std::tuple<MatrixResult, MatrixResult> qr(const MatrixBase& a, const std::string& hint);
// (P m × m, L m × k unit lower, U k × n) with A = P·L·U.
std::tuple<MatrixResult, MatrixResult, MatrixResult> lu(const MatrixBase& a, const std::string& hint);
// Thin: (U m × k, S real of k descending, Vh k × n).
std::tuple<MatrixResult, VectorResult, MatrixResult> svd(const MatrixBase& a, const std::string& hint);
// X with A·X = B; a n × n, b n × r.
MatrixResult solve(const MatrixBase& a, const MatrixBase& b, const std::string& hint);

// det(A) of a real square matrix: the product of the diagonal for diagonal, identity and
// triangular matrices, else of getrf's pivots (on a float64 copy) with the permutation's sign.
// The product keeps its exponent apart, so it is ±inf or 0 only when det(A) itself overflows or
// underflows. Not square or complex: std::invalid_argument.
double determinant(const MatrixBase& a);

EigenPair eig(const MatrixBase& a, const std::string& hint);
VectorResult eigvals(const MatrixBase& a, const std::string& hint);
// Hermitian (symmetric) problem from the lower triangle; values ascending.
EigenPair eigh(const MatrixBase& a, const std::string& hint);
VectorResult eigvalsh(const MatrixBase& a, const std::string& hint);

// The k eigenvalues of largest magnitude by implicitly restarted Arnoldi with a Krylov space
// of m vectors and ARPACK's tolerance tol (0: machine precision); complex128, descending
// magnitude. One ARPACK solve runs at a time: a call that finds ARPACK busy, on its own
// thread or another, throws std::runtime_error rather than wait.
VectorResult eigvals_arnoldi(const MatrixBase& a, int32_t k, int32_t m, double tol, const std::string& hint);

// A real skew-symmetric matrix's k eigenvalues of largest imaginary part (real parts exactly
// 0), descending; eig_skew adds the n × k eigenvectors.
VectorResult eigvals_skew(const MatrixBase& a, int32_t k, const std::string& hint);
EigenPair eig_skew(const MatrixBase& a, int32_t k, const std::string& hint);

}  // namespace quorvane
