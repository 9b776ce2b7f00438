#include "quorvane/core/bit_containers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "logical_rows.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/causal_kernels.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/element_kernels.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "quorvane/views.hpp"

namespace quorvane {

namespace core::bits {

void throw_index_out_of_bounds() { throw std::out_of_range("Index out of bounds"); }

namespace {

constexpr std::complex<double> kUnitScalar{1.0, 0.0};

// The lazy scalar applied to a bit, as complex arithmetic would: (re + i im)(v + 0i). A scalar
// of exactly 1 + 0i leaves the value untouched.
double scaled_real(bool bit, std::complex<double> s) {
    const double v = bit ? 1.0 : 0.0;
    if (s == kUnitScalar) return v;
    return s.real() * v - s.imag() * 0.0;
}

std::complex<double> scaled_complex(bool bit, std::complex<double> s, bool conjugated) {
    const double v = bit ? 1.0 : 0.0;
    std::complex<double> z{v, 0.0};
    if (s != kUnitScalar) z = {s.real() * v - s.imag() * 0.0, s.real() * 0.0 + s.imag() * v};
    return conjugated ? std::conj(z) : z;
}

// Bits [first, first + count) of one word, count in 1 .. 64.
constexpr uint64_t bit_mask(uint64_t first, uint64_t count) noexcept {
    return (count == kWordBits ? ~uint64_t{0} : (uint64_t{1} << count) - 1) << first;
}

// Sets or clears columns [begin, end), column c living in words[c / 64 - base_word]. Whole
// words are stored directly; only the two edge words are masked.
void assign_columns(uint64_t* words, uint64_t base_word, uint64_t begin, uint64_t end, bool value) {
    for (uint64_t c = begin; c < end;) {
        const uint64_t stop = std::min(end, (c / kWordBits + 1) * kWordBits);
        const uint64_t mask = bit_mask(c % kWordBits, stop - c);
        uint64_t& word = words[c / kWordBits - base_word];
        word = value ? (word | mask) : (word & ~mask);
        c = stop;
    }
}

// What a density asks for. Bit c is set when (u >> 11) * 2^-53 < p for the engine output u;
// with x = u >> 11 an integer, that is x < ceil(p * 2^53), and p * 2^53 is exact.
struct Density {
    enum class Kind { Zeros, Ones, Draw } kind;
    uint64_t threshold = 0;  // for Draw: the bit is set when (u >> 11) < threshold
};

Density parse_density(double p) {
    if (std::isnan(p)) throw std::invalid_argument("Bit density p must not be NaN");
    if (p <= 0.0) return {Density::Kind::Zeros};
    if (p >= 1.0) return {Density::Kind::Ones};
    return {Density::Kind::Draw, static_cast<uint64_t>(std::ceil(std::ldexp(p, 53)))};
}

uint64_t resolve_seed(std::optional<uint64_t> seed) {
    if (seed) return *seed;
    std::random_device device;
    const uint64_t high = device();
    return (high << 32) | static_cast<uint32_t>(device());
}

// Draws columns [begin, end) in increasing order, one engine output per column; column c
// lives in words[c / 64 - base_word]. Bits of those words outside the range are kept.
void draw_columns(uint64_t* words, uint64_t base_word, uint64_t begin, uint64_t end, std::mt19937_64& engine,
                  uint64_t threshold) {
    for (uint64_t c = begin; c < end;) {
        const uint64_t stop = std::min(end, (c / kWordBits + 1) * kWordBits);
        const uint64_t first = c % kWordBits, count = stop - c;
        uint64_t drawn = 0;
        for (uint64_t k = first; k < first + count; ++k) drawn |= static_cast<uint64_t>((engine() >> 11) < threshold) << k;
        uint64_t& word = words[c / kWordBits - base_word];
        word = (word & ~bit_mask(first, count)) | drawn;
        c = stop;
    }
}

// Fills row after row: row(r) gives the row's words, its base word and its column range.
template <class RowOf>
void fill_rows(uint64_t row_count, const Density& density, uint64_t seed, RowOf row) {
    if (density.kind == Density::Kind::Zeros) return;  // new storage reads as zeros
    std::mt19937_64 engine(seed);
    for (uint64_t r = 0; r < row_count; ++r) {
        const auto [words, base_word, begin, end] = row(r);
        if (density.kind == Density::Kind::Ones)
            assign_columns(words, base_word, begin, end, true);
        else
            draw_columns(words, base_word, begin, end, engine, density.threshold);
    }
}

struct RowSpan {
    uint64_t* words;
    uint64_t base_word;
    uint64_t begin, end;
};

// Derived objects over the same storage: copy-on-write separates them on the first write.
// A real factor multiplies both parts of the scalar; a complex one is a complex product.
template <class Bits, class Factor>
std::unique_ptr<Bits> scaled_view(const Bits& source, Factor factor) {
    auto view = std::make_unique<Bits>(source);
    view->set_scalar(source.get_scalar() * factor);
    return view;
}

template <class Bits>
std::unique_ptr<Bits> transposed_view(const Bits& source) {
    auto view = std::make_unique<Bits>(source);
    view->set_transposed(!source.is_transposed());
    return view;
}

[[noreturn]] void refuse_add_scalar(const char* kind) {
    throw std::runtime_error(std::string("add_scalar not implemented for ") + kind);
}

// The bits of global word `word` that are columns of stored triangle row i of an n x n
// triangle: columns i+1 .. n-1. The caller asks only for words the row holds, so at least one.
constexpr uint64_t triangle_row_mask(uint64_t n, uint64_t i, uint64_t word) noexcept {
    const uint64_t first_col = std::max(i + 1, word * kWordBits);
    const uint64_t end_col = std::min(n, (word + 1) * kWordBits);
    return bit_mask(first_col % kWordBits, end_col - first_col);
}

// Both operands whole, untransposed and laid out like the result, on storage that holds every
// row: then word k of each is the same 64 positions, and the loop reads only their buffers.
bool combines_word_for_word(const DenseMatrix<bool>& operand, const DenseMatrix<bool>& result) {
    return operand.is_plain_storage() && operand.has_mapper() && operand.stride_bytes() == result.stride_bytes() &&
           operand.require_mapper().size() >= checked_mul(operand.base_rows(), operand.stride_bytes());
}

// Eight words (four 128-bit pairs) a step. A large result is written past the cache: nothing
// here reads it back, and the stores then skip fetching the lines they overwrite.
template <class Op>
void combine_words(const uint64_t* a, const uint64_t* b, uint64_t* __restrict out, uint64_t count, Op op) {
    uint64_t k = 0;
#if defined(__SSE2__)
    if (count * sizeof(uint64_t) >= kStreamingFillBytes && reinterpret_cast<uintptr_t>(out) % 16 == 0) {
        for (; k + 8 <= count; k += 8) {
            for (uint64_t pair = 0; pair < 4; ++pair) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k) + pair);
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k) + pair);
                _mm_stream_si128(reinterpret_cast<__m128i*>(out + k) + pair, op(x, y));
            }
        }
        _mm_sfence();
    }
#endif
    for (; k < count; ++k) out[k] = op(a[k], b[k]);
}

// Zeros into the bits past the last column of a new result's rows, where a word operation
// carried over ones from an operand's padding (an attached file may hold some).
void clear_padding(DenseMatrix<bool>& result) {
    const uint64_t last_mask = last_word_mask(result.base_cols());
    const uint64_t stride = result.stride_words();
    if (last_mask == kAllBits || stride == 0) return;
    uint64_t* words = result.data();
    for (uint64_t r = 0; r < result.base_rows(); ++r) words[r * stride + stride - 1] &= last_mask;
}

template <class Op>
std::unique_ptr<DenseMatrix<bool>> combine_with(const DenseMatrix<bool>& a, const DenseMatrix<bool>& b,
                                                const std::string& hint, Op op) {
    auto result = ObjectFactory::create_bit_matrix(a.rows(), a.cols(), hint);
    uint64_t* target = result->data();
    if (combines_word_for_word(a, *result) && combines_word_for_word(b, *result)) {
        const RegionPin pin_a = a.storage_pin(), pin_b = b.storage_pin();
        combine_words(a.data(), b.data(), target, result->base_rows() * result->stride_words(), op);
        clear_padding(*result);
        return result;
    }
    const StorageView x = view_of(a), y = view_of(b);
    kernels::pack_bit_rows_from(
        x.rows, x.cols, [&](uint64_t i, uint64_t j) { return op(x.bit(i, j), y.bit(i, j)); }, target,
        result->stride_words());
    return result;
}

}  // namespace

std::unique_ptr<DenseMatrix<bool>> combine(const DenseMatrix<bool>& a, const DenseMatrix<bool>& b, WordOp op,
                                           const std::string& hint) {
    static constexpr const char* kNames[] = {"XOR", "AND", "OR"};
    if (a.rows() != b.rows() || a.cols() != b.cols())
        throw std::invalid_argument(std::string("Matrix dimensions must match for bitwise ") +
                                    kNames[static_cast<int>(op)]);
    switch (op) {
        case WordOp::Xor: return combine_with(a, b, hint, [](auto x, auto y) { return x ^ y; });
        case WordOp::And: return combine_with(a, b, hint, [](auto x, auto y) { return x & y; });
        case WordOp::Or: return combine_with(a, b, hint, [](auto x, auto y) { return x | y; });
    }
    throw std::logic_error("unknown bit operation");
}

namespace {

// Rows per pool task: about this many words, so claiming a block costs nothing beside counting it.
constexpr uint64_t kCountBlockWords = uint64_t{1} << 15;

// Set bits of rows [r0, r1), laid end to end: row r is words [start(r), start(r + 1)), whose
// first word counts only the bits of first_mask(r) and whose last word only those of
// last_mask. The rows are counted as one run, then what lies outside the masks in their end
// words is taken off while those words are still in cache: one pass, as fast as a flat count.
template <class Start, class FirstMask>
uint64_t count_row_block(const uint64_t* words, uint64_t r0, uint64_t r1, Start start, FirstMask first_mask,
                         uint64_t last_mask, CpuLevel level) {
    const uint64_t begin = start(r0), end = start(r1);
    if (begin == end) return 0;
    uint64_t ones = count_ones(words + begin, end - begin, kAllBits, level);
    for (uint64_t r = r0; r < r1; ++r) {
        const uint64_t first = start(r), last = start(r + 1) - 1;
        if (last + 1 == first) continue;
        const uint64_t keep_first = first == last ? first_mask(r) & last_mask : first_mask(r);
        ones -= static_cast<uint64_t>(std::popcount(words[first] & ~keep_first));
        if (last != first) ones -= static_cast<uint64_t>(std::popcount(words[last] & ~last_mask));
    }
    return ones;
}

}  // namespace

uint64_t count_padded_rows_ones(const uint64_t* words, uint64_t rows, uint64_t row_words, uint64_t last_mask) {
    if (rows == 0 || row_words == 0) return 0;
    if (last_mask == kAllBits) return parallel_count_ones(words, checked_mul(rows, row_words));
    const CpuLevel level = cpu_level();
    // Short rows put a row end in nearly every word: they are counted ANDed with a mask of whole
    // rows that repeats (at least 128 words), long rows with their row ends taken off.
    constexpr uint64_t kPatternWords = 256;
    const uint64_t pattern_rows = kPatternWords / row_words;
    std::vector<uint64_t> pattern(pattern_rows * row_words, kAllBits);
    for (uint64_t r = 0; r < pattern_rows; ++r) pattern[r * row_words + row_words - 1] = last_mask;
    const uint64_t rows_per_block = std::max<uint64_t>(1, kCountBlockWords / row_words);
    std::vector<uint64_t> block_ones(rows / rows_per_block + (rows % rows_per_block != 0));
    ParallelFor(0, block_ones.size(), [&](size_t b) {
        const uint64_t r0 = b * rows_per_block, r1 = std::min(rows, r0 + rows_per_block);
        if (pattern.empty()) {
            block_ones[b] = count_row_block(
                words, r0, r1, [=](uint64_t r) { return r * row_words; }, [](uint64_t) { return kAllBits; },
                last_mask, level);
            return;
        }
        uint64_t ones = 0;
        for (uint64_t at = r0 * row_words, end = r1 * row_words; at < end; at += pattern.size())
            ones += count_and_ones(words + at, pattern.data(), std::min<uint64_t>(pattern.size(), end - at), kAllBits,
                                   level);
        block_ones[b] = ones;
    });
    uint64_t ones = 0;
    for (uint64_t c : block_ones) ones += c;
    return ones;
}

uint64_t count_triangle_ones(const uint64_t* words, const uint64_t* offsets, uint64_t n) {
    const uint64_t total = offsets[n];
    if (total == 0) return 0;
    const CpuLevel level = cpu_level();
    // A block takes the rows whose first word lies in its share of the words (no row is longer
    // than a block below n = 2^21).
    std::vector<uint64_t> block_ones(total / kCountBlockWords + (total % kCountBlockWords != 0));
    ParallelFor(0, block_ones.size(), [&](size_t b) {
        const uint64_t r0 = static_cast<uint64_t>(std::lower_bound(offsets, offsets + n, b * kCountBlockWords) - offsets);
        const uint64_t r1 =
            static_cast<uint64_t>(std::lower_bound(offsets + r0, offsets + n, (b + 1) * kCountBlockWords) - offsets);
        block_ones[b] = count_row_block(
            words, r0, r1, [offsets](uint64_t r) { return offsets[r]; }, triangular_bits::first_word_mask,
            last_word_mask(n), level);
    });
    uint64_t ones = 0;
    for (uint64_t c : block_ones) ones += c;
    return ones;
}

}  // namespace core::bits

using core::checked_mul;
namespace bits = core::bits;
namespace tri = core::triangular_bits;

// ---- DenseMatrix<bool> ----

DenseMatrix<bool>::DenseMatrix(uint64_t n, const std::string& backing_file) : DenseMatrix(n, n, backing_file) {}

DenseMatrix<bool>::DenseMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file)
    : MatrixBase(rows, cols, MatrixType::Dense, DataType::Bit),
      stride_bytes_(bits::words_for(cols) * sizeof(uint64_t)) {
    core::register_clone<DenseMatrix<bool>>();
    initialize_storage(checked_mul(rows, stride_bytes_), backing_file, "dense_bit", sizeof(uint64_t),
                       MatrixType::Dense, DataType::Bit, rows, cols, 0, true);
    set_temporary(backing_file.empty());
}

DenseMatrix<bool>::DenseMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                               std::complex<double> scalar, bool transposed)
    : DenseMatrix(n, n, backing_file, offset, seed, scalar, transposed) {}

DenseMatrix<bool>::DenseMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file, uint64_t offset,
                               uint64_t seed, std::complex<double> scalar, bool transposed)
    : MatrixBase(rows, cols, MatrixType::Dense, DataType::Bit),
      stride_bytes_(bits::words_for(cols) * sizeof(uint64_t)) {
    core::register_clone<DenseMatrix<bool>>();
    initialize_storage(checked_mul(rows, stride_bytes_), backing_file, "", sizeof(uint64_t), MatrixType::Dense,
                       DataType::Bit, rows, cols, offset, false);
    set_seed(seed);
    set_scalar(scalar);
    set_transposed(transposed);
}

DenseMatrix<bool>::DenseMatrix(uint64_t view_rows, uint64_t view_cols, std::shared_ptr<MemoryMapper> mapper,
                               uint64_t stored_rows, uint64_t stored_cols, uint64_t row_offset, uint64_t col_offset,
                               uint64_t seed, std::complex<double> scalar, bool transposed, bool conjugated,
                               bool temporary)
    : MatrixBase(stored_rows, stored_cols, std::move(mapper), MatrixType::Dense, DataType::Bit, seed, scalar,
                 transposed, temporary),
      stride_bytes_(bits::words_for(stored_cols) * sizeof(uint64_t)) {
    core::register_clone<DenseMatrix<bool>>();
    if (view_rows > stored_rows || row_offset > stored_rows - view_rows || view_cols > stored_cols ||
        col_offset > stored_cols - view_cols)
        throw std::invalid_argument("Bit matrix view lies outside the stored matrix");
    if (!mapper_ || mapper_->size() < checked_mul(stored_rows, stride_bytes_))
        throw std::invalid_argument("Bit matrix view needs storage of the stored matrix's size");
    set_view(view_rows, view_cols, row_offset, col_offset);
    set_conjugated(conjugated);
}

std::unique_ptr<DenseMatrix<bool>> DenseMatrix<bool>::random(uint64_t n, double p, const std::string& hint,
                                                             std::optional<uint64_t> seed) {
    return random(n, n, p, hint, seed);
}

std::unique_ptr<DenseMatrix<bool>> DenseMatrix<bool>::random(uint64_t rows, uint64_t cols, double p,
                                                             const std::string& hint, std::optional<uint64_t> seed) {
    const bits::Density density = bits::parse_density(p);
    auto matrix = core::ObjectFactory::create_bit_matrix(rows, cols, hint);
    const uint64_t resolved = bits::resolve_seed(seed);
    matrix->set_seed(resolved);
    uint64_t* words = matrix->data();
    const uint64_t stride = matrix->stride_words();
    bits::fill_rows(rows, density, resolved, [&](uint64_t r) { return bits::RowSpan{words + r * stride, 0, 0, cols}; });
    return matrix;
}

void DenseMatrix<bool>::fill(bool value) {
    ensure_unique();
    uint64_t* words = data();
    const uint64_t stride = stride_words();
    // The transposed flag changes which logical index names a bit, not which bits the view holds.
    for (uint64_t r = row_offset_; r < row_offset_ + view_rows_; ++r)
        bits::assign_columns(words + r * stride, 0, col_offset_, col_offset_ + view_cols_, value);
}

double DenseMatrix<bool>::get_element_as_double(uint64_t i, uint64_t j) const {
    return bits::scaled_real(get(i, j), scalar_);
}

std::complex<double> DenseMatrix<bool>::get_element_as_complex(uint64_t i, uint64_t j) const {
    return bits::scaled_complex(get(i, j), scalar_, conjugated_);
}

void DenseMatrix<bool>::set_element_as_double(uint64_t i, uint64_t j, double value) { set(i, j, value != 0.0); }

std::unique_ptr<MatrixBase> DenseMatrix<bool>::multiply_scalar(std::complex<double> factor,
                                                               const std::string& /*path*/) const {
    return bits::scaled_view(*this, detail::factor_under_conjugation(factor, conjugated_));
}

std::unique_ptr<MatrixBase> DenseMatrix<bool>::multiply_scalar(int64_t factor, const std::string& path) const {
    return multiply_scalar(static_cast<double>(factor), path);
}

std::unique_ptr<MatrixBase> DenseMatrix<bool>::multiply_scalar(double factor, const std::string& /*path*/) const {
    return bits::scaled_view(*this, factor);
}

std::unique_ptr<MatrixBase> DenseMatrix<bool>::add_scalar(int64_t, const std::string&) const {
    bits::refuse_add_scalar("bit matrices");
}

std::unique_ptr<MatrixBase> DenseMatrix<bool>::add_scalar(double, const std::string&) const {
    bits::refuse_add_scalar("bit matrices");
}

std::unique_ptr<MatrixBase> DenseMatrix<bool>::transpose(const std::string& /*path*/) const {
    return bits::transposed_view(*this);
}

std::unique_ptr<DenseMatrix<bool>> DenseMatrix<bool>::bitwise_not(const std::string& path) const {
    const StorageView source = view_of(*this);
    auto result = core::ObjectFactory::create_bit_matrix(source.rows, source.cols, path);
    uint64_t* target = result->data();
    const uint64_t row_words = result->stride_words();
    if (source.whole_bit_rows()) {
        // Logical rows are runs of whole source words: complement a word at a time and clear
        // what lies past the last column (the source's next columns, or its zero tail).
        const uint64_t* first = static_cast<const uint64_t*>(source.base) + source.origin / 64;
        const uint64_t source_row_words = static_cast<uint64_t>(source.row_stride) / 64;
        const uint64_t last_mask = core::last_word_mask(source.cols);
        ParallelFor(0, source.rows, [=](size_t r) {
            const uint64_t* from = first + r * source_row_words;
            uint64_t* to = target + r * row_words;
            for (uint64_t w = 0; w < row_words; ++w) to[w] = ~from[w];
            if (row_words != 0) to[row_words - 1] &= last_mask;
        });
    } else {
        kernels::pack_bit_rows_from(
            source.rows, source.cols, [&](uint64_t i, uint64_t j) { return !source.bit(i, j); }, target, row_words);
    }
    carry_result_metadata(*result, {.seed = seed_, .scalar = scalar_}, path);
    return result;
}

// ---- TriangularMatrix<bool> ----

TriangularMatrix<bool>::TriangularMatrix(uint64_t n, const std::string& backing_file)
    : MatrixBase(n, MatrixType::Triangular, DataType::Bit) {
    core::register_clone<TriangularMatrix<bool>>();
    // Storage first: an n too large for memory fails there, before the row table is built.
    initialize_storage(tri::total_words(n) * sizeof(uint64_t), backing_file, "triangular_bit", sizeof(uint64_t),
                       MatrixType::Triangular, DataType::Bit, n, n, 0, true);
    row_offsets_ = std::make_shared<const std::vector<uint64_t>>(tri::row_word_offsets(n));
    set_temporary(backing_file.empty());
}

TriangularMatrix<bool>::TriangularMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                                         std::complex<double> scalar, bool transposed)
    : MatrixBase(n, MatrixType::Triangular, DataType::Bit) {
    core::register_clone<TriangularMatrix<bool>>();
    initialize_storage(tri::total_words(n) * sizeof(uint64_t), backing_file, "", sizeof(uint64_t),
                       MatrixType::Triangular, DataType::Bit, n, n, offset, false);
    row_offsets_ = std::make_shared<const std::vector<uint64_t>>(tri::row_word_offsets(n));
    set_seed(seed);
    set_scalar(scalar);
    set_transposed(transposed);
}

std::unique_ptr<TriangularMatrix<bool>> TriangularMatrix<bool>::random(uint64_t n, double p, const std::string& hint,
                                                                       std::optional<uint64_t> seed) {
    const bits::Density density = bits::parse_density(p);
    auto matrix = core::ObjectFactory::create_bit_triangle(n, hint);
    const uint64_t resolved = bits::resolve_seed(seed);
    matrix->set_seed(resolved);
    uint64_t* words = matrix->data();
    const uint64_t* offsets = matrix->row_word_offsets();
    bits::fill_rows(n, density, resolved, [&](uint64_t r) {
        return bits::RowSpan{words + offsets[r], tri::first_word(r), r + 1, n};
    });
    return matrix;
}

void TriangularMatrix<bool>::set(uint64_t i, uint64_t j, bool value) {
    ensure_unique();
    const auto [r, c] = stored_position(i, j);
    if (c <= r) throw std::invalid_argument(transposed_ ? "Strictly lower triangular (transposed)"
                                                        : "Strictly upper triangular");
    const tri::BitAddress at = tri::bit_address(row_word_offsets(), r, c);
    uint64_t& word = data()[at.word];
    word = value ? (word | at.mask) : (word & ~at.mask);
}

double TriangularMatrix<bool>::get_element_as_double(uint64_t i, uint64_t j) const {
    return bits::scaled_real(get(i, j), scalar_);
}

std::complex<double> TriangularMatrix<bool>::get_element_as_complex(uint64_t i, uint64_t j) const {
    return bits::scaled_complex(get(i, j), scalar_, conjugated_);
}

void TriangularMatrix<bool>::set_element_as_double(uint64_t i, uint64_t j, double value) {
    set(i, j, value != 0.0);
}

std::unique_ptr<MatrixBase> TriangularMatrix<bool>::multiply_scalar(int64_t factor, const std::string& path) const {
    return multiply_scalar(static_cast<double>(factor), path);
}

std::unique_ptr<MatrixBase> TriangularMatrix<bool>::multiply_scalar(double factor,
                                                                    const std::string& /*path*/) const {
    return bits::scaled_view(*this, factor);
}

std::unique_ptr<MatrixBase> TriangularMatrix<bool>::add_scalar(int64_t, const std::string&) const {
    bits::refuse_add_scalar("bit matrices");
}

std::unique_ptr<MatrixBase> TriangularMatrix<bool>::add_scalar(double, const std::string&) const {
    bits::refuse_add_scalar("bit matrices");
}

std::unique_ptr<MatrixBase> TriangularMatrix<bool>::transpose(const std::string& /*path*/) const {
    return bits::transposed_view(*this);
}

std::unique_ptr<TriangularMatrix<bool>> TriangularMatrix<bool>::bitwise_not(const std::string& path) const {
    const uint64_t n = rows_;
    auto result = core::ObjectFactory::create_bit_triangle(n, path);
    const core::RegionPin pin = storage_pin();
    const uint64_t* from = data();
    uint64_t* to = result->data();
    const uint64_t* offsets = row_word_offsets();
    ParallelFor(0, n, [=](size_t i) {
        const uint64_t first = tri::first_word(i);
        for (uint64_t w = offsets[i]; w < offsets[i + 1]; ++w)
            to[w] = ~from[w] & bits::triangle_row_mask(n, i, first + (w - offsets[i]));
    });
    carry_result_metadata(*result, {.seed = seed_, .scalar = scalar_, .transposed = transposed_}, path);
    return result;
}

std::unique_ptr<TriangularMatrix<bool>> TriangularMatrix<bool>::elementwise_multiply(const TriangularMatrix<bool>& other,
                                                                                     const std::string& path) const {
    if (other.rows_ != rows_) throw std::invalid_argument("Dimension mismatch");
    auto result = core::ObjectFactory::create_bit_triangle(rows_, path);
    result->set_transposed(transposed_);
    // New storage reads as zeros, which is the whole answer for triangles facing opposite ways.
    if (other.transposed_ == transposed_ && !core::elementwise::and_bit_words(*this, other, *result))
        throw std::logic_error("bit triangles of one size and orientation share one packing");
    carry_result_metadata(
        *result, {.seed = seed_, .scalar = std::complex<double>{scalar_.real() * other.scalar_.real(), 0.0}}, path);
    return result;
}

std::unique_ptr<TriangularMatrix<double>> TriangularMatrix<bool>::inverse(const std::string& path) const {
    auto mobius = core::causal::mobius_matrix(*this, path, 0);
    mobius->set_seed(seed_);
    return mobius;
}

// ---- DenseVector<bool> ----

// The words of a bit vector are laid out, and checked by the storage layer, as a 1 x n bit
// matrix; afterwards the object reports n x 1 like every other vector.
DenseVector<bool>::DenseVector(uint64_t n, const std::string& backing_file) : VectorBase(n) {
    core::register_clone<DenseVector<bool>>();
    initialize_storage(bits::words_for(n) * sizeof(uint64_t), backing_file, "vector_bit", sizeof(uint64_t),
                       MatrixType::Dense, DataType::Bit, 1, n, 0, true);
    rows_ = n;
    cols_ = 1;
    set_temporary(backing_file.empty());
}

DenseVector<bool>::DenseVector(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                               std::complex<double> scalar, bool transposed)
    : VectorBase(n) {
    core::register_clone<DenseVector<bool>>();
    initialize_storage(bits::words_for(n) * sizeof(uint64_t), backing_file, "", sizeof(uint64_t), MatrixType::Dense,
                       DataType::Bit, 1, n, offset, false);
    rows_ = n;
    cols_ = 1;
    set_seed(seed);
    set_scalar(scalar);
    set_transposed(transposed);
}

double DenseVector<bool>::get_element_as_double(uint64_t i) const { return bits::scaled_real(get(i), scalar_); }

std::complex<double> DenseVector<bool>::get_element_as_complex(uint64_t i) const {
    return bits::scaled_complex(get(i), scalar_, conjugated_);
}

std::unique_ptr<VectorBase> DenseVector<bool>::transpose(const std::string& /*path*/) const {
    return bits::transposed_view(*this);
}

std::unique_ptr<VectorBase> DenseVector<bool>::multiply_scalar(double factor, const std::string& /*path*/) const {
    auto scaled = std::make_unique<DenseVector<bool>>(*this);
    scaled->detach_storage();
    // The hint is not used: the copy is always anonymous storage, so always temporary.
    carry_result_metadata(*scaled, {.scalar = scalar_ * factor}, std::string());
    return scaled;
}

std::unique_ptr<VectorBase> DenseVector<bool>::add_scalar(double, const std::string&) const {
    bits::refuse_add_scalar("bit vectors");
}

}  // namespace quorvane
