#pragma once
// How the solvers make their results: new dense storage of the compute type, filled from the
// column-major working buffers.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "linalg_detail.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"

namespace quorvane::core::linalg {

template <class T>
std::unique_ptr<DenseMatrix<T>> new_result_matrix(uint64_t rows, uint64_t cols, const std::string& hint) {
    return temporary_if_unnamed(std::make_unique<DenseMatrix<T>>(rows, cols, hint), hint);
}

template <class T>
std::unique_ptr<DenseVector<T>> new_result_vector(uint64_t size, const std::string& hint) {
    return temporary_if_unnamed(std::make_unique<DenseVector<T>>(size, hint), hint);
}

template <class T>
std::unique_ptr<DenseVector<T>> vector_from(const T* values, uint64_t size, const std::string& hint) {
    auto out = new_result_vector<T>(size, hint);
    std::copy(values, values + size, out->data());
    return out;
}

// A rows × cols block of a column-major buffer (column j at src + j * ld) as a row-major matrix.
template <class T>
std::unique_ptr<DenseMatrix<T>> matrix_from_column_major(const T* src, uint64_t rows, uint64_t cols, uint64_t ld,
                                                         const std::string& hint) {
    auto out = new_result_matrix<T>(rows, cols, hint);
    detail::strided_copy(rows, cols, src, detail::Strides{1, ld}, out->data(), detail::Strides{cols, 1},
                         [](const T& v) { return v; });
    return out;
}

enum class Triangle { Lower, UnitLower, Upper };

// As matrix_from_column_major, keeping one triangle: zeros on the other side, and ones on the
// diagonal for UnitLower.
template <class T>
std::unique_ptr<DenseMatrix<T>> triangle_from_column_major(const T* src, uint64_t rows, uint64_t cols, uint64_t ld,
                                                           Triangle keep, const std::string& hint) {
    auto out = matrix_from_column_major(src, rows, cols, ld, hint);
    T* data = out->data();
    for (uint64_t i = 0; i < rows; ++i) {
        T* row = data + i * cols;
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
