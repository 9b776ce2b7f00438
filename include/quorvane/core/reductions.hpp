#pragma once
// Whole-object reductions over logical values (lazy scalar and conjugated flag applied).
//
// norm: the Frobenius norm of a matrix, the L2 norm of a vector, accumulated with scaling so
// that neither huge nor tiny elements overflow or underflow on the way. sum: the sum of all
// elements as a complex double; integer elements are summed exactly, floating-point ones with
// compensation, and the result does not depend on the worker count.
//
// trace: the sum of the logical diagonal (min(rows, cols) elements, as the element reads give
// them) in double, compensated. A real number only: a complex matrix is refused with
// std::invalid_argument rather than reduced to its real part.
#include <complex>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane {

double norm(const MatrixBase& m);
double norm(const VectorBase& v);
std::complex<double> sum(const MatrixBase& m);
std::complex<double> sum(const VectorBase& v);
double trace(const MatrixBase& m);

}  // namespace quorvane
