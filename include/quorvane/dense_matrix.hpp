#pragma once
// Row-major dense matrices over the core's storage, one class per element type.
//
// Elements are stored raw; the lazy scalar and the conjugated flag are applied only by the
// virtual reads get_element_as_double / get_element_as_complex. Scaling and transposition are
// views sharing the storage; add_scalar and bitwise_not materialise new storage, in parallel
// when the source is on plain storage. Every element write un-shares the storage first
// (ensure_unique), also a write that then fails its bounds check. Products, inverses and
// eigen-solvers of the float types run on the core's compute device.
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/element_kernels.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane {

// The element types the compute device inverts and solves eigenproblems for.
template <typename T>
concept LapackElement = std::is_same_v<T, float> || std::is_same_v<T, double>;

// ... and those it multiplies through this class (float16 in float32, rounded once).
template <typename T>
concept ProductElement = LapackElement<T> || std::is_same_v<T, float16_t>;

// Unconstrained so that the core's bit-packed DenseMatrix<bool> can specialise it.
template <typename T>
class DenseMatrix final : public MatrixBase {
    static_assert(DenseElement<T>, "DenseMatrix: not an element type");

public:
    using value_type = T;
    static constexpr DataType kDataType = element_data_type_v<T>;
    static constexpr uint64_t kElementBytes = sizeof(T);
    static_assert(storage_element_bytes(kDataType) == sizeof(T));

    static std::string storage_name() { return "dense_" + std::string(storage_suffix(kDataType)); }

    // New storage, reading as zeros; an empty backing file makes a temporary the core places.
    DenseMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file = "")
        : MatrixBase(rows, cols, MatrixType::Dense, kDataType) {
        core::register_clone<DenseMatrix>();
        initialize_storage(rows * cols * kElementBytes, backing_file, storage_name(), kElementBytes,
                           MatrixType::Dense, kDataType, rows, cols, 0, true);
    }
    explicit DenseMatrix(uint64_t n, const std::string& backing_file = "") : DenseMatrix(n, n, backing_file) {}

    // Attach to existing storage at `offset` of `backing_file`.
    DenseMatrix(uint64_t rows, uint64_t cols, const std::string& backing_file, uint64_t offset, uint64_t seed,
                std::complex<double> scalar, bool transposed)
        : MatrixBase(rows, cols, MatrixType::Dense, kDataType) {
        core::register_clone<DenseMatrix>();
        initialize_storage(rows * cols * kElementBytes, backing_file, "", kElementBytes, MatrixType::Dense, kDataType,
                           rows, cols, offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }
    DenseMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                std::complex<double> scalar, bool transposed)
        : DenseMatrix(n, n, backing_file, offset, seed, scalar, transposed) {}

    // A window over shared storage. View rows/columns and offsets are in storage orientation.
    DenseMatrix(uint64_t view_rows, uint64_t view_cols, std::shared_ptr<MemoryMapper> mapper, uint64_t stored_rows,
                uint64_t stored_cols, uint64_t row_offset, uint64_t col_offset, uint64_t seed,
                std::complex<double> scalar, bool transposed, bool conjugated, bool temporary)
        : MatrixBase(stored_rows, stored_cols, std::move(mapper), MatrixType::Dense, kDataType, seed, scalar,
                     transposed, temporary) {
        core::register_clone<DenseMatrix>();
        set_view(view_rows, view_cols, row_offset, col_offset);
        set_conjugated(conjugated);
    }

    // Shares the storage; clone() is the copy with storage of its own.
    DenseMatrix(const DenseMatrix&) = default;

    // The start of the stored matrix, not of the view. Writers call ensure_unique first and
    // fetch the pointer afterwards.
    T* data() { return static_cast<T*>(require_mapper().get_data()); }
    const T* data() const { return static_cast<const T*>(require_mapper().get_data()); }

    // Raw stored value at logical (i, j).
    T get(uint64_t i, uint64_t j) const {
        const uint64_t index = element_index(i, j);
        return data()[index];
    }

    void set(uint64_t i, uint64_t j, T value) {
        ensure_unique();
        const uint64_t index = element_index(i, j);
        data()[index] = value;
    }

    double get_element_as_double(uint64_t i, uint64_t j) const override {
        if constexpr (ComplexElement<T>) {
            throw std::runtime_error("Complex matrix does not support get_element_as_double; use get_element_as_complex");
        } else {
            return detail::scaled_real(scalar::to_complex_double(get(i, j)).real(), scalar_);
        }
    }

    std::complex<double> get_element_as_complex(uint64_t i, uint64_t j) const override {
        return detail::scaled_complex(scalar::to_complex_double(get(i, j)), scalar_, conjugated_);
    }

    // Also what a block written through MatrixBase::write_block, which this class keeps as it
    // is, does at each of its positions.
    void set_element_as_double(uint64_t i, uint64_t j, double value) override {
        set(i, j, scalar::from_double<T>(value));
    }

    // Raw value into every element of the view; the scalar is left as it is.
    void fill(T value) {
        ensure_unique();
        if (is_plain_storage()) {
            T* buffer = data();
            const uint64_t count = rows_ * cols_;
            if (count * kElementBytes >= kStreamingFillBytes && detail::has_streaming_store<T>) {
                ParallelFor(0, count, fill_kernel<T, true>{buffer, value});
                detail::stream_fence();  // for a loop that ran on this thread
            } else {
                ParallelFor(0, count, fill_kernel<T>{buffer, value});
            }
            return;
        }
        const uint64_t r = rows(), c = cols();
        for (uint64_t i = 0; i < r; ++i)
            for (uint64_t j = 0; j < c; ++j) set(i, j, value);
    }

    // Zeros, ones on the diagonal, scalar 1. Refused, with nothing changed, unless both the
    // stored matrix and the view are square; a view gets the identity within its window.
    void set_identity()
        requires FloatingElement<T>
    {
        if (rows_ != cols_ || rows() != cols()) throw std::invalid_argument("Identity requires a square matrix");
        fill(T{});
        T one;
        if constexpr (std::is_same_v<T, float16_t>) {
            one = float16_t(detail::float_to_half_bits(1.0f));
        } else {
            one = T(1);
        }
        const uint64_t n = rows();
        for (uint64_t i = 0; i < n; ++i) set(i, i, one);
        set_scalar({1.0, 0.0});
    }

    // Scaling and transposition: constant-time views over the same storage; the path is unused.
    std::unique_ptr<MatrixBase> multiply_scalar(std::complex<double> factor, const std::string&) const override {
        const double re = scalar_.real(), im = scalar_.imag();
        const std::complex<double> z = detail::factor_under_conjugation(factor, conjugated_);
        const double c = z.real(), d = z.imag();
        return make_view({re * c - im * d, im * c + re * d}, transposed_);
    }
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override {
        return multiply_scalar(static_cast<double>(factor), path);
    }
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string&) const override {
        return make_view({scalar_.real() * factor, scalar_.imag() * factor}, transposed_);
    }
    std::unique_ptr<MatrixBase> transpose(const std::string&) const override {
        return make_view(scalar_, !transposed_);
    }

    // A new matrix of the logical shape holding v x scalar + x, scalar 1. An unscaled integer
    // matrix shifted by an integer adds exactly, wrapping around at the type's width as NumPy's
    // integer arithmetic does; through a double, large values would round and out-of-range
    // ones saturate.
    std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const override {
        if constexpr (IntegerElement<T>) {
            if (detail::is_unit_scalar(scalar_)) {
                auto result = std::make_unique<DenseMatrix>(rows(), cols(), path);
                if (is_plain_storage()) {
                    ParallelFor(0, rows_ * cols_, wrapping_add_kernel<T>{data(), result->data(), x});
                } else {
                    map_elements(*result, [x](T v) { return wrapping_add_kernel<T>::add(v, x); });
                }
                carry_result_metadata(*result, {.seed = seed_, .scalar = std::complex<double>{1.0, 0.0}}, path);
                return result;
            }
        }
        return add_scalar(static_cast<double>(x), path);
    }
    std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const override {
        auto result = std::make_unique<DenseMatrix>(rows(), cols(), path);
        if (is_plain_storage()) {
            ParallelFor(0, rows_ * cols_, add_scalar_kernel<T>{data(), result->data(), scalar_, x});
        } else {
            const std::complex<double> s = scalar_;
            map_elements(*result, [s, x](T v) { return detail::shifted_element(v, s, x); });
        }
        carry_result_metadata(*result,
                              {.seed = seed_,
                               .scalar = std::complex<double>{1.0, 0.0},
                               .conjugated = ComplexElement<T> ? std::optional<bool>(conjugated_) : std::nullopt},
                              path);
        return result;
    }

    // Every stored bit inverted; the scalar is carried over, so the result reads scalar x ~v.
    std::unique_ptr<DenseMatrix> bitwise_not(const std::string& path) const
        requires IntegerElement<T>
    {
        auto result = std::make_unique<DenseMatrix>(rows(), cols(), path);
        if (is_plain_storage()) {
            ParallelFor(0, rows_ * cols_, bitwise_not_kernel<T>{data(), result->data()});
        } else {
            map_elements(*result, [](T v) { return static_cast<T>(~v); });
        }
        carry_result_metadata(*result, {.seed = seed_, .scalar = scalar_}, path);
        return result;
    }

    // Linear algebra on the compute device, which reads the operands as they are (view,
    // scalar, flags) and checks what is left unchecked here (squareness of the eigenproblems).
    // Results are made in their final shape before the device runs; if it throws, they die
    // with the exception.

    std::unique_ptr<DenseMatrix> multiply(const DenseMatrix& other, const std::string& path) const
        requires ProductElement<T>
    {
        if (has_view_offset() || other.has_view_offset())
            throw std::runtime_error("matmul on views with offsets is not supported; materialize with copy() first");
        if (cols() != other.rows()) throw std::invalid_argument("Dimension mismatch");
        auto result = std::make_unique<DenseMatrix>(rows(), other.cols(), path);
        core::ComputeContext::instance().matmul(*this, other, *result);
        return result;
    }

    std::unique_ptr<DenseMatrix> inverse(const std::string& path) const
        requires LapackElement<T>
    {
        check_invertible(has_view_offset());
        auto result = std::make_unique<DenseMatrix>(rows(), cols(), path);
        core::ComputeContext::instance().inverse(*this, *result);
        return result;
    }

    // `out` may be this matrix, a transposed view of it or share its storage.
    void inverse_to(DenseMatrix& out) const
        requires LapackElement<T>
    {
        check_invertible(has_view_offset() || out.has_view_offset());
        const uint64_t n = rows();
        if (out.rows() != n || out.cols() != n) throw std::runtime_error("Output matrix dimension mismatch");
        core::ComputeContext::instance().inverse(*this, out);
    }

    std::pair<std::unique_ptr<VectorBase>, std::unique_ptr<MatrixBase>> eig(const std::string& values_path,
                                                                            const std::string& vectors_path) const
        requires LapackElement<T>
    {
        auto values = std::make_unique<DenseVector<std::complex<T>>>(rows(), values_path);
        auto vectors = std::make_unique<DenseMatrix<std::complex<T>>>(rows(), cols(), vectors_path);
        core::ComputeContext::instance().eig(*this, *values, *vectors);
        return {std::move(values), std::move(vectors)};
    }

    std::unique_ptr<VectorBase> eigvals(const std::string& path) const
        requires LapackElement<T>
    {
        auto values = std::make_unique<DenseVector<std::complex<T>>>(rows(), path);
        core::ComputeContext::instance().eigvals(*this, *values);
        return values;
    }

    // Symmetric eigenproblems read the lower triangle of the logical matrix only.
    std::pair<std::unique_ptr<VectorBase>, std::unique_ptr<DenseMatrix>> eigh(const std::string& values_path,
                                                                              const std::string& vectors_path) const
        requires LapackElement<T>
    {
        auto values = std::make_unique<DenseVector<T>>(rows(), values_path);
        auto vectors = std::make_unique<DenseMatrix>(rows(), cols(), vectors_path);
        core::ComputeContext::instance().eigh(*this, *values, *vectors, 'L');
        return {std::move(values), std::move(vectors)};
    }

    std::unique_ptr<VectorBase> eigvalsh(const std::string& path) const
        requires LapackElement<T>
    {
        auto values = std::make_unique<DenseVector<T>>(rows(), path);
        core::ComputeContext::instance().eigvalsh(*this, *values, 'L');
        return values;
    }

private:
    // The refusals of inverse and inverse_to, in their order.
    void check_invertible(bool offset_view) const {
        if (offset_view)
            throw std::runtime_error("inverse on views with offsets is not supported; materialize with copy() first");
        if (rows() != cols()) throw std::runtime_error("Inverse requires a square matrix");
    }

    // Logical (i, j) to the buffer index; the caller has checked the bounds.
    uint64_t storage_index(uint64_t i, uint64_t j) const noexcept {
        const uint64_t r = (transposed_ ? j : i) + row_offset_;
        const uint64_t c = (transposed_ ? i : j) + col_offset_;
        return r * cols_ + c;
    }

    uint64_t element_index(uint64_t i, uint64_t j) const {
        if (i >= rows() || j >= cols()) throw std::out_of_range("Index out of bounds");
        return storage_index(i, j);
    }

    std::unique_ptr<DenseMatrix> make_view(std::complex<double> scalar, bool transposed) const {
        return std::make_unique<DenseMatrix>(view_rows_, view_cols_, shared_mapper(), rows_, cols_, row_offset_,
                                             col_offset_, seed_, scalar, transposed, conjugated_, temporary_);
    }

    // The sequential path for views: result (i, j) = op(raw source (i, j)), in logical order,
    // each store through the checked set.
    template <class Op>
    void map_elements(DenseMatrix& result, Op op) const {
        const uint64_t r = rows(), c = cols();
        for (uint64_t i = 0; i < r; ++i)
            for (uint64_t j = 0; j < c; ++j) result.set(i, j, op(get(i, j)));
    }
};

}  // namespace quorvane
