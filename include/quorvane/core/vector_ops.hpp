#pragma once
// Arithmetic and products of vectors. The value rules are written down in docs/vectors.md
// ("Arithmetic and products").
//
// Operands are read as their logical values (lazy scalar and conjugated flag applied) and are
// never written. Results are new storage written out: scalar 1, conjugated flag clear,
// temporary when the hint is empty, in the left operand's orientation. A unit vector is read
// at its active index only. Sums, differences and dot products need equal lengths, else
// std::invalid_argument "Dimension mismatch"; nothing broadcasts.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/core/cpu_features.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/views.hpp"

namespace quorvane::core {

// a + b and a - b: element type from promotion::resolve (bit with bit gives int32), values
// from the element-wise engine.
std::unique_ptr<VectorBase> add_vectors(const VectorBase& a, const VectorBase& b, const std::string& hint);
std::unique_ptr<VectorBase> subtract_vectors(const VectorBase& a, const VectorBase& b, const std::string& hint);

// v + x and v * x with a Python number x, under NumPy 2's rule for Python scalars:
// - an integer keeps an integer, float or complex vector's type (integers wrap around) and
//   must fit it, else std::overflow_error; a bit vector gives int64;
// - a float keeps a float or complex vector's type and gives float64 on integer and bit vectors;
// - a complex gives complex64 on float16 and float32 vectors, complex128 on the other real
//   types, and keeps a complex vector's type.
// x is first converted to the result type, as NumPy converts a weak scalar. A unit vector plus
// x is UnitVector::add_scalar; a unit vector times a real x stays a unit vector with the
// product scalar, times a complex x it becomes a dense complex128 vector.
std::unique_ptr<VectorBase> scalar_add_vector(const VectorBase& v, double x, const std::string& hint);
std::unique_ptr<VectorBase> scalar_add_vector(const VectorBase& v, int64_t x, const std::string& hint);
std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, double x, const std::string& hint);
std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, int64_t x, const std::string& hint);
std::unique_ptr<VectorBase> scalar_multiply_vector(const VectorBase& v, std::complex<double> x,
                                                   const std::string& hint);

// Sum of a[i] * b[i] in double (complex double), no implicit conjugation (numpy.dot of the
// logical arrays). Fixed blocks on the pool merged in order: the same bits for any worker
// count. dot_product refuses complex operands (std::invalid_argument); its float64 lanes run at
// `level` (AVX-512 F, AVX2 or plain C++; the same bits from each).
double dot_product(const VectorBase& a, const VectorBase& b, CpuLevel level = cpu_level());
std::complex<double> dot_product_complex(const VectorBase& a, const VectorBase& b);

// The n x m dense matrix a[i] * b[j], of promotion::resolve(OuterProduct)'s element type and
// computed in it (numpy.outer of the logical arrays converted to that type). Bit with bit
// gives a DenseMatrix<bool> of the ANDed bits whose scalar is the product of the operands'
// real scalar parts. Orientation flags are not looked at. A result whose byte count does not
// fit in 64 bits is std::overflow_error, before anything is allocated.
std::unique_ptr<MatrixBase> outer_product(const VectorBase& a, const VectorBase& b, const std::string& hint);

// The exact inner products of two vectors of one class: int32, int16 or bits.
enum class ExactDot { None, Int32, Int16, Bits };

// By element type: two dense vectors of int32, of int16 or of bits.
ExactDot exact_dot_kind(const VectorBase& a, const VectorBase& b) noexcept;

// Sum of the stored values a[i] * b[i] (scalars and flags ignored) in a 64-bit accumulator,
// checked at every step: std::overflow_error "Integer dot overflow: accumulator overflow".
// For bit pairs the count of positions set in both. Lengths must be equal, else
// std::out_of_range "Index out of bounds", raised before any element is read. Any other pair
// (exact_dot_kind None): std::invalid_argument.
int64_t exact_dot(const VectorBase& a, const VectorBase& b);

// A vector's values copied out into packed memory (NumPy's export), n elements of `type`:
// - Stored: the stored values of a strided vector as its own element type, or a bit vector's
//   stored bits as bytes 0 / 1 (type Bit), whatever the scalar;
// - Logical: the logical values (lazy scalar and conjugated flag applied, as the element reads
//   give them) as float32, float64, complex64 or complex128, read through the tile reader;
//   complex float parts are those values rounded once.
// The vector is described and pinned on construction, so a closed vector is refused before the
// caller allocates anything; read_into then runs on the calling thread alone and asks no
// interruption poll (a copy, short and bandwidth-bound, runs to its end).
class VectorValues {
public:
    enum class Values { Stored, Logical };
    VectorValues(const VectorBase& v, DataType type, Values values);
    uint64_t size() const noexcept { return view_.cols; }
    void read_into(void* dst) const;

private:
    StorageView view_;
    DataType type_;
    Values values_;
};

}  // namespace quorvane::core
