#pragma once
// From a matrix of unknown class to its dense container, once: the matrix type and the element
// table decide, so no caller walks a ladder of casts.
#include <type_traits>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/element_types.hpp"

namespace quorvane {

// Calls f(const DenseMatrix<T>&) when `m` is a dense matrix of one of the thirteen typed
// element types or of bits, and returns true; false for every other matrix (structured
// classes, complex half precision).
template <class F>
bool visit_dense_matrix(const MatrixBase& m, F&& f) {
    if (m.get_matrix_type() != MatrixType::Dense) return false;
    return visit_element_type(m.get_data_type(), [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_same_v<T, complex_float16_planes>) {
            return false;
        } else {
            f(static_cast<const DenseMatrix<T>&>(m));
            return true;
        }
    });
}

}  // namespace quorvane
