// Matrix products over strided views: one BLAS call per product, operands addressed in place.
#include "blas.hpp"

#include <Eigen/Core>

#include <cmath>
#include <vector>

#include "linalg_detail.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/lazy_scalar.hpp"

namespace quorvane::core::linalg {
namespace {

using detail::Strides;

// Thin overloads so one template drives all four BLAS element types; beta is always 0.
void blas_gemm(CBLAS_ORDER o, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, float alpha,
               const float* a, blasint lda, const float* b, blasint ldb, float* c, blasint ldc) {
    cblas_sgemm(o, ta, tb, m, n, k, alpha, a, lda, b, ldb, 0.0f, c, ldc);
}
void blas_gemm(CBLAS_ORDER o, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k, double alpha,
               const double* a, blasint lda, const double* b, blasint ldb, double* c, blasint ldc) {
    cblas_dgemm(o, ta, tb, m, n, k, alpha, a, lda, b, ldb, 0.0, c, ldc);
}
template <class R>
void blas_gemm(CBLAS_ORDER o, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
               std::complex<R> alpha, const std::complex<R>* a, blasint lda, const std::complex<R>* b, blasint ldb,
               std::complex<R>* c, blasint ldc) {
    const std::complex<R> beta{};
    if constexpr (std::is_same_v<R, float>) {
        cblas_cgemm(o, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
    } else {
        cblas_zgemm(o, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
    }
}

template <class T>
T conj_of(const T& v) {
    if constexpr (detail::is_complex_v<T>) {
        return std::conj(v);
    } else {
        return v;
    }
}

// How BLAS should read one operand in the chosen layout.
template <class T>
struct BlasOperand {
    const T* data;
    blasint ld;
    CBLAS_TRANSPOSE trans;
};

// A stored row-major matrix reads as its transpose in column-major order, so each layout has
// one flag for "stored as logical" and one for "stored transposed". Conjugation folds into
// ConjTrans; conjugation without a transpose has no BLAS flag and is packed instead.
template <class T>
BlasOperand<T> blas_operand(const MatrixOperand& m, CBLAS_ORDER order, std::vector<T>& packed) {
    const bool reads_transposed = (order == CblasRowMajor) == m.transposed;
    const bool conj = detail::is_complex_v<T> && m.conjugated;
    if (!conj || reads_transposed) {
        const CBLAS_TRANSPOSE t = !reads_transposed ? CblasNoTrans : (conj ? CblasConjTrans : CblasTrans);
        return {static_cast<const T*>(m.data), detail::blas_extent(std::max<uint64_t>(m.row_stride, 1)), t};
    }
    packed.resize(m.rows * m.cols);
    const T* src = static_cast<const T*>(m.data);
    detail::strided_copy(m.rows, m.cols, src, detail::logical_strides(m.row_stride, m.transposed), packed.data(),
                         Strides{m.cols, 1}, [](const T& v) { return conj_of(v); });
    // Packed row-major logical: plain in row-major order, transposed in column-major order.
    return {packed.data(), detail::blas_extent(std::max<uint64_t>(m.cols, 1)),
            order == CblasRowMajor ? CblasNoTrans : CblasTrans};
}

// The scalars of both operands as one factor of the product, in the compute type W.
template <class W>
W alpha_of(const MatrixOperand& a, const MatrixOperand& b) {
    return static_cast<W>(detail::effective_scalar<W>(a) * detail::effective_scalar<W>(b));
}

// Whether the kernels may read both operands as stored and apply their scalars once, as alpha:
// each scalar factors out of a sum, and together they make a finite, non-zero alpha. BLAS skips
// the product for alpha 0, dropping the NaN that reads of 0 x inf give, and an alpha that
// overflowed turns sums of 0 into NaN.
template <class W>
bool scalars_fold(const MatrixOperand& a, const MatrixOperand& b) {
    if (!a.scalar_factors_out || !b.scalar_factors_out) return false;
    const W alpha = alpha_of<W>(a, b);
    return std::isfinite(std::real(alpha)) && std::isfinite(std::imag(alpha)) && alpha != W{};
}

// The operand's values as its element reads give them, packed row-major into `values`, as an
// operand whose scalar is 1.
template <class T>
MatrixOperand with_scalar_applied(const MatrixOperand& m, std::vector<T>& values) {
    values.resize(m.rows * m.cols);
    detail::pack_scaled(m, values.data(), Strides{m.cols, 1});
    MatrixOperand packed = m;
    packed.data = values.data();
    packed.row_stride = m.cols;
    packed.transposed = false;
    packed.conjugated = false;
    packed.scalar = {1.0, 0.0};
    packed.scalar_factors_out = true;
    return packed;
}

// Row-major contiguous C = alpha · A · B: BLAS, or Eigen's single-threaded product on a pool worker.
template <class W>
void multiply_packed(uint64_t m, uint64_t n, uint64_t k, W alpha, const W* a, const W* b, W* c) {
    if (detail::blas_may_use_threads()) {
        blas_gemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, detail::blas_extent(m), detail::blas_extent(n),
                  detail::blas_extent(k), alpha, a, detail::blas_extent(k), b, detail::blas_extent(n), c,
                  detail::blas_extent(n));
        return;
    }
    using Mat = Eigen::Matrix<W, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Eigen::Map<Mat> cm(c, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n));
    cm.noalias() = alpha * (Eigen::Map<const Mat>(a, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(k)) *
                            Eigen::Map<const Mat>(b, static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(n)));
}

// Copies both operands into contiguous buffers of the computing type W (conjugation applied,
// scalars left for alpha), multiplies, and converts each result element once into S.
// binary16 always takes this path: it has no BLAS type, so it computes in float32.
template <class S, class W, class Widen, class Narrow>
void gemm_packed(const MatrixOperand& a, const MatrixOperand& b, const MatrixOutput& out, Widen widen, Narrow narrow) {
    const uint64_t m = a.rows, n = b.cols, k = a.cols;
    std::vector<W> wide_a(m * k), wide_b(k * n), result(m * n, W{});
    const auto pack = [&](const MatrixOperand& x, std::vector<W>& dst) {
        const auto f = [&](const S& v) { return (detail::is_complex_v<S> && x.conjugated) ? widen(conj_of(v)) : widen(v); };
        detail::strided_copy(x.rows, x.cols, static_cast<const S*>(x.data),
                             detail::logical_strides(x.row_stride, x.transposed), dst.data(), Strides{x.cols, 1}, f);
    };
    pack(a, wide_a);
    pack(b, wide_b);
    if (k > 0) {
        multiply_packed<W>(m, n, k, alpha_of<W>(a, b), wide_a.data(), wide_b.data(), result.data());
    }
    // The operands are already copied, so the destination may alias them.
    const MatrixTarget target = out.acquire();
    detail::strided_copy(m, n, result.data(), Strides{n, 1}, static_cast<S*>(target.data),
                         detail::logical_strides(target.row_stride, target.transposed), narrow);
}

template <class T>
void gemm_serial(const MatrixOperand& a, const MatrixOperand& b, const MatrixOutput& out) {
    const auto same = [](const T& v) { return v; };
    gemm_packed<T, T>(a, b, out, same, same);
}

template <class T>
void gemm_typed(const MatrixOperand& a, const MatrixOperand& b, const MatrixOutput& out) {
    if (!detail::blas_may_use_threads()) return gemm_serial<T>(a, b, out);
    const uint64_t m = a.rows, n = b.cols, k = a.cols;
    MatrixTarget target = out.acquire();
    const auto out_span = detail::span_of(target, m, n, sizeof(T));
    // Writing straight into the destination is only safe when it cannot feed the product.
    const bool in_place = !detail::overlaps(out_span, detail::span_of(a, sizeof(T))) &&
                          !detail::overlaps(out_span, detail::span_of(b, sizeof(T)));
    std::vector<T> result;
    T* c = static_cast<T*>(target.data);
    uint64_t ldc = target.row_stride;
    // A transposed destination is the result in column-major order.
    CBLAS_ORDER order = target.transposed ? CblasColMajor : CblasRowMajor;
    if (!in_place) {
        result.resize(m * n);
        c = result.data();
        ldc = n;
        order = CblasRowMajor;
    }
    if (k == 0) {
        const Strides layout = order == CblasRowMajor ? Strides{ldc, 1} : Strides{1, ldc};
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j < n; ++j) c[i * layout.row + j * layout.col] = T{};
    } else {
        std::vector<T> packed_a, packed_b;
        const BlasOperand<T> pa = blas_operand(a, order, packed_a);
        const BlasOperand<T> pb = blas_operand(b, order, packed_b);
        blas_gemm(order, pa.trans, pb.trans, detail::blas_extent(m), detail::blas_extent(n),
                  detail::blas_extent(k), alpha_of<T>(a, b), pa.data, pa.ld, pb.data, pb.ld, c,
                  detail::blas_extent(ldc));
    }
    if (!in_place) {
        detail::strided_copy(m, n, result.data(), Strides{n, 1}, static_cast<T*>(target.data),
                             detail::logical_strides(target.row_stride, target.transposed), [](const T& v) { return v; });
    }
}

void gemm_half(const MatrixOperand& a, const MatrixOperand& b, const MatrixOutput& out) {
    gemm_packed<float16_t, float>(a, b, out, [](float16_t h) { return static_cast<float>(h); },
                                  [](float v) { return float16_t(quorvane::detail::float_to_half_bits(v)); });
}

}  // namespace

void gemm(const MatrixOperand& a, const MatrixOperand& b, const MatrixOutput& out) {
    if (a.dtype != b.dtype) throw std::invalid_argument("matmul: operands must share one element type");
    if (a.cols != b.rows) throw std::invalid_argument("matmul: inner dimensions differ");
    detail::check_output(out, a.dtype, a.rows, b.cols, "matmul");
    detail::check_extents(a);
    detail::check_extents(b);
    if (a.rows == 0 || b.cols == 0) return;
    visit_dense_element_type(
        a.dtype,
        [&]<class T>(std::type_identity<T>) {
            if constexpr (FloatingElement<T>) {
                // Scalars that cannot fold into alpha are applied as the operands are read.
                const bool fold = scalars_fold<compute_type_t<T>>(a, b);
                const auto readable = [fold](const MatrixOperand& m, std::vector<T>& values) {
                    return fold || quorvane::detail::is_unit_scalar(m.scalar) ? m : with_scalar_applied(m, values);
                };
                std::vector<T> left_values, right_values;
                const MatrixOperand left = readable(a, left_values), right = readable(b, right_values);
                if constexpr (std::is_same_v<T, float16_t>) {
                    gemm_half(left, right, out);
                } else {
                    gemm_typed<T>(left, right, out);
                }
            } else {
                detail::unsupported("matmul");
            }
        },
        [] { detail::unsupported("matmul"); });
}

}  // namespace quorvane::core::linalg
