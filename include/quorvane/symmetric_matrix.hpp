#pragma once
// Real symmetric and antisymmetric n x n matrices, stored as the packed upper triangle with
// the diagonal (TriangularMatrixBase). An element below the diagonal is its mirror above it,
// negated for the antisymmetric kind, whose diagonal stays zero. The transposed flag changes
// neither addressing nor sign.
//
// Elements are stored raw; only the virtual reads apply the lazy scalar, and only its real
// part scales a real read. clone, multiply_scalar and transpose share the storage and fold
// their factor into the scalar; every element write un-shares it first (ensure_unique).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/triangular_matrix_base.hpp"
#include "quorvane/matrix_scalar.hpp"
#include "quorvane/triangular_matrix.hpp"

namespace quorvane {

template <typename T>
class SymmetricMatrix : public TriangularMatrixBase {
    static_assert(std::is_same_v<T, double>, "SymmetricMatrix: float64 only");

public:
    using value_type = T;
    static constexpr uint64_t kElementBits = 64;
    static constexpr uint64_t kRowAlignmentBits = 64;
    static constexpr uint64_t kElementBytes = 8;

    static MatrixType matrix_type_for(bool antisymmetric) noexcept {
        return antisymmetric ? MatrixType::AntiSymmetric : MatrixType::Symmetric;
    }
    static std::string storage_name(bool antisymmetric) {
        return std::string(antisymmetric ? "antisymmetric_" : "symmetric_") + "float";
    }

    // New storage, reading as zeros; an empty backing file makes a temporary the core places.
    explicit SymmetricMatrix(uint64_t n, const std::string& backing_file = "", bool antisymmetric = false)
        : TriangularMatrixBase(n, matrix_type_for(antisymmetric), DataType::Float64), antisymmetric_(antisymmetric) {
        has_diagonal_ = true;
        const uint64_t bytes = calculate_triangular_offsets(kElementBits, kRowAlignmentBits);
        initialize_storage(bytes, backing_file, storage_name(antisymmetric), kElementBytes,
                           matrix_type_for(antisymmetric), DataType::Float64, n, n, 0, true);
    }

    // Attach to existing storage at `offset` of `backing_file`.
    SymmetricMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                    std::complex<double> scalar, bool transposed, bool antisymmetric)
        : TriangularMatrixBase(n, matrix_type_for(antisymmetric), DataType::Float64), antisymmetric_(antisymmetric) {
        has_diagonal_ = true;
        const uint64_t bytes = calculate_triangular_offsets(kElementBits, kRowAlignmentBits);
        initialize_storage(bytes, backing_file, "", kElementBytes, matrix_type_for(antisymmetric), DataType::Float64, n,
                           n, offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }

    // Over shared storage of the same packing; seed 0, scalar 1, flags clear.
    SymmetricMatrix(uint64_t n, std::shared_ptr<MemoryMapper> mapper, bool antisymmetric)
        : TriangularMatrixBase(n, std::move(mapper), matrix_type_for(antisymmetric), DataType::Float64, 0, {1.0, 0.0},
                               false, false),
          antisymmetric_(antisymmetric) {
        has_diagonal_ = true;
        require_mapper_holds(calculate_triangular_offsets(kElementBits, kRowAlignmentBits));
    }

    bool is_antisymmetric() const noexcept { return antisymmetric_; }

    SymmetricMatrix(const SymmetricMatrix&) = default;
    // Values only: the kind stays this object's.
    SymmetricMatrix& operator=(const SymmetricMatrix& other) {
        MatrixBase::operator=(other);
        return *this;
    }

    T get(uint64_t i, uint64_t j) const {
        check_bounds(i, j);
        const T v = *element(i, j);
        return antisymmetric_ && i > j ? -v : v;
    }

    // A write below the diagonal of the antisymmetric kind stores the negated value above it.
    void set(uint64_t i, uint64_t j, T value) {
        ensure_unique();
        check_bounds(i, j);
        if (antisymmetric_) {
            if (i == j && !(value == 0)) throw std::invalid_argument("Diagonal of anti-symmetric matrix must be zero");
            if (i > j) value = -value;
        }
        *element(i, j) = value;
    }

    double get_element_as_double(uint64_t i, uint64_t j) const override {
        return detail::structured_real(get(i, j), scalar_);
    }
    std::complex<double> get_element_as_complex(uint64_t i, uint64_t j) const override {
        return detail::structured_complex(get(i, j), scalar_);
    }
    void set_element_as_double(uint64_t i, uint64_t j, double value) override { set(i, j, value); }

    // The same class over the same storage, with this scalar; seed 0 and flags clear. The
    // first write through either object gives the writer its own copy.
    std::unique_ptr<PersistentObject> clone() const override {
        auto copy = std::make_unique<SymmetricMatrix>(rows_, shared_mapper(), antisymmetric_);
        copy->set_scalar(scalar_);
        return copy;
    }

    using MatrixBase::multiply_scalar;
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override {
        return multiply_scalar(static_cast<double>(factor), path);
    }
    // A clone with the factor folded into its scalar; the path is unused.
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string&) const override {
        std::unique_ptr<MatrixBase> copy = shared_clone();
        copy->set_scalar(detail::scaled_parts(copy->get_scalar(), factor));
        return copy;
    }

    std::unique_ptr<MatrixBase> add_scalar(int64_t, const std::string&) const override { refuse_add_scalar(); }
    std::unique_ptr<MatrixBase> add_scalar(double, const std::string&) const override { refuse_add_scalar(); }

    // A clone, its scalar negated for the antisymmetric kind; the transposed flag stays clear
    // and the path is unused.
    std::unique_ptr<MatrixBase> transpose(const std::string&) const override {
        std::unique_ptr<MatrixBase> copy = shared_clone();
        if (antisymmetric_) copy->set_scalar(detail::scaled_parts(copy->get_scalar(), -1.0));
        return copy;
    }

    // The source's raw upper triangle with its diagonal (0 wherever the source stores
    // nothing); the source's scalar is not applied and the result's is 1.
    static std::unique_ptr<SymmetricMatrix> from_triangular(const TriangularMatrix<double>& source,
                                                           const std::string& path) {
        auto result = std::make_unique<SymmetricMatrix>(source.rows(), path, false);
        copy_upper_triangle(source, *result, 0);
        return result;
    }

protected:
    // Row i from column i + first_offset on, read through the source's get.
    static void copy_upper_triangle(const TriangularMatrix<double>& source, SymmetricMatrix& target,
                                    uint64_t first_offset) {
        const uint64_t n = source.rows();
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = i + first_offset; j < n; ++j) target.set(i, j, source.get(i, j));
    }

private:
    [[noreturn]] static void refuse_add_scalar() {
        throw std::runtime_error("add_scalar not implemented for SymmetricMatrix");
    }

    std::unique_ptr<MatrixBase> shared_clone() const {
        return std::unique_ptr<MatrixBase>(static_cast<MatrixBase*>(clone().release()));
    }

    void check_bounds(uint64_t i, uint64_t j) const {
        if (i >= rows() || j >= cols()) throw std::out_of_range("Index out of bounds");
    }

    // Byte offset of stored (min(i, j), max(i, j)); the caller has checked the bounds.
    uint64_t element_offset(uint64_t i, uint64_t j) const noexcept {
        const uint64_t r = i < j ? i : j, c = i < j ? j : i;
        return row_offsets_[r] + (c - r) * sizeof(T);
    }
    const T* element(uint64_t i, uint64_t j) const {
        const auto* buffer = static_cast<const std::byte*>(require_mapper().get_data());
        return reinterpret_cast<const T*>(buffer + element_offset(i, j));
    }
    T* element(uint64_t i, uint64_t j) {
        auto* buffer = static_cast<std::byte*>(require_mapper().get_data());
        return reinterpret_cast<T*>(buffer + element_offset(i, j));
    }

    bool antisymmetric_ = false;
};

template <typename T>
class AntiSymmetricMatrix final : public SymmetricMatrix<T> {
public:
    explicit AntiSymmetricMatrix(uint64_t n, const std::string& backing_file = "")
        : SymmetricMatrix<T>(n, backing_file, true) {}
    AntiSymmetricMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                        std::complex<double> scalar, bool transposed)
        : SymmetricMatrix<T>(n, backing_file, offset, seed, scalar, transposed, true) {}
    AntiSymmetricMatrix(uint64_t n, std::shared_ptr<MemoryMapper> mapper)
        : SymmetricMatrix<T>(n, std::move(mapper), true) {}

    std::unique_ptr<PersistentObject> clone() const override {
        auto copy = std::make_unique<AntiSymmetricMatrix>(this->rows_, this->shared_mapper());
        copy->set_scalar(this->scalar_);
        return copy;
    }

    // The source's raw strictly upper triangle; the diagonal keeps the zeros of new storage.
    static std::unique_ptr<AntiSymmetricMatrix> from_triangular(const TriangularMatrix<double>& source,
                                                               const std::string& path) {
        auto result = std::make_unique<AntiSymmetricMatrix>(source.rows(), path);
        SymmetricMatrix<T>::copy_upper_triangle(source, *result, 1);
        return result;
    }
};

}  // namespace quorvane
