#pragma once
// The accumulators of norm and sum: what one block of elements reduces to, and how blocks
// merge. Block order, not thread count, decides every rounding: callers merge the partials of
// their blocks in index order, so a result is the same on one thread or many.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>

#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"

namespace quorvane::kernels {

enum class Reduction { Norm, Sum };

// Blue's sum of squares, the scheme of LAPACK's dnrm2: squares of elements that would
// overflow or underflow are accumulated scaled by powers of two (exact), the rest unscaled.
struct SquareSum {
    static constexpr double kSmallBelow = 0x1p-511;
    static constexpr double kBigAbove = 0x1p486;
    static constexpr double kScaleSmall = 0x1p537;
    static constexpr double kScaleBig = 0x1p-538;
    double small = 0.0, medium = 0.0, big = 0.0;

    void add(double x) noexcept {
        const double a = std::fabs(x);
        if (a > kBigAbove) {
            const double y = a * kScaleBig;
            big += y * y;
        } else if (a < kSmallBelow) {
            const double y = a * kScaleSmall;
            small += y * y;
        } else {
            medium += a * a;  // NaN lands here and stays to the end
        }
    }
    void merge(const SquareSum& other) noexcept {
        small += other.small;
        medium += other.medium;
        big += other.big;
    }
    double root() const noexcept {
        const bool has_medium = medium > 0.0 || std::isnan(medium);
        if (big > 0.0) {  // next to a huge element the tiny ones vanish
            double total = big;
            if (has_medium) total += (medium * kScaleBig) * kScaleBig;
            return std::sqrt(total) / kScaleBig;
        }
        if (small > 0.0) {
            const double s = std::sqrt(small) / kScaleSmall;
            if (!has_medium) return s;
            const double m = std::sqrt(medium);
            if (std::isnan(m)) return m;
            const double hi = std::max(m, s), lo = std::min(m, s);
            return hi * std::sqrt(1.0 + (lo / hi) * (lo / hi));
        }
        return std::sqrt(medium);
    }
};

// Neumaier's compensated sum: the error of every addition is carried and added back once.
struct CompensatedSum {
    double total = 0.0, carry = 0.0;

    void add(double x) noexcept {
        const double t = total + x;
        carry += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
        total = t;
    }
    void merge(const CompensatedSum& other) noexcept {
        add(other.total);
        carry += other.carry;
    }
    // Past an overflow the carry is inf - inf; the total alone is the answer then.
    double value() const noexcept { return std::isfinite(total) ? total + carry : total; }
};

// One block's worth of reduction: integer elements summed exactly, floating ones compensated
// per component, squares for the norm.
struct ReductionPartial {
    __int128 exact = 0;
    CompensatedSum re, im;
    SquareSum squares;

    void merge(const ReductionPartial& other) noexcept {
        exact += other.exact;
        re.merge(other.re);
        im.merge(other.im);
        squares.merge(other.squares);
    }
    std::complex<double> total() const noexcept {
        return {static_cast<double>(exact) + re.value(), im.value()};
    }
};

inline ReductionPartial negated(ReductionPartial p) noexcept {
    p.exact = -p.exact;
    p.re = {-p.re.total, -p.re.carry};
    p.im = {-p.im.total, -p.im.carry};
    return p;
}

// One logical (scaled, conjugated) value, as the element reads give it.
template <Reduction R>
void add_logical(ReductionPartial& acc, std::complex<double> z) noexcept {
    if constexpr (R == Reduction::Sum) {
        acc.re.add(z.real());
        acc.im.add(z.imag());
    } else {
        acc.squares.add(z.real());
        acc.squares.add(z.imag());
    }
}

// A contiguous run of raw stored values. Integer sums are exact for runs of up to 2^31
// elements: 64 bits hold that many values of 32 bits, 128 bits that many of 64 bits.
template <class T, Reduction R>
void accumulate_run(const T* values, uint64_t count, ReductionPartial& acc) {
    if constexpr (R == Reduction::Sum && std::is_integral_v<T>) {
        using Wide = std::conditional_t<(sizeof(T) <= 4), int64_t, __int128>;
        Wide run_total = 0;
        for (uint64_t i = 0; i < count; ++i) run_total += static_cast<Wide>(values[i]);
        acc.exact += run_total;
    } else {
        // A sum keeps the parts apart; a norm squares both into one sum.
        const auto add_real = [&acc](double x) {
            if constexpr (R == Reduction::Sum) acc.re.add(x);
            else acc.squares.add(x);
        };
        const auto add_imag = [&acc](double x) {
            if constexpr (R == Reduction::Sum) acc.im.add(x);
            else acc.squares.add(x);
        };
        for (uint64_t i = 0; i < count; ++i) {
            if constexpr (ComplexElement<T>) {
                add_real(values[i].real());
                add_imag(values[i].imag());
            } else if constexpr (std::is_same_v<T, float16_t>) {
                add_real(static_cast<float>(values[i]));
            } else {
                add_real(static_cast<double>(values[i]));
            }
        }
    }
}

}  // namespace quorvane::kernels
