#pragma once
// How element reads and scalar arithmetic combine a value with an object's lazy scalar.
//
// Products are written out part by part rather than left to std::complex's operator*, which
// repairs infinite and NaN cases its own way; with contraction disabled in the build each
// product and sum is rounded on its own, so results are fixed to the bit.
#include <complex>

namespace quorvane::detail {

// Reads skip the scalar only when it is exactly 1 + 0i (compared numerically, so 1 - 0i too).
constexpr bool is_unit_scalar(std::complex<double> s) noexcept { return s.real() == 1.0 && s.imag() == 0.0; }

// s x z, in the precision of its parts; for real values the plain product, so that one call
// serves kernels over either kind.
template <class R>
constexpr std::complex<R> plain_product(std::complex<R> s, std::complex<R> z) noexcept {
    return {s.real() * z.real() - s.imag() * z.imag(), s.imag() * z.real() + s.real() * z.imag()};
}
template <class R>
constexpr R plain_product(R s, R z) noexcept {
    return s * z;
}

// The real part of s x (v + 0i): an infinite or NaN imaginary part of s gives NaN.
constexpr double scaled_real(double v, std::complex<double> s) noexcept {
    if (is_unit_scalar(s)) return v;
    return s.real() * v - s.imag() * 0.0;
}

// The factor to fold into an object's scalar so that its reads become z times what they were:
// reads conjugate after scaling, so a conjugated object takes conj(z).
constexpr std::complex<double> factor_under_conjugation(std::complex<double> z, bool conjugated) noexcept {
    return conjugated ? std::complex<double>{z.real(), -z.imag()} : z;
}

// s x z, then the imaginary part negated when conjugated (a zero becomes -0.0).
constexpr std::complex<double> scaled_complex(std::complex<double> z, std::complex<double> s, bool conjugated) noexcept {
    const std::complex<double> w = is_unit_scalar(s) ? z : plain_product(s, z);
    return {w.real(), conjugated ? -w.imag() : w.imag()};
}

}  // namespace quorvane::detail
