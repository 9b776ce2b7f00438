#pragma once
// The matrix-vector products the Arnoldi iteration runs on: y = A·x for the logical n × n A.
// Dense float64 / complex128 storage goes to gemv as it is stored, bit matrices are read
// straight from their words, anything else is read once into a column-major copy (its memory
// taken before any element is read). NaN or infinity in `a` is refused as eigvals_arnoldi
// refuses it. The returned function refers to `a`, which must outlive it.
#include <complex>
#include <functional>

#include "quorvane/core/matrix_base.hpp"

namespace quorvane::core::linalg {

template <class C>
using MatVec = std::function<void(const C* x, C* y)>;

// Real inputs (any non-complex element type).
MatVec<double> real_operator(const MatrixBase& a);
// Complex inputs (real ones too, read with a zero imaginary part).
MatVec<std::complex<double>> complex_operator(const MatrixBase& a);

}  // namespace quorvane::core::linalg
