#pragma once
// The thirteen element types of the typed dense containers and their type codes. Storage
// names and widths follow from the code (storage_suffix, storage_element_bytes).
#include <complex>
#include <cstdint>
#include <type_traits>

#include "quorvane/core/types.hpp"
#include "quorvane/float16.hpp"

namespace quorvane {

namespace detail {

template <typename T>
struct element_type_code {
    static constexpr DataType value = DataType::Unknown;
};
template <> struct element_type_code<int8_t> { static constexpr DataType value = DataType::Int8; };
template <> struct element_type_code<uint8_t> { static constexpr DataType value = DataType::UInt8; };
template <> struct element_type_code<int16_t> { static constexpr DataType value = DataType::Int16; };
template <> struct element_type_code<uint16_t> { static constexpr DataType value = DataType::UInt16; };
template <> struct element_type_code<int32_t> { static constexpr DataType value = DataType::Int32; };
template <> struct element_type_code<uint32_t> { static constexpr DataType value = DataType::UInt32; };
template <> struct element_type_code<int64_t> { static constexpr DataType value = DataType::Int64; };
template <> struct element_type_code<uint64_t> { static constexpr DataType value = DataType::UInt64; };
template <> struct element_type_code<float16_t> { static constexpr DataType value = DataType::Float16; };
template <> struct element_type_code<float> { static constexpr DataType value = DataType::Float32; };
template <> struct element_type_code<double> { static constexpr DataType value = DataType::Float64; };
template <> struct element_type_code<std::complex<float>> { static constexpr DataType value = DataType::ComplexFloat32; };
template <> struct element_type_code<std::complex<double>> { static constexpr DataType value = DataType::ComplexFloat64; };

}  // namespace detail

// DataType::Unknown for anything that is not an element type of the dense containers.
template <typename T>
inline constexpr DataType element_data_type_v = detail::element_type_code<T>::value;

template <typename T>
concept DenseElement = element_data_type_v<T> != DataType::Unknown;

// The eight integer element types: the ones with bitwise inversion.
template <typename T>
concept IntegerElement = DenseElement<T> && std::is_integral_v<T>;

template <typename T>
concept ComplexElement = std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>;

// The element types that have an identity matrix: the floating-point ones.
template <typename T>
concept FloatingElement =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, float16_t> || ComplexElement<T>;

}  // namespace quorvane
