// Structured matrices: the packed triangle layout, triangular, symmetric and antisymmetric,
// diagonal and identity matrices, and the two-plane complex half-precision matrix.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using quorvane::AntiSymmetricMatrix;
using quorvane::ComplexFloat16Matrix;
using quorvane::DenseMatrix;
using quorvane::DiagonalMatrix;
using quorvane::IdentityMatrix;
using quorvane::MatrixBase;
using quorvane::SymmetricMatrix;
using quorvane::TriangularMatrix;
using cd = std::complex<double>;

namespace {

// Quiet NaN is a value that equality checks against zero or a target must refuse or carry through;
// infinity is what a half-precision element reads after being given a value beyond the half range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A scratch folder for results written to a named path.
using ScratchDir = quorvane::test::ScratchTest;
using quorvane::test::as;

// Runs f and returns the message of the std::invalid_argument it throws, "" if none.
template <class F>
std::string invalid_argument_of(F f) {
    // Only std::invalid_argument is caught; any other exception escapes and fails the calling
    // test, so a result of "" means f returned normally.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Packed layout

TEST(TriangularPacking, RowsAlignedAsAskedAndSizeRoundedUp) {
    // Offsets are byte starts of each row; bytes is the total size after the last row is also
    // rounded up to the alignment.
    struct Case {
        uint64_t n;
        bool has_diagonal;
        uint64_t element_bits, alignment_bits;
        std::vector<uint64_t> offsets;
        uint64_t bytes;
    };
    // Trace for n=3 with diagonal, 32-bit elements and 64-bit alignment: rows hold 3, 2 and 1
    // elements, or 12, 8 and 4 bytes. Row 1 starts at 12 rounded up to 16, row 2 at 16+8=24, and
    // the end 24+4=28 rounds up to 32. With 8-bit elements and 128-bit alignment each of the 3, 2
    // and 1 byte rows pads to 16 bytes.
    const Case cases[] = {
        {0, true, 64, 64, {}, 0},
        {1, true, 32, 64, {0}, 8},
        {1, false, 64, 64, {0}, 0},
        {3, true, 32, 64, {0, 16, 24}, 32},        // rows of 12, 8 and 4 bytes
        {3, true, 64, 64, {0, 24, 40}, 48},
        {3, false, 64, 64, {0, 16, 24}, 24},       // the last strict row is empty
        {4, false, 32, 64, {0, 16, 24, 32}, 32},
        {3, true, 32, 32, {0, 12, 20}, 24},        // 32-bit alignment packs without gaps
        {3, true, 8, 128, {0, 16, 32}, 48},
    };
    // SCOPED_TRACE tags every failure inside the loop with the case that produced it.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " diag=" << c.has_diagonal << " bits=" << c.element_bits
                                        << "/" << c.alignment_bits);
        const auto packing = quorvane::core::pack_triangular_rows(c.n, c.has_diagonal, c.element_bits,
                                                                  c.alignment_bits);
        EXPECT_EQ(packing.row_offsets, c.offsets);
        EXPECT_EQ(packing.bytes, c.bytes);
    }
}

TEST(TriangularPacking, RefusesOverflowAndBadWidths) {
    using quorvane::core::pack_triangular_rows;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // With 2^33 rows and a diagonal the element count n(n+1)/2 is about 2^65, so the byte count
    // cannot fit in 64 bits.
    EXPECT_THROW(pack_triangular_rows(uint64_t{1} << 33, true, 64, 64), std::overflow_error);
    EXPECT_THROW(pack_triangular_rows(kMax, false, 32, 64), std::overflow_error);
    // Even with byte elements and no padding, a maximal row count overflows the element sum.
    EXPECT_THROW(pack_triangular_rows(kMax, true, 8, 8), std::overflow_error);
    // Alignment units of 2^60 bytes: the padding bound overflows, so rows are summed one by
    // one; 16 strict rows end exactly at 15 units, 17 rows do not fit.
    const uint64_t unit = uint64_t{1} << 60;
    // Alignment is passed in bits, so unit * 8 asks for row starts at multiples of 2^60 bytes.
    // Each of rows 0 to 14 holds fewer than 2^60 bytes and takes one unit, and row 15 holds
    // nothing and starts at 15 units. With 17 rows there would be 16 non-empty rows, and 16 units
    // is 2^64 bytes.
    const auto fits = pack_triangular_rows(16, false, 64, unit * 8);
    EXPECT_EQ(fits.bytes, 15 * unit);
    EXPECT_EQ(fits.row_offsets.back(), 15 * unit);
    EXPECT_THROW(pack_triangular_rows(17, false, 64, unit * 8), std::overflow_error);

    // Element widths of 0 or 12 bits are refused. For alignment, 24 bits is refused as well,
    // although it is a whole number of bytes.
    for (uint64_t bits : {0, 12})
        EXPECT_THROW(pack_triangular_rows(3, true, bits, 64), std::invalid_argument) << bits;
    for (uint64_t bits : {0, 12, 24})
        EXPECT_THROW(pack_triangular_rows(3, true, 32, bits), std::invalid_argument) << bits;
    // The matrix constructor reports a packing that would overflow with the same exception type as
    // the packing function.
    EXPECT_THROW(TriangularMatrix<double>(uint64_t{1} << 40), std::overflow_error);
}

TEST(TriangularPacking, SameTableForEveryInstanceAndForm) {
    TriangularMatrix<int32_t> a(5, "", true), b(5, "", true);
    // over_a is built on a's mapper and must still compute its own offsets from n, the diagonal
    // flag and int32_t.
    TriangularMatrix<int32_t> over_a(5, a.shared_mapper(), true);
    SymmetricMatrix<double> s(5);
    const auto ints = quorvane::core::pack_triangular_rows(5, true, 32, 64);
    const auto doubles = quorvane::core::pack_triangular_rows(5, true, 64, 64);
    for (uint64_t r = 0; r < 5; ++r) {
        EXPECT_EQ(a.get_row_offset(r), ints.row_offsets[r]);
        EXPECT_EQ(b.get_row_offset(r), ints.row_offsets[r]);
        EXPECT_EQ(over_a.get_row_offset(r), ints.row_offsets[r]);
        // A double symmetric matrix uses the 64-bit row table with a diagonal, the same one a
        // double triangular matrix with a diagonal would get.
        EXPECT_EQ(s.get_row_offset(r), doubles.row_offsets[r]);
    }
    // A row index equal to n returns offset 0 instead of throwing.
    EXPECT_EQ(a.get_row_offset(5), 0u);
    EXPECT_EQ(a.require_mapper().size(), ints.bytes);
    EXPECT_EQ(a.get_element_bytes(), 8u);  // storage is attached in 8-byte units
    EXPECT_EQ(a.get_storage_name(), "triangular_int32");
    EXPECT_EQ(TriangularMatrix<double>(2).get_storage_name(), "triangular_float");
    // A mapper smaller than the packing is refused rather than addressed past its end.
    TriangularMatrix<int32_t> small(2, "", true);
    EXPECT_THROW(TriangularMatrix<int32_t>(5, small.shared_mapper(), true), std::invalid_argument);
}

TEST(TriangularPacking, EmptyAndSingleElementMatrices) {
    TriangularMatrix<double> empty(0, "", true);
    EXPECT_EQ(empty.rows(), 0u);
    // A 0×0 matrix still yields a result of the expected kind from add_scalar and bitwise_not,
    // each with zero rows.
    EXPECT_EQ(as<DenseMatrix<double>>(empty.add_scalar(1.0, "")).rows(), 0u);
    EXPECT_EQ(empty.bitwise_not("")->rows(), 0u);

    TriangularMatrix<int32_t> strict_one(1);  // nothing stored at all
    EXPECT_EQ(strict_one.get(0, 0), 0);
    // The strict 1×1 matrix has no writable cell, so even (0,0) is refused with the triangle
    // message.
    EXPECT_EQ(invalid_argument_of([&] { strict_one.set(0, 0, 1); }), "Strictly upper triangular");
    TriangularMatrix<int32_t> one(1, "", true);
    one.set(0, 0, 7);
    EXPECT_EQ(one.get(0, 0), 7);
    EXPECT_EQ(one.bitwise_not("")->get(0, 0), ~7);
}

// ---------------------------------------------------------------------------------------------
// Triangular matrices

template <class T>
class Triangular : public ScratchDir {};
using TriangularTypes = ::testing::Types<int32_t, double>;
// Every TYPED_TEST below runs once for int32_t and once for double.
TYPED_TEST_SUITE(Triangular, TriangularTypes);

TYPED_TEST(Triangular, PackedAddressOfEveryStoredElement) {
    using T = TypeParam;
    for (bool has_diagonal : {false, true}) {
        // s is how far the first stored column of a row lies from the diagonal: 0 with a diagonal,
        // 1 when strictly upper.
        const uint64_t n = 4, s = has_diagonal ? 0 : 1;
        TriangularMatrix<T> m(n, "", has_diagonal);
        for (uint64_t r = 0; r < n; ++r)
            for (uint64_t c = r + s; c < n; ++c) m.set(r, c, static_cast<T>(10 * r + c + 1));
        const auto* bytes = reinterpret_cast<const std::byte*>(m.data());
        for (uint64_t r = 0; r < n; ++r) {
            for (uint64_t c = 0; c < n; ++c) {
                const bool stored = c >= r + s;
                EXPECT_EQ(m.get(r, c), stored ? static_cast<T>(10 * r + c + 1) : T{0}) << r << "," << c;
                if (!stored) continue;
                T raw;
                // A stored element sits at its row offset plus (c - r - s) elements. For example,
                // for the strict int32 case with n=4, row 1 starts at 16 and (1,3) is at 16 + 1×4
                // = 20. memcpy reads the bytes without assuming the address suits T.
                std::memcpy(&raw, bytes + m.get_row_offset(r) + (c - r - s) * sizeof(T), sizeof(T));
                EXPECT_EQ(raw, m.get(r, c));
            }
        }
    }
}

TYPED_TEST(Triangular, ReopenedFileReadsTheSameElements) {
    using T = TypeParam;
    // this-> is needed because path comes from a base that depends on the template parameter.
    const std::string file = this->path("triangle.qvs");
    {
        TriangularMatrix<T> m(4, file, false);
        m.set(0, 3, T{6});
        m.set(2, 3, T{-2});
        m.close();
    }
    // The closed file holds exactly the packed bytes: no header, and the size is already rounded
    // up.
    EXPECT_EQ(fs::file_size(file), quorvane::core::pack_triangular_rows(4, false, sizeof(T) * 8, 64).bytes);
    // The reopened view uses seed 21, scalar 2 and transposed reading. Stored (0,3) therefore
    // reads at (3,0), and the scaled read of (3,2) is -2 × 2 = -4, while get returns the raw
    // value.
    TriangularMatrix<T> reopened(4, file, 0, 21, {2.0, 0.0}, true, false);
    EXPECT_EQ(reopened.get_seed(), 21u);
    EXPECT_EQ(reopened.get(3, 0), T{6});
    EXPECT_EQ(reopened.get(3, 2), T{-2});
    EXPECT_EQ(reopened.get_element_as_double(3, 2), -4.0);
}

TYPED_TEST(Triangular, StructureRulesComeBeforeBounds) {
    using T = TypeParam;
    struct Case {
        bool has_diagonal, transposed;
        uint64_t i, j;
        const char* message;  // "" when the write is accepted
    };
    // Cases with a non-empty message expect that exact std::invalid_argument text. The (7,0) case
    // is out of range too, yet still gets the triangle message, so the structure check runs before
    // the bounds check.
    const Case cases[] = {
        {true, false, 2, 0, "Upper triangular"},
        {true, false, 7, 0, "Upper triangular"},  // also out of range
        {true, false, 1, 1, ""},
        {false, false, 1, 1, "Strictly upper triangular"},
        {false, false, 2, 1, "Strictly upper triangular"},
        {true, true, 0, 1, "Lower triangular (transposed)"},
        {true, true, 1, 0, ""},
        {false, true, 1, 1, "Strictly lower triangular (transposed)"},
        {false, true, 0, 2, "Strictly lower triangular (transposed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.has_diagonal << c.transposed << " (" << c.i << "," << c.j << ")");
        TriangularMatrix<T> m(3, "", c.has_diagonal);
        m.set_transposed(c.transposed);
        EXPECT_EQ(invalid_argument_of([&] { m.set(c.i, c.j, T{0}); }), c.message);
        // Outside the shown triangle a read is 0, whatever the indices.
        if (*c.message != '\0') {
            // Even (7,0), which lies beyond the 3×3 bounds, reads 0 because it falls outside the
            // shown triangle.
            EXPECT_EQ(m.get(c.i, c.j), T{0});
        }
    }
    TriangularMatrix<T> m(3, "", true);
    // (5,2) has row above column and falls below the triangle, so it reads 0. (0,5) falls in the
    // upper part, so it reaches the bounds check and throws.
    EXPECT_EQ(m.get(5, 2), T{0});
    EXPECT_THROW(m.get(0, 5), std::out_of_range);
    EXPECT_THROW(m.set(0, 5, T{1}), std::out_of_range);
    // Writes through the double interface check bounds the same way as set.
    EXPECT_THROW(m.set_element_as_double(0, 5, 1.0), std::out_of_range);
}

TYPED_TEST(Triangular, ScalarAppliesOnlyToVirtualReads) {
    using T = TypeParam;
    TriangularMatrix<T> m(3, "", true);
    m.set(0, 2, T{3});
    // get returns the raw 3. The double read takes the real part of 3 × (2+5i) = 6, and the
    // complex read returns the full product 6+15i.
    m.set_scalar({2.0, 5.0});
    EXPECT_EQ(m.get(0, 2), T{3});
    EXPECT_EQ(m.get_element_as_double(0, 2), 6.0);
    EXPECT_EQ(m.get_element_as_complex(0, 2), cd(6.0, 15.0));
    m.set_conjugated(true);
    // Setting the conjugated flag leaves the complex read of this real-typed element at 6+15i.
    EXPECT_EQ(m.get_element_as_complex(0, 2), cd(6.0, 15.0));
    m.set_scalar({1.0, -0.0});
    EXPECT_EQ(m.get_element_as_complex(0, 2), cd(3.0, 0.0));
    m.set_element_as_double(1, 2, 2.75);
    // The double write converts 2.75 through scalar::from_double, so int32_t stores whatever that
    // conversion yields.
    EXPECT_EQ(m.get(1, 2), quorvane::scalar::from_double<T>(2.75));
}

TYPED_TEST(Triangular, AddScalarGivesDenseMatrixOfReadValues) {
    using T = TypeParam;
    TriangularMatrix<T> m(3, "", false);
    m.set(0, 1, T{1});
    m.set(1, 2, T{4});
    m.set_scalar({2.0, 9.0});
    m.set_seed(11);
    // The reads are real parts of the scaled values: 1 × 2 at (1,0) and 4 × 2 at (2,1). The
    // imaginary 9 of the scalar is dropped.
    m.set_transposed(true);  // shows (1, 0) = 2 and (2, 1) = 8
    auto result = m.add_scalar(0.5, "");
    auto& dense = as<DenseMatrix<T>>(result);
    ASSERT_EQ(dense.rows(), 3u);
    // Every cell of the result is a read value plus 0.5. The int32 result loses the .5, so the
    // shown cells stay 2 and 8 and the rest stay 0.
    const double x = std::is_same_v<T, int32_t> ? 0.0 : 0.5;  // int32 truncates the half away
    const T expected[3][3] = {{T(x), T(x), T(x)}, {T(2 + x), T(x), T(x)}, {T(x), T(8 + x), T(x)}};
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(dense.get(i, j), expected[i][j]) << i << "," << j;
    // The dense result holds final values, so its scalar is 1, it is not transposed, and it is
    // temporary.
    EXPECT_EQ(dense.get_scalar(), cd(1.0, 0.0));
    EXPECT_FALSE(dense.is_transposed());
    EXPECT_TRUE(dense.is_temporary());
    // An integer addend works the same way: the read 2 at (1,0) plus 1 gives 3.
    EXPECT_EQ(as<DenseMatrix<T>>(m.add_scalar(int64_t{1}, "")).get(1, 0), T{3});
}

TYPED_TEST(Triangular, MultiplyScalarSharesWithoutPathAndCopiesWithOne) {
    using T = TypeParam;
    TriangularMatrix<T> m(3, "", true);
    m.set(0, 1, T{5});
    m.set_scalar({1.0, 2.0});
    m.set_seed(42);
    m.set_transposed(true);
    m.set_conjugated(true);

    // With an empty path the result reuses m's mapper; with a path it gets new storage in that
    // file.
    auto shared = m.multiply_scalar(3.0, "");
    EXPECT_EQ(shared->shared_mapper(), m.shared_mapper());
    auto copied = m.multiply_scalar(int64_t{3}, this->path("scaled.qvs"));
    EXPECT_NE(copied->shared_mapper(), m.shared_mapper());
    EXPECT_TRUE(fs::exists(this->path("scaled.qvs")));
    for (auto* r : {shared.get(), copied.get()}) {
        auto& t = dynamic_cast<TriangularMatrix<T>&>(*r);
        // Each result has scalar 3 × (1+2i) = 3+6i, keeps the seed, transposition and diagonal,
        // and has its conjugated flag cleared.
        EXPECT_EQ(t.get_scalar(), cd(3.0, 6.0));
        EXPECT_EQ(t.get_seed(), 42u);
        EXPECT_TRUE(t.is_transposed());
        EXPECT_FALSE(t.is_conjugated());
        EXPECT_TRUE(t.has_diagonal());
        EXPECT_EQ(t.get(1, 0), T{5});
    }
    EXPECT_TRUE(shared->is_temporary());
    EXPECT_FALSE(copied->is_temporary());
    // The shared result still has its own elements: writing 9 through it leaves m's (1,0) at 5.
    dynamic_cast<TriangularMatrix<T>&>(*shared).set(1, 0, T{9});
    EXPECT_EQ(m.get(1, 0), T{5});
    // A complex multiplier is refused for these real element types.
    EXPECT_THROW(m.multiply_scalar(cd(1.0, 1.0), ""), std::runtime_error);
}

TYPED_TEST(Triangular, TransposeIsViewOfOtherTriangle) {
    using T = TypeParam;
    TriangularMatrix<T> m(3, "", false);
    m.set(0, 2, T{7});
    m.set_scalar({2.0, 0.0});
    m.set_seed(5);
    m.set_temporary(true);
    // The path is not used, and the view shares m's mapper. The view does not inherit m's
    // temporary flag.
    auto t = m.transpose("ignored");
    auto& view = as<TriangularMatrix<T>>(t);
    EXPECT_EQ(view.shared_mapper(), m.shared_mapper());
    EXPECT_TRUE(view.is_transposed());
    EXPECT_FALSE(view.is_temporary());
    EXPECT_EQ(view.get_seed(), 5u);
    EXPECT_EQ(view.get_scalar(), cd(2.0, 0.0));
    EXPECT_EQ(view.get(2, 0), T{7});
    EXPECT_EQ(view.get(0, 2), T{0});
    // A write through the view lands on packed (0, 1) of its own copy of the storage.
    view.set(1, 0, T{4});
    EXPECT_NE(view.shared_mapper(), m.shared_mapper());
    EXPECT_EQ(m.get(0, 1), T{0});
    // Transposing the view back brings stored (0,1)=4 to (0,1), and the scale 2 makes the read 8.
    EXPECT_EQ(view.transpose("")->get_element_as_double(0, 1), 8.0);
}

TYPED_TEST(Triangular, BitwiseNotComplementsStoredElementsOnly) {
    using T = TypeParam;
    TriangularMatrix<T> m(3, "", true);
    m.set(0, 0, T{0});
    m.set(1, 2, T{5});
    m.set_scalar({3.0, 0.0});
    m.set_seed(8);
    m.set_transposed(true);
    auto result = m.bitwise_not("");
    EXPECT_TRUE(result->is_transposed());
    EXPECT_EQ(result->get_scalar(), cd(3.0, 0.0));
    // The complement keeps the scalar and transposition but resets the seed to 0.
    EXPECT_EQ(result->get_seed(), 0u);
    EXPECT_TRUE(result->is_temporary());  // new storage without a backing file
    EXPECT_FALSE(m.bitwise_not(this->path("not.qvs"))->is_temporary());
    EXPECT_EQ(result->get(0, 1), T{0});  // outside the shown triangle
    if constexpr (std::is_same_v<T, int32_t>) {
        EXPECT_EQ(result->get(0, 0), -1);
        EXPECT_EQ(result->get(2, 1), ~5);
    } else {
        // For double the complement works on the bit pattern: the all-ones pattern from 0 is a
        // NaN, and (2,1) holds the inverted bits of 5.0.
        EXPECT_EQ(std::bit_cast<uint64_t>(result->get(0, 0)), ~uint64_t{0});
        EXPECT_TRUE(std::isnan(result->get(0, 0)));
        EXPECT_EQ(std::bit_cast<uint64_t>(result->get(2, 1)), ~std::bit_cast<uint64_t>(5.0));
    }
    // Padding between rows is not an element and stays zero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(result->data());
    // Row 0 with a diagonal holds 3 elements. For int32_t that is 12 bytes before row 1 starts at
    // 16, leaving 4 padding bytes to check. For double row 1 starts at 24, so the loop checks
    // nothing.
    const uint64_t row0_end = 3 * sizeof(T);
    for (uint64_t b = row0_end; b < result->get_row_offset(1); ++b) EXPECT_EQ(bytes[b], 0u) << b;
}

TEST(TriangularInverse, AlwaysRefused) {
    for (bool has_diagonal : {false, true}) {
        TriangularMatrix<double> m(2, "", has_diagonal);
        // Even with a non-zero diagonal of 2 and 3, inverse throws with the message about strictly
        // upper matrices.
        if (has_diagonal) {
            m.set(0, 0, 2.0);
            m.set(1, 1, 3.0);
        }
        try {
            m.inverse("");
            ADD_FAILURE() << "inverse returned";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Strictly upper triangular matrices are singular (not invertible).");
        }
    }
}

TEST(TriangularCoexistence, BitSpecialisationIsTheCoresOwn) {
    TriangularMatrix<bool> bits(4);
    bits.set(0, 3, true);
    EXPECT_TRUE(bits.get(0, 3));
    EXPECT_EQ(bits.get_data_type(), quorvane::DataType::Bit);
    // TriangularMatrix<bool> is not derived from TriangularMatrixBase, so the cross-cast through
    // MatrixBase yields null.
    EXPECT_EQ(dynamic_cast<quorvane::TriangularMatrixBase*>(static_cast<MatrixBase*>(&bits)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Symmetric and antisymmetric matrices

TEST(Symmetric, MirrorReadsWhateverTheTransposedFlag) {
    SymmetricMatrix<double> m(3);
    // One stored entry serves both (2,0) and (0,2).
    m.set(2, 0, 4.0);
    m.set(1, 1, -1.0);
    EXPECT_EQ(m.get_matrix_type(), quorvane::MatrixType::Symmetric);
    EXPECT_EQ(m.get_storage_name(), "symmetric_float");
    for (bool transposed : {false, true}) {
        m.set_transposed(transposed);
        EXPECT_EQ(m.get(0, 2), 4.0);
        EXPECT_EQ(m.get(2, 0), 4.0);
        EXPECT_EQ(m.get(1, 1), -1.0);
    }
    EXPECT_THROW(m.get(3, 0), std::out_of_range);
    EXPECT_THROW(m.set(0, 3, 1.0), std::out_of_range);
    // With scalar 2+7i the stored 4 reads as double 8 and as complex 8+28i.
    m.set_scalar({2.0, 7.0});
    EXPECT_EQ(m.get_element_as_double(2, 0), 8.0);
    EXPECT_EQ(m.get_element_as_complex(2, 0), cd(8.0, 28.0));
}

TEST(Symmetric, AntisymmetricSignAndZeroDiagonal) {
    AntiSymmetricMatrix<double> m(3);
    EXPECT_TRUE(m.is_antisymmetric());
    EXPECT_EQ(m.get_matrix_type(), quorvane::MatrixType::AntiSymmetric);
    EXPECT_EQ(m.get_storage_name(), "antisymmetric_float");
    m.set(0, 2, 5.0);
    // Only one triangle is stored; the mirrored cell reads negated.
    EXPECT_EQ(m.get(2, 0), -5.0);
    m.set_scalar({2.0, 0.0});
    EXPECT_EQ(m.get_element_as_double(2, 0), -10.0);
    // Writing 5 below the diagonal stores -5 above it, so the two reads swap signs.
    m.set(2, 0, 5.0);  // stored negated above the diagonal
    EXPECT_EQ(m.get(0, 2), -5.0);
    EXPECT_EQ(m.get(2, 0), 5.0);
    EXPECT_TRUE(std::signbit(m.get(1, 0)));  // a stored 0 reads as -0 below the diagonal

    struct Case {
        double value;
        bool accepted;
    };
    // Only 0 and -0 pass the diagonal check; a tiny 1e-300 and NaN are refused, and the diagonal
    // still reads 0 after each attempt.
    for (const Case c : {Case{0.0, true}, Case{-0.0, true}, Case{1e-300, false}, Case{kNaN, false}}) {
        const std::string message = invalid_argument_of([&] { m.set(1, 1, c.value); });
        EXPECT_EQ(message, c.accepted ? "" : "Diagonal of anti-symmetric matrix must be zero") << c.value;
        EXPECT_EQ(m.get(1, 1), 0.0);
    }
}

TEST(Symmetric, AddScalarRefusedByBothKinds) {
    SymmetricMatrix<double> s(2);
    AntiSymmetricMatrix<double> a(2);
    // Both objects are used through SymmetricMatrix pointers. The antisymmetric one gives the same
    // refusal, naming SymmetricMatrix.
    for (const SymmetricMatrix<double>* m : {static_cast<const SymmetricMatrix<double>*>(&s),
                                             static_cast<const SymmetricMatrix<double>*>(&a)}) {
        EXPECT_THROW(m->add_scalar(1.0, ""), std::runtime_error);
        try {
            m->add_scalar(int64_t{1}, "");
            ADD_FAILURE() << "add_scalar returned";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "add_scalar not implemented for SymmetricMatrix");
        }
        // A complex multiplier is refused by both kinds.
        EXPECT_THROW(m->multiply_scalar(cd(0.0, 1.0), ""), std::runtime_error);
    }
}

TEST(Symmetric, CloneScaleAndTransposeShareStorageAndFoldIntoScalar) {
    AntiSymmetricMatrix<double> a(3);
    a.set(0, 1, 1.5);
    a.set_seed(9);
    a.set_temporary(true);
    // The "ignored" path is not used. Transposing an antisymmetric matrix folds the sign into the
    // scalar: 2 × -1 = -2-0i, and the transposed flag stays false. The result shares a's mapper
    // but has seed 0 and is not temporary.
    auto t = a.multiply_scalar(2.0, "ignored")->transpose("");
    EXPECT_NE(dynamic_cast<AntiSymmetricMatrix<double>*>(t.get()), nullptr);
    EXPECT_EQ(t->get_scalar(), cd(-2.0, -0.0));
    EXPECT_FALSE(t->is_transposed());
    EXPECT_FALSE(t->is_temporary());
    EXPECT_EQ(t->get_seed(), 0u);
    EXPECT_EQ(t->shared_mapper(), a.shared_mapper());
    // The stored 1.5 times the scalar -2 reads as -3.
    EXPECT_EQ(t->get_element_as_double(0, 1), -3.0);

    SymmetricMatrix<double> s(2);
    s.set(0, 1, 1.0);
    s.set_scalar({3.0, 1.0});
    auto scaled = s.multiply_scalar(int64_t{2}, "");
    // An integer multiplier scales the scalar: (3+i) × 2 = 6+2i.
    EXPECT_EQ(scaled->get_scalar(), cd(6.0, 2.0));
    EXPECT_EQ(as<SymmetricMatrix<double>>(s.transpose("")).get_scalar(), cd(3.0, 1.0));
    auto& writable = as<SymmetricMatrix<double>>(scaled);
    writable.set(0, 1, 7.0);
    // A write through the scaled result leaves s's element at 1.
    EXPECT_EQ(s.get(1, 0), 1.0);
    EXPECT_EQ(writable.get(1, 0), 7.0);
    auto clone = s.clone();
    EXPECT_NE(dynamic_cast<SymmetricMatrix<double>*>(clone.get()), nullptr);
    // clone keeps the exact kind and does not produce an antisymmetric matrix from a symmetric
    // one.
    EXPECT_EQ(dynamic_cast<AntiSymmetricMatrix<double>*>(clone.get()), nullptr);
}

TEST(Symmetric, FromTriangularCopiesRawUpperTriangle) {
    // Expected grids are what sym and anti read after copying. The copies hold raw stored values,
    // ignoring the source scalar of 3, and the antisymmetric one gets no diagonal.
    struct Case {
        bool has_diagonal, transposed;
        double symmetric[3][3];
        double antisymmetric[3][3];
    };
    // Source stores (0,1)=1, (1,2)=2 and, with a diagonal, (0,0)=3 and (2,2)=4.
    const Case cases[] = {
        {false, false, {{0, 1, 0}, {1, 0, 2}, {0, 2, 0}}, {{0, 1, 0}, {-1, 0, 2}, {0, -2, 0}}},
        {true, false, {{3, 1, 0}, {1, 0, 2}, {0, 2, 4}}, {{0, 1, 0}, {-1, 0, 2}, {0, -2, 0}}},
        // Transposed, the source's upper part reads 0: only its diagonal comes through.
        {true, true, {{3, 0, 0}, {0, 0, 0}, {0, 0, 4}}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.has_diagonal << c.transposed);
        TriangularMatrix<double> source(3, "", c.has_diagonal);
        source.set(0, 1, 1.0);
        source.set(1, 2, 2.0);
        if (c.has_diagonal) {
            source.set(0, 0, 3.0);
            source.set(2, 2, 4.0);
        }
        source.set_scalar({3.0, 0.0});
        source.set_transposed(c.transposed);
        // from_triangular reads the source's upper part through get, so a transposed source
        // supplies only its diagonal; the antisymmetric copy then has nothing left.
        auto sym = SymmetricMatrix<double>::from_triangular(source, "");
        auto anti = AntiSymmetricMatrix<double>::from_triangular(source, "");
        // The source scalar does not carry over; both copies start with scalar 1.
        EXPECT_EQ(sym->get_scalar(), cd(1.0, 0.0));
        EXPECT_EQ(anti->get_scalar(), cd(1.0, 0.0));
        EXPECT_FALSE(sym->is_antisymmetric());
        EXPECT_TRUE(anti->is_antisymmetric());
        for (uint64_t i = 0; i < 3; ++i) {
            for (uint64_t j = 0; j < 3; ++j) {
                EXPECT_EQ(sym->get(i, j), c.symmetric[i][j]) << i << "," << j;
                EXPECT_EQ(anti->get(i, j), c.antisymmetric[i][j]) << i << "," << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Diagonal and identity matrices

TEST(Diagonal, OffDiagonalWritesAndBounds) {
    DiagonalMatrix<double> m(3);
    EXPECT_EQ(m.get_storage_name(), "diagonal_float");
    struct Case {
        uint64_t i, j;
        double value;
        const char* outcome;  // "ok", "invalid" or "range"
    };
    // Off-diagonal writes of 0 or -0 pass, while 2 and NaN fail. (5,0) with 0 fails on bounds
    // instead. (1,1) is a diagonal cell, so any value is kept.
    const Case cases[] = {{0, 1, 0.0, "ok"},        {0, 1, -0.0, "ok"},       {0, 1, 2.0, "invalid"},
                          {0, 1, kNaN, "invalid"},  {5, 0, 0.0, "range"},     {1, 1, 2.5, "ok"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.i << "," << c.j << " " << c.value);
        std::string outcome = "ok";
        try {
            m.set(c.i, c.j, c.value);
        } catch (const std::invalid_argument& e) {
            outcome = "invalid";
            EXPECT_STREQ(e.what(), "Cannot set off-diagonal element to non-zero");
        } catch (const std::out_of_range& e) {
            outcome = "range";
            EXPECT_STREQ(e.what(), "Index out of bounds");
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(m.get(0, 1), 0.0);
    EXPECT_EQ(m.get_diagonal(1), 2.5);
    EXPECT_THROW(m.get_diagonal(3), std::out_of_range);
    EXPECT_THROW(m.set_diagonal(3, 1.0), std::out_of_range);
    EXPECT_THROW(m.get(0, 3), std::out_of_range);
    m.set_diagonal(0, 1.0);
    m.set_scalar({2.0, 3.0});
    // With scalar 2+3i, diagonal 1 reads as 2. The complex read is 2+0i too, so the scalar's
    // imaginary part does not reach it.
    EXPECT_EQ(m.get_element_as_double(0, 0), 2.0);
    EXPECT_EQ(m.get_element_as_complex(0, 0), cd(2.0, 0.0));
}

TEST(Diagonal, AddScalarKeepsStructureOnlyForZero) {
    DiagonalMatrix<double> m(2);
    m.set_diagonal(0, 1.0);
    m.set_diagonal(1, 2.0);
    m.set_scalar({2.0, 0.0});
    for (double zero : {0.0, -0.0}) {
        // Adding 0 or -0 keeps a diagonal result with its own storage, the old scalar and the raw
        // diagonal values.
        auto copy = m.add_scalar(zero, "");
        auto& diagonal = as<DiagonalMatrix<double>>(copy);
        EXPECT_NE(diagonal.shared_mapper(), m.shared_mapper());
        EXPECT_EQ(diagonal.get_scalar(), cd(2.0, 0.0));
        EXPECT_EQ(diagonal.get_diagonal(1), 2.0);
        EXPECT_TRUE(diagonal.is_temporary());
    }
    auto shifted = m.add_scalar(1.0, "");
    // A non-zero addend gives dense read values: diagonal 1×2+1=3 and 2×2+1=5, and off-diagonal
    // 0+1=1.
    const double expected[2][2] = {{3, 1}, {1, 5}};
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 2; ++j) EXPECT_EQ(as<DenseMatrix<double>>(shifted).get(i, j), expected[i][j]);
    EXPECT_TRUE(shifted->is_temporary());
    auto nan = m.add_scalar(kNaN, "");
    // NaN is added to every cell, off-diagonal zeros included.
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 2; ++j) EXPECT_TRUE(std::isnan(as<DenseMatrix<double>>(nan).get(i, j)));
}

TEST(Diagonal, TransposeAndScalingCopyStorage) {
    DiagonalMatrix<double> m(2);
    m.set_diagonal(0, 4.0);
    m.set_seed(77);
    m.set_scalar({1.0, 1.0});
    m.set_transposed(true);
    auto t = m.transpose("");
    auto& copy = as<DiagonalMatrix<double>>(t);
    // Transpose copies the storage, resets the seed and clears the transposed flag, but keeps the
    // scalar.
    EXPECT_NE(copy.shared_mapper(), m.shared_mapper());
    EXPECT_EQ(copy.get_seed(), 0u);
    EXPECT_FALSE(copy.is_transposed());
    EXPECT_EQ(copy.get_scalar(), cd(1.0, 1.0));
    copy.set_diagonal(0, 9.0);
    EXPECT_EQ(m.get_diagonal(0), 4.0);
    // An integer multiplier gives (1+i) × 3 = 3+3i. Any complex multiplier is refused, even 2+0i.
    EXPECT_EQ(m.multiply_scalar(int64_t{3}, "")->get_scalar(), cd(3.0, 3.0));
    EXPECT_THROW(m.multiply_scalar(cd(2.0, 0.0), ""), std::runtime_error);
}

TEST(Identity, ReadsWithScalarAndTolerantWritesThatStoreNothing) {
    IdentityMatrix<double> m(2);
    EXPECT_EQ(m.get_storage_name(), "identity");
    // No element storage is used; every read is computed from the indices.
    EXPECT_EQ(m.require_mapper().size(), 0u);
    m.set_scalar({3.0, 4.0});
    // get ignores the scalar. The double read is the real part 3, and the complex read is 3+0i,
    // without the scalar's imaginary 4.
    EXPECT_EQ(m.get(0, 0), 1.0);
    EXPECT_EQ(m.get(0, 1), 0.0);
    EXPECT_EQ(m.get_element_as_double(0, 0), 3.0);
    EXPECT_EQ(m.get_element_as_complex(1, 1), cd(3.0, 0.0));
    EXPECT_THROW(m.get(2, 0), std::out_of_range);
    EXPECT_THROW(m.get_element_as_double(0, 2), std::out_of_range);

    struct Case {
        double scalar;
        uint64_t i, j;
        double value;
        bool accepted;
    };
    // A write is accepted when the value matches the scaled identity value within a tolerance
    // between 1e-10 and 1e-8. The (5,7) write is accepted without a bounds check, NaN at (0,0) is
    // accepted, and with scalar 3 only 3 matches on the diagonal.
    const Case cases[] = {
        {1.0, 0, 0, 1.0, true},   {1.0, 0, 0, 2.0, false}, {1.0, 0, 1, 1e-10, true}, {1.0, 0, 1, 1e-8, false},
        {1.0, 5, 7, 0.0, true},   {1.0, 0, 0, kNaN, true}, {3.0, 1, 1, 3.0, true},   {3.0, 1, 1, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scalar << " (" << c.i << "," << c.j << ") " << c.value);
        m.set_scalar({c.scalar, 0.0});
        bool accepted = true;
        try {
            m.set_element_as_double(c.i, c.j, c.value);
        } catch (const std::runtime_error& e) {
            accepted = false;
            EXPECT_STREQ(e.what(), "Cannot modify IdentityMatrix structure");
        }
        EXPECT_EQ(accepted, c.accepted);
        // Accepted writes store nothing, so the raw diagonal stays 1.
        EXPECT_EQ(m.get(0, 0), 1.0);
    }
}

TEST(Identity, ArithmeticMakesNewIdentitiesOrDenseMatrices) {
    // A 2×3 identity has ones only at (0,0) and (1,1), so adding 1 gives 2 there and 1 elsewhere.
    IdentityMatrix<double> m(2, 3);
    m.set_seed(3);
    auto shifted = m.add_scalar(1.0, "");
    auto& dense = as<DenseMatrix<double>>(shifted);
    ASSERT_EQ(dense.rows(), 2u);
    ASSERT_EQ(dense.cols(), 3u);
    const double expected[2][3] = {{2, 1, 1}, {1, 2, 1}};
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(dense.get(i, j), expected[i][j]);
    EXPECT_TRUE(dense.is_temporary());

    m.set_scalar({2.0, 1.0});
    auto t = m.transpose("");
    EXPECT_EQ(t->rows(), 3u);
    EXPECT_EQ(t->cols(), 2u);
    EXPECT_EQ(t->get_scalar(), cd(2.0, 1.0));
    EXPECT_TRUE(t->is_temporary());  // new storage without a backing file
    // The transposed 3×2 result is temporary with a new seed instead of 3.
    EXPECT_NE(t->get_seed(), 3u);
    auto scaled = t->multiply_scalar(int64_t{2}, "");
    EXPECT_EQ(scaled->rows(), 3u);
    EXPECT_TRUE(scaled->is_transposed());
    // Scaling the transposed identity keeps its shape and flag, with scalar (2+i) × 2 = 4+2i.
    EXPECT_EQ(scaled->get_scalar(), cd(4.0, 2.0));
    EXPECT_TRUE(scaled->is_temporary());
    // (2,1) is off the diagonal of the 3×2 matrix, so adding 0 leaves it at 0.
    EXPECT_EQ(as<DenseMatrix<double>>(t->add_scalar(int64_t{0}, "")).get(2, 1), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Complex half-precision matrix

TEST(ComplexHalf, PlanesAndTransposedIndexing) {
    ComplexFloat16Matrix m(2, 3);
    EXPECT_EQ(m.get_storage_name(), "dense_complex_float16");
    EXPECT_EQ(m.get_element_bytes(), 2u);
    // 24 bytes is 6 elements in each of two planes of 2-byte halves.
    EXPECT_EQ(m.require_mapper().size(), 24u);
    m.set(1, 2, {1.5, -2.0});
    const quorvane::float16_t* halves = m.real_data();
    // (1,2) in a 2×3 row-major plane is index 1×3+2 = 5, and its imaginary half sits 6 halves
    // later at 11.
    EXPECT_EQ(halves[5].bits, 0x3E00);   // 1.5
    EXPECT_EQ(halves[11].bits, 0xC000);  // -2.0, in the imaginary plane
    EXPECT_EQ(m.imag_data(), halves + 6);
    auto t = m.transpose("");
    ASSERT_EQ(t->rows(), 3u);
    EXPECT_EQ(as<ComplexFloat16Matrix>(t).get(2, 1), cd(1.5, -2.0));
    // The transpose is 3×2, so column 2 is out of range there.
    EXPECT_THROW(as<ComplexFloat16Matrix>(t).get(1, 2), std::out_of_range);
    EXPECT_THROW(m.set(2, 0, {}), std::out_of_range);

    m.set(0, 0, {1.0 / 3.0, 1e6});
    // The half-precision store rounds 1/3 to 0.333251953125 and overflows 1e6 to infinity.
    EXPECT_EQ(m.get(0, 0), cd(0.333251953125, kInf));
    // A double write sets the real plane and stores 0 in the imaginary plane.
    m.set_element_as_double(0, 1, 2.0);
    EXPECT_EQ(m.get(0, 1), cd(2.0, 0.0));
}

TEST(ComplexHalf, ScaledReadsAndRefusedRealRead) {
    ComplexFloat16Matrix m(2);
    m.set(0, 0, {1.0, 2.0});
    m.set_scalar({0.0, 1.0});
    m.set_conjugated(true);
    // The element is multiplied first, (1+2i) × i = -2+i, and the product is conjugated to -2-i.
    // Conjugating the element first would give 2+i.
    EXPECT_EQ(m.get_element_as_complex(0, 0), cd(-2.0, -1.0));
    // The refusal does not depend on the scalar: it happens with the real scalars 1 and 2 alike.
    for (cd scalar : {cd(1.0, 0.0), cd(2.0, 0.0)}) {
        m.set_scalar(scalar);
        try {
            m.get_element_as_double(9, 9);  // refused before any index test
            ADD_FAILURE() << "get_element_as_double returned";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Complex matrix does not support get_element_as_double; use get_element_as_complex");
        }
    }
}

TEST(ComplexHalf, FillWritesBothPlanesWhateverTheOrientation) {
    ComplexFloat16Matrix m(2, 3);
    m.set_transposed(true);
    m.set_scalar({5.0, 0.0});
    m.fill({1.0, -1.0});
    // All 6 slots in each plane get the same bits, whatever the transposed flag.
    for (uint64_t k = 0; k < 6; ++k) {
        EXPECT_EQ(m.real_data()[k].bits, 0x3C00) << k;
        EXPECT_EQ(m.imag_data()[k].bits, 0xBC00) << k;
    }
    // fill leaves the scalar as it was.
    EXPECT_EQ(m.get_scalar(), cd(5.0, 0.0));
}

TEST(ComplexHalf, AddScalarFoldsScalarAndKeepsFlags) {
    ComplexFloat16Matrix m(1, 2);
    m.set(0, 1, {1.0, 2.0});
    m.set_scalar({2.0, 0.0});
    m.set_seed(4);
    m.set_transposed(true);
    m.set_conjugated(true);
    auto result = m.add_scalar(1.0, "");
    auto& shifted = as<ComplexFloat16Matrix>(result);
    // The scalar is folded into the stored values: 2 × (1+2i) + 1 = 3+4i, and an empty slot
    // becomes 1.
    EXPECT_EQ(shifted.get(1, 0), cd(3.0, 4.0));
    EXPECT_EQ(shifted.get(0, 0), cd(1.0, 0.0));
    EXPECT_EQ(shifted.imag_data()[0].bits, 0x0000);  // a -0 sum becomes +0
    // After the fold the scalar is 1, while the seed, both flags and temporariness carry over.
    EXPECT_EQ(shifted.get_scalar(), cd(1.0, 0.0));
    EXPECT_EQ(shifted.get_seed(), 4u);
    EXPECT_TRUE(shifted.is_transposed());
    EXPECT_TRUE(shifted.is_conjugated());
    EXPECT_TRUE(shifted.is_temporary());
}

class ComplexHalfCopies : public ScratchDir {};

TEST_F(ComplexHalfCopies, ScalingCopiesAndTransposeSharesOnlyWithoutPath) {
    ComplexFloat16Matrix m(2);
    m.set(0, 1, {1.0, 1.0});
    m.set_scalar({1.0, 2.0});
    m.set_seed(6);
    m.set_temporary(true);

    // Unlike the triangular case, scaling copies the storage even with an empty path; the copy
    // keeps the temporary flag and the seed.
    auto doubled = m.multiply_scalar(2.0, "");
    EXPECT_NE(doubled->shared_mapper(), m.shared_mapper());
    EXPECT_EQ(doubled->get_scalar(), cd(2.0, 4.0));
    EXPECT_TRUE(doubled->is_temporary());
    EXPECT_EQ(doubled->get_seed(), 6u);
    as<ComplexFloat16Matrix>(doubled).set(0, 1, {9.0, 9.0});
    EXPECT_EQ(m.get(0, 1), cd(1.0, 1.0));
    // Complex multipliers are accepted here: (1+2i) × i = -2+i.
    EXPECT_EQ(m.multiply_scalar(cd(0.0, 1.0), "")->get_scalar(), cd(-2.0, 1.0));

    // Transpose shares the mapper when the path is empty and copies into a non-temporary file when
    // one is given.
    auto shared = m.transpose("");
    EXPECT_EQ(shared->shared_mapper(), m.shared_mapper());
    EXPECT_TRUE(shared->is_temporary());
    auto copied = m.transpose(path("transposed.qvs"));
    EXPECT_NE(copied->shared_mapper(), m.shared_mapper());
    EXPECT_FALSE(copied->is_temporary());
    for (auto* t : {shared.get(), copied.get()}) {
        EXPECT_TRUE(t->is_transposed());
        EXPECT_EQ(t->get_scalar(), cd(1.0, 2.0));
        EXPECT_EQ(t->get_seed(), 6u);
        // Either way the transposed result reads the original (0,1) at (1,0).
        EXPECT_EQ(dynamic_cast<ComplexFloat16Matrix&>(*t).get(1, 0), cd(1.0, 1.0));
    }
}

}  // namespace
