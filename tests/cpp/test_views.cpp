// The storage view: its fold of windows and transposition, its judgements (unscaled,
// contiguous, plain), its pin, and the compute device's operand made from it.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/unit_vector.hpp"
#include "quorvane/views.hpp"

using quorvane::DenseMatrix;
using quorvane::StorageView;
using quorvane::core::linalg::MatrixOperand;

namespace {

// A 4 x 6 stored matrix holding 10 r + c, seen through a 2 x 3 window at (1, 2), transposed.
DenseMatrix<double> numbered() {
    // Each element holds 10 r + c, so a value names its own stored position: (1, 2) holds 12 and
    // (3, 5) holds 35.
    DenseMatrix<double> m(4, 6);
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t c = 0; c < 6; ++c) m.set(r, c, static_cast<double>(10 * r + c));
    return m;
}

std::shared_ptr<DenseMatrix<double>> window(const DenseMatrix<double>& m, bool transposed) {
    // The window shares m's storage through its mapper, so every element the view reaches lies
    // inside m's 4 x 6 buffer.
    return std::make_shared<DenseMatrix<double>>(2, 3, m.shared_mapper(), 4, 6, 1, 2, 0, std::complex<double>(1.0, 0.0),
                                                 transposed, false, false);
}

}  // namespace

TEST(StorageViews, EveryLogicalElementIsWhereTheViewSays) {
    const DenseMatrix<double> m = numbered();
    for (const bool transposed : {false, true}) {
        const auto w = window(m, transposed);
        const StorageView v = quorvane::view_of(*w);
        ASSERT_EQ(v.rows, w->rows());
        ASSERT_EQ(v.cols, w->cols());
        // Strides are signed, so the indices are cast to int64_t to keep the offset arithmetic
        // signed; element (i, j) lies at first + i * row_stride + j * col_stride.
        for (uint64_t i = 0; i < v.rows; ++i)
            for (uint64_t j = 0; j < v.cols; ++j)
                EXPECT_EQ(v.first<const double>()[static_cast<int64_t>(i) * v.row_stride + static_cast<int64_t>(j) * v.col_stride],
                          w->get(i, j));
        // The window covers only 3 of each stored row's 6 columns, so its elements are never one
        // packed block. Its rows are adjacent runs only when the window is not transposed.
        EXPECT_FALSE(v.contiguous());
        EXPECT_EQ(v.rows_contiguous(), !transposed);
    }
}

TEST(StorageViews, JudgementsOfScalarConjugationAndLayout) {
    DenseMatrix<std::complex<double>> m(3, 3);
    StorageView v = quorvane::view_of(m);
    EXPECT_TRUE(v.plain());
    m.set_scalar({1.0, -0.0});  // numerically one
    EXPECT_TRUE(quorvane::view_of(m).unscaled());
    // Conjugation alone is enough to make the view count as scaled, even with a scalar of one.
    m.set_conjugated(true);
    EXPECT_FALSE(quorvane::view_of(m).unscaled());
    m.set_conjugated(false);
    m.set_scalar({2.0, 0.0});
    // A scalar of 2 fails plain() while contiguous() still holds, so plain judges more than the
    // layout.
    EXPECT_FALSE(quorvane::view_of(m).plain());
    EXPECT_TRUE(quorvane::view_of(m).contiguous());

    // A single row is contiguous whatever its row stride; a column only when its elements are
    // adjacent, whatever its column stride.
    const auto f64 = quorvane::DataType::Float64;
    EXPECT_TRUE(quorvane::outside_view(nullptr, f64, 1, 5, 99, 1).contiguous());
    EXPECT_TRUE(quorvane::outside_view(nullptr, f64, 5, 1, 1, 7).contiguous());
    EXPECT_FALSE(quorvane::outside_view(nullptr, f64, 5, 1, 2, 1).contiguous());
    // Five rows of three with row stride 3 would be packed, but column stride 2 leaves a gap after
    // each element.
    EXPECT_FALSE(quorvane::outside_view(nullptr, f64, 5, 3, 3, 2).contiguous());
}

TEST(StorageViews, PinKeepsBytesAfterCopyOnWrite) {
    auto m = std::make_shared<DenseMatrix<double>>(2, 2);
    m->set(0, 0, 3.0);
    // The view is taken while m and other still share the storage. Its own hold keeps the bytes
    // holding 3.0 alive after other detaches and m is released.
    const StorageView v = quorvane::view_of(*m);
    auto other = std::make_shared<DenseMatrix<double>>(*m);  // shares the storage
    other->set(0, 0, 4.0);                                   // moves `other` to storage of its own
    m.reset();
    EXPECT_EQ(v.first<const double>()[0], 3.0);
}

TEST(StorageViews, BitMatrixViewAddressesBits) {
    DenseMatrix<bool> bits(3, 70);
    bits.set(2, 69, true);
    bits.set(1, 0, true);
    const StorageView v = quorvane::view_of(bits);
    EXPECT_TRUE(v.whole_bit_rows());
    EXPECT_TRUE(v.bit(2, 69));
    EXPECT_TRUE(v.bit(1, 0));
    EXPECT_FALSE(v.bit(0, 0));
    // In the transpose, logical rows are stored columns, so whole_bit_rows fails while bit(69, 2)
    // still finds the bit set at (2, 69).
    auto t = bits.transpose("");
    const StorageView tv = quorvane::view_of(static_cast<const DenseMatrix<bool>&>(*t));
    EXPECT_FALSE(tv.whole_bit_rows());
    EXPECT_TRUE(tv.bit(69, 2));

    DenseMatrix<bool> target(2, 2);
    // A writable view changes target itself; both setting and clearing a bit are read back through
    // target.
    const StorageView w = quorvane::writable_view_of(target);
    w.set_bit(1, 0, true);
    EXPECT_TRUE(target.get(1, 0));
    w.set_bit(1, 0, false);
    EXPECT_FALSE(target.get(1, 0));
}

TEST(StorageViews, OverlapOfViews) {
    std::vector<double> memory(100);
    using quorvane::outside_view;
    const auto f64 = quorvane::DataType::Float64;
    // The top view covers elements 0 to 49 and the bottom view covers 50 to 99.
    const StorageView top = outside_view(memory.data(), f64, 5, 10, 10, 1);
    const StorageView bottom = outside_view(memory.data() + 50, f64, 5, 10, 10, 1);
    // With negative strides this view walks down from 59 to 59 - 4 * 10 - 9 = 10, so it spans 10
    // to 59 and meets top.
    const StorageView reversed = outside_view(memory.data() + 59, f64, 5, 10, -10, -1);
    EXPECT_FALSE(quorvane::may_overlap(top, bottom));
    EXPECT_TRUE(quorvane::may_overlap(top, reversed));
    // A view with zero rows reaches no memory, so it overlaps nothing.
    EXPECT_FALSE(quorvane::may_overlap(outside_view(memory.data(), f64, 0, 10, 10, 1), top));
}

TEST(StorageViews, OperandFromViewMatchesTheStoredFields) {
    const DenseMatrix<double> m = numbered();
    for (const bool transposed : {false, true}) {
        const auto w = window(m, transposed);
        const MatrixOperand a = MatrixOperand::from_view(quorvane::view_of(*w));
        // The arguments give the window as 2 x 3 at stored offset (1, 2), with leading dimension
        // 6.
        const MatrixOperand b = MatrixOperand::from_storage(m.data(), quorvane::DataType::Float64, 2, 3, 6, 1, 2,
                                                            transposed, false, 1.0);
        EXPECT_EQ(a.data, b.data);
        EXPECT_EQ(a.rows, b.rows);
        EXPECT_EQ(a.cols, b.cols);
        // The row stride stays the stored row length of 6 in both orientations; transposition is
        // carried only in the flag.
        EXPECT_EQ(a.row_stride, 6u);
        EXPECT_EQ(a.transposed, transposed);
    }
    // An n x 1 storage read transposed is a 1 x n operand whose leading dimension is 1.
    const auto column = MatrixOperand::from_storage(m.data(), quorvane::DataType::Float64, 4, 1, 1, 0, 0, true, false, 1.0);
    EXPECT_TRUE(column.transposed);
    EXPECT_EQ(column.row_stride, 1u);
    // Both strides here are 2, so neither direction steps by one element, and from_view refuses
    // the view.
    EXPECT_THROW(MatrixOperand::from_view(quorvane::outside_view(m.data(), quorvane::DataType::Float64, 2, 2, 2, 2)),
                 std::invalid_argument);
}

// A vector is one packed row whatever its orientation; its pin outlives close().
TEST(StorageViews, DenseVectorViewIsOnePackedRow) {
    quorvane::DenseVector<double> v(5);
    for (uint64_t i = 0; i < 5; ++i) v.set(i, static_cast<double>(i) + 0.5);
    // Transposition and a scalar of 2 still leave a 1 x 5 packed row. The scalar shows only in
    // unscaled(), and the stored values are read unscaled: index 3 gives 3.5, not 7.
    v.set_transposed(true);
    v.set_scalar({2.0, 0.0});
    const StorageView view = quorvane::view_of(v);
    EXPECT_EQ(view.rows, 1u);
    EXPECT_EQ(view.cols, 5u);
    EXPECT_TRUE(view.contiguous());
    EXPECT_FALSE(view.unscaled());
    EXPECT_EQ(view.first<double>()[3], 3.5);
    // The view's pin keeps the elements readable after close(), but a closed vector gives no new
    // view.
    v.close();
    EXPECT_EQ(view.first<double>()[4], 4.5);
    EXPECT_ANY_THROW(quorvane::view_of(v));
    // A UnitVector has no storage view, so view_of throws.
    quorvane::UnitVector unit(4, 1, "");
    EXPECT_ANY_THROW(quorvane::view_of(unit));
}
