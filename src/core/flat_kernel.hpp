#pragma once
// The flat kernel: op over plain runs of one element type (operands and result stored as their
// logical values, adjacent, unscaled), the fast path of matrix and vector arithmetic. The second
// operand is a run of the same length or one value broadcast along it.
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "elementwise_values.hpp"
#include "quorvane/core/cpu_features.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane::core::elementwise {

enum class Second { Row, Value };

template <class T>
using compute_of =
    std::conditional_t<ComplexElement<T>, cd, std::conditional_t<std::is_integral_v<T>, int64_t, double>>;

// op on two stored values, giving the bits the tile path gives: integers wrap at T's own width
// (the low bits of the int64 result), quotients and the rest are computed in double or complex
// double and stored by T's conversion.
template <class T, Op op>
T flat_element(T x, T y) noexcept {
    if constexpr (std::is_integral_v<T> && op != Op::Divide) {
        return wrapping_apply<op>(x, y);
    } else {
        using C = std::conditional_t<op == Op::Divide && std::is_integral_v<T>, double, compute_of<T>>;
        return to_element<T>(apply<op>(stored_as<C>(x), stored_as<C>(y)));
    }
}

// One contiguous run, written so the compiler vectorises it (it checks for overlap itself: the
// output may be an operand); the value form keeps y[0] in a register. Built for AVX2 and for
// the baseline, chosen by CPU level.
template <class T, Op op, Second second>
[[gnu::always_inline]] inline void flat_loop(const T* x, const T* y, T* out, size_t n) noexcept {
    if constexpr (second == Second::Value) {
        const T value = *y;
        for (size_t i = 0; i < n; ++i) out[i] = flat_element<T, op>(x[i], value);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = flat_element<T, op>(x[i], y[i]);
    }
}
template <class T, Op op, Second second>
__attribute__((target("avx2"))) void flat_run_avx2(const T* x, const T* y, T* out, size_t n) noexcept {
    flat_loop<T, op, second>(x, y, out, n);
}
template <class T, Op op, Second second>
void flat_run_portable(const T* x, const T* y, T* out, size_t n) noexcept {
    flat_loop<T, op, second>(x, y, out, n);
}

// Elements per unit of work handed to the pool: 16 KiB of result.
template <class T>
constexpr size_t kFlatBlockElements = (16 << 10) / sizeof(T);

// out[i] = op(x[i], y[i]) (or op(x[i], y[0]) for Second::Value), i < count, in blocks on the
// pool, with ordinary stores: measured against non-temporal ones (whole 16-byte lines, staged
// through L1) on 1 GiB operands, ordinary stores moved about a quarter more bytes per second on
// one thread and on four, the hardware prefetchers keeping the result lines' reads off the
// critical path.
template <class T, Op op, Second second>
void flat_pass(const T* x, const T* y, T* out, size_t count) {
    const auto run = cpu_level() >= CpuLevel::Avx2 ? flat_run_avx2<T, op, second> : flat_run_portable<T, op, second>;
    const size_t blocks = (count + kFlatBlockElements<T> - 1) / kFlatBlockElements<T>;
    ParallelFor(0, blocks, [=](size_t block) {
        const size_t begin = block * kFlatBlockElements<T>;
        run(x + begin, second == Second::Value ? y : y + begin, out + begin,
            std::min(kFlatBlockElements<T>, count - begin));
    });
}

}  // namespace quorvane::core::elementwise
