#include "logical_rows.hpp"

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "device_operands.hpp"
#include "elementwise_values.hpp"
#include "quorvane/complex_half_matrix.hpp"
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

namespace quorvane::core::elementwise {

namespace {

using Kind = StorageView::Kind;
constexpr uint64_t E = kTileEdge;


// ---- value rules: exactly what each class's element reads do ---------------------------------

// Dense classes (typed dense, bits, complex half): scaled_real / scaled_complex with conjugation.
// Packed triangles of int32/float64 and the symmetric kinds: structured_real / structured_complex.
// Diagonal and identity: the real read, with a zero imaginary part as complex.
enum class Rule { Dense, Structured, DiagonalLike };

template <class C>
struct Scale {
    const StorageView& v;
    Rule rule;

    C operator()(double x) const noexcept {
        if constexpr (std::is_same_v<C, int64_t>) {
            return static_cast<int64_t>(x);  // not reached: int64 reads take the raw path
        } else if constexpr (std::is_same_v<C, double>) {
            if (v.raw) return x;
            return rule == Rule::Dense ? quorvane::detail::scaled_real(x, v.scalar)
                                       : quorvane::detail::structured_real(x, v.scalar);
        } else {
            if (v.raw) return {x, 0.0};
            if (rule == Rule::Dense) return quorvane::detail::scaled_complex({x, 0.0}, v.scalar, v.conjugated);
            if (rule == Rule::Structured) return quorvane::detail::structured_complex(x, v.scalar);
            return {quorvane::detail::structured_real(x, v.scalar), 0.0};
        }
    }
    C operator()(cd z) const noexcept {
        if constexpr (std::is_same_v<C, cd>) {
            if (v.raw) return z;
            return quorvane::detail::scaled_complex(z, v.scalar, v.conjugated);
        } else {
            return C{};  // not reached: complex storage is only read as complex
        }
    }
};

// ---- loaders ---------------------------------------------------------------------------------

// Typed dense storage: whole contiguous runs, the scalar rule chosen outside the loops.
template <class T, class C, class F>
void strided_loop(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile, F value) {
    const T* base = reinterpret_cast<const T*>(v.data);
    if (!v.transposed) {
        for (uint64_t r = 0; r < nr; ++r) {
            const T* row = base + (i0 + r) * v.row_stride + j0;
            C* dst = tile + r * E;
            for (uint64_t c = 0; c < nc; ++c) dst[c] = value(row[c]);
        }
    } else {
        // Logical columns are stored rows: read them contiguously, write the tile by columns.
        for (uint64_t c = 0; c < nc; ++c) {
            const T* column = base + (j0 + c) * v.row_stride + i0;
            for (uint64_t r = 0; r < nr; ++r) tile[r * E + c] = value(column[r]);
        }
    }
}

template <class T, class C>
void load_strided(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile) {
    if constexpr (std::is_same_v<C, int64_t>) {
        if constexpr (std::is_integral_v<T>)
            strided_loop<T>(v, i0, j0, nr, nc, tile, [](T x) { return static_cast<int64_t>(x); });
    } else if constexpr (std::is_same_v<C, double>) {
        if constexpr (!ComplexElement<T>) {
            if (v.raw || quorvane::detail::is_unit_scalar(v.scalar)) {
                strided_loop<T>(v, i0, j0, nr, nc, tile, [](T x) { return stored_real(x); });
            } else {
                const cd s = v.scalar;
                strided_loop<T>(v, i0, j0, nr, nc, tile,
                                [s](T x) { return quorvane::detail::scaled_real(stored_real(x), s); });
            }
        }
    } else {
        if (v.raw || (quorvane::detail::is_unit_scalar(v.scalar) && !v.conjugated)) {
            strided_loop<T>(v, i0, j0, nr, nc, tile, [](T x) { return stored_complex(x); });
        } else {
            const cd s = v.scalar;
            const bool conj = v.conjugated;
            strided_loop<T>(v, i0, j0, nr, nc, tile,
                            [s, conj](T x) { return quorvane::detail::scaled_complex(stored_complex(x), s, conj); });
        }
    }
}

// Every other kind: one stored-value fetch per position, the scalar rule of the class.
template <class C, class Fetch>
void element_loop(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile, Fetch fetch) {
    for (uint64_t r = 0; r < nr; ++r)
        for (uint64_t c = 0; c < nc; ++c) tile[r * E + c] = fetch(i0 + r, j0 + c);
}

template <class C>
void load_structured(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile) {
    const std::byte* bytes = v.data;
    switch (v.kind) {
        case Kind::Bits: {
            const auto* words = reinterpret_cast<const uint64_t*>(bytes);
            const Scale<C> scale{v, Rule::Dense};
            element_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j) -> C {
                const uint64_t r = (v.transposed ? j : i) + v.row_offset, c = (v.transposed ? i : j) + v.col_offset;
                const uint64_t bit = (words[r * v.row_stride + c / 64] >> (c % 64)) & 1u;
                if constexpr (std::is_same_v<C, int64_t>) return static_cast<int64_t>(bit);
                else return scale(bit ? 1.0 : 0.0);
            });
            return;
        }
        case Kind::BitTriangle: {
            const auto* words = reinterpret_cast<const uint64_t*>(bytes);
            const Scale<C> scale{v, Rule::Dense};
            element_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j) -> C {
                const uint64_t r = v.transposed ? j : i, c = v.transposed ? i : j;
                const bool bit = triangular_bits::get_bit(words, v.bit_rows, r, c);
                if constexpr (std::is_same_v<C, int64_t>) return bit ? 1 : 0;
                else return scale(bit ? 1.0 : 0.0);
            });
            return;
        }
        case Kind::PackedTriangle: {
            const uint64_t skip = v.has_diagonal ? 0 : 1;
            const Scale<C> scale{v, Rule::Structured};
            auto run = [&]<class T>(std::type_identity<T>) {
                element_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j) -> C {
                    const uint64_t r = v.transposed ? j : i, c = v.transposed ? i : j;
                    T x{0};
                    if (c >= r && c - r >= skip)
                        std::memcpy(&x, bytes + v.triangle->get_row_offset(r) + (c - r - skip) * sizeof(T), sizeof(T));
                    if constexpr (std::is_same_v<C, int64_t>) return static_cast<int64_t>(x);
                    else return scale(static_cast<double>(x));
                });
            };
            if (v.dtype == DataType::Int32) run(std::type_identity<int32_t>{});
            else run(std::type_identity<double>{});
            return;
        }
        case Kind::Symmetric: {
            const Scale<C> scale{v, Rule::Structured};
            element_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j) -> C {
                const uint64_t r = i < j ? i : j, c = i < j ? j : i;
                double x;
                std::memcpy(&x, bytes + v.triangle->get_row_offset(r) + (c - r) * sizeof(double), sizeof(double));
                if (v.antisymmetric && i > j) x = -x;
                return scale(x);
            });
            return;
        }
        case Kind::Diagonal: {
            const auto* diagonal = reinterpret_cast<const double*>(bytes);
            const Scale<C> scale{v, Rule::DiagonalLike};
            element_loop(i0, j0, nr, nc, tile,
                         [&](uint64_t i, uint64_t j) -> C { return scale(i == j ? diagonal[i] : 0.0); });
            return;
        }
        case Kind::Identity: {
            // The identity's own read: the scalar's real part on the diagonal, +0 elsewhere.
            const double on = v.raw ? 1.0 : v.scalar.real();
            element_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j) -> C { return C(i == j ? on : 0.0); });
            return;
        }
        case Kind::HalfPlanes: {
            const auto* real = reinterpret_cast<const float16_t*>(bytes);
            const float16_t* imag = real + v.plane_elements;
            const Scale<C> scale{v, Rule::Dense};
            element_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j) -> C {
                const uint64_t k = v.transposed ? j * v.row_stride + i : i * v.row_stride + j;
                return scale(cd{static_cast<float>(real[k]), static_cast<float>(imag[k])});
            });
            return;
        }
        case Kind::Strided:
            break;
    }
    throw std::logic_error("strided storage reached the structured loader");
}

template <class C>
void load_any(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, void* out) {
    C* tile = static_cast<C*>(out);
    if (v.kind != Kind::Strided) return load_structured(v, i0, j0, nr, nc, tile);
    visit_dense_element_type(
        v.dtype, [&]<class T>(std::type_identity<T>) { load_strided<T, C>(v, i0, j0, nr, nc, tile); },
        [] { throw std::logic_error("strided storage of a type without a stride"); });
}

// ---- stores ----------------------------------------------------------------------------------

template <class C>
bool to_bit(C x) noexcept {
    if constexpr (std::is_same_v<C, cd>) return x != cd{};
    else return x != 0;  // NaN stores 1, as a bit matrix's element write does
}

template <class T, class C>
void store_strided(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile) {
    T* base = reinterpret_cast<T*>(v.data);
    if (!v.transposed) {
        for (uint64_t r = 0; r < nr; ++r) {
            T* row = base + (i0 + r) * v.row_stride + j0;
            const C* src = tile + r * E;
            for (uint64_t c = 0; c < nc; ++c) row[c] = to_element<T>(src[c]);
        }
    } else {
        for (uint64_t c = 0; c < nc; ++c) {
            T* column = base + (j0 + c) * v.row_stride + i0;
            for (uint64_t r = 0; r < nr; ++r) column[r] = to_element<T>(tile[r * E + c]);
        }
    }
}

template <class C, class Put>
void store_loop(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile, Put put) {
    for (uint64_t r = 0; r < nr; ++r)
        for (uint64_t c = 0; c < nc; ++c) put(i0 + r, j0 + c, tile[r * E + c]);
}

void set_bit(uint64_t* words, uint64_t word, uint64_t bit, bool on) noexcept {
    const uint64_t mask = uint64_t{1} << bit;
    words[word] = on ? (words[word] | mask) : (words[word] & ~mask);
}

template <class C>
void store_structured(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile) {
    std::byte* bytes = v.data;
    switch (v.kind) {
        case Kind::Bits: {
            auto* words = reinterpret_cast<uint64_t*>(bytes);
            store_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j, C x) {
                const uint64_t r = (v.transposed ? j : i) + v.row_offset, c = (v.transposed ? i : j) + v.col_offset;
                set_bit(words, r * v.row_stride + c / 64, c % 64, to_bit(x));
            });
            return;
        }
        case Kind::BitTriangle: {
            auto* words = reinterpret_cast<uint64_t*>(bytes);
            store_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j, C x) {
                const uint64_t r = v.transposed ? j : i, c = v.transposed ? i : j;
                if (c <= r) return;
                const auto at = triangular_bits::bit_address(v.bit_rows, r, c);
                words[at.word] = to_bit(x) ? (words[at.word] | at.mask) : (words[at.word] & ~at.mask);
            });
            return;
        }
        case Kind::PackedTriangle: {
            const uint64_t skip = v.has_diagonal ? 0 : 1;
            auto run = [&]<class T>(std::type_identity<T>) {
                store_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j, C x) {
                    const uint64_t r = v.transposed ? j : i, c = v.transposed ? i : j;
                    if (c < r || c - r < skip) return;
                    const T value = to_element<T>(x);
                    std::memcpy(bytes + v.triangle->get_row_offset(r) + (c - r - skip) * sizeof(T), &value, sizeof(T));
                });
            };
            if (v.dtype == DataType::Int32) run(std::type_identity<int32_t>{});
            else run(std::type_identity<double>{});
            return;
        }
        case Kind::Symmetric: {
            // The upper triangle holds everything; the antisymmetric diagonal stays zero.
            store_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j, C x) {
                if (j < i || (v.antisymmetric && i == j)) return;
                const double value = to_element<double>(x);
                std::memcpy(bytes + v.triangle->get_row_offset(i) + (j - i) * sizeof(double), &value, sizeof(double));
            });
            return;
        }
        case Kind::Diagonal: {
            auto* diagonal = reinterpret_cast<double*>(bytes);
            store_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j, C x) {
                if (i == j) diagonal[i] = to_element<double>(x);
            });
            return;
        }
        case Kind::Identity: {
            // Stores nothing; refuses what an identity's element write refuses.
            store_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j, C x) {
                const double expected = i == j ? v.scalar.real() : 0.0;
                double value;
                if constexpr (std::is_same_v<C, cd>) value = x.real();
                else value = static_cast<double>(x);
                // The identity's own write tolerance.
                if (std::abs(value - expected) > 1e-9)
                    throw std::runtime_error("Cannot modify IdentityMatrix structure");
            });
            return;
        }
        case Kind::HalfPlanes: {
            auto* real = reinterpret_cast<float16_t*>(bytes);
            float16_t* imag = real + v.plane_elements;
            store_loop(i0, j0, nr, nc, tile, [&](uint64_t i, uint64_t j, C x) {
                const uint64_t k = v.transposed ? j * v.row_stride + i : i * v.row_stride + j;
                cd z;
                if constexpr (std::is_same_v<C, cd>) z = x;
                else z = {static_cast<double>(x), 0.0};
                real[k] = float16_t(z.real());
                imag[k] = float16_t(z.imag());
            });
            return;
        }
        case Kind::Strided:
            break;
    }
    throw std::logic_error("strided storage reached the structured store");
}

template <class C>
void store_any(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const void* in) {
    const C* tile = static_cast<const C*>(in);
    if (v.kind != Kind::Strided) return store_structured(v, i0, j0, nr, nc, tile);
    visit_dense_element_type(
        v.dtype, [&]<class T>(std::type_identity<T>) { store_strided<T, C>(v, i0, j0, nr, nc, tile); },
        [] { throw std::logic_error("strided storage of a type without a stride"); });
}

template <template <class> class Fn, class Ptr>
Ptr pick(ComputeType type) {
    if (type == ComputeType::Int64) return &Fn<int64_t>::call;
    if (type == ComputeType::Double) return &Fn<double>::call;
    return &Fn<cd>::call;
}

template <class C>
struct Loader {
    static void call(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, void* out) {
        load_any<C>(v, i0, j0, nr, nc, out);
    }
};
template <class C>
struct Storer {
    static void call(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const void* in) {
        store_any<C>(v, i0, j0, nr, nc, in);
    }
};

}  // namespace

// The one place that looks at how each class lays out its bytes.
StorageView storage_view_of(const MatrixBase& m) {
    StorageView v;
    v.dtype = m.get_data_type();
    v.rows = m.rows();
    v.cols = m.cols();
    v.transposed = m.is_transposed();
    v.conjugated = m.is_conjugated();
    v.scalar = m.get_scalar();
    auto* bytes = static_cast<std::byte*>(const_cast<void*>(m.require_mapper().get_data()));
    v.data = bytes;
    const MatrixType type = m.get_matrix_type();
    if (type == MatrixType::Dense && has_strided_layout(m)) {
        const auto operand = linalg::MatrixOperand::from_storage(bytes, v.dtype, m.logical_rows(), m.logical_cols(),
                                                                  m.base_cols(), m.row_offset(), m.col_offset(),
                                                                  m.is_transposed(), m.is_conjugated(), m.get_scalar());
        v.kind = Kind::Strided;
        v.data = static_cast<std::byte*>(const_cast<void*>(operand.data));
        v.row_stride = operand.row_stride;
        return v;
    }
    if (const auto* bits = dynamic_cast<const DenseMatrix<bool>*>(&m)) {
        v.kind = Kind::Bits;
        v.row_stride = bits->stride_words();
        v.row_offset = m.row_offset();
        v.col_offset = m.col_offset();
        return v;
    }
    if (const auto* bits = dynamic_cast<const TriangularMatrix<bool>*>(&m)) {
        v.kind = Kind::BitTriangle;
        v.bit_rows = bits->row_word_offsets();
        return v;
    }
    if (dynamic_cast<const ComplexFloat16Matrix*>(&m)) {
        v.kind = Kind::HalfPlanes;
        v.row_stride = m.base_cols();
        v.plane_elements = m.base_rows() * m.base_cols();
        return v;
    }
    if (const auto* symmetric = dynamic_cast<const SymmetricMatrix<double>*>(&m)) {
        v.kind = Kind::Symmetric;
        v.triangle = symmetric;
        v.antisymmetric = symmetric->is_antisymmetric();
        return v;
    }
    if (type == MatrixType::Triangular) {
        if (const auto* triangle = dynamic_cast<const TriangularMatrixBase*>(&m)) {
            v.kind = Kind::PackedTriangle;
            v.triangle = triangle;
            v.has_diagonal = triangle->has_diagonal();
            return v;
        }
    }
    if (dynamic_cast<const DiagonalMatrix<double>*>(&m)) {
        v.kind = Kind::Diagonal;
        return v;
    }
    if (dynamic_cast<const IdentityMatrix<double>*>(&m)) {
        v.kind = Kind::Identity;
        return v;
    }
    throw std::invalid_argument("No element-wise access to this matrix class");
}

bool and_bit_words(const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    const StorageView x = storage_view_of(a), y = storage_view_of(b), z = storage_view_of(out);
    const bool same_shape = x.rows == z.rows && x.cols == z.cols && y.rows == z.rows && y.cols == z.cols;
    const auto aligned = [](const StorageView& v) {
        return v.kind == Kind::Bits && !v.transposed && v.col_offset % 64 == 0;
    };
    const bool triangles = x.kind == Kind::BitTriangle && y.kind == Kind::BitTriangle && z.kind == Kind::BitTriangle &&
                           x.transposed == z.transposed && y.transposed == z.transposed;
    if (!same_shape || !(triangles || (aligned(x) && aligned(y) && aligned(z)))) return false;
    const RegionPin pin_a = a.storage_pin(), pin_b = b.storage_pin();
    claim_for_result(out);
    const auto* left = reinterpret_cast<const uint64_t*>(x.data);
    const auto* right = reinterpret_cast<const uint64_t*>(y.data);
    auto* target = static_cast<uint64_t*>(out.require_mapper().get_data());
    if (triangles) {
        // One packing for one size: the words correspond one to one. A row's words keep only
        // its own columns: an attached operand may hold ones in the others.
        const uint64_t n = x.rows, last_mask = last_word_mask(n);
        const uint64_t* offsets = x.bit_rows;
        ParallelFor(0, n, [=](size_t i) {
            const uint64_t begin = offsets[i], end = offsets[i + 1];
            if (begin == end) return;
            for (uint64_t w = begin; w < end; ++w) target[w] = left[w] & right[w];
            target[begin] &= triangular_bits::first_word_mask(i);
            target[end - 1] &= last_mask;
        });
        return true;
    }
    const uint64_t words = bits::words_for(z.cols);
    const uint64_t tail = z.cols % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (z.cols % 64)) - 1;
    const auto row_start = [](const StorageView& v, uint64_t r) {
        return (r + v.row_offset) * v.row_stride + v.col_offset / 64;
    };
    ParallelFor(0, z.rows, [=](size_t r) {
        const uint64_t* p = left + row_start(x, r);
        const uint64_t* q = right + row_start(y, r);
        uint64_t* t = target + row_start(z, r);
        for (uint64_t w = 0; w + 1 < words; ++w) t[w] = p[w] & q[w];
        // The last word keeps whatever lies past the view.
        if (words != 0) t[words - 1] = (t[words - 1] & ~tail) | (p[words - 1] & q[words - 1] & tail);
    });
    return true;
}

LogicalRows::LogicalRows(const MatrixBase& m, ComputeType type, bool raw) {
    const DataType dtype = m.get_data_type();
    if (is_complex(dtype) && type != ComputeType::Complex) quorvane::detail::refuse_complex_matrix_as_double();
    if (type == ComputeType::Int64 && !is_integer_valued(dtype))
        throw std::logic_error("Only integer and bit values are read as int64");
    pin_ = m.storage_pin();
    view_ = storage_view_of(m);
    view_.raw = raw || type == ComputeType::Int64;
    load_ = pick<Loader, LoadFn>(type);
}

static_assert(DoubleTileReader::kEdge == kTileEdge, "lazy tiles are the loaders' tiles");

DoubleTileReader::DoubleTileReader(const MatrixBase& m)
    : rows_(std::make_unique<LogicalRows>(m, ComputeType::Double)) {}
DoubleTileReader::DoubleTileReader(DoubleTileReader&&) noexcept = default;
DoubleTileReader& DoubleTileReader::operator=(DoubleTileReader&&) noexcept = default;
DoubleTileReader::~DoubleTileReader() = default;

uint64_t DoubleTileReader::rows() const noexcept { return rows_->rows(); }
uint64_t DoubleTileReader::cols() const noexcept { return rows_->cols(); }

void DoubleTileReader::load(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, double* tile) const {
    rows_->load(i0, j0, nr, nc, tile);
}

LogicalStore::LogicalStore(MatrixBase& out, ComputeType type) : out_(out) {
    if (type == ComputeType::Complex && !is_complex(out.get_data_type()))
        throw std::invalid_argument("Complex values need a complex output");
    view_ = storage_view_of(out);
    store_ = pick<Storer, StoreFn>(type);
}

void LogicalStore::claim() {
    if (view_.kind == Kind::Identity) return;
    if (view_.kind == Kind::Strided) {
        const linalg::MatrixTarget target = output(out_).acquire();
        view_.data = static_cast<std::byte*>(target.data);
        return;
    }
    claim_for_result(out_);
    view_.data = static_cast<std::byte*>(out_.require_mapper().get_data());
    view_.scalar = {1.0, 0.0};
    view_.conjugated = false;
}

bool LogicalStore::needs_tile(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) const {
    const uint64_t i1 = i0 + nr - 1, j1 = j0 + nc - 1;
    switch (view_.kind) {
        case Kind::Symmetric: return j1 >= i0;
        case Kind::Diagonal: return i0 <= j1 && j0 <= i1;
        case Kind::PackedTriangle:
        case Kind::BitTriangle: {
            // Largest stored column minus stored row in the tile, against the triangle's first offset.
            const uint64_t skip = view_.kind == Kind::BitTriangle || !view_.has_diagonal ? 1 : 0;
            const uint64_t top = view_.transposed ? i1 : j1, bottom = view_.transposed ? j0 : i0;
            return top >= bottom && top - bottom >= skip;
        }
        default: return true;
    }
}

bool LogicalStore::tiles_independent() const noexcept {
    return view_.kind != Kind::Bits && view_.kind != Kind::BitTriangle;
}

}  // namespace quorvane::core::elementwise
