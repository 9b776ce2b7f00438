// Lazy matrix expressions: the node kinds' shape, element type and structure, element values,
// materialisation in tiles with alias protection, the in-memory fast path, and the structure a
// destination is made with.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <complex>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/debug_trace.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/operator_rules.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/expression/expression.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

using namespace quorvane;
using cd = std::complex<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<DenseMatrix<double>> filled(uint64_t rows, uint64_t cols, double seed) {
    auto m = std::make_unique<DenseMatrix<double>>(rows, cols);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) m->set(i, j, seed + 0.5 * static_cast<double>(i) - 0.25 * static_cast<double>(j));
    return m;
}

std::shared_ptr<MatrixExpressionWrapper> lazy(std::unique_ptr<MatrixExpressionWrapper> w) { return w; }

MatrixWrapperExpression nested(std::shared_ptr<MatrixExpressionWrapper> w) { return MatrixWrapperExpression(std::move(w)); }

template <class E>
std::shared_ptr<MatrixExpressionWrapper> sin_of(const MatrixBase& m) {
    return wrap_expression(UnaryExpression<MatrixRefExpression, E>(MatrixRefExpression(m)));
}

// ---- the 24 kinds ----------------------------------------------------------------------------

TEST(Expressions, TheTwentyFourKindsReportShapeTypeAndStructure) {
    const auto a = filled(3, 4, 1.0), b = filled(3, 4, 2.0);
    DiagonalMatrix<double> d(3);
    IdentityMatrix<double> id(3);
    SymmetricMatrix<double> s(3);
    DenseMatrix<int32_t> ints(3, 4);
    TriangularMatrix<double> tri(3, "", true);
    AntiSymmetricMatrix<double> anti(3);
    const auto w = nested(lazy(wrap_expression(*a + *b)));
    const auto wd = nested(lazy(wrap_expression(d + id)));

    using MT = MatrixType;
    struct Case {
        const char* name;
        std::shared_ptr<MatrixExpressionWrapper> e;
        uint64_t rows, cols;
        DataType dtype;
        MT structure;
    };
    const DataType f64 = DataType::Float64;
    const std::vector<Case> cases = {
        {"m + m", wrap_expression(*a + *b), 3, 4, f64, MT::Dense},
        {"m - m", wrap_expression(d - id), 3, 3, f64, MT::Diagonal},
        {"m / m", wrap_expression(d / s), 3, 3, f64, MT::Dense},
        {"m + s", wrap_expression(id + 2.0), 3, 3, f64, MT::Symmetric},
        {"m - s", wrap_expression(d - 1.0), 3, 3, f64, MT::Symmetric},
        {"m * s", wrap_expression(tri * 3.0), 3, 3, f64, MT::Dense},
        {"m / s", wrap_expression(ints / 2.0), 3, 4, f64, MT::Dense},
        {"s + m", wrap_expression(1.0 + anti), 3, 3, f64, MT::Dense},
        {"s - m", wrap_expression(1.0 - s), 3, 3, f64, MT::Symmetric},
        {"s * m", wrap_expression(3.0 * d), 3, 3, f64, MT::Diagonal},
        {"w + m", wrap_expression(w + *a), 3, 4, f64, MT::Dense},
        {"w - m", wrap_expression(wd - s), 3, 3, f64, MT::Symmetric},
        {"m + w", wrap_expression(id + wd), 3, 3, f64, MT::Diagonal},
        {"m - w", wrap_expression(*b - w), 3, 4, f64, MT::Dense},
        {"w + w", wrap_expression(w + w), 3, 4, f64, MT::Dense},
        {"w - w", wrap_expression(wd - wd), 3, 3, f64, MT::Diagonal},
        {"w + s", wrap_expression(wd + 1.0), 3, 3, f64, MT::Symmetric},
        {"w - s", wrap_expression(w - 1.0), 3, 4, f64, MT::Dense},
        {"w * s", wrap_expression(wd * 3.0), 3, 3, f64, MT::Diagonal},
        {"s + w", wrap_expression(1.0 + w), 3, 4, f64, MT::Dense},
        {"s - w", wrap_expression(1.0 - wd), 3, 3, f64, MT::Symmetric},
        {"s * w", wrap_expression(2.0 * w), 3, 4, f64, MT::Dense},
        {"sin", sin_of<ops::Sin>(id), 3, 3, f64, MT::Diagonal},
        {"cos", sin_of<ops::Cos>(d), 3, 3, f64, MT::Dense},
        // The element type is the core's rule; a sine keeps its operand's.
        {"int + s", wrap_expression(ints + 2.0), 3, 4,
         promotion::resolve(promotion::BinaryOp::Add, DataType::Int32, f64).result_dtype, MT::Dense},
        {"sin int", sin_of<ops::Sin>(ints), 3, 4, DataType::Int32, MT::Dense},
        {"sin tri", sin_of<ops::Sin>(tri), 3, 3, f64, MT::Triangular},
        {"sin anti", sin_of<ops::Sin>(anti), 3, 3, f64, MT::AntiSymmetric},
        {"cos sym", sin_of<ops::Cos>(s), 3, 3, f64, MT::Symmetric},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e->rows(), c.rows) << c.name;
        EXPECT_EQ(c.e->cols(), c.cols) << c.name;
        EXPECT_EQ(c.e->get_dtype(), c.dtype) << c.name;
        EXPECT_EQ(c.e->get_matrix_type(), c.structure) << c.name;
    }
}

TEST(Expressions, ShapesCompareInLogicalOrientation) {
    const auto a = filled(3, 4, 1.0), b = filled(4, 3, 1.0), empty = filled(0, 5, 1.0), square = filled(5, 5, 1.0);
    try {
        (void)(*a + *b);
        ADD_FAILURE() << "3x4 + 4x3 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Dimension mismatch in binary expression");
    }
    const auto bt = b->transpose("");
    EXPECT_EQ((*a + *bt).rows(), 3u);
    const auto zero_rows = *empty + *square;
    EXPECT_EQ(zero_rows.rows(), 5u);
    EXPECT_EQ(zero_rows.cols(), 5u);
    EXPECT_EQ((*a * 2.0).cols(), 4u);
}

TEST(Expressions, NestedExpressionsComputeFromTheLeaves) {
    const auto a = filled(3, 4, 1.0), b = filled(3, 4, 2.0), c = filled(3, 4, -3.0);
    const auto sum = nested(lazy(wrap_expression(*a + *b)));
    const auto e = sum - *c;
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 4; ++j)
            EXPECT_EQ(e.get_element(i, j), (a->get(i, j) + b->get(i, j)) - c->get(i, j));
    const DenseMatrix<double> zero(3, 4);
    EXPECT_EQ((*a / zero).get_element(0, 0), kInf);
}

// ---- tiles -----------------------------------------------------------------------------------

// The destination keeps a file the user named; a transposed view of it, the operand, moves
// onto a copy at the first write and must be read there, in every band.
TEST(Materialise, NamedFileDestinationReadsItsOwnViewBeforeWriting) {
    const std::string path = ::testing::TempDir() + "expression_named_destination.bin";
    std::remove(path.c_str());
    {
        const uint64_t n = 300;
        DenseMatrix<double> x(n, n, path);
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < n; ++j) x.set(i, j, static_cast<double>(i * n + j));
        const std::unique_ptr<MatrixBase> t = x.transpose("");
        static_cast<MatrixBase&>(x) = *t * 1.0;
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < n; ++j) wrong += x.get(i, j) != static_cast<double>(j * n + i);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(x.get_backing_file(), path);
    }
    std::remove(path.c_str());
}

TEST(Materialise, DestinationsWhoseTilesShareWordsGetEveryValue) {
    // Bit destinations store their tiles from one thread; every value lands, including the
    // rows and columns past a whole tile.
    const auto a = filled(300, 300, 1.0);
    DenseMatrix<bool> out(300, 300);
    static_cast<MatrixBase&>(out) = *a * 2.0;
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < 300; ++i)
        for (uint64_t j = 0; j < 300; ++j) wrong += out.get(i, j) != (a->get(i, j) * 2.0 != 0.0);
    EXPECT_EQ(wrong, 0u);

    DenseMatrix<double> empty(0, 0);
    const auto none = filled(0, 0, 1.0);
    static_cast<MatrixBase&>(empty) = *none * 2.0;
    EXPECT_EQ(empty.rows(), 0u);
}

// The tiles run on the calling thread alone: with every pool worker held, an evaluation large
// enough to fill many bands still ends, with every value the element read's.
TEST(Materialise, TilesRunOnTheCallingThreadWhilePoolIsHeld) {
    const uint64_t threads_before = core::ThreadPool::get_num_threads();
    constexpr uint64_t kWorkers = 4;
    core::ThreadPool::set_num_threads(kWorkers);
    const auto a = filled(1024, 1024, 1.0);
    const std::shared_ptr<MatrixExpressionWrapper> x = lazy(wrap_expression(nested(lazy(wrap_expression(*a * 2.0))) + *a));
    DenseMatrix<double> dense(1024, 1024);
    DenseMatrix<float> single(1024, 1024);  // stored through the tile writer
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::vector<std::future<void>> held;
    for (uint64_t k = 0; k < kWorkers; ++k) held.push_back(core::ThreadPool::instance().enqueue([opened] { opened.wait(); }));
    auto evaluation = std::async(std::launch::async, [&] {
        x->eval_into(dense);
        x->eval_into(single);
    });
    const bool ended = evaluation.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate.set_value();
    evaluation.get();
    for (auto& h : held) h.get();
    core::ThreadPool::set_num_threads(threads_before);
    EXPECT_TRUE(ended) << "the evaluation waited for the pool";
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < 1024; i += 7)
        for (uint64_t j = 0; j < 1024; j += 5) {
            wrong += dense.get(i, j) != x->get_element(i, j);
            wrong += single.get(i, j) != static_cast<float>(x->get_element(i, j));
        }
    EXPECT_EQ(wrong, 0u);
}

TEST(Materialise, WrongShapeFailsBeforeTouchingOrWriting) {
    const auto a = filled(3, 4, 1.0);
    auto file_backed = filled(3, 4, 1.0);
    file_backed->spill_to_disk("");
    DenseMatrix<double> out(4, 3);
    debug_trace::clear_io();
    try {
        static_cast<MatrixBase&>(out) = *a + *file_backed;
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Dimension mismatch in assignment");
    }
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(out.get(i, j), 0.0);
    EXPECT_EQ(debug_trace::get_last_io(), "");
    DenseMatrix<double> right(3, 4);
    static_cast<MatrixBase&>(right) = *a + *file_backed;
    EXPECT_EQ(debug_trace::get_last_io(), "touch size=96 storage=file");
}

TEST(Materialise, AnOperandAsDestinationTakesTheClonePath) {
    auto a = filled(3, 4, 1.0);
    const auto b = filled(3, 4, 2.0), c = filled(3, 4, 0.5);
    const auto old_a = filled(3, 4, 1.0);
    // (A + B) - C into A, A reached only through the nested expression.
    const auto e = nested(lazy(wrap_expression(*a + *b))) - *c;
    static_cast<MatrixBase&>(*a) = e;
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(a->get(i, j), (old_a->get(i, j) + b->get(i, j)) - c->get(i, j));
}

TEST(Materialise, FastPathOnlyForThreeInMemoryObjects) {
    const auto a = filled(3, 4, 1.0), b = filled(3, 4, 2.0);
    const auto sum = wrap_expression(*a + *b);
    DenseMatrix<double> out(3, 4);
    debug_trace::clear();
    sum->eval_into(out);
    EXPECT_EQ(debug_trace::get_last(), "add float 3x4 + float 3x4 -> float 3x4 on cpu");
    EXPECT_EQ(out.get(2, 3), a->get(2, 3) + b->get(2, 3));

    // Scalar operations never take it.
    debug_trace::clear();
    DenseMatrix<double> scaled(3, 4);
    wrap_expression(*a * 2.0)->eval_into(scaled);
    EXPECT_EQ(debug_trace::get_last(), "");
    EXPECT_EQ(scaled.get(1, 1), 2.0 * a->get(1, 1));

    // With every temporary in a file the tiled path runs.
    const uint64_t saved = get_memory_threshold();
    set_memory_threshold(0);
    auto fa = filled(3, 4, 1.0), fb = filled(3, 4, 2.0);
    DenseMatrix<double> file_out(3, 4);
    set_memory_threshold(saved);
    debug_trace::clear();
    const auto file_sum = wrap_expression(*fa - *fb);
    EXPECT_FALSE(file_sum->try_eval_fast(file_out));
    file_sum->eval_into(file_out);
    EXPECT_EQ(debug_trace::get_last(), "");
    EXPECT_EQ(file_out.get(2, 1), fa->get(2, 1) - fb->get(2, 1));
}

TEST(Materialise, ComplexOperandFailsOnTheFirstReadOfTheTiledPath) {
    DenseMatrix<cd> z(2, 2);
    z.set(0, 0, {1.0, 2.0});
    const auto a = filled(2, 2, 1.0);
    const auto e = z + *a;
    EXPECT_EQ(e.get_dtype(), DataType::ComplexFloat64);
    EXPECT_THROW(e.get_element(0, 0), std::runtime_error);
    DenseMatrix<cd> out(2, 2);
    EXPECT_THROW(static_cast<MatrixBase&>(out) = e, std::runtime_error);
    EXPECT_EQ(out.get(0, 0), cd(0.0, 0.0));
    // The device computes complex sums exactly when all three are in memory.
    wrap_expression(z + *a)->eval_into(out);
    EXPECT_EQ(out.get(0, 0), cd(2.0, 2.0));
}

// ---- what the destination is made with (the mends) -------------------------------------------

std::unique_ptr<MatrixBase> materialise(const MatrixExpressionWrapper& e) { return core::evaluate(e, ""); }

TEST(Materialise, DestinationsHoldEveryValue) {
    TriangularMatrix<double> tri(4, "", true);
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = i; j < 4; ++j) tri.set(i, j, 1.0 + static_cast<double>(i + j));
    DiagonalMatrix<double> d(4);
    for (uint64_t i = 0; i < 4; ++i) d.set_diagonal(i, 2.0);
    AntiSymmetricMatrix<double> anti(4);
    anti.set(0, 1, 3.0);
    struct Case {
        const char* name;
        std::shared_ptr<MatrixExpressionWrapper> e;
        MatrixType made;
    };
    auto anti_nan = anti.multiply_scalar(1.0, "");
    anti_nan->set_scalar({kNaN, 0.0});
    SymmetricMatrix<double> s(4);
    s.set(0, 1, 2.0);
    auto s_nan = s.multiply_scalar(1.0, "");
    s_nan->set_scalar({kNaN, 0.0});
    auto d_inf = d.multiply_scalar(kInf, "");
    IdentityMatrix<double> id(4);
    const std::vector<Case> cases = {
        // Tiles write zeros below a triangle, which a triangular matrix refuses.
        {"sin tri", sin_of<ops::Sin>(tri), MatrixType::Dense},
        {"diag * 3", wrap_expression(d * 3.0), MatrixType::Diagonal},
        // 0 x inf is NaN off the diagonal.
        {"diag * inf", wrap_expression(d * kInf), MatrixType::Dense},
        {"sin anti", sin_of<ops::Sin>(anti), MatrixType::AntiSymmetric},
        {"sin anti nan", sin_of<ops::Sin>(*anti_nan), MatrixType::Dense},
        // Through the device (all in memory), which must accept what the destination was made as.
        {"sym nan + sym", wrap_expression(*s_nan + s), MatrixType::Symmetric},
        {"diag inf + diag", wrap_expression(*d_inf + d), MatrixType::Dense},
        {"diag - identity", wrap_expression(d - id), MatrixType::Diagonal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(materialisation_structure(ExpressionProgram::of(*c.e), {c.e->rows(), c.e->cols()}), c.made) << c.name;
        const auto out = materialise(*c.e);
        for (uint64_t i = 0; i < 4; ++i)
            for (uint64_t j = 0; j < 4; ++j) {
                const double want = c.e->get_element(i, j), got = out->get_element_as_double(i, j);
                EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << c.name << " " << i << "," << j;
            }
    }
}

TEST(Materialise, FastPathShapesAreCheckedByTheDevice) {
    const auto empty = filled(0, 5, 1.0), square = filled(5, 5, 1.0);
    const auto e = wrap_expression(*empty + *square);
    DenseMatrix<double> out(5, 5);
    EXPECT_THROW(e->eval_into(out), std::invalid_argument);
}

// Operands that stop conforming under a built node: the device would broadcast 1 x 3 with 3 x 1
// on the fast path and the tiles would read out of range, so both refuse first, as the builders
// do; the node's own shape check in an assignment refuses too.
TEST(Materialise, OperandsThatStopConformingAreRefusedOnEveryPath) {
    const auto a = filled(1, 3, 1.0), column = filled(3, 1, 2.0);
    const auto b = column->transpose("");
    const auto sum = wrap_expression(*a + *b);
    const auto node = *a - *b;
    b->set_transposed(false);
    const auto refused = [](const std::function<void()>& call, const char* what) {
        try {
            call();
            ADD_FAILURE() << what << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Dimension mismatch in binary expression") << what;
        }
    };
    DenseMatrix<double> out(3, 3);
    refused([&] { sum->try_eval_fast(out); }, "fast path");
    refused([&] { sum->eval_into(out); }, "eval_into");
    refused([&] { static_cast<MatrixBase&>(out) = node; }, "assignment");
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(out.get(i, j), 0.0);
    b->set_transposed(true);
    DenseMatrix<double> row(1, 3);
    sum->eval_into(row);
    EXPECT_EQ(row.get(0, 2), a->get(0, 2) + column->get(2, 0));
}

// ---- long chains ------------------------------------------------------------------------------

using Lazy = std::shared_ptr<MatrixExpressionWrapper>;

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Leaves read where they lie (float64 rows at unit scalar, windows included) and through the
// tile loaders (scaled, transposed, float32, symmetric), mixed in one expression, into
// destinations written in place (dense float64, a window of one) and through the tile writer
// (float32): every value is the expression's element read, bit for bit. The shape crosses the
// tile edges and the one-row runs.
TEST(Materialise, LeavesInPlaceAndThroughTilesGiveTheElementReads) {
    constexpr uint64_t R = 70, C = 1100;
    const auto x = filled(R, C, 1.0), y = filled(R, C, -3.0);
    const auto big = filled(R + 5, C + 9, 2.0);
    const DenseMatrix<double> window(R, C, big->shared_mapper(), R + 5, C + 9, 3, 7, 0, {1.0, 0.0}, false, false,
                                     false);
    const auto scaled = x->multiply_scalar(-0.5, "");
    const auto wide_t = filled(C, R, 0.5);
    const auto transposed = wide_t->transpose("");
    DenseMatrix<float> single(R, C);
    for (uint64_t i = 0; i < R; ++i)
        for (uint64_t j = 0; j < C; ++j) single.set(i, j, static_cast<float>(i) - 0.125f * static_cast<float>(j));
    SymmetricMatrix<double> sym(R);
    for (uint64_t i = 0; i < R; ++i)
        for (uint64_t j = i; j < R; ++j) sym.set(i, j, 0.25 * static_cast<double>(i) - static_cast<double>(j));
    const auto square = filled(R, R, 4.0);

    const auto twice_plus = [](const MatrixBase& a, const MatrixBase& b) {
        return lazy(wrap_expression(nested(lazy(wrap_expression(a * 2.0))) + b));
    };
    struct Case {
        const char* name;
        Lazy e;
    };
    const std::vector<Case> cases = {
        {"x * 2 + y", twice_plus(*x, *y)},
        {"window * 2 + x", twice_plus(window, *x)},
        {"scaled * 2 + x", twice_plus(*scaled, *x)},
        {"x * 2 + transposed", twice_plus(*x, *transposed)},
        {"float32 * 2 + window", twice_plus(single, window)},
        {"sym * 2 + square", twice_plus(sym, *square)},
        {"sin window", sin_of<ops::Sin>(window)},
        {"cos scaled", sin_of<ops::Cos>(*scaled)},
        {"2 - x", lazy(wrap_expression(2.0 - *x))},
        {"x / window", lazy(wrap_expression(*x / window))},
        {"y - (x * 2)", lazy(wrap_expression(*y - nested(lazy(wrap_expression(*x * 2.0)))))},
        {"(x * 2) + (y * 3)",
         lazy(wrap_expression(nested(lazy(wrap_expression(*x * 2.0))) + nested(lazy(wrap_expression(*y * 3.0)))))},
    };
    for (const Case& c : cases) {
        const uint64_t rows = c.e->rows(), cols = c.e->cols();
        DenseMatrix<double> dense(rows, cols);
        const auto frame = filled(rows + 2, cols + 3, 0.0);
        DenseMatrix<double> in_window(rows, cols, frame->shared_mapper(), rows + 2, cols + 3, 1, 2, 0, {1.0, 0.0},
                                      false, false, false);
        DenseMatrix<float> narrow(rows, cols);
        for (MatrixBase* out : std::initializer_list<MatrixBase*>{&dense, &in_window, &narrow}) {
            c.e->eval_into(*out);
            for (uint64_t i = 0; i < rows; ++i)
                for (uint64_t j = 0; j < cols; ++j) {
                    const double want = out == &narrow ? static_cast<double>(static_cast<float>(c.e->get_element(i, j)))
                                                       : c.e->get_element(i, j);
                    const double got = out->get_element_as_double(i, j);
                    if (!same_bits(got, want)) {
                        ADD_FAILURE() << c.name << " into " << (out == &dense ? "dense" : out == &narrow ? "float32" : "window")
                                      << " at " << i << "," << j << ": " << got << " != " << want;
                        return;
                    }
                }
        }
        // The window's frame keeps its values around the window.
        EXPECT_TRUE(same_bits(frame->get_element_as_double(0, 0), 0.0)) << c.name;
        EXPECT_TRUE(same_bits(frame->get_element_as_double(rows + 1, cols + 2),
                              0.5 * static_cast<double>(rows + 1) - 0.25 * static_cast<double>(cols + 2)))
            << c.name;
    }
}


// Iterative updates as the module builds them, one holder per operator, against the same steps
// on plain doubles: after any number of steps every value is the whole chain's, bit for bit,
// read from the operands as they are now. Nothing in reading, evaluating or freeing recurses
// per node, so a million steps (two million nested expressions) are fine on any stack.
TEST(LongChains, StayLiveAndKeepEveryValueTypeAndStructure) {
    const auto dense = filled(2, 3, 0.3);
    DenseMatrix<float> f32(2, 2);
    f32.set(0, 0, 0.1f), f32.set(0, 1, -3.7f), f32.set(1, 0, 2.2f), f32.set(1, 1, 5.0f);
    DiagonalMatrix<double> d(3);
    for (uint64_t i = 0; i < 3; ++i) d.set_diagonal(i, 0.7 + static_cast<double>(i));
    SymmetricMatrix<double> s(3);
    s.set(0, 1, 1.25), s.set(1, 2, -0.5), s.set(2, 2, 3.0);

    struct Case {
        const char* name;
        MatrixBase& start;
        uint64_t steps;
        std::function<Lazy(const Lazy&)> step;
        std::function<double(double)> on_doubles;
        DataType lowest, highest;  // the element type in either precision mode
        MatrixType structure;
    };
    const auto affine = [](double f, double c) {
        return [f, c](const Lazy& x) {
            return lazy(wrap_expression(nested(lazy(wrap_expression(nested(x) * f))) + c));
        };
    };
    const DataType f64 = DataType::Float64;
    const std::vector<Case> cases = {
        {"x * 0.5 + 1", *dense, 1000000, affine(0.5, 1.0), [](double v) { return v * 0.5 + 1.0; }, f64, f64,
         MatrixType::Dense},
        {"float32", f32, 300, affine(1.0001, -0.37), [](double v) { return v * 1.0001 + -0.37; }, DataType::Float32,
         f64, MatrixType::Dense},
        {"symmetric", s, 300, affine(0.75, 0.125), [](double v) { return v * 0.75 + 0.125; }, f64, f64,
         MatrixType::Symmetric},
        {"diagonal", d, 301, [](const Lazy& x) { return lazy(wrap_expression(-1.5 * nested(x))); },
         [](double v) { return -1.5 * v; }, f64, f64, MatrixType::Diagonal},
        // Each step doubles the leaves of the tree the expression stands for: 2^200 as a tree,
        // 200 nested expressions as the program reads them.
        {"x + x", *dense, 200, [](const Lazy& x) { return lazy(wrap_expression(nested(x) + nested(x))); },
         [](double v) { return v + v; }, f64, f64, MatrixType::Dense},
    };
    for (const Case& c : cases) {
        Lazy x = lazy(wrap_expression(c.start * 1.0));
        {
            const promotion::ScopedPrecisionMode lowest(promotion::PrecisionMode::Lowest);
            for (uint64_t k = 0; k < c.steps; ++k) x = c.step(x);
            EXPECT_EQ(x->get_dtype(), c.lowest) << c.name;
        }
        {  // the precision mode is read when asked, not when the chain was built
            const promotion::ScopedPrecisionMode highest(promotion::PrecisionMode::Highest);
            EXPECT_EQ(x->get_dtype(), c.highest) << c.name;
        }
        EXPECT_EQ(x->get_matrix_type(), c.structure) << c.name;
        // Twice: the operands as they were built, then after a write to the start matrix.
        for (const double written : {0.0, 7.5}) {
            if (written != 0.0) c.start.set_element_as_double(1, 1, written);
            DenseMatrix<double> tiles(x->rows(), x->cols());
            x->eval_into(tiles);
            for (uint64_t i = 0; i < x->rows(); ++i)
                for (uint64_t j = 0; j < x->cols(); ++j) {
                    double want = c.start.get_element_as_double(i, j);
                    for (uint64_t k = 0; k < c.steps; ++k) want = c.on_doubles(want);
                    EXPECT_TRUE(same_bits(tiles.get(i, j), want)) << c.name << " tiles " << i << "," << j;
                    if (i == 1 && j == 1) {
                        EXPECT_TRUE(same_bits(x->get_element(i, j), want)) << c.name;
                    }
                }
        }
        x.reset();  // freed in a loop, not by recursion
    }
}

// A holder keeps the shape it counted only while no matrix has changed shape since: a matrix
// turned round under a deep chain turns the chain round, and the tiles read it that way.
TEST(LongChains, ShapesAreReadLive) {
    const auto c = filled(2, 3, 1.0);
    Lazy x = lazy(wrap_expression(*c * 2.0));
    for (int k = 0; k < 10000; ++k) x = lazy(wrap_expression(nested(x) + 1.0));
    const Lazy middle = x;
    for (int k = 0; k < 10000; ++k) x = lazy(wrap_expression(nested(x) - 1.0));
    EXPECT_EQ(x->rows(), 2u);
    EXPECT_EQ(middle->cols(), 3u);
    c->set_transposed(true);
    EXPECT_EQ(x->rows(), 3u);
    EXPECT_EQ(x->cols(), 2u);
    EXPECT_EQ(middle->rows(), 3u);
    DenseMatrix<double> out(3, 2);
    x->eval_into(out);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 2; ++j) EXPECT_EQ(out.get(i, j), 2.0 * c->get_element_as_double(i, j)) << i << "," << j;
    // A node built now checks the new shape.
    const auto three_by_two = filled(3, 2, 0.0);
    EXPECT_NO_THROW(wrap_expression(nested(x) + *three_by_two));
    EXPECT_THROW(wrap_expression(nested(x) + *filled(2, 3, 0.0)), std::runtime_error);
}

// Only a flag flipped on an object some expression reads counts as a shape change: a result
// turned round while it is made (a transposed view, a product) leaves every memo standing.
TEST(LongChains, OnlyShapeChangesOfReferencedMatricesCount) {
    const auto read = filled(2, 3, 1.0), unread = filled(2, 3, 1.0);
    const Lazy x = lazy(wrap_expression(*read * 2.0));
    const uint64_t before = core::shape_generation();
    unread->set_transposed(true);
    read->set_transposed(false);  // no change
    EXPECT_EQ(core::shape_generation(), before);
    read->set_transposed(true);
    EXPECT_GT(core::shape_generation(), before);
    EXPECT_EQ(x->rows(), 3u);
}

// Many values alive at once (a balanced sum of leaves read through the tile loaders and in
// place): scratch tiles are reused as values die, and every value is the element read's.
TEST(LongChains, WideExpressionsReuseScratchTiles) {
    constexpr uint64_t R = 300, C = 300;
    std::vector<std::unique_ptr<DenseMatrix<double>>> leaves;
    DenseMatrix<float> single(R, C);
    for (uint64_t i = 0; i < R; ++i)
        for (uint64_t j = 0; j < C; ++j) single.set(i, j, static_cast<float>(i) * 0.5f - static_cast<float>(j));
    std::vector<Lazy> level;
    for (int k = 0; k < 64; ++k) {
        leaves.push_back(filled(R, C, static_cast<double>(k)));
        level.push_back(k % 3 == 0 ? lazy(wrap_expression(single * static_cast<double>(k)))
                                   : lazy(wrap_expression(*leaves.back() * 0.5)));
    }
    while (level.size() > 1) {
        std::vector<Lazy> next;
        for (size_t k = 0; k + 1 < level.size(); k += 2)
            next.push_back(k % 4 == 0 ? lazy(wrap_expression(nested(level[k]) + nested(level[k + 1])))
                                      : lazy(wrap_expression(nested(level[k]) - nested(level[k + 1]))));
        level = std::move(next);
    }
    const Lazy sum = level[0];
    DenseMatrix<double> out(R, C);
    sum->eval_into(out);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < R; i += 7)
        for (uint64_t j = 0; j < C; j += 5) wrong += !same_bits(out.get(i, j), sum->get_element(i, j));
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
