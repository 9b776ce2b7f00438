#pragma once
// Complex vectors of half-precision parts, kept as two planes of n binary16 values: the real
// parts, then the imaginary parts. Elements are read as complex doubles and written back
// rounded twice per part (double to float, float to binary16).
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quorvane/core/result_metadata.hpp"
#include "quorvane/core/persistent_object.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/element_kernels.hpp"
#include "quorvane/lazy_scalar.hpp"

namespace quorvane {

class ComplexFloat16Vector final : public VectorBase {
public:
    static constexpr uint64_t kElementBytes = 4;  // both parts; the core is told the width of one half
    static constexpr uint64_t kHalfBytes = 2;

    // New storage, reading as zeros; an empty backing file makes a temporary the core places.
    explicit ComplexFloat16Vector(uint64_t n, const std::string& backing_file = "") : VectorBase(n) {
        core::register_clone<ComplexFloat16Vector>();
        initialize_storage(core::checked_mul(n, kElementBytes), backing_file, "vector_complex_float16", kHalfBytes,
                           MatrixType::Dense, DataType::ComplexFloat16, n, 1, 0, true);
    }

    // Attach to existing storage at `offset` of `backing_file`.
    ComplexFloat16Vector(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                         std::complex<double> scalar, bool transposed)
        : VectorBase(n) {
        core::register_clone<ComplexFloat16Vector>();
        initialize_storage(core::checked_mul(n, kElementBytes), backing_file, "", kHalfBytes, MatrixType::Dense,
                           DataType::ComplexFloat16, n, 1, offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }

    // Over existing storage; seed 0, scalar 1 and flags clear until the caller sets them.
    ComplexFloat16Vector(uint64_t n, std::shared_ptr<MemoryMapper> mapper)
        : VectorBase(n, std::move(mapper), MatrixType::Dense, DataType::ComplexFloat16) {
        core::register_clone<ComplexFloat16Vector>();
    }

    // Shares the storage; clone() is the copy with storage of its own.
    ComplexFloat16Vector(const ComplexFloat16Vector&) = default;

    // Plane starts. Writers call ensure_unique first and fetch the pointers afterwards.
    float16_t* real_data() { return static_cast<float16_t*>(require_mapper().get_data()); }
    const float16_t* real_data() const { return static_cast<const float16_t*>(require_mapper().get_data()); }
    float16_t* imag_data() { return real_data() + size_; }
    const float16_t* imag_data() const { return real_data() + size_; }

    // Raw element, both parts widened exactly.
    std::complex<double> get(uint64_t i) const {
        if (i >= size_) detail::throw_vector_index_out_of_bounds();
        const float16_t* halves = real_data();
        return {static_cast<float>(halves[i]), static_cast<float>(halves[size_ + i])};
    }

    void set(uint64_t i, std::complex<double> value) {
        ensure_unique();
        if (i >= size_) detail::throw_vector_index_out_of_bounds();
        float16_t* halves = real_data();
        halves[i] = float16_t(value.real());
        halves[size_ + i] = float16_t(value.imag());
    }

    double get_element_as_double(uint64_t) const override { detail::throw_complex_vector_as_double(); }

    std::complex<double> get_element_as_complex(uint64_t i) const override {
        return detail::scaled_complex(get(i), scalar_, conjugated_);
    }

    // With an empty hint a view over the same storage; with a hint a copy placed there.
    std::unique_ptr<VectorBase> transpose(const std::string& path) const override {
        if (!path.empty()) return detail::derived_vector(*this, detail::copied_storage(*this, path), scalar_, !transposed_);
        auto result = detail::derived_vector(*this, shared_mapper(), scalar_, !transposed_);
        result->set_temporary(temporary_);
        return result;
    }

    std::unique_ptr<VectorBase> multiply_scalar(std::complex<double> factor, const std::string& path) const override {
        return detail::scaled_copy(*this, detail::plain_product(scalar_, detail::factor_under_conjugation(factor, conjugated_)),
                                   path);
    }
    std::unique_ptr<VectorBase> multiply_scalar(double factor, const std::string& path) const override {
        return detail::scaled_copy(*this, {scalar_.real() * factor, scalar_.imag() * factor}, path);
    }

    // A new vector holding v x scalar + x, scalar 1, carrying the conjugated flag so that it
    // reads as the source's elements plus x.
    std::unique_ptr<VectorBase> add_scalar(double x, const std::string& path) const override {
        auto result = std::make_unique<ComplexFloat16Vector>(size_, path);
        const float16_t* source = real_data();
        float16_t* target = result->real_data();
        for (uint64_t i = 0; i < size_; ++i) {
            const std::complex<double> v{static_cast<float>(source[i]), static_cast<float>(source[size_ + i])};
            const std::complex<double> shifted = detail::shifted_element(v, scalar_, x);
            target[i] = float16_t(shifted.real());
            target[size_ + i] = float16_t(shifted.imag());
        }
        carry_result_metadata(*result, {.seed = seed_, .transposed = transposed_, .conjugated = conjugated_}, path);
        return result;
    }
};

}  // namespace quorvane
