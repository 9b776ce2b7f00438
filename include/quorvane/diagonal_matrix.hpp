#pragma once
// Diagonal and identity matrices of float64.
//
// A diagonal matrix stores its n diagonal values and refuses a non-zero write off the
// diagonal; its arithmetic always copies the storage or builds a dense matrix. An identity
// stores nothing: it reads 1 on the diagonal and 0 elsewhere, times the lazy scalar, and its
// operations only make new scalars and flags. Both scale a read by the real part of the
// scalar alone.
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvane/core/result_metadata.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/matrix_scalar.hpp"
#include "quorvane/storage_copy.hpp"

namespace quorvane {

template <typename T>
class DiagonalMatrix final : public MatrixBase {
    static_assert(std::is_same_v<T, double>, "DiagonalMatrix: float64 only");

public:
    using value_type = T;
    static constexpr uint64_t kElementBytes = sizeof(T);

    static std::string storage_name() { return "diagonal_float"; }

    // New storage, reading as zeros; an empty backing file makes a temporary the core places.
    explicit DiagonalMatrix(uint64_t n, const std::string& backing_file = "")
        : MatrixBase(n, MatrixType::Diagonal, DataType::Float64) {
        core::register_clone<DiagonalMatrix>();
        initialize_storage(n * kElementBytes, backing_file, storage_name(), kElementBytes, MatrixType::Diagonal,
                           DataType::Float64, n, n, 0, true);
    }

    // Attach to existing storage at `offset` of `backing_file`.
    DiagonalMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                   std::complex<double> scalar, bool transposed)
        : MatrixBase(n, MatrixType::Diagonal, DataType::Float64) {
        core::register_clone<DiagonalMatrix>();
        initialize_storage(n * kElementBytes, backing_file, "", kElementBytes, MatrixType::Diagonal,
                           DataType::Float64, n, n, offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }

    // Over shared storage of n values; seed 0, scalar 1, flags clear. Refuses storage too
    // small for n values.
    DiagonalMatrix(uint64_t n, std::shared_ptr<MemoryMapper> mapper)
        : MatrixBase(n, std::move(mapper), MatrixType::Diagonal, DataType::Float64, 0, {1.0, 0.0}, false, false) {
        core::register_clone<DiagonalMatrix>();
        if (mapper_ && mapper_->size() / kElementBytes < n)
            throw std::invalid_argument("Shared storage of " + std::to_string(mapper_->size()) +
                                        " bytes is too small for " + std::to_string(n) + " diagonal values");
    }

    DiagonalMatrix(const DiagonalMatrix&) = default;

    // The n diagonal values.
    T* data() { return static_cast<T*>(require_mapper().get_data()); }
    const T* data() const { return static_cast<const T*>(require_mapper().get_data()); }

    double get_element_as_double(uint64_t i, uint64_t j) const override {
        return detail::structured_real(get(i, j), scalar_);
    }
    void set_element_as_double(uint64_t i, uint64_t j, double value) override { set(i, j, value); }

    using MatrixBase::multiply_scalar;
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override {
        return multiply_scalar(static_cast<double>(factor), path);
    }
    // A copy of the storage (placed by path) with the factor folded into the scalar; seed and
    // flags are not carried over.
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string& path) const override {
        auto mapper = detail::copied_storage(*this, path);
        auto result = std::make_unique<DiagonalMatrix>(rows_, std::move(mapper));
        carry_result_metadata(*result, {.scalar = detail::scaled_parts(scalar_, factor)}, path);
        return result;
    }

    std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const override {
        return add_scalar(static_cast<double>(x), path);
    }
    // Adding zero keeps the structure (a diagonal copy); anything else, NaN included, gives a
    // dense matrix with x off the diagonal and Re(s) d[i] + x on it.
    std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const override {
        if (x == 0.0) return multiply_scalar(1.0, path);
        const uint64_t n = rows_;
        auto result = std::make_unique<DenseMatrix<double>>(n, n, path);
        result->fill(x);
        const double* diagonal = data();
        double* target = result->data();
        for (uint64_t i = 0; i < n; ++i) target[i * n + i] = scalar_.real() * diagonal[i] + x;
        carry_result_metadata(*result, {}, path);
        return result;
    }

    // A diagonal matrix is its own transpose: a copy with the same scalar.
    std::unique_ptr<MatrixBase> transpose(const std::string& path) const override { return multiply_scalar(1.0, path); }

    // Off the diagonal only 0 is accepted, and nothing is written.
    virtual void set(uint64_t i, uint64_t j, double value) {
        ensure_unique();
        check_bounds(i, j);
        if (i == j) {
            data()[i] = value;
        } else if (!(value == 0.0)) {
            throw std::invalid_argument("Cannot set off-diagonal element to non-zero");
        }
    }
    virtual void set_diagonal(uint64_t i, double value) {
        ensure_unique();
        if (i >= rows()) throw std::out_of_range("Index out of bounds");
        data()[i] = value;
    }
    virtual double get_diagonal(uint64_t i) const {
        if (i >= rows()) throw std::out_of_range("Index out of bounds");
        return data()[i];
    }
    virtual double get(uint64_t i, uint64_t j) const {
        check_bounds(i, j);
        return i == j ? data()[i] : 0.0;
    }

private:
    void check_bounds(uint64_t i, uint64_t j) const {
        if (i >= rows() || j >= cols()) throw std::out_of_range("Index out of bounds");
    }
};

template <typename T>
class IdentityMatrix final : public MatrixBase {
    static_assert(std::is_same_v<T, double>, "IdentityMatrix: float64 only");

public:
    using value_type = T;

    static std::string storage_name() { return "identity"; }

    // No element storage: zero bytes, with the shape, scalar and flags in the object.
    IdentityMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file = "")
        : MatrixBase(rows, cols, MatrixType::Identity, DataType::Float64) {
        core::register_clone<IdentityMatrix>();
        initialize_storage(0, backing_file, storage_name(), 0, MatrixType::Identity, DataType::Float64, rows, cols, 0,
                           true);
    }
    explicit IdentityMatrix(uint64_t n, const std::string& backing_file = "") : IdentityMatrix(n, n, backing_file) {}

    IdentityMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file, uint64_t offset, uint64_t seed,
                   std::complex<double> scalar, bool transposed)
        : MatrixBase(rows, cols, MatrixType::Identity, DataType::Float64) {
        core::register_clone<IdentityMatrix>();
        initialize_storage(0, backing_file, "", 0, MatrixType::Identity, DataType::Float64, rows, cols, offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }
    IdentityMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                   std::complex<double> scalar, bool transposed)
        : IdentityMatrix(n, n, backing_file, offset, seed, scalar, transposed) {}

    IdentityMatrix(const IdentityMatrix&) = default;

    // The raw 1 or 0, bounds-checked; the scalar is not applied.
    double get(uint64_t i, uint64_t j) const {
        check_bounds(i, j);
        return i == j ? 1.0 : 0.0;
    }

    double get_element_as_double(uint64_t i, uint64_t j) const override {
        check_bounds(i, j);
        return i == j ? scalar_.real() : 0.0;
    }

    // Accepts, and stores nothing for, any value within 1e-9 of the structural value (a NaN
    // included, since its distance compares false); anything further is refused. No bounds check.
    void set_element_as_double(uint64_t i, uint64_t j, double value) override {
        const double expected = i == j ? scalar_.real() : 0.0;
        if (std::abs(value - expected) > kWriteTolerance) throw std::runtime_error("Cannot modify IdentityMatrix structure");
    }

    using MatrixBase::multiply_scalar;
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override {
        return multiply_scalar(static_cast<double>(factor), path);
    }
    // A new identity of the same stored shape and orientation with the factor in its scalar.
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string& path) const override {
        auto result = std::make_unique<IdentityMatrix>(rows_, cols_, path);
        carry_result_metadata(*result, {.scalar = detail::scaled_parts(scalar_, factor), .transposed = transposed_},
                              path);
        return result;
    }

    std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const override {
        return add_scalar(static_cast<double>(x), path);
    }
    // A dense matrix of the logical shape: x everywhere, x + Re(s) on the diagonal.
    std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const override {
        const uint64_t r = rows(), c = cols();
        auto result = std::make_unique<DenseMatrix<double>>(r, c, path);
        result->fill(x);
        double* target = result->data();
        for (uint64_t i = 0; i < r && i < c; ++i) target[i * c + i] = x + scalar_.real();
        carry_result_metadata(*result, {}, path);
        return result;
    }

    std::unique_ptr<MatrixBase> transpose(const std::string& path) const override {
        auto result = std::make_unique<IdentityMatrix>(rows_, cols_, path);
        result->set_scalar(scalar_);
        result->set_transposed(!transposed_);
        return result;
    }

private:
    static constexpr double kWriteTolerance = 1e-9;

    void check_bounds(uint64_t i, uint64_t j) const {
        if (i >= rows() || j >= cols()) throw std::out_of_range("Index out of bounds");
    }
};

}  // namespace quorvane
