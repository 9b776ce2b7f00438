#include "quorvane/core/elementwise.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "device_operands.hpp"
#include "elementwise_values.hpp"
#include "flat_kernel.hpp"
#include "logical_rows.hpp"
#include "quorvane/core/cpu_features.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/kernels/element_kernels.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane::core::elementwise {

namespace {

// Below this many result elements the work runs on the calling thread.
constexpr uint64_t kSerialBelowElements = uint64_t{1} << 16;


// Whether m's structural zeros still read as zeros in a result of element type `result`: an
// infinite or NaN scalar part that the class's read uses turns them into NaN. An identity reads
// +0 off its diagonal whatever its scalar; diagonal reads (and real reads of the other real
// structured classes) use the real part only; bit reads and complex reads use both.
bool zeros_stay_zero(const MatrixBase& m, DataType result) {
    const std::complex<double> s = m.get_scalar();
    const MatrixType type = m.get_matrix_type();
    if (type == MatrixType::Identity) return true;
    const bool real_part_only =
        type == MatrixType::Diagonal || (!is_complex(result) && m.get_data_type() != DataType::Bit);
    return std::isfinite(s.real()) && (real_part_only || std::isfinite(s.imag()));
}

// Only a triangle's diagonal flag decides anything here; the other classes have none.
bool has_diagonal(const MatrixBase& m) {
    return m.get_matrix_type() == MatrixType::Triangular && describe_storage(m).has_diagonal;
}

promotion::BinaryOp promotion_op(Op op) {
    if (op == Op::Add) return promotion::BinaryOp::Add;
    if (op == Op::Subtract) return promotion::BinaryOp::Subtract;
    if (op == Op::Multiply) return promotion::BinaryOp::ElementwiseMultiply;
    if (op == Op::Divide) return promotion::BinaryOp::ElementwiseDivide;
    throw std::logic_error("a copy has no promotion rule");
}

// What the values of op(a, b) (or of a copied) are, structurally.
struct ValueStructure {
    MatrixType type = MatrixType::Dense;
    TriangleShape triangle;
};

ValueStructure value_structure(Op op, const MatrixBase& a, const MatrixBase* b, DataType dtype) {
    ValueStructure s;
    if (op == Op::Copy) {
        s.type = a.get_matrix_type();
        if (s.type != MatrixType::Symmetric && !zeros_stay_zero(a, dtype)) s.type = MatrixType::Dense;
        s.triangle = {a.is_transposed(), has_diagonal(a)};
    } else {
        s.type = result_structure(op, a, *b, dtype, &s.triangle);
    }
    return s;
}

// Whether an output of this structure can hold values of that one.
bool holds(const MatrixBase& out, const ValueStructure& values) {
    const MatrixType o = out.get_matrix_type(), v = values.type;
    switch (o) {
        case MatrixType::Dense: return true;
        case MatrixType::Diagonal: return structure::is_diagonal_like(v);
        case MatrixType::Symmetric: return structure::is_symmetric_like(v);
        case MatrixType::AntiSymmetric: return v == MatrixType::AntiSymmetric;
        case MatrixType::Identity: return v == MatrixType::Identity;
        case MatrixType::Triangular:
            return v == MatrixType::Triangular && out.is_transposed() == values.triangle.transposed &&
                   (has_diagonal(out) || !values.triangle.has_diagonal);
        default: return false;
    }
}

// The compute type: complex for complex outputs, exact integers where every operand is an
// integer read at scalar 1 and the output is an integer (never for quotients), else double.
ComputeType compute_type(Op op, const MatrixBase& a, const MatrixBase* b, const MatrixBase& out, bool raw_bits) {
    if (is_complex(out.get_data_type())) return ComputeType::Complex;
    if (raw_bits) return ComputeType::Int64;
    const auto exact = [](const MatrixBase& m) {
        return is_integer_valued(m.get_data_type()) && quorvane::detail::is_unit_scalar(m.get_scalar());
    };
    if (op != Op::Divide && is_integer_valued(out.get_data_type()) && exact(a) && (!b || exact(*b)))
        return ComputeType::Int64;
    return ComputeType::Double;
}

// ---- the flat kernel: three plain dense objects of one element type -----------------------

bool plain_and_unscaled(const MatrixBase& m, DataType dtype) {
    return m.get_matrix_type() == MatrixType::Dense && m.get_data_type() == dtype && has_strided_layout(m) &&
           m.is_plain_storage() &&
           (quorvane::detail::is_unit_scalar(m.get_scalar()) && (!is_complex(dtype) || !m.is_conjugated()));
}

template <Op op>
bool try_flat(const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    const DataType dtype = out.get_data_type();
    if (!plain_and_unscaled(a, dtype) || !plain_and_unscaled(b, dtype) || out.get_matrix_type() != MatrixType::Dense ||
        !has_strided_layout(out) || !out.is_plain_storage() || a.rows() != out.rows() || a.cols() != out.cols() ||
        b.rows() != out.rows() || b.cols() != out.cols())
        return false;
    const PinnedOperand left = operand(a), right = operand(b);
    const linalg::MatrixTarget target = output(out).acquire();
    const uint64_t count = out.rows() * out.cols();
    const auto run = [&]<class T>(std::type_identity<T>) {
        const T* x = static_cast<const T*>(left.operand.data);
        const T* y = static_cast<const T*>(right.operand.data);
        T* z = static_cast<T*>(target.data);
        flat_pass<T, op, Second::Row>(x, y, z, count);
    };
    visit_dense_element_type(dtype, run, [] { throw std::logic_error("flat kernel for a type without a stride"); });
    return true;
}

// ---- the tile path: any kinds, through loaders and stores ---------------------------------

// Per-thread tile buffers, large enough for three complex tiles.
std::byte* tile_scratch() {
    thread_local std::unique_ptr<cd[]> scratch;
    if (!scratch) scratch = std::make_unique<cd[]>(3 * kTileValues);
    return reinterpret_cast<std::byte*>(scratch.get());
}

// Loads the tile of `source` that lands on (i0, j0, nr, nc) of a `shape` result, repeating a
// single row or column where the source is broadcast.
template <class C>
void load_broadcast(const LogicalRows& source, Shape shape, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc,
                    C* tile) {
    const bool rows_repeat = source.rows() == 1 && shape.rows != 1;
    const bool cols_repeat = source.cols() == 1 && shape.cols != 1;
    const uint64_t load_rows = rows_repeat ? 1 : nr, load_cols = cols_repeat ? 1 : nc;
    source.load(rows_repeat ? 0 : i0, cols_repeat ? 0 : j0, load_rows, load_cols, tile);
    if (cols_repeat)
        for (uint64_t r = 0; r < load_rows; ++r)
            for (uint64_t c = 1; c < nc; ++c) tile[r * kTileEdge + c] = tile[r * kTileEdge];
    if (rows_repeat)
        for (uint64_t r = 1; r < nr; ++r)
            for (uint64_t c = 0; c < nc; ++c) tile[r * kTileEdge + c] = tile[c];
}

template <class C, Op op>
void run_tiles(const LogicalRows& a, const LogicalRows* b, const LogicalStore& out, Shape shape) {
    const uint64_t tile_rows = (shape.rows + kTileEdge - 1) / kTileEdge;
    const uint64_t tile_cols = (shape.cols + kTileEdge - 1) / kTileEdge;
    const auto body = [&a, b, &out, shape, tile_cols](size_t t) {
        const uint64_t i0 = (t / tile_cols) * kTileEdge, j0 = (t % tile_cols) * kTileEdge;
        const uint64_t nr = std::min(kTileEdge, shape.rows - i0), nc = std::min(kTileEdge, shape.cols - j0);
        if (!out.needs_tile(i0, j0, nr, nc)) return;
        C* x = reinterpret_cast<C*>(tile_scratch());
        C* y = x + kTileValues;
        C* z = y + kTileValues;
        load_broadcast(a, shape, i0, j0, nr, nc, x);
        if (!b) return out.store(i0, j0, nr, nc, x);
        load_broadcast(*b, shape, i0, j0, nr, nc, y);
        for (uint64_t r = 0; r < nr; ++r)
            for (uint64_t c = 0; c < nc; ++c) {
                const uint64_t k = r * kTileEdge + c;
                z[k] = apply<op>(x[k], y[k]);
            }
        out.store(i0, j0, nr, nc, z);
    };
    const uint64_t tiles = tile_rows * tile_cols;
    if (shape.rows * shape.cols < kSerialBelowElements || !out.tiles_independent()) {
        for (uint64_t t = 0; t < tiles; ++t) {
            interruption_point();
            body(t);
        }
    } else {
        ParallelFor(0, tiles, body);
    }
}

using TileRunner = void (*)(const LogicalRows&, const LogicalRows*, const LogicalStore&, Shape);

// The one dispatch table: compute type x operation.
template <class C>
constexpr std::array<TileRunner, 5> runners_of = {&run_tiles<C, Op::Add>, &run_tiles<C, Op::Subtract>,
                                                  &run_tiles<C, Op::Multiply>, &run_tiles<C, Op::Divide>,
                                                  &run_tiles<C, Op::Copy>};
constexpr std::array<std::array<TileRunner, 5>, 3> kTileRunners = {runners_of<int64_t>, runners_of<double>,
                                                                    runners_of<cd>};

bool flat(Op op, const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    switch (op) {
        case Op::Add: return try_flat<Op::Add>(a, b, out);
        case Op::Subtract: return try_flat<Op::Subtract>(a, b, out);
        case Op::Multiply: return try_flat<Op::Multiply>(a, b, out);
        case Op::Divide: return try_flat<Op::Divide>(a, b, out);
        case Op::Copy: break;
    }
    return false;
}

std::unique_ptr<MatrixBase> eager(Op op, const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    const Shape shape = broadcast_shape(a, b);
    const DataType dtype = promotion::resolve(promotion_op(op), a.get_data_type(), b.get_data_type()).result_dtype;
    TriangleShape triangle;
    const MatrixType type = result_structure(op, a, b, dtype, &triangle);
    // evaluate() writes every element of a dense result, so its storage need not start as zeros.
    std::unique_ptr<MatrixBase> out =
        type == MatrixType::Triangular
            ? ObjectFactory::create_triangular(shape.rows, dtype, triangle.has_diagonal, triangle.transposed, hint)
            : ObjectFactory::create_matrix(shape.rows, shape.cols, dtype, type, hint, Contents::Unset);
    evaluate(op, a, &b, *out);
    return out;
}

}  // namespace

Shape broadcast_shape(const MatrixBase& a, const MatrixBase& b) {
    const auto join = [](uint64_t x, uint64_t y) {
        if (x == y || y == 1) return x;
        if (x == 1) return y;
        throw std::invalid_argument("Dimension mismatch");
    };
    return {join(a.rows(), b.rows()), join(a.cols(), b.cols())};
}

MatrixType result_structure(Op op, const MatrixBase& a, const MatrixBase& b, DataType dtype,
                            TriangleShape* triangular) {
    // Broadcasts and non-square shapes have no structured class.
    if (op == Op::Copy || a.rows() != b.rows() || a.cols() != b.cols() || a.rows() != a.cols())
        return MatrixType::Dense;
    // Diagonals and triangles rely on zeros; symmetry survives any scalar.
    const bool zeros = zeros_stay_zero(a, dtype) && zeros_stay_zero(b, dtype);
    const MatrixType ta = a.get_matrix_type(), tb = b.get_matrix_type();
    const MatrixType type = structure::resolve_structure(promotion_op(op), ta, tb);
    switch (type) {
        case MatrixType::Diagonal:
            // Zeros times a dense operand's infinities are NaN: only two diagonals multiply to one.
            if (!zeros) return MatrixType::Dense;
            if (op == Op::Multiply && !(structure::is_diagonal_like(ta) && structure::is_diagonal_like(tb)))
                return MatrixType::Dense;
            return dtype == DataType::Float64 ? type : MatrixType::Dense;
        case MatrixType::Symmetric: return dtype == DataType::Float64 ? type : MatrixType::Dense;
        case MatrixType::Triangular: {
            const TriangleShape shape{a.is_transposed(), has_diagonal(a) || has_diagonal(b)};
            const bool has_class = dtype == DataType::Int32 || dtype == DataType::Float64 ||
                                   (dtype == DataType::Bit && !shape.has_diagonal);
            if (!zeros || !has_class || a.is_transposed() != b.is_transposed()) return MatrixType::Dense;
            if (triangular) *triangular = shape;
            return type;
        }
        default: return MatrixType::Dense;
    }
}

void evaluate(Op op, const MatrixBase& a, const MatrixBase* b, MatrixBase& out) {
    if (op != Op::Copy && !b) throw std::logic_error("a binary operation needs two operands");
    const Shape shape = b ? broadcast_shape(a, *b) : Shape{a.rows(), a.cols()};
    if (shape != Shape{out.rows(), out.cols()}) throw std::invalid_argument("Dimension mismatch");
    if ((is_complex(a.get_data_type()) || (b && is_complex(b->get_data_type()))) && !is_complex(out.get_data_type()))
        throw std::invalid_argument("A complex operand needs a complex output");
    if (!holds(out, value_structure(op, a, b, out.get_data_type())))
        throw std::invalid_argument("The output's structure cannot hold the result");

    if (b && flat(op, a, *b, out)) return;

    // Bit results of bit operands keep the operands' scalars apart from the stored bits.
    const bool raw_bits = out.get_data_type() == DataType::Bit && a.get_data_type() == DataType::Bit &&
                          (op == Op::Copy || (op == Op::Multiply && b->get_data_type() == DataType::Bit));
    // Read before the claim, which clears the scalar of an output that is also an operand.
    const std::complex<double> bit_scalar =
        !raw_bits ? std::complex<double>{1.0, 0.0}
        : op == Op::Copy ? a.get_scalar()
                         : std::complex<double>{a.get_scalar().real() * b->get_scalar().real(), 0.0};
    const bool bit_conjugated = raw_bits && op == Op::Copy && a.is_conjugated();
    const ComputeType type = compute_type(op, a, b, out, raw_bits);
    if (raw_bits && op == Op::Multiply && and_bit_words(a, *b, out)) {
        out.set_scalar(bit_scalar);
        return;
    }
    const LogicalRows left(a, type, raw_bits);
    std::unique_ptr<LogicalRows> right;
    if (op != Op::Copy) right = std::make_unique<LogicalRows>(*b, type, raw_bits);
    LogicalStore store(out, type);
    store.claim();
    kTileRunners[static_cast<size_t>(type)][static_cast<size_t>(op)](left, right.get(), store, shape);
    if (raw_bits) {
        out.set_scalar(bit_scalar);
        out.set_conjugated(bit_conjugated);
    }
}

namespace {

// first + i * row_stride + j addresses logical (i, j) of a float64 view stored in rows.
bool float64_rows(const StorageView& v, uint64_t& row_stride) noexcept {
    if (v.layout != StorageLayout::Strided || v.dtype != DataType::Float64 || !v.rows_contiguous()) return false;
    if (v.rows > 1 && v.row_stride <= 0) return false;
    row_stride = v.rows > 1 ? static_cast<uint64_t>(v.row_stride) : v.cols;
    return true;
}

}  // namespace

const double* DoubleTileReader::stored_rows(uint64_t& row_stride) const noexcept {
    const StorageView& v = rows_->view();
    if (!quorvane::detail::is_unit_scalar(v.scalar) || !float64_rows(v, row_stride)) return nullptr;
    return v.first<const double>();
}

double* DoubleTileWriter::stored_rows(uint64_t& row_stride) const noexcept {
    const StorageView& v = store_->view();
    return float64_rows(v, row_stride) ? v.first<double>() : nullptr;
}

}  // namespace quorvane::core::elementwise

namespace quorvane {

using core::elementwise::Op;

std::unique_ptr<MatrixBase> add(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    return core::elementwise::eager(Op::Add, a, b, hint);
}
std::unique_ptr<MatrixBase> subtract(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    return core::elementwise::eager(Op::Subtract, a, b, hint);
}
std::unique_ptr<MatrixBase> elementwise_multiply(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    return core::elementwise::eager(Op::Multiply, a, b, hint);
}
std::unique_ptr<MatrixBase> elementwise_divide(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    return core::elementwise::eager(Op::Divide, a, b, hint);
}

}  // namespace quorvane
