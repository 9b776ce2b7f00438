// Matrix and matrix-vector products: result type, structure and kernel chosen once per call.
#include "quorvane/core/products.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "device_operands.hpp"
#include "linalg_detail.hpp"
#include "logical_rows.hpp"
#include "products_detail.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/debug_trace.hpp"
#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/views.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane::core {

namespace {

using elementwise::ComputeType;
using elementwise::kTileEdge;
using products_detail::BitShape;
using products_detail::ExactFactor;
using quorvane::detail::plain_product;

// ---- Element types ----------------------------------------------------------------------

std::string_view dtype_name(DataType t) {
    const ElementInfo* info = find_element_info(t);
    return info ? info->name : std::string_view("unknown");
}

// ---- Results ----------------------------------------------------------------------------

std::unique_ptr<MatrixBase> new_dense_matrix(DataType t, uint64_t rows, uint64_t cols, const std::string& hint) {
    if (t == DataType::Bit) throw std::logic_error("a product never has bit elements");
    return temporary_if_unnamed(ObjectFactory::create_matrix(rows, cols, t, MatrixType::Dense, hint), hint);
}

std::unique_ptr<VectorBase> new_dense_vector(DataType t, uint64_t n, const std::string& hint) {
    if (t == DataType::Bit) throw std::logic_error("a product never has bit elements");
    return temporary_if_unnamed(ObjectFactory::create_vector(n, t, hint), hint);
}

// A new dense result's elements: contiguous, row-major, or the two half planes of complex half.
void* result_buffer(PersistentObject& result) {
    result.ensure_unique();
    return result.require_mapper().get_data();
}

// A new result buffer as a writer sees it: `count` values in one row, or the two half planes.
StorageView packed_result_view(void* buffer, DataType result, uint64_t count) {
    StorageView v = outside_view(buffer, result, 1, count, static_cast<int64_t>(count), 1);
    if (result == DataType::ComplexFloat16) {
        v.layout = StorageLayout::HalfPlanes;
        v.plane_elements = count;
    }
    return v;
}

// count values of the compute type W into a result buffer of type `result`, each rounded once.
template <class W>
void write_values(const W* values, uint64_t count, DataType result, void* buffer) {
    if (result == element_data_type_v<W>) {
        std::copy_n(values, count, static_cast<W*>(buffer));
        return;
    }
    const StorageView target = packed_result_view(buffer, result, count);
    constexpr uint64_t kChunk = 1 << 14;
    ParallelFor(0, (count + kChunk - 1) / kChunk, [&](size_t chunk) {
        const uint64_t first = chunk * kChunk, n = std::min(kChunk, count - first);
        kernels::store_tile(target, 0, first, 1, n, values + first, n);
    });
}

// ---- Operands ---------------------------------------------------------------------------

// Operands are packed row-major in the compute type W by the tile reader. An integral W takes
// the raw stored values (exact products apply the scalars to the result); a float or complex W
// takes the values the element reads give: real operands Re(s)·v (a complex W takes them with a
// zero imaginary part), complex ones s·v conjugated where flagged.

template <class W>
W from_logical(std::complex<double> z) {
    if constexpr (is_complex_v<W>) {
        using Part = typename W::value_type;
        return W(static_cast<Part>(z.real()), static_cast<Part>(z.imag()));
    } else {
        return static_cast<W>(z.real());
    }
}

// Raw integers, read as int64 into the W buffer (one width): a negative value there is one the
// accumulator cannot hold exactly when the stored type and W differ in sign (a uint64 above
// int64's range, or a negative value meeting uint64).
template <class W>
void load_exact(const StorageView& m, W* dst) {
    static_assert(sizeof(W) == sizeof(int64_t));
    elementwise::LogicalRows(m, ComputeType::Int64).load_all(dst, m.cols);
    const ElementInfo* info = find_element_info(m.dtype);
    const bool stored_signed = info && info->is_signed;
    if (stored_signed == std::is_signed_v<W>) return;
    const auto* values = reinterpret_cast<const int64_t*>(dst);
    const uint64_t count = m.rows * m.cols;
    bool overflow = false;
    for (uint64_t i = 0; i < count; ++i) overflow |= values[i] < 0;
    if (overflow) products_detail::throw_integer_overflow(element_data_type_v<W>);
}

// A real operand read into complex values: each real tile widened with a zero imaginary part.
template <class W>
void load_widened(const StorageView& m, W* dst) {
    using R = typename W::value_type;
    const uint64_t cols = m.cols;
    elementwise::LogicalRows(m, elementwise::compute_type_for<R>())
        .for_each_tile<R>([=](uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const R* tile) {
            for (uint64_t r = 0; r < nr; ++r)
                for (uint64_t c = 0; c < nc; ++c) dst[(i0 + r) * cols + j0 + c] = W(tile[r * kTileEdge + c], R(0));
        });
}

// The logical m packed row-major into dst (rows x cols values of W).
template <class W>
void load_operand_into(const StorageView& m, W* dst) {
    if constexpr (std::is_integral_v<W>) {
        load_exact(m, dst);
    } else if constexpr (is_complex_v<W>) {
        if (is_complex(m.dtype)) elementwise::LogicalRows(m, elementwise::compute_type_for<W>()).load_all(dst, m.cols);
        else load_widened(m, dst);
    } else {
        elementwise::LogicalRows(m, elementwise::compute_type_for<W>()).load_all(dst, m.cols);
    }
}

template <class W>
std::vector<W> load_operand(const StorageView& m) {
    std::vector<W> packed(m.rows * m.cols);
    load_operand_into(m, packed.data());
    return packed;
}

linalg::MatrixOperand packed_operand(const void* data, DataType dtype, uint64_t rows, uint64_t cols) {
    return linalg::MatrixOperand::from_view(outside_view(data, dtype, rows, cols, static_cast<int64_t>(cols), 1));
}

linalg::MatrixOutput contiguous_output(DataType dtype, uint64_t rows, uint64_t cols, void* data) {
    return {dtype, rows, cols, [=] { return linalg::MatrixTarget{data, cols, false}; }};
}

bool is_bit_triangle(const MatrixBase& m) {
    return m.get_matrix_type() == MatrixType::Triangular && m.get_data_type() == DataType::Bit;
}

BitShape bit_shape(const MatrixBase& m) {
    if (!is_bit_triangle(m)) return BitShape::Full;
    return m.is_transposed() ? BitShape::StrictLower : BitShape::StrictUpper;
}

bool is_identity(const MatrixBase& m) { return m.get_matrix_type() == MatrixType::Identity; }
bool is_diagonal(const MatrixBase& m) { return m.get_matrix_type() == MatrixType::Diagonal; }
bool is_identity(const StorageView& v) { return v.layout == StorageLayout::Identity; }
bool is_diagonal(const StorageView& v) { return v.layout == StorageLayout::Diagonal; }

// The diagonal of an identity or diagonal operand as read: Re(s) d[i], over min(rows, cols).
std::vector<double> diagonal_values(const StorageView& m) {
    const uint64_t count = std::min(m.rows, m.cols);
    std::vector<double> d(count);
    if (is_identity(m)) {
        std::fill(d.begin(), d.end(), m.scalar.real());
    } else {
        const elementwise::LogicalRows reader(m, ComputeType::Double);
        for (uint64_t i = 0; i < count; ++i) reader.load(i, i, 1, 1, &d[i], 1);
    }
    return d;
}

// ---- Kernels into a dense buffer --------------------------------------------------------

// Identity or diagonal on one side: rows (left) or columns (right) of the other operand scaled,
// complex values part by part as NumPy multiplies them (std::complex's product repairs infinite
// and NaN cases its own way).
template <class W>
void scaled_product_into(const StorageView& a, const StorageView& b, bool scale_left, DataType result, void* out) {
    const uint64_t m = a.rows, n = b.cols;
    const StorageView& other = scale_left ? b : a;
    const std::vector<double> d = diagonal_values(scale_left ? a : b);
    const std::vector<W> values = load_operand<W>(other);
    std::vector<W> c(m * n, W{});
    ParallelFor(0, m, [&](size_t i) {
        for (uint64_t j = 0; j < n; ++j) {
            const uint64_t along = scale_left ? i : j;
            if (along < d.size())
                c[i * n + j] = plain_product(static_cast<W>(d[along]), values[i * other.cols + j]);
        }
    });
    write_values(c.data(), m * n, result, out);
}

// Strided storage of element type t: what BLAS can read in place.
bool strided_as(const StorageView& v, DataType t) { return v.layout == StorageLayout::Strided && v.dtype == t; }

template <class W>
void float_product_into(const StorageView& a, const StorageView& b, DataType result, void* out) {
    const uint64_t m = a.rows, n = b.cols;
    // Both operands already of the result's type: BLAS reads them in place, scalars in alpha
    // where they factor out (the kernel applies any other to each value as it copies the
    // operand). The views hold the pins on what it reads.
    if (strided_as(a, result) && strided_as(b, result)) {
        linalg::gemm(linalg::MatrixOperand::from_view(a), linalg::MatrixOperand::from_view(b),
                     contiguous_output(result, m, n, out));
        return;
    }
    constexpr DataType compute = element_data_type_v<W>;
    // An operand whose stored values are already its packed values is read in place; any other
    // is packed by the tile reader. Both give BLAS the same bytes.
    // The packed buffers are written whole by the reader: no zeroing pass first. They come from
    // the RAM that freed results leave for reuse: on eight threads a fresh buffer's first-touch
    // faults cost about as much as packing it.
    std::shared_ptr<MappedRegion> left_values, right_values;
    const auto operand_of = [&](const StorageView& x, std::shared_ptr<MappedRegion>& values) {
        if (strided_as(x, compute) && x.rows > 1 && x.cols > 1 && x.plain()) return linalg::MatrixOperand::from_view(x);
        {
            const UnzeroedStorageScope written_by_reader;
            values = MappedRegion::anonymous(x.rows * x.cols * sizeof(W));
        }
        W* packed = reinterpret_cast<W*>(values->data());
        load_operand_into(x, packed);
        return packed_operand(packed, compute, x.rows, x.cols);
    };
    const linalg::MatrixOperand left = operand_of(a, left_values);
    const linalg::MatrixOperand right = operand_of(b, right_values);
    const auto multiply_into = [&](void* target) { linalg::gemm(left, right, contiguous_output(compute, m, n, target)); };
    if (compute == result) return multiply_into(out);
    std::vector<W> c(m * n);
    multiply_into(c.data());
    write_values(c.data(), m * n, result, out);
}

template <class Acc>
void integer_product_into(const StorageView& a, const StorageView& b, DataType result, void* out) {
    std::vector<Acc> left = load_operand<Acc>(a);
    std::vector<Acc> right = load_operand<Acc>(b);
    products_detail::exact_integer_product(left, right, a.rows, a.cols, b.cols, result, out,
                                           ExactFactor::of(a.scalar.real(), b.scalar.real()));
}

// Counts of a bit product into rows given by `row` from column `first_col(i)` on.
template <class Row, class FirstCol>
void bit_product_into(const bits::PackedBitRows& left, BitShape left_shape, const bits::PackedBitRows& right_t,
                      BitShape right_shape, const ExactFactor& factor, Row row, FirstCol first_col) {
    struct Context {
        Row row;
        FirstCol first_col;
    } context{row, first_col};
    products_detail::BitCountOutput output;
    output.context = &context;
    output.row = [](const void* c, uint64_t i) { return static_cast<const Context*>(c)->row(i); };
    output.first_col = [](const void* c, uint64_t i) { return static_cast<const Context*>(c)->first_col(i); };
    products_detail::bit_count_product(left, left_shape, right_t, right_shape, output, factor);
}

ExactFactor scalar_factor(const PersistentObject& a, const PersistentObject& b) {
    return ExactFactor::of(a.get_scalar().real(), b.get_scalar().real());
}

void bit_counts_into(const MatrixBase& a, const MatrixBase& b, void* out) {
    const std::unique_ptr<MatrixBase> b_t = b.transpose("");
    const uint64_t n = b.cols();
    auto* counts = static_cast<int32_t*>(out);
    bit_product_into(bits::logical_bit_rows(a), bit_shape(a), bits::logical_bit_rows(*b_t), bit_shape(*b_t),
                     scalar_factor(a, b), [=](uint64_t i) { return counts + i * n; }, [](uint64_t) { return uint64_t{0}; });
}

// a · b (logical m x n, described by their views) into a new dense buffer of `result`. Two bit
// operands never come here: their callers hand them to the bit kernels.
void product_into(const StorageView& a, const StorageView& b, DataType result, void* out) {
    if (a.rows == 0 || b.cols == 0) return;
    visit_element_type(result, [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_same_v<T, bool>) {
            throw std::logic_error("a product never has bit elements");
        } else if constexpr (std::is_integral_v<T>) {
            if constexpr (std::is_same_v<T, uint64_t>) {
                integer_product_into<uint64_t>(a, b, result, out);
            } else {
                integer_product_into<int64_t>(a, b, result, out);
            }
        } else {
            using W = compute_type_t<T>;
            const bool left_scales = is_identity(a) || is_diagonal(a);
            if (left_scales || is_identity(b) || is_diagonal(b))
                return scaled_product_into<W>(a, b, left_scales, result, out);
            float_product_into<W>(a, b, result, out);
        }
    });
}

void product_into(const MatrixBase& a, const MatrixBase& b, DataType result, void* out) {
    if (a.rows() == 0 || b.cols() == 0) return;
    if (a.get_data_type() == DataType::Bit && b.get_data_type() == DataType::Bit) return bit_counts_into(a, b, out);
    product_into(elementwise::describe_storage(a), elementwise::describe_storage(b), result, out);
}

// ---- Structured results -----------------------------------------------------------------

std::unique_ptr<MatrixBase> identity_product(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    auto result = ObjectFactory::create_identity(a.rows(), b.cols(), hint);
    result->set_scalar({a.get_scalar().real() * b.get_scalar().real(), 0.0});
    return temporary_if_unnamed(std::move(result), hint);
}

std::unique_ptr<MatrixBase> diagonal_product(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    const std::vector<double> da = diagonal_values(elementwise::describe_storage(a)),
                              db = diagonal_values(elementwise::describe_storage(b));
    auto result = ObjectFactory::create_matrix(a.rows(), a.rows(), DataType::Float64, MatrixType::Diagonal, hint);
    double* values = static_cast<double*>(result_buffer(*result));
    for (uint64_t i = 0; i < da.size(); ++i) values[i] = da[i] * db[i];
    return temporary_if_unnamed(std::move(result), hint);
}

bool is_triangle(const MatrixBase& m) { return m.get_matrix_type() == MatrixType::Triangular; }

bool has_stored_diagonal(const MatrixBase& m) {
    const StorageView v = elementwise::describe_storage(m);
    return v.layout == StorageLayout::PackedTriangle && v.has_diagonal;
}

// Two bit triangles of one orientation: strictly triangular int32 counts, written straight
// into the packed rows. Lower ones are computed as the transpose of bᵀ · aᵀ.
std::unique_ptr<MatrixBase> bit_triangle_product(const MatrixBase& a, const MatrixBase& b, const std::string& hint) {
    const bool lower = a.is_transposed();
    const uint64_t n = a.rows();
    auto result = ObjectFactory::create_triangular(n, DataType::Int32, false, false, hint);
    auto* bytes = static_cast<unsigned char*>(result_buffer(*result));
    const uint64_t* row_starts = elementwise::describe_storage(*result).row_starts;
    const auto row = [=](uint64_t i) { return reinterpret_cast<int32_t*>(bytes + row_starts[i]); };
    const auto first_col = [n](uint64_t i) { return std::min(n, i + 1); };
    const MatrixBase& left = lower ? b : a;
    const MatrixBase& right = lower ? a : b;
    // Upper product of the stored triangles: left rows are the upper operand's rows, and the
    // right operand's columns are the rows of its transpose.
    const std::unique_ptr<MatrixBase> left_upper = lower ? left.transpose("") : nullptr;
    const MatrixBase& l = lower ? *left_upper : left;
    const std::unique_ptr<MatrixBase> right_columns = lower ? nullptr : right.transpose("");
    const MatrixBase& rt = lower ? right : *right_columns;
    bit_product_into(bits::logical_bit_rows(l), bit_shape(l), bits::logical_bit_rows(rt), bit_shape(rt),
                     scalar_factor(a, b), row, first_col);
    if (lower) result->set_transposed(true);
    return temporary_if_unnamed(std::move(result), hint);
}

// Two triangles of one orientation (int32, float64 or bit): the product is triangular of the
// same orientation, with a diagonal only when both have one.
template <class T>
std::unique_ptr<MatrixBase> triangle_product(const MatrixBase& a, const MatrixBase& b, DataType result_type,
                                             const std::string& hint) {
    const uint64_t n = a.rows();
    std::vector<T> dense(n * n);
    product_into(a, b, result_type, dense.data());
    const bool with_diagonal = has_stored_diagonal(a) && has_stored_diagonal(b);
    auto result = ObjectFactory::create_triangular(n, result_type, with_diagonal, a.is_transposed(), hint);
    // The writer keeps the positions the triangle stores and leaves the zeros outside it.
    using C = std::conditional_t<std::is_integral_v<T>, int64_t, double>;
    elementwise::LogicalStore store(*result, elementwise::compute_type_for<C>());
    store.claim();
    if constexpr (std::is_same_v<C, T>) {
        store.store(0, 0, n, n, dense.data(), n);
    } else {
        const std::vector<C> wide(dense.begin(), dense.end());
        store.store(0, 0, n, n, wide.data(), n);
    }
    return temporary_if_unnamed(std::move(result), hint);
}

std::string describe(const PersistentObject& o, uint64_t rows, uint64_t cols) {
    return std::string(dtype_name(o.get_data_type())) + " " + std::to_string(rows) + "x" + std::to_string(cols);
}

void trace(const MatrixBase& a, const MatrixBase& b, const PersistentObject& result, uint64_t rows, uint64_t cols) {
    debug_trace::record("matmul " + describe(a, a.rows(), a.cols()) + " @ " + describe(b, b.rows(), b.cols()) + " -> " +
                        describe(result, rows, cols) + " on cpu");
}

std::unique_ptr<MatrixBase> structured_product(const MatrixBase& a, const MatrixBase& b, DataType result_type,
                                               const std::string& hint) {
    const uint64_t m = a.rows(), k = a.cols(), n = b.cols();
    if (is_identity(a) && is_identity(b) && k >= std::min(m, n)) return identity_product(a, b, hint);
    const bool square = m == k && k == n;
    const auto diagonal_like = [](const MatrixBase& x) { return is_identity(x) || is_diagonal(x); };
    if (square && diagonal_like(a) && diagonal_like(b)) return diagonal_product(a, b, hint);
    if (is_triangle(a) && is_triangle(b) && a.is_transposed() == b.is_transposed()) {
        if (is_bit_triangle(a) && is_bit_triangle(b)) return bit_triangle_product(a, b, hint);
        if (result_type == DataType::Int32) return triangle_product<int32_t>(a, b, result_type, hint);
        if (result_type == DataType::Float64) return triangle_product<double>(a, b, result_type, hint);
    }
    return nullptr;
}

// ---- Vectors ----------------------------------------------------------------------------

void require_length(uint64_t matrix_side, uint64_t vector_length) {
    if (matrix_side != vector_length)
        throw std::invalid_argument("matmul: the vector has " + std::to_string(vector_length) +
                                    " elements where the matrix has " + std::to_string(matrix_side));
}

// The selected column (or row) of m, scaled by the unit vector's Re(s), into `out`.
void unit_vector_product_into(const MatrixBase& m, const VectorBase& u, bool select_column, DataType result,
                              void* out) {
    visit_element_type(result, [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_integral_v<T>) {
            throw std::logic_error("a unit-vector product is never integral");
        } else {
            using W = compute_type_t<T>;
            const uint64_t count = select_column ? m.rows() : m.cols();
            const std::optional<uint64_t> active = elementwise::unit_vector_position(elementwise::describe_storage(u));
            const double scale = u.get_scalar().real();
            std::vector<W> values(count, W{});
            if (active) {
                // The selected line as read, in double or complex double, then rounded to W.
                const auto scaled = [&]<class Wide>(std::type_identity<Wide>) {
                    std::vector<Wide> line(count);
                    const elementwise::LogicalRows reader(m, elementwise::compute_type_for<Wide>());
                    if (select_column) reader.load(0, *active, count, 1, line.data(), 1);
                    else reader.load(*active, 0, 1, count, line.data(), count);
                    for (uint64_t i = 0; i < count; ++i)
                        values[i] = plain_product(from_logical<W>(line[i]), from_logical<W>({scale, 0.0}));
                };
                if (is_complex(m.get_data_type())) scaled(std::type_identity<std::complex<double>>{});
                else scaled(std::type_identity<double>{});
            }
            write_values(values.data(), count, result, out);
        }
    });
}

// A view of one row turned into one column: the layouts with a full grid address it by strides.
StorageView as_column(StorageView row) {
    std::swap(row.rows, row.cols);
    std::swap(row.row_stride, row.col_stride);
    return row;
}

// The bits of one stored vector as one packed row.
bits::PackedBitRows bit_row(const StorageView& v) {
    bits::PackedBitRows row;
    row.rows = 1;
    row.cols = v.cols;
    row.words_per_row = bits::words_for(v.cols);
    row.words.resize(row.words_per_row);
    kernels::pack_bit_rows_from(1, v.cols, [&v](uint64_t, uint64_t j) { return v.bit(0, j); }, row.words.data(),
                                row.words_per_row);
    return row;
}

// Counts of a bit matrix times a bit vector (or the vector times the matrix) into `out`.
void bit_vector_counts_into(const MatrixBase& m, const VectorBase& v, const StorageView& row, bool vector_on_right,
                            void* out) {
    auto* counts = static_cast<int32_t*>(out);
    const auto from_start = [](uint64_t) { return uint64_t{0}; };
    if (vector_on_right) {
        bit_product_into(bits::logical_bit_rows(m), bit_shape(m), bit_row(row), BitShape::Full, scalar_factor(m, v),
                         [=](uint64_t i) { return counts + i; }, from_start);
    } else {
        const std::unique_ptr<MatrixBase> m_t = m.transpose("");
        bit_product_into(bit_row(row), BitShape::Full, bits::logical_bit_rows(*m_t), bit_shape(*m_t),
                         scalar_factor(v, m), [=](uint64_t) { return counts; }, from_start);
    }
}

std::unique_ptr<VectorBase> vector_product(const MatrixBase& m, const VectorBase& v, bool vector_on_right,
                                           const std::string& hint) {
    const promotion::BinaryOp op = vector_on_right ? promotion::BinaryOp::MatrixVector : promotion::BinaryOp::VectorMatrix;
    require_length(vector_on_right ? m.cols() : m.rows(), v.size());
    const DataType result_type = vector_on_right ? promotion::resolve(op, m.get_data_type(), v.get_data_type()).result_dtype
                                                 : promotion::resolve(op, v.get_data_type(), m.get_data_type()).result_dtype;
    const uint64_t length = vector_on_right ? m.rows() : m.cols();
    std::unique_ptr<VectorBase> result = new_dense_vector(result_type, length, hint);
    if (!vector_on_right) result->set_transposed(true);
    void* out = result_buffer(*result);
    if (v.get_matrix_type() == MatrixType::UnitVector) {
        unit_vector_product_into(m, v, vector_on_right, result_type, out);
    } else if (length != 0) {
        // The vector is read as one row of n, or on the right as one column of n.
        const StorageView row = elementwise::describe_storage(v);
        if (m.get_data_type() == DataType::Bit && v.get_data_type() == DataType::Bit) {
            bit_vector_counts_into(m, v, row, vector_on_right, out);
        } else if (vector_on_right) {
            product_into(elementwise::describe_storage(m), as_column(row), result_type, out);
        } else {
            product_into(row, elementwise::describe_storage(m), result_type, out);
        }
    }
    debug_trace::record("matmul " + (vector_on_right ? describe(m, m.rows(), m.cols()) : describe(v, 1, v.size())) +
                        " @ " + (vector_on_right ? describe(v, v.size(), 1) : describe(m, m.rows(), m.cols())) +
                        " -> " + describe(*result, vector_on_right ? length : 1, vector_on_right ? 1 : length) +
                        " on cpu");
    return result;
}

}  // namespace

std::unique_ptr<MatrixBase> dispatch_matmul(const MatrixBase& a, const MatrixBase& b, std::string hint) {
    if (a.cols() != b.rows())
        throw std::invalid_argument("matmul: inner dimensions differ (" + std::to_string(a.rows()) + "x" +
                                    std::to_string(a.cols()) + " @ " + std::to_string(b.rows()) + "x" +
                                    std::to_string(b.cols()) + ")");
    const DataType result_type =
        promotion::resolve(promotion::BinaryOp::MatrixProduct, a.get_data_type(), b.get_data_type()).result_dtype;
    std::unique_ptr<MatrixBase> result = structured_product(a, b, result_type, hint);
    if (!result) {
        result = new_dense_matrix(result_type, a.rows(), b.cols(), hint);
        product_into(a, b, result_type, result_buffer(*result));
    }
    trace(a, b, *result, a.rows(), b.cols());
    return result;
}

std::unique_ptr<VectorBase> matrix_vector_multiply(const MatrixBase& m, const VectorBase& v, const std::string& hint) {
    return vector_product(m, v, true, hint);
}

std::unique_ptr<VectorBase> vector_matrix_multiply(const VectorBase& v, const MatrixBase& m, const std::string& hint) {
    return vector_product(m, v, false, hint);
}

// ---- The int32 preflight's sample -------------------------------------------------------

bool is_exact_int32_dense(const MatrixBase& m) {
    return m.get_matrix_type() == MatrixType::Dense && m.get_data_type() == DataType::Int32;
}

std::optional<Int32ProductSample> sample_int32_product(const MatrixBase& a, const MatrixBase& b) {
    if (!is_exact_int32_dense(a) || !is_exact_int32_dense(b)) return std::nullopt;
    // Stored values, the scalars left out: the bound applies them at the end. The sample runs
    // before the shapes are compared, so a position outside an operand is refused as the
    // element reads refuse it.
    const StorageView left = elementwise::describe_storage(a), right = elementwise::describe_storage(b);
    const auto stored = [](const StorageView& v, uint64_t i, uint64_t j) {
        if (i >= v.rows || j >= v.cols) throw std::out_of_range("Index out of bounds");
        return static_cast<const int32_t*>(v.base)[v.offset(i, j)];
    };
    Int32ProductSample s;
    s.m = a.rows();
    s.k = a.cols();
    s.n = b.cols();
    constexpr uint64_t kSizeGate = 128;
    if (s.m < kSizeGate || s.k < kSizeGate || s.n < kSizeGate) return std::nullopt;
    const auto magnitude = [](int32_t v) { return std::abs(static_cast<int64_t>(v)); };
    const auto see_a = [&](uint64_t i, uint64_t j) { s.max_a = std::max(s.max_a, magnitude(stored(left, i, j))); };
    const auto see_b = [&](uint64_t i, uint64_t j) { s.max_b = std::max(s.max_b, magnitude(stored(right, i, j))); };
    see_a(0, 0);
    see_b(0, 0);
    see_a(s.m - 1, s.k - 1);
    see_b(s.k - 1, s.n - 1);
    see_a(0, s.k - 1);
    see_b(s.k - 1, 0);
    see_a(s.m - 1, 0);
    see_b(0, s.n - 1);
    const uint64_t samples = std::min<uint64_t>({s.m, s.k, s.n, 64});
    for (uint64_t i = 0; i < samples; ++i) {
        const uint64_t r = (i * 0x9E3779B1ull) % s.m;
        const uint64_t c = (i * 0x30025795ull + 1) % s.k;
        const uint64_t q = (i * 0x9E3779B97F4A7C15ull + 2) % s.n;
        see_a(r, c);
        see_b(c, q);
    }
    const auto modulus = [](std::complex<double> z) { return std::hypot(z.real(), z.imag()); };
    s.bound = ((static_cast<double>(s.max_a) * static_cast<double>(s.k)) * static_cast<double>(s.max_b)) *
              (modulus(b.get_scalar()) * modulus(a.get_scalar()));
    return s;
}

}  // namespace quorvane::core
