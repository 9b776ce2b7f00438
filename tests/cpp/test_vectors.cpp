// Vector storage: dense vectors of every element type, the complex half-precision vector and
// the unit vector: constructor forms, scaled reads, and the vectors derived by transposition,
// scaling and adding a number.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/unit_vector.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using quorvane::ComplexFloat16Vector;
using quorvane::DataType;
using quorvane::DenseVector;
using quorvane::float16_t;
using quorvane::MatrixType;
using quorvane::UnitVector;
using quorvane::VectorBase;
using quorvane::test::as;
using quorvane::test::expect_message;
using quorvane::test::same_bits;
using quorvane::test::val;
using cd = std::complex<double>;

namespace {

// Two vectors share storage exactly when they hold the same mapper pointer.
bool shares_storage(const VectorBase& a, const VectorBase& b) { return a.shared_mapper() == b.shared_mapper(); }

// A folder of its own for backing files and result-file hints.
using FileTest = quorvane::test::ScratchTest;

template <class T>
class DenseVectorTyped : public FileTest {};

// Runs each typed test once per dense element type in the support list.
TYPED_TEST_SUITE(DenseVectorTyped, quorvane::test::DenseTypes);

TYPED_TEST(DenseVectorTyped, ConstructorForms) {
    using T = TypeParam;
    // Expected storage name per element type; float64 maps to vector_float, not vector_float64.
    static const std::map<DataType, std::string> names = {
        {DataType::Int8, "vector_int8"},       {DataType::UInt8, "vector_uint8"},
        {DataType::Int16, "vector_int16"},     {DataType::UInt16, "vector_uint16"},
        {DataType::Int32, "vector_int32"},     {DataType::UInt32, "vector_uint32"},
        {DataType::Int64, "vector_int64"},     {DataType::UInt64, "vector_uint64"},
        {DataType::Float16, "vector_float16"}, {DataType::Float32, "vector_float32"},
        {DataType::Float64, "vector_float"},   {DataType::ComplexFloat32, "vector_complex_float32"},
        {DataType::ComplexFloat64, "vector_complex_float64"}};

    // New storage in a file, reading as zeros.
    const std::string file = this->path("v.bin");
    // The new-storage form backed by a file; every element must read as the zero value.
    DenseVector<T> v(4, file);
    EXPECT_EQ(v.get_matrix_type(), MatrixType::Dense);
    EXPECT_EQ(v.get_data_type(), quorvane::element_data_type_v<T>);
    EXPECT_EQ(v.get_storage_name(), names.at(v.get_data_type()));
    EXPECT_EQ(v.get_element_bytes(), sizeof(T));
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.get_rows(), 4u);
    EXPECT_EQ(v.get_cols(), 1u);
    // The mapper holds exactly 4 · sizeof(T) bytes, with no header.
    EXPECT_EQ(v.require_mapper().size(), 4 * sizeof(T));
    EXPECT_EQ(v.get_scalar(), cd(1.0, 0.0));
    EXPECT_FALSE(v.is_transposed() || v.is_conjugated());
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(same_bits(v.get(i), T{}));
        // Writes 10, 11, 12, 13, which the attached and shared forms below read back.
        v.set(i, val<T>(10.0 + static_cast<double>(i)));
    }

    // Attach one element in: the offset locates the elements, the metadata is the caller's.
    DenseVector<T> attached(3, file, sizeof(T), 7, cd(2.0, 0.0), true);
    // The attach form records no storage name and takes seed, scalar and orientation as given.
    EXPECT_EQ(attached.get_storage_name(), "");
    EXPECT_EQ(attached.get_seed(), 7u);
    EXPECT_EQ(attached.get_scalar(), cd(2.0, 0.0));
    EXPECT_TRUE(attached.is_transposed());
    EXPECT_FALSE(attached.is_conjugated());
    // An offset of sizeof(T) skips element 0, so the attached vector reads 11, 12, 13.
    for (uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(attached.get(i), val<T>(11.0 + static_cast<double>(i))));
    // The scalar 2 given to the attach form applies to the read: 2 · 11 = 22.
    EXPECT_EQ(attached.get_element_as_complex(0), cd(22.0, 0.0));

    // Over a shared mapper: the same bytes, fresh metadata.
    DenseVector<T> over(4, v.shared_mapper());
    // Built over the same mapper, the new vector reads the same bytes but starts with fresh
    // metadata, seed 0.
    EXPECT_TRUE(shares_storage(over, v));
    EXPECT_EQ(over.get_data_type(), quorvane::element_data_type_v<T>);
    EXPECT_EQ(over.get_seed(), 0u);
    EXPECT_TRUE(same_bits(over.get(3), val<T>(13.0)));

    // clone: the same class with storage of its own.
    auto copy = v.clone();
    // clone keeps the dynamic class and copies the bytes into storage not shared with the source.
    auto& cloned = dynamic_cast<DenseVector<T>&>(*copy);
    EXPECT_FALSE(shares_storage(cloned, v));
    EXPECT_TRUE(same_bits(cloned.get(2), val<T>(12.0)));
}

TYPED_TEST(DenseVectorTyped, EmptyVector) {
    using T = TypeParam;
    // A length-zero vector refuses every index, yet scaling, adding and transposing still produce
    // empty results.
    DenseVector<T> v(0);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_THROW(v.get(0), std::out_of_range);
    EXPECT_THROW(v.set(0, T{}), std::out_of_range);
    EXPECT_THROW(v.get_element_as_complex(0), std::out_of_range);
    EXPECT_EQ(v.add_scalar(1.0, "")->size(), 0u);
    EXPECT_EQ(v.multiply_scalar(2.0, "")->size(), 0u);
    EXPECT_TRUE(v.transpose("")->is_transposed());
}

// Byte counts are checked before any storage exists; 1-byte elements cannot overflow.
TYPED_TEST(DenseVectorTyped, ByteCountOverflowIsRefused) {
    using T = TypeParam;
    if constexpr (sizeof(T) > 1) {
        // n · sizeof(T) is at least 2^64: for 2-byte elements n = 2^63 and the byte count would
        // wrap to 0.
        const uint64_t n = std::numeric_limits<uint64_t>::max() / sizeof(T) + 1;
        EXPECT_THROW(DenseVector<T>{n}, std::overflow_error);
        // The attach form names a file that does not exist, so the overflow must be found before
        // any file is looked at.
        EXPECT_THROW((DenseVector<T>{n, this->path("missing"), 0, 0, cd(1.0, 0.0), false}), std::overflow_error);
    }
}

TYPED_TEST(DenseVectorTyped, ElementAccessAndScaledReads) {
    using T = TypeParam;
    DenseVector<T> v(3);
    v.set(1, val<T>(3.0));
    expect_message<std::out_of_range>([&] { v.get(3); }, "Index out of bounds");
    EXPECT_THROW(v.get_element_as_complex(3), std::out_of_range);

    // A failing write still un-shares the storage first.
    auto row = v.transpose("");
    auto& row_v = as<DenseVector<T>>(row);
    EXPECT_THROW(row_v.set(3, T{}), std::out_of_range);
    EXPECT_FALSE(shares_storage(row_v, v));

    v.set_scalar(cd(2.0, 0.0));
    // The read applies the scalar: 2 · 3 = 6.
    EXPECT_EQ(v.get_element_as_complex(1), cd(6.0, 0.0));
    // Complex types refuse the double read even for index 3, so the type check comes before the
    // bounds check.
    if constexpr (quorvane::ComplexElement<T>) {
        // Refused before the index test.
        for (uint64_t i : {uint64_t{1}, uint64_t{3}})
            expect_message<std::runtime_error>(
                [&] { v.get_element_as_double(i); },
                "Complex vector does not support get_element_as_double; use get_element_as_complex");
    } else {
        EXPECT_EQ(v.get_element_as_double(1), 6.0);
        EXPECT_THROW(v.get_element_as_double(3), std::out_of_range);
        // A real vector read conjugated gets a negative-zero imaginary part.
        v.set_scalar(cd(1.0, 0.0));
        v.set_conjugated(true);
        // Conjugating a real value negates its zero imaginary part, so the read is 3 - 0i with the
        // sign bit set.
        EXPECT_TRUE(same_bits(v.get_element_as_complex(1), cd(3.0, -0.0)));
    }
}

TYPED_TEST(DenseVectorTyped, TransposeSharesStorageAndFlipsTheFlag) {
    using T = TypeParam;
    DenseVector<T> v(3);
    v.set(2, val<T>(5.0));
    v.set_scalar(cd(3.0, 1.0));
    v.set_seed(11);
    v.set_conjugated(true);
    v.set_temporary(true);
    // The transposed view shares the storage, so the file hint is ignored and no file is created.
    auto row = v.transpose(this->path("ignored"));
    EXPECT_FALSE(fs::exists(this->path("ignored")));
    auto& r = as<DenseVector<T>>(row);
    EXPECT_TRUE(shares_storage(r, v));
    EXPECT_TRUE(r.is_transposed());
    EXPECT_EQ(r.size(), 3u);
    // Scalar, seed, conjugation and the temporary mark all carry over unchanged; only the
    // orientation flips, and it flips back on a second transpose.
    EXPECT_EQ(r.get_scalar(), cd(3.0, 1.0));
    EXPECT_EQ(r.get_seed(), 11u);
    EXPECT_TRUE(r.is_conjugated() && r.is_temporary());
    EXPECT_TRUE(same_bits(r.get(2), val<T>(5.0)));
    EXPECT_FALSE(r.transpose("")->is_transposed());
}

TYPED_TEST(DenseVectorTyped, MultiplyScalarCopiesStorageAndStaysLazy) {
    using T = TypeParam;
    DenseVector<T> v(2);
    v.set(0, val<T>(4.0));
    v.set_scalar(cd(3.0, 1.0));
    v.set_seed(5);
    v.set_transposed(true);
    // Scaling copies the bytes but stays lazy: the stored 4 is unchanged and the scalar becomes (3
    // + i) · 2 = 6 + 2i.
    auto scaled = v.multiply_scalar(2.0, "");
    auto& s = as<DenseVector<T>>(scaled);
    EXPECT_FALSE(shares_storage(s, v));
    EXPECT_EQ(s.get_scalar(), cd(6.0, 2.0));
    EXPECT_EQ(s.get_seed(), 5u);
    EXPECT_TRUE(s.is_transposed() && s.is_temporary());
    EXPECT_TRUE(same_bits(s.get(0), val<T>(4.0)));
    // An empty hint gives an in-memory result marked temporary; a named file gives one that is not
    // temporary.
    EXPECT_EQ(s.get_backing_file(), ":memory:");

    const std::string file = this->path("scaled.bin");
    auto placed = v.multiply_scalar(2.0, file);
    EXPECT_EQ(placed->get_backing_file(), file);
    EXPECT_FALSE(placed->is_temporary());

    if constexpr (quorvane::ComplexElement<T>) {
        // For complex elements the scalar is multiplied through: (3 + i) · i = -1 + 3i. Real
        // elements refuse a complex factor.
        EXPECT_EQ(v.multiply_scalar(cd(0.0, 1.0), "")->get_scalar(), cd(-1.0, 3.0));
    } else {
        expect_message<std::runtime_error>([&] { v.multiply_scalar(cd(0.0, 1.0), ""); },
                                           "Complex scalar multiplication not supported for real vector types");
    }
}

// The scalar is folded into the stored values; the metadata is carried, the result has scalar 1.
TYPED_TEST(DenseVectorTyped, AddScalarMaterialises) {
    using T = TypeParam;
    DenseVector<T> v(2);
    v.set(1, val<T>(3.0));
    v.set_scalar(cd(2.0, 0.0));
    v.set_seed(9);
    v.set_transposed(true);
    // The scalar is folded into the values: element 1 stores 3 · 2 + 1 = 7 and element 0 stores 0
    // · 2 + 1 = 1.
    auto sum = v.add_scalar(1.0, "");
    auto& s = as<DenseVector<T>>(sum);
    EXPECT_EQ(s.get_storage_name(), DenseVector<T>::storage_name());
    EXPECT_EQ(s.get_scalar(), cd(1.0, 0.0));
    EXPECT_EQ(s.get_seed(), 9u);
    EXPECT_TRUE(s.is_transposed() && s.is_temporary());
    EXPECT_TRUE(same_bits(s.get(0), val<T>(1.0)));
    EXPECT_TRUE(same_bits(s.get(1), val<T>(7.0)));
    EXPECT_FALSE(v.add_scalar(1.0, this->path("sum.bin"))->is_temporary());
}

template <class T>
cd stored_after_add(T value, cd scalar, double x) {
    DenseVector<T> v(1);
    v.set(0, value);
    v.set_scalar(scalar);
    return quorvane::scalar::to_complex_double(as<DenseVector<T>>(v.add_scalar(x, "")).get(0));
}

TEST(DenseVectorAddScalar, StoreRules) {
    struct Case {
        const char* what;
        cd stored, expected;
    };
    const double two63 = 9223372036854775808.0;
    // int8 200 wraps to -56; uint8 260 wraps to 4; int16 -3.75 truncates to -3; int32 uses only
    // re(2 + 5i), 3 · 2 + 0.5 = 6.5 giving 6; uint32 -1 through 64 bits gives 2^32 - 1.
    const Case cases[] = {
        {"int8 wraps", stored_after_add<int8_t>(100, 1.0, 100.0), -56.0},
        {"uint8 wraps", stored_after_add<uint8_t>(250, 1.0, 10.0), 4.0},
        {"int16 truncates toward zero", stored_after_add<int16_t>(-3, 1.0, -0.75), -3.0},
        {"only re(s) scales a real element", stored_after_add<int32_t>(3, cd(2.0, 5.0), 0.5), 6.0},
        {"uint32 through 64 bits", stored_after_add<uint32_t>(0, 1.0, -1.0), 4294967295.0},
        {"uint64 from 2^63 up", stored_after_add<uint64_t>(0, 1.0, two63 + 2048.0), two63 + 2048.0},
        {"float16 rounds twice", stored_after_add(float16_t(1.0), 1.0, 0x1p-11 + 0x1p-40), 1.0},
        // In float the product would round up to 3 + 2^-21 and the sum give 3.
        {"float32 computed in double", stored_after_add<float>(1.0f + 0x1p-23f, 3.0, -(0x1p-21 + 0x1p-30)),
         3.0 - 0x1p-22},
        {"complex product written out", stored_after_add(std::complex<float>(1.0f, 2.0f), cd(0.0, 1.0), 1.0),
         cd(-1.0, 1.0)},
    };
    for (const Case& c : cases) EXPECT_TRUE(same_bits(c.stored, c.expected)) << c.what << ": " << c.stored;
}

TEST(DenseVectorAddScalar, ConjugatedComplexReadsAsSourcePlusX) {
    DenseVector<std::complex<double>> v(1);
    v.set(0, cd(2.0, 3.0));
    v.set_conjugated(true);
    // Stored 2 + 3i plus 1 is 3 + 3i; the result keeps the conjugation flag, so it reads as 3 -
    // 3i, the source's read plus 1.
    auto sum = v.add_scalar(1.0, "");
    auto& s = as<DenseVector<std::complex<double>>>(sum);
    EXPECT_EQ(s.get(0), cd(3.0, 3.0));
    EXPECT_TRUE(s.is_conjugated());
    EXPECT_EQ(s.get_element_as_complex(0), cd(3.0, -3.0));
}

// The core's bit vector is the bool specialisation of the same template.
TEST(DenseVectorBits, CoexistsWithTheNumericTemplate) {
    DenseVector<bool> bits(3);
    bits.set(2, true);
    EXPECT_TRUE(bits.get(2));
    // The bool vector reports the Bit data type rather than a numeric one.
    EXPECT_EQ(bits.get_data_type(), DataType::Bit);
}

class ComplexHalfVector : public FileTest {};

TEST_F(ComplexHalfVector, ConstructorFormsAndPlanes) {
    const std::string file = path("h.bin");
    ComplexFloat16Vector v(2, file);
    EXPECT_EQ(v.get_storage_name(), "vector_complex_float16");
    EXPECT_EQ(v.get_data_type(), DataType::ComplexFloat16);
    EXPECT_EQ(v.get_matrix_type(), MatrixType::Dense);
    EXPECT_EQ(v.get_element_bytes(), 2u);
    // Two elements in two planes of 2-byte halves: 2 · 2 · 2 = 8 bytes, and each plane element is
    // 2 bytes.
    EXPECT_EQ(v.require_mapper().size(), 8u);
    EXPECT_EQ(v.get(1), cd(0.0, 0.0));
    v.set(1, cd(1.0, 2.0));
    // All real parts come first, then all imaginary parts: index 1 of the real plane holds 1.0 as
    // 0x3C00, and index 3 is element 1 of the imaginary plane, 2.0 as 0x4000.
    EXPECT_EQ(v.real_data()[1].bits, 0x3C00);
    EXPECT_EQ(v.real_data()[3].bits, 0x4000);
    EXPECT_EQ(v.imag_data(), v.real_data() + 2);

    // Reopened with the recorded metadata: the same planes.
    ComplexFloat16Vector attached(2, file, 0, 4, cd(0.0, 1.0), true);
    EXPECT_EQ(attached.get_storage_name(), "");
    EXPECT_EQ(attached.get_seed(), 4u);
    EXPECT_TRUE(attached.is_transposed());
    // The recorded scalar i is applied to the stored 1 + 2i: i(1 + 2i) = -2 + i.
    EXPECT_EQ(attached.get_element_as_complex(1), cd(-2.0, 1.0));

    ComplexFloat16Vector over(2, v.shared_mapper());
    EXPECT_TRUE(shares_storage(over, v));
    EXPECT_EQ(over.get(1), cd(1.0, 2.0));

    ComplexFloat16Vector empty(0);
    EXPECT_THROW(empty.get(0), std::out_of_range);
    EXPECT_EQ(empty.add_scalar(1.0, "")->size(), 0u);

    // 2^62 elements at 4 bytes each come to 2^64 bytes and are refused.
    EXPECT_THROW(ComplexFloat16Vector{uint64_t{1} << 62}, std::overflow_error);
    auto copy = v.clone();
    EXPECT_EQ(dynamic_cast<ComplexFloat16Vector&>(*copy).get(1), cd(1.0, 2.0));
}

TEST_F(ComplexHalfVector, RoundTripAndRefusals) {
    ComplexFloat16Vector v(2);
    v.set(0, cd(1.0 / 3.0, 1.0));
    // 1/3 stored as half reads back as 0.333251953125.
    EXPECT_TRUE(same_bits(v.get(0), cd(0.333251953125, 1.0)));
    v.set(1, cd(1e6, -0x1p-26));  // beyond the range; below half the smallest subnormal
    EXPECT_TRUE(same_bits(v.get(1), cd(std::numeric_limits<double>::infinity(), -0.0)));

    // As for the dense complex types, the double read is refused before the index is checked.
    for (uint64_t i : {uint64_t{0}, uint64_t{2}})
        expect_message<std::runtime_error>(
            [&] { v.get_element_as_double(i); },
            "Complex vector does not support get_element_as_double; use get_element_as_complex");
    expect_message<std::out_of_range>([&] { v.get(2); }, "Index out of bounds");
    EXPECT_THROW(v.get_element_as_complex(2), std::out_of_range);
    auto view = v.transpose("");
    // A failed write to the shared transposed view still leaves it with storage of its own.
    auto& shared = as<ComplexFloat16Vector>(view);
    EXPECT_THROW(shared.set(2, cd()), std::out_of_range);
    EXPECT_FALSE(shares_storage(shared, v));

    v.set_scalar(cd(2.0, 0.0));
    v.set_conjugated(true);
    // 2 · 0.333251953125 = 0.66650390625, and the imaginary 2 · 1 is negated by the conjugation.
    EXPECT_EQ(v.get_element_as_complex(0), cd(0.66650390625, -2.0));
}

TEST_F(ComplexHalfVector, TransposeSharesWithoutHintAndCopiesWithOne) {
    ComplexFloat16Vector v(1);
    v.set(0, cd(1.0, 1.0));
    v.set_scalar(cd(0.5, 0.0));
    v.set_seed(3);
    v.set_conjugated(true);
    v.set_temporary(true);

    struct Case {
        std::string hint;
        bool shared;
    };
    for (const Case& c : {Case{"", true}, Case{path("t.bin"), false}}) {
        // An empty hint shares the storage and keeps the temporary mark; a file hint makes a copy
        // that is not temporary.
        auto t = v.transpose(c.hint);
        auto& r = as<ComplexFloat16Vector>(t);
        EXPECT_EQ(shares_storage(r, v), c.shared) << c.hint;
        EXPECT_TRUE(r.is_transposed() && r.is_conjugated());
        EXPECT_EQ(r.get_scalar(), cd(0.5, 0.0));
        EXPECT_EQ(r.get_seed(), 3u);
        EXPECT_EQ(r.is_temporary(), c.shared);  // a copy is not marked temporary
        // Writing to either result must leave the source's 1 + i unchanged, so a shared view takes
        // its own storage before writing.
        r.set(0, cd(4.0, 0.0));
        EXPECT_EQ(v.get(0), cd(1.0, 1.0)) << c.hint;
    }
}

TEST_F(ComplexHalfVector, ScalingAndAddScalar) {
    ComplexFloat16Vector v(1);
    v.set(0, cd(2.0, 3.0));
    v.set_scalar(cd(1.0, 1.0));
    v.set_seed(8);
    v.set_transposed(true);
    struct Case {
        std::unique_ptr<VectorBase> result;
        cd scalar;
    };
    // Both results copy the storage and fold the factor into the scalar only: (1 + i) · 2 = 2 + 2i
    // and (1 + i) · i = -1 + i, while the stored 2 + 3i stays.
    Case cases[] = {{v.multiply_scalar(2.0, ""), cd(2.0, 2.0)}, {v.multiply_scalar(cd(0.0, 1.0), ""), cd(-1.0, 1.0)}};
    for (Case& c : cases) {
        auto& s = as<ComplexFloat16Vector>(c.result);
        EXPECT_FALSE(shares_storage(s, v));
        EXPECT_EQ(s.get_scalar(), c.scalar);
        EXPECT_EQ(s.get(0), cd(2.0, 3.0));
        EXPECT_TRUE(s.is_transposed() && s.is_temporary());
        EXPECT_EQ(s.get_seed(), 8u);
    }

    // (1 + i)(2 + 3i) = -1 + 5i, plus 1; read back conjugated as the source's element plus 1.
    v.set_conjugated(true);
    auto sum = v.add_scalar(1.0, "");
    auto& s = as<ComplexFloat16Vector>(sum);
    // The stored value is -1 + 5i + 1 = 5i, and the conjugation flag carried over makes it read
    // -5i.
    EXPECT_EQ(s.get(0), cd(0.0, 5.0));
    EXPECT_EQ(s.get_scalar(), cd(1.0, 0.0));
    EXPECT_EQ(s.get_seed(), 8u);
    EXPECT_TRUE(s.is_transposed() && s.is_conjugated() && s.is_temporary());
    EXPECT_EQ(s.get_element_as_complex(0), cd(0.0, -5.0));
}

class UnitVectorTest : public FileTest {};

TEST_F(UnitVectorTest, CheckingFormAndReads) {
    // The checking form needs the active index below the size, so a size of 0 admits no index.
    expect_message<std::out_of_range>([] { UnitVector(3, 3); }, "Active index out of bounds");
    EXPECT_THROW(UnitVector(0, 0), std::out_of_range);

    UnitVector u(3, 2);
    // The checking form records the active index as the seed.
    EXPECT_EQ(u.get_seed(), 2u);
    EXPECT_EQ(u.get_active_index(), 2u);
    EXPECT_EQ(u.get_matrix_type(), MatrixType::UnitVector);
    EXPECT_EQ(u.get_data_type(), DataType::Float64);
    EXPECT_EQ(u.get_storage_name(), "unit_vector");
    EXPECT_EQ(u.size(), 3u);

    // Only the real part of the scalar counts, and conjugation plays no part.
    u.set_scalar(cd(2.0, 3.0));
    u.set_conjugated(true);
    EXPECT_EQ(u.get_element_as_double(2), 2.0);
    // The complex read of the active element is exactly 2 + 0i, with a positive-zero imaginary
    // part.
    EXPECT_TRUE(same_bits(u.get_element_as_complex(2), cd(2.0, 0.0)));
    EXPECT_EQ(u.get_element_as_double(0), 0.0);
    expect_message<std::out_of_range>([&] { u.get_element_as_double(3); }, "Index out of bounds");

    auto copy = u.clone();
    EXPECT_EQ(dynamic_cast<UnitVector&>(*copy).get_active_index(), 2u);
}

TEST_F(UnitVectorTest, AttachFormKeepsWhatItIsGiven) {
    // The active index is not checked and the seed is the one recorded; with no file there is
    // nothing to attach, with a file the file must be there.
    fs::path file = path("u.bin");
    { UnitVector saved(4, 1, file.string()); }
    // Empty, in-memory and existing-file backings all build; an active index of 9 in a length-4
    // vector is kept, and every in-range read is 0.
    for (const std::string& backing : {std::string(), std::string(":memory:"), file.string()}) {
        UnitVector u(4, 9, backing, 0, 77, cd(5.0, 0.0), true);
        EXPECT_EQ(u.get_seed(), 77u) << backing;
        EXPECT_EQ(u.get_active_index(), 9u);
        EXPECT_EQ(u.get_scalar(), cd(5.0, 0.0));
        EXPECT_TRUE(u.is_transposed());
        EXPECT_EQ(u.get_matrix_type(), MatrixType::UnitVector);
        for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(u.get_element_as_double(i), 0.0);
        EXPECT_THROW(u.get_element_as_double(4), std::out_of_range);
        // Transposing and scaling go through the checking form and so refuse the index kept here;
        // adding a number still gives a dense vector of 1.5 everywhere.
        expect_message<std::out_of_range>([&] { u.transpose(""); }, "Active index out of bounds");
        EXPECT_THROW(u.multiply_scalar(2.0, ""), std::out_of_range);
        auto filled = u.add_scalar(1.5, "");
        auto& d = as<DenseVector<double>>(filled);
        for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(d.get(i), 1.5);
    }
    // A backing file that does not exist is refused with invalid_argument.
    EXPECT_THROW(UnitVector(4, 1, path("absent.bin"), 0, 0, cd(1.0, 0.0), false), std::invalid_argument);
}

TEST_F(UnitVectorTest, TransposeAndScaling) {
    // The attach form with seed 50 and scalar 5 + 2i; the transposed copy below takes the active
    // index 1 as its seed.
    UnitVector u(4, 1, "", 0, 50, cd(5.0, 2.0), false);
    u.set_conjugated(true);
    auto t = u.transpose("");
    auto& r = as<UnitVector>(t);
    EXPECT_EQ(r.get_seed(), 1u);  // the checking form makes the active index the seed
    EXPECT_EQ(r.get_active_index(), 1u);
    EXPECT_TRUE(r.is_transposed() && r.is_conjugated());
    EXPECT_TRUE(r.is_temporary());  // made by the new-storage form with an empty hint
    EXPECT_EQ(r.get_scalar(), cd(5.0, 2.0));
    EXPECT_FALSE(r.transpose("")->is_transposed());

    auto scaled = r.multiply_scalar(2.0, "");
    // Scaling by 2 doubles both parts of the scalar, 10 + 4i, and the double read of the active
    // element keeps only the real part, 10.
    EXPECT_EQ(scaled->get_scalar(), cd(10.0, 4.0));
    EXPECT_TRUE(scaled->is_transposed() && scaled->is_conjugated());
    EXPECT_EQ(scaled->get_element_as_double(1), 10.0);
    // The complex-factor overload is refused even for a factor with a zero imaginary part.
    expect_message<std::runtime_error>([&] { u.multiply_scalar(cd(2.0, 0.0), ""); },
                                       "Complex scalar multiplication not implemented for this vector type");
}

TEST_F(UnitVectorTest, AddScalarOfARowVectorGivesADenseRowVector) {
    UnitVector u(4, 1);
    u.set_scalar(cd(5.0, 0.0));
    auto t = u.transpose("");
    // The transposed one-hot with scalar 5 plus 1 becomes a dense row vector reading 1, 6, 1, 1
    // with scalar 1; the untransposed source gives a column vector.
    auto sum = t->add_scalar(1.0, "");
    auto& d = as<DenseVector<double>>(sum);
    EXPECT_EQ(d.get_storage_name(), "vector_float");
    EXPECT_TRUE(d.is_transposed());
    EXPECT_EQ(d.get_scalar(), cd(1.0, 0.0));
    const double expected[] = {1.0, 6.0, 1.0, 1.0};
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(d.get(i), expected[i]);
    EXPECT_FALSE(u.add_scalar(1.0, "")->is_transposed());
}

}  // namespace
