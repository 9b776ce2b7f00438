#pragma once
// Two-dimensional copies between strided element layouts: NumPy arrays into new storage and
// back, sub-matrix selections of dense storage, and blocks written into a stepped selection.
// They move raw element bytes, so they are templated on the element width only: every element
// type of one width shares a body. A kernel is a small value object called with one index (a
// row, or a block of rows for the tiled copy) and writes only the destination bytes of that
// index, so ParallelFor may run distinct indices at once without any lock.
//
// Strides are in whole elements and may be negative (reversed views) or zero (broadcast
// sources); base pointers need not be aligned for the element type, which is why elements move
// as byte blocks rather than as typed loads. Source and destination must not overlap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quorvane/parallel_for.hpp"

namespace quorvane::kernels {

// Element of `Size` bytes with alignment 1: assignment compiles to one (unaligned) move.
template <size_t Size>
struct ElementBytes {
    std::byte bytes[Size];
};

// Copies of 1 MiB and more pay for running on the worker pool without the interpreter lock.
inline constexpr uint64_t kParallelCopyBytes = uint64_t{1} << 20;

// Rows and columns of one transposition tile; a float64 tile is 8 KiB and lives on the stack.
inline constexpr uint64_t kTransposeTileEdge = 32;

// Element (i, j) lies at origin + i x row_stride + j x col_stride.
template <size_t Size>
struct StridedSource {
    const ElementBytes<Size>* origin;
    int64_t row_stride;
    int64_t col_stride;

    const ElementBytes<Size>& at(uint64_t i, uint64_t j) const {
        return origin[static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride];
    }
};

template <size_t Size>
struct StridedTarget {
    ElementBytes<Size>* origin;
    int64_t row_stride;
    int64_t col_stride;

    ElementBytes<Size>& at(uint64_t i, uint64_t j) const {
        return origin[static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride];
    }
};

// Packed row-major `cols` elements a row.
template <size_t Size>
StridedSource<Size> packed_source(const void* origin, uint64_t cols) {
    return {static_cast<const ElementBytes<Size>*>(origin), static_cast<int64_t>(cols), 1};
}
template <size_t Size>
StridedTarget<Size> packed_target(void* origin, uint64_t cols) {
    return {static_cast<ElementBytes<Size>*>(origin), static_cast<int64_t>(cols), 1};
}

// Rows whose elements are contiguous on both sides: one memory copy a row.
template <size_t Size>
struct RowCopy {
    StridedSource<Size> src;
    StridedTarget<Size> dst;
    uint64_t cols;

    void operator()(uint64_t i) const { std::memcpy(&dst.at(i, 0), &src.at(i, 0), cols * Size); }
};

// Row i walked element by element along both column strides.
template <size_t Size>
struct StridedRowCopy {
    StridedSource<Size> src;
    StridedTarget<Size> dst;
    uint64_t cols;

    void operator()(uint64_t i) const {
        const auto* from = &src.at(i, 0);
        auto* to = &dst.at(i, 0);
        for (uint64_t j = 0; j < cols; ++j, from += src.col_stride, to += dst.col_stride) *to = *from;
    }
};

// Whether a layout is closer together down a column than along a row.
inline bool runs_down_columns(int64_t row_stride, int64_t col_stride) {
    return col_stride != 1 && std::abs(row_stride) < std::abs(col_stride);
}

// Rows [32b, 32b + 32) through 32 x 32 tiles. Each side is walked along its own closer axis
// (down a column of a Fortran-ordered or transposed layout, along a row otherwise), so neither
// side walks memory one far-apart element at a time.
template <size_t Size>
struct TiledBlockCopy {
    StridedSource<Size> src;
    StridedTarget<Size> dst;
    uint64_t rows;
    uint64_t cols;

    static uint64_t block_count(uint64_t rows) { return (rows + kTransposeTileEdge - 1) / kTransposeTileEdge; }

    void operator()(uint64_t block) const {
        const uint64_t r0 = block * kTransposeTileEdge;
        const uint64_t nr = std::min(kTransposeTileEdge, rows - r0);
        const bool src_down = runs_down_columns(src.row_stride, src.col_stride);
        const bool dst_down = runs_down_columns(dst.row_stride, dst.col_stride);
        ElementBytes<Size> tile[kTransposeTileEdge][kTransposeTileEdge];
        for (uint64_t c0 = 0; c0 < cols; c0 += kTransposeTileEdge) {
            const uint64_t nc = std::min(kTransposeTileEdge, cols - c0);
            if (src_down) {
                for (uint64_t c = 0; c < nc; ++c)
                    for (uint64_t r = 0; r < nr; ++r) tile[r][c] = src.at(r0 + r, c0 + c);
            } else {
                for (uint64_t r = 0; r < nr; ++r)
                    for (uint64_t c = 0; c < nc; ++c) tile[r][c] = src.at(r0 + r, c0 + c);
            }
            if (dst_down) {
                for (uint64_t c = 0; c < nc; ++c)
                    for (uint64_t r = 0; r < nr; ++r) dst.at(r0 + r, c0 + c) = tile[r][c];
            } else if (dst.col_stride == 1) {
                for (uint64_t r = 0; r < nr; ++r) std::memcpy(&dst.at(r0 + r, c0), tile[r], nc * Size);
            } else {
                for (uint64_t r = 0; r < nr; ++r)
                    for (uint64_t c = 0; c < nc; ++c) dst.at(r0 + r, c0 + c) = tile[r][c];
            }
        }
    }
};

// f(i) for i in [0, count): on the pool when `parallel`, else in order on this thread.
template <class F>
void run_indices(uint64_t count, bool parallel, const F& f) {
    if (parallel) {
        ParallelFor(0, count, f);
    } else {
        for (uint64_t i = 0; i < count; ++i) f(i);
    }
}

// rows x cols elements from `src` to `dst`. The layouts are looked at once, here: rows that are
// contiguous on both sides are memory copies (the whole block in one when both are packed and
// serial), a side that runs down its columns goes through tiles, anything else element by
// element along each row.
template <size_t Size>
void copy_strided(const StridedSource<Size>& src, const StridedTarget<Size>& dst, uint64_t rows, uint64_t cols,
                  bool parallel) {
    if (rows == 0 || cols == 0) return;
    const auto packed_cols = static_cast<int64_t>(cols);
    if (src.col_stride == 1 && dst.col_stride == 1) {
        if (!parallel && (rows == 1 || (src.row_stride == packed_cols && dst.row_stride == packed_cols))) {
            std::memcpy(dst.origin, src.origin, rows * cols * Size);
            return;
        }
        run_indices(rows, parallel, RowCopy<Size>{src, dst, cols});
    } else if (rows > 1 && (runs_down_columns(src.row_stride, src.col_stride) ||
                            runs_down_columns(dst.row_stride, dst.col_stride))) {
        run_indices(TiledBlockCopy<Size>::block_count(rows), parallel, TiledBlockCopy<Size>{src, dst, rows, cols});
    } else {
        run_indices(rows, parallel, StridedRowCopy<Size>{src, dst, cols});
    }
}

// The gather: any strided source into packed rows.
template <size_t Size>
void copy_strided_to_packed(const StridedSource<Size>& src, void* dst, uint64_t rows, uint64_t cols, bool parallel) {
    copy_strided(src, packed_target<Size>(dst, cols), rows, cols, parallel);
}

// Its scatter twin: packed rows into any strided target.
template <size_t Size>
void copy_packed_to_strided(const void* src, const StridedTarget<Size>& dst, uint64_t rows, uint64_t cols,
                            bool parallel) {
    copy_strided(packed_source<Size>(src, cols), dst, rows, cols, parallel);
}

}  // namespace quorvane::kernels
