/*
 * Sets up the common base of vectors over persistent storage, sized n by 1. Constructors either
 * build an in-memory or file-backed store through initialize_storage, or wrap a mapper that is
 * passed in. The complex view of an element is its double value with a zero imaginary part, and
 * complex scalar multiplication throws here.
 */
#include "quorvane/core/vector_base.hpp"

#include <stdexcept>
#include <utility>

namespace quorvane {

VectorBase::VectorBase(uint64_t n) : PersistentObject(MatrixType::Dense, DataType::Unknown, n, 1), size_(n) {}

VectorBase::VectorBase(uint64_t n, uint64_t bytes, const std::string& backing_file, const std::string& name,
                       MatrixType matrix_type, DataType data_type)
    : VectorBase(n) {
    initialize_storage(bytes, backing_file, name, 0, matrix_type, data_type, n, 1, 0, true);
}

VectorBase::VectorBase(uint64_t n, uint64_t bytes, const std::string& backing_file, uint64_t offset, uint64_t seed,
                       std::complex<double> scalar, bool transposed, MatrixType matrix_type, DataType data_type)
    : VectorBase(n) {
    // Zero bytes with no file or the in-memory path gives fresh in-memory storage, and the offset
    // is ignored; any other case attaches to backing_file at offset.
    if (bytes == 0 && (backing_file.empty() || backing_file == core::kInMemoryPath)) {
        initialize_storage(0, core::kInMemoryPath, "", 0, matrix_type, data_type, n, 1, 0, true);
    } else {
        initialize_storage(bytes, backing_file, "", 0, matrix_type, data_type, n, 1, offset, false);
    }
    // These are set only after the storage exists.
    set_seed(seed);
    set_scalar(scalar);
    set_transposed(transposed);
}

// The given mapper is used as it is, with a unit scalar, and initialize_storage is not called.
VectorBase::VectorBase(uint64_t n, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type, DataType data_type)
    : PersistentObject(std::move(mapper), matrix_type, data_type, n, 1, 0, {1.0, 0.0}, false, false), size_(n) {}

VectorBase::~VectorBase() = default;

std::unique_ptr<PersistentObject> VectorBase::clone() const { return clone_with_own_storage(); }

std::complex<double> VectorBase::get_element_as_complex(uint64_t i) const { return {get_element_as_double(i), 0.0}; }

std::unique_ptr<VectorBase> VectorBase::multiply_scalar(std::complex<double> /*factor*/,
                                                        const std::string& /*path*/) const {
    throw std::runtime_error("Complex scalar multiplication not implemented for this vector type");
}

}  // namespace quorvane
