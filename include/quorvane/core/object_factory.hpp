#pragma once
// The one place that turns (shape, element type, structure) into a new matrix or vector object:
// the core makes every new result here, and only here names the storage classes it makes.
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane::core {

// What a new object's storage holds before its maker writes. Unset lets a temporary in RAM
// reuse freed memory without zeroing it; only for a maker that writes every element before the
// object is seen. Honoured for the dense classes whose stored bytes are all elements (every
// element type but bits); every other class and every file still starts as zeros.
enum class Contents { Zeros, Unset };

class ObjectFactory {
public:
    // A new matrix reading as zeros: the dense class of the element type (bit: the packed
    // DenseMatrix<bool>; complex float16: ComplexFloat16Matrix), or, for float64 and a square
    // shape, the diagonal, symmetric or antisymmetric class the structure names. Triangular and
    // identity give the dense class (a triangle takes its orientation and diagonal flag from
    // create_triangular, an identity has no values to write: create_identity). Every other
    // structure and element type also falls back to dense.
    // An empty hint makes a temporary the core places. DataType::Unknown (or any other code
    // without a matrix class): std::invalid_argument; a size past 64 bits: std::overflow_error.
    static std::unique_ptr<MatrixBase> create_matrix(uint64_t rows, uint64_t cols, DataType dtype,
                                                     MatrixType structure, const std::string& hint,
                                                     Contents contents = Contents::Zeros);

    // A new n x n triangular matrix of int32, float64 or bit (the bit class has no diagonal),
    // showing the lower triangle when `transposed`. Other element types: std::invalid_argument.
    static std::unique_ptr<MatrixBase> create_triangular(uint64_t n, DataType dtype, bool has_diagonal,
                                                         bool transposed, const std::string& hint);

    // A new rows x cols float64 identity, scalar 1.
    static std::unique_ptr<MatrixBase> create_identity(uint64_t rows, uint64_t cols, const std::string& hint);

    // A new dense vector of n zeros of the element type (bit: DenseVector<bool>; complex
    // float16: ComplexFloat16Vector).
    static std::unique_ptr<VectorBase> create_vector(uint64_t n, DataType dtype, const std::string& hint,
                                                     Contents contents = Contents::Zeros);

    // New zeroed, untransposed objects of the classes whose results are declared as the class
    // itself (the bit classes' operators and random bits, the K and Möbius matrices), so that
    // their makers keep that declaration and fill the words and packed rows through the class's
    // own accessors. An empty hint places the storage as a temporary's; the size is checked by
    // the class's constructor.
    static std::unique_ptr<DenseMatrix<bool>> create_bit_matrix(uint64_t rows, uint64_t cols, const std::string& hint);
    static std::unique_ptr<TriangularMatrix<bool>> create_bit_triangle(uint64_t n, const std::string& hint);
    static std::unique_ptr<TriangularMatrix<double>> create_float_triangle(uint64_t n, bool has_diagonal,
                                                                           const std::string& hint);
};

}  // namespace quorvane::core
