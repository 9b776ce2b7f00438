/*
 * Packs the rows of a triangle one after another, each starting on an alignment boundary, and
 * gives back the table of row start offsets with the total byte count. TriangularMatrixBase stores
 * that table for its own size and diagonal setting, and require_mapper_holds refuses attached
 * storage smaller than that count. Worked case: n = 3 with diagonal, 64-bit elements and 128-bit
 * alignment give rows of 3, 2 and 1 elements (24, 16 and 8 bytes), offsets {0, 32, 48} and 64
 * bytes in all.
 */
#include "quorvane/core/triangular_matrix_base.hpp"

#include <bit>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvane {

namespace core {

namespace {

// The next multiple of `alignment` (a power of two) at or above `value`.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    // Adding alignment - 1 and then clearing the low bits rounds up, for example align_up(24, 16)
    // = 39 & ~15 = 32.
    return checked_add(value, alignment - 1) & ~(alignment - 1);
}

uint64_t packed_row_bytes(uint64_t length, uint64_t element_bytes) { return checked_mul(length, element_bytes); }

}  // namespace

TriangularPacking pack_triangular_rows(uint64_t n, bool has_diagonal, uint64_t element_bits,
                                       uint64_t alignment_bits) {
    if (element_bits == 0 || element_bits % 8 != 0)
        throw std::invalid_argument("Triangular element size must be a positive whole number of bytes, got " +
                                    std::to_string(element_bits) + " bits");
    // An alignment of zero bits also fails here, since zero has no single set bit.
    if (alignment_bits % 8 != 0 || !std::has_single_bit(alignment_bits / 8))
        throw std::invalid_argument("Triangular row alignment must be a power-of-two number of bytes, got " +
                                    std::to_string(alignment_bits) + " bits");
    const uint64_t element_bytes = element_bits / 8;
    const uint64_t alignment = alignment_bits / 8;
    // Without a diagonal, row r holds n - r - 1 elements, so the last row is empty.
    const uint64_t skip = has_diagonal ? 0 : 1;

    // The elements alone give a lower bound, refusing a too large n at once. Each row adds
    // less than one alignment unit of padding; only when that slack could overflow are the
    // rows summed one by one with checks. Either way the table is allocated afterwards.
    const uint64_t longest = n == 0 ? 0 : n - skip;
    // Counts longest·(longest + 1)/2 by halving whichever factor is even before multiplying; for
    // longest 5 that is 5·3 = 15.
    const uint64_t elements = longest % 2 == 0 ? checked_mul(longest / 2, checked_add(longest, 1))
                                               : checked_mul(longest, longest / 2 + 1);
    const uint64_t element_total = checked_mul(elements, element_bytes);
    uint64_t slack, upper;
    // Padding adds less than one alignment unit per row and once more at the end, so (n +
    // 1)·(alignment - 1) bounds it; when this sum fits, no step of the fill loop below can
    // overflow.
    const bool padding_fits = !__builtin_mul_overflow(n + 1, alignment - 1, &slack) &&
                              !__builtin_add_overflow(element_total, slack, &upper);
    if (!padding_fits) {
        // Repeats the layout with checked sums so that a layout too large is refused before the
        // offset table is allocated; the result is discarded.
        uint64_t end = 0;
        for (uint64_t r = 0; r < n; ++r)
            end = checked_add(align_up(end, alignment), packed_row_bytes(n - r - skip, element_bytes));
        (void)align_up(end, alignment);
    }

    TriangularPacking packing;
    packing.row_offsets.resize(n);
    uint64_t offset = 0;
    for (uint64_t r = 0; r < n; ++r) {
        offset = align_up(offset, alignment);
        packing.row_offsets[r] = offset;
        offset += (n - r - skip) * element_bytes;  // within the bounds checked above
    }
    packing.bytes = align_up(offset, alignment);
    return packing;
}

}  // namespace core

TriangularMatrixBase::TriangularMatrixBase(uint64_t n, MatrixType matrix_type, DataType data_type)
    : MatrixBase(n, matrix_type, data_type) {}

TriangularMatrixBase::TriangularMatrixBase(uint64_t n, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type,
                                           DataType data_type, uint64_t seed, std::complex<double> scalar,
                                           bool transposed, bool temporary)
    : MatrixBase(n, std::move(mapper), matrix_type, data_type, seed, scalar, transposed, temporary) {}

TriangularMatrixBase::~TriangularMatrixBase() = default;

uint64_t TriangularMatrixBase::calculate_triangular_offsets(uint64_t element_bits, uint64_t alignment_bits) {
    // Lays out rows_ rows with this matrix's diagonal setting and replaces any earlier table.
    core::TriangularPacking packing = core::pack_triangular_rows(rows_, has_diagonal_, element_bits, alignment_bits);
    row_offsets_ = std::move(packing.row_offsets);
    return packing.bytes;
}

void TriangularMatrixBase::require_mapper_holds(uint64_t bytes) const {
    // With no mapper attached there is nothing to check.
    if (mapper_ && mapper_->size() < bytes)
        throw std::invalid_argument("Shared storage of " + std::to_string(mapper_->size()) +
                                    " bytes is smaller than the " + std::to_string(bytes) +
                                    " bytes of its packed triangle");
}

}  // namespace quorvane
