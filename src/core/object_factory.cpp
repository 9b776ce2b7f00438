/*
 * Builds matrices and vectors by element type and structure and returns them through base-class
 * pointers. create_matrix sends square Float64 diagonal, symmetric and antisymmetric requests to
 * their packed classes, and sends everything else to dense storage picked per element type by
 * visit_element_type. create_triangular picks a class by element type and then sets transposition
 * on the result. The dense makers and create_vector open an UnzeroedStorageScope when the caller
 * promises to write every element. Temporary RAM storage made on this thread during that
 * constructor call may then reuse recycled pages without clearing them.
 */
#include "quorvane/core/object_factory.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/complex_half_vector.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

namespace quorvane::core {

namespace {

// Dense storage of every element type but bits holds nothing besides its elements, so a maker
// that writes every element leaves no stale byte behind; a bit row's padding would stay stale.
bool may_skip_zeroing(Contents contents, DataType dtype) { return contents == Contents::Unset && dtype != DataType::Bit; }

// The byte count from required_storage_bytes is discarded. Only its checked arithmetic matters
// here.
std::unique_ptr<MatrixBase> create_dense(uint64_t rows, uint64_t cols, DataType dtype, const std::string& hint) {
    return visit_element_type(dtype, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<MatrixBase> {
        // The constructors take rows x cols x width on trust: refuse a wrapped size first.
        required_storage_bytes(MatrixType::Dense, dtype, rows, cols, 1);
        // Complex half elements live in two planes of halves, so they get their own class rather
        // than DenseMatrix<T>.
        if constexpr (std::is_same_v<T, complex_float16_planes>) {
            return std::make_unique<ComplexFloat16Matrix>(rows, cols, hint);
        } else {
            return std::make_unique<DenseMatrix<T>>(rows, cols, hint);
        }
    });
}

}  // namespace

// The packed shortcuts apply only when the element type is Float64 and rows equal cols. A 3x4
// diagonal request, an Int32 symmetric one, or a Triangular or Identity structure all fall through
// to dense storage. These shortcuts return before the scope opens, so packed storage always starts
// zeroed.
std::unique_ptr<MatrixBase> ObjectFactory::create_matrix(uint64_t rows, uint64_t cols, DataType dtype,
                                                         MatrixType structure, const std::string& hint,
                                                         Contents contents) {
    if (dtype == DataType::Float64 && rows == cols) {
        if (structure == MatrixType::Diagonal) return std::make_unique<DiagonalMatrix<double>>(rows, hint);
        if (structure == MatrixType::Symmetric) return std::make_unique<SymmetricMatrix<double>>(rows, hint, false);
        if (structure == MatrixType::AntiSymmetric) return std::make_unique<AntiSymmetricMatrix<double>>(rows, hint);
    }
    // The scope stays open until the return completes, covering the constructors inside
    // create_dense. Its destructor restores the thread's counter.
    const UnzeroedStorageScope written_by_maker(may_skip_zeroing(contents, dtype));
    return create_dense(rows, cols, dtype, hint);
}

// Only Bit, Int32 and Float64 have triangular classes; any other element type throws with its
// numeric code. No unzeroed scope is opened here, so triangular storage starts zeroed.
std::unique_ptr<MatrixBase> ObjectFactory::create_triangular(uint64_t n, DataType dtype, bool has_diagonal,
                                                             bool transposed, const std::string& hint) {
    std::unique_ptr<MatrixBase> result;
    if (dtype == DataType::Bit) {
        if (has_diagonal) throw std::invalid_argument("A triangular bit matrix has no diagonal");
        result = create_bit_triangle(n, hint);
    } else if (dtype == DataType::Int32) {
        result = std::make_unique<TriangularMatrix<int32_t>>(n, hint, has_diagonal);
    } else if (dtype == DataType::Float64) {
        result = create_float_triangle(n, has_diagonal, hint);
    } else {
        throw std::invalid_argument("No triangular matrix class for element type code " +
                                    std::to_string(static_cast<int>(dtype)));
    }
    // Transposition is set after construction, so it applies the same way to whichever class was
    // chosen.
    result->set_transposed(transposed);
    return result;
}

// The identity is always double-valued and may be non-square. required_storage_bytes gives it zero
// bytes.
std::unique_ptr<MatrixBase> ObjectFactory::create_identity(uint64_t rows, uint64_t cols, const std::string& hint) {
    return std::make_unique<IdentityMatrix<double>>(rows, cols, hint);
}

// The same zeroing rule as create_matrix applies here: a Bit vector never skips zeroing, whatever
// the caller passes.
std::unique_ptr<VectorBase> ObjectFactory::create_vector(uint64_t n, DataType dtype, const std::string& hint,
                                                         Contents contents) {
    const UnzeroedStorageScope written_by_maker(may_skip_zeroing(contents, dtype));
    return visit_element_type(dtype, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<VectorBase> {
        if constexpr (std::is_same_v<T, complex_float16_planes>) return std::make_unique<ComplexFloat16Vector>(n, hint);
        else return std::make_unique<DenseVector<T>>(n, hint);
    });
}

std::unique_ptr<DenseMatrix<bool>> ObjectFactory::create_bit_matrix(uint64_t rows, uint64_t cols,
                                                                   const std::string& hint) {
    return std::make_unique<DenseMatrix<bool>>(rows, cols, hint);
}

// create_triangular also uses this maker and create_float_triangle, so changing either one changes
// that path too.
std::unique_ptr<TriangularMatrix<bool>> ObjectFactory::create_bit_triangle(uint64_t n, const std::string& hint) {
    return std::make_unique<TriangularMatrix<bool>>(n, hint);
}

std::unique_ptr<TriangularMatrix<double>> ObjectFactory::create_float_triangle(uint64_t n, bool has_diagonal,
                                                                               const std::string& hint) {
    return std::make_unique<TriangularMatrix<double>>(n, hint, has_diagonal);
}

}  // namespace quorvane::core
