// The copy, gather, scatter and bit-row kernels against plain index arithmetic on small grids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/convert.hpp"
#include "quorvane/kernels/selection.hpp"
#include "quorvane/kernels/strided_copy.hpp"

namespace k = quorvane::kernels;

namespace {

// A source grid whose element (r, c) holds 1000 r + c, stored with the given strides from the
// middle of a buffer large enough for negative strides.
struct Grid {
    std::vector<int64_t> buffer;
    int64_t origin;
    int64_t row_stride, col_stride;

    Grid(uint64_t rows, uint64_t cols, int64_t rs, int64_t cs) : row_stride(rs), col_stride(cs) {
        const auto extent = static_cast<int64_t>(rows * cols) * 4 + 64;
        buffer.assign(static_cast<size_t>(2 * extent), -1);
        origin = extent;
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t c = 0; c < cols; ++c)
                buffer[static_cast<size_t>(origin + static_cast<int64_t>(r) * rs + static_cast<int64_t>(c) * cs)] =
                    static_cast<int64_t>(1000 * r + c);
    }
    const int64_t* first() const { return buffer.data() + origin; }
    int64_t* first() { return buffer.data() + origin; }
};

using E8 = k::ElementBytes<8>;

struct Layout {
    const char* name;
    uint64_t rows, cols;
    int64_t row_stride, col_stride;
};

// Packed, padded, reversed rows and columns, column-major (tiles), a column-major window whose
// shape is not a tile multiple, and an arbitrary stride.
const Layout kLayouts[] = {
    {"packed", 5, 7, 7, 1},        {"padded", 5, 7, 9, 1},       {"reversed rows", 4, 6, -6, 1},
    {"reversed cols", 4, 6, 6, -1}, {"fortran", 70, 45, 1, 70},  {"fortran reversed", 33, 40, -1, 33},
    {"stepped", 6, 5, 17, 3},       {"one row", 1, 9, 9, 1},     {"one column fortran", 40, 1, 1, 40},
};

}  // namespace

TEST(StridedCopy, GatherIntoPackedRowsMatchesEveryLayout) {
    for (const Layout& l : kLayouts) {
        for (const bool parallel : {false, true}) {
            const Grid src(l.rows, l.cols, l.row_stride, l.col_stride);
            std::vector<int64_t> dst(l.rows * l.cols, -7);
            k::copy_strided_to_packed<8>({reinterpret_cast<const E8*>(src.first()), l.row_stride, l.col_stride},
                                         dst.data(), l.rows, l.cols, parallel);
            for (uint64_t r = 0; r < l.rows; ++r)
                for (uint64_t c = 0; c < l.cols; ++c)
                    ASSERT_EQ(dst[r * l.cols + c], static_cast<int64_t>(1000 * r + c)) << l.name << " " << r << "," << c;
        }
    }
}

TEST(StridedCopy, ScatterWritesOnlyTheTargetPositions) {
    for (const Layout& l : kLayouts) {
        std::vector<int64_t> packed(l.rows * l.cols);
        for (uint64_t r = 0; r < l.rows; ++r)
            for (uint64_t c = 0; c < l.cols; ++c) packed[r * l.cols + c] = static_cast<int64_t>(1000 * r + c);
        Grid expected(l.rows, l.cols, l.row_stride, l.col_stride);
        Grid dst(l.rows, l.cols, l.row_stride, l.col_stride);
        std::fill(dst.buffer.begin(), dst.buffer.end(), -1);
        k::copy_packed_to_strided<8>(packed.data(), {reinterpret_cast<E8*>(dst.first()), l.row_stride, l.col_stride},
                                     l.rows, l.cols, false);
        // Positions outside the layout keep their -1, exactly as in `expected`.
        EXPECT_EQ(dst.buffer, expected.buffer) << l.name;
    }
}

TEST(StridedCopy, ZeroStridesBroadcastAndUnalignedBytesCopy) {
    const int64_t value = 42;
    std::vector<int64_t> dst(12, 0);
    k::copy_strided<8>({reinterpret_cast<const E8*>(&value), 0, 0}, k::packed_target<8>(dst.data(), 4), 3, 4, false);
    for (const int64_t v : dst) EXPECT_EQ(v, 42);

    // Elements at an odd byte address move as bytes.
    std::vector<std::byte> raw(1 + 3 * sizeof(double));
    const double values[3] = {1.5, -2.25, 1e300};
    std::memcpy(raw.data() + 1, values, sizeof values);
    double out[3];
    k::copy_strided_to_packed<8>(k::packed_source<8>(raw.data() + 1, 3), out, 1, 3, false);
    EXPECT_EQ(std::memcmp(out, values, sizeof values), 0);
}

TEST(Selection, GatherRectangleOverRunsAndLists) {
    const Grid src(10, 12, 12, 1);
    const k::Strided<const int64_t> from{src.first(), 12, 1};
    const uint64_t rows_list[] = {9, 0, 9, 4};
    const uint64_t cols_list[] = {11, 3};
    const struct {
        const char* name;
        k::AxisSelection row, col;
    } cases[] = {
        {"runs", {1, 3, 3, nullptr}, {10, -4, 3, nullptr}},
        {"listed rows", {0, 1, 4, rows_list}, {2, 1, 5, nullptr}},
        {"listed cols", {8, -2, 4, nullptr}, {0, 1, 2, cols_list}},
        {"both listed", {0, 1, 4, rows_list}, {0, 1, 2, cols_list}},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> dst(c.row.count * c.col.count, -1);
        k::gather_rectangle(from, c.row, c.col, k::Strided<int64_t>{dst.data(), static_cast<int64_t>(c.col.count), 1});
        for (uint64_t i = 0; i < c.row.count; ++i)
            for (uint64_t j = 0; j < c.col.count; ++j)
                EXPECT_EQ(dst[i * c.col.count + j], static_cast<int64_t>(1000 * c.row.position(i) + c.col.position(j)))
                    << c.name;
    }
}

TEST(Selection, PositionsWithinAnAxis) {
    const uint64_t listed[] = {0, 4, 2};
    EXPECT_TRUE((k::AxisSelection{0, 1, 3, listed}.within(5)));
    EXPECT_FALSE((k::AxisSelection{0, 1, 3, listed}.within(4)));
    EXPECT_TRUE((k::AxisSelection{4, -2, 3, nullptr}.within(5)));
    EXPECT_FALSE((k::AxisSelection{1, 2, 3, nullptr}.within(5)));
    EXPECT_TRUE((k::AxisSelection{9, 1, 0, nullptr}.within(0)));
}

TEST(Selection, GatherAndScatterPairsRepeatALengthOneSide) {
    const Grid src(5, 5, 1, 5);  // column-major storage
    const uint64_t rows[] = {4, 1, 2};
    const uint64_t one_col[] = {3};
    std::vector<int64_t> dst(3);
    k::gather_pairs(k::Strided<const int64_t>{src.first(), 1, 5}, {0, 1, 3, rows}, {0, 1, 1, one_col}, 3, dst.data());
    EXPECT_EQ(dst, (std::vector<int64_t>{4003, 1003, 2003}));

    std::vector<int64_t> target(25, 0);
    const uint64_t dup_rows[] = {2, 2};
    const uint64_t cols[] = {1, 1};
    const int64_t values[] = {7, 8};
    k::scatter_pairs(values, 1, {0, 1, 2, dup_rows}, {0, 1, 2, cols}, 2, k::Strided<int64_t>{target.data(), 5, 1});
    EXPECT_EQ(target[2 * 5 + 1], 8);  // a later duplicate wins
    EXPECT_EQ(std::accumulate(target.begin(), target.end(), int64_t{0}), 8);
}

TEST(Selection, ScatterRectangleBroadcastsAndWritesOnlySelectedCells) {
    for (const bool parallel : {false, true}) {
        std::vector<double> target(6 * 8, 0.0);
        const double row_values[] = {1, 2, 3, 4};
        // One source row repeated over every selected row (row stride 0), into rows 1, 3, 5 and
        // columns 7, 5, 3, 1 of a row-major 6 x 8 target.
        k::scatter_rectangle(k::Strided<const double>{row_values, 0, 1}, {1, 2, 3, nullptr}, {7, -2, 4, nullptr},
                             k::Strided<double>{target.data(), 8, 1}, parallel);
        for (uint64_t r = 0; r < 6; ++r)
            for (uint64_t c = 0; c < 8; ++c) {
                const bool selected = r % 2 == 1 && c % 2 == 1;
                EXPECT_EQ(target[r * 8 + c], selected ? row_values[(7 - c) / 2] : 0.0) << r << "," << c;
            }
    }
    std::vector<int32_t> target(9, 0);
    const uint64_t rows[] = {2, 0};
    const int32_t scalar = 5;
    k::scatter_rectangle(k::Strided<const int32_t>{&scalar, 0, 0}, {0, 1, 2, rows}, {1, 1, 2, nullptr},
                         k::Strided<int32_t>{target.data(), 1, 3});  // transposed target
    // (r, c) at r + 3c: rows 2 and 0, columns 1 and 2 are elements 5, 8, 3 and 6.
    EXPECT_EQ(target, (std::vector<int32_t>{0, 0, 0, 5, 0, 5, 5, 0, 5}));
}

TEST(BitRows, PackUnpackRoundTripsAndZeroesTheTail) {
    const uint64_t rows = 3, cols = 130, row_words = 3;
    std::vector<uint8_t> bytes(rows * cols);
    for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = (i * 7 % 5 == 0) ? static_cast<uint8_t>(i % 3 + 1) : 0;
    std::vector<uint64_t> words(rows * row_words, ~uint64_t{0});
    k::pack_bit_rows(reinterpret_cast<const std::byte*>(bytes.data()), cols, 1, rows, cols, words.data(), row_words);
    for (uint64_t r = 0; r < rows; ++r) EXPECT_EQ(words[r * row_words + 2] >> 2, 0u) << "bits past the last column";

    std::vector<uint8_t> back(rows * cols, 9);
    k::unpack_bit_rows(words.data(), row_words, rows, cols, back.data());
    for (uint64_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(back[i], bytes[i] != 0 ? 1 : 0) << i;

    // A strided, transposed byte source packs the same bits as its contiguous copy.
    std::vector<uint8_t> transposed(rows * cols);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c) transposed[c * rows + r] = bytes[r * cols + c];
    std::vector<uint64_t> from_strided(rows * row_words, 0);
    k::pack_bit_rows(reinterpret_cast<const std::byte*>(transposed.data()), 1, static_cast<int64_t>(rows), rows, cols,
                     from_strided.data(), row_words);
    EXPECT_EQ(from_strided, words);

    std::vector<uint64_t> from_callable(rows * row_words, ~uint64_t{0});
    k::pack_bit_rows_from(rows, cols, [&](uint64_t r, uint64_t c) { return bytes[r * cols + c] != 0; },
                          from_callable.data(), row_words);
    EXPECT_EQ(from_callable, words);
}

TEST(Convert, ScaledCopyFollowsTheElementRulesAndTransposes) {
    // 2 x 3 stored, read transposed as 3 x 2.
    const double stored[] = {1.0, -2.0, 0.5, 4.0, 0.0, -0.0};
    std::vector<double> out(6);
    k::copy_scaled<double>({stored, 1, 3}, {out.data(), 2, 1}, 3, 2, {2.0, 0.0}, false);
    EXPECT_EQ(out, (std::vector<double>{2.0, 8.0, -4.0, 0.0, 1.0, -0.0}));
    // An infinite imaginary scalar part gives NaN for real elements, as element reads do.
    k::copy_scaled<double>({stored, 3, 1}, {out.data(), 3, 1}, 2, 3, {1.0, std::numeric_limits<double>::infinity()},
                           false);
    EXPECT_TRUE(std::isnan(out[0]));

    const std::complex<float> z[] = {{1.0f, 2.0f}};
    std::complex<float> w;
    k::copy_scaled<std::complex<float>>({z, 1, 1}, {&w, 1, 1}, 1, 1, {0.0, 1.0}, true);
    EXPECT_EQ(w, std::complex<float>(-2.0f, -1.0f));  // i x (1 + 2i), conjugated

    const uint64_t big[] = {std::numeric_limits<uint64_t>::max()};
    uint64_t halved;
    k::copy_scaled<uint64_t>({big, 1, 1}, {&halved, 1, 1}, 1, 1, {0.5, 0.0}, false);
    EXPECT_EQ(halved, uint64_t{1} << 63);  // through double, as the element reads
}

TEST(Convert, ConvertRunWidensStridedAndUnalignedFloats) {
    std::vector<std::byte> raw(1 + 4 * sizeof(float));
    const float values[4] = {1.5f, -0.0f, 3.25f, 1e30f};
    std::memcpy(raw.data() + 1, values, sizeof values);
    double out[2];
    k::convert_run<float>(raw.data() + 1 + 3 * sizeof(float), -2, out, 2);  // values[3], values[1]
    EXPECT_EQ(out[0], 1e30f);
    EXPECT_TRUE(std::signbit(out[1]));
}
