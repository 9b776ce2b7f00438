#pragma once
// What several C++ tests share: the element types of the production table as a GoogleTest
// type list, bit-exact comparison, typed values, dense views, downcasts, expected messages,
// a scratch folder per test and a test per CPU level.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvane/core/cpu_features.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane::test {

// The thirteen element types of the typed dense containers, in table order.
using DenseTypes = DenseElementTypes::apply<::testing::Types>;

namespace detail {
template <class T, class... Excluded>
struct kept {
    using type = std::conditional_t<(std::is_same_v<T, Excluded> || ...), std::tuple<>, std::tuple<T>>;
};
template <class Tuple>
struct gtest_types;
template <class... Ts>
struct gtest_types<std::tuple<Ts...>> {
    using type = ::testing::Types<Ts...>;
};
template <class List, class... Excluded>
struct dense_types_without;
template <class... Ts, class... Excluded>
struct dense_types_without<TypeList<Ts...>, Excluded...> {
    using type =
        typename gtest_types<decltype(std::tuple_cat(std::declval<typename kept<Ts, Excluded...>::type>()...))>::type;
};
}  // namespace detail

// The same list without the named types, for behaviour some types deliberately do not share.
template <class... Excluded>
using DenseTypesWithout = typename detail::dense_types_without<DenseElementTypes, Excluded...>::type;

// Equal to the bit: tells -0.0 from 0.0 and compares NaN payloads.
template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}
inline bool same_bits(std::complex<double> a, std::complex<double> b) {
    return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag());
}

// x stored as T stores it.
template <class T>
T val(double x) {
    return scalar::from_double<T>(x);
}

// A window over m's storage: shape and offsets in storage orientation, m's metadata.
template <class T>
std::unique_ptr<DenseMatrix<T>> view_of(const DenseMatrix<T>& m, uint64_t view_rows, uint64_t view_cols,
                                        uint64_t row_offset, uint64_t col_offset, bool transposed) {
    return std::make_unique<DenseMatrix<T>>(view_rows, view_cols, m.shared_mapper(), m.base_rows(), m.base_cols(),
                                            row_offset, col_offset, m.get_seed(), m.get_scalar(), transposed,
                                            m.is_conjugated(), m.is_temporary());
}

// The object as its expected dynamic type; any other type fails the test that asked.
template <class To, class From>
To& as(const std::unique_ptr<From>& object) {
    auto* typed = dynamic_cast<To*>(object.get());
    if (typed == nullptr) throw std::logic_error("unexpected dynamic type");
    return *typed;
}

template <class T>
DenseMatrix<T>& as_dense(const std::unique_ptr<MatrixBase>& m) {
    return as<DenseMatrix<T>>(m);
}

// f throws an Exception whose message is exactly `message`.
template <class Exception, class F>
void expect_message(F&& f, const char* message) {
    try {
        f();
        ADD_FAILURE() << "expected: " << message;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

// A new empty folder of its own for each test, removed with its contents afterwards.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string path(const std::string& name) const { return (root_ / name).string(); }

    std::filesystem::path root_;
};

// The cap the binary was started with (--cpu-level, read by main.cpp), if any.
inline std::optional<core::CpuLevel> cpu_level_cap_at_start;

// A test run once per CPU level and named by it (QUORVANE_EVERY_CPU_LEVEL below); a level this
// process cannot run is skipped, so the summary shows what was not tested here.
class CpuLevelTest : public ::testing::TestWithParam<core::CpuLevel> {
protected:
    void SetUp() override {
        if (!core::supported(level()))
            GTEST_SKIP() << core::cpu_level_name(level()) << " is above this process's level "
                         << core::cpu_level_name(core::cpu_level());
    }
    core::CpuLevel level() const { return GetParam(); }
};

inline std::string cpu_level_test_name(const ::testing::TestParamInfo<core::CpuLevel>& info) {
    std::string name(core::cpu_level_name(info.param));
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

inline std::vector<core::CpuLevel> every_cpu_level() {
    std::vector<core::CpuLevel> levels;
    for (const core::CpuLevelName& entry : core::kCpuLevels) levels.push_back(entry.level);
    return levels;
}

}  // namespace quorvane::test

#define QUORVANE_EVERY_CPU_LEVEL(Suite)                                                  \
    INSTANTIATE_TEST_SUITE_P(Levels, Suite, ::testing::ValuesIn(quorvane::test::every_cpu_level()), \
                             quorvane::test::cpu_level_test_name)
