#pragma once
// The base of all matrices: a persistent object viewed through a window of its stored matrix.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvane/core/persistent_object.hpp"
#include "quorvane/element_types.hpp"

namespace quorvane {

template <class E>
class MatrixExpression;

// The view fields are in storage orientation: the window starts at (row offset, column
// offset) of the stored matrix; the transposed flag swaps the logical shape on top of that.
class MatrixBase : public PersistentObject {
public:
    ~MatrixBase() override;
    virtual std::unique_ptr<PersistentObject> clone() const;
    virtual double get_element_as_double(uint64_t i, uint64_t j) const = 0;
    virtual std::complex<double> get_element_as_complex(uint64_t i, uint64_t j) const;
    virtual void set_element_as_double(uint64_t i, uint64_t j, double value) = 0;
    // The row-major block data[i * ld + j] (i < nrows, j < ncols) to the logical positions
    // (row0 + i, col0 + j), in row order, each through set_element_as_double: the class's own
    // conversion, structure rules and bounds check apply, so a block that leaves the shape stops
    // at the first position refused, with the positions before it written. An empty block
    // writes nothing. No class overrides it; that is why lazy assignment may store its tiles
    // through the core's tile writer (core/elementwise.hpp) instead: there is no block write of
    // a class's own for it to bypass. It stays although the library no longer calls it: it is the
    // fifth entry of this class's virtual table, whose order code compiled against these headers
    // relies on, so removing it would move every virtual declared after it.
    virtual void write_block(uint64_t row0, uint64_t col0, uint64_t nrows, uint64_t ncols, const double* data,
                             uint64_t ld);
    virtual void spill_to_disk(const std::string& path);
    virtual std::unique_ptr<MatrixBase> multiply_scalar(std::complex<double> factor, const std::string& path) const;
    virtual std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const = 0;
    virtual std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string& path) const = 0;
    virtual std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const = 0;
    virtual std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const = 0;
    virtual std::unique_ptr<MatrixBase> transpose(const std::string& path) const = 0;

    // Value assignment, never a rebinding of storage: `other`'s logical values (scalar, view
    // and flags applied), converted to this matrix's element type by the element-wise copy,
    // land in this matrix's own storage (made unique first); this matrix then reads them with
    // scalar 1. Shapes must match (std::invalid_argument "Dimension mismatch"), and a
    // structured matrix takes only values its structure holds (std::invalid_argument).
    MatrixBase& operator=(const MatrixBase& other);
    // Evaluates a lazy expression into this matrix; defined with the expression templates
    // (quorvane/expression/assign.hpp).
    template <class E>
    MatrixBase& operator=(const MatrixExpression<E>& expression);

    uint64_t rows() const noexcept { return transposed_ ? view_cols_ : view_rows_; }
    uint64_t cols() const noexcept { return transposed_ ? view_rows_ : view_cols_; }
    uint64_t size() const noexcept { return view_rows_ * view_cols_; }
    uint64_t logical_rows() const noexcept { return view_rows_; }
    uint64_t logical_cols() const noexcept { return view_cols_; }
    uint64_t base_rows() const noexcept { return rows_; }
    uint64_t base_cols() const noexcept { return cols_; }
    uint64_t row_offset() const noexcept { return row_offset_; }
    uint64_t col_offset() const noexcept { return col_offset_; }
    bool has_view_offset() const noexcept { return row_offset_ != 0 || col_offset_ != 0; }
    // Both offsets 0, not transposed, the window the whole stored matrix: logical (i, j) is
    // buffer element i * stored columns + j with no gaps.
    bool is_plain_storage() const noexcept {
        return row_offset_ == 0 && col_offset_ == 0 && !transposed_ && view_rows_ == rows_ && view_cols_ == cols_;
    }

protected:
    // New-storage and attach forms: the subclass calls initialize_storage afterwards.
    MatrixBase(uint64_t rows, uint64_t cols, MatrixType matrix_type, DataType data_type);
    MatrixBase(uint64_t n, MatrixType matrix_type, DataType data_type);
    // Mapper forms: over existing shared storage, no storage call.
    MatrixBase(uint64_t rows, uint64_t cols, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type,
               DataType data_type, uint64_t seed, std::complex<double> scalar, bool transposed, bool temporary);
    MatrixBase(uint64_t n, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type, DataType data_type,
               uint64_t seed, std::complex<double> scalar, bool transposed, bool temporary);
    MatrixBase(const MatrixBase&) = default;

    void set_view(uint64_t view_rows, uint64_t view_cols, uint64_t row_offset, uint64_t col_offset) noexcept {
        view_rows_ = view_rows;
        view_cols_ = view_cols;
        row_offset_ = row_offset;
        col_offset_ = col_offset;
    }

    uint64_t view_rows_ = 0;
    uint64_t view_cols_ = 0;
    uint64_t row_offset_ = 0;
    uint64_t col_offset_ = 0;
};

}  // namespace quorvane
