#pragma once
// Upper triangular n x n matrices of int32 or float64, with or without the diagonal, in the
// packed rows of TriangularMatrixBase. The transposed flag only chooses which triangle is
// shown: the stored upper triangle, or its mirror below the diagonal. (The bit-packed
// TriangularMatrix<bool> is the core's, in quorvane/core/bit_containers.hpp.)
//
// Elements are stored raw. The lazy scalar is applied by the virtual reads and by add_scalar,
// and only its real part scales a real read. transpose and multiply_scalar with an empty path
// share the storage; every element write un-shares it first (ensure_unique), also a write
// that then fails.
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvane/core/result_metadata.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/triangular_matrix_base.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/matrix_scalar.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane {

// Unconstrained, as declared beside the core's TriangularMatrix<bool>.
template <typename T>
class TriangularMatrix final : public TriangularMatrixBase {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, double>,
                  "TriangularMatrix: int32 and float64 here; the bit matrix is the core's");

public:
    using value_type = T;
    static constexpr DataType kDataType = element_data_type_v<T>;
    static constexpr uint64_t kElementBits = sizeof(T) * 8;
    // Rows start on 64-bit boundaries, so storage is attached and addressed in 8-byte units
    // whatever the element width.
    static constexpr uint64_t kRowAlignmentBits = 64;
    static constexpr uint64_t kStorageElementBytes = 8;

    static std::string storage_name() { return "triangular_" + std::string(storage_suffix(kDataType)); }

    // New storage, reading as zeros; an empty backing file makes a temporary the core places.
    explicit TriangularMatrix(uint64_t n, const std::string& backing_file = "", bool has_diagonal = false)
        : TriangularMatrixBase(n, MatrixType::Triangular, kDataType) {
        core::register_clone<TriangularMatrix>();
        has_diagonal_ = has_diagonal;
        const uint64_t bytes = calculate_triangular_offsets(kElementBits, kRowAlignmentBits);
        initialize_storage(bytes, backing_file, storage_name(), kStorageElementBytes, MatrixType::Triangular,
                           kDataType, n, n, 0, true);
    }

    // Attach to existing storage at `offset` of `backing_file`.
    TriangularMatrix(uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed,
                     std::complex<double> scalar, bool transposed, bool has_diagonal)
        : TriangularMatrixBase(n, MatrixType::Triangular, kDataType) {
        core::register_clone<TriangularMatrix>();
        has_diagonal_ = has_diagonal;
        const uint64_t bytes = calculate_triangular_offsets(kElementBits, kRowAlignmentBits);
        initialize_storage(bytes, backing_file, "", kStorageElementBytes, MatrixType::Triangular, kDataType, n, n,
                           offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }

    // Over shared storage of the same packing; seed 0, scalar 1, flags clear for the caller to set.
    TriangularMatrix(uint64_t n, std::shared_ptr<MemoryMapper> mapper, bool has_diagonal)
        : TriangularMatrixBase(n, std::move(mapper), MatrixType::Triangular, kDataType, 0, {1.0, 0.0}, false, false) {
        core::register_clone<TriangularMatrix>();
        has_diagonal_ = has_diagonal;
        require_mapper_holds(calculate_triangular_offsets(kElementBits, kRowAlignmentBits));
    }

    // Shares the storage; clone() is the copy with storage of its own.
    TriangularMatrix(const TriangularMatrix&) = default;

    // The start of the element buffer; rows lie at get_row_offset bytes into it.
    T* data() { return static_cast<T*>(require_mapper().get_data()); }
    const T* data() const { return static_cast<const T*>(require_mapper().get_data()); }

    // 0 at once for a position outside the shown triangle, with no bounds check; inside it,
    // an index past n is out of range.
    T get(uint64_t i, uint64_t j) const {
        const StoredPosition at = stored_position(i, j);
        if (!in_stored_triangle(at)) return T{0};
        if (at.col >= rows_) throw std::out_of_range("Index out of bounds");
        return *element(data(), at);
    }

    // Refuses any position outside the shown triangle (also with 0 and also out of range),
    // then checks the bounds.
    void set(uint64_t i, uint64_t j, T value) {
        ensure_unique();
        const StoredPosition at = stored_position(i, j);
        if (!in_stored_triangle(at)) throw std::invalid_argument(outside_triangle_message());
        if (at.col >= rows_) throw std::out_of_range("Index out of bounds");
        *element(data(), at) = value;
    }

    double get_element_as_double(uint64_t i, uint64_t j) const override {
        return detail::structured_real(static_cast<double>(get(i, j)), scalar_);
    }
    std::complex<double> get_element_as_complex(uint64_t i, uint64_t j) const override {
        return detail::structured_complex(static_cast<double>(get(i, j)), scalar_);
    }
    void set_element_as_double(uint64_t i, uint64_t j, double value) override {
        set(i, j, scalar::from_double<T>(value));
    }

    using MatrixBase::multiply_scalar;
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t factor, const std::string& path) const override {
        return multiply_scalar(static_cast<double>(factor), path);
    }
    // With an empty path a temporary view sharing the storage; with a path a copy of the
    // packed bytes there. Either way the factor goes into the lazy scalar.
    std::unique_ptr<MatrixBase> multiply_scalar(double factor, const std::string& path) const override {
        std::unique_ptr<TriangularMatrix> result;
        if (path.empty()) {
            result = std::make_unique<TriangularMatrix>(rows_, shared_mapper(), has_diagonal_);
        } else {
            result = std::make_unique<TriangularMatrix>(rows_, path, has_diagonal_);
            const MemoryMapper& source = require_mapper();
            MemoryMapper& target = result->require_mapper();
            if (target.size() < source.size())
                throw std::logic_error("Triangular copy target is smaller than its source");
            core::copy_storage_bytes(static_cast<std::byte*>(target.get_data()),
                                     static_cast<const std::byte*>(source.get_data()), source.size());
        }
        carry_result_metadata(*result,
                              {.seed = seed_, .scalar = detail::scaled_parts(scalar_, factor), .transposed = transposed_},
                              path);
        return result;
    }

    std::unique_ptr<MatrixBase> add_scalar(int64_t x, const std::string& path) const override {
        return add_scalar(static_cast<double>(x), path);
    }
    // A dense n x n matrix of the values as read (scalar applied, logical orientation) plus x;
    // positions outside the triangle become x.
    std::unique_ptr<MatrixBase> add_scalar(double x, const std::string& path) const override {
        const uint64_t n = rows_;
        auto result = std::make_unique<DenseMatrix<T>>(n, n, path);
        T* target = result->data();
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < n; ++j)
                target[i * n + j] = scalar::from_double<T>(TriangularMatrix::get_element_as_double(i, j) + x);
        carry_result_metadata(*result, {}, path);
        return result;
    }

    // A view over the same storage showing the other triangle; the path is unused.
    std::unique_ptr<MatrixBase> transpose(const std::string&) const override {
        auto result = std::make_unique<TriangularMatrix>(rows_, shared_mapper(), has_diagonal_);
        result->set_transposed(!transposed_);
        result->set_scalar(scalar_);
        result->set_seed(seed_);
        result->set_conjugated(conjugated_);
        return result;
    }

    // Every stored element complemented (int32 as a 32-bit word, float64 as its 64-bit
    // pattern); padding stays zero. Takes the scalar and orientation, so it reads as the
    // element-wise complement of the matrix as seen.
    std::unique_ptr<TriangularMatrix> bitwise_not(const std::string& path) const {
        using Word = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        const uint64_t n = rows_;
        auto result = std::make_unique<TriangularMatrix>(n, path, has_diagonal_);
        const std::byte* source = static_cast<const std::byte*>(require_mapper().get_data());
        std::byte* target = static_cast<std::byte*>(result->require_mapper().get_data());
        const uint64_t skip = has_diagonal_ ? 0 : 1;
        for (uint64_t r = 0; r < n; ++r) {
            const uint64_t length = n - r - skip;
            if (length == 0) continue;
            // Both through the source's table: the packing is the same function of n and has_diagonal.
            const Word* from = reinterpret_cast<const Word*>(source + row_offsets_[r]);
            Word* to = reinterpret_cast<Word*>(target + row_offsets_[r]);
            for (uint64_t k = 0; k < length; ++k) to[k] = static_cast<Word>(~from[k]);
        }
        result->set_scalar(scalar_);
        result->set_transposed(transposed_);
        return result;
    }

    // A triangular matrix stored in this packing is never inverted here, whatever its
    // diagonal: the call always fails.
    std::unique_ptr<TriangularMatrix> inverse(const std::string&) const
        requires std::is_same_v<T, double>
    {
        throw std::runtime_error("Strictly upper triangular matrices are singular (not invertible).");
    }

private:
    struct StoredPosition {
        uint64_t row, col;
    };

    StoredPosition stored_position(uint64_t i, uint64_t j) const noexcept {
        return transposed_ ? StoredPosition{j, i} : StoredPosition{i, j};
    }
    // col >= row + s, written so that no index wraps around.
    bool in_stored_triangle(StoredPosition at) const noexcept {
        return at.col >= at.row && at.col - at.row >= (has_diagonal_ ? 0u : 1u);
    }
    const char* outside_triangle_message() const noexcept {
        static constexpr const char* kMessages[2][2] = {
            {"Strictly upper triangular", "Upper triangular"},
            {"Strictly lower triangular (transposed)", "Lower triangular (transposed)"}};
        return kMessages[transposed_ ? 1 : 0][has_diagonal_ ? 1 : 0];
    }

    // The caller has checked that `at` is in the stored triangle and inside n.
    template <class Element>
    Element* element(Element* buffer, StoredPosition at) const noexcept {
        using Byte = std::conditional_t<std::is_const_v<Element>, const std::byte, std::byte>;
        const uint64_t offset = row_offsets_[at.row] + (at.col - at.row - (has_diagonal_ ? 0 : 1)) * sizeof(T);
        return reinterpret_cast<Element*>(reinterpret_cast<Byte*>(buffer) + offset);
    }
};

}  // namespace quorvane
