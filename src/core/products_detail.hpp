#pragma once
// Pieces shared by the product kernels: the exact-integer store rule and the kernels' entries.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvane/core/cpu_features.hpp"
#include "quorvane/core/products.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane::core::products_detail {

// Whether x is a finite whole number.
inline bool is_integral(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// Every integer result type holds less than 2^64 in magnitude, and every raw value is an integer:
// a factor of this magnitude or more leaves any result type from any non-zero raw value.
inline constexpr __int128 kFactorBeyondEveryResult = static_cast<__int128>(1) << 64;

// The exact product of two whole doubles, its magnitude held at kFactorBeyondEveryResult when it
// is that large: rounding it to double first would lose the low bits of factors such as
// 2147483649 * 2147483649, which the result types can hold.
inline __int128 exact_integral_product(double a, double b) {
    if (a == 0.0 || b == 0.0) return 0;
    const double limit = 0x1p64;
    const bool negative = std::signbit(a) != std::signbit(b);
    const double magnitude_a = std::fabs(a), magnitude_b = std::fabs(b);
    unsigned __int128 magnitude = static_cast<unsigned __int128>(kFactorBeyondEveryResult);
    if (magnitude_a < limit && magnitude_b < limit) {
        // Both below 2^64, so the product stays below 2^128.
        magnitude = static_cast<unsigned __int128>(static_cast<uint64_t>(magnitude_a)) *
                    static_cast<uint64_t>(magnitude_b);
        magnitude = std::min(magnitude, static_cast<unsigned __int128>(kFactorBeyondEveryResult));
    }
    const auto held = static_cast<__int128>(magnitude);
    return negative ? -held : held;
}

// The factor Re(sa) * Re(sb) that an integer product writes out. Two whole scalars give their
// exact product; otherwise the factor is their product in double, which multiplies exactly when
// it is whole and below 2^63 and otherwise goes through double and truncates, as a scaled
// element read would. Either way a result the result type cannot hold (NaN included) is
// refused, never stored as the conversion's out-of-range value.
struct ExactFactor {
    double value = 1.0;
    bool integral = true;
    __int128 integer = 1;

    static ExactFactor of(double a_real, double b_real) {
        ExactFactor f;
        f.value = a_real * b_real;
        if (is_integral(a_real) && is_integral(b_real)) {
            f.integer = exact_integral_product(a_real, b_real);
            return f;
        }
        f.integral = is_integral(f.value) && std::fabs(f.value) < 0x1p63;
        if (f.integral) f.integer = static_cast<int64_t>(f.value);
        return f;
    }
};

[[noreturn]] inline void throw_integer_overflow(DataType result) {
    throw std::overflow_error("Integer matrix product overflows " + std::string(find_element_info(result)->name));
}

// One exact raw result (|v| < 2^127) written as R with the factor applied.
template <class R>
R store_exact(__int128 v, const ExactFactor& f) {
    static_assert(std::is_integral_v<R>);
    if (!f.integral) {
        const double scaled = static_cast<double>(v) * f.value;
        if (!scalar::truncation_fits<R>(scaled)) throw_integer_overflow(element_data_type_v<R>);
        return scalar::from_double<R>(scaled);
    }
    // |integer| can reach 2^64, and |v| 2^64 - 1: their product can leave __int128, and is
    // then beyond every result type too.
    __int128 w = v;
    if (f.integer != 1 && __builtin_mul_overflow(v, f.integer, &w)) throw_integer_overflow(element_data_type_v<R>);
    if (w < static_cast<__int128>(std::numeric_limits<R>::min()) ||
        w > static_cast<__int128>(std::numeric_limits<R>::max()))
        throw_integer_overflow(element_data_type_v<R>);
    return static_cast<R>(w);
}

// Exact product of packed row-major raw values, a (m x k) times b (k x n), written into `out`
// (m x n row-major of the integer result type `result`) through store_exact. `Acc` is int64_t,
// or uint64_t when the result is uint64. The operand buffers are consumed. Below `level` AVX2
// the 16-bit pair tiles are not used and the row accumulation runs its baseline build.
template <class Acc>
void exact_integer_product(std::vector<Acc>& a, std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                           DataType result, void* out, const ExactFactor& factor, CpuLevel level = cpu_level());

// Which triangle of a packed bit operand can hold ones; the rest is known zero and skipped.
enum class BitShape { Full, StrictUpper, StrictLower };

// counts(i, j) = popcount(left row i & right_t row j) over the words both can have set,
// written through store_exact<int32_t> to rows[i][j - first_col(i)] for j in
// [first_col(i), columns of the result). `right_t` holds the right operand's columns as rows.
struct BitCountOutput {
    int32_t* (*row)(const void* context, uint64_t i) = nullptr;
    uint64_t (*first_col)(const void* context, uint64_t i) = nullptr;
    const void* context = nullptr;
};
void bit_count_product(const bits::PackedBitRows& left, BitShape left_shape, const bits::PackedBitRows& right_t,
                       BitShape right_shape, const BitCountOutput& output, const ExactFactor& factor);

}  // namespace quorvane::core::products_detail
