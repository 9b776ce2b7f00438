#pragma once
// The dense complex matrix with binary16 parts, stored as two planes: all R x C real parts
// row-major, then all imaginary parts in the same layout. Reads widen each half exactly to
// double; writes narrow each part from double to float and then to binary16, so a part is
// rounded twice.
//
// No constructor makes a window: the view is always the whole stored matrix, and the
// transposed flag only swaps the logical indices. Values are stored raw; the lazy scalar and
// the conjugated flag are applied by get_element_as_complex and folded in by add_scalar.
// Scaling copies the storage; transposition shares it unless given a path. Every element
// write un-shares the storage first (ensure_unique), also a write that then fails.
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quorvane/core/result_metadata.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/element_kernels.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/matrix_scalar.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/storage_copy.hpp"

namespace quorvane {

class ComplexFloat16Matrix final : public MatrixBase {
public:
    static constexpr uint64_t kHalfBytes = sizeof(float16_t);
    static constexpr uint64_t kElementBytes = 2 * kHalfBytes;  // one half in each plane

    static std::string storage_name() { return "dense_complex_float16"; }

    // New storage, reading as zeros; an empty backing file makes a temporary the core places.
    ComplexFloat16Matrix(uint64_t rows, uint64_t cols, const std::string& backing_file = "")
        : MatrixBase(rows, cols, MatrixType::Dense, DataType::ComplexFloat16) {
        core::register_clone<ComplexFloat16Matrix>();
        initialize_storage(rows * cols * kElementBytes, backing_file, storage_name(), kHalfBytes, MatrixType::Dense,
                           DataType::ComplexFloat16, rows, cols, 0, true);
    }
    explicit ComplexFloat16Matrix(uint64_t n, const std::string& backing_file = "")
        : ComplexFloat16Matrix(n, n, backing_file) {}

    // Attach to existing storage at `offset` of `backing_file`.
    ComplexFloat16Matrix(uint64_t rows, uint64_t cols, const std::string& backing_file, uint64_t offset,
                         uint64_t seed, std::complex<double> scalar, bool transposed)
        : MatrixBase(rows, cols, MatrixType::Dense, DataType::ComplexFloat16) {
        core::register_clone<ComplexFloat16Matrix>();
        initialize_storage(rows * cols * kElementBytes, backing_file, "", kHalfBytes, MatrixType::Dense,
                           DataType::ComplexFloat16, rows, cols, offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }
    ComplexFloat16Matrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                         std::complex<double> scalar, bool transposed)
        : ComplexFloat16Matrix(n, n, backing_file, offset, seed, scalar, transposed) {}

    // Over shared storage of both planes; seed 0, scalar 1, flags clear. Refuses storage too
    // small for the two planes.
    ComplexFloat16Matrix(uint64_t rows, uint64_t cols, std::shared_ptr<MemoryMapper> mapper)
        : MatrixBase(rows, cols, std::move(mapper), MatrixType::Dense, DataType::ComplexFloat16, 0, {1.0, 0.0}, false,
                     false) {
        core::register_clone<ComplexFloat16Matrix>();
        const uint64_t needed = core::required_storage_bytes(MatrixType::Dense, DataType::ComplexFloat16, rows, cols,
                                                             kHalfBytes);
        if (mapper_ && mapper_->size() < needed)
            throw std::invalid_argument("Shared storage of " + std::to_string(mapper_->size()) +
                                        " bytes is smaller than the " + std::to_string(needed) +
                                        " bytes of its two planes");
    }

    ComplexFloat16Matrix(const ComplexFloat16Matrix&) = default;

    // The real plane starts the buffer; the imaginary plane follows after R x C halves.
    float16_t* real_data() { return static_cast<float16_t*>(require_mapper().get_data()); }
    const float16_t* real_data() const { return static_cast<const float16_t*>(require_mapper().get_data()); }
    float16_t* imag_data() { return real_data() + plane_halves(); }
    const float16_t* imag_data() const { return real_data() + plane_halves(); }

    // Raw value at logical (i, j), both halves widened exactly.
    std::complex<double> get(uint64_t i, uint64_t j) const {
        const uint64_t k = half_index(i, j);
        const float16_t* real = real_data();
        return {widen(real[k]), widen(real[plane_halves() + k])};
    }

    void set(uint64_t i, uint64_t j, std::complex<double> value) {
        ensure_unique();
        const uint64_t k = half_index(i, j);
        float16_t* real = real_data();
        real[k] = float16_t(value.real());
        real[plane_halves() + k] = float16_t(value.imag());
    }

    // Every stored element of both planes, whatever the transposed flag; the scalar is left as it is.
    void fill(std::complex<double> value) {
        ensure_unique();
        const uint64_t count = plane_halves();
        ParallelFor(0, count, fill_kernel<float16_t>{real_data(), float16_t(value.real())});
        ParallelFor(0, count, fill_kernel<float16_t>{imag_data(), float16_t(value.imag())});
    }

    double get_element_as_double(uint64_t, uint64_t) const override { detail::refuse_complex_matrix_as_double(); }

    std::complex<double> get_element_as_complex(uint64_t i, uint64_t j) const override {
        return detail::scaled_complex(get(i, j), scalar_, conjugated_);
    }

    void set_element_as_double(uint64_t i, uint64_t j, double value) override { set(i, j, {value, 0.0}); }

    // Copies of the storage (placed by path) with the factor folded into the scalar.
    std::unique_ptr<MatrixBase> multiply_scalar(std::complex<double> factor, const std::string& path) const override {
        return scaled_copy(detail::plain_product(scalar_, detail::factor_under_conjugation(factor, conjugated_)), path);
    }
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override {
        return multiply_scalar(static_cast<double>(factor), path);
    }
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string& path) const override {
        return scaled_copy(detail::scaled_parts(scalar_, factor), path);
    }

    std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const override {
        return add_scalar(static_cast<double>(x), path);
    }
    // New storage holding v x scalar + x (in storage order), scalar 1; the orientation and
    // the conjugated flag are carried over, so the result reads as the source plus x.
    std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const override {
        auto result = std::make_unique<ComplexFloat16Matrix>(rows_, cols_, path);
        const uint64_t count = plane_halves();
        ParallelFor(0, count,
                    shift_kernel{real_data(), result->real_data(), count, scalar_, x});
        carry_result_metadata(*result, {.seed = seed_, .transposed = transposed_, .conjugated = conjugated_}, path);
        return result;
    }

    // With an empty path a view sharing the storage (and the temporary flag); with a path a
    // copy placed there.
    std::unique_ptr<MatrixBase> transpose(const std::string& path) const override {
        auto result = path.empty() ? std::make_unique<ComplexFloat16Matrix>(rows_, cols_, shared_mapper())
                                   : std::make_unique<ComplexFloat16Matrix>(rows_, cols_, detail::copied_storage(*this, path));
        result->set_transposed(!transposed_);
        result->set_scalar(scalar_);
        result->set_seed(seed_);
        result->set_conjugated(conjugated_);
        if (path.empty()) result->set_temporary(temporary_);
        return result;
    }

private:
    // Element k of both planes of the result from element k of the source's.
    struct shift_kernel {
        const float16_t* source;
        float16_t* result;
        uint64_t plane;
        std::complex<double> scalar;
        double x;

        void operator()(size_t k) const noexcept {
            const std::complex<double> v{widen(source[k]), widen(source[plane + k])};
            const std::complex<double> shifted = detail::shifted_element(v, scalar, x);
            result[k] = float16_t(shifted.real());
            result[plane + k] = float16_t(shifted.imag());
        }
    };

    static double widen(float16_t h) noexcept { return static_cast<double>(static_cast<float>(h)); }

    uint64_t plane_halves() const noexcept { return rows_ * cols_; }

    // Logical (i, j) to its index in either plane, bounds-checked.
    uint64_t half_index(uint64_t i, uint64_t j) const {
        if (i >= rows() || j >= cols()) throw std::out_of_range("Index out of bounds");
        return transposed_ ? j * cols_ + i : i * cols_ + j;
    }

    std::unique_ptr<MatrixBase> scaled_copy(std::complex<double> scalar, const std::string& path) const {
        auto result = std::make_unique<ComplexFloat16Matrix>(rows_, cols_, detail::copied_storage(*this, path));
        carry_result_metadata(
            *result, {.seed = seed_, .scalar = scalar, .transposed = transposed_, .conjugated = conjugated_}, path);
        return result;
    }
};

}  // namespace quorvane
