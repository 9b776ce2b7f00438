#pragma once
// The one family of LAPACK routines the core calls (the solvers of any matrix class and the
// compute device alike): one name per routine, overloaded over float, double, complex float and
// complex double, column-major. Defined in linalg_lapack.cpp.
//
// What LAPACK must never see is refused by the callers before anything is allocated:
// - a count past LAPACK's 32-bit integer (detail::lapack_count, also for the workspace lengths
//   LAPACK works out from the dimensions: `*_workspace` below);
// - NaN or infinity among the elements a routine reads (require_finite; the rule is stated in
//   docs/linalg.md).
// So every routine goes through LAPACKE's _work form: the plain forms would scan the matrix for
// NaN a second time, and allocate their workspace themselves, printing to the console when that
// fails. The routines return LAPACK's info unchanged; the callers own the meaning of a positive one.
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvane {
class MatrixBase;
}

namespace quorvane::core::linalg {

// The elements of a square matrix a solver reads: all of them, one triangle with the diagonal,
// or the diagonal alone.
enum class Part { All, Lower, Upper, Diagonal };

// std::invalid_argument "<op>: the input must not contain NaN or infinity" when a logical element
// of `part`, as the storage class reads it, is not finite.
void require_finite(const MatrixBase& a, Part part, const char* op);

}  // namespace quorvane::core::linalg

namespace quorvane::core::linalg::lapack {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

#define QUORVANE_LAPACK_ROUTINES(C, R)                                                                        \
    /* Lower triangle. */                                                                                    \
    int potrf(int n, C* a, int lda);                                                                          \
    int geqrf(int m, int n, C* a, int lda, C* tau);                                                           \
    /* orgqr for real types, ungqr for complex: the first k columns of Q, in place of a. */                 \
    int form_q(int m, int n, int k, C* a, int lda, const C* tau);                                             \
    int getrf(int m, int n, C* a, int lda, int* ipiv);                                                        \
    int getri(int n, C* a, int lda, const int* ipiv);                                                         \
    int gesdd_thin(int m, int n, C* a, int lda, R* s, C* u, int ldu, C* vt, int ldvt);                       \
    int gesv(int n, int nrhs, C* a, int lda, int* ipiv, C* b, int ldb);                                       \
    /* Eigenvalues as complex numbers; with vr, the right eigenvectors as complex columns (ldvr apart),  */ \
    /* a real type's conjugate pairs already unpacked: column j belongs to w[j]. */                          \
    int geev(int n, C* a, int lda, std::complex<R>* w, std::complex<R>* vr, int ldvr);                        \
    /* syevd for real types, heevd for complex: values ascending, with jobz 'V' the vectors in a. */        \
    int heevd(char jobz, char uplo, int n, C* a, int lda, R* w);

QUORVANE_LAPACK_ROUTINES(float, float)
QUORVANE_LAPACK_ROUTINES(double, double)
QUORVANE_LAPACK_ROUTINES(cfloat, float)
QUORVANE_LAPACK_ROUTINES(cdouble, double)
#undef QUORVANE_LAPACK_ROUTINES

// Complex only: the selected-index Hermitian solver on the lower triangle (values il..iu,
// 1-based, ascending).
int heevr_index(char jobz, int n, cfloat* a, int lda, int il, int iu, int* found, float* w, cfloat* z, int ldz);
int heevr_index(char jobz, int n, cdouble* a, int lda, int il, int iu, int* found, double* w, cdouble* z, int ldz);

// LAPACK reports an argument error with a negative info; every argument is checked before the
// call, so one is a fault of the caller.
inline void check_arguments(int info, const char* routine) {
    if (info < 0) throw std::logic_error(std::string(routine) + ": invalid argument " + std::to_string(-info));
}

// The longest workspace (in elements of any of its arrays) a divide-and-conquer routine works
// out in LAPACK's integer from the order alone, before a workspace query could answer: it is
// quadratic there, so it passes the integer's limit long before the matrix does.
uint64_t gesdd_workspace(uint64_t m, uint64_t n, bool complex);
uint64_t heevd_workspace(uint64_t n, bool vectors, bool complex);

}  // namespace quorvane::core::linalg::lapack
