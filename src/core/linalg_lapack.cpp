// Inverse and eigen-solvers of the compute device, and the one family of LAPACK routines
// (lapack_routines.hpp) they and the solvers of any matrix class call.
//
// LAPACK overwrites its input, so every operand is first packed (scalar and conjugation
// applied) into a buffer of our own; that copy is also what makes aliased outputs safe.
#include "blas.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "blas_packing.hpp"
#include "lapack_routines.hpp"
#include "linalg_detail.hpp"
#include "logical_rows.hpp"
#include "quorvane/core/interruption.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/matrix_scalar.hpp"

namespace quorvane::core::linalg {
namespace {

using detail::Strides;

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
    std::vector<int> pivots(n);
    const int order = detail::blas_extent(n), lda = detail::blas_extent(ld);
    int info = lapack::getrf(order, order, buffer, lda, pivots.data());
    lapack::check_arguments(info, "getrf");
    if (info == 0) info = lapack::getri(order, buffer, lda, pivots.data());
    lapack::check_arguments(info, "getri");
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
    const int info =
        lapack::heevd(vectors ? 'V' : 'N', uplo, detail::blas_extent(n), buffer, detail::blas_extent(ld), w.get());
    lapack::check_arguments(info, "syevd");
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
    const int order = detail::blas_extent(n);
    std::vector<T> work(n * n);
    detail::pack_scaled(a, work.data(), Strides{1, n});
    std::vector<C> w(n), z(vectors ? n * n : 0);
    const int info = lapack::geev(order, work.data(), order, w.data(), vectors ? z.data() : nullptr, order);
    lapack::check_arguments(info, "geev");
    if (info > 0) throw std::runtime_error("eig: the eigenvalue algorithm did not converge");
    copy_out(w.data(), n, values);
    if (vectors) copy_out_column_major(z.data(), n, *vectors);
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
    detail::lapack_count(lapack::heevd_workspace(a.rows, vectors != nullptr, false), std::string(op) + ": syevd's workspace");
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

// --- NaN and infinity -------------------------------------------------------------------------

namespace {

template <class V>
bool finite(const V& v) {
    if constexpr (detail::is_complex_v<V>) return std::isfinite(v.real()) && std::isfinite(v.imag());
    else return std::isfinite(v);
}

// The columns [first, end) of row i, within [j0, j1), that belong to the part.
std::pair<uint64_t, uint64_t> part_columns(Part part, uint64_t i, uint64_t j0, uint64_t j1) {
    switch (part) {
        case Part::All: return {j0, j1};
        case Part::Lower: return {j0, std::clamp(i + 1, j0, j1)};
        case Part::Upper: return {std::clamp(i, j0, j1), j1};
        case Part::Diagonal: return i >= j0 && i < j1 ? std::pair{i, i + 1} : std::pair{j0, j0};
    }
    return {j0, j1};
}

// The columns [first, end) whose tiles hold an element of the part in the rows [i0, i1), both
// starts on the tile grid. Bounding the column loop, rather than testing every tile, keeps a
// diagonal or triangle check linear in the tiles it reads.
std::pair<uint64_t, uint64_t> part_tile_columns(Part part, uint64_t i0, uint64_t i1, uint64_t cols) {
    const uint64_t first = part == Part::Upper || part == Part::Diagonal ? std::min(i0, cols) : 0;
    const uint64_t end = part == Part::Lower || part == Part::Diagonal ? std::min(i1, cols) : cols;
    return {first, end};
}

// The layouts that keep at most one value a row, on the diagonal: a diagonal matrix its n
// values, an identity none (its diagonal reads one value throughout). Every position off the
// diagonal reads what an unstored zero reads, so one such position of the part stands for all.
template <class V>
bool diagonal_layout_finite(const elementwise::LogicalRows& reader, Part part) {
    const uint64_t rows = reader.rows(), cols = reader.cols();
    const auto finite_at = [&](uint64_t i, uint64_t j) {
        V value;
        reader.load(i, j, 1, 1, &value, 1);
        return finite(value);
    };
    const bool below = rows > 1 && cols > 0 && (part == Part::All || part == Part::Lower);
    const bool above = cols > 1 && rows > 0 && (part == Part::All || part == Part::Upper);
    if ((below && !finite_at(1, 0)) || (above && !finite_at(0, 1))) return false;
    const uint64_t diagonal = std::min(rows, cols);
    bool ok = true;
    reader.for_each_diagonal<V>(reader.view().layout == StorageLayout::Identity ? std::min<uint64_t>(diagonal, 1) : diagonal,
                                [&](const V& value) { return ok = finite(value); });
    return ok;
}

// The bit layouts read one of two values at every position, what a 0 bit and a 1 bit read under
// the class's scalar rule, so those two stand for all. Under that rule (Re(s)·v − Im(s)·0) they
// are NaN or infinite together, as soon as either part of the scalar is, so refusing on either
// never refuses a matrix that holds only the other.
bool bit_layout_finite(const elementwise::LogicalRows& reader) {
    if (reader.rows() == 0 || reader.cols() == 0) return true;
    const StorageView& view = reader.view();
    const auto rule = kernels::scalar_rule(view.layout);
    return std::isfinite(quorvane::detail::logical_real(rule, 0.0, view.scalar)) &&
           std::isfinite(quorvane::detail::logical_real(rule, 1.0, view.scalar));
}

// Tile by tile through the storage class's own reader; tiles wholly outside the part are not
// read, and a layout that stores only a diagonal is read there alone.
template <class V>
bool all_finite(const MatrixBase& a, Part part, elementwise::ComputeType type) {
    using elementwise::kTileEdge;
    const elementwise::LogicalRows reader(a, type);
    const StorageLayout layout = reader.view().layout;
    if (layout == StorageLayout::Diagonal || layout == StorageLayout::Identity) return diagonal_layout_finite<V>(reader, part);
    if (layout == StorageLayout::Bits || layout == StorageLayout::BitTriangle) return bit_layout_finite(reader);
    std::vector<V> tile(elementwise::kTileValues);
    const uint64_t rows = a.rows(), cols = a.cols();
    for (uint64_t i0 = 0; i0 < rows; i0 += kTileEdge) {
        const uint64_t nr = std::min(kTileEdge, rows - i0);
        const auto [first_column, end_column] = part_tile_columns(part, i0, i0 + nr, cols);
        for (uint64_t j0 = first_column; j0 < end_column; j0 += kTileEdge) {
            interruption_point();
            const uint64_t nc = std::min(kTileEdge, cols - j0);
            reader.load(i0, j0, nr, nc, tile.data());
            // Branch-free over each row's run, so that the loop vectorises.
            bool ok = true;
            for (uint64_t r = 0; r < nr; ++r) {
                const auto [first, end] = part_columns(part, i0 + r, j0, j0 + nc);
                const V* row = tile.data() + r * kTileEdge - j0;
                for (uint64_t j = first; j < end; ++j) ok &= finite(row[j]);
            }
            if (!ok) return false;
        }
    }
    return true;
}

}  // namespace

void require_finite(const MatrixBase& a, Part part, const char* op) {
    const bool ok = is_complex(a.get_data_type())
                        ? all_finite<std::complex<double>>(a, part, elementwise::ComputeType::Complex)
                        : all_finite<double>(a, part, elementwise::ComputeType::Double);
    if (!ok) throw std::invalid_argument(std::string(op) + ": the input must not contain NaN or infinity");
}

}  // namespace quorvane::core::linalg

// The family of lapack_routines.hpp: templates over the LAPACKE _work routine of each type.
namespace quorvane::core::linalg::lapack {
namespace {

constexpr int kColMajor = LAPACK_COL_MAJOR;

// A workspace length as a query wrote it: a value of the element type, which in single
// precision may lie an ulp below the length meant.
template <class T>
int queried_length(T value, const char* routine) {
    double length = static_cast<double>(std::real(value));
    if constexpr (sizeof(std::real(value)) == sizeof(float)) length = std::nextafter(static_cast<float>(length), INFINITY);
    const uint64_t count = length >= 0.0 && length < 1e19 ? static_cast<uint64_t>(std::ceil(length)) : ~uint64_t{0};
    return std::max(1, detail::lapack_count(count, std::string(routine) + "'s workspace"));
}
int queried_length(int value, const char* routine) {
    return std::max(1, detail::lapack_count(value >= 0 ? static_cast<uint64_t>(value) : ~uint64_t{0},
                                            std::string(routine) + "'s workspace"));
}

// Runs `call(work, lwork)` as a workspace query, then with the workspace it asked for.
template <class C, class Call>
int with_workspace(const char* routine, Call call) {
    C query{};
    const int info = call(&query, -1);
    if (info != 0) return info;
    std::vector<C> work(queried_length(query, routine));
    return call(work.data(), static_cast<int>(work.size()));
}

uint64_t order_of(int n) { return static_cast<uint64_t>(std::max(1, n)); }

template <class C, class F>
int geqrf_with(F f, int m, int n, C* a, int lda, C* tau) {
    return with_workspace<C>("geqrf", [&](C* work, int lwork) {
        return f(kColMajor, m, n, lc(a), lda, lc(tau), lc(work), lwork);
    });
}

template <class C, class F>
int form_q_with(F f, int m, int n, int k, C* a, int lda, const C* tau) {
    return with_workspace<C>("orgqr", [&](C* work, int lwork) {
        return f(kColMajor, m, n, k, lc(a), lda, lc(tau), lc(work), lwork);
    });
}

template <class C, class F>
int getri_with(F f, int n, C* a, int lda, const int* ipiv) {
    return with_workspace<C>("getri", [&](C* work, int lwork) {
        return f(kColMajor, n, lc(a), lda, ipiv, lc(work), lwork);
    });
}

template <class R, class F>
int real_gesdd(F f, int m, int n, R* a, int lda, R* s, R* u, int ldu, R* vt, int ldvt) {
    std::vector<int> iwork(8 * order_of(std::min(m, n)));
    return with_workspace<R>("gesdd", [&](R* work, int lwork) {
        return f(kColMajor, 'S', m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, iwork.data());
    });
}

template <class C, class F>
int complex_gesdd(F f, int m, int n, C* a, int lda, typename C::value_type* s, C* u, int ldu, C* vt, int ldvt) {
    const uint64_t k = order_of(std::min(m, n)), larger = order_of(std::max(m, n));
    // LAPACK's stated minimum for jobz 'S'; it answers no query for this one.
    std::vector<typename C::value_type> rwork(k * std::max(5 * k + 7, 2 * larger + 2 * k + 1));
    std::vector<int> iwork(8 * k);
    return with_workspace<C>("gesdd", [&](C* work, int lwork) {
        return f(kColMajor, 'S', m, n, lc(a), lda, s, lc(u), ldu, lc(vt), ldvt, lc(work), lwork, rwork.data(),
                 iwork.data());
    });
}

// Real geev gives a complex pair's vector as two consecutive columns (re, im), for the value with
// positive imaginary part; its partner's vector is the conjugate.
template <class R, class F>
int real_geev(F f, int n, R* a, int lda, std::complex<R>* w, std::complex<R>* vr, int ldvr) {
    using C = std::complex<R>;
    const uint64_t order = order_of(n);
    std::vector<R> wr(order), wi(order), v(vr ? order * order : 1);
    const int ldv = vr ? static_cast<int>(order) : 1;
    const int info = with_workspace<R>("geev", [&](R* work, int lwork) {
        return f(kColMajor, 'N', vr ? 'V' : 'N', n, a, lda, wr.data(), wi.data(), nullptr, 1, v.data(), ldv, work,
                 lwork);
    });
    if (info != 0) return info;
    const uint64_t count = static_cast<uint64_t>(n), ld = static_cast<uint64_t>(ldvr);
    for (uint64_t j = 0; j < count; ++j) w[j] = C(wr[j], wi[j]);
    if (!vr) return 0;
    for (uint64_t j = 0; j < count; ++j) {
        const R* re = v.data() + j * order;
        if (wi[j] == R(0) || j + 1 == count) {
            for (uint64_t i = 0; i < count; ++i) vr[j * ld + i] = C(re[i], 0);
            continue;
        }
        const R* im = re + order;
        for (uint64_t i = 0; i < count; ++i) {
            vr[j * ld + i] = C(re[i], im[i]);
            vr[(j + 1) * ld + i] = C(re[i], -im[i]);
        }
        ++j;
    }
    return 0;
}

template <class C, class F>
int complex_geev(F f, int n, C* a, int lda, C* w, C* vr, int ldvr) {
    std::vector<typename C::value_type> rwork(2 * order_of(n));
    return with_workspace<C>("geev", [&](C* work, int lwork) {
        return f(kColMajor, 'N', vr ? 'V' : 'N', n, lc(a), lda, lc(w), nullptr, 1, lc(vr), vr ? ldvr : 1, lc(work),
                 lwork, rwork.data());
    });
}

// The reduction to tridiagonal form keeps one vector of the order per BLAS thread in the
// calling thread's packing buffer (blas_packing.hpp): where that many do not fit, it runs on as
// many threads as do.
template <class C>
std::optional<ThreadPool::BlasThreadCap> reduction_thread_cap(int n) {
    const uint64_t most = tridiagonal_reduction_threads(order_of(n), sizeof(C));
    if (most >= static_cast<uint64_t>(blas_threads())) return std::nullopt;
    return std::optional<ThreadPool::BlasThreadCap>(std::in_place, most);
}

template <class R, class F>
int real_heevd(F f, char jobz, char uplo, int n, R* a, int lda, R* w) {
    const auto cap = reduction_thread_cap<R>(n);
    R query = 0;
    int iquery = 0;
    int info = f(kColMajor, jobz, uplo, n, a, lda, w, &query, -1, &iquery, -1);
    if (info != 0) return info;
    std::vector<R> work(queried_length(query, "syevd"));
    std::vector<int> iwork(queried_length(iquery, "syevd"));
    return f(kColMajor, jobz, uplo, n, a, lda, w, work.data(), static_cast<int>(work.size()), iwork.data(),
             static_cast<int>(iwork.size()));
}

template <class C, class F>
int complex_heevd(F f, char jobz, char uplo, int n, C* a, int lda, typename C::value_type* w) {
    using R = typename C::value_type;
    const auto cap = reduction_thread_cap<C>(n);
    C query{};
    R rquery = 0;
    int iquery = 0;
    int info = f(kColMajor, jobz, uplo, n, lc(a), lda, w, lc(&query), -1, &rquery, -1, &iquery, -1);
    if (info != 0) return info;
    std::vector<C> work(queried_length(query, "heevd"));
    std::vector<R> rwork(queried_length(rquery, "heevd"));
    std::vector<int> iwork(queried_length(iquery, "heevd"));
    return f(kColMajor, jobz, uplo, n, lc(a), lda, w, lc(work.data()), static_cast<int>(work.size()), rwork.data(),
             static_cast<int>(rwork.size()), iwork.data(), static_cast<int>(iwork.size()));
}

template <class C, class F>
int heevr_with(F f, char jobz, int n, C* a, int lda, int il, int iu, int* found, typename C::value_type* w, C* z,
               int ldz) {
    using R = typename C::value_type;
    const auto cap = reduction_thread_cap<C>(n);
    std::vector<int> support(2 * order_of(n));
    const auto call = [&](C* work, int lwork, R* rwork, int lrwork, int* iwork, int liwork) {
        return f(kColMajor, jobz, 'I', 'L', n, lc(a), lda, R(0), R(0), il, iu, R(0), found, w, lc(z), ldz,
                 support.data(), lc(work), lwork, rwork, lrwork, iwork, liwork);
    };
    C query{};
    R rquery = 0;
    int iquery = 0;
    const int info = call(&query, -1, &rquery, -1, &iquery, -1);
    if (info != 0) return info;
    std::vector<C> work(queried_length(query, "heevr"));
    std::vector<R> rwork(queried_length(rquery, "heevr"));
    std::vector<int> iwork(queried_length(iquery, "heevr"));
    return call(work.data(), static_cast<int>(work.size()), rwork.data(), static_cast<int>(rwork.size()),
                iwork.data(), static_cast<int>(iwork.size()));
}

}  // namespace

#define QUORVANE_LAPACK_DEFINE(C, R, p, form_q_routine, kind)                                                 \
    int geqrf(int m, int n, C* a, int lda, C* tau) { return geqrf_with(&LAPACKE_##p##geqrf_work, m, n, a, lda, tau); } \
    int form_q(int m, int n, int k, C* a, int lda, const C* tau) {                                            \
        return form_q_with(&form_q_routine, m, n, k, a, lda, tau);                                            \
    }                                                                                                         \
    int getri(int n, C* a, int lda, const int* ipiv) { return getri_with(&LAPACKE_##p##getri_work, n, a, lda, ipiv); } \
    int gesdd_thin(int m, int n, C* a, int lda, R* s, C* u, int ldu, C* vt, int ldvt) {                      \
        return kind##_gesdd(&LAPACKE_##p##gesdd_work, m, n, a, lda, s, u, ldu, vt, ldvt);                     \
    }                                                                                                         \
    int geev(int n, C* a, int lda, std::complex<R>* w, std::complex<R>* vr, int ldvr) {                       \
        return kind##_geev(&LAPACKE_##p##geev_work, n, a, lda, w, vr, ldvr);                                  \
    }

QUORVANE_LAPACK_DEFINE(float, float, s, LAPACKE_sorgqr_work, real)
QUORVANE_LAPACK_DEFINE(double, double, d, LAPACKE_dorgqr_work, real)
QUORVANE_LAPACK_DEFINE(cfloat, float, c, LAPACKE_cungqr_work, complex)
QUORVANE_LAPACK_DEFINE(cdouble, double, z, LAPACKE_zungqr_work, complex)
#undef QUORVANE_LAPACK_DEFINE

int heevd(char jobz, char uplo, int n, float* a, int lda, float* w) {
    return real_heevd(&LAPACKE_ssyevd_work, jobz, uplo, n, a, lda, w);
}
int heevd(char jobz, char uplo, int n, double* a, int lda, double* w) {
    return real_heevd(&LAPACKE_dsyevd_work, jobz, uplo, n, a, lda, w);
}
int heevd(char jobz, char uplo, int n, cfloat* a, int lda, float* w) {
    return complex_heevd(&LAPACKE_cheevd_work, jobz, uplo, n, a, lda, w);
}
int heevd(char jobz, char uplo, int n, cdouble* a, int lda, double* w) {
    return complex_heevd(&LAPACKE_zheevd_work, jobz, uplo, n, a, lda, w);
}

int heevr_index(char jobz, int n, cfloat* a, int lda, int il, int iu, int* found, float* w, cfloat* z, int ldz) {
    return heevr_with(&LAPACKE_cheevr_work, jobz, n, a, lda, il, iu, found, w, z, ldz);
}
int heevr_index(char jobz, int n, cdouble* a, int lda, int il, int iu, int* found, double* w, cdouble* z, int ldz) {
    return heevr_with(&LAPACKE_zheevr_work, jobz, n, a, lda, il, iu, found, w, z, ldz);
}

// gesdd, jobz 'S', k = min(m, n): real work 4k² + 7k + max(m, n), iwork 8k; complex work
// k² + 2k + max(m, n), rwork k·max(5k + 7, 2·max(m, n) + 2k + 1).
uint64_t gesdd_workspace(uint64_t m, uint64_t n, bool complex) {
    const uint64_t k = std::min(m, n), larger = std::max(m, n);
    if (!complex) return std::max(detail::quadratic_count(k, 4, 7, larger), 8 * k);
    const uint64_t rwork = std::max(detail::quadratic_count(k, 5, 7, 0), detail::quadratic_count(k, 2, 1 + 2 * larger, 0));
    return std::max(detail::quadratic_count(k, 1, 2, larger), rwork);
}

// syevd with vectors: work 2n² + 6n + 1; heevd: work n² + 2n, rwork 2n² + 5n + 1; iwork 5n + 3.
// Without vectors all of them are linear.
uint64_t heevd_workspace(uint64_t n, bool vectors, bool complex) {
    if (!vectors) return detail::quadratic_count(n, 0, 2, 3);
    return complex ? detail::quadratic_count(n, 2, 5, 1) : detail::quadratic_count(n, 2, 6, 1);
}

}  // namespace quorvane::core::linalg::lapack
