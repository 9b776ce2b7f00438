#pragma once
// Codes shared between the core library and the module. Their numeric values are part of
// the on-disk and Python-visible contract: never renumber.
#include <cstdint>

namespace quorvane {

enum class DataType : int {
    Unknown = 0,
    Bit = 1,
    Int32 = 2,
    Float64 = 3,
    Float16 = 4,
    Float32 = 5,
    Int16 = 6,
    ComplexFloat16 = 7,
    ComplexFloat32 = 8,
    ComplexFloat64 = 9,
    Int8 = 10,
    Int64 = 11,
    UInt8 = 12,
    UInt16 = 13,
    UInt32 = 14,
    UInt64 = 15,
};

inline constexpr bool is_complex(DataType t) noexcept {
    return t == DataType::ComplexFloat16 || t == DataType::ComplexFloat32 || t == DataType::ComplexFloat64;
}

enum class MatrixType : int {
    Triangular = 3,
    Dense = 4,
    Identity = 5,
    Diagonal = 7,
    UnitVector = 8,
    Symmetric = 9,
    AntiSymmetric = 10,
};

// Which compute backend the core should prefer for the operations it can offload.
enum class BackendPreference : int {
    Auto = 0,
    Cpu = 1,
    Gpu = 2,
};

namespace promotion {
enum class BinaryOp : std::uint8_t {
    Add = 0,
    Subtract = 1,
    ElementwiseMultiply = 2,
    ElementwiseDivide = 3,
    MatrixProduct = 4,
    MatrixVector = 5,
    VectorMatrix = 6,
    OuterProduct = 7,
};
}  // namespace promotion

}  // namespace quorvane
