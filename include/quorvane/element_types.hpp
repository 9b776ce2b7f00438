#pragma once
// The one list of element types. Every per-type fact (code, names, widths, NumPy dtype, buffer
// format, kind) is written here once; instantiation lists, dispatch from a runtime DataType,
// NumPy and buffer tables and test type lists all derive from QUORVANE_ELEMENT_TYPES.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorvane/core/types.hpp"
#include "quorvane/float16.hpp"

namespace quorvane {

// The stored element of the complex half-precision classes: two binary16 planes, never an
// interleaved pair, so it has no typed dense container and no C++ value type of its own.
struct complex_float16_planes {};

enum class ElementKind : uint8_t { Bit, Integer, Float, Complex };

// The C++ complex value types, std::complex<float> and std::complex<double>: the compile-time
// side of ElementKind::Complex for the types a kernel computes in.
template <class T> inline constexpr bool is_complex_v = false;
template <class R> inline constexpr bool is_complex_v<std::complex<R>> = true;

// X(code, C++ type, name, storage suffix, stored bytes, NumPy dtype, buffer format, kind, signed,
//   compute type)
// - name: the dtype name Python sees (dtype_name, warning keys).
// - storage suffix and stored bytes: the typed dense containers' storage names and widths; empty
//   and 0 for the two types stored in their own layouts (bit words, half planes).
// - NumPy dtype: what an export produces (bit as bool, complex half widened to complex64).
// - buffer format: the buffer-protocol format of the dense classes; empty where none is exported.
// - compute type: what a float product or a solver computes in: half and single precision in
//   float32 (complex<float>), everything else in double (complex<double>), rounded once.
// Listed in the order of the dense containers (integers narrow to wide, then floats, complex),
// with the two special layouts last.
#define QUORVANE_DENSE_ELEMENT_TYPES(X)                                                                     \
    X(Int8, int8_t, "int8", "int8", 1, "int8", "b", Integer, true, double)                                  \
    X(UInt8, uint8_t, "uint8", "uint8", 1, "uint8", "B", Integer, false, double)                            \
    X(Int16, int16_t, "int16", "int16", 2, "int16", "h", Integer, true, double)                             \
    X(UInt16, uint16_t, "uint16", "uint16", 2, "uint16", "H", Integer, false, double)                       \
    X(Int32, int32_t, "int32", "int32", 4, "int32", "i", Integer, true, double)                             \
    X(UInt32, uint32_t, "uint32", "uint32", 4, "uint32", "I", Integer, false, double)                       \
    X(Int64, int64_t, "int64", "int64", 8, "int64", "q", Integer, true, double)                             \
    X(UInt64, uint64_t, "uint64", "uint64", 8, "uint64", "Q", Integer, false, double)                       \
    X(Float16, float16_t, "float16", "float16", 2, "float16", "e", Float, true, float)                      \
    X(Float32, float, "float32", "float32", 4, "float32", "f", Float, true, float)                          \
    X(Float64, double, "float64", "float", 8, "float64", "d", Float, true, double)                          \
    X(ComplexFloat32, std::complex<float>, "complex_float32", "complex_float32", 8, "complex64", "Zf",      \
      Complex, true, std::complex<float>)                                                                   \
    X(ComplexFloat64, std::complex<double>, "complex_float64", "complex_float64", 16, "complex128", "Zd",   \
      Complex, true, std::complex<double>)

#define QUORVANE_SPECIAL_ELEMENT_TYPES(X)                                                                   \
    X(Bit, bool, "bit", "", 0, "bool", "", Bit, false, double)                                              \
    X(ComplexFloat16, complex_float16_planes, "complex_float16", "", 0, "complex64", "",                    \
      Complex, true, std::complex<float>)

#define QUORVANE_ELEMENT_TYPES(X) QUORVANE_DENSE_ELEMENT_TYPES(X) QUORVANE_SPECIAL_ELEMENT_TYPES(X)

struct ElementInfo {
    DataType code;
    std::string_view name;
    std::string_view storage_suffix;
    uint64_t storage_bytes;
    std::string_view numpy_dtype;
    uint64_t numpy_itemsize;
    std::string_view buffer_format;
    ElementKind kind;
    bool is_signed;
    // Width of a value in bits, of each part for the complex types: 1 for a bit, 16 for
    // complex half (two binary16 parts). Promotion compares precisions by it.
    int component_bits;
};

namespace detail {

template <class T>
struct numpy_itemsize {
    static constexpr uint64_t value = sizeof(T);
};
template <> struct numpy_itemsize<bool> { static constexpr uint64_t value = 1; };
template <> struct numpy_itemsize<complex_float16_planes> { static constexpr uint64_t value = 8; };

template <class T>
struct component_bits {
    static constexpr int value = 8 * sizeof(T);
};
template <class R> struct component_bits<std::complex<R>> { static constexpr int value = 8 * sizeof(R); };
template <> struct component_bits<bool> { static constexpr int value = 1; };
template <> struct component_bits<complex_float16_planes> { static constexpr int value = 16; };

template <class T>
struct element_type_code {
    static constexpr DataType value = DataType::Unknown;
};

#define QUORVANE_ELEMENT_CODE(code, T, ...) \
    template <>                             \
    struct element_type_code<T> {           \
        static constexpr DataType value = DataType::code; \
    };
QUORVANE_ELEMENT_TYPES(QUORVANE_ELEMENT_CODE)
#undef QUORVANE_ELEMENT_CODE

template <class T>
struct compute_type;

#define QUORVANE_ELEMENT_COMPUTE(code, T, name, suffix, bytes, numpy, format, kind, is_signed, C) \
    template <>                                                                                   \
    struct compute_type<T> {                                                                      \
        using type = C;                                                                           \
    };
QUORVANE_ELEMENT_TYPES(QUORVANE_ELEMENT_COMPUTE)
#undef QUORVANE_ELEMENT_COMPUTE

}  // namespace detail

// The compute-type column of an element type.
template <class T>
using compute_type_t = typename detail::compute_type<T>::type;

#define QUORVANE_ELEMENT_INFO(code, T, name, suffix, bytes, numpy, format, kind, is_signed, ...)                \
    ElementInfo{DataType::code, name, suffix, bytes, numpy, detail::numpy_itemsize<T>::value, format, \
                ElementKind::kind, is_signed, detail::component_bits<T>::value},
inline constexpr std::array kElementTypes = {QUORVANE_ELEMENT_TYPES(QUORVANE_ELEMENT_INFO)};
#undef QUORVANE_ELEMENT_INFO

// Position of a code in kElementTypes; kElementTypes.size() for Unknown and codes outside the
// table. Compile-time lookups go through the position, not a pointer: under the
// undefined-behaviour sanitizer GCC cannot fold a test of a pointer into the table.
constexpr std::size_t element_index(DataType t) noexcept {
    for (std::size_t i = 0; i < kElementTypes.size(); ++i)
        if (kElementTypes[i].code == t) return i;
    return kElementTypes.size();
}

// The facts of a code; nullptr for Unknown and codes outside the table.
constexpr const ElementInfo* find_element_info(DataType t) noexcept {
    const std::size_t i = element_index(t);
    return i < kElementTypes.size() ? &kElementTypes[i] : nullptr;
}

// Storage-name suffix and element width of the typed dense containers (dense matrices and
// vectors); empty and 0 for the types that have none.
// Searched without a pointer: GCC's null-pointer sanitizer makes a pointer test non-constant,
// and these two are used in constant expressions.
constexpr std::string_view storage_suffix(DataType t) noexcept {
    const std::size_t i = element_index(t);
    return i < kElementTypes.size() ? kElementTypes[i].storage_suffix : std::string_view{};
}
constexpr uint64_t storage_element_bytes(DataType t) noexcept {
    const std::size_t i = element_index(t);
    return i < kElementTypes.size() ? kElementTypes[i].storage_bytes : 0;
}

// DataType::Unknown for anything that is not an element type.
template <typename T>
inline constexpr DataType element_data_type_v = detail::element_type_code<T>::value;

// The thirteen element types of the typed dense containers.
template <typename T>
concept DenseElement = element_data_type_v<T> != DataType::Unknown && storage_element_bytes(element_data_type_v<T>) != 0;

// The eight integer element types: the ones with bitwise inversion.
template <typename T>
concept IntegerElement = DenseElement<T> && std::is_integral_v<T>;

template <typename T>
concept ComplexElement = std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>;

// The element types that have an identity matrix: the floating-point ones.
template <typename T>
concept FloatingElement =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, float16_t> || ComplexElement<T>;

// A list of types, for instantiating and testing once per element type.
template <class... Ts>
struct TypeList {
    template <template <class...> class Target>
    using apply = Target<Ts...>;
};

#define QUORVANE_ELEMENT_TYPE_COMMA(code, T, ...) T,
namespace detail {
template <class List, class T>
struct push_front;
template <class... Ts, class T>
struct push_front<TypeList<Ts...>, T> {
    using type = TypeList<T, Ts...>;
};
template <class... Ts>
struct without_void;
template <>
struct without_void<> {
    using type = TypeList<>;
};
template <class T, class... Ts>
struct without_void<T, Ts...> {
    using rest = typename without_void<Ts...>::type;
    using type = std::conditional_t<std::is_void_v<T>, rest, typename push_front<rest, T>::type>;
};
}  // namespace detail
// The thirteen types of the typed dense containers, in table order.
using DenseElementTypes = typename detail::without_void<QUORVANE_DENSE_ELEMENT_TYPES(QUORVANE_ELEMENT_TYPE_COMMA) void>::type;
#undef QUORVANE_ELEMENT_TYPE_COMMA

// Turns a runtime code into a static type: calls f(std::type_identity<T>{}) for the code's C++
// type (bool for Bit, complex_float16_planes for ComplexFloat16). Unknown codes are refused.
// The only place in the system that switches over DataType.
template <class F>
decltype(auto) visit_element_type(DataType t, F&& f) {
    switch (t) {
#define QUORVANE_ELEMENT_CASE(code, T, ...) \
    case DataType::code:                    \
        return std::forward<F>(f)(std::type_identity<T>{});
        QUORVANE_ELEMENT_TYPES(QUORVANE_ELEMENT_CASE)
#undef QUORVANE_ELEMENT_CASE
        default: break;
    }
    throw std::invalid_argument("Unknown element type code " + std::to_string(static_cast<int>(t)));
}

// As visit_element_type over the thirteen typed dense element types only; any other code
// (bit, complex half, unknown) calls otherwise() instead.
template <class F, class Otherwise>
decltype(auto) visit_dense_element_type(DataType t, F&& f, Otherwise&& otherwise) {
    switch (t) {
#define QUORVANE_ELEMENT_CASE(code, T, ...) \
    case DataType::code:                    \
        return std::forward<F>(f)(std::type_identity<T>{});
        QUORVANE_DENSE_ELEMENT_TYPES(QUORVANE_ELEMENT_CASE)
#undef QUORVANE_ELEMENT_CASE
        default: break;
    }
    return std::forward<Otherwise>(otherwise)();
}

}  // namespace quorvane
