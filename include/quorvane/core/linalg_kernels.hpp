#pragma once
// Numeric kernels of the CPU compute device, over strided typed views of dense storage.
//
// The storage layer describes a matrix as it is stored and leaves every lazy field unapplied;
// the kernels read logical elements straight from that description and fold what they can
// into the BLAS call (transpose flag, alpha) instead of materialising the operand.
//
// Element rules (the same as the element reads of the storage classes, quorvane/lazy_scalar.hpp):
//   complex types: logical (i, j) = s * v, then conjugated when the conjugated flag is set;
//   real types:    logical (i, j) = Re(s) * v - Im(s) * 0.0 (the conjugated flag has no effect);
//   float16:       data holds raw binary16 patterns; products compute in float32 and round once.
// A scalar that factors out (a finite one) is applied once, to the product; any other is applied
// to each value as the operand is packed.
// Results are written as raw stored values at logical positions (the destination's transposed
// flag is honoured); the destination's own scalar factor is not applied.
#include <complex>
#include <cstdint>
#include <functional>

#include "quorvane/core/types.hpp"

namespace quorvane {
struct StorageView;
}

namespace quorvane::core::linalg {

// A read-only matrix operand exactly as stored: a storage view (quorvane/views.hpp) in the form
// BLAS reads, one leading dimension and a transposed flag.
struct MatrixOperand {
    const void* data = nullptr;  // element (0, 0) of the view, offsets already added
    DataType dtype = DataType::Unknown;
    uint64_t rows = 0;        // logical shape, after the transposed flag
    uint64_t cols = 0;
    uint64_t row_stride = 0;  // elements between consecutive stored rows (the stored column count)
    bool transposed = false;
    bool conjugated = false;
    std::complex<double> scalar{1.0, 0.0};
    // The view's judgement (StorageView::scalar_factors_out): the kernels may apply the scalar
    // to a product as BLAS's alpha; otherwise they read the operand's values with it applied.
    bool scalar_factors_out = true;

    // Refused with std::invalid_argument when the view has no element stride (bit storage) or
    // neither axis is contiguous.
    static MatrixOperand from_view(const StorageView& view);
    // From the fields a storage object keeps: its buffer start, the view in storage orientation,
    // the view offsets and the stored column count.
    static MatrixOperand from_storage(const void* buffer, DataType dtype, uint64_t view_rows, uint64_t view_cols,
                                      uint64_t stored_cols, uint64_t row_offset, uint64_t col_offset,
                                      bool transposed, bool conjugated, std::complex<double> scalar);
};

// Writable place where a result lands, valid only after the storage was made the object's own.
struct MatrixTarget {
    void* data = nullptr;  // element (0, 0) of the view, offsets already added
    uint64_t row_stride = 0;
    bool transposed = false;

    static MatrixTarget from_view(const StorageView& view);
};

// A result matrix: its final element type and logical shape, and how to reach its storage.
// `acquire` makes the storage unshared (copy-on-write) and returns where to write; a kernel
// calls it at most once, after checking operands and shapes, so a refused call leaves the
// destination untouched.
// Operand pointers must stay valid across it, which copy-on-write guarantees: unsharing gives
// the destination fresh storage and leaves the old buffer with its other owners.
struct MatrixOutput {
    DataType dtype = DataType::Unknown;
    uint64_t rows = 0;
    uint64_t cols = 0;
    std::function<MatrixTarget()> acquire;
};

// A result vector: contiguous elements once acquired.
struct VectorOutput {
    DataType dtype = DataType::Unknown;
    uint64_t size = 0;
    std::function<void*()> acquire;
};

// out = a · b. Element types: float16, float32, float64, complex float32, complex float64;
// a, b and out share one. Integer products are the exact integer kernel's, not this one's:
// any other type is refused (std::invalid_argument).
void gemm(const MatrixOperand& a, const MatrixOperand& b, const MatrixOutput& out);

// out = a⁻¹ by LU factorisation (float32, float64). Non-square: std::invalid_argument.
// Singular: std::runtime_error "Matrix is singular and cannot be inverted". The output may
// share memory with the operand.
void inverse(const MatrixOperand& a, const MatrixOutput& out);

// General eigenproblem (float32, float64 operands; complex values and right eigenvectors of
// the matching precision). Order and normalisation are LAPACK's geev: see docs/linalg.md.
void eig(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput& vectors);
void eigvals(const MatrixOperand& a, const VectorOutput& values);

// Symmetric eigenproblem reading only the triangle `uplo` ('L' or 'U') of the logical matrix;
// values ascending, orthonormal eigenvectors in the columns (float32, float64).
void eigh(const MatrixOperand& a, const VectorOutput& values, const MatrixOutput& vectors, char uplo);
void eigvalsh(const MatrixOperand& a, const VectorOutput& values, char uplo);

}  // namespace quorvane::core::linalg
