#pragma once
// The base of all vectors: a persistent object of n elements, stored as n rows of 1 column.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/core/persistent_object.hpp"

namespace quorvane {

class VectorBase : public PersistentObject {
public:
    ~VectorBase() override;
    virtual std::unique_ptr<PersistentObject> clone() const;
    virtual double get_element_as_double(uint64_t i) const = 0;
    virtual std::complex<double> get_element_as_complex(uint64_t i) const;
    virtual std::unique_ptr<VectorBase> transpose(const std::string& path) const = 0;
    virtual std::unique_ptr<VectorBase> multiply_scalar(std::complex<double> factor, const std::string& path) const;
    virtual std::unique_ptr<VectorBase> multiply_scalar(double factor, const std::string& path) const = 0;
    virtual std::unique_ptr<VectorBase> add_scalar(double x, const std::string& path) const = 0;

    uint64_t size() const noexcept { return size_; }

protected:
    // New-storage and attach forms: the subclass calls initialize_storage afterwards.
    explicit VectorBase(uint64_t n);
    // New storage of `bytes` bytes made here (rows n, cols 1, element width 0).
    VectorBase(uint64_t n, uint64_t bytes, const std::string& backing_file, const std::string& name,
               MatrixType matrix_type, DataType data_type);
    // Attach form of vectors kept in `bytes` bytes of `backing_file` at `offset` (element width
    // 0), then seed, scalar and transposed flag as given. With no bytes and no file ("" or
    // ":memory:") there is nothing to attach to or read, so it gets empty in-memory storage.
    VectorBase(uint64_t n, uint64_t bytes, const std::string& backing_file, uint64_t offset, uint64_t seed,
               std::complex<double> scalar, bool transposed, MatrixType matrix_type, DataType data_type);
    // Mapper form: over existing shared storage; seed 0, scalar 1, flags clear.
    VectorBase(uint64_t n, std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type, DataType data_type);
    VectorBase(const VectorBase&) = default;

    uint64_t size_ = 0;
};

}  // namespace quorvane
