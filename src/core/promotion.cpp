#include "quorvane/core/promotion.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <stdexcept>

#include "quorvane/element_types.hpp"

namespace quorvane::promotion {

namespace {

constexpr std::size_t kDtypeCodes = 16;  // 0 (unknown) to 15
constexpr std::size_t kOps = 8;
constexpr std::size_t kModes = 2;

enum class Kind { Bit, Signed, Unsigned, Float, Complex };

// Kind and component width in bits of an element type, as the element table gives them.
struct Traits {
    Kind kind;
    int bits;
};

constexpr Kind kind_of(const ElementInfo& info) {
    switch (info.kind) {
        case ElementKind::Bit: return Kind::Bit;
        case ElementKind::Integer: return info.is_signed ? Kind::Signed : Kind::Unsigned;
        case ElementKind::Float: return Kind::Float;
        case ElementKind::Complex: return Kind::Complex;
    }
    return Kind::Bit;
}

constexpr Traits traits_of(DataType t) {
    const std::size_t i = element_index(t);
    if (i == kElementTypes.size()) return {Kind::Bit, 0};
    return {kind_of(kElementTypes[i]), kElementTypes[i].component_bits};
}

// The element type of a kind and width; the rules below only ask for ones the table has.
constexpr DataType type_of(Kind kind, int bits) {
    for (const ElementInfo& info : kElementTypes)
        if (kind_of(info) == kind && info.component_bits == bits) return info.code;
    return DataType::Unknown;
}

constexpr bool is_integer(Kind k) { return k == Kind::Signed || k == Kind::Unsigned; }

constexpr bool accumulates(BinaryOp op) {
    return op == BinaryOp::MatrixProduct || op == BinaryOp::MatrixVector || op == BinaryOp::VectorMatrix;
}

// Mixed signedness takes the smallest signed type that holds both ranges; uint64 has none,
// so it meets a signed type in int64 and loses its top half.
constexpr Traits join_integers(Traits a, Traits b) {
    if (a.kind == b.kind) return {a.kind, std::max(a.bits, b.bits)};
    const Traits s = a.kind == Kind::Signed ? a : b;
    const Traits u = a.kind == Kind::Signed ? b : a;
    if (s.bits > u.bits) return s;
    return {Kind::Signed, std::min(2 * u.bits, 64)};
}

// Narrowest float width that holds every value of an integer type exactly.
constexpr int value_safe_float_bits(int integer_bits) { return integer_bits <= 8 ? 16 : integer_bits <= 16 ? 32 : 64; }

constexpr Decision floating(Kind kind, int bits, bool underpromoted) {
    return {type_of(kind, bits), underpromoted, type_of(Kind::Float, bits)};
}

constexpr Decision integral(DataType t) { return {t, false, DataType::Unknown}; }

constexpr Decision rule(BinaryOp op, DataType a_type, DataType b_type, PrecisionMode mode) {
    Traits a = traits_of(a_type);
    Traits b = traits_of(b_type);
    const bool highest = mode == PrecisionMode::Highest;

    if (a.kind == Kind::Bit && b.kind == Kind::Bit) {
        if (op == BinaryOp::ElementwiseMultiply || op == BinaryOp::OuterProduct) return integral(DataType::Bit);
        if (op == BinaryOp::ElementwiseDivide) return floating(Kind::Float, 64, false);
        // Sums and dot products of bits count, and counts leave {0, 1}.
        return integral(DataType::Int32);
    }
    // A bit holds only 0 or 1, which every other type represents exactly.
    if (a.kind == Kind::Bit) a = b;
    if (b.kind == Kind::Bit) b = a;

    if (is_integer(a.kind) && is_integer(b.kind)) {
        if (op == BinaryOp::ElementwiseDivide) return floating(Kind::Float, 64, false);
        Traits joined = join_integers(a, b);
        if (accumulates(op) && joined.bits < 32) joined = {Kind::Signed, 32};
        return integral(type_of(joined.kind, joined.bits));
    }

    const Kind kind = (a.kind == Kind::Complex || b.kind == Kind::Complex) ? Kind::Complex : Kind::Float;
    if (is_integer(a.kind) || is_integer(b.kind)) {
        const Traits integer = is_integer(a.kind) ? a : b;
        const Traits inexact = is_integer(a.kind) ? b : a;
        const int bits = highest ? std::max(inexact.bits, value_safe_float_bits(integer.bits)) : inexact.bits;
        return floating(kind, bits, false);
    }

    const bool f32_f64_mix = std::min(a.bits, b.bits) == 32 && std::max(a.bits, b.bits) == 64;
    const bool both_complex = a.kind == Kind::Complex && b.kind == Kind::Complex;
    if (f32_f64_mix && !both_complex && !highest) return floating(kind, 32, true);
    return floating(kind, std::max(a.bits, b.bits), false);
}

constexpr std::size_t slot(std::size_t mode, std::size_t op, std::size_t a, std::size_t b) {
    return ((mode * kOps + op) * kDtypeCodes + a) * kDtypeCodes + b;
}

using Table = std::array<Decision, kModes * kOps * kDtypeCodes * kDtypeCodes>;

// Evaluated by the compiler: a rule that asks for a kind and width the element table does not
// have reaches the throw, which stops the build.
constexpr Table build_table() {
    Table table{};
    for (std::size_t mode = 0; mode < kModes; ++mode)
        for (std::size_t op = 0; op < kOps; ++op)
            for (std::size_t a = 1; a < kDtypeCodes; ++a)
                for (std::size_t b = 1; b < kDtypeCodes; ++b) {
                    const Decision d = rule(static_cast<BinaryOp>(op), static_cast<DataType>(a),
                                            static_cast<DataType>(b), static_cast<PrecisionMode>(mode));
                    if (d.result_dtype == DataType::Unknown) throw std::logic_error("no element type for a promotion");
                    table[slot(mode, op, a, b)] = d;
                }
    return table;
}

constexpr Table kTable = build_table();

std::atomic<PrecisionMode> g_precision_mode{PrecisionMode::Lowest};

std::size_t checked_dtype(DataType t) {
    const auto code = static_cast<int>(t);
    if (code < 1 || code >= static_cast<int>(kDtypeCodes)) throw std::invalid_argument("Invalid dtype for promotion");
    return static_cast<std::size_t>(code);
}

}  // namespace

Decision resolve(BinaryOp op, DataType a, DataType b) {
    const auto op_code = static_cast<std::size_t>(op);
    if (op_code >= kOps) throw std::invalid_argument("Invalid operation for promotion");
    const std::size_t mode = get_precision_mode() == PrecisionMode::Highest ? 1 : 0;
    return kTable[slot(mode, op_code, checked_dtype(a), checked_dtype(b))];
}

void set_precision_mode(PrecisionMode mode) noexcept { g_precision_mode.store(mode, std::memory_order_relaxed); }

PrecisionMode get_precision_mode() noexcept { return g_precision_mode.load(std::memory_order_relaxed); }

}  // namespace quorvane::promotion
