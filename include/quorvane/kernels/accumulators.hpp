#pragma once
// The accumulators of norm and sum: what one block of elements reduces to, and how blocks
// merge. Block order, not thread count, decides every rounding: callers merge the partials of
// their blocks in index order, so a result is the same on one thread or many.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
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
    using words = uint64_t __attribute__((vector_size(16)));
};
template <>
struct lane_vector<4> {
    using values = double __attribute__((vector_size(32)));
    using mask = int64_t __attribute__((vector_size(32)));
    using words = uint64_t __attribute__((vector_size(32)));
};
template <>
struct lane_vector<8> {
    using values = double __attribute__((vector_size(64)));
    using mask = int64_t __attribute__((vector_size(64)));
    using words = uint64_t __attribute__((vector_size(64)));
};

// kRunLanes values of a run, widened to double: one vector of all the lanes.
using RunValues = lane_vector<kRunLanes>::values;
using RunFloats = float __attribute__((vector_size(kRunLanes * sizeof(float))));

// kRunLanes stored parts as one vector, for each part type a run may hold.
template <class Part>
struct run_part_vector;
#define QUORVANE_RUN_PART_VECTOR(Part)                                             \
    template <>                                                                   \
    struct run_part_vector<Part> {                                                \
        using type = Part __attribute__((vector_size(kRunLanes * sizeof(Part)))); \
    };
QUORVANE_RUN_PART_VECTOR(int8_t)
QUORVANE_RUN_PART_VECTOR(uint8_t)
QUORVANE_RUN_PART_VECTOR(int16_t)
QUORVANE_RUN_PART_VECTOR(uint16_t)
QUORVANE_RUN_PART_VECTOR(int32_t)
QUORVANE_RUN_PART_VECTOR(uint32_t)
QUORVANE_RUN_PART_VECTOR(int64_t)
QUORVANE_RUN_PART_VECTOR(uint64_t)
QUORVANE_RUN_PART_VECTOR(float)
QUORVANE_RUN_PART_VECTOR(double)
#undef QUORVANE_RUN_PART_VECTOR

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
    // Whether no lane's sign bit is set (for a mask of all-ones and zero lanes: no lane set):
    // halves ORed down to two lanes, whose sign bits one instruction reads. (The compiler's own
    // reduction of a vector to a flag goes lane by lane through general registers.)
    [[gnu::always_inline]] static bool none_set(const Mask& mask) noexcept {
        using Two = lane_vector<2>::mask;
        Two two;
        if constexpr (Width == 8) {
            const auto four = __builtin_shufflevector(mask, mask, 0, 1, 2, 3) | __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
            two = __builtin_shufflevector(four, four, 0, 1) | __builtin_shufflevector(four, four, 2, 3);
        } else if constexpr (Width == 4) {
            two = __builtin_shufflevector(mask, mask, 0, 1) | __builtin_shufflevector(mask, mask, 2, 3);
        } else {
            two = mask;
        }
        return _mm_movemask_pd(reinterpret_cast<__m128d>(two)) == 0;
    }
    [[gnu::always_inline]] static void magnitude(const Values& x, Values& out) noexcept {
        out = reinterpret_cast<Values>(reinterpret_cast<Mask>(x) & INT64_MAX);
    }

    // Values x[0 .. kRunLanes) into lanes 0 .. kRunLanes.
    [[gnu::always_inline]] void add(const RunValues& x) noexcept {
        for (unsigned v = 0; v < kVectors; ++v) {
            Values value;
            std::memcpy(&value, reinterpret_cast<const double*>(&x) + v * Width, sizeof value);
            if constexpr (R == Reduction::Sum) {
                // The error of t = s + x by Knuth's TwoSum, which needs no comparison: when no
                // step overflows it is the exact error, the same value CompensatedSum::add's
                // Fast2Sum takes from the larger operand. Once t is not finite the total stays
                // so to the end, and the total alone is the answer: the carry's bits are never
                // read. With t finite a later step can still round up to infinity (a total at
                // the largest double, a sum that ties back below it); the carry is then not
                // finite, which the reference's never is beside a finite total, and the run is
                // summed again by the reference (see spoiled_carry).
                const Values s = total[v], t = s + value;
                const Values s_part = t - value;
                const Values x_part = t - s_part;
                carry[v] += (s - s_part) + (value - x_part);
                total[v] = t;
            } else {
                Values a;
                magnitude(value, a);
                const Values zero = {};
                const Mask is_big = a > SquareSum::kBigAbove, is_small = a < SquareSum::kSmallBelow;
                // A zero's square changes no sum, whichever it is added to: zeros may take the
                // medium sum with the common case. (NaN compares false both ways: medium too.)
                if (none_set(is_big | (is_small & (a != zero)))) {  // the common case
                    medium[v] += a * a;
                    continue;
                }
                // Both sides of each choice are computed and one kept; adding 0.0 to a square
                // sum, which starts at +0.0 and only grows, changes no bit. Each range's values
                // are chosen before they are scaled, so that no lane works on a subnormal or
                // infinite product it then throws away (a slow path in the FPU).
                Values part;
                select(is_big, a, zero, part);
                part *= SquareSum::kScaleBig;
                big[v] += part * part;
                select(is_small, a, zero, part);
                part *= SquareSum::kScaleSmall;
                small[v] += part * part;
                select(is_big | is_small, zero, a, part);
                medium[v] += part * part;
            }
        }
    }
    // The norm's optimistic step: every square into the medium sum, as add does for values
    // of the medium range and zeros, and in `flags` the sign bit of each lane whose value is
    // of another range (0 < |x| < kSmallBelow, or |x| > kBigAbove: NaN too, which add leaves
    // in the medium sum, so a false alarm). The test is integer arithmetic on the patterns of
    // |x|, which order as the magnitudes do and are non-negative as int64: no compare, no mask.
    [[gnu::always_inline]] void add_medium(const RunValues& x, Mask& flags) noexcept {
        constexpr int64_t kSmallBits = std::bit_cast<int64_t>(SquareSum::kSmallBelow);
        constexpr int64_t kBigBits = std::bit_cast<int64_t>(SquareSum::kBigAbove);
        for (unsigned v = 0; v < kVectors; ++v) {
            Values value, a;
            std::memcpy(&value, reinterpret_cast<const double*>(&x) + v * Width, sizeof value);
            magnitude(value, a);
            medium[v] += a * a;
            const Mask bits = reinterpret_cast<Mask>(a);
            const Mask below = bits - 1;  // -1 for a zero
            // Both below and kSmallBits - 2 - below are >= 0 exactly when 0 < |x| < kSmallBelow.
            const Mask small_clear = below | (kSmallBits - 2 - below);
            flags |= ~small_clear | (kBigBits - bits);
        }
    }

    // Whether some lane's total is finite and its carry is not: a step of TwoSum overflowed.
    bool spoiled_carry() const noexcept {
        double totals[kRunLanes], carries[kRunLanes];
        std::memcpy(totals, total, sizeof totals);
        std::memcpy(carries, carry, sizeof carries);
        bool spoiled = false;
        for (uint64_t k = 0; k < kRunLanes; ++k) spoiled |= std::isfinite(totals[k]) && !std::isfinite(carries[k]);
        return spoiled;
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

// Values j .. j + kRunLanes of a run as doubles, widened as one vector: exact for every part
// type but the 64-bit integers, which round to nearest as a scalar conversion does.
template <class Part>
[[gnu::always_inline]] inline void run_values(const Part* flat, uint64_t j, RunValues& out) noexcept {
    if constexpr (std::is_same_v<Part, float16_t>) {
        // binary16 patterns into the binary32 ones float16_t's own conversion gives, then
        // widened as floats are, which quiets a NaN just as the scalar conversion to double
        // does. In 32-bit lanes: exponent and fraction moved up 13 bits and rebiased by 112
        // (the maximum exponent by 224, so that infinities and NaNs keep their fraction), a
        // subnormal computed as its fraction times 2^-24, a normal float.
        using Ints = run_part_vector<int32_t>::type;
        typename run_part_vector<uint16_t>::type packed;
        std::memcpy(&packed, flat + j, sizeof packed);
        const Ints h = __builtin_convertvector(packed, Ints);
        const Ints magnitude = h & 0x7FFF;
        const Ints sign = (h ^ magnitude) << 16;
        const Ints is_special = magnitude > 0x7BFF, is_subnormal = magnitude < 0x0400;
        const Ints normal = (magnitude << 13) + (112 << 23) + (is_special & (112 << 23));
        // (2^23 + fraction) - 2^23 is the fraction as a float, exactly.
        const RunFloats tiny = (reinterpret_cast<RunFloats>(magnitude | 0x4B000000) - 0x1p23f) * 0x1p-24f;
        const Ints bits = ((is_subnormal & reinterpret_cast<Ints>(tiny)) | (~is_subnormal & normal)) | sign;
        out = __builtin_convertvector(reinterpret_cast<RunFloats>(bits), RunValues);
    } else {
        typename run_part_vector<Part>::type parts;
        std::memcpy(&parts, flat + j, sizeof parts);
        if constexpr (sizeof(Part) < 4) {  // through 32 bits, one widening instruction each
            using Ints = run_part_vector<int32_t>::type;
            out = __builtin_convertvector(__builtin_convertvector(parts, Ints), RunValues);
        } else {
            out = __builtin_convertvector(parts, RunValues);
        }
    }
}

inline constexpr uint64_t kPrefetchBytes = 2048;

// A run's sum in the documented lanes, one scalar CompensatedSum each: the reference, for the
// rare run whose vector carries overflowed.
template <bool Complex, class Part>
[[gnu::noinline]] void sum_run_by_reference(const Part* flat, uint64_t parts, ReductionPartial& acc) noexcept {
    CompensatedSum lanes[kRunLanes];
    for (uint64_t j = 0; j < parts; ++j) lanes[j % kRunLanes].add(run_value(flat, j));
    for (uint64_t k = 0; k < std::min(parts, kRunLanes); ++k) (Complex && k % 2 == 1 ? acc.im : acc.re).merge(lanes[k]);
}

template <class T, Reduction R, unsigned Width>
[[gnu::always_inline]] inline void accumulate_floating_run(const T* values, uint64_t count,
                                                           ReductionPartial& acc) noexcept {
    using Part = typename run_part<T>::type;
    const Part* flat = reinterpret_cast<const Part*>(values);
    const uint64_t parts = ComplexElement<T> ? 2 * count : count;
    using Lanes = RunLanes<R, Width>;
    Lanes lanes;
    const uint64_t whole = parts - parts % kRunLanes;
    // The lanes' work per line keeps fewer lines in flight than a plain loop: ask for the line
    // 2 KiB ahead (a hint, which never faults past the end). Measured on one thread under
    // load: about 0.8 ns per float64 against 1.3 to 1.9 ns without it.
    const auto step = [&](uint64_t first, uint64_t end, auto&& add) {
        for (uint64_t k = first; k < end; k += kRunLanes) {
            __builtin_prefetch(reinterpret_cast<const char*>(flat + k) + kPrefetchBytes);
            RunValues x;
            run_values(flat, k, x);
            add(x);
        }
    };
    uint64_t j = 0;
    if constexpr (R == Reduction::Sum) {
        step(0, whole, [&](const RunValues& x) { lanes.add(x); });
        j = whole;
    } else {
        // Chunks of values go through the optimistic step; a chunk that held a value of
        // another range is taken back and added again by the exact step (its lines are still
        // in cache). Either way each lane sees the exact step's operations in index order.
        constexpr uint64_t kChunk = 32 * kRunLanes;
        for (; j < whole; j = std::min(whole, j + kChunk)) {
            const uint64_t end = std::min(whole, j + kChunk);
            const Lanes before = lanes;
            typename Lanes::Mask flags = {};
            step(j, end, [&](const RunValues& x) { lanes.add_medium(x, flags); });
            if (Lanes::none_set(flags)) continue;
            lanes = before;
            step(j, end, [&](const RunValues& x) { lanes.add(x); });
        }
    }
    if (j < parts) {  // zeros fill the last lanes, which the merge skips
        double tail[kRunLanes] = {};
        for (uint64_t k = 0; j + k < parts; ++k) tail[k] = run_value(flat, j + k);
        RunValues x;
        std::memcpy(&x, tail, sizeof x);
        lanes.add(x);
    }
    if constexpr (R == Reduction::Sum) {
        if (lanes.spoiled_carry()) [[unlikely]] {
            sum_run_by_reference<ComplexElement<T>>(flat, parts, acc);
            return;
        }
    }
    lanes.template merge_into<ComplexElement<T>>(acc, std::min(parts, kRunLanes));
}

// The exact sum of a run of integers, for runs of up to 2^31 elements. Values of 8 and 16 bits
// are summed in 32 bits a bounded stretch at a time (the compiler turns the loop into vector
// adds); wider ones kRunLanes at a time in 64-bit vector lanes, with the lines ahead asked for
// as the floating runs do (the loop is memory-bound): 32-bit values widened, 64-bit ones as
// their two halves (the low halves unsigned, the high ones with the value's sign), joined in
// 128 bits at the end.
template <class T>
[[gnu::always_inline]] inline void sum_integer_run(const T* values, uint64_t count, ReductionPartial& acc) noexcept {
    if constexpr (sizeof(T) <= 2) {
        constexpr uint64_t kStretch = uint64_t{1} << 15;  // 2^15 values of 16 bits fit in 32
        int64_t total = 0;
        for (uint64_t first = 0; first < count; first += kStretch) {
            const uint64_t end = std::min(count, first + kStretch);
            int32_t stretch = 0;
            for (uint64_t i = first; i < end; ++i) stretch += static_cast<int32_t>(values[i]);
            total += stretch;
        }
        acc.exact += total;
    } else {
        using Signed = lane_vector<kRunLanes>::mask;
        using Unsigned = lane_vector<kRunLanes>::words;
        using Wide = std::conditional_t<std::is_signed_v<T>, Signed, Unsigned>;
        Unsigned low = {};
        Wide high = {};
        uint64_t i = 0;
        for (; i + kRunLanes <= count; i += kRunLanes) {
            __builtin_prefetch(reinterpret_cast<const char*>(values + i) + kPrefetchBytes);
            typename run_part_vector<T>::type parts;
            std::memcpy(&parts, values + i, sizeof parts);
            if constexpr (sizeof(T) == 4) {
                high += __builtin_convertvector(parts, Wide);
            } else {
                low += reinterpret_cast<Unsigned>(parts) & 0xFFFFFFFFu;
                high += parts >> 32;  // arithmetic for a signed value: its floor over 2^32
            }
        }
        __int128 total = 0;
        for (unsigned k = 0; k < kRunLanes; ++k)
            total += static_cast<__int128>(high[k]) * (sizeof(T) == 4 ? 1 : __int128{1} << 32) +
                     static_cast<__int128>(low[k]);
        for (; i < count; ++i) total += static_cast<__int128>(values[i]);
        acc.exact += total;
    }
}

template <class T, Reduction R, unsigned Width>
[[gnu::always_inline]] inline void accumulate_run_at(const T* values, uint64_t count, ReductionPartial& acc) noexcept {
    if constexpr (R == Reduction::Sum && std::is_integral_v<T>) {
        sum_integer_run(values, count, acc);
    } else {
        accumulate_floating_run<T, R, Width>(values, count, acc);
    }
}

// One build per CPU level, with the registers' width; the bits are the same.
template <class T, Reduction R>
__attribute__((target("avx512f,avx512bw"))) void accumulate_run_avx512(const T* values, uint64_t count,
                                                                      ReductionPartial& acc) noexcept {
    accumulate_run_at<T, R, 8>(values, count, acc);
}
template <class T, Reduction R>
__attribute__((target("avx2"))) void accumulate_run_avx2(const T* values, uint64_t count,
                                                         ReductionPartial& acc) noexcept {
    accumulate_run_at<T, R, 4>(values, count, acc);
}
template <class T, Reduction R>
void accumulate_run_portable(const T* values, uint64_t count, ReductionPartial& acc) noexcept {
    accumulate_run_at<T, R, 2>(values, count, acc);
}

// A contiguous run of raw stored values, at the highest build `level` allows.
template <class T, Reduction R>
void accumulate_run(const T* values, uint64_t count, ReductionPartial& acc,
                    core::CpuLevel level = core::cpu_level()) {
    if (core::usable_level(level) >= core::CpuLevel::Avx512) {
        accumulate_run_avx512<T, R>(values, count, acc);
    } else if (core::usable_level(level) >= core::CpuLevel::Avx2) {
        accumulate_run_avx2<T, R>(values, count, acc);
    } else {
        accumulate_run_portable<T, R>(values, count, acc);
    }
}

}  // namespace quorvane::kernels
