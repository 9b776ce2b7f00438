/*
 * Checks promotion::resolve, which maps a binary operation and two dtypes to a Decision: the
 * result dtype, a float-underpromotion flag and the chosen float dtype. The answer depends on a
 * process-wide precision mode, set either directly with set_precision_mode or for one block with
 * ScopedPrecisionMode. The fixture puts Lowest back after every test. The tests cover every op and
 * dtype pair in both modes for totality and symmetry, a table of expected rules, rejection of bad
 * codes, and that the scoped guard restores the mode however its block ends.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "quorvane/core/promotion.hpp"

namespace {

using quorvane::DataType;
using quorvane::promotion::BinaryOp;
using quorvane::promotion::Decision;
using quorvane::promotion::get_precision_mode;
using quorvane::promotion::PrecisionMode;
using quorvane::promotion::resolve;
using quorvane::promotion::ScopedPrecisionMode;
using quorvane::promotion::set_precision_mode;

using D = DataType;
using Op = BinaryOp;
// Short names for the two modes the tests sweep; Lowest is the default, as DefaultModeIsLowest
// checks.
constexpr PrecisionMode L = PrecisionMode::Lowest;
constexpr PrecisionMode H = PrecisionMode::Highest;

// The eight operations swept by the exhaustive test; InvalidCodesThrow treats Op(8) as out of
// range.
constexpr Op kAllOps[] = {Op::Add,          Op::Subtract,     Op::ElementwiseMultiply, Op::ElementwiseDivide,
                          Op::MatrixProduct, Op::MatrixVector, Op::VectorMatrix,        Op::OuterProduct};

// Tests that change the process-wide mode put the default back for the next test.
class Promotion : public ::testing::Test {
protected:
    // The mode is global state shared by all tests, so a test that sets it directly, such as the
    // one storing code 7, would otherwise change results in later tests.
    void TearDown() override { set_precision_mode(L); }
};

TEST_F(Promotion, DefaultModeIsLowest) { EXPECT_EQ(get_precision_mode(), L); }

// 2 modes × 8 ops × 15 × 15 dtype codes gives 3600 ordered pairs. Each pair is resolved both ways
// round, so any asymmetry or Unknown result shows up.
TEST_F(Promotion, TotalAndSymmetricInEveryMode) {
    for (PrecisionMode mode : {L, H}) {
        // The guard keeps the mode for this loop pass only and restores it when the pass ends.
        ScopedPrecisionMode scoped(mode);
        for (Op op : kAllOps)
            for (int a = 1; a <= 15; ++a)
                for (int b = 1; b <= 15; ++b) {
                    const Decision ab = resolve(op, D(a), D(b));
                    const Decision ba = resolve(op, D(b), D(a));
                    // Declared after the two calls, so it labels failures of the checks below, not
                    // exceptions thrown by resolve.
                    SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " op " << int(op) << " a " << a << " b " << b);
                    EXPECT_NE(ab.result_dtype, D::Unknown);
                    // Compares whole Decisions, so the flag and the chosen float dtype must match
                    // as well as the result dtype.
                    EXPECT_EQ(ab, ba);
                    // The flag is only ever raised in "lowest".
                    if (mode == H) {
                        // Highest never reports underpromotion, whatever the op or pair.
                        EXPECT_FALSE(ab.float_underpromotion);
                    }
                }
    }
}

TEST_F(Promotion, SameDtypeAddIsItself) {
    for (PrecisionMode mode : {L, H}) {
        ScopedPrecisionMode scoped(mode);
        for (int t = 2; t <= 15; ++t) EXPECT_EQ(resolve(Op::Add, D(t), D(t)).result_dtype, D(t)) << t;
    }
}

// One table row: the mode is applied per row through a scoped guard, so rows in different modes
// can sit side by side.
struct Case {
    Op op;
    D a, b;
    PrecisionMode mode;
    Decision expected;
};

TEST_F(Promotion, RuleTable) {
    // Fields in order: result dtype, underpromotion flag, chosen float dtype. In Lowest, Float32
    // with Float64 stays Float32 and raises the flag, for Add, MatrixProduct and ElementwiseDivide
    // alike.
    const Decision f32_under{D::Float32, true, D::Float32};
    // Pure integer or bit results report Unknown as the chosen float dtype. Integer division
    // always yields Float64. A complex result reports its component float, e.g. ComplexFloat32
    // paired with Float32.
    const Case cases[] = {
        // bit with bit: counting operations leave {0, 1}
        {Op::Add, D::Bit, D::Bit, L, {D::Int32, false, D::Unknown}},
        {Op::Subtract, D::Bit, D::Bit, H, {D::Int32, false, D::Unknown}},
        {Op::MatrixProduct, D::Bit, D::Bit, L, {D::Int32, false, D::Unknown}},
        {Op::MatrixVector, D::Bit, D::Bit, L, {D::Int32, false, D::Unknown}},
        {Op::VectorMatrix, D::Bit, D::Bit, L, {D::Int32, false, D::Unknown}},
        {Op::ElementwiseMultiply, D::Bit, D::Bit, L, {D::Bit, false, D::Unknown}},
        {Op::OuterProduct, D::Bit, D::Bit, L, {D::Bit, false, D::Unknown}},
        {Op::ElementwiseDivide, D::Bit, D::Bit, L, {D::Float64, false, D::Float64}},
        // bit with another type acts as that type with itself
        {Op::Add, D::Bit, D::Int8, L, {D::Int8, false, D::Unknown}},
        {Op::Add, D::Bit, D::UInt8, L, {D::UInt8, false, D::Unknown}},
        {Op::MatrixProduct, D::Bit, D::Int8, L, {D::Int32, false, D::Unknown}},
        {Op::ElementwiseDivide, D::Bit, D::Int16, L, {D::Float64, false, D::Float64}},
        {Op::Add, D::Bit, D::Float16, H, {D::Float16, false, D::Float16}},
        {Op::Add, D::Bit, D::ComplexFloat16, H, {D::ComplexFloat16, false, D::Float16}},
        // float32 with float64
        {Op::Add, D::Float32, D::Float64, L, f32_under},
        {Op::MatrixProduct, D::Float64, D::Float32, L, f32_under},
        {Op::ElementwiseDivide, D::Float32, D::Float64, L, f32_under},
        {Op::Add, D::Float32, D::Float64, H, {D::Float64, false, D::Float64}},
        {Op::Add, D::Float16, D::Float32, L, {D::Float32, false, D::Float32}},
        {Op::Add, D::Float16, D::Float64, L, {D::Float64, false, D::Float64}},
        // integers
        {Op::Add, D::Int8, D::Int64, L, {D::Int64, false, D::Unknown}},
        {Op::Add, D::UInt16, D::UInt64, L, {D::UInt64, false, D::Unknown}},
        {Op::Add, D::Int8, D::UInt8, L, {D::Int16, false, D::Unknown}},
        {Op::Add, D::UInt8, D::Int32, L, {D::Int32, false, D::Unknown}},
        {Op::Add, D::UInt32, D::Int32, L, {D::Int64, false, D::Unknown}},
        {Op::Subtract, D::UInt64, D::Int8, L, {D::Int64, false, D::Unknown}},
        {Op::ElementwiseMultiply, D::Int8, D::Int8, L, {D::Int8, false, D::Unknown}},
        {Op::OuterProduct, D::Int16, D::Int16, L, {D::Int16, false, D::Unknown}},
        {Op::ElementwiseDivide, D::Int8, D::Int8, L, {D::Float64, false, D::Float64}},
        {Op::ElementwiseDivide, D::UInt64, D::Int64, H, {D::Float64, false, D::Float64}},
        {Op::MatrixProduct, D::Int8, D::Int8, L, {D::Int32, false, D::Unknown}},
        {Op::MatrixVector, D::UInt16, D::UInt8, L, {D::Int32, false, D::Unknown}},
        {Op::VectorMatrix, D::UInt32, D::UInt32, L, {D::UInt32, false, D::Unknown}},
        {Op::MatrixProduct, D::Int64, D::Int64, L, {D::Int64, false, D::Unknown}},
        // integers with floats
        {Op::Add, D::Int32, D::Float32, L, {D::Float32, false, D::Float32}},
        {Op::Add, D::Int64, D::Float16, L, {D::Float16, false, D::Float16}},
        {Op::Add, D::Int32, D::Float32, H, {D::Float64, false, D::Float64}},
        {Op::Add, D::Int16, D::Float16, H, {D::Float32, false, D::Float32}},
        {Op::Add, D::UInt8, D::Float16, H, {D::Float16, false, D::Float16}},
        {Op::ElementwiseDivide, D::Int8, D::Float32, L, {D::Float32, false, D::Float32}},
        // complex
        {Op::Add, D::ComplexFloat32, D::Float64, L, {D::ComplexFloat32, true, D::Float32}},
        {Op::Add, D::Float32, D::ComplexFloat64, L, {D::ComplexFloat32, true, D::Float32}},
        {Op::Add, D::ComplexFloat32, D::Float64, H, {D::ComplexFloat64, false, D::Float64}},
        {Op::Add, D::ComplexFloat32, D::ComplexFloat64, L, {D::ComplexFloat64, false, D::Float64}},
        {Op::Add, D::ComplexFloat16, D::Float32, L, {D::ComplexFloat32, false, D::Float32}},
        {Op::Add, D::ComplexFloat16, D::Float16, L, {D::ComplexFloat16, false, D::Float16}},
        {Op::Add, D::Int32, D::ComplexFloat16, L, {D::ComplexFloat16, false, D::Float16}},
        {Op::Add, D::Int32, D::ComplexFloat16, H, {D::ComplexFloat64, false, D::Float64}},
        {Op::MatrixProduct, D::Int8, D::ComplexFloat32, H, {D::ComplexFloat32, false, D::Float32}},
    };
    // Fields are checked one by one so a failure names the field that differs.
    for (const Case& c : cases) {
        ScopedPrecisionMode scoped(c.mode);
        const Decision got = resolve(c.op, c.a, c.b);
        SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " a " << int(c.a) << " b " << int(c.b) << " mode " << int(c.mode));
        EXPECT_EQ(got.result_dtype, c.expected.result_dtype);
        EXPECT_EQ(got.float_underpromotion, c.expected.float_underpromotion);
        EXPECT_EQ(got.chosen_float_dtype, c.expected.chosen_float_dtype);
    }
}

// Each argument is rejected on its own: Unknown, a dtype code one past the swept 1..15, a negative
// code, and an op code past the eight.
TEST_F(Promotion, InvalidCodesThrow) {
    EXPECT_THROW(resolve(Op::Add, D::Unknown, D::Int32), std::invalid_argument);
    EXPECT_THROW(resolve(Op::Add, D::Int32, D(16)), std::invalid_argument);
    EXPECT_THROW(resolve(Op::Add, D(-1), D::Int32), std::invalid_argument);
    EXPECT_THROW(resolve(Op(8), D::Int32, D::Int32), std::invalid_argument);
}

// Nested guards restore the enclosing guard's mode (Highest), not the default.
TEST_F(Promotion, ScopedModeRestoresOnEveryExit) {
    set_precision_mode(L);
    {
        ScopedPrecisionMode scoped(H);
        EXPECT_EQ(get_precision_mode(), H);
        EXPECT_EQ(resolve(Op::Add, D::Float32, D::Float64).result_dtype, D::Float64);
        {
            ScopedPrecisionMode inner(L);
            // The inner Lowest guard is in force here, so Float32 with Float64 raises the flag
            // again.
            EXPECT_TRUE(resolve(Op::Add, D::Float32, D::Float64).float_underpromotion);
        }
        EXPECT_EQ(get_precision_mode(), H);
    }
    EXPECT_EQ(get_precision_mode(), L);
    // resolve throws inside the block, and the guard's destructor runs during unwinding, so the
    // mode must be back to Lowest afterwards.
    try {
        ScopedPrecisionMode scoped(H);
        resolve(Op::Add, D::Unknown, D::Unknown);
    } catch (const std::invalid_argument&) {
    }
    EXPECT_EQ(get_precision_mode(), L);
}

// Code 7 is neither mode; resolve treats it as Lowest, seen through the raised flag. TearDown then
// resets the stored code.
TEST_F(Promotion, UnknownModeCodeResolvesAsLowest) {
    set_precision_mode(PrecisionMode(7));
    EXPECT_TRUE(resolve(Op::Add, D::Float32, D::Float64).float_underpromotion);
}

}  // namespace
