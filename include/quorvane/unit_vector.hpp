#pragma once
// One-hot float64 vectors: a length and an active index, no element storage. The element at
// the active index is the real part of the lazy scalar, every other element is 0.
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/kernels/element_kernels.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane {

class UnitVector final : public VectorBase {
public:
    // The active index doubles as the seed. Refused when it lies outside the vector.
    UnitVector(uint64_t n, uint64_t active_index, const std::string& backing_file = "")
        : UnitVector(n, active_index, backing_file, CarriedIndex{}) {
        if (active_index >= n) throw std::out_of_range("Active index out of bounds");
    }

    // Reopens a saved unit vector as it was recorded: nothing is checked and the seed is the
    // given one. An active index of n or more is kept and every element then reads 0.
    UnitVector(uint64_t n, uint64_t active_index, const std::string& backing_file, uint64_t offset, uint64_t seed,
               std::complex<double> scalar, bool transposed)
        : VectorBase(n, 0, backing_file, offset, seed, scalar, transposed, MatrixType::UnitVector, DataType::Float64),
          active_index_(active_index) {
        core::register_clone<UnitVector>();
    }

    UnitVector(const UnitVector&) = default;

    uint64_t get_active_index() const noexcept { return active_index_; }

    // The value at the active index. Neither the imaginary part of the scalar nor the
    // conjugated flag takes part.
    double active_value() const noexcept { return scalar_.real(); }
    double get_element_as_double(uint64_t i) const override {
        if (i >= size_) detail::throw_vector_index_out_of_bounds();
        return i == active_index_ ? active_value() : 0.0;
    }

    std::unique_ptr<VectorBase> transpose(const std::string& path) const override {
        auto result = derived(path);
        result->set_scalar(scalar_);
        result->set_transposed(!transposed_);
        result->set_conjugated(conjugated_);
        return result;
    }

    std::unique_ptr<VectorBase> multiply_scalar(double factor, const std::string& path) const override {
        auto result = derived(path);
        result->set_scalar({scalar_.real() * factor, scalar_.imag() * factor});
        result->set_transposed(transposed_);
        result->set_conjugated(conjugated_);
        return result;
    }
    using VectorBase::multiply_scalar;

    // The dense float64 vector of x everywhere and re(scalar) + x at the active index, in the
    // source's orientation; scalar, seed and temporary flag stay as a new vector has them.
    std::unique_ptr<VectorBase> add_scalar(double x, const std::string& path) const override {
        // Every element is written below: no zeros needed first.
        std::unique_ptr<VectorBase> result =
            core::ObjectFactory::create_vector(size_, DataType::Float64, path, core::Contents::Unset);
        auto* values = static_cast<double*>(result->require_mapper().get_data());
        ParallelFor(0, size_, fill_kernel<double>{values, x});
        if (active_index_ < size_) values[active_index_] = scalar_.real() + x;
        if (transposed_) result->set_transposed(true);
        return result;
    }

private:
    struct CarriedIndex {};

    // New storage at `backing_file` (a temporary when empty) holding the active index as given,
    // which is also the seed.
    UnitVector(uint64_t n, uint64_t active_index, const std::string& backing_file, CarriedIndex)
        : VectorBase(n, 0, backing_file, "unit_vector", MatrixType::UnitVector, DataType::Float64),
          active_index_(active_index) {
        core::register_clone<UnitVector>();
        set_seed(active_index);
    }

    // A new unit vector of this length and active index. A reopened vector may hold an index
    // outside itself (it reads 0 everywhere); its transposes and multiples keep that index
    // instead of being refused by the checking constructor.
    std::unique_ptr<UnitVector> derived(const std::string& path) const {
        return std::unique_ptr<UnitVector>(new UnitVector(size_, active_index_, path, CarriedIndex{}));
    }

    uint64_t active_index_;
};

}  // namespace quorvane
