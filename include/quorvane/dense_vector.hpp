#pragma once
// Dense vectors over the core's storage, one class per element type: n elements back to back.
//
// The transposed flag only marks a row vector and never changes addressing. Elements are
// stored raw; the lazy scalar and the conjugated flag are applied by the virtual reads.
// Transposition is a view sharing the storage; scaling copies the storage and keeps the new
// scalar lazy; add_scalar materialises new storage. Every element write un-shares the storage
// first (ensure_unique), also a write that then fails its bounds check.
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quorvane/core/result_metadata.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/persistent_object.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/element_kernels.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/scalar_convert.hpp"
#include "quorvane/storage_copy.hpp"

namespace quorvane {

// Unconstrained so that it matches the declaration next to the core's DenseVector<bool>.
template <typename T>
class DenseVector;

namespace detail {

[[noreturn]] inline void throw_vector_index_out_of_bounds() { throw std::out_of_range("Index out of bounds"); }

[[noreturn]] inline void throw_complex_vector_as_double() {
    throw std::runtime_error("Complex vector does not support get_element_as_double; use get_element_as_complex");
}

// A vector of the source's class and length over `mapper`, carrying its seed and conjugated
// flag, with the given scalar and orientation. The temporary flag is left to the caller.
template <class Vector>
std::unique_ptr<Vector> derived_vector(const Vector& source, std::shared_ptr<MemoryMapper> mapper,
                                       std::complex<double> scalar, bool transposed) {
    auto result = std::make_unique<Vector>(source.size(), std::move(mapper));
    set_result_fields(*result, {.seed = source.get_seed(),
                                .scalar = scalar,
                                .transposed = transposed,
                                .conjugated = source.is_conjugated()});
    return result;
}

// Scaling of the vectors whose storage is copied: same orientation, fresh storage, lazy scalar.
template <class Vector>
std::unique_ptr<VectorBase> scaled_copy(const Vector& source, std::complex<double> scalar, const std::string& hint) {
    auto result = derived_vector(source, copied_storage(source, hint), scalar, source.is_transposed());
    carry_result_metadata(*result, {}, hint);
    return result;
}

}  // namespace detail

template <typename T>
class DenseVector final : public VectorBase {
    static_assert(DenseElement<T>, "DenseVector holds the thirteen numeric element types; bits are the core's");

public:
    using value_type = T;
    static constexpr DataType kDataType = element_data_type_v<T>;
    static constexpr uint64_t kElementBytes = sizeof(T);
    static_assert(storage_element_bytes(kDataType) == sizeof(T));

    static std::string storage_name() { return "vector_" + std::string(storage_suffix(kDataType)); }

    // New storage, reading as zeros; an empty backing file makes a temporary the core places.
    explicit DenseVector(uint64_t n, const std::string& backing_file = "") : VectorBase(n) {
        core::register_clone<DenseVector>();
        initialize_storage(core::checked_mul(n, kElementBytes), backing_file, storage_name(), kElementBytes,
                           MatrixType::Dense, kDataType, n, 1, 0, true);
    }

    // Attach to existing storage at `offset` of `backing_file`.
    DenseVector(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                std::complex<double> scalar, bool transposed)
        : VectorBase(n) {
        core::register_clone<DenseVector>();
        initialize_storage(core::checked_mul(n, kElementBytes), backing_file, "", kElementBytes, MatrixType::Dense,
                           kDataType, n, 1, offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }

    // Over existing storage; seed 0, scalar 1 and flags clear until the caller sets them.
    DenseVector(uint64_t n, std::shared_ptr<MemoryMapper> mapper)
        : VectorBase(n, std::move(mapper), MatrixType::Dense, kDataType) {
        core::register_clone<DenseVector>();
    }

    // Shares the storage; clone() is the copy with storage of its own.
    DenseVector(const DenseVector&) = default;

    // Writers call ensure_unique first and fetch the pointer afterwards.
    T* data() { return static_cast<T*>(require_mapper().get_data()); }
    const T* data() const { return static_cast<const T*>(require_mapper().get_data()); }

    T get(uint64_t i) const {
        if (i >= size_) detail::throw_vector_index_out_of_bounds();
        return data()[i];
    }

    void set(uint64_t i, T value) {
        ensure_unique();
        if (i >= size_) detail::throw_vector_index_out_of_bounds();
        data()[i] = value;
    }

    double get_element_as_double(uint64_t i) const override {
        if constexpr (ComplexElement<T>) {
            detail::throw_complex_vector_as_double();
        } else {
            return detail::scaled_real(scalar::to_complex_double(get(i)).real(), scalar_);
        }
    }

    std::complex<double> get_element_as_complex(uint64_t i) const override {
        return detail::scaled_complex(scalar::to_complex_double(get(i)), scalar_, conjugated_);
    }

    // A row vector of a column vector and back, over the same storage; the hint is unused.
    std::unique_ptr<VectorBase> transpose(const std::string&) const override {
        auto result = detail::derived_vector(*this, shared_mapper(), scalar_, !transposed_);
        result->set_temporary(temporary_);
        return result;
    }

    std::unique_ptr<VectorBase> multiply_scalar(std::complex<double> factor, const std::string& path) const override {
        if constexpr (!ComplexElement<T>) {
            throw std::runtime_error("Complex scalar multiplication not supported for real vector types");
        } else {
            return detail::scaled_copy(
                *this, detail::plain_product(scalar_, detail::factor_under_conjugation(factor, conjugated_)), path);
        }
    }
    std::unique_ptr<VectorBase> multiply_scalar(double factor, const std::string& path) const override {
        return detail::scaled_copy(*this, {scalar_.real() * factor, scalar_.imag() * factor}, path);
    }

    // A new vector holding v x scalar + x, scalar 1. Reads the raw values, so a complex
    // result carries the conjugated flag to read as the source's elements plus x.
    std::unique_ptr<VectorBase> add_scalar(double x, const std::string& path) const override {
        auto result = std::make_unique<DenseVector>(size_, path);
        const T* source = data();
        T* target = result->data();
        for (uint64_t i = 0; i < size_; ++i) target[i] = detail::shifted_element(source[i], scalar_, x);
        carry_result_metadata(*result,
                              {.seed = seed_,
                               .transposed = transposed_,
                               .conjugated = ComplexElement<T> ? std::optional<bool>(conjugated_) : std::nullopt},
                              path);
        return result;
    }
};

}  // namespace quorvane
