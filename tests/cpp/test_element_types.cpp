// The element table is the only list of element types: these checks keep its columns consistent
// with the C++ types they name, so a wrong row fails here and not in a distant export.
#include <gtest/gtest.h>

#include <complex>
#include <set>
#include <tuple>
#include <type_traits>

#include "quorvane/element_types.hpp"

namespace quorvane {
namespace {

TEST(ElementTable, EveryCodeOnceAndVisitedAsItsOwnType) {
    std::set<int> codes;
    for (const ElementInfo& info : kElementTypes) {
        EXPECT_TRUE(codes.insert(static_cast<int>(info.code)).second) << info.name;
        visit_element_type(info.code, [&]<class T>(std::type_identity<T>) {
            EXPECT_EQ(element_data_type_v<T>, info.code) << info.name;
            if (info.storage_bytes != 0) {
                EXPECT_EQ(info.storage_bytes, sizeof(T)) << info.name;
            }
        });
        EXPECT_EQ(find_element_info(info.code), &info);
    }
    EXPECT_EQ(codes.size(), 15u);
    EXPECT_EQ(*codes.begin(), 1);
    EXPECT_EQ(*codes.rbegin(), 15);
}

TEST(ElementTable, UnknownCodesAreRefused) {
    for (int code : {0, 16, -1}) {
        const auto t = static_cast<DataType>(code);
        EXPECT_EQ(find_element_info(t), nullptr);
        EXPECT_THROW(visit_element_type(t, [](auto) {}), std::invalid_argument);
        EXPECT_EQ(storage_element_bytes(t), 0u);
        EXPECT_EQ(visit_dense_element_type(t, [](auto) { return 1; }, [] { return 0; }), 0);
    }
}

TEST(ElementTable, DenseTypesAreTheThirteenTypedContainers) {
    int dense = 0;
    for (const ElementInfo& info : kElementTypes) {
        const bool is_dense = visit_dense_element_type(info.code, [](auto) { return true; }, [] { return false; });
        EXPECT_EQ(is_dense, info.storage_bytes != 0) << info.name;
        EXPECT_EQ(is_dense, !info.buffer_format.empty()) << info.name;
        dense += is_dense;
    }
    EXPECT_EQ(dense, 13);
    EXPECT_TRUE((std::is_same_v<DenseElementTypes::apply<std::tuple>,
                                std::tuple<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
                                           float16_t, float, double, std::complex<float>, std::complex<double>>>));
}

TEST(ElementTable, FactsThatFilesAndPythonDependOn) {
    // Storage names are on disk; NumPy names and buffer formats are what Python sees.
    EXPECT_EQ(storage_suffix(DataType::Float64), "float");
    EXPECT_EQ(storage_suffix(DataType::ComplexFloat32), "complex_float32");
    EXPECT_EQ(find_element_info(DataType::ComplexFloat16)->numpy_dtype, "complex64");
    EXPECT_EQ(find_element_info(DataType::ComplexFloat16)->numpy_itemsize, 8u);
    EXPECT_EQ(find_element_info(DataType::Bit)->numpy_itemsize, 1u);
    EXPECT_EQ(find_element_info(DataType::Float16)->buffer_format, "e");
    EXPECT_EQ(find_element_info(DataType::ComplexFloat64)->buffer_format, "Zd");
    // Promotion compares precisions by the component width.
    EXPECT_EQ(find_element_info(DataType::Bit)->component_bits, 1);
    EXPECT_EQ(find_element_info(DataType::ComplexFloat16)->component_bits, 16);
    EXPECT_EQ(find_element_info(DataType::ComplexFloat64)->component_bits, 64);
    EXPECT_EQ(find_element_info(DataType::UInt8)->component_bits, 8);
}

// Half and single precision compute in float32, everything else in double, complex in complex:
// the float products and the solvers both take their working type from this column.
static_assert(std::is_same_v<compute_type_t<float16_t>, float>);
static_assert(std::is_same_v<compute_type_t<float>, float>);
static_assert(std::is_same_v<compute_type_t<double>, double>);
static_assert(std::is_same_v<compute_type_t<int32_t>, double>);
static_assert(std::is_same_v<compute_type_t<bool>, double>);
static_assert(std::is_same_v<compute_type_t<complex_float16_planes>, std::complex<float>>);
static_assert(std::is_same_v<compute_type_t<std::complex<double>>, std::complex<double>>);
static_assert(is_complex_v<std::complex<float>> && !is_complex_v<double> && !is_complex_v<complex_float16_planes>);

}  // namespace
}  // namespace quorvane
