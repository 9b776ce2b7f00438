// Vector arithmetic and products. Every operand is read through its storage description
// (describe_storage: strided, bits, half planes, or a one-hot vector's index and scalar) and the
// tile reader; results are made by ObjectFactory and written through the tile writer. Sums,
// differences and scalar operations take one contiguous typed pass where every operand is plain
// storage of the result's type, else a pass in chunks of logical values; dot products and outer
// products have their own loops over raw runs where the storage allows.
#include "quorvane/core/vector_ops.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "block_reduce.hpp"
#include "elementwise_values.hpp"
#include "flat_kernel.hpp"
#include "logical_rows.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/cpu_features.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/tiles.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/scalar_convert.hpp"
#include "quorvane/views.hpp"

namespace quorvane::core {

namespace {

using elementwise::cd;
using elementwise::ComputeType;
using elementwise::describe_storage;
using elementwise::LogicalRows;
using elementwise::Op;
using elementwise::Second;
using quorvane::detail::plain_product;

void require_equal_lengths(const VectorBase& a, const VectorBase& b) {
    if (a.size() != b.size()) throw std::invalid_argument("Dimension mismatch");
}

// A one-hot vector stores nothing: its description is an Identity layout whose origin is the
// active index (negative when the index lies outside the vector).
bool one_hot(const StorageView& v) noexcept { return v.layout == StorageLayout::Identity; }
// The same asked of the object, before anything is described or pinned.
bool one_hot(const VectorBase& v) noexcept { return v.get_matrix_type() == MatrixType::UnitVector; }

// Logical value k of a described vector in compute type C, through the tile reader.
template <class C>
C value_at(const StorageView& v, uint64_t k) {
    C value{};
    LogicalRows(v, elementwise::compute_type_for<C>()).load(0, k, 1, 1, &value, 1);
    return value;
}

// A new result vector (zeros unless the maker writes every element: Contents::Unset; scalar 1,
// flags clear) in the given orientation, and the view its values are written through.
struct NewVector {
    std::unique_ptr<VectorBase> vector;
    StorageView view;
};

NewVector new_vector(uint64_t n, DataType dtype, bool transposed, const std::string& hint,
                     Contents contents = Contents::Zeros) {
    NewVector out{ObjectFactory::create_vector(n, dtype, hint, contents), {}};
    carry_result_metadata(*out.vector, {.transposed = transposed}, hint);
    out.vector->ensure_unique();
    out.view = describe_storage(*out.vector);
    return out;
}

// ---- Sums, differences and scalar operations -----------------------------------------------

// The element-wise engine's rule for what values are computed in: complex for complex results,
// exact integers where the result and every operand are integers read at scalar 1, else double.
ComputeType pass_compute_type(DataType result, std::initializer_list<const StorageView*> operands) {
    if (is_complex(result)) return ComputeType::Complex;
    const bool exact = elementwise::is_integer_valued(result) &&
                       std::all_of(operands.begin(), operands.end(), [](const StorageView* v) {
                           return elementwise::is_integer_valued(v->dtype) && quorvane::detail::is_unit_scalar(v->scalar);
                       });
    return exact ? ComputeType::Int64 : ComputeType::Double;
}

// Stored values are the logical ones, one packed run of the result's element type.
bool plain_of_type(const StorageView& v, DataType result) noexcept {
    return v.layout == StorageLayout::Strided && v.dtype == result && v.contiguous() &&
           quorvane::detail::is_unit_scalar(v.scalar) && (!is_complex(result) || !v.conjugated);
}

// Values per unit of work of the chunk pass (within the first-level cache).
constexpr uint64_t kChunkElements = 2048;

// out = op(x, y) over plain storage of T. `y` is a row, or with Second::Value a single value.
template <Op op, Second second>
void plain_pass(const StorageView& x, const StorageView& y, const StorageView& out) {
    const uint64_t n = out.cols;
    visit_dense_element_type(
        out.dtype,
        [&]<class T>(std::type_identity<T>) {
            if constexpr (!std::is_same_v<T, bool>) {
                elementwise::flat_pass<T, op, second>(x.first<const T>(), y.first<const T>(), out.first<T>(), n);
            }
        },
        [] { throw std::logic_error("plain pass over a type without a stride"); });
}

// out = op(x, y) over logical values of any description, in chunks through the tile reader and
// writer; a Second::Value operand is read once and broadcast.
template <class C, Op op, Second second>
void chunk_pass(const StorageView& x, const StorageView& y, const StorageView& out) {
    constexpr ComputeType type = elementwise::compute_type_for<C>();
    const LogicalRows left(x, type), right(y, type);
    C value{};
    if constexpr (second == Second::Value) right.load(0, 0, 1, 1, &value, 1);
    const uint64_t n = out.cols;
    ParallelFor(0, (n + kChunkElements - 1) / kChunkElements, [&](size_t chunk) {
        C xs[kChunkElements];
        const uint64_t first = chunk * kChunkElements, count = std::min(kChunkElements, n - first);
        left.load(0, first, 1, count, xs, count);
        if constexpr (second == Second::Value) {
            for (uint64_t i = 0; i < count; ++i) xs[i] = elementwise::apply<op>(xs[i], value);
        } else {
            C ys[kChunkElements];
            right.load(0, first, 1, count, ys, count);
            for (uint64_t i = 0; i < count; ++i) xs[i] = elementwise::apply<op>(xs[i], ys[i]);
        }
        kernels::store_tile(out, 0, first, 1, count, xs, count);
    });
}

// A new vector of `dtype` holding op(x, y), in the orientation given.
template <Op op, Second second>
std::unique_ptr<VectorBase> elementwise_vector(const StorageView& x, const StorageView& y, DataType dtype,
                                               bool transposed, const std::string& hint) {
    // Both passes below write every element.
    NewVector out = new_vector(x.cols, dtype, transposed, hint, Contents::Unset);
    if (x.cols == 0) return std::move(out.vector);
    if (plain_of_type(x, dtype) && plain_of_type(y, dtype)) {
        plain_pass<op, second>(x, y, out.view);
    } else {
        switch (pass_compute_type(dtype, {&x, &y})) {
            case ComputeType::Int64: chunk_pass<int64_t, op, second>(x, y, out.view); break;
            case ComputeType::Complex: chunk_pass<cd, op, second>(x, y, out.view); break;
            default: chunk_pass<double, op, second>(x, y, out.view); break;
        }
    }
    return std::move(out.vector);
}

template <Op op>
std::unique_ptr<VectorBase> combine(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    require_equal_lengths(a, b);
    constexpr auto promotion_op = op == Op::Add ? promotion::BinaryOp::Add : promotion::BinaryOp::Subtract;
    const DataType dtype = promotion::resolve(promotion_op, a.get_data_type(), b.get_data_type()).result_dtype;
    return elementwise_vector<op, Second::Row>(describe_storage(a), describe_storage(b), dtype, a.is_transposed(), hint);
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

// v op x, x broadcast in the pass as a value of the result type (never stored anywhere).
template <Op op, class X>
std::unique_ptr<VectorBase> with_scalar(const VectorBase& v, X x, ScalarKind kind, const std::string& hint) {
    const DataType dtype = scalar_result_type(v.get_data_type(), kind);
    return visit_element_type(dtype, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<VectorBase> {
        if constexpr (std::is_same_v<T, bool>) {
            throw std::logic_error("a scalar operation never has bit results");
        } else {
            const auto run = [&](const StorageView& value) {
                return elementwise_vector<op, Second::Value>(describe_storage(v), value, dtype, v.is_transposed(), hint);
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

// A one-hot vector times a complex number: dense complex128 with one value at the active index
// (the other elements stay +0 whatever x is).
std::unique_ptr<VectorBase> one_hot_times_complex(const VectorBase& u, const StorageView& unit, cd x,
                                                  const std::string& hint) {
    NewVector out = new_vector(u.size(), DataType::ComplexFloat64, u.is_transposed(), hint);
    if (const std::optional<uint64_t> k = elementwise::unit_vector_position(unit)) {
        const cd value = elementwise::apply<Op::Multiply>(value_at<cd>(unit, *k), x);
        kernels::store_tile(out.view, 0, *k, 1, 1, &value, 1);
    }
    return std::move(out.vector);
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

// Stored values [first, first + count) of a strided dense vector as C: the storage itself when
// it holds C, else converted into `buffer`.
template <class C>
const C* stored_chunk(const StorageView& v, uint64_t first, uint64_t count, C* buffer) {
    return visit_dense_element_type(
        v.dtype,
        [&]<class T>(std::type_identity<T>) -> const C* {
            const T* source = v.first<const T>() + first;
            if constexpr (std::is_same_v<T, C>) {
                return source;
            } else {
                for (uint64_t i = 0; i < count; ++i) buffer[i] = elementwise::stored_as<C>(source[i]);
                return buffer;
            }
        },
        []() -> const C* { throw std::logic_error("stored_chunk of a layout without a stride"); });
}

// What multiplies a raw sum to make it the sum of logical products: the real parts of the
// scalars for a real dot (the real element reads use them), else each scalar conjugated with
// its vector.
template <class C>
C logical_factor(const StorageView& v) {
    const cd s = v.scalar;
    if constexpr (std::is_same_v<C, double>) return s.real();
    else return v.conjugated ? std::conj(s) : s;
}

template <class C>
C apply_factors(C raw, const StorageView& a, const StorageView& b) {
    if (quorvane::detail::is_unit_scalar(a.scalar) && quorvane::detail::is_unit_scalar(b.scalar)) return raw;
    return plain_product(plain_product(logical_factor<C>(a), logical_factor<C>(b)), raw);
}

// Set bits of a & b over n bits; bits past n in the last word are masked off, as attached
// storage may hold some.
// Both described as bits (a vector's start on bit 0 of its first word); the views hold the pins.
uint64_t common_bits(const StorageView& a, const StorageView& b) {
    const uint64_t n = a.cols;
    if (n == 0) return 0;
    const uint64_t mask = n % 64 == 0 ? kAllBits : (uint64_t{1} << (n % 64)) - 1;
    return parallel_count_and_ones(static_cast<const uint64_t*>(a.base), static_cast<const uint64_t*>(b.base),
                                   bits::words_for(n), mask);
}

// Dot products over stored values with the scalars applied to the sum: two strided dense
// vectors or two bit vectors, with scalars that factor out of the sum. nullopt for everything else.
template <class C>
std::optional<C> raw_dot(const StorageView& a, const StorageView& b, CpuLevel level) {
    if (!a.scalar_factors_out() || !b.scalar_factors_out()) return std::nullopt;
    if (a.layout == StorageLayout::Bits && b.layout == StorageLayout::Bits)
        return apply_factors(C(static_cast<double>(common_bits(a, b))), a, b);
    if (a.layout != StorageLayout::Strided || b.layout != StorageLayout::Strided) return std::nullopt;
    // Conjugations of both sides conjugate the sum; of one side, that side's values.
    bool conjugate_sum = false, swap = false, conjugate_left = false;
    if constexpr (!std::is_same_v<C, double>) {
        const bool ca = a.conjugated && is_complex(a.dtype);
        const bool cb = b.conjugated && is_complex(b.dtype);
        conjugate_sum = ca && cb;
        conjugate_left = ca != cb;
        swap = cb && !ca;
    }
    const StorageView& x = swap ? b : a;
    const StorageView& y = swap ? a : b;
    const RunDot run_dot(level);
    const DotPartial<C> sum = reduce_in_blocks<DotPartial<C>>(a.cols, [&](uint64_t first, uint64_t end, DotPartial<C>& acc) {
        thread_local std::vector<C> buffers;
        buffers.resize(2 * kChunkElements);
        for (uint64_t at = first; at < end; at += kChunkElements) {
            const uint64_t count = std::min(kChunkElements, end - at);
            const C* xs = stored_chunk<C>(x, at, count, buffers.data());
            const C* ys = stored_chunk<C>(y, at, count, buffers.data() + kChunkElements);
            acc.value += run_dot(xs, ys, count, conjugate_left);
        }
    });
    C raw = sum.value;
    if constexpr (!std::is_same_v<C, double>) {
        if (conjugate_sum) raw = std::conj(raw);
    }
    return apply_factors(raw, a, b);
}

// Over logical values read through the tile reader, in the same blocks and lanes as raw_dot.
template <class C>
C logical_dot(const StorageView& a, const StorageView& b, CpuLevel level) {
    constexpr ComputeType type = elementwise::compute_type_for<C>();
    const LogicalRows x(a, type), y(b, type);
    const RunDot run_dot(level);
    return reduce_in_blocks<DotPartial<C>>(a.cols, [&](uint64_t first, uint64_t end, DotPartial<C>& acc) {
               C xs[elementwise::kTileEdge], ys[elementwise::kTileEdge];
               for (uint64_t at = first; at < end; at += elementwise::kTileEdge) {
                   const uint64_t count = std::min(elementwise::kTileEdge, end - at);
                   x.load(0, at, 1, count, xs, count);
                   y.load(0, at, 1, count, ys, count);
                   acc.value += run_dot(xs, ys, count, false);
               }
           })
        .value;
}

template <class C>
C dot_of(const VectorBase& a, const VectorBase& b, CpuLevel level) {
    require_equal_lengths(a, b);
    const StorageView x = describe_storage(a), y = describe_storage(b);
    if (one_hot(x) || one_hot(y)) {  // one product at most
        const std::optional<uint64_t> k = elementwise::unit_vector_position(one_hot(x) ? x : y);
        if (!k) return C{};
        return plain_product(value_at<C>(x, *k), value_at<C>(y, *k));
    }
    if (const std::optional<C> raw = raw_dot<C>(x, y, level)) return *raw;
    return logical_dot<C>(x, y, level);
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

// Complex values part by part in the component type, as NumPy multiplies them.
template <class E>
E outer_times(E a, E b) noexcept {
    if constexpr (std::is_integral_v<E>) {
        return elementwise::wrapping_apply<Op::Multiply>(a, b);
    } else {
        return plain_product(a, b);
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
        const LogicalRows logical(v, type);
        std::vector<C> chunk(std::min<uint64_t>(n, kChunkElements));
        for (uint64_t at = 0; at < n; at += kChunkElements) {
            const uint64_t count = std::min(kChunkElements, n - at);
            logical.load(0, at, 1, count, chunk.data(), count);
            for (uint64_t i = 0; i < count; ++i) values[at + i] = to_outer_value<T>(chunk[i]);
        }
    };
    // (A one-hot vector holds float64 values: never read as integers.)
    const bool exact_integer = std::is_integral_v<T> && elementwise::is_integer_valued(v.get_data_type()) &&
                               quorvane::detail::is_unit_scalar(v.get_scalar());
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

// Two bit vectors: row i of the fresh result is b's words where bit i of a is set, its scalar
// the product of the operands' real scalar parts. A bit reads Re(s)·bit − Im(s)·0.0, so an
// operand whose imaginary part is not finite reads NaN throughout, and so does every product
// with it: the result's scalar keeps that as a NaN imaginary part.
std::unique_ptr<MatrixBase> bit_outer(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    const uint64_t n = a.size(), m = b.size();
    std::unique_ptr<MatrixBase> result = ObjectFactory::create_matrix(n, m, DataType::Bit, MatrixType::Dense, hint);
    const uint64_t words = bits::words_for(m);
    if (words != 0 && n != 0) {
        const StorageView x = describe_storage(a), y = describe_storage(b);
        const auto* y_words = static_cast<const uint64_t*>(y.base);
        std::vector<uint64_t> row(y_words, y_words + words);
        if (m % 64 != 0) row.back() &= (uint64_t{1} << (m % 64)) - 1;
        result->ensure_unique();
        const StorageView out = describe_storage(*result);
        auto* target = static_cast<uint64_t*>(out.base);
        const auto* x_words = static_cast<const uint64_t*>(x.base);
        ParallelFor(0, n, [&](size_t i) {
            if ((x_words[i / 64] >> (i % 64)) & 1u)
                std::memcpy(target + static_cast<uint64_t>(out.offset(i, 0)) / 64, row.data(), words * sizeof(uint64_t));
        });
    }
    const std::complex<double> sa = a.get_scalar(), sb = b.get_scalar();
    const bool reads_nan = !std::isfinite(sa.imag()) || !std::isfinite(sb.imag());
    const std::complex<double> scale{sa.real() * sb.real(), reads_nan ? std::numeric_limits<double>::quiet_NaN() : 0.0};
    if (!quorvane::detail::is_unit_scalar(scale)) result->set_scalar(scale);
    return result;
}

}  // namespace

std::unique_ptr<VectorBase> add_vectors(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    return combine<Op::Add>(a, b, hint);
}

std::unique_ptr<VectorBase> subtract_vectors(const VectorBase& a, const VectorBase& b, const std::string& hint) {
    return combine<Op::Subtract>(a, b, hint);
}

// A one-hot vector keeps its own forms (UnitVector::add_scalar, multiply_scalar): its element
// rule is not the element-wise one (x + 0 would turn x = -0.0 into +0.0 off the active index).
std::unique_ptr<VectorBase> scalar_add_vector(const VectorBase& v, double x, const std::string& hint) {
    if (one_hot(v)) return temporary_unless_named(v.add_scalar(x, hint), hint);
    return with_scalar<Op::Add>(v, x, ScalarKind::Real, hint);
}

std::unique_ptr<VectorBase> scalar_add_vector(const VectorBase& v, int64_t x, const std::string& hint) {
    if (one_hot(v)) return temporary_unless_named(v.add_scalar(static_cast<double>(x), hint), hint);
    return with_scalar<Op::Add>(v, x, ScalarKind::Integer, hint);
}

std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, double x, const std::string& hint) {
    if (one_hot(v)) return temporary_unless_named(v.multiply_scalar(x, hint), hint);
    return with_scalar<Op::Multiply>(v, x, ScalarKind::Real, hint);
}

std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, int64_t x, const std::string& hint) {
    if (one_hot(v))
        return temporary_unless_named(v.multiply_scalar(static_cast<double>(x), hint), hint);
    return with_scalar<Op::Multiply>(v, x, ScalarKind::Integer, hint);
}

std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, std::complex<double> x, const std::string& hint) {
    if (const StorageView view = describe_storage(v); one_hot(view)) return one_hot_times_complex(v, view, x, hint);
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
        return bit_outer(a, b, hint);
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
    const DataType type = a.get_data_type();
    if (type != b.get_data_type() || a.get_matrix_type() != MatrixType::Dense || b.get_matrix_type() != MatrixType::Dense)
        return ExactDot::None;
    if (type == DataType::Int32) return ExactDot::Int32;
    if (type == DataType::Int16) return ExactDot::Int16;
    if (type == DataType::Bit) return ExactDot::Bits;
    return ExactDot::None;
}

namespace {

[[noreturn]] void throw_accumulator_overflow() {
    throw std::overflow_error("Integer dot overflow: accumulator overflow");
}

// One pass in index order, the accumulator checked before every addition: a sum that leaves
// the 64-bit range on the way is refused even if later terms would bring it back.
template <class T>
int64_t checked_integer_dot(const VectorBase& a, const VectorBase& b) {
    const StorageView va = describe_storage(a), vb = describe_storage(b);
    const T* x = va.first<const T>();
    const T* y = vb.first<const T>();
    int64_t sum = 0;
    for (uint64_t i = 0, n = va.cols; i < n; ++i) {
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
        case ExactDot::Int32: return checked_integer_dot<int32_t>(a, b);
        case ExactDot::Int16: return checked_integer_dot<int16_t>(a, b);
        case ExactDot::Bits: {
            const uint64_t count = common_bits(describe_storage(a), describe_storage(b));
            if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw_accumulator_overflow();
            return static_cast<int64_t>(count);
        }
        case ExactDot::None: break;
    }
    return 0;
}

VectorValues::VectorValues(const VectorBase& v, DataType type, Values values)
    : view_(describe_storage(v)), type_(type), values_(values) {
    const bool stored_form = view_.layout == StorageLayout::Bits ? type == DataType::Bit
                                                                 : view_.layout == StorageLayout::Strided && type == view_.dtype;
    if (values == Values::Stored && !stored_form)
        throw std::invalid_argument("stored values leave as the vector's own element type");
    if (values == Values::Logical && type != DataType::Float32 && type != DataType::Float64 &&
        type != DataType::ComplexFloat32 && type != DataType::ComplexFloat64)
        throw std::invalid_argument("logical values leave as float32, float64 or their complex forms");
}

void VectorValues::read_into(void* dst) const {
    const uint64_t n = view_.cols;
    if (n == 0) return;
    if (values_ == Values::Stored && view_.layout == StorageLayout::Bits) {
        kernels::unpack_bit_rows(static_cast<const uint64_t*>(view_.base), 0, 1, n, static_cast<uint8_t*>(dst));
        return;
    }
    // A logical read that would change nothing is the stored block.
    if (values_ == Values::Stored || plain_of_type(view_, type_)) {
        const StorageView to = outside_view(dst, view_.dtype, 1, n, static_cast<int64_t>(n), 1);
        return copy_elements(view_, to, false);
    }
    const auto read = [&]<class C>(std::type_identity<C>) {
        const LogicalRows rows(view_, elementwise::compute_type_for<C>());
        C* out = static_cast<C*>(dst);
        for (uint64_t first = 0; first < n; first += kChunkElements) {
            const uint64_t count = std::min(kChunkElements, n - first);
            rows.load(0, first, 1, count, out + first, count);
        }
    };
    if (type_ == DataType::Float64) read(std::type_identity<double>{});
    else if (type_ == DataType::Float32) read(std::type_identity<float>{});
    else if (type_ == DataType::ComplexFloat32) read(std::type_identity<std::complex<float>>{});
    else read(std::type_identity<cd>{});
}

}  // namespace quorvane::core
