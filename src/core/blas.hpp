#pragma once
// The core's BLAS and LAPACK: OpenBLAS as PyPI's scipy-openblas32 ships it. A current release
// matters: an older one picks its kernels from a list of processor models it knows and falls
// back to generic SSE3 kernels on newer ones (Debian's 0.3.21 does so on recent Xeons, at half
// the speed of eigh and a fraction of GEMM's). Its symbols carry a scipy_ prefix, so it lives
// beside the other OpenBLAS builds a process may hold (NumPy's, SciPy's) without either taking
// the other's calls; ARPACK is linked onto the same names (scripts/arpack_blas_names.cmake).
// The names the core calls are mapped here; this is the one header that includes cblas.h and
// lapacke.h. Written for the 0.3 series, LP64 (32-bit int sizes): pyproject.toml and
// requirements-dev.txt keep scipy-openblas32 below 0.4, constraints.txt pins the release tested.
#include <cblas.h>
#include <lapacke.h>

#define openblas_set_num_threads scipy_openblas_set_num_threads
#define openblas_get_num_threads scipy_openblas_get_num_threads
#define openblas_get_corename scipy_openblas_get_corename
#define openblas_get_config scipy_openblas_get_config

#define cblas_sgemm scipy_cblas_sgemm
#define cblas_dgemm scipy_cblas_dgemm
#define cblas_cgemm scipy_cblas_cgemm
#define cblas_zgemm scipy_cblas_zgemm
#define cblas_dgemv scipy_cblas_dgemv
#define cblas_zgemv scipy_cblas_zgemv
// The updates of the blocked factorisations (blas_packing.cpp).
#define cblas_strsm scipy_cblas_strsm
#define cblas_dtrsm scipy_cblas_dtrsm
#define cblas_ctrsm scipy_cblas_ctrsm
#define cblas_ztrsm scipy_cblas_ztrsm
#define cblas_ssyrk scipy_cblas_ssyrk
#define cblas_dsyrk scipy_cblas_dsyrk
#define cblas_cherk scipy_cblas_cherk
#define cblas_zherk scipy_cblas_zherk

// The LAPACK routines of the core (lapack_routines.hpp), each through its LAPACKE _work form.
#define LAPACKE_spotrf_work scipy_LAPACKE_spotrf_work
#define LAPACKE_dpotrf_work scipy_LAPACKE_dpotrf_work
#define LAPACKE_cpotrf_work scipy_LAPACKE_cpotrf_work
#define LAPACKE_zpotrf_work scipy_LAPACKE_zpotrf_work
#define LAPACKE_sgeqrf_work scipy_LAPACKE_sgeqrf_work
#define LAPACKE_dgeqrf_work scipy_LAPACKE_dgeqrf_work
#define LAPACKE_cgeqrf_work scipy_LAPACKE_cgeqrf_work
#define LAPACKE_zgeqrf_work scipy_LAPACKE_zgeqrf_work
#define LAPACKE_sgetrf_work scipy_LAPACKE_sgetrf_work
#define LAPACKE_dgetrf_work scipy_LAPACKE_dgetrf_work
#define LAPACKE_cgetrf_work scipy_LAPACKE_cgetrf_work
#define LAPACKE_zgetrf_work scipy_LAPACKE_zgetrf_work
#define LAPACKE_sgetri_work scipy_LAPACKE_sgetri_work
#define LAPACKE_dgetri_work scipy_LAPACKE_dgetri_work
#define LAPACKE_cgetri_work scipy_LAPACKE_cgetri_work
#define LAPACKE_zgetri_work scipy_LAPACKE_zgetri_work
#define LAPACKE_sgesdd_work scipy_LAPACKE_sgesdd_work
#define LAPACKE_dgesdd_work scipy_LAPACKE_dgesdd_work
#define LAPACKE_cgesdd_work scipy_LAPACKE_cgesdd_work
#define LAPACKE_zgesdd_work scipy_LAPACKE_zgesdd_work
#define LAPACKE_slaswp_work scipy_LAPACKE_slaswp_work
#define LAPACKE_dlaswp_work scipy_LAPACKE_dlaswp_work
#define LAPACKE_claswp_work scipy_LAPACKE_claswp_work
#define LAPACKE_zlaswp_work scipy_LAPACKE_zlaswp_work
#define LAPACKE_sgetrs_work scipy_LAPACKE_sgetrs_work
#define LAPACKE_dgetrs_work scipy_LAPACKE_dgetrs_work
#define LAPACKE_cgetrs_work scipy_LAPACKE_cgetrs_work
#define LAPACKE_zgetrs_work scipy_LAPACKE_zgetrs_work
#define LAPACKE_sgesv_work scipy_LAPACKE_sgesv_work
#define LAPACKE_dgesv_work scipy_LAPACKE_dgesv_work
#define LAPACKE_cgesv_work scipy_LAPACKE_cgesv_work
#define LAPACKE_zgesv_work scipy_LAPACKE_zgesv_work
#define LAPACKE_sgeev_work scipy_LAPACKE_sgeev_work
#define LAPACKE_dgeev_work scipy_LAPACKE_dgeev_work
#define LAPACKE_cgeev_work scipy_LAPACKE_cgeev_work
#define LAPACKE_zgeev_work scipy_LAPACKE_zgeev_work
#define LAPACKE_sorgqr_work scipy_LAPACKE_sorgqr_work
#define LAPACKE_dorgqr_work scipy_LAPACKE_dorgqr_work
#define LAPACKE_cungqr_work scipy_LAPACKE_cungqr_work
#define LAPACKE_zungqr_work scipy_LAPACKE_zungqr_work
#define LAPACKE_ssyevd_work scipy_LAPACKE_ssyevd_work
#define LAPACKE_dsyevd_work scipy_LAPACKE_dsyevd_work
#define LAPACKE_cheevd_work scipy_LAPACKE_cheevd_work
#define LAPACKE_zheevd_work scipy_LAPACKE_zheevd_work
#define LAPACKE_cheevr_work scipy_LAPACKE_cheevr_work
#define LAPACKE_zheevr_work scipy_LAPACKE_zheevr_work
// The random draws ARPACK's restart vectors are made from (src/core/arnoldi.cpp).
#define LAPACKE_dlarnv_work scipy_LAPACKE_dlarnv_work
#define LAPACKE_zlarnv_work scipy_LAPACKE_zlarnv_work
// The plain forms bench/linalg_kernels.cpp runs as its peer.
#define LAPACKE_dgetrf scipy_LAPACKE_dgetrf
#define LAPACKE_dgetri scipy_LAPACKE_dgetri
#define LAPACKE_dsyevd scipy_LAPACKE_dsyevd

#include <complex>

namespace quorvane::core::linalg::lapack {
// LAPACKE's complex types for ours (the same layout); real pointers pass as they are.
inline auto* lc(std::complex<float>* p) { return reinterpret_cast<lapack_complex_float*>(p); }
inline auto* lc(std::complex<double>* p) { return reinterpret_cast<lapack_complex_double*>(p); }
inline auto* lc(const std::complex<float>* p) { return reinterpret_cast<const lapack_complex_float*>(p); }
inline auto* lc(const std::complex<double>* p) { return reinterpret_cast<const lapack_complex_double*>(p); }
inline float* lc(float* p) { return p; }
inline double* lc(double* p) { return p; }
inline const float* lc(const float* p) { return p; }
inline const double* lc(const double* p) { return p; }
}  // namespace quorvane::core::linalg::lapack
