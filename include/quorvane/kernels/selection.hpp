#pragma once
// Gather and scatter over index selections of a strided 2-D layout: the sub-matrix copies of
// subscript reads and the stores of subscript writes. A selection names, per axis, either an
// arithmetic run of positions or an explicit list (duplicates allowed); the paired forms walk
// two lists side by side, a list of length 1 repeated.
//
// Positions are trusted: callers check them against the layout's shape first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvane/kernels/strided_copy.hpp"

namespace quorvane::kernels {

// Positions start, start + step, ... (count of them), or indices[0 .. count) when indices is set.
struct AxisSelection {
    int64_t start = 0;
    int64_t step = 1;
    uint64_t count = 0;
    const uint64_t* indices = nullptr;

    uint64_t position(uint64_t k) const noexcept {
        return indices != nullptr ? indices[k] : static_cast<uint64_t>(start + static_cast<int64_t>(k) * step);
    }
    // The distance between consecutive positions on an axis whose neighbours lie `axis_stride`
    // apart. Only a selection with a second position has one; its step then stays below the axis
    // length, while a single-position slice may carry a step as large as 2**63 - 1.
    int64_t stride_elements(int64_t axis_stride) const noexcept { return count > 1 ? step * axis_stride : 0; }
    // The k-th position of a paired walk: a list of one position repeats it.
    uint64_t paired_position(uint64_t k) const noexcept { return position(count == 1 ? 0 : k); }
    // Every position lies in [0, n).
    bool within(uint64_t n) const noexcept {
        for (uint64_t k = 0; k < count; ++k)
            if (position(k) >= n) return false;
        return true;
    }
};

// A typed strided layout: element (i, j) at origin[i x row_stride + j x col_stride].
template <class T>
struct Strided {
    T* origin;
    int64_t row_stride;
    int64_t col_stride;

    T& at(uint64_t i, uint64_t j) const {
        return origin[static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride];
    }
};

namespace detail {

inline std::vector<int64_t> column_offsets(const AxisSelection& col, int64_t col_stride) {
    std::vector<int64_t> offsets(col.count);
    for (uint64_t j = 0; j < col.count; ++j) offsets[j] = static_cast<int64_t>(col.position(j)) * col_stride;
    return offsets;
}

}  // namespace detail

// Selected (row i, column j) -> dst.at(i, j) for every pair of the two selections. Two runs are
// one strided copy (tiled when the source runs down its columns).
template <class T>
void gather_rectangle(const Strided<const T>& src, const AxisSelection& row, const AxisSelection& col,
                      const Strided<T>& dst) {
    if (row.count == 0 || col.count == 0) return;
    if (row.indices == nullptr && col.indices == nullptr) {
        using E = ElementBytes<sizeof(T)>;
        const T* first = &src.at(static_cast<uint64_t>(row.start), static_cast<uint64_t>(col.start));
        copy_strided<sizeof(T)>({reinterpret_cast<const E*>(first), row.stride_elements(src.row_stride), col.stride_elements(src.col_stride)},
                                {reinterpret_cast<E*>(dst.origin), dst.row_stride, dst.col_stride}, row.count,
                                col.count, false);
        return;
    }
    if (col.indices == nullptr) {
        // Listed rows of one run of columns: each row one strided copy (a memory copy when its
        // elements are contiguous on both sides).
        using E = ElementBytes<sizeof(T)>;
        for (uint64_t i = 0; i < row.count; ++i) {
            const T* from = &src.at(row.position(i), static_cast<uint64_t>(col.start));
            copy_strided<sizeof(T)>({reinterpret_cast<const E*>(from), 0, col.stride_elements(src.col_stride)},
                                    {reinterpret_cast<E*>(&dst.at(i, 0)), 0, dst.col_stride}, 1, col.count, false);
        }
        return;
    }
    const std::vector<int64_t> col_offsets = detail::column_offsets(col, src.col_stride);
    for (uint64_t i = 0; i < row.count; ++i) {
        const T* from = src.origin + static_cast<int64_t>(row.position(i)) * src.row_stride;
        for (uint64_t j = 0; j < col.count; ++j) dst.at(i, j) = from[col_offsets[j]];
    }
}

// Pair k: (row k, column k) -> dst[k], for k in [0, n).
template <class T>
void gather_pairs(const Strided<const T>& src, const AxisSelection& row, const AxisSelection& col, uint64_t n, T* dst) {
    for (uint64_t k = 0; k < n; ++k) dst[k] = src.at(row.paired_position(k), col.paired_position(k));
}

// src.at(i, j) -> selected (row i, column j); a zero stride of `src` broadcasts one value or
// one row along that axis. With duplicate positions the later write wins.
template <class T>
void scatter_rectangle(const Strided<const T>& src, const AxisSelection& row, const AxisSelection& col,
                       const Strided<T>& dst, bool parallel = false) {
    if (row.count == 0 || col.count == 0) return;
    if (row.indices == nullptr && col.indices == nullptr) {
        using E = ElementBytes<sizeof(T)>;
        T* first = &dst.at(static_cast<uint64_t>(row.start), static_cast<uint64_t>(col.start));
        copy_strided<sizeof(T)>({reinterpret_cast<const E*>(src.origin), src.row_stride, src.col_stride},
                                {reinterpret_cast<E*>(first), row.stride_elements(dst.row_stride), col.stride_elements(dst.col_stride)},
                                row.count, col.count, parallel);
        return;
    }
    if (col.indices == nullptr) {
        using E = ElementBytes<sizeof(T)>;
        for (uint64_t i = 0; i < row.count; ++i) {
            T* to = &dst.at(row.position(i), static_cast<uint64_t>(col.start));
            copy_strided<sizeof(T)>({reinterpret_cast<const E*>(&src.at(i, 0)), 0, src.col_stride},
                                    {reinterpret_cast<E*>(to), 0, col.stride_elements(dst.col_stride)}, 1, col.count, false);
        }
        return;
    }
    const std::vector<int64_t> col_offsets = detail::column_offsets(col, dst.col_stride);
    for (uint64_t i = 0; i < row.count; ++i) {
        T* to = dst.origin + static_cast<int64_t>(row.position(i)) * dst.row_stride;
        const T* from = src.origin + static_cast<int64_t>(i) * src.row_stride;
        for (uint64_t j = 0; j < col.count; ++j) to[col_offsets[j]] = from[static_cast<int64_t>(j) * src.col_stride];
    }
}

// src[k x src_step] -> (row k, column k), for k in [0, n); a later duplicate wins.
template <class T>
void scatter_pairs(const T* src, int64_t src_step, const AxisSelection& row, const AxisSelection& col, uint64_t n,
                   const Strided<T>& dst) {
    for (uint64_t k = 0; k < n; ++k)
        dst.at(row.paired_position(k), col.paired_position(k)) = src[static_cast<int64_t>(k) * src_step];
}

// The same walks for targets with no element stride (bits): store(row, column, value_at(i, j))
// over the rectangle, rows outer; store(row k, column k, value_at(k)) over the pairs.
template <class ValueAt, class Store>
void scatter_rectangle_each(const AxisSelection& row, const AxisSelection& col, const ValueAt& value_at,
                            const Store& store) {
    for (uint64_t i = 0; i < row.count; ++i)
        for (uint64_t j = 0; j < col.count; ++j) store(row.position(i), col.position(j), value_at(i, j));
}

template <class ValueAt, class Store>
void scatter_pairs_each(const AxisSelection& row, const AxisSelection& col, uint64_t n, const ValueAt& value_at,
                        const Store& store) {
    for (uint64_t k = 0; k < n; ++k) store(row.paired_position(k), col.paired_position(k), value_at(k));
}

}  // namespace quorvane::kernels
