#pragma once
// Overloads of the LAPACK routines the solvers call, one name per routine over float, double,
// complex float and complex double, column-major. They return LAPACK's info unchanged; the
// callers own the meaning of a positive one. Defined in linalg_lapack.cpp.
#include <complex>

namespace quorvane::core::linalg::lapack {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

#define QUORVANE_LAPACK_ROUTINES(C, R)                                                                        \
    int potrf(int n, C* a, int lda);                                                                          \
    int geqrf(int m, int n, C* a, int lda, C* tau);                                                           \
    /* orgqr for real types, ungqr for complex: the first k columns of Q, in place of a. */                 \
    int form_q(int m, int n, int k, C* a, int lda, const C* tau);                                             \
    int getrf(int m, int n, C* a, int lda, int* ipiv);                                                        \
    int gesdd_thin(int m, int n, C* a, int lda, R* s, C* u, int ldu, C* vt, int ldvt);                       \
    int gesv(int n, int nrhs, C* a, int lda, int* ipiv, C* b, int ldb);                                       \
    /* Eigenvalues only, as complex numbers (real types through wr, wi). */                                  \
    int geev_values(int n, C* a, std::complex<R>* w);

QUORVANE_LAPACK_ROUTINES(float, float)
QUORVANE_LAPACK_ROUTINES(double, double)
QUORVANE_LAPACK_ROUTINES(cfloat, float)
QUORVANE_LAPACK_ROUTINES(cdouble, double)
#undef QUORVANE_LAPACK_ROUTINES

// Complex only: right eigenvectors (jobvr 'V'), the Hermitian divide-and-conquer solver on the
// lower triangle, and the selected-index Hermitian solver (values il..iu, 1-based, ascending).
#define QUORVANE_LAPACK_COMPLEX_ROUTINES(C, R)                                                                \
    int geev(char jobvr, int n, C* a, C* w, C* vr);                                                           \
    int heevd(char jobz, int n, C* a, R* w);                                                                  \
    int heevr_index(char jobz, int n, C* a, int il, int iu, int* found, R* w, C* z, int ldz);

QUORVANE_LAPACK_COMPLEX_ROUTINES(cfloat, float)
QUORVANE_LAPACK_COMPLEX_ROUTINES(cdouble, double)
#undef QUORVANE_LAPACK_COMPLEX_ROUTINES

}  // namespace quorvane::core::linalg::lapack
