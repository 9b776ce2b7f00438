/*
 * Describes each matrix and vector class's storage as a StorageView, then reads or writes tiles of
 * logical values through that view. describe_storage picks the layout from the object's dynamic
 * type. LogicalRows and LogicalStore each choose one tile function for their compute type at
 * construction, so every tile call afterwards is a single indirect call. and_bit_words skips tiles
 * and ANDs packed 64-bit words directly when the three layouts line up. A writer must claim its
 * output before storing, and the claim may move storage, so the view is described again
 * afterwards.
 */
#include "logical_rows.hpp"

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "device_operands.hpp"
#include "elementwise_values.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/triangular_bit_layout.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/matrix_scalar.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/scalar_convert.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/unit_vector.hpp"

namespace quorvane::core::elementwise {

namespace {

// Fits the typed kernels::load_tile to the untyped LoadFn signature, so LogicalRows can hold one
// plain function pointer however many compute types exist.
template <class C>
void load_as(const StorageView& v, bool raw, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, void* tile, uint64_t ld) {
    kernels::load_tile(v, raw, i0, j0, nr, nc, static_cast<C*>(tile), ld);
}

// The store-side counterpart of load_as, fitted to StoreFn for LogicalStore.
template <class C>
void store_as(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const void* tile, uint64_t ld) {
    kernels::store_tile(v, i0, j0, nr, nc, static_cast<const C*>(tile), ld);
}

// Calls f(std::type_identity<C>{}) with the compute type named by `type`.
template <class F>
decltype(auto) visit_compute_type(ComputeType type, F&& f) {
    // ComputeType::Complex breaks out of the switch and reaches the complex-double call below, so
    // every path calls f with one of five types. Each lambda passed here returns one type for all
    // of them, as decltype(auto) needs.
    switch (type) {
        case ComputeType::Int64: return f(std::type_identity<int64_t>{});
        case ComputeType::Float: return f(std::type_identity<float>{});
        case ComputeType::Double: return f(std::type_identity<double>{});
        case ComputeType::ComplexFloat: return f(std::type_identity<std::complex<float>>{});
        case ComputeType::Complex: break;
    }
    return f(std::type_identity<cd>{});
}

size_t compute_bytes(ComputeType type) {
    // Bytes per value in the compute type, e.g. 16 for complex double and 8 for int64. load_all
    // scales its element offsets by this.
    return visit_compute_type(type, []<class C>(std::type_identity<C>) { return sizeof(C); });
}

// The fields every layout shares: shape, lazy fields, storage start and pin.
StorageView common_view(const PersistentObject& o, uint64_t rows, uint64_t cols, bool transposed) {
    // Leaves layout at its default; each caller sets the layout that fits the object.
    StorageView v;
    v.dtype = o.get_data_type();
    v.rows = rows;
    v.cols = cols;
    v.transposed = transposed;
    v.conjugated = o.is_conjugated();
    v.scalar = o.get_scalar();
    // An identity may have no storage at all: it reads nothing.
    if (o.has_mapper()) {
        v.base = const_cast<void*>(o.require_mapper().get_data());
        v.pin = o.storage_pin();
    }
    return v;
}

}  // namespace

// The one place that looks at how each class lays out its bytes.
StorageView describe_storage(const MatrixBase& m) {
    // Strided dense matrices and dense bit matrices are described by view_of; every other class is
    // handled below.
    const MatrixType type = m.get_matrix_type();
    if (type == MatrixType::Dense && has_strided_layout(m)) return view_of(m);
    if (const auto* bits = dynamic_cast<const DenseMatrix<bool>*>(&m)) return view_of(*bits);
    // Every layout but the identity reads storage: a closed matrix is refused here, not read
    // through a null base.
    if (type != MatrixType::Identity) m.require_mapper();
    // Built after require_mapper, so a closed matrix has already thrown before its base is read.
    StorageView v = common_view(m, m.rows(), m.cols(), m.is_transposed());
    if (const auto* bits = dynamic_cast<const TriangularMatrix<bool>*>(&m)) {
        v.layout = StorageLayout::BitTriangle;
        v.row_starts = bits->row_word_offsets();
        return v;
    }
    if (dynamic_cast<const ComplexFloat16Matrix*>(&m)) {
        // plane_elements counts the whole stored grid, base_rows × base_cols, not the window's
        // rows × cols.
        StorageView grid = dense_storage_view(m, v.base, m.base_cols());
        grid.layout = StorageLayout::HalfPlanes;
        grid.plane_elements = m.base_rows() * m.base_cols();
        return grid;
    }
    // Tested before the Triangular branch, so a SymmetricMatrix<double> gets the Symmetric layout
    // whatever matrix type it reports.
    if (const auto* symmetric = dynamic_cast<const SymmetricMatrix<double>*>(&m)) {
        v.layout = StorageLayout::Symmetric;
        v.row_starts = symmetric->row_offsets();
        v.antisymmetric = symmetric->is_antisymmetric();
        v.has_diagonal = symmetric->has_diagonal();
        return v;
    }
    // A Triangular-typed object that is not a TriangularMatrixBase falls through to the checks
    // below, and reaches the throw if none of them match.
    if (type == MatrixType::Triangular) {
        if (const auto* triangle = dynamic_cast<const TriangularMatrixBase*>(&m)) {
            v.layout = StorageLayout::PackedTriangle;
            v.row_starts = triangle->row_offsets();
            v.has_diagonal = triangle->has_diagonal();
            return v;
        }
    }
    if (dynamic_cast<const DiagonalMatrix<double>*>(&m)) {
        v.layout = StorageLayout::Diagonal;
        return v;
    }
    if (dynamic_cast<const IdentityMatrix<double>*>(&m)) {
        v.layout = StorageLayout::Identity;
        return v;
    }
    throw std::invalid_argument("No element-wise access to this matrix class");
}

StorageView describe_storage(const VectorBase& vector) {
    // Bit and complex-half vectors have zero storage_element_bytes, so they skip view_of and are
    // described below.
    if (vector.get_matrix_type() == MatrixType::Dense && storage_element_bytes(vector.get_data_type()) != 0)
        return view_of(vector);
    const uint64_t n = vector.size();
    StorageView v = common_view(vector, 1, n, false);
    // Strides of one row of n: row_stride n, col_stride 1.
    v.row_stride = static_cast<int64_t>(n);
    v.col_stride = 1;
    if (const auto* unit = dynamic_cast<const UnitVector*>(&vector)) {
        v.layout = StorageLayout::Identity;
        // An active index past the end (a reopened vector may hold one) reads 0 everywhere.
        v.origin = unit->get_active_index() < n ? static_cast<int64_t>(unit->get_active_index()) : -1;
        return v;
    }
    // The unit vector is returned above this check because it stores nothing and must not need a
    // mapper.
    vector.require_mapper();  // the layouts below read storage: a closed vector is refused here
    if (dynamic_cast<const DenseVector<bool>*>(&vector)) {
        v.layout = StorageLayout::Bits;
        return v;
    }
    if (dynamic_cast<const ComplexFloat16Vector*>(&vector)) {
        v.layout = StorageLayout::HalfPlanes;
        v.plane_elements = n;
        return v;
    }
    throw std::invalid_argument("No element-wise access to this vector class");
}


bool and_bit_words(const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    const StorageView x = describe_storage(a), y = describe_storage(b), z = describe_storage(out);
    // All three shapes must equal out's shape; for example, a 3×4 and a 4×3 operand are refused
    // even though both hold 12 bits.
    const bool same_shape = x.rows == z.rows && x.cols == z.cols && y.rows == z.rows && y.cols == z.cols;
    const auto aligned = [](const StorageView& v) { return v.layout == StorageLayout::Bits && v.whole_bit_rows(); };
    const auto triangle = [](const StorageView& v) { return v.layout == StorageLayout::BitTriangle; };
    const bool triangles = triangle(x) && triangle(y) && triangle(z) && x.transposed == z.transposed &&
                           y.transposed == z.transposed;
    // Returns before claim_for_result, so a refused call leaves out untouched and the caller can
    // take the tile path.
    if (!same_shape || !(triangles || (aligned(x) && aligned(y) && aligned(z)))) return false;
    claim_for_result(out);
    const auto* left = static_cast<const uint64_t*>(x.base);
    const auto* right = static_cast<const uint64_t*>(y.base);
    // Taken from out's mapper after the claim rather than from z.base, which was described before
    // the claim and may no longer point at out's storage.
    auto* target = static_cast<uint64_t*>(out.require_mapper().get_data());
    if (triangles) {
        // One packing for one size: the words correspond one to one. A row's words keep only
        // its own columns: an attached operand may hold ones in the others.
        const uint64_t n = x.rows, last_mask = last_word_mask(n);
        // x's row offsets serve all three views because triangles of one size share one packing.
        const uint64_t* offsets = x.row_starts;
        ParallelFor(0, n, [=](size_t i) {
            const uint64_t begin = offsets[i], end = offsets[i + 1];
            // A row with no stored words has nothing to AND or mask.
            if (begin == end) return;
            for (uint64_t w = begin; w < end; ++w) target[w] = left[w] & right[w];
            target[begin] &= triangular_bits::first_word_mask(i);
            target[end - 1] &= last_mask;
        });
        return true;
    }
    // Example: with cols = 100, words = 2 and tail = 2^36 − 1, so only the low 36 bits of the
    // second word come from the inputs.
    const uint64_t words = bits::words_for(z.cols);
    const uint64_t tail = z.cols % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (z.cols % 64)) - 1;
    const auto row_start = [](const StorageView& v, uint64_t r) {
        // offset(r, 0) counts bits; dividing by 64 gives the index of the word where row r starts.
        return static_cast<uint64_t>(v.offset(r, 0)) / 64;
    };
    ParallelFor(0, z.rows, [=](size_t r) {
        const uint64_t* p = left + row_start(x, r);
        const uint64_t* q = right + row_start(y, r);
        uint64_t* t = target + row_start(z, r);
        // Every word but the last lies wholly inside the view, so it is overwritten outright.
        for (uint64_t w = 0; w + 1 < words; ++w) t[w] = p[w] & q[w];
        // The last word keeps whatever lies past the view.
        if (words != 0) t[words - 1] = (t[words - 1] & ~tail) | (p[words - 1] & q[words - 1] & tail);
    });
    return true;
}

// init runs before describe_storage, so a refused compute type throws before any storage is
// touched.
LogicalRows::LogicalRows(const MatrixBase& m, ComputeType type, bool raw) {
    init(m.get_data_type(), type, raw);
    view_ = describe_storage(m);
}

LogicalRows::LogicalRows(const VectorBase& v, ComputeType type, bool raw) {
    init(v.get_data_type(), type, raw);
    view_ = describe_storage(v);
}

// init reads view.dtype, so it must run before view is moved into view_.
LogicalRows::LogicalRows(StorageView view, ComputeType type, bool raw) {
    init(view.dtype, type, raw);
    view_ = std::move(view);
}

void LogicalRows::init(DataType dtype, ComputeType type, bool raw) {
    const bool complex_type = type == ComputeType::Complex || type == ComputeType::ComplexFloat;
    // A complex stored type read as a real compute type is refused here, before anything is read.
    if (is_complex(dtype) && !complex_type) quorvane::detail::refuse_complex_matrix_as_double();
    if (type == ComputeType::Int64 && !is_integer_valued(dtype))
        throw std::logic_error("Only integer and bit values are read as int64");
    // Int64 reads are always raw: the scalar and conjugation are never applied to integer results.
    raw_ = raw || type == ComputeType::Int64;
    type_ = type;
    // The loader is chosen once here, so load never switches on the compute type again.
    load_ = visit_compute_type(type, []<class C>(std::type_identity<C>) -> LoadFn { return &load_as<C>; });
}

void LogicalRows::load_all(void* dst, uint64_t ld, bool parallel) const {
    const uint64_t rows = view_.rows, cols = view_.cols;
    if (rows == 0 || cols == 0) return;
    const size_t bytes = compute_bytes(type_);
    // Ceiling division. For example, with rows = 2·kTileEdge + 2 there are 3 bands, and the last
    // has nr = 2.
    const uint64_t row_tiles = (rows + kTileEdge - 1) / kTileEdge, col_tiles = (cols + kTileEdge - 1) / kTileEdge;
    auto* out = static_cast<std::byte*>(dst);
    // One task per band of tile rows: each band's values are written by one thread only.
    kernels::run_indices(row_tiles, parallel, [&](size_t band) {
        const uint64_t i0 = band * kTileEdge, nr = std::min(kTileEdge, rows - i0);
        for (uint64_t t = 0; t < col_tiles; ++t) {
            const uint64_t j0 = t * kTileEdge, nc = std::min(kTileEdge, cols - j0);
            // ld counts elements, so the byte offset of the tile's corner is (i0 · ld + j0) ·
            // bytes.
            load(i0, j0, nr, nc, out + (i0 * ld + j0) * bytes, ld);
        }
    });
}

// Transposes each row-major tile while copying, so that column j lands at dst + j · ld. Bands run
// on the pool by default, and each band writes its own rows of every column.
void LogicalRows::load_all_column_major(void* dst, uint64_t ld) const {
    visit_compute_type(type_, [&]<class C>(std::type_identity<C>) {
        C* out = static_cast<C*>(dst);
        for_each_tile<C>([=](uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile) {
            for (uint64_t c = 0; c < nc; ++c)
                for (uint64_t r = 0; r < nr; ++r) out[(j0 + c) * ld + i0 + r] = tile[r * kTileEdge + c];
        });
    });
}

void read_logical_values(const MatrixBase& m, DataType type, void* dst, uint64_t ld) {
    // Every path below loads on the calling thread, one band after another.
    constexpr bool parallel = false;
    switch (type) {
        case DataType::Float64: return LogicalRows(m, ComputeType::Double).load_all(dst, ld, parallel);
        case DataType::Float32: return LogicalRows(m, ComputeType::Float).load_all(dst, ld, parallel);
        case DataType::ComplexFloat64: return LogicalRows(m, ComputeType::Complex).load_all(dst, ld, parallel);
        case DataType::ComplexFloat32: return LogicalRows(m, ComputeType::ComplexFloat).load_all(dst, ld, parallel);
        case DataType::Bit: break;
        default: throw std::invalid_argument("logical values are read as float32, float64, their complex forms or bits");
    }
    // Bits are written one byte per element, 0 or 1, and ld counts bytes. A nonzero value read
    // through Int64 becomes 1.
    auto* bytes = static_cast<uint8_t*>(dst);
    LogicalRows(m, ComputeType::Int64).for_each_tile<int64_t>(
        [=](uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const int64_t* tile) {
            for (uint64_t r = 0; r < nr; ++r)
                for (uint64_t c = 0; c < nc; ++c) bytes[(i0 + r) * ld + j0 + c] = tile[r * kTileEdge + c] != 0;
        },
        parallel);
}

static_assert(DoubleTileReader::kEdge == kTileEdge, "lazy tiles are the loaders' tiles");

// Holds its LogicalRows behind a unique_ptr, so moves hand over the pointer and the described view
// with it.
DoubleTileReader::DoubleTileReader(const MatrixBase& m)
    : rows_(std::make_unique<LogicalRows>(m, ComputeType::Double)) {}
DoubleTileReader::DoubleTileReader(DoubleTileReader&&) noexcept = default;
DoubleTileReader& DoubleTileReader::operator=(DoubleTileReader&&) noexcept = default;
DoubleTileReader::~DoubleTileReader() = default;

uint64_t DoubleTileReader::rows() const noexcept { return rows_->rows(); }
uint64_t DoubleTileReader::cols() const noexcept { return rows_->cols(); }

void DoubleTileReader::load(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, double* tile, uint64_t ld) const {
    rows_->load(i0, j0, nr, nc, tile, ld);
}

DoubleTileWriter::DoubleTileWriter(MatrixBase& m) : store_(std::make_unique<LogicalStore>(m, ComputeType::Double)) {
    // Claims at construction, so the writer is ready to store; any reader of the same object
    // should therefore be made before it.
    store_->claim();
}
DoubleTileWriter::DoubleTileWriter(DoubleTileWriter&&) noexcept = default;
DoubleTileWriter& DoubleTileWriter::operator=(DoubleTileWriter&&) noexcept = default;
DoubleTileWriter::~DoubleTileWriter() = default;

void DoubleTileWriter::store(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const double* tile, uint64_t ld) const {
    // Tiles that hold no stored position are skipped, so a caller may pass every tile of the
    // shape.
    if (store_->needs_tile(i0, j0, nr, nc)) store_->store(i0, j0, nr, nc, tile, ld);
}

LogicalStore::LogicalStore(MatrixBase& out, ComputeType type) : out_(out) {
    const bool complex_type = type == ComputeType::Complex || type == ComputeType::ComplexFloat;
    // Checked before describing storage: complex values cannot be stored into a real output.
    if (complex_type && !is_complex(out.get_data_type()))
        throw std::invalid_argument("Complex values need a complex output");
    view_ = describe_storage(out);
    view_.pin = {};  // pinned once claimed: a pin taken now would make the claim copy
    store_ = visit_compute_type(type, []<class C>(std::type_identity<C>) -> StoreFn { return &store_as<C>; });
}

void LogicalStore::claim() {
    // An identity stores nothing, so it is neither claimed nor described again.
    if (view_.layout == StorageLayout::Identity) return;
    claim_for_result(out_);
    // Described again: the claim may have moved the storage and cleared the lazy fields.
    view_ = describe_storage(out_);
}

}  // namespace quorvane::core::elementwise
