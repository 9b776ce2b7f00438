#pragma once
// The accumulators of norm and sum: what one block of elements reduces to, and how blocks
// merge. Block order, not thread count, decides every rounding: callers merge the partials of
// their blocks in index order, so a result is the same on one thread or many.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "quorvane/core/cpu_features.hpp"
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

// The floating values of a contiguous run, carried in kRunLanes independent lanes so that the
// compensation is no serial chain: value j of the run (a complex run counts its real and
// imaginary parts as values 2i and 2i + 1) goes to lane j mod kRunLanes, each lane accumulated
// in index order from zero exactly as CompensatedSum::add and SquareSum::add do. At the run's
// end the lanes are merged in lane order 0, 1, ..., 7 into the block's partial (a complex sum:
// even lanes into the real part, odd ones into the imaginary part). The lane count is part of
// every result's bits: docs/linalg.md states it and a test pins it.
inline constexpr uint64_t kRunLanes = 8;

// The lanes as kRunLanes / Width vectors of the compiler's, Width doubles each (the width of
// the build's registers): each lane's arithmetic is the scalar IEEE operation, so every build
// gives the bits of the scalar accumulators run lane by lane.
template <unsigned Width>
struct lane_vector;  // (the vector attribute cannot take a template's size)
template <>
struct lane_vector<2> {
    using values = double __attribute__((vector_size(16)));
    using mask = int64_t __attribute__((vector_size(16)));
};
template <>
struct lane_vector<4> {
    using values = double __attribute__((vector_size(32)));
    using mask = int64_t __attribute__((vector_size(32)));
};

template <Reduction R, unsigned Width>
struct RunLanes {
    using Values = typename lane_vector<Width>::values;
    using Mask = typename lane_vector<Width>::mask;
    static constexpr unsigned kVectors = kRunLanes / Width;

    Values total[kVectors] = {}, carry[kVectors] = {};                     // Sum
    Values small[kVectors] = {}, medium[kVectors] = {}, big[kVectors] = {};  // Norm

    // Per lane, `if_set` where the mask is all ones, else `if_clear`: bit operations, which the
    // compiler keeps in vector registers. (Out-parameters: a vector returned by value would
    // change the ABI of the builds without AVX.)
    [[gnu::always_inline]] static void select(const Mask& mask, const Values& if_set, const Values& if_clear,
                                              Values& chosen) noexcept {
        chosen = reinterpret_cast<Values>((mask & reinterpret_cast<Mask>(if_set)) |
                                          (~mask & reinterpret_cast<Mask>(if_clear)));
    }
    [[gnu::always_inline]] static bool none_set(const Mask& mask) noexcept {
        int64_t lanes[Width];
        std::memcpy(lanes, &mask, sizeof lanes);
        int64_t any = 0;
        for (unsigned i = 0; i < Width; ++i) any |= lanes[i];
        return any == 0;
    }
    [[gnu::always_inline]] static void magnitude(const Values& x, Values& out) noexcept {
        out = reinterpret_cast<Values>(reinterpret_cast<Mask>(x) & INT64_MAX);
    }

    // Values x[0 .. kRunLanes) into lanes 0 .. kRunLanes. Both sides of each choice are
    // computed and one kept; adding 0.0 to a square sum, which starts at +0.0 and only grows,
    // changes no bit.
    [[gnu::always_inline]] void add(const double* x) noexcept {
        for (unsigned v = 0; v < kVectors; ++v) {
            Values value, a, part;
            std::memcpy(&value, x + v * Width, sizeof value);
            magnitude(value, a);
            if constexpr (R == Reduction::Sum) {
                const Values s = total[v], t = s + value;
                Values s_magnitude;
                magnitude(s, s_magnitude);
                select(s_magnitude >= a, (s - t) + value, (value - t) + s, part);
                carry[v] += part;
                total[v] = t;
            } else {
                const Values zero = {};
                const Mask is_big = a > SquareSum::kBigAbove, is_small = a < SquareSum::kSmallBelow;
                if (none_set(is_big | is_small)) {  // the common case: every square in range
                    medium[v] += a * a;
                    continue;
                }
                // Each range's values are chosen before they are scaled, so that no lane works
                // on a subnormal or infinite product it then throws away (a slow path in the FPU).
                select(is_big, a, zero, part);
                part *= SquareSum::kScaleBig;
                big[v] += part * part;
                select(is_small, a, zero, part);
                part *= SquareSum::kScaleSmall;
                small[v] += part * part;
                select(is_big | is_small, zero, a, part);  // NaN compares false both ways: medium
                medium[v] += part * part;
            }
        }
    }
    template <bool Complex>
    void merge_into(ReductionPartial& acc, uint64_t used_lanes) const noexcept {
        // Untouched lanes hold zeros, whose merge changes no bit: they are skipped.
        for (uint64_t k = 0; k < used_lanes; ++k) {
            const auto lane = [k](const Values* vectors) {
                double lanes[kRunLanes];
                std::memcpy(lanes, vectors, sizeof lanes);
                return lanes[k];
            };
            if constexpr (R == Reduction::Sum) {
                CompensatedSum& target = Complex && k % 2 == 1 ? acc.im : acc.re;
                target.merge(CompensatedSum{lane(total), lane(carry)});
            } else {
                acc.squares.merge(SquareSum{lane(small), lane(medium), lane(big)});
            }
        }
    }
};

template <class T>
struct run_part {
    using type = T;
};
template <class P>
struct run_part<std::complex<P>> {
    using type = P;
};

// Value j of a run (see above for the numbering of complex parts) as a double.
template <class Part>
[[gnu::always_inline]] inline double run_value(const Part* flat, uint64_t j) noexcept {
    if constexpr (std::is_same_v<Part, float16_t>) {
        return static_cast<double>(static_cast<float>(flat[j]));
    } else {
        return static_cast<double>(flat[j]);
    }
}

inline constexpr uint64_t kPrefetchBytes = 2048;

template <class T, Reduction R, unsigned Width>
[[gnu::always_inline]] inline void accumulate_floating_run(const T* values, uint64_t count,
                                                           ReductionPartial& acc) noexcept {
    using Part = typename run_part<T>::type;
    const Part* flat = reinterpret_cast<const Part*>(values);
    const uint64_t parts = ComplexElement<T> ? 2 * count : count;
    RunLanes<R, Width> lanes;
    uint64_t j = 0;
    for (; j + kRunLanes <= parts; j += kRunLanes) {
        // The lanes' work per line keeps fewer lines in flight than a plain loop: ask for the
        // line 2 KiB ahead (a hint, which never faults past the end). Measured on one thread
        // under load: about 0.8 ns per float64 against 1.3 to 1.9 ns without it.
        __builtin_prefetch(reinterpret_cast<const char*>(flat + j) + kPrefetchBytes);
        if constexpr (std::is_same_v<Part, double>) {
            lanes.add(flat + j);
        } else if constexpr (std::is_same_v<Part, float>) {  // widened as one vector
            using Floats = float __attribute__((vector_size(kRunLanes * sizeof(float))));
            using Doubles = double __attribute__((vector_size(kRunLanes * sizeof(double))));
            Floats f;
            std::memcpy(&f, flat + j, sizeof f);
            const Doubles widened = __builtin_convertvector(f, Doubles);
            double x[kRunLanes];
            std::memcpy(x, &widened, sizeof x);
            lanes.add(x);
        } else {
            double x[kRunLanes];
            for (uint64_t k = 0; k < kRunLanes; ++k) x[k] = run_value(flat, j + k);
            lanes.add(x);
        }
    }
    if (j < parts) {  // zeros fill the last lanes, which the merge skips
        double x[kRunLanes] = {};
        for (uint64_t k = 0; j + k < parts; ++k) x[k] = run_value(flat, j + k);
        lanes.add(x);
    }
    lanes.template merge_into<ComplexElement<T>>(acc, std::min(parts, kRunLanes));
}

// One build per CPU level, with the registers' width; the bits are the same.
template <class T, Reduction R>
__attribute__((target("avx2"))) void accumulate_floating_run_avx2(const T* values, uint64_t count,
                                                                  ReductionPartial& acc) noexcept {
    accumulate_floating_run<T, R, 4>(values, count, acc);
}
template <class T, Reduction R>
void accumulate_floating_run_portable(const T* values, uint64_t count, ReductionPartial& acc) noexcept {
    accumulate_floating_run<T, R, 2>(values, count, acc);
}

// A contiguous run of raw stored values. Integer sums are exact for runs of up to 2^31
// elements: 64 bits hold that many values of 32 bits, 128 bits that many of 64 bits.
template <class T, Reduction R>
void accumulate_run(const T* values, uint64_t count, ReductionPartial& acc,
                    core::CpuLevel level = core::cpu_level()) {
    if constexpr (R == Reduction::Sum && std::is_integral_v<T>) {
        using Wide = std::conditional_t<(sizeof(T) <= 4), int64_t, __int128>;
        Wide run_total = 0;
        for (uint64_t i = 0; i < count; ++i) run_total += static_cast<Wide>(values[i]);
        acc.exact += run_total;
    } else if (core::usable_level(level) >= core::CpuLevel::Avx2) {
        accumulate_floating_run_avx2<T, R>(values, count, acc);
    } else {
        accumulate_floating_run_portable<T, R>(values, count, acc);
    }
}

}  // namespace quorvane::kernels
