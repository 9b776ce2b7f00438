/*
 * Builds matrices on PersistentObject, which is given the shape, the types and, when supplied, the
 * mapper, seed, scalar and flags. view_rows_ and view_cols_ start equal to the stored shape.
 * Assignment goes through the element-wise engine's Copy. The fallbacks for complex reads and
 * block writes work through the per-element double accessors.
 */
#include "quorvane/core/matrix_base.hpp"

#include <stdexcept>
#include <utility>

#include "quorvane/core/elementwise.hpp"

namespace quorvane {

MatrixBase::MatrixBase(uint64_t rows, uint64_t cols, MatrixType matrix_type, DataType data_type)
    : PersistentObject(matrix_type, data_type, rows, cols), view_rows_(rows), view_cols_(cols) {}

MatrixBase::MatrixBase(uint64_t n, MatrixType matrix_type, DataType data_type)
    : MatrixBase(n, n, matrix_type, data_type) {}

MatrixBase::MatrixBase(uint64_t rows, uint64_t cols, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type,
                       DataType data_type, uint64_t seed, std::complex<double> scalar, bool transposed,
                       bool temporary)
    : PersistentObject(std::move(mapper), matrix_type, data_type, rows, cols, seed, scalar, transposed, temporary),
      view_rows_(rows),
      view_cols_(cols) {}

MatrixBase::MatrixBase(uint64_t n, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type, DataType data_type,
                       uint64_t seed, std::complex<double> scalar, bool transposed, bool temporary)
    : MatrixBase(n, n, std::move(mapper), matrix_type, data_type, seed, scalar, transposed, temporary) {}

MatrixBase::~MatrixBase() = default;

MatrixBase& MatrixBase::operator=(const MatrixBase& other) {
    // Copies other's logical values into this object's storage; self-assignment is skipped and
    // does nothing.
    if (this != &other) core::elementwise::evaluate(core::elementwise::Op::Copy, other, nullptr, *this);
    return *this;
}

// Every clone gets storage of its own.
std::unique_ptr<PersistentObject> MatrixBase::clone() const { return clone_with_own_storage(); }

std::complex<double> MatrixBase::get_element_as_complex(uint64_t i, uint64_t j) const {
    // Fallback for real classes: the double value with a zero imaginary part.
    return {get_element_as_double(i, j), 0.0};
}

void MatrixBase::write_block(uint64_t row0, uint64_t col0, uint64_t nrows, uint64_t ncols, const double* data,
                             uint64_t ld) {
    // data is row-major with ld elements between row starts. For example, with ld = 10, element
    // (1, 2) of the block is data[12].
    for (uint64_t i = 0; i < nrows; ++i)
        for (uint64_t j = 0; j < ncols; ++j) set_element_as_double(row0 + i, col0 + j, data[i * ld + j]);
}

void MatrixBase::spill_to_disk(const std::string& path) { move_storage_to_file(path); }

std::unique_ptr<MatrixBase> MatrixBase::multiply_scalar(std::complex<double> /*factor*/,
                                                        const std::string& /*path*/) const {
    // Throws for any factor and path.
    throw std::runtime_error("Complex scalar multiplication not implemented for this matrix type");
}

}  // namespace quorvane
