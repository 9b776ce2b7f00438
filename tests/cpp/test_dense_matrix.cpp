// Dense matrices: construction, addressing through views, scaled reads, element writes and
// copy-on-write, for every element type.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quorvane/core/bit_containers.hpp"  // the bit specialisation must coexist
#include "quorvane/dense_matrix.hpp"
#include "support.hpp"

using quorvane::DataType;
using quorvane::DenseMatrix;
using quorvane::float16_t;
using quorvane::MatrixBase;
using quorvane::test::as_dense;
using quorvane::test::same_bits;
using quorvane::test::val;
using quorvane::test::view_of;
using cd = std::complex<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A stored 4 x 5 matrix holding 0..19 in buffer order.
template <class T>
std::unique_ptr<DenseMatrix<T>> counting_4x5() {
    auto m = std::make_unique<DenseMatrix<T>>(4, 5);
    // Row-major with five columns, so element (i, j) of the matrix holds the value 5 * i + j.
    for (uint64_t k = 0; k < 20; ++k) m->data()[k] = val<T>(static_cast<double>(k));
    return m;
}

template <class T>
class DenseTyped : public ::testing::Test {};

TYPED_TEST_SUITE(DenseTyped, quorvane::test::DenseTypes);

TYPED_TEST(DenseTyped, NewStorageIsZeroWithTypeCodesAndName) {
    using T = TypeParam;
    // Float64 is named with the bare "float" suffix, not "float64", so each entry is spelled out
    // here rather than built from the type code.
    static const std::map<DataType, std::string> names = {
        {DataType::Int8, "dense_int8"},       {DataType::UInt8, "dense_uint8"},
        {DataType::Int16, "dense_int16"},     {DataType::UInt16, "dense_uint16"},
        {DataType::Int32, "dense_int32"},     {DataType::UInt32, "dense_uint32"},
        {DataType::Int64, "dense_int64"},     {DataType::UInt64, "dense_uint64"},
        {DataType::Float16, "dense_float16"}, {DataType::Float32, "dense_float32"},
        {DataType::Float64, "dense_float"},   {DataType::ComplexFloat32, "dense_complex_float32"},
        {DataType::ComplexFloat64, "dense_complex_float64"}};
    DenseMatrix<T> m(3, 2);
    EXPECT_EQ(m.get_matrix_type(), quorvane::MatrixType::Dense);
    EXPECT_EQ(m.get_data_type(), quorvane::element_data_type_v<T>);
    EXPECT_EQ(m.get_element_bytes(), sizeof(T));
    EXPECT_EQ(m.get_storage_name(), names.at(m.get_data_type()));
    EXPECT_EQ(m.rows(), 3u);
    EXPECT_EQ(m.cols(), 2u);
    // A new matrix starts with scalar 1 + 0i and with neither flag set, so get returns the stored
    // values unscaled.
    EXPECT_EQ(m.get_scalar(), cd(1.0, 0.0));
    EXPECT_FALSE(m.is_transposed() || m.is_conjugated());
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 2; ++j) EXPECT_TRUE(same_bits(m.get(i, j), T{}));
    DenseMatrix<T> square(4);
    EXPECT_EQ(square.rows(), 4u);
    EXPECT_EQ(square.cols(), 4u);
}

// The 4 x 5 example: a view at row offset 1, column offset 2 reads buffer element 7 at (0, 0);
// its transpose swaps the logical position; bounds follow the logical shape.
TYPED_TEST(DenseTyped, AddressingThroughOffsetsAndTransposition) {
    using T = TypeParam;
    auto m = counting_4x5<T>();
    // Arguments are logical rows, logical columns, row offset, column offset and the transposed
    // flag; view (0, 0) maps to buffer index 1 * 5 + 2 = 7.
    auto v = view_of(*m, 2, 3, 1, 2, false);
    auto vt = view_of(*m, 2, 3, 1, 2, true);
    EXPECT_TRUE(same_bits(v->get(0, 0), val<T>(7)));
    // Row 1 + 1 = 2 and column 2 + 2 = 4 give buffer index 2 * 5 + 4 = 14.
    EXPECT_TRUE(same_bits(v->get(1, 2), val<T>(14)));
    EXPECT_EQ(vt->rows(), 3u);
    EXPECT_EQ(vt->cols(), 2u);
    // Position (2, 1) of the transposed view is (1, 2) of the plain one, so it reads the same 14.
    EXPECT_TRUE(same_bits(vt->get(2, 1), val<T>(14)));
    auto whole_t = view_of(*m, 4, 5, 0, 0, true);
    // The 5 x 4 transpose reads m(3, 4) = 19 at (4, 3).
    EXPECT_TRUE(same_bits(whole_t->get(4, 3), val<T>(19)));
    EXPECT_TRUE(same_bits(whole_t->get(1, 0), val<T>(1)));

    struct Bad {
        uint64_t i, j;
    };
    // UINT64_MAX checks that adding the row offset of 1 does not wrap the index back into range.
    for (Bad b : {Bad{2, 0}, Bad{0, 3}, Bad{UINT64_MAX, 0}}) EXPECT_THROW(v->get(b.i, b.j), std::out_of_range);
    // The transposed view is 3 x 2, so its bounds are checked against that shape, not 2 x 3.
    for (Bad b : {Bad{3, 0}, Bad{0, 2}}) EXPECT_THROW(vt->get(b.i, b.j), std::out_of_range);
    try {
        m->get(4, 0);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds");
    }
}

// A write through a view un-shares the storage first, also when its bounds check fails.
TYPED_TEST(DenseTyped, WritesUnshareStorageEvenWhenOutOfRange) {
    using T = TypeParam;
    auto m = counting_4x5<T>();
    auto v = view_of(*m, 2, 3, 1, 2, false);
    EXPECT_THROW(v->set(2, 0, val<T>(99)), std::out_of_range);
    // The failed write has already given the view its own mapper, so the check comes after the
    // un-sharing.
    EXPECT_NE(v->shared_mapper(), m->shared_mapper());
    v->set(0, 0, val<T>(99));
    EXPECT_TRUE(same_bits(v->get(0, 0), val<T>(99)));
    // The view now writes to its own copy, so m still reads the original 7.
    EXPECT_TRUE(same_bits(m->get(1, 2), val<T>(7)));

    auto clone = m->clone();
    auto& c = dynamic_cast<DenseMatrix<T>&>(*clone);
    c.set(0, 0, val<T>(5));
    EXPECT_TRUE(same_bits(m->get(0, 0), val<T>(0)));
    // The clone starts with all of m's values but writes only to its own storage.
    EXPECT_TRUE(same_bits(c.get(3, 4), val<T>(19)));
}

// fill writes the raw value into exactly the view's elements.
TYPED_TEST(DenseTyped, FillWritesTheViewsElements) {
    using T = TypeParam;
    auto m = counting_4x5<T>();
    auto vt = view_of(*m, 2, 3, 1, 2, true);
    vt->fill(val<T>(42));  // shares storage with m: copy-on-write, m keeps its values
    for (uint64_t k = 0; k < 20; ++k) {
        // Buffer rows 1 and 2, columns 2 to 4, are the elements the 2 x 3 window covers;
        // transposing the view does not change which elements those are.
        const bool inside = k / 5 >= 1 && k / 5 <= 2 && k % 5 >= 2;
        EXPECT_TRUE(same_bits(vt->data()[k], val<T>(inside ? 42 : static_cast<double>(k)))) << k;
        EXPECT_TRUE(same_bits(m->data()[k], val<T>(static_cast<double>(k))));
    }
    m->set_scalar({2.0, 0.0});
    m->fill(val<T>(3));
    for (uint64_t k = 0; k < 20; ++k) EXPECT_TRUE(same_bits(m->data()[k], val<T>(3)));
    // fill stores 3 unscaled, so with scalar 2 the scaled read gives 6.
    EXPECT_EQ(m->get_element_as_complex(3, 4), cd(6.0, 0.0));
    DenseMatrix<T> empty(0, 7);
    // A matrix with zero rows has no elements, and filling it must complete without throwing.
    empty.fill(val<T>(1));
}

}  // namespace
