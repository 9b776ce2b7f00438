// Decompositions, solves and the dense and skew eigen-solvers of any matrix class.
//
// Each function picks the compute type once from the element type, checks every count LAPACK
// will see, takes the memory of its column-major working copies (LAPACK overwrites its input),
// then refuses NaN and infinity (lapack_routines.hpp), reads the logical matrix into the copy
// and hands it to one LAPACK routine.
// Real eigenproblems go to the compute device, which the float methods use too, so that both
// give the same results.
#include "quorvane/core/solvers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "column_major_load.hpp"
#include "lapack_routines.hpp"
#include "logical_rows.hpp"
#include "solver_results.hpp"
#include "quorvane/core/compute_device.hpp"
#include "quorvane/kernels/tiles.hpp"
#include "quorvane/matrix_scalar.hpp"

namespace quorvane {
namespace {

using core::linalg::allocate_work;
using core::linalg::common_compute_t;
using core::linalg::fill_work;
using core::linalg::load_column_major;
using core::linalg::load_work;
using core::linalg::matrix_from_column_major;
using core::linalg::new_result_matrix;
using core::linalg::Part;
using core::linalg::real_of_t;
using core::linalg::require_finite;
using core::linalg::Triangle;
using core::linalg::triangle_from_column_major;
using core::linalg::vector_from;
using core::linalg::visit_compute_type;
using core::linalg::Work;
using core::linalg::detail::blas_extent;
using core::linalg::detail::is_complex_v;
using core::linalg::detail::lapack_count;
namespace lapack = core::linalg::lapack;
using lapack::check_arguments;

// The iterative routines report non-convergence with a positive info.
void check_converged(int info, const char* routine, const std::string& op) {
    check_arguments(info, routine);
    if (info > 0) throw std::runtime_error(op + ": the eigenvalue algorithm did not converge");
}

void require_square(const MatrixBase& a, const char* op) {
    if (a.rows() != a.cols()) throw std::invalid_argument(std::string(op) + " requires a square matrix");
}

template <class F>
decltype(auto) for_compute_type(const MatrixBase& a, F&& f) {
    return visit_compute_type(a.get_data_type(), std::forward<F>(f));
}

// --- decompositions -------------------------------------------------------------------------

template <class C>
MatrixResult cholesky_typed(const MatrixBase& a, const std::string& hint) {
    require_square(a, "cholesky");
    Work<C> w = load_work<C>(a, "cholesky", Part::Lower);
    const int n = blas_extent(w.rows);
    const int info = lapack::potrf(n, w.data.data(), w.ld);
    check_arguments(info, "potrf");
    if (info > 0) throw std::invalid_argument("Matrix is not positive definite");
    return triangle_from_column_major(w.data.data(), w.rows, w.rows, w.ld, Triangle::Lower, hint);
}

template <class C>
std::tuple<MatrixResult, MatrixResult> qr_typed(const MatrixBase& a, const std::string& hint) {
    Work<C> w = load_work<C>(a, "qr");
    const uint64_t k = std::min(w.rows, w.cols);
    std::vector<C> tau(std::max<uint64_t>(1, k));
    if (k > 0) check_arguments(lapack::geqrf(blas_extent(w.rows), blas_extent(w.cols), w.data.data(), w.ld, tau.data()), "geqrf");
    // R is read before Q overwrites the reflectors.
    MatrixResult r = triangle_from_column_major(w.data.data(), k, w.cols, w.ld, Triangle::Upper, "");
    if (k > 0) {
        const int kk = blas_extent(k);
        check_arguments(lapack::form_q(blas_extent(w.rows), kk, kk, w.data.data(), w.ld, tau.data()), "orgqr");
    }
    MatrixResult q = matrix_from_column_major(w.data.data(), w.rows, k, w.ld, hint);
    return {std::move(q), std::move(r)};
}

template <class C>
std::tuple<MatrixResult, MatrixResult, MatrixResult> lu_typed(const MatrixBase& a, const std::string& hint) {
    Work<C> w = load_work<C>(a, "lu");
    const uint64_t m = w.rows, k = std::min(w.rows, w.cols);
    std::vector<int> pivots(std::max<uint64_t>(1, k));
    // A zero pivot (info > 0) still leaves a valid factorisation with a singular U.
    if (k > 0) check_arguments(lapack::getrf(blas_extent(m), blas_extent(w.cols), w.data.data(), w.ld, pivots.data()), "getrf");
    // Row i of L·U is row order[i] of A, so P has its one of column i in row order[i].
    std::vector<uint64_t> order(m);
    std::iota(order.begin(), order.end(), uint64_t{0});
    for (uint64_t i = 0; i < k; ++i) std::swap(order[i], order[static_cast<uint64_t>(pivots[i] - 1)]);
    MatrixResult p = new_result_matrix<C>(m, m, hint);
    const core::linalg::ResultRows<C> pr = core::linalg::result_rows<C>(*p);
    for (uint64_t i = 0; i < m; ++i) pr.first[order[i] * pr.row_stride + i] = C(1);
    MatrixResult l = triangle_from_column_major(w.data.data(), m, k, w.ld, Triangle::UnitLower, "");
    MatrixResult u = triangle_from_column_major(w.data.data(), k, w.cols, w.ld, Triangle::Upper, "");
    return {std::move(p), std::move(l), std::move(u)};
}

template <class C>
std::tuple<MatrixResult, VectorResult, MatrixResult> svd_typed(const MatrixBase& a, const std::string& hint) {
    using R = real_of_t<C>;
    lapack_count(core::linalg::lapack::gesdd_workspace(a.rows(), a.cols(), is_complex_v<C>), "svd: gesdd's workspace");
    Work<C> w = allocate_work<C>(a, "svd");
    const uint64_t m = w.rows, n = w.cols, k = std::min(m, n);
    const int ldk = std::max(1, blas_extent(k));
    std::vector<R> s(std::max<uint64_t>(1, k));
    std::vector<C> u(std::max<uint64_t>(1, m * k)), vt(std::max<uint64_t>(1, k * n));
    fill_work(w, a, Part::All, "svd");
    if (k > 0) {
        const int info = lapack::gesdd_thin(blas_extent(m), blas_extent(n), w.data.data(), w.ld, s.data(), u.data(),
                                            w.ld, vt.data(), ldk);
        check_arguments(info, "gesdd");
        if (info > 0) throw std::runtime_error("svd: the singular value algorithm did not converge");
    }
    MatrixResult um = matrix_from_column_major(u.data(), m, k, w.ld, hint);
    VectorResult sv = vector_from(s.data(), k, "");
    MatrixResult vh = matrix_from_column_major(vt.data(), k, n, ldk, "");
    return {std::move(um), std::move(sv), std::move(vh)};
}

template <class C>
MatrixResult solve_typed(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    Work<C> wa = allocate_work<C>(a, "solve");
    Work<C> wb = allocate_work<C>(b, "solve");
    fill_work(wa, a, Part::All, "solve");
    fill_work(wb, b, Part::All, "solve");
    const int n = blas_extent(wa.rows);
    if (n > 0 && wb.cols > 0) {
        std::vector<int> pivots(wa.rows);
        const int info = lapack::gesv(n, blas_extent(wb.cols), wa.data.data(), wa.ld, pivots.data(), wb.data.data(), wb.ld);
        check_arguments(info, "gesv");
        if (info > 0) throw std::runtime_error("Matrix is singular");
    }
    return matrix_from_column_major(wb.data.data(), wb.rows, wb.cols, wb.ld, hint);
}

// --- determinant ------------------------------------------------------------------------

// A product of factors that overflows or underflows only when its value does: the mantissas
// are multiplied (each in [0.5, 1), rounded as the plain product would be) and the binary
// exponents summed apart. Zeros, infinities and NaN multiply as IEEE says.
class ScaledProduct {
public:
    void multiply(double factor) noexcept {
        int exponent = 0;
        const double mantissa = std::frexp(factor, &exponent);  // 0, ±inf and NaN come back as they are
        multiply(mantissa, exponent);
    }
    // ldexp saturates to ±inf or 0 long before an exponent could leave int's range.
    double value() const noexcept {
        return std::ldexp(mantissa_, static_cast<int>(std::clamp<int64_t>(exponent_, -100000, 100000)));
    }

private:
    // The exponent saturates far beyond any that value() tells apart: a product of n factors
    // moves it by at most 1075·n.
    static constexpr int64_t kExponentLimit = int64_t{1} << 60;

    void multiply(double mantissa, int64_t exponent) noexcept {
        mantissa_ *= mantissa;
        if (mantissa_ == 0.0 || !std::isfinite(mantissa_)) return;  // no exponent changes those
        int renormalised = 0;
        mantissa_ = std::frexp(mantissa_, &renormalised);
        exponent_ = std::clamp<int64_t>(exponent_ + exponent + renormalised, -kExponentLimit, kExponentLimit);
    }

    double mantissa_ = 1.0;
    int64_t exponent_ = 0;
};

// x to the power n within about an ulp of the exact value, for every n: pow is that accurate
// for an exact exponent, and a double holds n exactly only below 2^53, so a larger n is taken in
// two exact parts. Its high part is n rounded down, so that part overflows (or underflows) only
// when the whole power does. The sign comes from n's parity.
double integer_power(double x, uint64_t n) noexcept {
    const double magnitude = std::fabs(x);
    constexpr uint64_t kExactExponents = uint64_t{1} << 53;
    double power = 0.0;
    if (n <= kExactExponents) {
        power = std::pow(magnitude, static_cast<double>(n));
    } else {
        // The low 11 bits apart leave at most 53 significant bits above them.
        const uint64_t low = n & 0x7FF;
        power = std::pow(magnitude, static_cast<double>(n - low)) * std::pow(magnitude, static_cast<double>(low));
    }
    return n % 2 == 1 ? std::copysign(power, x) : power;
}

bool is_diagonal_or_triangular(MatrixType type) noexcept {
    return type == MatrixType::Diagonal || type == MatrixType::Identity || type == MatrixType::Triangular;
}

// Whether the positions a diagonal or triangular class does not store read 0: always for the
// identity, which reads +0 off its diagonal whatever its scalar; for the others when a stored 0
// does under the class's scalar rule, a finite Re(s) for the classes that read Re(s)·v and a
// finite s for the bit triangle's Re(s)·v − Im(s)·0. Where they do not, they read NaN.
bool zeros_read_zero(const MatrixBase& a) {
    const StorageView view = core::elementwise::describe_storage(a);
    if (view.layout == StorageLayout::Identity) return true;
    return std::isfinite(quorvane::detail::logical_real(kernels::scalar_rule(view.layout), 0.0, view.scalar));
}

// --- eigenproblems ------------------------------------------------------------------------

// The real eigenproblems run on the compute device, which takes dense storage of the compute
// type: such an operand goes as it is, any other is first read into a temporary whose
// storage is column-major (a transposed view), the layout the device packs fastest.
template <class R, class F>
decltype(auto) with_device_operand(const MatrixBase& a, F&& f) {
    if (a.get_matrix_type() == MatrixType::Dense && a.get_data_type() == element_data_type_v<R>) return f(a);
    const MatrixResult column_major = new_result_matrix<R>(a.cols(), a.rows(), "");
    load_column_major(a, core::linalg::result_rows<R>(*column_major).first, a.rows());
    column_major->set_transposed(true);
    return f(static_cast<const MatrixBase&>(*column_major));
}

// A real eigenproblem on the device: values of V and (when asked) n × n vectors of M, made in
// their final shape before the device fills them.
template <class R, class V, class M, class Both, class ValuesOnly>
EigenPair on_device(const MatrixBase& a, const std::string& hint, bool with_vectors, Both both,
                    ValuesOnly values_only) {
    const uint64_t n = a.rows();
    VectorResult values = core::linalg::new_result_vector<V>(n, hint);
    MatrixResult vectors;
    if (with_vectors) vectors = new_result_matrix<M>(n, n, "");
    with_device_operand<R>(a, [&](const MatrixBase& operand) {
        auto& device = core::ComputeContext::instance();
        if (vectors) both(device, operand, *values, *vectors);
        else values_only(device, operand, *values);
    });
    return {std::move(values), std::move(vectors)};
}

template <class C>
EigenPair eig_typed(const MatrixBase& a, const std::string& hint, bool with_vectors) {
    using R = real_of_t<C>;
    const char* op = with_vectors ? "eig" : "eigvals";
    require_square(a, op);
    const uint64_t n = a.rows();
    blas_extent(n);
    if constexpr (!is_complex_v<C>) {
        return on_device<R, std::complex<R>, std::complex<R>>(
            a, hint, with_vectors, [](auto& device, auto& op, auto& w, auto& v) { device.eig(op, w, v); },
            [](auto& device, auto& op, auto& w) { device.eigvals(op, w); });
    } else {
        Work<C> w = allocate_work<C>(a, op);
        std::vector<C> values(std::max<uint64_t>(1, n)), vr(with_vectors ? std::max<uint64_t>(1, n * n) : 1);
        fill_work(w, a, Part::All, op);
        if (n > 0) {
            check_converged(lapack::geev(blas_extent(n), w.data.data(), w.ld, values.data(),
                                         with_vectors ? vr.data() : nullptr, w.ld),
                            "geev", op);
        }
        MatrixResult vectors;
        if (with_vectors) vectors = matrix_from_column_major(vr.data(), n, n, w.ld, "");
        return {vector_from(values.data(), n, hint), std::move(vectors)};
    }
}

template <class C>
EigenPair eigh_typed(const MatrixBase& a, const std::string& hint, bool with_vectors) {
    using R = real_of_t<C>;
    const char* op = with_vectors ? "eigh" : "eigvalsh";
    require_square(a, op);
    const uint64_t n = a.rows();
    // Before the device's operand or results are made: their n × n are of no use past this.
    blas_extent(n);
    lapack_count(core::linalg::lapack::heevd_workspace(n, with_vectors, is_complex_v<C>),
                 std::string(op) + (is_complex_v<C> ? ": heevd's workspace" : ": syevd's workspace"));
    if constexpr (!is_complex_v<C>) {
        return on_device<R, R, R>(
            a, hint, with_vectors, [](auto& device, auto& op, auto& w, auto& v) { device.eigh(op, w, v, 'L'); },
            [](auto& device, auto& op, auto& w) { device.eigvalsh(op, w, 'L'); });
    } else {
        Work<C> w = allocate_work<C>(a, op);
        std::vector<R> values(std::max<uint64_t>(1, n));
        fill_work(w, a, Part::Lower, op);
        if (n > 0) {
            check_converged(lapack::heevd(with_vectors ? 'V' : 'N', 'L', blas_extent(n), w.data.data(), w.ld, values.data()),
                            "heevd", op);
        }
        MatrixResult vectors;
        if (with_vectors) vectors = matrix_from_column_major(w.data.data(), n, n, w.ld, "");
        return {vector_from(values.data(), n, hint), std::move(vectors)};
    }
}

// --- skew-symmetric ---------------------------------------------------------------------------

// An AntiSymmetricMatrix is skew by construction; anything else must be within rounding of it,
// its diagonal (|2·aᵢᵢ|) included. The values are finite: NaN and infinity were refused before.
template <class R>
bool is_skew(const MatrixBase& a, const std::vector<R>& w, uint64_t n) {
    if (a.get_matrix_type() == MatrixType::AntiSymmetric) return true;
    R largest = 0, asymmetry = 0;
    for (uint64_t j = 0; j < n; ++j)
        for (uint64_t i = 0; i < n; ++i) {
            largest = std::max(largest, std::abs(w[j * n + i]));
            if (i >= j) asymmetry = std::max(asymmetry, std::abs(w[j * n + i] + w[i * n + j]));
        }
    return asymmetry <= R(64) * std::numeric_limits<R>::epsilon() * largest;
}

std::string skew_refusal(const char* op) { return std::string(op) + " requires a real skew-symmetric matrix"; }

// H = i·A is Hermitian with the same eigenvectors; A's eigenvalue for H's λ is −iλ, so H's k
// smallest values give A's k of largest imaginary part, already in descending order.
template <class R>
EigenPair skew_typed(const MatrixBase& a, int32_t k, const std::string& hint, bool with_vectors) {
    using C = std::complex<R>;
    const char* op = with_vectors ? "eig_skew" : "eigvals_skew";
    require_square(a, op);
    const uint64_t n = a.rows();
    if (k < 1 || static_cast<uint64_t>(k) > n) throw std::invalid_argument("k must satisfy 1 <= k <= n");
    Work<R> w = allocate_work<R>(a, op);
    std::vector<C> h(n * n);
    std::vector<R> lambda(n);
    std::vector<C> z(with_vectors ? n * static_cast<uint64_t>(k) : 1);
    fill_work(w, a, Part::All, op);
    if (!is_skew(a, w.data, n)) throw std::invalid_argument(skew_refusal(op));
    for (uint64_t j = 0; j < n; ++j)
        for (uint64_t i = j; i < n; ++i) h[j * n + i] = C(0, w.data[j * n + i]);
    int found = 0;
    const int info = lapack::heevr_index(with_vectors ? 'V' : 'N', blas_extent(n), h.data(), w.ld, 1, k, &found,
                                         lambda.data(), z.data(), w.ld);
    check_converged(info == 0 && found != k ? 1 : info, "heevr", op);
    std::vector<C> values(static_cast<uint64_t>(k));
    for (int32_t t = 0; t < k; ++t) values[t] = C(R(0), -lambda[t]);
    MatrixResult vectors;
    if (with_vectors) vectors = matrix_from_column_major(z.data(), n, static_cast<uint64_t>(k), w.ld, "");
    return {vector_from(values.data(), values.size(), hint), std::move(vectors)};
}

EigenPair skew(const MatrixBase& a, int32_t k, const std::string& hint, bool with_vectors) {
    return for_compute_type(a, [&](auto type) -> EigenPair {
        using C = typename decltype(type)::type;
        if constexpr (is_complex_v<C>) {
            throw std::invalid_argument(skew_refusal(with_vectors ? "eig_skew" : "eigvals_skew"));
        } else {
            return skew_typed<C>(a, k, hint, with_vectors);
        }
    });
}

}  // namespace

MatrixResult cholesky(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return cholesky_typed<typename decltype(type)::type>(a, hint); });
}

std::tuple<MatrixResult, MatrixResult> qr(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return qr_typed<typename decltype(type)::type>(a, hint); });
}

std::tuple<MatrixResult, MatrixResult, MatrixResult> lu(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return lu_typed<typename decltype(type)::type>(a, hint); });
}

std::tuple<MatrixResult, VectorResult, MatrixResult> svd(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return svd_typed<typename decltype(type)::type>(a, hint); });
}

MatrixResult solve(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    require_square(a, "solve");
    if (b.rows() != a.rows()) throw std::invalid_argument("solve: b must have as many rows as a");
    return for_compute_type(a, [&](auto ta) {
        return for_compute_type(b, [&](auto tb) {
            using C = common_compute_t<typename decltype(ta)::type, typename decltype(tb)::type>;
            return solve_typed<C>(a, b, hint);
        });
    });
}

double determinant(const MatrixBase& a) {
    if (a.rows() != a.cols()) throw std::invalid_argument("Determinant requires a square matrix");
    if (is_complex(a.get_data_type())) throw std::invalid_argument("Determinant requires a real matrix");
    const uint64_t n = a.rows();
    ScaledProduct product;
    if (is_diagonal_or_triangular(a.get_matrix_type())) {
        // The product of the diagonal is the determinant while the positions off it read 0. Where
        // a non-finite scalar makes them NaN, the check of every element refuses at the first of
        // them, so such a matrix is refused at once, not after an n × n working copy.
        require_finite(a, zeros_read_zero(a) ? Part::Diagonal : Part::All, "determinant");
        const core::elementwise::LogicalRows reader(a, core::elementwise::ComputeType::Double);
        // An identity stores nothing: its diagonal is one value n times, and its determinant that
        // value's power, with no loop over n.
        if (reader.view().layout == StorageLayout::Identity) {
            double value = 1.0;
            reader.for_each_diagonal<double>(std::min<uint64_t>(n, 1), [&](double v) {
                value = v;
                return true;
            });
            return integer_power(value, n);
        }
        reader.for_each_diagonal<double>(n, [&](double value) {
            product.multiply(value);
            return true;
        });
        return product.value();
    }
    if (n == 0) return 1.0;
    Work<double> w = load_work<double>(a, "determinant");
    std::vector<int> pivots(n);
    // A zero pivot (info > 0) leaves a zero on U's diagonal: the determinant is 0.
    check_arguments(lapack::getrf(blas_extent(n), blas_extent(n), w.data.data(), w.ld, pivots.data()), "getrf");
    bool negative = false;
    for (uint64_t i = 0; i < n; ++i) {
        product.multiply(w.data[i * static_cast<uint64_t>(w.ld) + i]);
        if (static_cast<uint64_t>(pivots[i]) != i + 1) negative = !negative;
    }
    return negative ? -product.value() : product.value();
}

EigenPair eig(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return eig_typed<typename decltype(type)::type>(a, hint, true); });
}

VectorResult eigvals(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return eig_typed<typename decltype(type)::type>(a, hint, false).first; });
}

EigenPair eigh(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return eigh_typed<typename decltype(type)::type>(a, hint, true); });
}

VectorResult eigvalsh(const MatrixBase& a, const std::string& hint) {
    return for_compute_type(a, [&](auto type) { return eigh_typed<typename decltype(type)::type>(a, hint, false).first; });
}

VectorResult eigvals_skew(const MatrixBase& a, int32_t k, const std::string& hint) {
    return skew(a, k, hint, false).first;
}

EigenPair eig_skew(const MatrixBase& a, int32_t k, const std::string& hint) { return skew(a, k, hint, true); }

}  // namespace quorvane
