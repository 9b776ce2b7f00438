#pragma once
// Packed upper triangles: the base of the triangular and symmetric matrices.
//
// Only the upper triangle of the storage orientation is stored, row by row without the zeros
// below it. Row r holds the elements (r, c) for c = r + s .. n - 1 (s = 0 with the diagonal,
// 1 without), contiguous and in column order, starting at row_offsets[r] bytes into the
// element buffer. The table is a pure function of (n, has_diagonal, element bits, alignment),
// so reopened files and results addressed through their source's table agree with it; the
// packing is written down in docs/storage-format.md.
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorvane/core/matrix_base.hpp"

namespace quorvane {

namespace core {

struct TriangularPacking {
    std::vector<uint64_t> row_offsets;  // one byte offset per row
    uint64_t bytes = 0;                 // storage size, a whole number of alignment units
};

// Each row starts on the next multiple of the alignment after the previous row's last byte,
// and the size is rounded up to the alignment. Refuses (std::overflow_error) an n whose
// packing does not fit a 64-bit byte count, before allocating the table, and
// (std::invalid_argument) element bits that are not a positive whole number of bytes or an
// alignment that is not a power-of-two number of bytes.
TriangularPacking pack_triangular_rows(uint64_t n, bool has_diagonal, uint64_t element_bits,
                                       uint64_t alignment_bits);

}  // namespace core

class TriangularMatrixBase : public MatrixBase {
public:
    ~TriangularMatrixBase() override;
    // Values only: the packing table and diagonal flag describe this object's own storage.
    TriangularMatrixBase& operator=(const TriangularMatrixBase& other) {
        MatrixBase::operator=(other);
        return *this;
    }

    bool has_diagonal() const noexcept { return has_diagonal_; }
    // Byte offset of packed row r; 0 past the end of the table.
    uint64_t get_row_offset(uint64_t r) const noexcept { return r < row_offsets_.size() ? row_offsets_[r] : 0; }
    // The whole table, one byte offset per stored row.
    const uint64_t* row_offsets() const noexcept { return row_offsets_.data(); }

protected:
    // Both leave the table empty and has_diagonal false; the subclass sets has_diagonal, then
    // calls calculate_triangular_offsets.
    TriangularMatrixBase(uint64_t n, MatrixType matrix_type, DataType data_type);
    TriangularMatrixBase(uint64_t n, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type, DataType data_type,
                         uint64_t seed, std::complex<double> scalar, bool transposed, bool temporary);
    // Shares the storage and copies the table.
    TriangularMatrixBase(const TriangularMatrixBase&) = default;

    // Fills the table for the stored n and has_diagonal; returns the storage size in bytes.
    uint64_t calculate_triangular_offsets(uint64_t element_bits, uint64_t alignment_bits);

    // For the mapper forms: refuses (std::invalid_argument) shared storage smaller than the
    // packing needs, so no element address can fall outside it.
    void require_mapper_holds(uint64_t bytes) const;

    std::vector<uint64_t> row_offsets_;
    bool has_diagonal_ = false;
};

}  // namespace quorvane
