#pragma once
// The rules behind the Python operators of matrices, vectors and lazy expressions that are not
// element-wise arithmetic themselves: which operations stay lazy, how a scalar operation is
// written as storage calls, which product `@` of two vectors is, how a lazy expression becomes
// a matrix, and which operands a result reads after it is made. The bindings classify their operands and call these; docs/arithmetic.md
// and docs/vectors.md state the rules for users.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/expression/nodes.hpp"

namespace quorvane::core {

// The element type alone decides whether an operator builds a lazy node: float matrices of
// every structure do, any other matrix computes at once.
bool is_lazy_operand(const MatrixBase& m) noexcept;

// `m * s` and `s * m` are lazy only for a lazy operand that is not triangular, and only when
// s is exactly a built-in float or int (`exact_number`): bools and NumPy scalars multiply the
// storage's own scalar.
bool multiply_is_lazy(const MatrixBase& m, bool exact_number) noexcept;

// m - s as the storage's scalar sum. For an integer s the negation is 64-bit two's complement:
// -2^63 stays -2^63, whose wrapping sum is the wrapped difference on integer storage. A
// complex matrix has no wrap and takes the double -s.
std::unique_ptr<MatrixBase> subtract_scalar(const MatrixBase& m, int64_t s, const std::string& hint);
std::unique_ptr<MatrixBase> subtract_scalar(const MatrixBase& m, double s, const std::string& hint);

// s - m in two calls, each rounding as the storage does: m * -1.0, then + s.
std::unique_ptr<MatrixBase> scalar_minus_matrix(const MatrixBase& m, double s, const std::string& hint);
std::unique_ptr<MatrixBase> scalar_minus_matrix(const MatrixBase& m, int64_t s, const std::string& hint);

// m / s as m times the reciprocal, taken in double (complex double) with no test for zero:
// the factor is then infinite or NaN.
std::unique_ptr<MatrixBase> divide_by_scalar(const MatrixBase& m, double s, const std::string& hint);
std::unique_ptr<MatrixBase> divide_by_scalar(const MatrixBase& m, std::complex<double> s, const std::string& hint);

// What `a @ b` of two vectors computes: column @ row is the outer product; otherwise an inner
// product, exact in int64 for int32, int16 and bit pairs, else numpy.dot's value, complex when
// either side is complex.
enum class VectorProduct { Outer, ExactInt32, ExactInt16, ExactBits, Real, Complex };
VectorProduct vector_matmul_product(const VectorBase& a, const VectorBase& b) noexcept;
// a.dot(b): Real or Complex.
VectorProduct inner_product_kind(const VectorBase& a, const VectorBase& b) noexcept;

// Whether `result` reads `operand`'s storage: a view over the same mapping (a scaled or
// transposed view, a structured copy made by sharing). A result with storage of its own, or
// with none at all (an identity), reads nothing of its operands once made. The bindings keep an
// operand's Python object alive only for such a result (and for a lazy expression, which reads
// its operands by address).
bool reads_storage_of(const PersistentObject& result, const PersistentObject& operand) noexcept;

// A new matrix holding the expression's values, of the structure materialisation_structure
// chooses so that every value can be written.
std::unique_ptr<MatrixBase> evaluate(const MatrixExpressionWrapper& expression, const std::string& hint);

}  // namespace quorvane::core
