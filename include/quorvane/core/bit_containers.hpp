#pragma once
// The core's bit containers: a dense bit matrix, a strictly upper triangular bit matrix and a
// bit vector. Bits live in 64-bit little-endian words, least significant bit first. The
// layouts and the order in which `random` draws its bits are a file-format and reproducibility
// promise, written down in docs/storage-format.md.
//
// Element accessors (`get`, `set`, `fill`, `data`) work on raw bits in logical coordinates;
// the lazy scalar and the conjugated flag take effect only in get_element_as_double and
// get_element_as_complex. `set` and `fill` make the storage unique before writing; `data` and
// `row_words` do not: a caller writing through them fetches the pointer after ensure_unique.
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/triangular_bit_layout.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane {

// The primary templates are the module's numeric containers; only the bit specialisations
// below belong to the core.
template <typename T>
class DenseMatrix;
template <typename T>
class TriangularMatrix;
template <typename T>
class DenseVector;

namespace core::bits {

inline constexpr uint64_t kWordBits = 64;

// Words needed for `count` bits.
constexpr uint64_t words_for(uint64_t count) noexcept { return count / kWordBits + (count % kWordBits != 0); }

[[noreturn]] void throw_index_out_of_bounds();

}  // namespace core::bits

// Row-major rows of stride_bytes() bytes each (a whole number of words, at least enough for
// the stored columns); stored column c of stored row r is bit c % 64 of word
// r * stride_words() + c / 64. Bits past the stored columns are written as zero, but an
// attached file may hold ones there: whatever reads whole words masks them.
template <>
class DenseMatrix<bool> final : public MatrixBase {
public:
    // New zeroed storage; an empty backing file makes a temporary object.
    explicit DenseMatrix(uint64_t n, const std::string& backing_file = "");
    DenseMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file = "");
    // Attach to existing storage in `backing_file` at `offset` (a multiple of 8).
    DenseMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                std::complex<double> scalar, bool transposed);
    DenseMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file, uint64_t offset, uint64_t seed,
                std::complex<double> scalar, bool transposed);
    // A window (storage orientation) over a stored matrix held by `mapper`; refuses a window
    // outside the stored shape or a mapper too small for it.
    DenseMatrix(uint64_t view_rows, uint64_t view_cols, std::shared_ptr<MemoryMapper> mapper, uint64_t stored_rows,
                uint64_t stored_cols, uint64_t row_offset, uint64_t col_offset, uint64_t seed,
                std::complex<double> scalar, bool transposed, bool conjugated, bool temporary);
    // Shares the storage (copy-on-write separates the two on the first write); clone() copies it.
    DenseMatrix(const DenseMatrix&) = default;
    // Values only: the row stride describes this object's own storage.
    DenseMatrix& operator=(const DenseMatrix& other) {
        MatrixBase::operator=(other);
        return *this;
    }

    // Each stored bit from one engine output, in the order docs/storage-format.md gives.
    // p <= 0 gives zeros, p >= 1 ones, NaN is refused (std::invalid_argument). Without a seed
    // one is drawn from std::random_device; either way it is stored as the object's seed.
    static std::unique_ptr<DenseMatrix<bool>> random(uint64_t n, double p, const std::string& hint,
                                                     std::optional<uint64_t> seed = std::nullopt);
    static std::unique_ptr<DenseMatrix<bool>> random(uint64_t rows, uint64_t cols, double p, const std::string& hint,
                                                     std::optional<uint64_t> seed = std::nullopt);

    uint64_t stride_bytes() const noexcept { return stride_bytes_; }
    uint64_t stride_words() const noexcept { return stride_bytes_ / 8; }
    // The start of the stored matrix, not of the view.
    uint64_t* data() { return static_cast<uint64_t*>(require_mapper().get_data()); }
    const uint64_t* data() const { return static_cast<const uint64_t*>(require_mapper().get_data()); }

    bool get(uint64_t i, uint64_t j) const {
        const BitPosition at = locate(i, j);
        return (data()[at.word] >> at.bit) & 1u;
    }
    void set(uint64_t i, uint64_t j, bool value) {
        ensure_unique();
        const BitPosition at = locate(i, j);
        uint64_t& word = data()[at.word];
        const uint64_t mask = uint64_t{1} << at.bit;
        word = value ? (word | mask) : (word & ~mask);
    }
    // Every bit of the logical view, a word at a time.
    void fill(bool value);

    double get_element_as_double(uint64_t i, uint64_t j) const override;
    std::complex<double> get_element_as_complex(uint64_t i, uint64_t j) const override;
    // Any non-zero value (NaN included) stores 1.
    void set_element_as_double(uint64_t i, uint64_t j, double value) override;
    // Views over the same storage with the factor folded into the lazy scalar; the hint is unused.
    std::unique_ptr<MatrixBase> multiply_scalar(std::complex<double> factor, const std::string& path) const override;
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override;
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string& path) const override;
    // A sum is not a bit matrix: refused with std::runtime_error.
    std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const override;
    std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const override;
    // A view over the same storage with the transposed flag inverted; the hint is unused.
    std::unique_ptr<MatrixBase> transpose(const std::string& path) const override;

    // Every bit of the logical matrix inverted, in a new untransposed matrix of the logical
    // shape that carries the scalar and seed (it reads scalar x !bit). Bits past the columns
    // stay zero.
    std::unique_ptr<DenseMatrix<bool>> bitwise_not(const std::string& path) const;

private:
    struct BitPosition {
        uint64_t word, bit;
    };
    // Bounds-checks logical (i, j), then finds its bit in the stored matrix.
    BitPosition locate(uint64_t i, uint64_t j) const {
        if (i >= rows() || j >= cols()) [[unlikely]] core::bits::throw_index_out_of_bounds();
        const uint64_t r = (transposed_ ? j : i) + row_offset_;
        const uint64_t c = (transposed_ ? i : j) + col_offset_;
        return {r * stride_words() + c / 64, c % 64};
    }

    uint64_t stride_bytes_ = 0;
};

// Strictly upper triangular n x n (the diagonal is not stored), in the packed rows of
// triangular_bit_layout.hpp: row i holds columns i+1 .. n-1 and starts on the word that holds
// column i+1 in a full-width row, so column j is bit j % 64 of row word j / 64 - first_word(i).
// Transposed, the object shows the strictly lower triangle.
template <>
class TriangularMatrix<bool> final : public MatrixBase {
public:
    // New zeroed storage; an empty backing file makes a temporary object.
    explicit TriangularMatrix(uint64_t n, const std::string& backing_file = "");
    // Attach to existing storage in `backing_file` at `offset` (a multiple of 8).
    TriangularMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                     std::complex<double> scalar, bool transposed);
    // Shares the storage and the row table; clone() copies the storage.
    TriangularMatrix(const TriangularMatrix&) = default;
    // Values only: the row table describes this object's own storage.
    TriangularMatrix& operator=(const TriangularMatrix& other) {
        MatrixBase::operator=(other);
        return *this;
    }

    // Each stored bit (row-major over the stored triangle) from one engine output; p, NaN and
    // the seed as for DenseMatrix<bool>::random.
    static std::unique_ptr<TriangularMatrix<bool>> random(uint64_t n, double p, const std::string& hint,
                                                          std::optional<uint64_t> seed = std::nullopt);

    uint64_t* data() { return static_cast<uint64_t*>(require_mapper().get_data()); }
    const uint64_t* data() const { return static_cast<const uint64_t*>(require_mapper().get_data()); }
    // n + 1 entries: row i's words are [offsets[i], offsets[i + 1]) of data().
    const uint64_t* row_word_offsets() const noexcept { return row_offsets_->data(); }
    uint64_t total_words() const noexcept { return (*row_offsets_)[rows_]; }
    uint64_t row_word_count(uint64_t i) const noexcept { return core::triangular_bits::word_count(rows_, i); }
    // The first word of stored row i (bounds-checked); column j > i is bit j % 64 of
    // row_words(i)[j / 64 - first_word(i)]. Rows are disjoint, so rows may be written in parallel.
    uint64_t* row_words(uint64_t i) { return data() + row_start(i); }
    const uint64_t* row_words(uint64_t i) const { return data() + row_start(i); }

    // Out of range first (std::out_of_range), then on or below the diagonal of the shown
    // triangle reads false.
    bool get(uint64_t i, uint64_t j) const {
        const auto [r, c] = stored_position(i, j);
        return c > r && core::triangular_bits::get_bit(data(), row_word_offsets(), r, c);
    }
    // Out of range: std::out_of_range; on or below the diagonal of the shown triangle:
    // std::invalid_argument.
    void set(uint64_t i, uint64_t j, bool value);

    double get_element_as_double(uint64_t i, uint64_t j) const override;
    std::complex<double> get_element_as_complex(uint64_t i, uint64_t j) const override;
    // Any non-zero value (NaN included) stores 1; the structure rules of set apply.
    void set_element_as_double(uint64_t i, uint64_t j, double value) override;
    // Views over the same storage with the factor folded into the lazy scalar; the hint is
    // unused. A complex factor is refused by the base.
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override;
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string& path) const override;
    using MatrixBase::multiply_scalar;
    // A sum is not a bit matrix: refused with std::runtime_error.
    std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const override;
    std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const override;
    // A view over the same storage with the transposed flag inverted; the hint is unused.
    std::unique_ptr<MatrixBase> transpose(const std::string& path) const override;

    // The strict triangle complemented (positions outside it still read 0), with the scalar,
    // seed and orientation carried over.
    std::unique_ptr<TriangularMatrix<bool>> bitwise_not(const std::string& path) const;
    // Bits set in both, the word AND of the packed rows; the result faces this matrix's way
    // and reads Re(s_this) x Re(s_other) x bit. Triangles facing opposite ways share no
    // position: the result is then all zeros. Different sizes: std::invalid_argument.
    std::unique_ptr<TriangularMatrix<bool>> elementwise_multiply(const TriangularMatrix<bool>& other,
                                                                 const std::string& path) const;
    // C itself is singular (nilpotent); its poset's Möbius matrix (I + C)⁻¹ is what inverts:
    // ones on the diagonal, the causal kernel's values off it (docs/linalg.md).
    std::unique_ptr<TriangularMatrix<double>> inverse(const std::string& path) const;

private:
    struct StoredPosition {
        uint64_t row, col;
    };
    StoredPosition stored_position(uint64_t i, uint64_t j) const {
        if (i >= rows_ || j >= rows_) [[unlikely]] core::bits::throw_index_out_of_bounds();
        return transposed_ ? StoredPosition{j, i} : StoredPosition{i, j};
    }
    uint64_t row_start(uint64_t i) const {
        if (i >= rows_) [[unlikely]] core::bits::throw_index_out_of_bounds();
        return (*row_offsets_)[i];
    }

    // Immutable once built, so copies and views share it.
    std::shared_ptr<const std::vector<uint64_t>> row_offsets_;
};

namespace core::bits {

enum class WordOp { Xor, And, Or };

// a op b for every logical (i, j), in a new untransposed bit matrix of the logical shape (scalar
// 1, seed 0); the operands' scalars are not applied. Shapes that differ: std::invalid_argument
// "Matrix dimensions must match for bitwise XOR" (AND, OR). Two whole, untransposed operands
// of one row stride are combined a word at a time on the calling thread; any other pair bit by
// bit through their views.
std::unique_ptr<DenseMatrix<bool>> combine(const DenseMatrix<bool>& a, const DenseMatrix<bool>& b, WordOp op,
                                           const std::string& hint);

// Set bits of a stored n x n bit triangle (`words`, with row r from word row_word_offsets[r]
// and n + 1 offsets, as a storage description gives them), on the worker pool. Bits of its row
// words that lie on or below the diagonal or past the last column are not counted, whatever
// they hold.
uint64_t count_triangle_ones(const uint64_t* words, const uint64_t* row_word_offsets, uint64_t n);

// Set bits of `rows` rows of `row_words` words each, laid end to end from `words`, on the
// worker pool; a row's last word counts only the bits of `last_mask`.
uint64_t count_padded_rows_ones(const uint64_t* words, uint64_t rows, uint64_t row_words, uint64_t last_mask);

}  // namespace core::bits

// n bits packed into words_for(n) words; element i is bit i % 64 of word i / 64. Bits past n
// are written as zero, but an attached file may hold ones there: whatever reads whole words
// masks them. The transposed flag (row vector) does not change addressing.
template <>
class DenseVector<bool> final : public VectorBase {
public:
    // New zeroed storage; an empty backing file makes a temporary object.
    explicit DenseVector(uint64_t n, const std::string& backing_file = "");
    // Attach to existing storage in `backing_file` at `offset` (a multiple of 8).
    DenseVector(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                std::complex<double> scalar, bool transposed);
    // Shares the storage; clone() copies it.
    DenseVector(const DenseVector&) = default;

    uint64_t* data() { return static_cast<uint64_t*>(require_mapper().get_data()); }
    const uint64_t* data() const { return static_cast<const uint64_t*>(require_mapper().get_data()); }

    bool get(uint64_t i) const {
        if (i >= size_) [[unlikely]] core::bits::throw_index_out_of_bounds();
        return (data()[i / 64] >> (i % 64)) & 1u;
    }
    void set(uint64_t i, bool value) {
        ensure_unique();
        if (i >= size_) [[unlikely]] core::bits::throw_index_out_of_bounds();
        uint64_t& word = data()[i / 64];
        const uint64_t mask = uint64_t{1} << (i % 64);
        word = value ? (word | mask) : (word & ~mask);
    }

    double get_element_as_double(uint64_t i) const override;
    std::complex<double> get_element_as_complex(uint64_t i) const override;
    // A view over the same storage with the transposed flag inverted; the hint is unused.
    std::unique_ptr<VectorBase> transpose(const std::string& path) const override;
    // A temporary copy of the storage with the factor folded into the lazy scalar; the hint is unused.
    std::unique_ptr<VectorBase> multiply_scalar(double factor, const std::string& path) const override;
    using VectorBase::multiply_scalar;
    // A sum is not a bit vector: refused with std::runtime_error.
    std::unique_ptr<VectorBase> add_scalar(double x, const std::string& path) const override;
};

}  // namespace quorvane
