#pragma once
// Reading any matrix into a column-major buffer of a compute type, the input step of every
// solver. Also the rule that picks the compute type from the element type.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "linalg_detail.hpp"
#include "device_operands.hpp"
#include "lapack_routines.hpp"
#include "logical_rows.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/element_types.hpp"

namespace quorvane::core::linalg {

template <class C> using real_of_t = typename std::conditional_t<detail::is_complex_v<C>, C, std::complex<C>>::value_type;

// Two operands: complex when either is, double when either is.
template <class A, class B>
using common_compute_t = std::conditional_t<
    detail::is_complex_v<A> || detail::is_complex_v<B>,
    std::complex<std::conditional_t<std::is_same_v<real_of_t<A>, double> || std::is_same_v<real_of_t<B>, double>,
                                    double, float>>,
    std::conditional_t<std::is_same_v<A, double> || std::is_same_v<B, double>, double, float>>;

// Calls f(std::type_identity<C>{}) with the compute type of an element type (the element table's column).
template <class F>
decltype(auto) visit_compute_type(DataType t, F&& f) {
    return visit_element_type(t, [&](auto element) -> decltype(auto) {
        using C = compute_type_t<typename decltype(element)::type>;
        return f(std::type_identity<C>{});
    });
}

// The logical matrix a (scalar, conjugation, transposition and view applied) into dst, column j
// at dst + j * ld. Dense storage of the compute type itself is packed straight from its
// strided view; every other operand goes through the tile reader.
template <class C>
void load_column_major(const MatrixBase& a, C* dst, uint64_t ld) {
    if (a.get_matrix_type() == MatrixType::Dense && a.get_data_type() == element_data_type_v<C>) {
        const PinnedOperand view = core::operand(a);
        detail::pack_scaled(view.operand, dst, detail::Strides{1, ld});
        return;
    }
    elementwise::LogicalRows(a, elementwise::compute_type_for<C>()).load_all_column_major(dst, ld);
}

// A solver's working copy: the logical matrix in column-major order with leading dimension ld
// (LAPACK overwrites its input). Made in two steps, so that a solver takes every copy it needs
// before it reads any element: a matrix too large to copy is refused at once (std::bad_alloc),
// not after a check that reads all of it.
template <class C>
struct Work {
    std::vector<C> data;
    uint64_t rows = 0, cols = 0;
    int ld = 1;  // LAPACK wants at least 1, also for an empty matrix
};

// The counts LAPACK will see are checked, then the copy's memory is taken.
template <class C>
Work<C> allocate_work(const MatrixBase& a, const char* op) {
    detail::require_lapack_outside_pool_task(op);
    Work<C> w;
    w.rows = a.rows();
    w.cols = a.cols();
    w.ld = std::max(1, detail::blas_extent(w.rows));
    detail::blas_extent(w.cols);
    w.data.resize(std::max<uint64_t>(1, w.rows * w.cols));
    return w;
}

// The elements the solver will read (`part`) are checked for NaN and infinity, then copied in.
template <class C>
void fill_work(Work<C>& w, const MatrixBase& a, Part part, const char* op) {
    require_finite(a, part, op);
    load_column_major(a, w.data.data(), static_cast<uint64_t>(w.ld));
}

template <class C>
Work<C> load_work(const MatrixBase& a, const char* op, Part part = Part::All) {
    Work<C> w = allocate_work<C>(a, op);
    fill_work(w, a, part, op);
    return w;
}

}  // namespace quorvane::core::linalg
