// Element-wise arithmetic of two matrices (eager operations and the compute device), the result
// factory and value assignment between matrices, checked against element reads and the value
// rules: exact wrapping integers, double with one store, complex with written-out products.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/debug_trace.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

using namespace quorvane;
using core::ObjectFactory;
using core::elementwise::Op;
using cd = std::complex<double>;

namespace {

// Infinity and NaN serve as scalars that force a structured result to be dense, and as the
// expected quotients of integer division by zero.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every element type of the table.
const std::vector<DataType> kAllTypes = [] {
    // Built once from the element table, so the type loops below cover every entry. A loop over
    // both operands visits each ordered pair of entries.
    std::vector<DataType> codes;
    for (const ElementInfo& info : kElementTypes) codes.push_back(info.code);
    return codes;
}();

// Bit counts as an integer here, so integer-typed results (bit results included) use the exact
// wrapping rule rather than the one-store double rule.
bool is_integer_type(DataType t) {
    const ElementKind kind = find_element_info(t)->kind;
    return kind == ElementKind::Integer || kind == ElementKind::Bit;
}
// Only Integer-kind types can be unsigned. Bit is excluded even though it has no sign; value_at
// handles it separately.
bool is_unsigned_type(DataType t) {
    return find_element_info(t)->kind == ElementKind::Integer && !find_element_info(t)->is_signed;
}

// NaN matches any NaN; everything else to the bit (the sign of zero included).
bool same(double x, double y) { return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }
// The parts are compared separately, so a NaN in one part matches only a NaN in the same part of
// the other value.
bool same(cd x, cd y) { return same(x.real(), y.real()) && same(x.imag(), y.imag()); }

// ---- operands ----------------------------------------------------------------------------------

cd value_at(DataType t, uint64_t i, uint64_t j, uint64_t seed) {
    // The modulo result is cast to int before subtracting 3; in uint64 the subtraction would wrap.
    // This gives real parts in -3..3, e.g. i=1, j=2, seed=1: (5+6+1)%7=5, so re=2. The imaginary
    // part is in -2..2: (1+4+1)%5=1, so im=-1.
    double re = static_cast<double>(static_cast<int>((i * 5 + j * 3 + seed) % 7) - 3);
    double im = static_cast<double>(static_cast<int>((i + 2 * j + seed) % 5) - 2);
    // Unsigned types get |re| so no negative is stored. Bit keeps 1 only for positive values. Real
    // float types are scaled by 0.75 so fractions appear (e.g. 2 becomes 1.5), while integer types
    // keep whole numbers. Only complex types get the halved imaginary part.
    if (is_unsigned_type(t)) re = std::fabs(re);
    if (t == DataType::Bit) re = re > 0 ? 1.0 : 0.0;
    if (t == DataType::Float16 || t == DataType::Float32 || t == DataType::Float64) re *= 0.75;
    return {re, is_complex(t) ? im * 0.5 : 0.0};
}

// The three complex dense classes are written with both parts. Every other class goes through
// set_element_as_double, which takes only the real part.
void set_value(MatrixBase& m, uint64_t i, uint64_t j, cd z) {
    if (auto* c = dynamic_cast<DenseMatrix<cd>*>(&m)) return c->set(i, j, z);
    if (auto* c = dynamic_cast<DenseMatrix<std::complex<float>>*>(&m))
        return c->set(i, j, {static_cast<float>(z.real()), static_cast<float>(z.imag())});
    if (auto* c = dynamic_cast<ComplexFloat16Matrix*>(&m)) return c->set(i, j, z);
    m.set_element_as_double(i, j, z.real());
}

// Each element's value depends on the matrix's own element type, so the same seed gives
// type-appropriate values for every class.
void fill(MatrixBase& m, uint64_t seed) {
    for (uint64_t i = 0; i < m.rows(); ++i)
        for (uint64_t j = 0; j < m.cols(); ++j) set_value(m, i, j, value_at(m.get_data_type(), i, j, seed));
}

// Made through the factory with an empty name so every element type gets its dense class, then
// filled with the seed's pattern.
std::unique_ptr<MatrixBase> dense(DataType t, uint64_t rows, uint64_t cols, uint64_t seed) {
    auto m = ObjectFactory::create_matrix(rows, cols, t, MatrixType::Dense, "");
    fill(*m, seed);
    return m;
}

// Takes ownership from a clone; the static_cast relies on the object being a MatrixBase, which
// holds for the matrix clones used here.
std::unique_ptr<MatrixBase> as_base(std::unique_ptr<PersistentObject> p) {
    return std::unique_ptr<MatrixBase>(static_cast<MatrixBase*>(p.release()));
}

// Each form is checked against a plain operand. The unit-scalar check in expect_rules decides
// whether the exact integer rule applies, so operands carrying a scalar take the double or bit
// rules.
enum class Variant { Plain, Transposed, Offset, ScaledTwo, ScaledHalf, ScaledComplex, Conjugated };
const std::vector<Variant> kVariants = {Variant::Plain,      Variant::Transposed,    Variant::Offset,
                                        Variant::ScaledTwo,  Variant::ScaledHalf,    Variant::ScaledComplex,
                                        Variant::Conjugated};

// A window at (1, 2) of a filled 5 x 7 matrix; null for the complex-half class, which has none.
std::unique_ptr<MatrixBase> window(DataType t, uint64_t seed) {
    // A 3 x 5 window at row 1, column 2 fits the 5 x 7 base: rows 1..3 and columns 2..6. base goes
    // out of scope on return, and the window reads through the mapper it was given.
    auto base = dense(t, 5, 7, seed);
    auto mapper = base->shared_mapper();
    return visit_element_type(t, [&]<class T>(std::type_identity<T>) -> std::unique_ptr<MatrixBase> {
        // A null window makes the test skip that form for this type.
        if constexpr (std::is_same_v<T, complex_float16_planes>) return nullptr;
        else return std::make_unique<DenseMatrix<T>>(3, 5, mapper, 5, 7, 1, 2, 0, cd{1, 0}, false, false, true);
    });
}

// A 3 x 5 operand of element type t in the given form, or null when the class has no such form.
std::unique_ptr<MatrixBase> operand(DataType t, Variant v, uint64_t seed) {
    // Every form comes out 3 x 5. The transposed form starts from a 5 x 3 matrix so its logical
    // shape matches the plain operand.
    switch (v) {
        case Variant::Plain: return dense(t, 3, 5, seed);
        case Variant::Transposed: return dense(t, 5, 3, seed)->transpose("");
        case Variant::Offset: return window(t, seed);
        case Variant::ScaledTwo: return dense(t, 3, 5, seed)->multiply_scalar(2.0, "");
        case Variant::ScaledHalf: return dense(t, 3, 5, seed)->multiply_scalar(-0.5, "");
        case Variant::ScaledComplex: return dense(t, 3, 5, seed)->multiply_scalar(cd{2.0, 3.0}, "");
        case Variant::Conjugated: {
            auto m = dense(t, 3, 5, seed);
            m->set_conjugated(true);
            return m;
        }
    }
    // Reached only for a Variant value outside the listed ones.
    return nullptr;
}

// ---- the reference ---------------------------------------------------------------------------

promotion::BinaryOp code_of(Op op) {
    // Multiply and Divide map to the element-wise promotion codes, not to a matrix product.
    return op == Op::Add        ? promotion::BinaryOp::Add
           : op == Op::Subtract ? promotion::BinaryOp::Subtract
           : op == Op::Multiply ? promotion::BinaryOp::ElementwiseMultiply
                                : promotion::BinaryOp::ElementwiseDivide;
}

// One double operation on the operands' double reads; stored_real then applies the single store
// into the result type.
double real_op(Op op, double x, double y) {
    return op == Op::Add ? x + y : op == Op::Subtract ? x - y : op == Op::Multiply ? x * y : x / y;
}

// The arithmetic is done in uint64 so overflow wraps modulo 2^64 instead of being undefined. The
// exact rule excludes Divide, so only add, subtract and multiply reach this.
int64_t wrapping_op(Op op, int64_t x, int64_t y) {
    const uint64_t a = static_cast<uint64_t>(x), b = static_cast<uint64_t>(y);
    return static_cast<int64_t>(op == Op::Add ? a + b : op == Op::Subtract ? a - b : a * b);
}

// Products are written out per part rather than using the library's complex operators, so
// infinities and NaN follow plain double arithmetic.
cd complex_op(Op op, cd x, cd y) {
    const double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
    if (op == Op::Add) return {a + c, b + d};
    if (op == Op::Subtract) return {a - c, b - d};
    if (op == Op::Multiply) return {a * c - b * d, a * d + b * c};
    // Division by 0+0i divides each part by +0, giving a signed infinity, or NaN when that
    // numerator part is 0.
    if (c == 0.0 && d == 0.0) return {a / std::fabs(c), b / std::fabs(c)};
    // The divisor is scaled by the ratio of its smaller part to its larger part. For example, 5 /
    // (1+2i) takes the second branch: r=0.5, den=2.5, giving (0+2.5... wait, re=(5*0.5+0)/2.5=1
    // and im=(0-5)/2.5=-2, i.e. 1-2i.
    if (std::fabs(c) >= std::fabs(d)) {
        const double r = d / c, den = c + d * r;
        return {(a + b * r) / den, (b - a * r) / den};
    }
    const double r = c / d, den = d + c * r;
    return {(a * r + b) / den, (b * r - a) / den};
}

// What an element of type t reads after storing x (scalar 1).
double stored_real(DataType t, double x) {
    return visit_element_type(t, [&]<class T>(std::type_identity<T>) -> double {
        if constexpr (std::is_same_v<T, bool>) return x != 0.0 ? 1.0 : 0.0;
        else if constexpr (ComplexElement<T> || std::is_same_v<T, complex_float16_planes>) return x;
        else return scalar::to_complex_double(scalar::from_double<T>(x)).real();
    });
}
// The 64-bit wrapped result is cut to T's width through uint64, e.g. 2^31 read as int32 becomes
// INT32_MIN. A non-integral type yields NaN, which matches only a NaN read.
double wrapped(DataType t, int64_t x) {
    return visit_element_type(t, [&]<class T>(std::type_identity<T>) -> double {
        if constexpr (std::is_same_v<T, bool>) return x != 0 ? 1.0 : 0.0;
        else if constexpr (std::is_integral_v<T>) return static_cast<double>(static_cast<T>(static_cast<uint64_t>(x)));
        else return kNaN;
    });
}
// ComplexFloat64 is kept, ComplexFloat32 rounds each part to float, and any other complex type is
// treated as half precision, rounding each part through float16_t.
cd stored_complex(DataType t, cd z) {
    if (t == DataType::ComplexFloat64) return z;
    if (t == DataType::ComplexFloat32) return {static_cast<float>(z.real()), static_cast<float>(z.imag())};
    return {static_cast<float>(float16_t(z.real())), static_cast<float>(float16_t(z.imag()))};
}

// Exactly 1+0i; any other scalar, including 1 with a zero of opposite sign in the imaginary
// part... compared by ==, so -0 still counts as unit.
bool unit(const MatrixBase& m) { return m.get_scalar() == cd{1.0, 0.0}; }

// Checks every element of r = op(a, b) (broadcast as NumPy does) against the rules.
void expect_rules(Op op, const MatrixBase& a, const MatrixBase& b, const MatrixBase& r, const std::string& label) {
    // The result type must be what promotion resolves for this op and operand pair. ASSERT leaves
    // this call on a mismatch, skipping the element checks.
    const DataType rt = r.get_data_type();
    ASSERT_EQ(rt, promotion::resolve(code_of(op), a.get_data_type(), b.get_data_type()).result_dtype) << label;
    // A Bit-by-Bit product is checked as the AND of the stored bits times the product of the
    // scalars' real parts, not by value reads.
    const bool bits = a.get_data_type() == DataType::Bit && b.get_data_type() == DataType::Bit && op == Op::Multiply;
    // The exact wrapping rule applies only to integer results of add, subtract or multiply with
    // both scalars equal to 1.
    const bool exact = is_integer_type(rt) && op != Op::Divide && unit(a) && unit(b);
    for (uint64_t i = 0; i < r.rows(); ++i) {
        for (uint64_t j = 0; j < r.cols(); ++j) {
            // A dimension of length 1 is read at index 0 for every result index, as broadcasting
            // requires.
            const uint64_t ai = a.rows() == 1 ? 0 : i, aj = a.cols() == 1 ? 0 : j;
            const uint64_t bi = b.rows() == 1 ? 0 : i, bj = b.cols() == 1 ? 0 : j;
            const std::string at = label + " at (" + std::to_string(i) + ", " + std::to_string(j) + ")";
            // The complex expectation uses the written-out operation on full complex reads, stored
            // once into the result's precision.
            if (is_complex(rt)) {
                const cd want = stored_complex(rt, complex_op(op, a.get_element_as_complex(ai, aj),
                                                              b.get_element_as_complex(bi, bj)));
                const cd got = r.get_element_as_complex(i, j);
                EXPECT_TRUE(same(got, want)) << at << ": " << got << " vs " << want;
                continue;
            }
            double want;
            if (bits) {
                const auto& ba = dynamic_cast<const DenseMatrix<bool>&>(a);
                const auto& bb = dynamic_cast<const DenseMatrix<bool>&>(b);
                const double scale = a.get_scalar().real() * b.get_scalar().real();
                // scale * 0.0 keeps the sign of zero and the NaN of an infinite scale. For
                // example, with scalars -2+1i and 1.5 the scale is -3, so a cleared bit must read
                // -0.0.
                want = (ba.get(ai, aj) && bb.get(bi, bj)) ? scale : scale * 0.0;
            } else if (exact) {
                // The operand reads are doubles cast to int64. That is exact for the small values
                // used here; the Int64 test below checks values near 2^62 directly.
                want = wrapped(rt, wrapping_op(op, static_cast<int64_t>(a.get_element_as_double(ai, aj)),
                                               static_cast<int64_t>(b.get_element_as_double(bi, bj))));
            } else {
                want = stored_real(rt, real_op(op, a.get_element_as_double(ai, aj), b.get_element_as_double(bi, bj)));
            }
            // A mismatch is reported with the label and position, and the loop goes on to the next
            // element.
            const double got = r.get_element_as_double(i, j);
            EXPECT_TRUE(same(got, want)) << at << ": " << got << " vs " << want;
        }
    }
}

// Calls the eager free function for the op; every other Op value, Divide included, goes to
// elementwise_divide.
std::unique_ptr<MatrixBase> eager(Op op, const MatrixBase& a, const MatrixBase& b) {
    switch (op) {
        case Op::Add: return add(a, b, "");
        case Op::Subtract: return subtract(a, b, "");
        case Op::Multiply: return elementwise_multiply(a, b, "");
        default: return elementwise_divide(a, b, "");
    }
}

const char* op_name(Op op) {
    return op == Op::Add ? "add" : op == Op::Subtract ? "subtract" : op == Op::Multiply ? "multiply" : "divide";
}

const std::vector<Op> kOps = {Op::Add, Op::Subtract, Op::Multiply, Op::Divide};

// ---- every operation, every pair of element types, every operand form -----------------------

TEST(Elementwise, EveryOpTypePairAndFormFollowsTheValueRules) {
    // For each type pair and form, the form sits on the left against a plain right operand, then
    // on the right against a plain left operand. A null form is skipped.
    for (DataType ta : kAllTypes) {
        for (DataType tb : kAllTypes) {
            const auto plain_b = operand(tb, Variant::Plain, 2);
            for (Variant v : kVariants) {
                const auto a = operand(ta, v, 1);
                const auto b = operand(tb, v, 2);
                const auto plain_a = operand(ta, Variant::Plain, 1);
                for (Op op : kOps) {
                    // The label records the op, both type codes and the form's enum number, so a
                    // failure names its exact case.
                    const std::string label = std::string(op_name(op)) + " " + std::to_string(static_cast<int>(ta)) +
                                              "/" + std::to_string(static_cast<int>(tb)) + " form " +
                                              std::to_string(static_cast<int>(v));
                    if (a) expect_rules(op, *a, *plain_b, *eager(op, *a, *plain_b), label + " left");
                    if (b) expect_rules(op, *plain_a, *b, *eager(op, *plain_a, *b), label + " right");
                }
            }
        }
    }
}

TEST(Elementwise, SameTypePlainOperandsTakeTheFlatKernelWithTheSameValues) {
    // Large enough for the worker pool; the flat kernel must agree with the tile path's rules.
    for (DataType t : {DataType::Int8, DataType::UInt32, DataType::Float16, DataType::Float32, DataType::Float64,
                       DataType::ComplexFloat32, DataType::ComplexFloat64}) {
        // 300 x 301 same-type dense operands with different seeds, so the elements of a and b
        // differ.
        const auto a = dense(t, 300, 301, 3), b = dense(t, 300, 301, 4);
        for (Op op : kOps) expect_rules(op, *a, *b, *eager(op, *a, *b), std::string("flat ") + op_name(op));
    }
}

// 2^62 lies far above 2^53, where adjacent doubles are 1024 apart, so a sum computed through
// double would not be exact.
TEST(Elementwise, Int64IsExactNearTwoToTheSixtyTwoAndWraps) {
    DenseMatrix<int64_t> a(1, 3), b(1, 3);
    const int64_t big = int64_t{1} << 62;
    a.set(0, 0, big + 1);
    a.set(0, 1, big + 1);
    a.set(0, 2, -big - 7);
    b.set(0, 0, 1);
    b.set(0, 1, big + 3);
    b.set(0, 2, 3);
    auto sum = add(a, b, "");
    auto& s = dynamic_cast<DenseMatrix<int64_t>&>(*sum);
    EXPECT_EQ(s.get(0, 0), big + 2);  // a double sum would round to 2^62
    // (2^62+1)+(2^62+3) = 2^63+4 overflows int64 and must wrap to -2^63+4, computed here in
    // uint64.
    EXPECT_EQ(s.get(0, 1), static_cast<int64_t>(static_cast<uint64_t>(big + 1) + static_cast<uint64_t>(big + 3)));
    EXPECT_EQ(s.get(0, 2), -big - 4);
    auto product = elementwise_multiply(a, b, "");
    // (-2^62-7)*3 = -3*2^62-21 wraps modulo 2^64 to 2^62-21.
    EXPECT_EQ(dynamic_cast<DenseMatrix<int64_t>&>(*product).get(0, 2),
              static_cast<int64_t>(static_cast<uint64_t>(-big - 7) * 3u));
    // int32 results wrap to 32 bits as NumPy stores them.
    DenseMatrix<int32_t> x(1, 1), y(1, 1);
    x.set(0, 0, INT32_MAX);
    y.set(0, 0, 1);
    // INT32_MAX+1 wraps to INT32_MIN rather than being promoted.
    EXPECT_EQ(dynamic_cast<DenseMatrix<int32_t>&>(*add(x, y, "")).get(0, 0), INT32_MIN);
}

TEST(Elementwise, BitProductsAndWordsAndKeepTheScalars) {
    // Views starting on a word boundary take the word path, others the tile path; both AND the
    // stored bits and carry Re(sa) Re(sb).
    for (uint64_t col_offset : {uint64_t{64}, uint64_t{3}}) {
        // 3 x 130 views into 5 x 260 bit bases: a starts at row 1, b at row 2. With offset 64 the
        // columns are 64..193; with offset 3 they are 3..132. Both fit within 260 columns.
        auto base_a = dense(DataType::Bit, 5, 260, 1), base_b = dense(DataType::Bit, 5, 260, 2);
        DenseMatrix<bool> a(3, 130, base_a->shared_mapper(), 5, 260, 1, col_offset, 0, cd{-2, 1}, false, false, true);
        DenseMatrix<bool> b(3, 130, base_b->shared_mapper(), 5, 260, 2, col_offset, 0, cd{1.5, 0}, false, true, true);
        const auto r = elementwise_multiply(a, b, "");
        ASSERT_EQ(r->get_data_type(), DataType::Bit);
        // Re(-2+1i) * Re(1.5) = -3; the imaginary part of a's scalar is dropped.
        EXPECT_EQ(r->get_scalar(), cd(-3.0, 0.0));
        expect_rules(Op::Multiply, a, b, *r, "bit words");
    }
}

TEST(Elementwise, IntegerDivisionByZeroGivesFloatInfinitiesAndNaN) {
    // Only the first two numerators are set; the third element and every divisor read zero, so 0/0
    // gives NaN.
    DenseMatrix<int32_t> a(1, 3), zero(1, 3);
    a.set(0, 0, 5);
    a.set(0, 1, -5);
    auto q = elementwise_divide(a, zero, "");
    // int32 divided by int32 promotes to Float64. The quotients are +inf, -inf and NaN instead of
    // an error.
    ASSERT_EQ(q->get_data_type(), DataType::Float64);
    EXPECT_EQ(q->get_element_as_double(0, 0), kInf);
    EXPECT_EQ(q->get_element_as_double(0, 1), -kInf);
    EXPECT_TRUE(std::isnan(q->get_element_as_double(0, 2)));
}

TEST(Elementwise, BroadcastsRowsColumnsAndScalarsLikeNumPy) {
    struct Case {
        uint64_t ar, ac, br, bc, rows, cols;
    };
    // Length-1 rows, columns or both broadcast on either side. {4,1} with {1,5} broadcasts both to
    // 4 x 5. {0,5} with {1,5} gives an empty 0 x 5 result with nothing to check.
    const Case cases[] = {{1, 5, 4, 5, 4, 5}, {4, 1, 4, 5, 4, 5}, {1, 1, 4, 5, 4, 5},
                          {4, 5, 1, 5, 4, 5}, {4, 1, 1, 5, 4, 5}, {0, 5, 1, 5, 0, 5}};
    for (const Case& c : cases) {
        for (DataType t : {DataType::Int16, DataType::Float64, DataType::ComplexFloat32}) {
            // The right operand is always Float32, so each case also mixes element types through
            // promotion.
            const auto a = dense(t, c.ar, c.ac, 1), b = dense(DataType::Float32, c.br, c.bc, 2);
            for (Op op : kOps) {
                const auto r = eager(op, *a, *b);
                ASSERT_EQ(r->rows(), c.rows);
                ASSERT_EQ(r->cols(), c.cols);
                expect_rules(op, *a, *b, *r, "broadcast");
            }
        }
    }
}

TEST(Elementwise, RefusesShapesThatDoNotBroadcast) {
    const auto a = dense(DataType::Float64, 3, 4, 1);
    const auto b = dense(DataType::Float64, 4, 3, 1);
    const auto empty = dense(DataType::Float64, 0, 5, 1);
    const auto square = dense(DataType::Float64, 5, 5, 1);
    for (Op op : kOps) {
        try {
            // 3 x 4 against 4 x 3: neither mismatched dimension is 1, so broadcasting fails with
            // the exact message checked below.
            eager(op, *a, *b);
            ADD_FAILURE() << "3x4 with 4x3 accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Dimension mismatch");
        }
        // 0 rows against 5 rows is refused; only a length of 1 broadcasts, not 0.
        EXPECT_THROW(eager(op, *empty, *square), std::invalid_argument);
    }
    // A transposed view is compared in its logical shape.
    EXPECT_NO_THROW(add(*a, *b->transpose(""), ""));
}

// ---- structures ------------------------------------------------------------------------------

std::unique_ptr<MatrixBase> diagonal(uint64_t n, double scale = 1.0) {
    auto d = std::make_unique<DiagonalMatrix<double>>(n);
    // Diagonal entries are (i+1)*scale, e.g. scale -2 gives -2, -4, -6, -8.
    for (uint64_t i = 0; i < n; ++i) d->set_diagonal(i, (i + 1.0) * scale);
    return d;
}
// Only entries with j >= i are set, to 0.5*(i+2j)-1, e.g. (0,0)=-1 and (1,3)=2.5. The other reads
// come from the class.
std::unique_ptr<MatrixBase> symmetric(uint64_t n) {
    auto s = std::make_unique<SymmetricMatrix<double>>(n);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i; j < n; ++j) s->set(i, j, 0.5 * static_cast<double>(i + 2 * j) - 1.0);
    return s;
}
template <class T>
std::unique_ptr<MatrixBase> triangle(uint64_t n, bool has_diagonal, bool transposed) {
    // Entries above the diagonal get i+j+1, starting on the diagonal when it is present. The
    // transposed flag is set only after filling, so values are written in upper coordinates.
    auto t = std::make_unique<TriangularMatrix<T>>(n, "", has_diagonal);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + (has_diagonal ? 0 : 1); j < n; ++j) t->set(i, j, static_cast<T>(i + j + 1));
    t->set_transposed(transposed);
    return t;
}
std::unique_ptr<MatrixBase> bit_triangle(uint64_t n, bool transposed) {
    // Bits above the diagonal are set where (i+j)%3 != 0, so some entries read 0 and others 1.
    auto t = std::make_unique<TriangularMatrix<bool>>(n);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j) t->set(i, j, (i + j) % 3 != 0);
    t->set_transposed(transposed);
    return t;
}
std::unique_ptr<MatrixBase> with_scalar(std::unique_ptr<MatrixBase> m, cd s) {
    // The scalar is set on the matrix itself, and ownership is passed back to the caller.
    m->set_scalar(s);
    return m;
}

// Checks r = op(a, b) element by element against the operands' reads (all float64 here or in
// the integer rule), whatever class r is.
void expect_reads(Op op, const MatrixBase& a, const MatrixBase& b, const MatrixBase& r, const std::string& label) {
    // Both operands are indexed at the result's position with no broadcasting, so all three must
    // have the same shape.
    for (uint64_t i = 0; i < r.rows(); ++i)
        for (uint64_t j = 0; j < r.cols(); ++j) {
            const double want = stored_real(
                r.get_data_type(), real_op(op, a.get_element_as_double(i, j), b.get_element_as_double(i, j)));
            const double got = r.get_element_as_double(i, j);
            // A structured result reads +0 where a dense one might hold -0.
            EXPECT_TRUE(same(got, want) || (got == 0.0 && want == 0.0))
                << label << " at (" << i << ", " << j << "): " << got << " vs " << want;
        }
}

TEST(Elementwise, ResultStructureHoldsEveryValue) {
    using MT = MatrixType;
    struct Case {
        const char* name;
        Op op;
        std::function<std::unique_ptr<MatrixBase>()> a, b;
        MT structure;
    };
    const auto identity = [] { return std::unique_ptr<MatrixBase>(std::make_unique<IdentityMatrix<double>>(4)); };
    const auto dense4 = [] { return dense(DataType::Float64, 4, 4, 1); };
    // diag/diag makes 0/0 = NaN off the diagonal, and an infinite scalar makes inf*0 = NaN there,
    // so both give dense results. Non-square identities also come back dense.
    const Case cases[] = {
        {"diag + diag", Op::Add, [] { return diagonal(4); }, [] { return diagonal(4, -2); }, MT::Diagonal},
        {"identity - diag", Op::Subtract, identity, [] { return diagonal(4); }, MT::Diagonal},
        {"sym + diag", Op::Add, [] { return symmetric(4); }, [] { return diagonal(4); }, MT::Symmetric},
        {"sym * sym", Op::Multiply, [] { return symmetric(4); }, [] { return symmetric(4); }, MT::Symmetric},
        {"diag * diag", Op::Multiply, [] { return diagonal(4); }, identity, MT::Diagonal},
        // 0 x inf is NaN: a diagonal times a dense matrix is dense.
        {"diag * dense", Op::Multiply, [] { return diagonal(4); }, dense4, MT::Dense},
        {"diag / diag", Op::Divide, [] { return diagonal(4); }, [] { return diagonal(4); }, MT::Dense},
        {"diag(inf) + diag", Op::Add, [] { return with_scalar(diagonal(4), {kInf, 0}); }, [] { return diagonal(4); },
         MT::Dense},
        // Symmetry survives any scalar; a diagonal's real reads use the scalar's real part only.
        {"sym(nan) + sym", Op::Add, [] { return with_scalar(symmetric(4), {kNaN, 0}); },
         [] { return symmetric(4); }, MT::Symmetric},
        {"diag(inf i) + diag", Op::Add, [] { return with_scalar(diagonal(4), {2, kInf}); },
         [] { return diagonal(4); }, MT::Diagonal},
        {"identity 3x5 + identity 3x5", Op::Add,
         [] { return std::unique_ptr<MatrixBase>(std::make_unique<IdentityMatrix<double>>(3, 5)); },
         [] { return std::unique_ptr<MatrixBase>(std::make_unique<IdentityMatrix<double>>(3, 5)); }, MT::Dense},
        {"tri * tri", Op::Multiply, [] { return triangle<double>(5, true, false); },
         [] { return triangle<double>(5, false, false); }, MT::Triangular},
        {"tri' * tri'", Op::Multiply, [] { return triangle<double>(5, false, true); },
         [] { return triangle<double>(5, false, true); }, MT::Triangular},
        {"tri * tri'", Op::Multiply, [] { return triangle<double>(5, true, false); },
         [] { return triangle<double>(5, true, true); }, MT::Dense},
        {"int tri * int tri", Op::Multiply, [] { return triangle<int32_t>(5, true, false); },
         [] { return triangle<int32_t>(5, false, false); }, MT::Triangular},
        {"bit tri * bit tri", Op::Multiply, [] { return bit_triangle(70, false); },
         [] { return bit_triangle(70, false); }, MT::Triangular},
        {"bit tri * int tri", Op::Multiply, [] { return bit_triangle(6, false); },
         [] { return triangle<int32_t>(6, true, false); }, MT::Triangular},
        {"tri + tri", Op::Add, [] { return triangle<double>(5, true, false); },
         [] { return triangle<double>(5, true, false); }, MT::Dense},
        {"tri(inf) * tri", Op::Multiply, [] { return with_scalar(triangle<double>(5, true, false), {kInf, 0}); },
         [] { return triangle<double>(5, true, false); }, MT::Dense},
    };
    for (const Case& c : cases) {
        const auto a = c.a(), b = c.b();
        const auto r = eager(c.op, *a, *b);
        // The result's class must match the structure the operands' values allow, then every read
        // is checked.
        EXPECT_EQ(r->get_matrix_type(), c.structure) << c.name;
        if (r->get_matrix_type() == MT::Triangular) {
            // A triangular result keeps the left operand's orientation.
            EXPECT_EQ(r->is_transposed(), a->is_transposed()) << c.name;
        }
        expect_reads(c.op, *a, *b, *r, c.name);
    }
}

TEST(Elementwise, StructuredOperandsReadAsTheirOwnClassesDo) {
    // Each class applies its scalar its own way (real part only, or both parts, conjugated or
    // not); results of every kind must agree with the element reads.
    const std::vector<std::function<std::unique_ptr<MatrixBase>()>> structured = {
        [] { return diagonal(4); },
        [] { return std::unique_ptr<MatrixBase>(std::make_unique<IdentityMatrix<double>>(4)); },
        [] { return symmetric(4); },
        [] { return std::unique_ptr<MatrixBase>(std::make_unique<AntiSymmetricMatrix<double>>(4)); },
        [] { return triangle<double>(4, true, false); },
        [] { return triangle<int32_t>(4, false, true); },
        [] { return bit_triangle(4, true); },
    };
    // Three scalars, seven classes, three dense types, four ops, and both operand orders: 504
    // eager results are checked.
    for (cd s : {cd{1, 0}, cd{-2, 0}, cd{2, 3}}) {
        for (const auto& make : structured) {
            const auto x = with_scalar(make(), s);
            // Gives the antisymmetric operand a nonzero entry at (1,2), whose read at (2,1) comes
            // from the class.
            if (auto* anti = dynamic_cast<AntiSymmetricMatrix<double>*>(x.get())) anti->set(1, 2, 1.5);
            for (DataType t : {DataType::Int32, DataType::Float32, DataType::ComplexFloat64}) {
                const auto y = dense(t, 4, 4, 5);
                for (Op op : kOps) {
                    expect_rules(op, *x, *y, *eager(op, *x, *y), "structured left");
                    expect_rules(op, *y, *x, *eager(op, *y, *x), "structured right");
                }
            }
        }
    }
}

// ---- the compute device ----------------------------------------------------------------------

TEST(ComputeDevice, WritesIntoDiagonalAndSymmetricOutputs) {
    // The device is the shared context instance, writing into outputs the caller supplies.
    auto& device = core::ComputeContext::instance();
    const auto a = diagonal(4), b = diagonal(4, 3), s = symmetric(4);
    DiagonalMatrix<double> d(4);
    // A stale scalar of 5 on the output; the check below expects it to read 1 after the add.
    d.set_scalar({5.0, 0.0});
    device.add(*a, *b, d);
    expect_reads(Op::Add, *a, *b, d, "diag out");
    EXPECT_EQ(d.get_scalar(), cd(1.0, 0.0));
    SymmetricMatrix<double> out(4);
    device.subtract(*s, *a, out);
    expect_reads(Op::Subtract, *s, *a, out, "sym out");
    DenseMatrix<float> dense_out(4, 4);
    device.elementwise_divide(*s, *a, dense_out);
    expect_reads(Op::Divide, *s, *a, dense_out, "dense out");
    // Values a structure cannot hold are refused, with nothing written.
    DiagonalMatrix<double> refused(4);
    // sym + diag has off-diagonal values, and diag/diag gives NaN off the diagonal, so a diagonal
    // output cannot hold either result. An identity output is refused for a sum.
    EXPECT_THROW(device.add(*s, *a, refused), std::invalid_argument);
    EXPECT_THROW(device.elementwise_divide(*a, *b, refused), std::invalid_argument);
    IdentityMatrix<double> identity(4);
    EXPECT_THROW(device.add(*a, *b, identity), std::invalid_argument);
    // The refused outputs still read their initial zero.
    EXPECT_EQ(refused.get_element_as_double(0, 0), 0.0);
}

TEST(ComputeDevice, OutputMayBeAnOperandOrShareItsStorage) {
    auto& device = core::ComputeContext::instance();
    // The 300 x 300 size takes the pool path, matching the flat-kernel test.
    for (uint64_t n : {uint64_t{5}, uint64_t{300}}) {  // serial and on the pool
        auto a = dense(DataType::Float64, n, n, 1);
        const auto b = dense(DataType::Float64, n, n, 2);
        // The clone is taken before the add, since a itself receives the sum.
        const auto before = as_base(a->clone());
        device.add(*a, *b, *a);
        expect_reads(Op::Add, *before, *b, *a, "out = a");

        // A transposed view over a's storage: the sharer keeps its values.
        auto c = dense(DataType::Float64, n, n, 3);
        auto view = c->transpose("");
        const auto old_c = as_base(c->clone());
        // The output is a transposed view made from c, so the read check runs against old_c, not
        // c.
        device.subtract(*c, *b, *view);
        expect_reads(Op::Subtract, *old_c, *b, *view, "view out");
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < n; ++j) ASSERT_EQ(c->get_element_as_double(i, j), old_c->get_element_as_double(i, j));

        // A symmetric operand as its own output: tiles below the diagonal are never computed,
        // so no mirror is read after it was overwritten.
        auto s = symmetric(n);
        // The clone keeps the pre-add values, because s is both an operand and the output.
        const auto old_s = as_base(s->clone());
        const auto d = diagonal(n);
        device.add(*s, *d, *s);
        expect_reads(Op::Add, *old_s, *d, *s, "sym in place");
    }
}

TEST(ComputeDevice, RefusesShapesItCannotReadOrWrite) {
    auto& device = core::ComputeContext::instance();
    const auto empty = dense(DataType::Float64, 0, 5, 1);
    const auto square = dense(DataType::Float64, 5, 5, 1);
    DenseMatrix<double> out(5, 5);
    // An empty operand is refused on either side, even with a correctly shaped output.
    EXPECT_THROW(device.add(*empty, *square, out), std::invalid_argument);
    EXPECT_THROW(device.add(*square, *empty, out), std::invalid_argument);
    DenseMatrix<double> wrong(5, 4);
    // A 5 x 4 output cannot take a 5 x 5 result.
    EXPECT_THROW(device.subtract(*square, *square, wrong), std::invalid_argument);
    // A complex operand needs a complex output.
    const auto complex = dense(DataType::ComplexFloat64, 5, 5, 1);
    EXPECT_THROW(device.add(*complex, *square, out), std::invalid_argument);
}

// ---- results, copies and touch ---------------------------------------------------------------

TEST(ObjectFactory, MakesTheClassOfEachTypeAndStructure) {
    struct Case {
        DataType dtype;
        MatrixType structure;
        uint64_t rows, cols;
        const std::type_info& type;
    };
    // Structures the type or shape cannot take come back dense: UInt16 diagonal, non-square
    // diagonal, triangular and identity requests.
    const Case cases[] = {
        {DataType::Float64, MatrixType::Dense, 2, 3, typeid(DenseMatrix<double>)},
        {DataType::Bit, MatrixType::Dense, 2, 3, typeid(DenseMatrix<bool>)},
        {DataType::ComplexFloat16, MatrixType::Dense, 2, 3, typeid(ComplexFloat16Matrix)},
        {DataType::UInt16, MatrixType::Diagonal, 3, 3, typeid(DenseMatrix<uint16_t>)},
        {DataType::Float64, MatrixType::Diagonal, 3, 3, typeid(DiagonalMatrix<double>)},
        {DataType::Float64, MatrixType::Symmetric, 3, 3, typeid(SymmetricMatrix<double>)},
        {DataType::Float64, MatrixType::AntiSymmetric, 3, 3, typeid(AntiSymmetricMatrix<double>)},
        {DataType::Float64, MatrixType::Diagonal, 3, 4, typeid(DenseMatrix<double>)},
        {DataType::Float64, MatrixType::Triangular, 3, 3, typeid(DenseMatrix<double>)},
        {DataType::Int32, MatrixType::Triangular, 3, 3, typeid(DenseMatrix<int32_t>)},
        {DataType::Float64, MatrixType::Identity, 3, 3, typeid(DenseMatrix<double>)},
    };
    for (const Case& c : cases) {
        const auto m = ObjectFactory::create_matrix(c.rows, c.cols, c.dtype, c.structure, "");
        const MatrixBase& made = *m;
        EXPECT_EQ(typeid(made), c.type) << static_cast<int>(c.dtype) << "/" << static_cast<int>(c.structure);
        EXPECT_EQ(m->rows(), c.rows);
        EXPECT_EQ(m->cols(), c.cols);
        // Matrices made with an empty name report themselves temporary.
        EXPECT_TRUE(m->is_temporary());
    }
    EXPECT_THROW(ObjectFactory::create_matrix(2, 2, DataType::Unknown, MatrixType::Dense, ""), std::invalid_argument);
    // 2^40 x 2^40 is 2^80 elements, beyond 64 bits, so the size overflows.
    EXPECT_THROW(ObjectFactory::create_matrix(uint64_t{1} << 40, uint64_t{1} << 40, DataType::Float64,
                                              MatrixType::Dense, ""),
                 std::overflow_error);
}

TEST(MatrixAssignment, CopiesValuesConvertedIntoOwnStorage) {
    // Float64 values in multiples of 0.75 times 2.5 give fractions such as -5.625, which the int32
    // target reads as -5.
    auto source = dense(DataType::Float64, 3, 5, 1)->multiply_scalar(2.5, "");
    DenseMatrix<int32_t> target(5, 3);
    // The view is 3 x 5, matching source's shape, although target is 5 x 3.
    auto target_view = target.transpose("");  // shares target's storage
    MatrixBase& out = *target_view;
    out = *source;
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 5; ++j) {
            EXPECT_EQ(out.get_element_as_double(i, j), std::trunc(source->get_element_as_double(i, j)));
            // Writing through the view leaves target itself reading zero.
            EXPECT_EQ(target.get_element_as_double(j, i), 0.0);  // the sharer keeps its values
        }
    DenseMatrix<double> wrong(5, 3);
    // A 5 x 3 target does not match the 3 x 5 source and is refused.
    EXPECT_THROW(static_cast<MatrixBase&>(wrong) = *source, std::invalid_argument);

    // Structured into the same structure, values only (the kind stays the target's).
    const auto d = diagonal(3, 2);
    DiagonalMatrix<double> d_out(3);
    static_cast<MatrixBase&>(d_out) = *d;
    // The copy is compared through Add against a fresh factory-made dense matrix.
    expect_reads(Op::Add, *d, *ObjectFactory::create_matrix(3, 3, DataType::Float64, MatrixType::Dense, ""), d_out,
                 "diag copy");
    AntiSymmetricMatrix<double> anti(3);
    // Symmetric values cannot go into an antisymmetric target.
    EXPECT_THROW(static_cast<MatrixBase&>(anti) = *symmetric(3), std::invalid_argument);

    // Bits keep their scalar next to the copied bits.
    auto bits = with_scalar(dense(DataType::Bit, 2, 3, 1), {3.0, 0.0});
    DenseMatrix<bool> bit_out(2, 3);
    // The bit copy must read the same as the source, scalar of 3 included.
    static_cast<MatrixBase&>(bit_out) = *bits;
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(bit_out.get_element_as_double(i, j), bits->get_element_as_double(i, j));
}

// 4 x 4 doubles are 128 bytes, which is the size the trace reports once the storage is
// file-backed.
TEST(Touch, AdvisesFileBackedStorageOnly) {
    DenseMatrix<double> in_memory(4, 4);
    debug_trace::clear_io();
    in_memory.touch();
    // In memory, touch records no I/O.
    EXPECT_EQ(debug_trace::get_last_io(), "");
    in_memory.spill_to_disk("");
    in_memory.touch();
    EXPECT_EQ(debug_trace::get_last_io(), "touch size=128 storage=file");
}

}  // namespace
