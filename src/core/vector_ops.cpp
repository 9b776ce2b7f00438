// Vector arithmetic and products. Sums, differences and scalar operations run the element-wise
// engine over one-row windows of the vectors; dot products and outer products have their own
// loops over raw runs where the storage allows, else over logical values read by the engine's
// loaders.
#include "quorvane/core/vector_ops.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "block_reduce.hpp"
#include "elementwise_values.hpp"
#include "logical_rows.hpp"
#include "products_detail.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/scalar_convert.hpp"
#include "quorvane/unit_vector.hpp"

namespace quorvane::core {

namespace {

using elementwise::cd;
using elementwise::ComputeType;
using elementwise::LogicalRows;
using elementwise::LogicalStore;
using elementwise::Op;
using products_detail::vector_as_matrix;

void require_equal_lengths(const VectorBase& a, const VectorBase& b) {
    if (a.size() != b.size()) throw std::invalid_argument("Dimension mismatch");
}

const UnitVector* unit_of(const VectorBase& v) noexcept { return dynamic_cast<const UnitVector*>(&v); }

// The active index of a unit vector when it lies inside the vector.
std::optional<uint64_t> active_index(const UnitVector& u) {
    if (u.get_active_index() < u.size()) return u.get_active_index();
    return std::nullopt;
}

// A result vector over the storage of `row`, the 1 x n matrix it was computed in (same layout:
// n elements in a row, or the two half planes), in the given orientation.
std::unique_ptr<VectorBase> vector_over(std::unique_ptr<MatrixBase> row, bool transposed, const std::string& hint) {
    const uint64_t n = row->cols();
    const DataType dtype = row->get_data_type();
    std::shared_ptr<MemoryMapper> mapper = row->shared_mapper();
    row.reset();  // the vector is then the only holder, so its own writes never copy
    std::unique_ptr<VectorBase> result =
        visit_element_type(dtype, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<VectorBase> {
            if constexpr (std::is_same_v<T, bool>) {
                throw std::logic_error("a vector sum never has bit elements");
            } else if constexpr (std::is_same_v<T, complex_float16_planes>) {
                return std::make_unique<ComplexFloat16Vector>(n, std::move(mapper));
            } else {
                return std::make_unique<DenseVector<T>>(n, std::move(mapper));
            }
        });
    carry_result_metadata(*result, {.transposed = transposed}, hint);
    return result;
}

std::unique_ptr<MatrixBase> new_row(uint64_t n, DataType dtype, const std::string& hint) {
    return ObjectFactory::create_matrix(1, n, dtype, MatrixType::Dense, hint);
}

// Writes one logical value at (0, k) of a fresh row result, through the engine's typed store.
void store_one(MatrixBase& out, uint64_t k, cd value) {
    const bool complex_out = is_complex(out.get_data_type());
    LogicalStore store(out, complex_out ? ComputeType::Complex : ComputeType::Double);
    store.claim();
    const double real = value.real();
    store.store(0, k, 1, 1, complex_out ? static_cast<const void*>(&value) : static_cast<const void*>(&real));
}

// ---- Sums and differences ----------------------------------------------------------------

// A unit vector enters the engine as a broadcast float64 zero; its one element is computed on
// its own afterwards.
constexpr double kZero = 0.0;

template <Op op>
std::unique_ptr<VectorBase> combine(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    require_equal_lengths(a, b);
    constexpr auto promotion_op = op == Op::Add ? promotion::BinaryOp::Add : promotion::BinaryOp::Subtract;
    const DataType dtype = promotion::resolve(promotion_op, a.get_data_type(), b.get_data_type()).result_dtype;
    std::unique_ptr<MatrixBase> out = new_row(a.size(), dtype, hint);
    const UnitVector* unit_a = unit_of(a);
    const UnitVector* unit_b = unit_of(b);
    if (!unit_a && !unit_b) {
        elementwise::evaluate(op, *vector_as_matrix(a, false), vector_as_matrix(b, false).get(), *out);
    } else if (!unit_a || !unit_b) {
        const StorageView zero = outside_view(&kZero, DataType::Float64, 1, 1, 1, 1);
        elementwise::evaluate_with_value(op, *vector_as_matrix(unit_a ? b : a, false), zero, *out, unit_a != nullptr);
    }
    for (const UnitVector* unit : {unit_a, unit_b}) {
        if (!unit) continue;
        const std::optional<uint64_t> k = active_index(*unit);
        if (!k) continue;
        const cd x = a.get_element_as_complex(*k), y = b.get_element_as_complex(*k);
        store_one(*out, *k, is_complex(dtype) ? elementwise::apply<op>(x, y)
                                              : cd(elementwise::apply<op>(x.real(), y.real()), 0.0));
    }
    return vector_over(std::move(out), a.is_transposed(), hint);
}

// ---- Python scalars ----------------------------------------------------------------------

enum class ScalarKind { Integer, Real, Complex };

// NumPy 2's result type for a vector of `v` and a Python number of `kind`.
DataType scalar_result_type(DataType v, ScalarKind kind) {
    const ElementInfo& info = *find_element_info(v);
    switch (kind) {
        case ScalarKind::Integer: return v == DataType::Bit ? DataType::Int64 : v;
        case ScalarKind::Real:
            return info.kind == ElementKind::Integer || info.kind == ElementKind::Bit ? DataType::Float64 : v;
        case ScalarKind::Complex:
            if (is_complex(v)) return v;
            return v == DataType::Float16 || v == DataType::Float32 ? DataType::ComplexFloat32 : DataType::ComplexFloat64;
    }
    return v;
}

template <class X>
cd as_complex(X x) noexcept {
    if constexpr (std::is_same_v<X, cd>) return x;
    else return {static_cast<double>(x), 0.0};
}

// x as element type T, converted as NumPy converts a weak scalar; an integer outside an
// integer result type is refused.
template <class T, class X>
T scalar_value(DataType result, X x) {
    if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_same_v<X, int64_t>) {
            bool fits = false;
            if constexpr (std::is_signed_v<T>)
                fits = x >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                       x <= static_cast<int64_t>(std::numeric_limits<T>::max());
            else
                fits = x >= 0 && static_cast<uint64_t>(x) <= uint64_t{std::numeric_limits<T>::max()};
            if (!fits)
                throw std::overflow_error("Python integer " + std::to_string(x) + " out of bounds for " +
                                          std::string(find_element_info(result)->name));
            return static_cast<T>(x);
        } else {
            throw std::logic_error("only an integer scalar keeps an integer type");
        }
    } else if constexpr (ComplexElement<T>) {
        return scalar::from_complex_double<T>(as_complex(x));
    } else {
        if constexpr (std::is_same_v<X, cd>) throw std::logic_error("a complex scalar needs a complex result");
        else return scalar::from_double<T>(static_cast<double>(x));
    }
}

// v op x, x broadcast in the tile loop as a value of the result type (never a stored matrix).
template <Op op, class X>
std::unique_ptr<VectorBase> with_scalar(const VectorBase& v, X x, ScalarKind kind, const std::string& hint) {
    const DataType dtype = scalar_result_type(v.get_data_type(), kind);
    return visit_element_type(dtype, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<VectorBase> {
        if constexpr (std::is_same_v<T, bool>) {
            throw std::logic_error("a scalar operation never has bit results");
        } else {
            const auto run = [&](const StorageView& value) {
                std::unique_ptr<MatrixBase> out = new_row(v.size(), dtype, hint);
                elementwise::evaluate_with_value(op, *vector_as_matrix(v, false), value, *out);
                return vector_over(std::move(out), v.is_transposed(), hint);
            };
            if constexpr (std::is_same_v<T, complex_float16_planes>) {
                const cd z = as_complex(x);
                const float16_t planes[2] = {float16_t(z.real()), float16_t(z.imag())};
                StorageView value = outside_view(planes, dtype, 1, 1, 1, 1);
                value.layout = StorageLayout::HalfPlanes;
                value.plane_elements = 1;
                return run(value);
            } else {
                const T value = scalar_value<T>(dtype, x);
                return run(outside_view(&value, dtype, 1, 1, 1, 1));
            }
        }
    });
}

template <class Result>
std::unique_ptr<Result> temporary_unless_named(std::unique_ptr<Result> result, const std::string& hint) {
    carry_result_metadata(*result, {}, hint);
    return result;
}

// A unit vector times a complex number: dense complex128 with one value at the active index.
std::unique_ptr<VectorBase> unit_times_complex(const UnitVector& u, cd x, const std::string& hint) {
    std::unique_ptr<MatrixBase> out = new_row(u.size(), DataType::ComplexFloat64, hint);
    if (const std::optional<uint64_t> k = active_index(u))
        store_one(*out, *k, elementwise::apply<Op::Multiply>(u.get_element_as_complex(*k), x));
    return vector_over(std::move(out), u.is_transposed(), hint);
}

// ---- Dot products ------------------------------------------------------------------------

template <class C>
struct DotPartial {
    C value{};
    void merge(const DotPartial& other) { value += other.value; }
};

// Sum of x[i] * y[i] in eight independent lanes, combined in a fixed order: vectorisable without
// reassociation, so each build below gives the same bits.
[[gnu::always_inline]] inline double dot_lanes(const double* x, const double* y, uint64_t n) noexcept {
    double lane[8] = {};
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) lane[k] += x[i + k] * y[i + k];
    for (int k = 0; i < n; ++i, ++k) lane[k] += x[i] * y[i];
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}
__attribute__((target("avx512f"))) double dot_avx512(const double* x, const double* y, uint64_t n) noexcept {
    return dot_lanes(x, y, n);
}
__attribute__((target("avx2"))) double dot_avx2(const double* x, const double* y, uint64_t n) noexcept {
    return dot_lanes(x, y, n);
}
double dot_portable(const double* x, const double* y, uint64_t n) noexcept { return dot_lanes(x, y, n); }

using RealDot = double (*)(const double*, const double*, uint64_t) noexcept;

RealDot real_dot_for(CpuLevel level) {
    if (level >= CpuLevel::Avx512) return dot_avx512;
    return level >= CpuLevel::Avx2 ? dot_avx2 : dot_portable;
}

// conj(x[i]) * y[i] when `conjugate_x`, in four lanes combined in a fixed order.
cd dot_run(const cd* x, const cd* y, uint64_t n, bool conjugate_x) noexcept {
    double re[4] = {}, im[4] = {};
    const double sign = conjugate_x ? -1.0 : 1.0;
    uint64_t i = 0;
    const auto step = [&](int k, uint64_t at) {
        const double xr = x[at].real(), xi = sign * x[at].imag(), yr = y[at].real(), yi = y[at].imag();
        re[k] += xr * yr - xi * yi;
        im[k] += xr * yi + xi * yr;
    };
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) step(k, i + k);
    for (int k = 0; i < n; ++i, ++k) step(k, i);
    return {(re[0] + re[2]) + (re[1] + re[3]), (im[0] + im[2]) + (im[1] + im[3])};
}

// The dot of one run, its float64 lanes in the build for `level`.
struct RunDot {
    explicit RunDot(CpuLevel level) : real(real_dot_for(usable_level(level))) {}
    double operator()(const double* x, const double* y, uint64_t n, bool) const noexcept { return real(x, y, n); }
    cd operator()(const cd* x, const cd* y, uint64_t n, bool conjugate_x) const noexcept {
        return dot_run(x, y, n, conjugate_x);
    }
    RealDot real;
};

constexpr uint64_t kChunkElements = 2048;

// Stored values [first, first + count) of a strided dense vector as C: the storage itself when
// it holds C, else converted into `buffer`.
template <class C>
const C* stored_chunk(const VectorBase& v, const void* data, uint64_t first, uint64_t count, C* buffer) {
    return visit_dense_element_type(
        v.get_data_type(),
        [&]<class T>(std::type_identity<T>) -> const C* {
            const T* source = static_cast<const T*>(data) + first;
            if constexpr (std::is_same_v<T, C>) {
                return source;
            } else {
                for (uint64_t i = 0; i < count; ++i) buffer[i] = elementwise::stored_as<C>(source[i]);
                return buffer;
            }
        },
        []() -> const C* { throw std::logic_error("stored_chunk of a layout without a stride"); });
}

bool strided_dense(const VectorBase& v) {
    return v.get_matrix_type() == MatrixType::Dense && storage_element_bytes(v.get_data_type()) != 0;
}

bool finite_scalar(const VectorBase& v) {
    const cd s = v.get_scalar();
    return std::isfinite(s.real()) && std::isfinite(s.imag());
}

// What multiplies a raw sum to make it the sum of logical products: the real parts of the
// scalars for a real dot (the real element reads use them), else each scalar conjugated with
// its vector.
template <class C>
C logical_factor(const VectorBase& v) {
    const cd s = v.get_scalar();
    if constexpr (std::is_same_v<C, double>) return s.real();
    else return v.is_conjugated() ? std::conj(s) : s;
}

template <class C>
C times(C a, C b) noexcept {
    if constexpr (std::is_same_v<C, double>) return a * b;
    else return quorvane::detail::plain_product(a, b);
}

template <class C>
C apply_factors(C raw, const VectorBase& a, const VectorBase& b) {
    if (quorvane::detail::is_unit_scalar(a.get_scalar()) && quorvane::detail::is_unit_scalar(b.get_scalar())) return raw;
    return times(times(logical_factor<C>(a), logical_factor<C>(b)), raw);
}

// Set bits of a & b over n bits; bits past n in the last word are masked off, as attached
// storage may hold some.
uint64_t common_bits(const DenseVector<bool>& a, const DenseVector<bool>& b) {
    const uint64_t n = a.size();
    if (n == 0) return 0;
    const RegionPin pin_a = a.storage_pin(), pin_b = b.storage_pin();
    const uint64_t mask = n % 64 == 0 ? kAllBits : (uint64_t{1} << (n % 64)) - 1;
    return parallel_count_and_ones(a.data(), b.data(), bits::words_for(n), mask);
}

const DenseVector<bool>* bits_of(const VectorBase& v) noexcept { return dynamic_cast<const DenseVector<bool>*>(&v); }

// Dot products over stored values with the scalars applied to the sum: two strided dense
// vectors or two bit vectors, with finite scalars (a non-finite one turns stored zeros into NaN,
// which only the element reads see). nullopt for everything else.
template <class C>
std::optional<C> raw_dot(const VectorBase& a, const VectorBase& b, CpuLevel level) {
    if (!finite_scalar(a) || !finite_scalar(b)) return std::nullopt;
    const DenseVector<bool>* bits_a = bits_of(a);
    const DenseVector<bool>* bits_b = bits_of(b);
    if (bits_a && bits_b) return apply_factors(C(static_cast<double>(common_bits(*bits_a, *bits_b))), a, b);
    if (!strided_dense(a) || !strided_dense(b)) return std::nullopt;
    const RegionPin pin_a = a.storage_pin(), pin_b = b.storage_pin();
    const void* data_a = a.require_mapper().get_data();
    const void* data_b = b.require_mapper().get_data();
    // Conjugations of both sides conjugate the sum; of one side, that side's values.
    bool conjugate_sum = false, swap = false, conjugate_left = false;
    if constexpr (!std::is_same_v<C, double>) {
        const bool ca = a.is_conjugated() && is_complex(a.get_data_type());
        const bool cb = b.is_conjugated() && is_complex(b.get_data_type());
        conjugate_sum = ca && cb;
        conjugate_left = ca != cb;
        swap = cb && !ca;
    }
    const VectorBase& x = swap ? b : a;
    const VectorBase& y = swap ? a : b;
    const void* data_x = swap ? data_b : data_a;
    const void* data_y = swap ? data_a : data_b;
    const RunDot run_dot(level);
    const DotPartial<C> sum = reduce_in_blocks<DotPartial<C>>(a.size(), [&](uint64_t first, uint64_t end, DotPartial<C>& acc) {
        thread_local std::vector<C> buffers;
        buffers.resize(2 * kChunkElements);
        for (uint64_t at = first; at < end; at += kChunkElements) {
            const uint64_t count = std::min(kChunkElements, end - at);
            const C* xs = stored_chunk<C>(x, data_x, at, count, buffers.data());
            const C* ys = stored_chunk<C>(y, data_y, at, count, buffers.data() + kChunkElements);
            acc.value += run_dot(xs, ys, count, conjugate_left);
        }
    });
    C raw = sum.value;
    if constexpr (!std::is_same_v<C, double>) {
        if (conjugate_sum) raw = std::conj(raw);
    }
    return apply_factors(raw, a, b);
}

constexpr ComputeType compute_type_of(bool complex_values) {
    return complex_values ? ComputeType::Complex : ComputeType::Double;
}

// Logical values of a stored vector in one compute type, read through the element-wise
// engine's loaders (bit-identical to the element reads); a unit vector reads its one element.
class LogicalValues {
public:
    LogicalValues(const VectorBase& v, ComputeType type) : vector_(v), unit_(unit_of(v)) {
        if (!unit_) {
            window_ = vector_as_matrix(v, false);
            rows_.emplace(*window_, type);
        }
    }

    template <class C>
    void load(uint64_t first, uint64_t count, C* out) const {
        if (unit_) {
            std::fill_n(out, count, C{});
            const std::optional<uint64_t> k = active_index(*unit_);
            if (k && *k >= first && *k < first + count) out[*k - first] = value_at<C>(*k);
            return;
        }
        for (uint64_t at = 0; at < count; at += elementwise::kTileEdge)
            rows_->load(0, first + at, 1, std::min(elementwise::kTileEdge, count - at), out + at);
    }

private:
    template <class C>
    C value_at(uint64_t k) const {
        if constexpr (std::is_same_v<C, double>) return vector_.get_element_as_double(k);
        else if constexpr (std::is_same_v<C, int64_t>) return static_cast<int64_t>(vector_.get_element_as_double(k));
        else return vector_.get_element_as_complex(k);
    }

    const VectorBase& vector_;
    const UnitVector* unit_;
    std::unique_ptr<MatrixBase> window_;
    std::optional<LogicalRows> rows_;
};

template <class C>
C logical_dot(const VectorBase& a, const VectorBase& b, CpuLevel level) {
    constexpr ComputeType type = compute_type_of(!std::is_same_v<C, double>);
    const LogicalValues x(a, type), y(b, type);
    const RunDot run_dot(level);
    return reduce_in_blocks<DotPartial<C>>(a.size(), [&](uint64_t first, uint64_t end, DotPartial<C>& acc) {
               C xs[elementwise::kTileEdge], ys[elementwise::kTileEdge];
               for (uint64_t at = first; at < end; at += elementwise::kTileEdge) {
                   const uint64_t count = std::min(elementwise::kTileEdge, end - at);
                   x.load(at, count, xs);
                   y.load(at, count, ys);
                   acc.value += run_dot(xs, ys, count, false);
               }
           })
        .value;
}

template <class C>
C dot_of(const VectorBase& a, const VectorBase& b, CpuLevel level) {
    require_equal_lengths(a, b);
    const UnitVector* unit = unit_of(a) ? unit_of(a) : unit_of(b);
    if (unit) {  // one product at most
        const std::optional<uint64_t> k = active_index(*unit);
        if (!k) return C{};
        if constexpr (std::is_same_v<C, double>) return a.get_element_as_double(*k) * b.get_element_as_double(*k);
        else return times(a.get_element_as_complex(*k), b.get_element_as_complex(*k));
    }
    if (const std::optional<C> raw = raw_dot<C>(a, b, level)) return *raw;
    return logical_dot<C>(a, b, level);
}

// ---- Outer products ----------------------------------------------------------------------

// What the products of an element type are computed in: the type itself; float for binary16
// (exact products, rounded once to binary16) and complex float for the half planes.
template <class T>
struct OuterCompute {
    using type = T;
};
template <>
struct OuterCompute<float16_t> {
    using type = float;
};
template <>
struct OuterCompute<complex_float16_planes> {
    using type = std::complex<float>;
};

// A logical value converted to the result type T and held in T's compute type.
template <class T, class C>
typename OuterCompute<T>::type to_outer_value(C value) {
    using E = typename OuterCompute<T>::type;
    if constexpr (std::is_same_v<T, float16_t>) {
        return static_cast<float>(elementwise::to_element<float16_t>(value));
    } else if constexpr (std::is_same_v<T, complex_float16_planes>) {
        const cd z = value;
        return E(static_cast<float>(float16_t(z.real())), static_cast<float>(float16_t(z.imag())));
    } else {
        return elementwise::to_element<T>(value);
    }
}

template <class E>
E outer_times(E a, E b) noexcept {
    if constexpr (std::is_integral_v<E>) {
        return elementwise::wrapping_apply<Op::Multiply>(a, b);
    } else if constexpr (std::is_floating_point_v<E>) {
        return a * b;
    } else {  // part by part in the component type, as NumPy multiplies complex values
        return E(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
    }
}

// A vector's logical values as the result type's compute values. Integer results read the
// stored integers of unscaled integer and bit vectors exactly, everything else goes through
// double or complex double.
template <class T>
std::vector<typename OuterCompute<T>::type> outer_values(const VectorBase& v, DataType result) {
    const uint64_t n = v.size();
    std::vector<typename OuterCompute<T>::type> values(n);
    const auto fill = [&]<class C>(ComputeType type) {
        const LogicalValues logical(v, type);
        std::vector<C> chunk(std::min<uint64_t>(n, kChunkElements));
        for (uint64_t at = 0; at < n; at += kChunkElements) {
            const uint64_t count = std::min(kChunkElements, n - at);
            logical.load(at, count, chunk.data());
            for (uint64_t i = 0; i < count; ++i) values[at + i] = to_outer_value<T>(chunk[i]);
        }
    };
    const bool exact_integer = std::is_integral_v<T> && elementwise::is_integer_valued(v.get_data_type()) &&
                               quorvane::detail::is_unit_scalar(v.get_scalar()) && !unit_of(v);
    if (is_complex(result)) fill.template operator()<cd>(ComputeType::Complex);
    else if (exact_integer) fill.template operator()<int64_t>(ComputeType::Int64);
    else fill.template operator()<double>(ComputeType::Double);
    return values;
}

uint64_t checked_product(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t ab = 0, abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc))
        throw std::overflow_error("Outer product too large: " + std::to_string(a) + " x " + std::to_string(b) +
                                  " elements exceed the storage size limit");
    return abc;
}

std::unique_ptr<MatrixBase> bit_outer(const DenseVector<bool>& a, const DenseVector<bool>& b, const std::string& hint) {
    const uint64_t n = a.size(), m = b.size();
    std::unique_ptr<MatrixBase> result = ObjectFactory::create_matrix(n, m, DataType::Bit, MatrixType::Dense, hint);
    auto& out = dynamic_cast<DenseMatrix<bool>&>(*result);
    const uint64_t words = bits::words_for(m);
    if (words != 0 && n != 0) {
        const RegionPin pin_a = a.storage_pin(), pin_b = b.storage_pin();
        std::vector<uint64_t> row(b.data(), b.data() + words);
        if (m % 64 != 0) row.back() &= (uint64_t{1} << (m % 64)) - 1;
        out.ensure_unique();
        uint64_t* target = out.data();
        const uint64_t stride = out.stride_words();
        const uint64_t* a_words = a.data();
        ParallelFor(0, n, [&](size_t i) {
            if ((a_words[i / 64] >> (i % 64)) & 1u) std::memcpy(target + i * stride, row.data(), words * sizeof(uint64_t));
        });
    }
    const double scale = a.get_scalar().real() * b.get_scalar().real();
    if (scale != 1.0) out.set_scalar({scale, 0.0});
    return result;
}

}  // namespace

std::unique_ptr<VectorBase> add_vectors(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    return combine<Op::Add>(a, b, hint);
}

std::unique_ptr<VectorBase> subtract_vectors(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    return combine<Op::Subtract>(a, b, hint);
}

std::unique_ptr<VectorBase> scalar_add_vector(const VectorBase& v, double x, const std::string& hint) {
    if (const UnitVector* unit = unit_of(v)) return temporary_unless_named(unit->add_scalar(x, hint), hint);
    return with_scalar<Op::Add>(v, x, ScalarKind::Real, hint);
}

std::unique_ptr<VectorBase> scalar_add_vector(const VectorBase& v, int64_t x, const std::string& hint) {
    if (const UnitVector* unit = unit_of(v))
        return temporary_unless_named(unit->add_scalar(static_cast<double>(x), hint), hint);
    return with_scalar<Op::Add>(v, x, ScalarKind::Integer, hint);
}

std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, double x, const std::string& hint) {
    if (const UnitVector* unit = unit_of(v)) return temporary_unless_named(unit->multiply_scalar(x, hint), hint);
    return with_scalar<Op::Multiply>(v, x, ScalarKind::Real, hint);
}

std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, int64_t x, const std::string& hint) {
    if (const UnitVector* unit = unit_of(v))
        return temporary_unless_named(unit->multiply_scalar(static_cast<double>(x), hint), hint);
    return with_scalar<Op::Multiply>(v, x, ScalarKind::Integer, hint);
}

std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, std::complex<double> x, const std::string& hint) {
    if (const UnitVector* unit = unit_of(v)) return unit_times_complex(*unit, x, hint);
    return with_scalar<Op::Multiply>(v, x, ScalarKind::Complex, hint);
}

double dot_product(const VectorBase& a, const VectorBase& b, CpuLevel level) {
    if (is_complex(a.get_data_type()) || is_complex(b.get_data_type()))
        throw std::invalid_argument("dot_product of a complex vector; use dot_product_complex");
    return dot_of<double>(a, b, level);
}

std::complex<double> dot_product_complex(const VectorBase& a, const VectorBase& b) {
    return dot_of<cd>(a, b, cpu_level());
}

std::unique_ptr<MatrixBase> outer_product(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    const uint64_t n = a.size(), m = b.size();
    const DataType dtype =
        promotion::resolve(promotion::BinaryOp::OuterProduct, a.get_data_type(), b.get_data_type()).result_dtype;
    if (dtype == DataType::Bit) {
        checked_product(n, bits::words_for(m), sizeof(uint64_t));
        return bit_outer(dynamic_cast<const DenseVector<bool>&>(a), dynamic_cast<const DenseVector<bool>&>(b), hint);
    }
    const uint64_t element_bytes = storage_element_bytes(dtype) ? storage_element_bytes(dtype) : 2 * sizeof(float16_t);
    checked_product(n, m, element_bytes);
    std::unique_ptr<MatrixBase> result = ObjectFactory::create_matrix(n, m, dtype, MatrixType::Dense, hint);
    if (n == 0 || m == 0) return result;
    visit_element_type(dtype, [&]<class T>(std::type_identity<T>) {
        if constexpr (!std::is_same_v<T, bool>) {
            using E = typename OuterCompute<T>::type;
            const std::vector<E> left = outer_values<T>(a, dtype), right = outer_values<T>(b, dtype);
            result->ensure_unique();
            void* data = result->require_mapper().get_data();
            ParallelFor(0, n, [&](size_t i) {
                const E x = left[i];
                if constexpr (std::is_same_v<T, complex_float16_planes>) {
                    float16_t* real = static_cast<float16_t*>(data) + i * m;
                    float16_t* imag = real + n * m;
                    for (uint64_t j = 0; j < m; ++j) {
                        const E p = outer_times(x, right[j]);
                        real[j] = float16_t(static_cast<double>(p.real()));
                        imag[j] = float16_t(static_cast<double>(p.imag()));
                    }
                } else {
                    T* row = static_cast<T*>(data) + i * m;
                    for (uint64_t j = 0; j < m; ++j) {
                        if constexpr (std::is_same_v<T, float16_t>) row[j] = float16_t(static_cast<double>(x * right[j]));
                        else row[j] = outer_times(x, right[j]);
                    }
                }
            });
        }
    });
    return result;
}

ExactDot exact_dot_kind(const VectorBase& a, const VectorBase& b) noexcept {
    if (typeid(a) != typeid(b)) return ExactDot::None;
    if (typeid(a) == typeid(DenseVector<int32_t>)) return ExactDot::Int32;
    if (typeid(a) == typeid(DenseVector<int16_t>)) return ExactDot::Int16;
    if (typeid(a) == typeid(DenseVector<bool>)) return ExactDot::Bits;
    return ExactDot::None;
}

namespace {

[[noreturn]] void throw_accumulator_overflow() {
    throw std::overflow_error("Integer dot overflow: accumulator overflow");
}

// One pass in index order, the accumulator checked before every addition: a sum that leaves
// the 64-bit range on the way is refused even if later terms would bring it back.
template <class T>
int64_t checked_integer_dot(const DenseVector<T>& a, const DenseVector<T>& b) {
    const RegionPin pin_a = a.storage_pin(), pin_b = b.storage_pin();
    const T* x = a.data();
    const T* y = b.data();
    int64_t sum = 0;
    for (uint64_t i = 0, n = a.size(); i < n; ++i) {
        const int64_t p = static_cast<int64_t>(x[i]) * static_cast<int64_t>(y[i]);
        if (__builtin_add_overflow(sum, p, &sum)) throw_accumulator_overflow();
    }
    return sum;
}

}  // namespace

int64_t exact_dot(const VectorBase& a, const VectorBase& b) {
    const ExactDot kind = exact_dot_kind(a, b);
    if (kind == ExactDot::None) throw std::invalid_argument("exact_dot needs two int32, two int16 or two bit vectors");
    if (a.size() != b.size()) throw std::out_of_range("Index out of bounds");
    switch (kind) {
        case ExactDot::Int32:
            return checked_integer_dot(static_cast<const DenseVector<int32_t>&>(a), static_cast<const DenseVector<int32_t>&>(b));
        case ExactDot::Int16:
            return checked_integer_dot(static_cast<const DenseVector<int16_t>&>(a), static_cast<const DenseVector<int16_t>&>(b));
        case ExactDot::Bits: {
            const uint64_t count =
                common_bits(static_cast<const DenseVector<bool>&>(a), static_cast<const DenseVector<bool>&>(b));
            if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw_accumulator_overflow();
            return static_cast<int64_t>(count);
        }
        case ExactDot::None: break;
    }
    return 0;
}

}  // namespace quorvane::core
