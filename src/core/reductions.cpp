#include "quorvane/core/reductions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "block_reduce.hpp"
#include "logical_rows.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/accumulators.hpp"
#include "quorvane/matrix_scalar.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane {
namespace {

using kernels::accumulate_run;
using kernels::add_logical;
using kernels::negated;
using kernels::Reduction;
using Partial = kernels::ReductionPartial;

using core::kBlockElements;

template <class BlockReducer>
Partial reduce_in_blocks(uint64_t count, BlockReducer reduce_block) {
    return core::reduce_in_blocks<Partial>(count, std::move(reduce_block));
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

// Raw totals are made logical by the rule of the class they were read from (linear rules
// commute with summing).
using detail::ScalarRule;

struct RawTotals {
    Partial partial;
    ScalarRule rule;
};

constexpr auto no_direct_path = []() -> std::optional<RawTotals> { return std::nullopt; };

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

// Set bits of the window of a bit matrix. Bits past the stored columns are no elements and
// are never counted (a file written elsewhere may hold ones there).
uint64_t count_window_ones(const MatrixBase& m, const StorageView& view) {
    const auto* words = static_cast<const uint64_t*>(view.base);
    // Stored rows lie one stride apart whichever way the view is turned.
    const uint64_t stride = static_cast<uint64_t>(std::max(view.row_stride, view.col_stride)) / 64;
    const uint64_t first_col = m.col_offset(), end_col = m.col_offset() + m.logical_cols();
    if (first_col == 0 && end_col == m.base_cols())
        return core::bits::count_padded_rows_ones(words + m.row_offset() * stride, m.logical_rows(), stride,
                                                  core::last_word_mask(end_col));
    if (first_col == end_col) return 0;
    const uint64_t first_word = first_col / 64, last_word = (end_col - 1) / 64;
    const uint64_t first_mask = ~uint64_t{0} << (first_col % 64);
    const uint64_t last_mask = end_col % 64 == 0 ? core::kAllBits : ~(~uint64_t{0} << (end_col % 64));
    // One row's window: its first word trimmed on the left, the rest counted with the last trimmed.
    auto row_ones = [=](const uint64_t* row) {
        if (first_word == last_word) return core::count_ones(row + first_word, 1, first_mask & last_mask);
        return core::count_ones(row + first_word, 1, first_mask) +
               core::count_ones(row + first_word + 1, last_word - first_word, last_mask);
    };
    const uint64_t rows = m.logical_rows();
    const uint64_t rows_per_block = std::max<uint64_t>(1, kBlockElements / (last_word - first_word + 1));
    std::vector<uint64_t> block_ones(rows / rows_per_block + (rows % rows_per_block != 0));
    ParallelFor(0, block_ones.size(), [&](size_t b) {
        for (uint64_t r = b * rows_per_block; r < std::min(rows, (b + 1) * rows_per_block); ++r)
            block_ones[b] += row_ones(words + (m.row_offset() + r) * stride);
    });
    uint64_t ones = 0;
    for (uint64_t c : block_ones) ones += c;
    return ones;
}

bool storage_holds(const PersistentObject& object, uint64_t bytes) {
    return object.has_mapper() && object.require_mapper().size() >= bytes;
}

// The two binary16 planes of a complex half-precision object: `count` real parts, then as
// many imaginary parts.
template <Reduction R>
Partial reduce_half_planes(const float16_t* real_plane, uint64_t count) {
    Partial real_parts = reduce_runs<float16_t, R>(real_plane, 1, count, count);
    const Partial imag_parts = reduce_runs<float16_t, R>(real_plane + count, 1, count, count);
    if constexpr (R == Reduction::Sum) {
        real_parts.im = imag_parts.re;
    } else {
        real_parts.squares.merge(imag_parts.squares);
    }
    return real_parts;
}

// Packed upper triangles: rows of n - r - s values (s = 0 with the diagonal, 1 without) from
// byte offset row_starts[r]. A symmetric matrix shows each off-diagonal value twice, an
// antisymmetric one as v and -v.
template <class T, Reduction R>
Partial reduce_packed_triangle(const MatrixBase& m, const StorageView& view) {
    const uint64_t n = m.base_rows();
    const uint64_t skip = view.has_diagonal ? 0 : 1;
    const auto* buffer = static_cast<const std::byte*>(view.base);
    struct RowTotals {
        Partial diagonal, off_diagonal;
    };
    constexpr uint64_t kRowsPerBlock = 64;
    const uint64_t blocks = n / kRowsPerBlock + (n % kRowsPerBlock != 0);
    std::vector<RowTotals> partials(blocks);
    ParallelFor(0, blocks, [&](size_t b) {
        RowTotals& acc = partials[b];
        for (uint64_t r = b * kRowsPerBlock; r < std::min(n, (b + 1) * kRowsPerBlock); ++r) {
            if (r + skip >= n) break;
            const T* row = reinterpret_cast<const T*>(buffer + view.row_starts[r]);
            uint64_t count = n - r - skip;
            if (skip == 0) {
                accumulate_run<T, R>(row, 1, acc.diagonal);
                ++row;
                --count;
            }
            accumulate_run<T, R>(row, count, acc.off_diagonal);
        }
    });
    Partial diagonal, off_diagonal;
    for (const RowTotals& p : partials) {
        diagonal.merge(p.diagonal);
        off_diagonal.merge(p.off_diagonal);
    }
    diagonal.merge(off_diagonal);
    const MatrixType type = m.get_matrix_type();
    if (type == MatrixType::Symmetric || (type == MatrixType::AntiSymmetric && R == Reduction::Norm))
        diagonal.merge(off_diagonal);
    else if (type == MatrixType::AntiSymmetric)
        diagonal.merge(negated(off_diagonal));  // cancels exactly, or gives inf - inf = NaN as the elements do
    return diagonal;
}

// Raw stored values (scalar and conjugation not applied) of the layouts read directly, with
// the rule that makes them logical; nullopt for everything else.
template <Reduction R>
std::optional<RawTotals> raw_totals(const MatrixBase& m) {
    if (!m.has_mapper()) return std::nullopt;
    const DataType dtype = m.get_data_type();
    const bool whole_storage = !m.has_view_offset() && m.logical_rows() == m.base_rows() &&
                               m.logical_cols() == m.base_cols();
    const StorageView view = core::elementwise::describe_storage(m);
    const ScalarRule rule = kernels::scalar_rule(view.layout);
    switch (view.layout) {
        case StorageLayout::Bits: return RawTotals{from_bit_count<R>(count_window_ones(m, view)), rule};
        case StorageLayout::BitTriangle:
            // Its rows' padding bits are masked by the count; the view's pin keeps the words.
            return RawTotals{from_bit_count<R>(core::bits::count_triangle_ones(
                                 static_cast<const uint64_t*>(view.base), view.row_starts, m.base_rows())),
                             rule};
        case StorageLayout::HalfPlanes: {
            const uint64_t count = m.base_rows() * m.base_cols();
            if (!whole_storage || !storage_holds(m, count * 4)) return std::nullopt;
            return RawTotals{reduce_half_planes<R>(static_cast<const float16_t*>(view.base), count), rule};
        }
        case StorageLayout::Strided: {
            if (!storage_holds(m, m.base_rows() * m.base_cols() * view.element_bytes())) return std::nullopt;
            // Transposition does not change a sum or a norm: walk the window as stored.
            return visit_dense_element_type(
                dtype,
                [&]<class T>(std::type_identity<T>) -> std::optional<RawTotals> {
                    return RawTotals{reduce_runs<T, R>(view.first<const T>(), m.logical_rows(), m.logical_cols(),
                                                       m.base_cols()),
                                     rule};
                },
                no_direct_path);
        }
        case StorageLayout::Diagonal: {
            const uint64_t n = m.base_rows();
            if (!whole_storage || m.base_cols() != n || !storage_holds(m, n * sizeof(double))) return std::nullopt;
            return RawTotals{reduce_runs<double, R>(static_cast<const double*>(view.base), 1, n, n), rule};
        }
        case StorageLayout::PackedTriangle:
        case StorageLayout::Symmetric: {
            if (!whole_storage || m.base_cols() != m.base_rows()) return std::nullopt;
            if (dtype == DataType::Float64) return RawTotals{reduce_packed_triangle<double, R>(m, view), rule};
            if (dtype == DataType::Int32) return RawTotals{reduce_packed_triangle<int32_t, R>(m, view), rule};
            return std::nullopt;
        }
        case StorageLayout::Identity: return std::nullopt;
    }
    return std::nullopt;
}

template <Reduction R>
std::optional<RawTotals> raw_totals(const VectorBase& v) {
    if (v.get_matrix_type() != MatrixType::Dense || !v.has_mapper()) return std::nullopt;
    const uint64_t n = v.size();
    const StorageView view = core::elementwise::describe_storage(v);
    const ScalarRule rule = kernels::scalar_rule(view.layout);
    switch (view.layout) {
        case StorageLayout::Bits:
            return RawTotals{from_bit_count<R>(core::parallel_count_ones(static_cast<const uint64_t*>(view.base),
                                                                        core::bits::words_for(n),
                                                                        core::last_word_mask(n))),
                             rule};
        case StorageLayout::HalfPlanes:
            if (!storage_holds(v, n * 4)) return std::nullopt;
            return RawTotals{reduce_half_planes<R>(static_cast<const float16_t*>(view.base), n), rule};
        case StorageLayout::Strided:
            if (!storage_holds(v, n * view.element_bytes())) return std::nullopt;
            return visit_dense_element_type(
                v.get_data_type(),
                [&]<class T>(std::type_identity<T>) -> std::optional<RawTotals> {
                    return RawTotals{reduce_runs<T, R>(view.first<const T>(), 1, n, n), rule};
                },
                no_direct_path);
        default: return std::nullopt;
    }
}

// A unit vector has one non-zero element at most: read it, never the zeros.
template <Reduction R>
std::optional<Partial> unit_vector_partial(const VectorBase& v) {
    if (v.get_matrix_type() != MatrixType::UnitVector) return std::nullopt;
    const StorageView unit = core::elementwise::describe_storage(v);
    Partial acc;
    if (core::elementwise::unit_vector_position(unit)) add_logical<R>(acc, {unit.scalar.real(), 0.0});
    return acc;
}

// Logical values read through the tile reader are complex where the element type or the
// scalar makes them so; real ones are read as doubles, half the work.
template <class Object>
bool complex_logical_values(const Object& object) {
    return is_complex(object.get_data_type()) || object.get_scalar().imag() != 0.0;
}

// Runs of logical values read by the tile reader into one buffer (of complex values or real
// ones), each reduced in the lanes.
template <Reduction R>
class LoadedRuns {
public:
    LoadedRuns(const core::elementwise::LogicalRows& reader, bool complex, uint64_t longest)
        : reader_(reader), complex_(complex) {
        if (complex) complex_values_.resize(longest);
        else real_values_.resize(longest);
    }
    // Logical (i, j .. j + count) into `acc`.
    void add(uint64_t i, uint64_t j, uint64_t count, Partial& acc) {
        if (complex_) {
            reader_.load(i, j, 1, count, complex_values_.data(), count);
            accumulate_run<std::complex<double>, R>(complex_values_.data(), count, acc);
        } else {
            reader_.load(i, j, 1, count, real_values_.data(), count);
            accumulate_run<double, R>(real_values_.data(), count, acc);
        }
    }

private:
    const core::elementwise::LogicalRows& reader_;
    bool complex_;
    std::vector<double> real_values_;
    std::vector<std::complex<double>> complex_values_;
};

core::elementwise::ComputeType reading_type(bool complex) {
    return complex ? core::elementwise::ComputeType::Complex : core::elementwise::ComputeType::Double;
}

// Through the tile reader, for layouts without a direct path: each logical row, in pieces of
// at most kBlockElements values, is a run in the lanes, rows in order in blocks of whole rows.
template <Reduction R>
Partial generic_partial(const MatrixBase& m) {
    const uint64_t rows = m.rows(), cols = m.cols();
    if (cols == 0) return {};
    const bool complex = complex_logical_values(m);
    const core::elementwise::LogicalRows reader(m, reading_type(complex));
    const uint64_t rows_per_block = std::max<uint64_t>(1, kBlockElements / cols);
    const uint64_t blocks = rows / rows_per_block + (rows % rows_per_block != 0);
    // Blocks of whole rows, so reduce_in_blocks' element ranges become row ranges.
    return reduce_in_blocks(blocks * kBlockElements, [&](uint64_t first, uint64_t, Partial& acc) {
        const uint64_t first_row = first / kBlockElements * rows_per_block;
        const uint64_t end_row = std::min(rows, first_row + rows_per_block);
        LoadedRuns<R> runs(reader, complex, std::min(cols, kBlockElements));
        for (uint64_t i = first_row; i < end_row; ++i)
            for (uint64_t j = 0; j < cols; j += kBlockElements) runs.add(i, j, std::min(kBlockElements, cols - j), acc);
    });
}

template <Reduction R>
Partial generic_partial(const VectorBase& v) {
    const bool complex = complex_logical_values(v);
    const core::elementwise::LogicalRows reader(v, reading_type(complex));
    return reduce_in_blocks(v.size(), [&](uint64_t first, uint64_t end, Partial& acc) {
        LoadedRuns<R>(reader, complex, end - first).add(0, first, end - first, acc);
    });
}

// One logical element through the tile reader.
std::complex<double> element_at(const core::elementwise::LogicalRows& reader, uint64_t i, uint64_t j) {
    std::complex<double> z;
    reader.load(i, j, 1, 1, &z, 1);
    return z;
}

// Identity and diagonal matrices: the diagonal element by element, the off-diagonal as one
// value times its count (zero, unless the scalar is not finite). Never rows x cols work.
template <Reduction R>
Partial diagonal_form_partial(const MatrixBase& m) {
    const uint64_t rows = m.rows(), cols = m.cols(), k = std::min(rows, cols);
    Partial acc;
    if (k == 0) return acc;
    const core::elementwise::LogicalRows reader(m, core::elementwise::ComputeType::Complex);
    if (m.get_matrix_type() == MatrixType::Identity) {
        const std::complex<double> one = element_at(reader, 0, 0);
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
        for (uint64_t i = 0; i < k; ++i) add_logical<R>(acc, element_at(reader, i, i));
    }
    if (rows > 1 || cols > 1) {  // some element is off the diagonal
        const std::complex<double> off = rows > 1 ? element_at(reader, 1, 0) : element_at(reader, 0, 1);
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

bool is_finite(std::complex<double> s) noexcept { return std::isfinite(s.real()) && std::isfinite(s.imag()); }

// Logical totals, through the direct layouts where there is one.
template <Reduction R, class Object>
std::optional<RawTotals> fast_totals(const Object& object) {
    if constexpr (std::is_same_v<Object, MatrixBase>) {
        if (object.get_matrix_type() == MatrixType::Identity)
            return RawTotals{diagonal_form_partial<R>(object), ScalarRule::Dense};
    } else {
        if (auto p = unit_vector_partial<R>(object)) return RawTotals{*p, ScalarRule::Dense};
    }
    return std::nullopt;
}

// The partial and how to make it logical: `rule` is empty when it already is.
template <Reduction R, class Object>
Partial reduce_object(const Object& object, std::optional<ScalarRule>& rule) {
    rule.reset();
    if (auto logical = fast_totals<R>(object)) return logical->partial;
    // A scalar that is not finite turns stored zeros into NaN: only element reads see that.
    if (is_finite(object.get_scalar())) {
        if (auto raw = raw_totals<R>(object)) {
            rule = raw->rule;
            return raw->partial;
        }
    }
    if constexpr (std::is_same_v<Object, MatrixBase>) {
        if (object.get_matrix_type() == MatrixType::Diagonal) return diagonal_form_partial<R>(object);
    }
    return generic_partial<R>(object);
}

template <class Object>
double norm_of(const Object& object) {
    std::optional<ScalarRule> rule;
    const double root = reduce_object<Reduction::Norm>(object, rule).squares.root();
    return rule ? detail::logical_magnitude(*rule, object.get_scalar()) * root : root;
}

template <class Object>
std::complex<double> sum_of(const Object& object) {
    std::optional<ScalarRule> rule;
    const Partial p = reduce_object<Reduction::Sum>(object, rule);
    return rule ? detail::logical_complex(*rule, p.total(), object.get_scalar(), object.is_conjugated()) : p.total();
}

}  // namespace

double trace(const MatrixBase& m) {
    if (is_complex(m.get_data_type())) throw std::invalid_argument("Trace requires a real matrix");
    const uint64_t k = std::min(m.rows(), m.cols());
    if (k == 0) return 0.0;
    const core::elementwise::LogicalRows reader(m, core::elementwise::ComputeType::Double);
    const auto diagonal = [&](uint64_t i) {
        double x;
        reader.load(i, i, 1, 1, &x, 1);
        return x;
    };
    // Past a non-finite scalar the zeros of a structure read as NaN: only the element reads
    // below know which, so the closed forms hold for finite scalars alone.
    const bool finite_scalar = is_finite(m.get_scalar());
    const StorageView& view = reader.view();
    if (view.layout == StorageLayout::Identity) return static_cast<double>(k) * diagonal(0);
    if (finite_scalar) {
        if (view.layout == StorageLayout::BitTriangle) return 0.0;
        if (view.layout == StorageLayout::PackedTriangle && !view.has_diagonal) return 0.0;
        if (view.layout == StorageLayout::Bits) {
            uint64_t ones = 0;
            for (uint64_t i = 0; i < k; ++i) ones += view.bit(i, i);
            return static_cast<double>(ones) * m.get_scalar().real();
        }
    }
    kernels::CompensatedSum total;
    for (uint64_t i = 0; i < k; ++i) total.add(diagonal(i));
    return total.value();
}

double norm(const MatrixBase& m) { return norm_of(m); }
double norm(const VectorBase& v) { return norm_of(v); }
std::complex<double> sum(const MatrixBase& m) { return sum_of(m); }
std::complex<double> sum(const VectorBase& v) { return sum_of(v); }

}  // namespace quorvane
