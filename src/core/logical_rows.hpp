#pragma once
// Logical values of any matrix, read a tile at a time in one compute type, and the typed store
// of such tiles into any matrix.
//
// A tile is up to kTileEdge x kTileEdge values, row-major with leading dimension kTileEdge.
// Reading applies what the storage class's own element reads apply (view, transposition, the
// class's scalar rule, conjugation), so tile values are bit-identical to get_element_as_double
// (compute type double) or get_element_as_complex (complex); the int64 compute type reads raw
// stored values. Everything that depends on how a class lays out its bytes — strided dense
// storage, packed bits, packed triangles, the symmetric upper triangle, diagonals, identities
// and complex-half planes — is decided once per object here, never per element.
#include <complex>
#include <cstdint>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/triangular_matrix_base.hpp"

namespace quorvane::core::elementwise {

// What values are computed in: exact 64-bit integers, double, or complex double.
enum class ComputeType { Int64, Double, Complex };

inline constexpr uint64_t kTileEdge = 64;
inline constexpr uint64_t kTileValues = kTileEdge * kTileEdge;

// How an object keeps its values, with everything needed to address them.
struct StorageView {
    enum class Kind { Strided, Bits, HalfPlanes, PackedTriangle, BitTriangle, Symmetric, Diagonal, Identity };
    Kind kind = Kind::Strided;
    DataType dtype = DataType::Unknown;
    std::byte* data = nullptr;  // strided: element (0, 0) of the view; others: start of the storage
    uint64_t rows = 0, cols = 0;                // logical shape
    uint64_t row_stride = 0;                    // strided: elements per stored row; bits: words per stored row
    uint64_t row_offset = 0, col_offset = 0;    // bits: the window in storage orientation
    uint64_t plane_elements = 0;                // complex-half planes: halves per plane
    const uint64_t* bit_rows = nullptr;         // bit triangle: first word of each stored row
    const TriangularMatrixBase* triangle = nullptr;  // packed int32/float64 triangles and symmetric kinds
    bool transposed = false;
    bool conjugated = false;
    bool has_diagonal = false;                  // packed triangles
    bool antisymmetric = false;                 // symmetric kind
    bool raw = false;                           // read stored values, scalar and conjugation left out
    std::complex<double> scalar{1.0, 0.0};
};

// The read side of one operand; holds a pin on the bytes it reads.
class LogicalRows {
public:
    // `raw` reads stored values with the scalar and conjugation left out (bit results keep
    // their operands' scalars apart). A complex operand read as int64 or double is refused
    // with the element reads' own error; a floating one read as int64 is a logic error.
    LogicalRows(const MatrixBase& m, ComputeType type, bool raw = false);

    uint64_t rows() const noexcept { return view_.rows; }
    uint64_t cols() const noexcept { return view_.cols; }
    const StorageView& view() const noexcept { return view_; }

    // tile[r * kTileEdge + c] = logical (i0 + r, j0 + c) for r < nr, c < nc (both <= kTileEdge),
    // as the compute type given at construction; the caller keeps inside the shape.
    void load(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, void* tile) const {
        load_(view_, i0, j0, nr, nc, tile);
    }

private:
    using LoadFn = void (*)(const StorageView&, uint64_t, uint64_t, uint64_t, uint64_t, void*);
    RegionPin pin_;
    StorageView view_;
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
    bool needs_tile(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) const;
    // False when neighbouring tiles may share a stored word (packed bits): store serially.
    bool tiles_independent() const noexcept;

    void store(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const void* tile) const {
        store_(view_, i0, j0, nr, nc, tile);
    }

    const StorageView& view() const noexcept { return view_; }

private:
    using StoreFn = void (*)(const StorageView&, uint64_t, uint64_t, uint64_t, uint64_t, const void*);
    MatrixBase& out_;
    StorageView view_;
    StoreFn store_ = nullptr;
};

// The storage view of an object as it is now (no pin taken).
StorageView storage_view_of(const MatrixBase& m);

// out = a AND b on the stored 64-bit words, when the three are bit matrices whose words line up:
// three triangles of one size and orientation, or dense bit matrices of one shape, none
// transposed, each view starting on a word boundary. Claims out; false, with nothing done,
// when the words do not line up.
bool and_bit_words(const MatrixBase& a, const MatrixBase& b, MatrixBase& out);

}  // namespace quorvane::core::elementwise
