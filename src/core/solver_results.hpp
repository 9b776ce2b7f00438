#pragma once
// How the solvers make their results: new dense storage of the compute type from the object
// factory, filled from the column-major working buffers through the result's storage view.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "linalg_detail.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/views.hpp"

namespace quorvane::core::linalg {

template <class T>
std::unique_ptr<MatrixBase> new_result_matrix(uint64_t rows, uint64_t cols, const std::string& hint) {
    return temporary_if_unnamed(
        ObjectFactory::create_matrix(rows, cols, element_data_type_v<T>, MatrixType::Dense, hint), hint);
}

template <class T>
std::unique_ptr<VectorBase> new_result_vector(uint64_t size, const std::string& hint) {
    return temporary_if_unnamed(ObjectFactory::create_vector(size, element_data_type_v<T>, hint), hint);
}

template <class T>
std::unique_ptr<VectorBase> vector_from(const T* values, uint64_t size, const std::string& hint) {
    auto out = new_result_vector<T>(size, hint);
    std::copy(values, values + size, view_of(*out).template first<T>());
    return out;
}

// Where a new result's logical (0, 0) lies and how far apart its rows are, in elements of T.
template <class T>
struct ResultRows {
    T* first;
    uint64_t row_stride;
};

template <class T>
ResultRows<T> result_rows(MatrixBase& out) {
    const StorageView to = writable_view_of(out);
    return {to.template first<T>(), static_cast<uint64_t>(to.row_stride)};
}

// A rows × cols block of a column-major buffer (column j at src + j * ld) as a row-major matrix.
template <class T>
std::unique_ptr<MatrixBase> matrix_from_column_major(const T* src, uint64_t rows, uint64_t cols, uint64_t ld,
                                                     const std::string& hint) {
    auto out = new_result_matrix<T>(rows, cols, hint);
    const ResultRows<T> to = result_rows<T>(*out);
    detail::strided_copy(rows, cols, src, detail::Strides{1, ld}, to.first, detail::Strides{to.row_stride, 1},
                         [](const T& v) { return v; });
    return out;
}

enum class Triangle { Lower, UnitLower, Upper };

// As matrix_from_column_major, keeping one triangle: zeros on the other side, and ones on the
// diagonal for UnitLower.
template <class T>
std::unique_ptr<MatrixBase> triangle_from_column_major(const T* src, uint64_t rows, uint64_t cols, uint64_t ld,
                                                       Triangle keep, const std::string& hint) {
    auto out = matrix_from_column_major(src, rows, cols, ld, hint);
    const ResultRows<T> to = result_rows<T>(*out);
    for (uint64_t i = 0; i < rows; ++i) {
        T* row = to.first + i * to.row_stride;
        const uint64_t diagonal = std::min(i, cols);
        if (keep == Triangle::Upper) {
            std::fill(row, row + diagonal, T(0));
            continue;
        }
        const uint64_t first_cleared = std::min(keep == Triangle::Lower ? i + 1 : i, cols);
        std::fill(row + first_cleared, row + cols, T(0));
        if (keep == Triangle::UnitLower && i < cols) row[i] = T(1);
    }
    return out;
}

}  // namespace quorvane::core::linalg
