#pragma once
// The value rules of element-wise arithmetic, shared by the flat kernel and the tile path so
// that both give the same bits: how a stored value enters a computation, the operations in
// each compute type, and how a computed value is stored.
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>

#include "quorvane/core/elementwise.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/kernels/tiles.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane::core::elementwise {

using cd = std::complex<double>;

// Bits and integers: the element types whose values are exact in int64.
inline bool is_integer_valued(DataType t) noexcept {
    const ElementInfo* info = find_element_info(t);
    return info && (info->kind == ElementKind::Integer || info->kind == ElementKind::Bit);
}

using kernels::stored_complex;
using kernels::stored_real;
using kernels::to_element;

// The stored value of T in compute type C, no scalar applied.
template <class C, class T>
C stored_as(T v) noexcept {
    if constexpr (std::is_same_v<C, int64_t>) return static_cast<int64_t>(v);
    else if constexpr (std::is_same_v<C, double>) return stored_real(v);
    else return stored_complex(v);
}

// Smith's quotient: scales by the larger divisor part so that neither part overflows on the
// way; a zero divisor gives the infinities and NaNs of the real quotients.
inline cd smith_divide(cd a, cd b) noexcept {
    const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
    if (std::fabs(br) >= std::fabs(bi)) {
        if (br == 0.0 && bi == 0.0) return {ar / std::fabs(br), ai / std::fabs(br)};
        const double ratio = bi / br, denominator = br + bi * ratio;
        return {(ar + ai * ratio) / denominator, (ai - ar * ratio) / denominator};
    }
    const double ratio = br / bi, denominator = bi + br * ratio;
    return {(ar * ratio + ai) / denominator, (ai * ratio - ar) / denominator};
}

// One operation in one compute type. Integers wrap (computed unsigned, so overflow is defined);
// complex products are written out part by part, as the lazy scalar's are.
template <Op op, class C>
C apply(C a, C b) noexcept {
    if constexpr (std::is_same_v<C, int64_t>) {
        const uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
        if constexpr (op == Op::Add) return static_cast<int64_t>(x + y);
        else if constexpr (op == Op::Subtract) return static_cast<int64_t>(x - y);
        else if constexpr (op == Op::Multiply) return static_cast<int64_t>(x * y);
        else return a;  // Copy; integer quotients are computed in double
    } else if constexpr (std::is_same_v<C, double>) {
        if constexpr (op == Op::Add) return a + b;
        else if constexpr (op == Op::Subtract) return a - b;
        else if constexpr (op == Op::Multiply) return a * b;
        else if constexpr (op == Op::Divide) return a / b;
        else return a;
    } else {
        if constexpr (op == Op::Add) return {a.real() + b.real(), a.imag() + b.imag()};
        else if constexpr (op == Op::Subtract) return {a.real() - b.real(), a.imag() - b.imag()};
        else if constexpr (op == Op::Multiply)
            return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
        else if constexpr (op == Op::Divide) return smith_divide(a, b);
        else return a;
    }
}

// The low bits of apply<op> on the int64 values, computed at T's own width (narrower vector
// lanes); unsigned int at least, so no product is promoted into a signed overflow.
template <Op op, class T>
T wrapping_apply(T a, T b) noexcept {
    using U = std::make_unsigned_t<T>;
    using W = std::common_type_t<U, unsigned>;
    const W x = static_cast<U>(a), y = static_cast<U>(b);
    if constexpr (op == Op::Add) return static_cast<T>(static_cast<U>(x + y));
    else if constexpr (op == Op::Subtract) return static_cast<T>(static_cast<U>(x - y));
    else if constexpr (op == Op::Multiply) return static_cast<T>(static_cast<U>(x * y));
    else return a;
}

}  // namespace quorvane::core::elementwise
