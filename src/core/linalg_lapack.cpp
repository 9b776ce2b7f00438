// Inverse and eigen-solvers through LAPACK, on column-major working copies.
//
// LAPACK overwrites its input, so every operand is first packed (scalar and conjugation
// applied) into a buffer of our own; that copy is also what makes aliased outputs safe.
#include "blas.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "lapack_routines.hpp"
#include "linalg_detail.hpp"

namespace quorvane::core::linalg {
namespace {

using detail::Strides;

// getrf and getri through their _work forms: the plain LAPACKE forms scan the matrix for NaN
// first and answer "invalid argument" for one, where LAPACK itself carries the NaNs through to
// the result (as NumPy's det and inv do).
lapack_int getrf(lapack_int n, float* a, lapack_int lda, lapack_int* ipiv) {
    return LAPACKE_sgetrf_work(LAPACK_COL_MAJOR, n, n, a, lda, ipiv);
}
lapack_int getrf(lapack_int n, double* a, lapack_int lda, lapack_int* ipiv) {
    return LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, n, n, a, lda, ipiv);
}
template <class T, class Getri>
lapack_int getri_with_workspace(lapack_int n, T* a, lapack_int lda, const lapack_int* ipiv, Getri getri_work) {
    T size = 0;
    lapack_int info = getri_work(LAPACK_COL_MAJOR, n, a, lda, ipiv, &size, -1);
    if (info != 0) return info;
    std::vector<T> work(std::max<size_t>(1, static_cast<size_t>(size)));
    return getri_work(LAPACK_COL_MAJOR, n, a, lda, ipiv, work.data(), static_cast<lapack_int>(work.size()));
}
lapack_int getri(lapack_int n, float* a, lapack_int lda, const lapack_int* ipiv) {
    return getri_with_workspace(n, a, lda, ipiv, &LAPACKE_sgetri_work);
}
lapack_int getri(lapack_int n, double* a, lapack_int lda, const lapack_int* ipiv) {
    return getri_with_workspace(n, a, lda, ipiv, &LAPACKE_dgetri_work);
}
lapack_int syevd(char jobz, char uplo, lapack_int n, float* a, lapack_int lda, float* w) {
    return LAPACKE_ssyevd(LAPACK_COL_MAJOR, jobz, uplo, n, a, lda, w);
}
lapack_int syevd(char jobz, char uplo, lapack_int n, double* a, lapack_int lda, double* w) {
    return LAPACKE_dsyevd(LAPACK_COL_MAJOR, jobz, uplo, n, a, lda, w);
}
lapack_int geev(char jobvr, lapack_int n, float* a, float* wr, float* wi, float* vr) {
    return LAPACKE_sgeev(LAPACK_COL_MAJOR, 'N', jobvr, n, a, n, wr, wi, nullptr, 1, vr, jobvr == 'V' ? n : 1);
}
lapack_int geev(char jobvr, lapack_int n, double* a, double* wr, double* wi, double* vr) {
    return LAPACKE_dgeev(LAPACK_COL_MAJOR, 'N', jobvr, n, a, n, wr, wi, nullptr, 1, vr, jobvr == 'V' ? n : 1);
}

// LAPACK reports argument errors with a negative code; ours are checked beforehand, so one
// here is a fault of this file.
void check_lapack_arguments(lapack_int info, const char* routine) {
    if (info < 0) throw std::logic_error(std::string(routine) + ": invalid argument " + std::to_string(-info));
}

template <class T>
void copy_out(const T* src, uint64_t count, const VectorOutput& out) {
    T* dst = static_cast<T*>(out.acquire());
    std::copy(src, src + count, dst);
}

template <class T>
void copy_out_column_major(const T* src, uint64_t n, const MatrixOutput& out) {
    const MatrixTarget target = out.acquire();
    detail::strided_copy(n, n, src, Strides{1, n}, static_cast<T*>(target.data),
                         detail::logical_strides(target.row_stride, target.transposed), [](const T& v) { return v; });
}

template <class T>
void inverse_typed(const MatrixOperand& a, const MatrixOutput& out) {
    const uint64_t n = a.rows;
    const MatrixTarget target = out.acquire();
    // Packing the operand into the destination's own layout lets LAPACK invert in place there:
    // a row-major buffer is the transpose in column-major order, and inv(Aᵀ) = inv(A)ᵀ.
    const bool in_place = !detail::overlaps(detail::span_of(target, n, n, sizeof(T)), detail::span_of(a, sizeof(T)));
    std::vector<T> scratch;
    T* buffer = static_cast<T*>(target.data);
    uint64_t ld = target.row_stride;
    Strides layout = detail::logical_strides(ld, target.transposed);
    if (!in_place) {
        scratch.resize(n * n);
        buffer = scratch.data();
        ld = n;
        layout = Strides{n, 1};
    }
    detail::pack_scaled(a, buffer, layout);
    std::vector<lapack_int> pivots(n);
    const auto lda = detail::blas_extent(ld);
    lapack_int info = getrf(detail::blas_extent(n), buffer, lda, pivots.data());
    check_lapack_arguments(info, "getrf");
    if (info == 0) info = getri(detail::blas_extent(n), buffer, lda, pivots.data());
    check_lapack_arguments(info, "getri");
    if (info > 0) throw std::runtime_error("Matrix is singular and cannot be inverted");
    if (!in_place) {
        detail::strided_copy(n, n, scratch.data(), Strides{n, 1}, static_cast<T*>(target.data),
                             detail::logical_strides(target.row_stride, target.transposed), [](const T& v) { return v; });
    }
}

template <class T>
void eigh_typed(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput* vectors, char uplo) {
    const uint64_t n = a.rows;
    // LAPACK works on a column-major copy of the logical matrix, so its triangle is the logical
    // one. With eigenvectors wanted and no overlap with the operand, that copy is made in the
    // destination itself: syevd leaves the eigenvectors there, and a row-major destination then
    // needs one in-place transpose instead of a second n x n buffer and a copy out.
    MatrixTarget target;
    if (vectors) target = vectors->acquire();
    const bool in_place =
        vectors && !detail::overlaps(detail::span_of(target, n, n, sizeof(T)), detail::span_of(a, sizeof(T)));
    std::unique_ptr<T[]> scratch;
    T* buffer = static_cast<T*>(target.data);
    uint64_t ld = target.row_stride;
    if (!in_place) {
        scratch.reset(new T[n * n]);
        buffer = scratch.get();
        ld = n;
    }
    detail::pack_scaled(a, buffer, Strides{1, ld});
    std::unique_ptr<T[]> w(new T[n]);
    const lapack_int info =
        syevd(vectors ? 'V' : 'N', uplo, detail::blas_extent(n), buffer, detail::blas_extent(ld), w.get());
    check_lapack_arguments(info, "syevd");
    if (info > 0) throw std::runtime_error("eigh: the eigenvalue algorithm did not converge");
    copy_out(w.get(), n, values);
    if (!vectors) return;
    const Strides destination = detail::logical_strides(target.row_stride, target.transposed);
    if (!in_place) {
        detail::strided_copy(n, n, buffer, Strides{1, n}, static_cast<T*>(target.data), destination,
                             [](const T& v) { return v; });
    } else if (!target.transposed) {
        detail::transpose_square_in_place(buffer, n, ld);
    }
}

template <class T>
void eig_typed(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput* vectors) {
    using C = std::complex<T>;
    const uint64_t n = a.rows;
    std::vector<T> work(n * n);
    detail::pack_scaled(a, work.data(), Strides{1, n});
    std::vector<T> wr(n), wi(n), vr(vectors ? n * n : 1);
        const lapack_int info = geev(vectors ? 'V' : 'N', detail::blas_extent(n), work.data(), wr.data(), wi.data(),
                                 vr.data());
    check_lapack_arguments(info, "geev");
    if (info > 0) throw std::runtime_error("eig: the eigenvalue algorithm did not converge");

    std::vector<C> w(n);
    for (uint64_t j = 0; j < n; ++j) w[j] = C(wr[j], wi[j]);
    copy_out(w.data(), n, values);
    if (!vectors) return;
    // A complex pair comes as consecutive columns (re, im) for the value with positive
    // imaginary part; its partner's vector is the conjugate.
    std::vector<C> z(n * n);
    for (uint64_t j = 0; j < n; ++j) {
        const T* re = vr.data() + j * n;
        if (wi[j] == T(0) || j + 1 == n) {
            for (uint64_t i = 0; i < n; ++i) z[j * n + i] = C(re[i], 0);
            continue;
        }
        const T* im = re + n;
        for (uint64_t i = 0; i < n; ++i) {
            z[j * n + i] = C(re[i], im[i]);
            z[(j + 1) * n + i] = C(re[i], -im[i]);
        }
        ++j;
    }
    copy_out_column_major(z.data(), n, *vectors);
}

void check_uplo(char uplo, const char* op) {
    if (uplo != 'L' && uplo != 'U') throw std::invalid_argument(std::string(op) + ": triangle selector must be 'L' or 'U'");
}

DataType complex_of(DataType t) {
    return t == DataType::Float32 ? DataType::ComplexFloat32 : DataType::ComplexFloat64;
}

bool is_real_lapack_type(DataType t) { return t == DataType::Float32 || t == DataType::Float64; }

}  // namespace

void inverse(const MatrixOperand& a, const MatrixOutput& out) {
    if (!is_real_lapack_type(a.dtype)) detail::unsupported("inverse");
    detail::require_lapack_outside_pool_task("inverse");
    detail::check_square(a, "inverse");
    detail::check_output(out, a.dtype, a.rows, a.cols, "inverse");
    detail::check_extents(a);
    if (a.rows == 0) return;
    if (a.dtype == DataType::Float32) return inverse_typed<float>(a, out);
    inverse_typed<double>(a, out);
}

namespace {
void eig_dispatch(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput* vectors, const char* op) {
    if (!is_real_lapack_type(a.dtype)) detail::unsupported(op);
    detail::require_lapack_outside_pool_task(op);
    detail::check_square(a, op);
    detail::check_extents(a);
    const DataType c = complex_of(a.dtype);
    detail::check_output(values, c, a.rows, op);
    if (vectors) detail::check_output(*vectors, c, a.rows, a.cols, op);
    if (a.rows == 0) return;
    if (a.dtype == DataType::Float32) return eig_typed<float>(a, values, vectors);
    eig_typed<double>(a, values, vectors);
}

void eigh_dispatch(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput* vectors, char uplo,
                   const char* op) {
    if (!is_real_lapack_type(a.dtype)) detail::unsupported(op);
    detail::require_lapack_outside_pool_task(op);
    detail::check_square(a, op);
    detail::check_extents(a);
    check_uplo(uplo, op);
    detail::check_output(values, a.dtype, a.rows, op);
    if (vectors) detail::check_output(*vectors, a.dtype, a.rows, a.cols, op);
    if (a.rows == 0) return;
    if (a.dtype == DataType::Float32) return eigh_typed<float>(a, values, vectors, uplo);
    eigh_typed<double>(a, values, vectors, uplo);
}
}  // namespace

void eig(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput& vectors) {
    eig_dispatch(a, values, &vectors, "eig");
}
void eigvals(const MatrixOperand& a, const VectorOutput& values) { eig_dispatch(a, values, nullptr, "eigvals"); }
void eigh(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput& vectors, char uplo) {
    eigh_dispatch(a, values, &vectors, uplo, "eigh");
}
void eigvalsh(const MatrixOperand& a, const VectorOutput& values, char uplo) {
    eigh_dispatch(a, values, nullptr, uplo, "eigvalsh");
}

}  // namespace quorvane::core::linalg

// The routines of the module-level solvers (lapack_routines.hpp): one overload per type, each a
// plain forward to LAPACKE.
namespace quorvane::core::linalg::lapack {
namespace {
auto* lc(cfloat* p) { return reinterpret_cast<lapack_complex_float*>(p); }
auto* lc(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }
auto* lc(const cfloat* p) { return reinterpret_cast<const lapack_complex_float*>(p); }
auto* lc(const cdouble* p) { return reinterpret_cast<const lapack_complex_double*>(p); }
float* lc(float* p) { return p; }
double* lc(double* p) { return p; }
const float* lc(const float* p) { return p; }
const double* lc(const double* p) { return p; }

template <class R>
void join_parts(int n, const R* wr, const R* wi, std::complex<R>* w) {
    for (int j = 0; j < n; ++j) w[j] = std::complex<R>(wr[j], wi[j]);
}
}  // namespace

constexpr int kColMajor = LAPACK_COL_MAJOR;

#define QUORVANE_LAPACK_DEFINE(C, R, p, q)                                                                    \
    int potrf(int n, C* a, int lda) { return LAPACKE_##p##potrf(kColMajor, 'L', n, lc(a), lda); }           \
    int geqrf(int m, int n, C* a, int lda, C* tau) {                                                          \
        return LAPACKE_##p##geqrf(kColMajor, m, n, lc(a), lda, lc(tau));                                      \
    }                                                                                                         \
    int form_q(int m, int n, int k, C* a, int lda, const C* tau) {                                            \
        return LAPACKE_##p##q(kColMajor, m, n, k, lc(a), lda, lc(tau));                                       \
    }                                                                                                         \
    /* The _work form: no NaN scan before LAPACK (see getrf above). */                                     \
    int getrf(int m, int n, C* a, int lda, int* ipiv) {                                                       \
        return LAPACKE_##p##getrf_work(kColMajor, m, n, lc(a), lda, ipiv);                                    \
    }                                                                                                         \
    int gesdd_thin(int m, int n, C* a, int lda, R* s, C* u, int ldu, C* vt, int ldvt) {                      \
        return LAPACKE_##p##gesdd(kColMajor, 'S', m, n, lc(a), lda, s, lc(u), ldu, lc(vt), ldvt);             \
    }                                                                                                         \
    int gesv(int n, int nrhs, C* a, int lda, int* ipiv, C* b, int ldb) {                                      \
        return LAPACKE_##p##gesv(kColMajor, n, nrhs, lc(a), lda, ipiv, lc(b), ldb);                           \
    }

QUORVANE_LAPACK_DEFINE(float, float, s, orgqr)
QUORVANE_LAPACK_DEFINE(double, double, d, orgqr)
QUORVANE_LAPACK_DEFINE(cfloat, float, c, ungqr)
QUORVANE_LAPACK_DEFINE(cdouble, double, z, ungqr)
#undef QUORVANE_LAPACK_DEFINE

int geev_values(int n, float* a, std::complex<float>* w) {
    std::vector<float> wr(n), wi(n);
    const int info = LAPACKE_sgeev(kColMajor, 'N', 'N', n, a, n, wr.data(), wi.data(), nullptr, 1, nullptr, 1);
    if (info == 0) join_parts(n, wr.data(), wi.data(), w);
    return info;
}
int geev_values(int n, double* a, std::complex<double>* w) {
    std::vector<double> wr(n), wi(n);
    const int info = LAPACKE_dgeev(kColMajor, 'N', 'N', n, a, n, wr.data(), wi.data(), nullptr, 1, nullptr, 1);
    if (info == 0) join_parts(n, wr.data(), wi.data(), w);
    return info;
}

#define QUORVANE_LAPACK_DEFINE_COMPLEX(C, R, p)                                                               \
    int geev(char jobvr, int n, C* a, C* w, C* vr) {                                                          \
        return LAPACKE_##p##geev(kColMajor, 'N', jobvr, n, lc(a), n, lc(w), nullptr, 1, lc(vr),               \
                                 jobvr == 'V' ? n : 1);                                                       \
    }                                                                                                         \
    int geev_values(int n, C* a, C* w) { return geev('N', n, a, w, nullptr); }                                \
    int heevd(char jobz, int n, C* a, R* w) { return LAPACKE_##p##heevd(kColMajor, jobz, 'L', n, lc(a), n, w); } \
    int heevr_index(char jobz, int n, C* a, int il, int iu, int* found, R* w, C* z, int ldz) {                \
        std::vector<int> support(2 * static_cast<size_t>(n > 0 ? n : 1));                                     \
        return LAPACKE_##p##heevr(kColMajor, jobz, 'I', 'L', n, lc(a), n, R(0), R(0), il, iu, R(0), found, w,  \
                                  lc(z), ldz, support.data());                                                \
    }

QUORVANE_LAPACK_DEFINE_COMPLEX(cfloat, float, c)
QUORVANE_LAPACK_DEFINE_COMPLEX(cdouble, double, z)
#undef QUORVANE_LAPACK_DEFINE_COMPLEX

}  // namespace quorvane::core::linalg::lapack
