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

// The routines the solvers call for each of s, d, c, z (the macros in linalg_lapack.cpp paste
// the type letter in front of the routine's name).
#define LAPACKE_spotrf scipy_LAPACKE_spotrf
#define LAPACKE_dpotrf scipy_LAPACKE_dpotrf
#define LAPACKE_cpotrf scipy_LAPACKE_cpotrf
#define LAPACKE_zpotrf scipy_LAPACKE_zpotrf
#define LAPACKE_sgeqrf scipy_LAPACKE_sgeqrf
#define LAPACKE_dgeqrf scipy_LAPACKE_dgeqrf
#define LAPACKE_cgeqrf scipy_LAPACKE_cgeqrf
#define LAPACKE_zgeqrf scipy_LAPACKE_zgeqrf
#define LAPACKE_sorgqr scipy_LAPACKE_sorgqr
#define LAPACKE_dorgqr scipy_LAPACKE_dorgqr
#define LAPACKE_cungqr scipy_LAPACKE_cungqr
#define LAPACKE_zungqr scipy_LAPACKE_zungqr
#define LAPACKE_sgetrf_work scipy_LAPACKE_sgetrf_work
#define LAPACKE_dgetrf_work scipy_LAPACKE_dgetrf_work
#define LAPACKE_cgetrf_work scipy_LAPACKE_cgetrf_work
#define LAPACKE_zgetrf_work scipy_LAPACKE_zgetrf_work
#define LAPACKE_dgetrf scipy_LAPACKE_dgetrf
#define LAPACKE_sgetri_work scipy_LAPACKE_sgetri_work
#define LAPACKE_dgetri_work scipy_LAPACKE_dgetri_work
#define LAPACKE_dgetri scipy_LAPACKE_dgetri
#define LAPACKE_sgesdd scipy_LAPACKE_sgesdd
#define LAPACKE_dgesdd scipy_LAPACKE_dgesdd
#define LAPACKE_cgesdd scipy_LAPACKE_cgesdd
#define LAPACKE_zgesdd scipy_LAPACKE_zgesdd
#define LAPACKE_sgesv scipy_LAPACKE_sgesv
#define LAPACKE_dgesv scipy_LAPACKE_dgesv
#define LAPACKE_cgesv scipy_LAPACKE_cgesv
#define LAPACKE_zgesv scipy_LAPACKE_zgesv
#define LAPACKE_sgeev scipy_LAPACKE_sgeev
#define LAPACKE_dgeev scipy_LAPACKE_dgeev
#define LAPACKE_cgeev scipy_LAPACKE_cgeev
#define LAPACKE_zgeev scipy_LAPACKE_zgeev
#define LAPACKE_ssyevd scipy_LAPACKE_ssyevd
#define LAPACKE_dsyevd scipy_LAPACKE_dsyevd
#define LAPACKE_cheevd scipy_LAPACKE_cheevd
#define LAPACKE_zheevd scipy_LAPACKE_zheevd
#define LAPACKE_cheevr scipy_LAPACKE_cheevr
#define LAPACKE_zheevr scipy_LAPACKE_zheevr
