#pragma once
// The lazy scalar in the matrix classes beyond the dense ones.
#include <cmath>
#include <complex>
#include <stdexcept>

#include "quorvane/lazy_scalar.hpp"

namespace quorvane::detail {

// The real structured classes (triangular, symmetric, diagonal) scale a value v by the real
// part of the scalar alone; as a complex they read (Re(s) v, Im(s) v). The conjugated flag
// plays no part.
constexpr double structured_real(double v, std::complex<double> s) noexcept {
    return is_unit_scalar(s) ? v : v * s.real();
}
constexpr std::complex<double> structured_complex(double v, std::complex<double> s) noexcept {
    if (is_unit_scalar(s)) return {v, 0.0};
    return {s.real() * v, s.imag() * v};
}

// Which of the rules above a storage class reads by. Full-grid classes (typed dense, bits, bit
// triangles, complex half): scaled_real / scaled_complex, conjugated where flagged. Packed
// triangles of int32/float64 and the symmetric kinds: structured_real / structured_complex.
// Diagonal: structured_real, with a zero imaginary part as complex. The identity reads the
// scalar's real part on its diagonal, +0 elsewhere.
enum class ScalarRule { Dense, Structured, DiagonalLike, Identity };

// A stored real or complex value v made logical under rule, scalar s and the conjugated flag.
// Every rule but the identity's is linear, so it applies to a sum of stored values too.
constexpr double logical_real(ScalarRule rule, double v, std::complex<double> s) noexcept {
    return rule == ScalarRule::Dense ? scaled_real(v, s) : structured_real(v, s);
}
constexpr std::complex<double> logical_complex(ScalarRule rule, std::complex<double> v, std::complex<double> s,
                                               bool conjugated) noexcept {
    switch (rule) {
        case ScalarRule::Dense: return scaled_complex(v, s, conjugated);
        case ScalarRule::Structured: return structured_complex(v.real(), s);
        default: return {structured_real(v.real(), s), 0.0};
    }
}

// |logical| / |stored| for every element read under the rule.
inline double logical_magnitude(ScalarRule rule, std::complex<double> s) noexcept {
    if (is_unit_scalar(s)) return 1.0;
    return rule == ScalarRule::DiagonalLike ? std::fabs(s.real()) : std::abs(s);
}

// Both parts of s times a real factor: how scaling by a real number folds into the scalar.
constexpr std::complex<double> scaled_parts(std::complex<double> s, double x) noexcept {
    return {s.real() * x, s.imag() * x};
}

// Slot 2 of every complex matrix class.
[[noreturn]] inline void refuse_complex_matrix_as_double() {
    throw std::runtime_error("Complex matrix does not support get_element_as_double; use get_element_as_complex");
}

}  // namespace quorvane::detail
