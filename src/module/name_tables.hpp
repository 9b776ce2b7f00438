#pragma once
// The names Python uses for element types, promotion operations, precision modes and compute
// backends, and the codes the core takes for them. Lookups fold ASCII case and nothing else:
// no trimming, no prefixes. An unknown name throws std::invalid_argument (Python ValueError)
// whose message repeats the name exactly as the caller wrote it.
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvane/core/promotion.hpp"
#include "quorvane/core/types.hpp"
#include "quorvane/element_types.hpp"

namespace quorvane::bindings {

// ASCII only, on purpose: the C library's tolower follows the process locale, and under a
// Turkish single-byte locale it would turn "INT32" into something that is not "int32".
inline std::string to_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

namespace detail {

template <class Code>
struct NamedCode {
    std::string_view name;
    Code code;
};

using D = DataType;
// The other names parse_dtype takes; each type's own name comes from the element table.
inline constexpr NamedCode<DataType> kDtypeAliases[] = {
    {"f16", D::Float16},       {"half", D::Float16},
    {"f32", D::Float32},
    {"f64", D::Float64},       {"float", D::Float64},
    {"complex16", D::ComplexFloat16},
    {"complex64", D::ComplexFloat32},
    {"complex128", D::ComplexFloat64},                       {"complex", D::ComplexFloat64},
    {"i8", D::Int8},
    {"i32", D::Int32},         {"int", D::Int32},
    {"i16", D::Int16},
    {"i64", D::Int64},
    {"u8", D::UInt8},
    {"u16", D::UInt16},
    {"u32", D::UInt32},        {"uint", D::UInt32},
    {"u64", D::UInt64},
    {"bool", D::Bit},
};

using Op = promotion::BinaryOp;
inline constexpr NamedCode<promotion::BinaryOp> kOpNames[] = {
    {"add", Op::Add},
    {"subtract", Op::Subtract},
    {"sub", Op::Subtract},
    {"elementwise_multiply", Op::ElementwiseMultiply},
    {"elem_mul", Op::ElementwiseMultiply},
    {"mul", Op::ElementwiseMultiply},
    {"divide", Op::ElementwiseDivide},
    {"truediv", Op::ElementwiseDivide},
    {"elementwise_divide", Op::ElementwiseDivide},
    {"div", Op::ElementwiseDivide},
    {"matmul", Op::MatrixProduct},
    {"matvec", Op::MatrixVector},
    {"matrix_vector_multiply", Op::MatrixVector},
    {"vecmat", Op::VectorMatrix},
    {"vector_matrix_multiply", Op::VectorMatrix},
    {"outer_product", Op::OuterProduct},
    {"outer", Op::OuterProduct},
};

using Mode = promotion::PrecisionMode;
inline constexpr NamedCode<promotion::PrecisionMode> kPrecisionNames[] = {
    {"lowest", Mode::Lowest}, {"low", Mode::Lowest},   {"min", Mode::Lowest},
    {"highest", Mode::Highest}, {"high", Mode::Highest}, {"max", Mode::Highest},
};

inline constexpr NamedCode<BackendPreference> kBackendNames[] = {
    {"auto", BackendPreference::Auto},
    {"cpu", BackendPreference::Cpu},
    {"gpu", BackendPreference::Gpu},
};

template <class Code, std::size_t N>
Code lookup(const NamedCode<Code> (&table)[N], const std::string& name, const char* unknown_prefix) {
    const std::string lowered = to_lower(name);
    for (const auto& entry : table)
        if (entry.name == lowered) return entry.code;
    throw std::invalid_argument(unknown_prefix + name);
}

}  // namespace detail

inline DataType parse_dtype(const std::string& name) {
    const std::string lowered = to_lower(name);
    for (const ElementInfo& info : kElementTypes)
        if (info.name == lowered) return info.code;
    return detail::lookup(detail::kDtypeAliases, name, "Unknown dtype: ");
}

inline promotion::BinaryOp parse_op(const std::string& name) {
    return detail::lookup(detail::kOpNames, name, "Unknown op: ");
}

inline promotion::PrecisionMode parse_precision(const std::string& name) {
    return detail::lookup(detail::kPrecisionNames, name, "Unknown precision mode: ");
}

inline BackendPreference parse_backend(const std::string& name) {
    return detail::lookup(detail::kBackendNames, name, "Unknown backend preference: ");
}

// "unknown" for 0 and every code above 15; parse_dtype does not accept it back.
inline std::string dtype_name(DataType type) {
    const ElementInfo* info = find_element_info(type);
    return info ? std::string(info->name) : "unknown";
}

}  // namespace quorvane::bindings
