#pragma once
// The lazy scalar in the matrix classes beyond the dense ones.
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

// Both parts of s times a real factor: how scaling by a real number folds into the scalar.
constexpr std::complex<double> scaled_parts(std::complex<double> s, double x) noexcept {
    return {s.real() * x, s.imag() * x};
}

// Slot 2 of every complex matrix class.
[[noreturn]] inline void refuse_complex_matrix_as_double() {
    throw std::runtime_error("Complex matrix does not support get_element_as_double; use get_element_as_complex");
}

}  // namespace quorvane::detail
