#include "quorvane/core/reductions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane {
namespace {

enum class Reduction { Norm, Sum };

// Blue's sum of squares, the scheme of LAPACK's dnrm2: squares of elements that would
// overflow or underflow are accumulated scaled by powers of two (exact), the rest unscaled.
struct SquareSum {
    static constexpr double kSmallBelow = 0x1p-511;
    static constexpr double kBigAbove = 0x1p486;
    static constexpr double kScaleSmall = 0x1p537;
    static constexpr double kScaleBig = 0x1p-538;
    double small = 0.0, medium = 0.0, big = 0.0;

    void add(double x) noexcept {
        const double a = std::fabs(x);
        if (a > kBigAbove) {
            const double y = a * kScaleBig;
            big += y * y;
        } else if (a < kSmallBelow) {
            const double y = a * kScaleSmall;
            small += y * y;
        } else {
            medium += a * a;  // NaN lands here and stays to the end
        }
    }
    void merge(const SquareSum& other) noexcept {
        small += other.small;
        medium += other.medium;
        big += other.big;
    }
    double root() const noexcept {
        const bool has_medium = medium > 0.0 || std::isnan(medium);
        if (big > 0.0) {  // next to a huge element the tiny ones vanish
            double total = big;
            if (has_medium) total += (medium * kScaleBig) * kScaleBig;
            return std::sqrt(total) / kScaleBig;
        }
        if (small > 0.0) {
            const double s = std::sqrt(small) / kScaleSmall;
            if (!has_medium) return s;
            const double m = std::sqrt(medium);
            if (std::isnan(m)) return m;
            const double hi = std::max(m, s), lo = std::min(m, s);
            return hi * std::sqrt(1.0 + (lo / hi) * (lo / hi));
        }
        return std::sqrt(medium);
    }
};

// Neumaier's compensated sum: the error of every addition is carried and added back once.
struct CompensatedSum {
    double total = 0.0, carry = 0.0;

    void add(double x) noexcept {
        const double t = total + x;
        carry += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
        total = t;
    }
    void merge(const CompensatedSum& other) noexcept {
        add(other.total);
        carry += other.carry;
    }
    // Past an overflow the carry is inf - inf; the total alone is the answer then.
    double value() const noexcept { return std::isfinite(total) ? total + carry : total; }
};

// One block's worth of reduction; blocks merge in index order, so the result does not depend
// on how many workers ran them.
struct Partial {
    __int128 exact = 0;  // integer elements: exact
    CompensatedSum re, im;
    SquareSum squares;

    void merge(const Partial& other) noexcept {
        exact += other.exact;
        re.merge(other.re);
        im.merge(other.im);
        squares.merge(other.squares);
    }
    std::complex<double> total() const noexcept {
        return {static_cast<double>(exact) + re.value(), im.value()};
    }
};

template <Reduction R>
void add_logical(Partial& acc, std::complex<double> z) noexcept {
    if constexpr (R == Reduction::Sum) {
        acc.re.add(z.real());
        acc.im.add(z.imag());
    } else {
        acc.squares.add(z.real());
        acc.squares.add(z.imag());
    }
}

// A contiguous run of raw stored values.
template <class T, Reduction R>
void accumulate_run(const T* values, uint64_t count, Partial& acc) {
    if constexpr (R == Reduction::Sum) {
        if constexpr (std::is_integral_v<T>) {
            // A run is at most one block, so 64 bits hold any sum of 32-bit values exactly.
            using Wide = std::conditional_t<(sizeof(T) <= 4), int64_t, __int128>;
            Wide run_total = 0;
            for (uint64_t i = 0; i < count; ++i) run_total += static_cast<Wide>(values[i]);
            acc.exact += run_total;
        } else if constexpr (ComplexElement<T>) {
            for (uint64_t i = 0; i < count; ++i) {
                acc.re.add(values[i].real());
                acc.im.add(values[i].imag());
            }
        } else if constexpr (std::is_same_v<T, float16_t>) {
            for (uint64_t i = 0; i < count; ++i) acc.re.add(static_cast<float>(values[i]));
        } else {
            for (uint64_t i = 0; i < count; ++i) acc.re.add(static_cast<double>(values[i]));
        }
    } else {
        if constexpr (ComplexElement<T>) {
            for (uint64_t i = 0; i < count; ++i) {
                acc.squares.add(values[i].real());
                acc.squares.add(values[i].imag());
            }
        } else if constexpr (std::is_same_v<T, float16_t>) {
            for (uint64_t i = 0; i < count; ++i) acc.squares.add(static_cast<float>(values[i]));
        } else {
            for (uint64_t i = 0; i < count; ++i) acc.squares.add(static_cast<double>(values[i]));
        }
    }
}

constexpr uint64_t kBlockElements = uint64_t{1} << 16;

// Runs `reduce_block(first, end, partial)` over [0, count) in blocks on the pool and merges
// the partials in block order.
template <class BlockReducer>
Partial reduce_in_blocks(uint64_t count, BlockReducer reduce_block) {
    const uint64_t blocks = count / kBlockElements + (count % kBlockElements != 0);
    std::vector<Partial> partials(blocks);
    ParallelFor(0, blocks, [&](size_t b) {
        const uint64_t first = b * kBlockElements;
        reduce_block(first, std::min(count, first + kBlockElements), partials[b]);
    });
    Partial result;
    for (const Partial& p : partials) result.merge(p);
    return result;
}

// `runs` runs of `length` values whose starts are `stride` values apart: a dense window.
template <class T, Reduction R>
Partial reduce_runs(const T* base, uint64_t runs, uint64_t length, uint64_t stride) {
    if (runs == 0 || length == 0) return {};
    if (runs == 1 || length == stride) {  // one contiguous range
        length *= runs;
        runs = 1;
    }
    return reduce_in_blocks(runs * length, [=](uint64_t first, uint64_t end, Partial& acc) {
        while (first < end) {
            const uint64_t run = first / length, within = first % length;
            const uint64_t n = std::min(length - within, end - first);
            accumulate_run<T, R>(base + run * stride + within, n, acc);
            first += n;
        }
    });
}

template <class T>
struct TypeTag {
    using type = T;
};

// Calls f(TypeTag<T>{}) for the element type of the typed dense layouts; nullopt otherwise.
template <class F>
std::optional<Partial> with_dense_element(DataType dtype, F f) {
    switch (dtype) {
        case DataType::Int8: return f(TypeTag<int8_t>{});
        case DataType::UInt8: return f(TypeTag<uint8_t>{});
        case DataType::Int16: return f(TypeTag<int16_t>{});
        case DataType::UInt16: return f(TypeTag<uint16_t>{});
        case DataType::Int32: return f(TypeTag<int32_t>{});
        case DataType::UInt32: return f(TypeTag<uint32_t>{});
        case DataType::Int64: return f(TypeTag<int64_t>{});
        case DataType::UInt64: return f(TypeTag<uint64_t>{});
        case DataType::Float16: return f(TypeTag<float16_t>{});
        case DataType::Float32: return f(TypeTag<float>{});
        case DataType::Float64: return f(TypeTag<double>{});
        case DataType::ComplexFloat32: return f(TypeTag<std::complex<float>>{});
        case DataType::ComplexFloat64: return f(TypeTag<std::complex<double>>{});
        default: return std::nullopt;
    }
}

template <Reduction R>
Partial from_bit_count(uint64_t ones) {
    Partial p;
    if constexpr (R == Reduction::Sum) {
        p.exact = ones;
    } else {
        p.squares.medium = static_cast<double>(ones);
    }
    return p;
}

uint64_t count_ones(const uint64_t* words, uint64_t count) {
    uint64_t ones = 0;
    for (uint64_t i = 0; i < count; ++i) ones += static_cast<uint64_t>(std::popcount(words[i]));
    return ones;
}

// Set bits of the window of a bit matrix; bits past the stored columns are always zero.
uint64_t count_window_ones(const DenseMatrix<bool>& m) {
    const uint64_t* words = m.data();
    const uint64_t stride = m.stride_words();
    const uint64_t first_col = m.col_offset(), end_col = m.col_offset() + m.logical_cols();
    if (first_col == 0 && end_col == m.base_cols())
        return count_ones(words + m.row_offset() * stride, m.logical_rows() * stride);
    uint64_t ones = 0;
    for (uint64_t r = m.row_offset(); r < m.row_offset() + m.logical_rows(); ++r) {
        const uint64_t* row = words + r * stride;
        for (uint64_t w = first_col / 64; w * 64 < end_col; ++w) {
            uint64_t word = row[w];
            if (w == first_col / 64) word &= ~uint64_t{0} << (first_col % 64);
            if ((w + 1) * 64 > end_col) word &= ~(~uint64_t{0} << (end_col % 64));
            ones += static_cast<uint64_t>(std::popcount(word));
        }
    }
    return ones;
}

bool storage_holds(const PersistentObject& object, uint64_t bytes) {
    return object.has_mapper() && object.require_mapper().size() >= bytes;
}

// Raw stored values (scalar and conjugation not applied) of the layouts read directly;
// nullopt for everything else.
template <Reduction R>
std::optional<Partial> raw_partial(const MatrixBase& m) {
    const DataType dtype = m.get_data_type();
    switch (m.get_matrix_type()) {
        case MatrixType::Dense: {
            if (dtype == DataType::Bit) {
                if (const auto* bits = dynamic_cast<const DenseMatrix<bool>*>(&m))
                    return from_bit_count<R>(count_window_ones(*bits));
                return std::nullopt;
            }
            const uint64_t width = storage_element_bytes(dtype);
            if (width == 0 || !storage_holds(m, m.base_rows() * m.base_cols() * width)) return std::nullopt;
            // Transposition does not change a sum or a norm: walk the window as stored.
            const void* buffer = m.require_mapper().get_data();
            return with_dense_element(dtype, [&]<class Tag>(Tag) {
                using T = typename Tag::type;
                const T* first = static_cast<const T*>(buffer) + m.row_offset() * m.base_cols() + m.col_offset();
                return reduce_runs<T, R>(first, m.logical_rows(), m.logical_cols(), m.base_cols());
            });
        }
        case MatrixType::Diagonal: {
            const uint64_t n = m.base_rows();
            if (dtype != DataType::Float64 || m.has_view_offset() || m.logical_rows() != n || m.logical_cols() != n ||
                !storage_holds(m, n * sizeof(double)))
                return std::nullopt;
            return reduce_runs<double, R>(static_cast<const double*>(m.require_mapper().get_data()), 1, n, n);
        }
        case MatrixType::Triangular: {
            if (dtype != DataType::Bit) return std::nullopt;
            if (const auto* bits = dynamic_cast<const TriangularMatrix<bool>*>(&m))
                return from_bit_count<R>(count_ones(bits->data(), bits->total_words()));
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

template <Reduction R>
std::optional<Partial> raw_partial(const VectorBase& v) {
    if (v.get_matrix_type() != MatrixType::Dense) return std::nullopt;
    const DataType dtype = v.get_data_type();
    if (dtype == DataType::Bit) {
        if (const auto* bits = dynamic_cast<const DenseVector<bool>*>(&v))
            return from_bit_count<R>(count_ones(bits->data(), core::bits::words_for(v.size())));
        return std::nullopt;
    }
    const uint64_t width = storage_element_bytes(dtype);
    if (width == 0 || !storage_holds(v, v.size() * width)) return std::nullopt;
    const void* buffer = v.require_mapper().get_data();
    return with_dense_element(dtype, [&]<class Tag>(Tag) {
        using T = typename Tag::type;
        return reduce_runs<T, R>(static_cast<const T*>(buffer), 1, v.size(), v.size());
    });
}

// Element by element through the virtual reads: the path for layouts without a direct one.
template <Reduction R>
Partial generic_partial(const MatrixBase& m) {
    const uint64_t rows = m.rows(), cols = m.cols();
    if (cols == 0) return {};
    const uint64_t rows_per_block = std::max<uint64_t>(1, kBlockElements / cols);
    const uint64_t blocks = rows / rows_per_block + (rows % rows_per_block != 0);
    // Blocks of whole rows, so reduce_in_blocks' element ranges become row ranges.
    return reduce_in_blocks(blocks * kBlockElements, [&](uint64_t first, uint64_t, Partial& acc) {
        const uint64_t first_row = first / kBlockElements * rows_per_block;
        const uint64_t end_row = std::min(rows, first_row + rows_per_block);
        for (uint64_t i = first_row; i < end_row; ++i)
            for (uint64_t j = 0; j < cols; ++j) add_logical<R>(acc, m.get_element_as_complex(i, j));
    });
}

template <Reduction R>
Partial generic_partial(const VectorBase& v) {
    return reduce_in_blocks(v.size(), [&](uint64_t first, uint64_t end, Partial& acc) {
        for (uint64_t i = first; i < end; ++i) add_logical<R>(acc, v.get_element_as_complex(i));
    });
}

// Identity and diagonal matrices: the diagonal element by element, the off-diagonal as one
// value times its count (zero, unless the scalar is not finite). Never rows x cols work.
template <Reduction R>
Partial diagonal_form_partial(const MatrixBase& m) {
    const uint64_t rows = m.rows(), cols = m.cols(), k = std::min(rows, cols);
    Partial acc;
    if (k == 0) return acc;
    if (m.get_matrix_type() == MatrixType::Identity) {
        const std::complex<double> one = m.get_element_as_complex(0, 0);
        const double count = static_cast<double>(k);
        if constexpr (R == Reduction::Sum) {
            acc.re.add(one.real() * count);
            acc.im.add(one.imag() * count);
        } else {
            Partial unit;
            add_logical<R>(unit, one);
            acc.squares.add(unit.squares.root() * std::sqrt(count));
        }
    } else {
        for (uint64_t i = 0; i < k; ++i) add_logical<R>(acc, m.get_element_as_complex(i, i));
    }
    if (rows > 1 || cols > 1) {  // some element is off the diagonal
        const std::complex<double> off = rows > 1 ? m.get_element_as_complex(1, 0) : m.get_element_as_complex(0, 1);
        if (off != std::complex<double>(0.0, 0.0)) {
            const double count = static_cast<double>(rows) * static_cast<double>(cols) - static_cast<double>(k);
            Partial offs;
            if constexpr (R == Reduction::Sum) {
                offs.re.add(off.real() * count);
                offs.im.add(off.imag() * count);
            } else {
                Partial unit;
                add_logical<R>(unit, off);
                offs.squares.add(unit.squares.root() * std::sqrt(count));
            }
            acc.merge(offs);
        }
    }
    return acc;
}

bool is_unit(std::complex<double> s) noexcept { return s.real() == 1.0 && s.imag() == 0.0; }
bool is_finite(std::complex<double> s) noexcept { return std::isfinite(s.real()) && std::isfinite(s.imag()); }

// The storage classes' element rule applied to a raw total: scalar x value, then conjugated.
std::complex<double> apply_scalar(std::complex<double> z, std::complex<double> s, bool conjugated) noexcept {
    double re = z.real(), im = z.imag();
    if (!is_unit(s)) {
        re = z.real() * s.real() - z.imag() * s.imag();
        im = z.real() * s.imag() + z.imag() * s.real();
    }
    return {re, conjugated ? -im : im};
}

// The partial of logical values, or a raw one to be scaled afterwards (`raw` set).
template <Reduction R, class Object>
Partial reduce_object(const Object& object, bool& raw) {
    raw = false;
    if constexpr (std::is_same_v<Object, MatrixBase>) {
        const MatrixType type = object.get_matrix_type();
        const bool diagonal_form = type == MatrixType::Identity || type == MatrixType::Diagonal;
        if (type == MatrixType::Identity) return diagonal_form_partial<R>(object);
        // A scalar that is not finite turns stored zeros into NaN: only element reads see that.
        if (is_finite(object.get_scalar())) {
            if (auto p = raw_partial<R>(object)) {
                raw = true;
                return *p;
            }
        }
        if (diagonal_form) return diagonal_form_partial<R>(object);
    } else {
        if (is_finite(object.get_scalar())) {
            if (auto p = raw_partial<R>(object)) {
                raw = true;
                return *p;
            }
        }
    }
    return generic_partial<R>(object);
}

template <class Object>
double norm_of(const Object& object) {
    bool raw = false;
    const Partial p = reduce_object<Reduction::Norm>(object, raw);
    const double root = p.squares.root();
    const std::complex<double> s = object.get_scalar();
    return raw && !is_unit(s) ? std::abs(s) * root : root;
}

template <class Object>
std::complex<double> sum_of(const Object& object) {
    bool raw = false;
    const Partial p = reduce_object<Reduction::Sum>(object, raw);
    return raw ? apply_scalar(p.total(), object.get_scalar(), object.is_conjugated()) : p.total();
}

}  // namespace

double norm(const MatrixBase& m) { return norm_of(m); }
double norm(const VectorBase& v) { return norm_of(v); }
std::complex<double> sum(const MatrixBase& m) { return sum_of(m); }
std::complex<double> sum(const VectorBase& v) { return sum_of(v); }

}  // namespace quorvane
