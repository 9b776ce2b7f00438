/*
 * Maps a runtime element-type code to a compile-time type tag and calls f with it, returning what
 * f returns. Because the return type is deduced through decltype(auto) from every branch, f must
 * yield the same type for each of the thirteen element types. Any other code reaches the throw
 * rather than calling f.
 */
#pragma once
// Stand-in until the element table's visit_element_type lands: calls f(std::type_identity<T>{})
// for the thirteen strided element types; std::invalid_argument for any other code.
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "quorvane/core/types.hpp"
#include "quorvane/float16.hpp"

namespace quorvane::core::detail {

template <class F>
decltype(auto) visit_strided_element(DataType t, F&& f) {
    switch (t) {
        case DataType::Int8: return f(std::type_identity<int8_t>{});
        case DataType::UInt8: return f(std::type_identity<uint8_t>{});
        case DataType::Int16: return f(std::type_identity<int16_t>{});
        case DataType::UInt16: return f(std::type_identity<uint16_t>{});
        case DataType::Int32: return f(std::type_identity<int32_t>{});
        case DataType::UInt32: return f(std::type_identity<uint32_t>{});
        case DataType::Int64: return f(std::type_identity<int64_t>{});
        case DataType::UInt64: return f(std::type_identity<uint64_t>{});
        // Half precision maps to the library's own float16_t, not to a standard type.
        case DataType::Float16: return f(std::type_identity<float16_t>{});
        case DataType::Float32: return f(std::type_identity<float>{});
        case DataType::Float64: return f(std::type_identity<double>{});
        case DataType::ComplexFloat32: return f(std::type_identity<std::complex<float>>{});
        case DataType::ComplexFloat64: return f(std::type_identity<std::complex<double>>{});
        default: break;
    }
    // The message carries the enum's integer value, since there is no name for an unlisted code.
    throw std::invalid_argument("Unsupported element type code " + std::to_string(static_cast<int>(t)));
}

}  // namespace quorvane::core::detail
