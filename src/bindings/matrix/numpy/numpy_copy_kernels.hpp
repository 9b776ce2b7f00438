#pragma once
// Row kernels of the copies between NumPy arrays and dense matrix storage. They move raw
// element bytes, so they are templated on the element width only: every element type of one
// width shares a body. A kernel is a small value object called with one index (a row, or a
// block of rows for the tiled copy) and writes only the destination bytes of that index, so
// ParallelFor may run distinct indices at once without any lock.
//
// Source addresses come from strides in whole elements that may be negative (reversed views)
// or zero (broadcast views); the base pointer need not be aligned for the element type, which
// is why elements move as byte blocks rather than as typed loads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorvane/parallel_for.hpp"

namespace quorvane::bindings::numpy_copy {

// Element of `Size` bytes with alignment 1: assignment compiles to one (unaligned) move.
template <size_t Size>
struct ElementBytes {
    std::byte bytes[Size];
};

// Copies of 1 MiB and more run on the worker pool without the interpreter lock.
inline constexpr uint64_t kParallelCopyBytes = uint64_t{1} << 20;

// Rows and columns of one transposition tile; a float64 tile is 8 KiB and lives on the stack.
inline constexpr uint64_t kTileEdge = 32;

// One row of `row_bytes` from src + i x src_row_stride_bytes to dst + i x dst_row_stride_bytes.
// Serves every layout whose rows are contiguous on both sides (packed, padded, reversed rows).
struct RowCopy {
    const std::byte* src;
    int64_t src_row_stride_bytes;
    std::byte* dst;
    int64_t dst_row_stride_bytes;
    uint64_t row_bytes;

    void operator()(uint64_t i) const {
        const int64_t row = static_cast<int64_t>(i);
        std::memcpy(dst + row * dst_row_stride_bytes, src + row * src_row_stride_bytes, row_bytes);
    }
};

// Source with strides in elements, destination packed row-major (`cols` elements a row).
template <size_t Size>
struct StridedLayout {
    using Element = ElementBytes<Size>;
    const Element* src;
    int64_t row_stride;
    int64_t col_stride;
    Element* dst;
    uint64_t rows;
    uint64_t cols;
};

// Row i walked element by element along the source's column stride.
template <size_t Size>
struct StridedRowGather {
    StridedLayout<Size> layout;

    void operator()(uint64_t i) const {
        const auto& l = layout;
        const auto* from = l.src + static_cast<int64_t>(i) * l.row_stride;
        auto* to = l.dst + i * l.cols;
        for (uint64_t j = 0; j < l.cols; ++j, from += l.col_stride) to[j] = *from;
    }
};

// Rows [32b, 32b + 32) through 32 x 32 tiles: the gather reads along the source's contiguous
// axis (down a column of a Fortran-ordered array) and the scatter writes whole tile rows, so
// neither side walks memory one far-apart element at a time.
template <size_t Size>
struct TiledBlockGather {
    StridedLayout<Size> layout;

    static uint64_t block_count(uint64_t rows) { return (rows + kTileEdge - 1) / kTileEdge; }

    void operator()(uint64_t block) const {
        const auto& l = layout;
        const uint64_t r0 = block * kTileEdge;
        const uint64_t nr = std::min(kTileEdge, l.rows - r0);
        typename StridedLayout<Size>::Element tile[kTileEdge][kTileEdge];
        for (uint64_t c0 = 0; c0 < l.cols; c0 += kTileEdge) {
            const uint64_t nc = std::min(kTileEdge, l.cols - c0);
            for (uint64_t c = 0; c < nc; ++c) {
                const auto* from = l.src + static_cast<int64_t>(r0) * l.row_stride +
                                   static_cast<int64_t>(c0 + c) * l.col_stride;
                for (uint64_t r = 0; r < nr; ++r) tile[r][c] = from[static_cast<int64_t>(r) * l.row_stride];
            }
            for (uint64_t r = 0; r < nr; ++r) std::memcpy(l.dst + (r0 + r) * l.cols + c0, tile[r], nc * Size);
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

// Any strided 2-D source into packed rows. The layout is looked at once, here: rows that are
// contiguous in the source are memory copies (the whole matrix in one when also packed), a
// source whose rows are one element apart (Fortran order) goes through tiles, and anything
// else is gathered element by element along each row.
template <size_t Size>
void copy_strided_to_packed(const StridedLayout<Size>& layout, bool parallel) {
    const auto& l = layout;
    if (l.rows == 0 || l.cols == 0) return;
    const auto row_bytes = static_cast<int64_t>(l.cols * Size);
    if (l.col_stride == 1) {
        const auto* src = reinterpret_cast<const std::byte*>(l.src);
        auto* dst = reinterpret_cast<std::byte*>(l.dst);
        if (!parallel && l.row_stride == static_cast<int64_t>(l.cols)) {
            std::memcpy(dst, src, l.rows * l.cols * Size);
            return;
        }
        run_indices(l.rows, parallel, RowCopy{src, l.row_stride * static_cast<int64_t>(Size), dst, row_bytes,
                                              static_cast<uint64_t>(row_bytes)});
    } else if ((l.row_stride == 1 || l.row_stride == -1) && l.col_stride != -1) {
        run_indices(TiledBlockGather<Size>::block_count(l.rows), parallel, TiledBlockGather<Size>{layout});
    } else {
        run_indices(l.rows, parallel, StridedRowGather<Size>{layout});
    }
}

}  // namespace quorvane::bindings::numpy_copy
