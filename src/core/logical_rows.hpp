#pragma once
// The core's side of the tile reader and writer (quorvane/kernels/tiles.hpp): the one
// description of each storage class's layout, and the reader and writer objects that pin an
// operand, choose the compute type's loop once, and read or write tiles of logical values.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>
#include <type_traits>

#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/interruption.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/kernels/tiles.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/views.hpp"

namespace quorvane::core::elementwise {

// What values are computed in: exact 64-bit integers, double, complex double, and the single
// precision forms (the element-wise engine indexes its table by the first three).
enum class ComputeType { Int64, Double, Complex, Float, ComplexFloat };

// The ComputeType of a compute type C.
template <class C>
constexpr ComputeType compute_type_for() noexcept {
    if constexpr (std::is_same_v<C, int64_t>) return ComputeType::Int64;
    else if constexpr (std::is_same_v<C, float>) return ComputeType::Float;
    else if constexpr (std::is_same_v<C, double>) return ComputeType::Double;
    else if constexpr (std::is_same_v<C, std::complex<float>>) return ComputeType::ComplexFloat;
    else return ComputeType::Complex;
}

inline constexpr uint64_t kTileEdge = kernels::kLogicalTileEdge;
inline constexpr uint64_t kTileValues = kernels::kLogicalTileValues;

// How an object lays out its logical elements, with a pin on its storage: the one place that
// tells the storage classes apart. A vector is described as one row of n; a unit vector, which
// stores nothing, as an Identity layout whose origin is its active index.
StorageView describe_storage(const MatrixBase& m);
StorageView describe_storage(const VectorBase& v);

// Where a described unit vector (an Identity layout of one row) holds its one element, Re(s);
// every other element reads 0. Nothing for any other vector, and for a reopened unit vector
// whose position lies past its end (every element reads 0).
inline std::optional<uint64_t> unit_vector_position(const StorageView& v) noexcept {
    if (v.layout != StorageLayout::Identity || v.origin < 0 || static_cast<uint64_t>(v.origin) >= v.cols)
        return std::nullopt;
    return static_cast<uint64_t>(v.origin);
}

// The read side of one operand; its view holds the pin on the bytes it reads.
class LogicalRows {
public:
    // `raw` reads stored values with the scalar and conjugation left out (bit results keep
    // their operands' scalars apart). A complex operand read as a real type is refused with
    // the element reads' own error; a floating one read as int64 is a logic error.
    LogicalRows(const MatrixBase& m, ComputeType type, bool raw = false);
    LogicalRows(const VectorBase& v, ComputeType type, bool raw = false);
    // A view made elsewhere (a value outside storage); whoever made it keeps its memory alive.
    LogicalRows(StorageView view, ComputeType type, bool raw = false);

    uint64_t rows() const noexcept { return view_.rows; }
    uint64_t cols() const noexcept { return view_.cols; }
    const StorageView& view() const noexcept { return view_; }

    // tile[r * ld + c] = logical (i0 + r, j0 + c) for r < nr, c < nc, as the compute type given
    // at construction; the caller keeps inside the shape. ld defaults to the tile edge.
    void load(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, void* tile, uint64_t ld = kTileEdge) const {
        load_(view_, raw_, i0, j0, nr, nc, tile, ld);
    }

    // The whole logical matrix into dst, row i at dst + i * ld (or, column-major, column j at
    // dst + j * ld), bands of tiles spread over the pool (`parallel`) or one after another on
    // the calling thread.
    void load_all(void* dst, uint64_t ld, bool parallel = true) const;
    void load_all_column_major(void* dst, uint64_t ld) const;

    // Calls f(i0, j0, nr, nc, tile) for every tile of the matrix, tile[r * kTileEdge + c] its
    // values in C, the compute type given at construction; bands of tiles on the pool
    // (`parallel`) or in order on the calling thread.
    template <class C, class F>
    void for_each_tile(F f, bool parallel = true) const {
        const uint64_t rows = view_.rows, cols = view_.cols;
        kernels::run_indices((rows + kTileEdge - 1) / kTileEdge, parallel, [&](size_t band) {
            std::vector<C> tile(kTileValues);
            const uint64_t i0 = band * kTileEdge, nr = std::min(kTileEdge, rows - i0);
            for (uint64_t j0 = 0; j0 < cols; j0 += kTileEdge) {
                const uint64_t nc = std::min(kTileEdge, cols - j0);
                load(i0, j0, nr, nc, tile.data(), kTileEdge);
                f(i0, j0, nr, nc, static_cast<const C*>(tile.data()));
            }
        });
    }

    // Calls f(value) for the logical diagonal elements (i, i), i < count, in order, as the
    // compute type C, each read alone: a diagonal layout stores one value a row, which a tile
    // would read among 64 times as many. Stops when f returns false. A diagonal may be long, so
    // the interruption poll is asked between blocks.
    template <class C, class F>
    void for_each_diagonal(uint64_t count, F f) const {
        constexpr uint64_t kBlock = 4096;
        for (uint64_t i = 0; i < count; ++i) {
            if (i % kBlock == 0) interruption_point();
            C value;
            load(i, i, 1, 1, &value, 1);
            if (!f(value)) return;
        }
    }

private:
    using LoadFn = void (*)(const StorageView&, bool, uint64_t, uint64_t, uint64_t, uint64_t, void*, uint64_t);
    void init(DataType dtype, ComputeType type, bool raw);
    StorageView view_;
    bool raw_ = false;
    ComputeType type_ = ComputeType::Double;
    LoadFn load_ = nullptr;
};

// The write side of one output.
class LogicalStore {
public:
    LogicalStore(MatrixBase& out, ComputeType type);

    // Makes the storage the output's own (copy-on-write) and clears its scalar and conjugated
    // flag, so that it reads as what is stored; an identity keeps both (it stores nothing and
    // only checks). Call once, after every operand was pinned and before the first store.
    void claim();

    // Tiles holding no stored position (below a symmetric upper triangle, outside a triangle,
    // off a diagonal) need neither computing nor storing.
    bool needs_tile(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) const {
        return kernels::tile_holds_stored(view_, i0, j0, nr, nc);
    }
    // False when neighbouring tiles may share a stored word (packed bits): store serially.
    bool tiles_independent() const noexcept { return kernels::tiles_store_independently(view_); }

    void store(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const void* tile, uint64_t ld = kTileEdge) const {
        store_(view_, i0, j0, nr, nc, tile, ld);
    }

    const StorageView& view() const noexcept { return view_; }

private:
    using StoreFn = void (*)(const StorageView&, uint64_t, uint64_t, uint64_t, uint64_t, const void*, uint64_t);
    MatrixBase& out_;
    StorageView view_;
    StoreFn store_ = nullptr;
};

// out = a AND b on the stored 64-bit words, when the three are bit matrices whose words line up:
// three triangles of one size and orientation, or dense bit matrices of one shape, none
// transposed, each view starting on a word boundary. Claims out; false, with nothing done,
// when the words do not line up.
bool and_bit_words(const MatrixBase& a, const MatrixBase& b, MatrixBase& out);

}  // namespace quorvane::core::elementwise
