#pragma once
// Result element type of every binary operation, decided once per process-wide precision mode.
// The full table and the reasons behind each rule are in docs/promotion.md.
#include <cstdint>

#include "quorvane/core/types.hpp"

namespace quorvane::promotion {

// What a mixed float32/float64 operation computes in: "lowest" keeps float32 (and says so in
// the decision), "highest" widens to float64. It also decides integer-with-float results.
enum class PrecisionMode : std::uint8_t {
    Lowest = 0,
    Highest = 1,
};

struct Decision {
    DataType result_dtype = DataType::Unknown;
    // True when a float32/float64 mix is computed in float32 instead of float64.
    bool float_underpromotion = false;
    // The real float type the computation runs in (the component type for complex results);
    // Unknown when the result is an integer or bit type.
    DataType chosen_float_dtype = DataType::Unknown;

    friend bool operator==(const Decision&, const Decision&) = default;
};

// Total over the fifteen element types and eight operations; symmetric in a and b.
// Throws std::invalid_argument for DataType::Unknown, a code above 15 or an unknown op code.
Decision resolve(BinaryOp op, DataType a, DataType b);

// Process-wide; "lowest" until set. Any code other than Highest resolves as Lowest.
void set_precision_mode(PrecisionMode mode) noexcept;
PrecisionMode get_precision_mode() noexcept;

// Switches the process-wide mode for one scope and puts the previous one back on every exit.
class ScopedPrecisionMode {
public:
    explicit ScopedPrecisionMode(PrecisionMode mode) noexcept : saved_(get_precision_mode()) {
        set_precision_mode(mode);
    }
    ~ScopedPrecisionMode() { set_precision_mode(saved_); }

    ScopedPrecisionMode(const ScopedPrecisionMode&) = delete;
    ScopedPrecisionMode& operator=(const ScopedPrecisionMode&) = delete;
    ScopedPrecisionMode(ScopedPrecisionMode&&) = delete;
    ScopedPrecisionMode& operator=(ScopedPrecisionMode&&) = delete;

private:
    PrecisionMode saved_;
};

}  // namespace quorvane::promotion
