// The tile reader and writer against every storage class's own element reads: each class, in
// plain, transposed, windowed and conjugated views, under scalars with NaN, negative, infinite
// and complex parts, read in each compute type; and tiles written into each class read back.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/logical_rows.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"

using namespace quorvane;
using core::elementwise::ComputeType;
using core::elementwise::compute_type_for;
using core::elementwise::LogicalRows;
using core::elementwise::LogicalStore;
using cd = std::complex<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN matches any NaN; everything else to the bit (the sign of zero included).
bool same(double x, double y) { return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }
bool same(float x, float y) { return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); }
template <class R>
bool same(std::complex<R> x, std::complex<R> y) {
    // Each part is compared on its own, so a NaN in one part matches only a NaN in the same part
    // of the other value.
    return same(x.real(), y.real()) && same(x.imag(), y.imag());
}

// A value pattern with negatives, zeros and fractions, its imaginary part for complex classes.
cd pattern(uint64_t i, uint64_t j, uint64_t seed) {
    // Gives real parts that are multiples of 0.75 from -2.25 to 2.25 and imaginary parts that are
    // multiples of 0.5 from -1 to 1, zero included; for example i=0, j=0, seed=1 gives (1-3)*0.75
    // = -1.5 and (1-2)*0.5 = -0.5.
    return {0.75 * (static_cast<double>((i * 5 + j * 3 + seed) % 7) - 3.0), 0.5 * (static_cast<double>((i + 2 * j + seed) % 5) - 2.0)};
}

using Make = std::function<std::unique_ptr<MatrixBase>(uint64_t seed)>;

// Each call of the returned maker builds a new 70 by 67 matrix, with the same values for the same
// seed. Signed integer types store real*4, which is always a whole number (for example -1.5*4 =
// -6). Unsigned types store |real|*4, at most 9, so no negative value is converted.
template <class T>
Make dense_of() {
    return [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
        auto m = std::make_unique<DenseMatrix<T>>(70, 67);
        for (uint64_t i = 0; i < 70; ++i)
            for (uint64_t j = 0; j < 67; ++j) {
                const cd z = pattern(i, j, seed);
                if constexpr (ComplexElement<T>) m->set(i, j, scalar::from_complex_double<T>(z));
                else if constexpr (std::is_unsigned_v<T>) m->set(i, j, scalar::from_double<T>(std::fabs(z.real()) * 4));
                else m->set(i, j, scalar::from_double<T>(std::is_integral_v<T> ? z.real() * 4 : z.real()));
            }
        return m;
    };
}

// Every storage class, filled. Sizes cross a tile edge.
struct Case {
    std::string name;
    Make make;
    bool integer_valued = false;
};

// Builds the list afresh on each call, so each test gets its own makers and objects.
std::vector<Case> cases() {
    std::vector<Case> all = {
        {"float64", dense_of<double>()},
        {"float32", dense_of<float>()},
        {"float16", dense_of<float16_t>()},
        {"int32", dense_of<int32_t>(), true},
        {"uint8", dense_of<uint8_t>(), true},
        {"int64", dense_of<int64_t>(), true},
        {"complex128", dense_of<cd>()},
        {"complex64", dense_of<std::complex<float>>()},
        {"float64 window",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             auto base = dense_of<double>()(seed);
             // The window is 66 by 61 over the 70 by 67 storage of base, reached through base's
             // mapper; the remaining arguments are passed as they stand.
             return std::make_unique<DenseMatrix<double>>(66, 61, base->shared_mapper(), 70, 67, 3, 5, 0, cd{1, 0}, false,
                                                          false, true);
         }},
        {"complex half",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             // It is 67 by 70, the dense shape turned around, so rows and columns each cross the
             // 64-wide tile edge in turn.
             auto m = std::make_unique<ComplexFloat16Matrix>(67, 70);
             for (uint64_t i = 0; i < 67; ++i)
                 for (uint64_t j = 0; j < 70; ++j) m->set(i, j, pattern(i, j, seed));
             return m;
         }},
        {"bits",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             // 131 columns span three 64-wide tiles, and the last one is only 3 wide.
             auto m = std::make_unique<DenseMatrix<bool>>(70, 131);
             for (uint64_t i = 0; i < 70; ++i)
                 for (uint64_t j = 0; j < 131; ++j) m->set(i, j, pattern(i, j, seed).real() > 0);
             return m;
         },
         true},
        {"bits window",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             auto m = std::make_unique<DenseMatrix<bool>>(70, 131);
             for (uint64_t i = 0; i < 70; ++i)
                 for (uint64_t j = 0; j < 131; ++j) m->set(i, j, pattern(i, j, seed).real() > 0);
             return std::make_unique<DenseMatrix<bool>>(65, 100, m->shared_mapper(), 70, 131, 2, 29, 0, cd{1, 0}, false,
                                                        false, true);
         },
         true},
        {"bit triangle",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             // Only positions above the diagonal are set.
             auto m = std::make_unique<TriangularMatrix<bool>>(70);
             for (uint64_t i = 0; i < 70; ++i)
                 for (uint64_t j = i + 1; j < 70; ++j) m->set(i, j, pattern(i, j, seed).real() > 0);
             return m;
         },
         true},
        {"symmetric",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             // Only the upper half, diagonal included, is set; the reads check whatever the class
             // gives for the lower half.
             auto m = std::make_unique<SymmetricMatrix<double>>(70);
             for (uint64_t i = 0; i < 70; ++i)
                 for (uint64_t j = i; j < 70; ++j) m->set(i, j, pattern(i, j, seed).real());
             return m;
         }},
        {"antisymmetric",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             // Only positions strictly above the diagonal are set, because the diagonal is a
             // position this class does not store (see the write test).
             auto m = std::make_unique<AntiSymmetricMatrix<double>>(70);
             for (uint64_t i = 0; i < 70; ++i)
                 for (uint64_t j = i + 1; j < 70; ++j) m->set(i, j, pattern(i, j, seed).real());
             return m;
         }},
        {"diagonal",
         [](uint64_t seed) -> std::unique_ptr<MatrixBase> {
             auto m = std::make_unique<DiagonalMatrix<double>>(70);
             for (uint64_t i = 0; i < 70; ++i) m->set_diagonal(i, pattern(i, i, seed).real());
             return m;
         }},
        {"identity", [](uint64_t) -> std::unique_ptr<MatrixBase> { return std::make_unique<IdentityMatrix<double>>(70, 67); }},
    };
    // The set() loop starts at column i or i+1 to match the diagonal flag, so no value lands on a
    // position the class does not keep.
    for (const bool with_diagonal : {true, false}) {
        const std::string suffix = with_diagonal ? " with diagonal" : " strict";
        all.push_back({"float64 triangle" + suffix, [with_diagonal](uint64_t seed) -> std::unique_ptr<MatrixBase> {
                           auto m = std::make_unique<TriangularMatrix<double>>(70, "", with_diagonal);
                           for (uint64_t i = 0; i < 70; ++i)
                               for (uint64_t j = i + (with_diagonal ? 0 : 1); j < 70; ++j) m->set(i, j, pattern(i, j, seed).real());
                           return m;
                       }});
        all.push_back({"int32 triangle" + suffix,
                       [with_diagonal](uint64_t seed) -> std::unique_ptr<MatrixBase> {
                           auto m = std::make_unique<TriangularMatrix<int32_t>>(70, "", with_diagonal);
                           for (uint64_t i = 0; i < 70; ++i)
                               for (uint64_t j = i + (with_diagonal ? 0 : 1); j < 70; ++j)
                                   m->set(i, j, static_cast<int32_t>(pattern(i, j, seed).real() * 4));
                           return m;
                       },
                       true});
    }
    return all;
}

// The views a case is read through: as made, transposed, conjugated, both.
std::vector<std::pair<std::string, std::unique_ptr<MatrixBase>>> views_of(const Case& c, cd s) {
    // Each view comes from its own c.make(1), so changing one view's scalar or conjugation cannot
    // touch another. The scalar is set after any transpose, so it belongs to the object being
    // read.
    std::vector<std::pair<std::string, std::unique_ptr<MatrixBase>>> views;
    for (const bool transposed : {false, true})
        for (const bool conjugated : {false, true}) {
            std::unique_ptr<MatrixBase> m = c.make(1);
            if (transposed) m = m->transpose("");
            m->set_scalar(s);
            if (conjugated) m->set_conjugated(true);
            std::string label = c.name + (transposed ? " transposed" : "") + (conjugated ? " conjugated" : "");
            views.emplace_back(label, std::move(m));
        }
    return views;
}

// The scalars cover negative values, a -0.0 imaginary part, NaN and infinite real parts, and
// infinite or NaN imaginary parts. The complex products of the last three mix infinities with
// zeros and give NaN parts.
const cd kScalars[] = {{1, 0}, {-2, 0}, {0.5, -0.0}, {kNaN, 0}, {kInf, 0}, {-kInf, 0}, {2, 3}, {0, kInf}, {1, kNaN}};

template <class C>
C expected_read(const MatrixBase& m, uint64_t i, uint64_t j) {
    if constexpr (std::is_same_v<C, double>) return m.get_element_as_double(i, j);
    else if constexpr (std::is_same_v<C, float>) return static_cast<float>(m.get_element_as_double(i, j));
    else if constexpr (std::is_same_v<C, cd>) return m.get_element_as_complex(i, j);
    else {
        const cd z = m.get_element_as_complex(i, j);
        return {static_cast<float>(z.real()), static_cast<float>(z.imag())};
    }
}

template <class C>
class TileReads : public ::testing::Test {};
using ComputeTypes = ::testing::Types<float, double, std::complex<float>, cd>;
TYPED_TEST_SUITE(TileReads, ComputeTypes);

TYPED_TEST(TileReads, EveryClassReadsAsItsElementReads) {
    using C = TypeParam;
    // True only for the two complex compute types.
    constexpr bool complex_type = !std::is_same_v<C, float> && !std::is_same_v<C, double>;
    for (const Case& c : cases()) {
        for (const cd s : kScalars) {
            for (const auto& [label, m] : views_of(c, s)) {
                // A complex matrix cannot be read in a real compute type: the LogicalRows
                // constructor must throw, and nothing is loaded.
                if (is_complex(m->get_data_type()) && !complex_type) {
                    EXPECT_THROW(LogicalRows(*m, compute_type_for<C>()), std::runtime_error) << label;
                    continue;
                }
                const uint64_t rows = m->rows(), cols = m->cols();
                std::vector<C> values(rows * cols);
                // load_all fills rows*cols values in row order, with cols as the row stride.
                LogicalRows(*m, compute_type_for<C>()).load_all(values.data(), cols);
                uint64_t wrong = 0;
                for (uint64_t i = 0; i < rows; ++i)
                    for (uint64_t j = 0; j < cols; ++j) {
                        const C want = expected_read<C>(*m, i, j);
                        // The post-increment check reports at most three mismatching positions per
                        // view, so one broken case cannot flood the output.
                        if (!same(values[i * cols + j], want) && wrong++ < 3)
                            ADD_FAILURE() << label << " scalar " << s << " at (" << i << ", " << j << ")";
                    }
            }
        }
    }
}

TEST(TileReads, IntegerClassesReadRawValuesAsInt64) {
    for (const Case& c : cases()) {
        if (!c.integer_valued) continue;
        // The -3 scalar and the conjugated views are there to show that Int64 reads take the
        // stored values, with neither the scalar nor conjugation applied.
        for (const auto& [label, m] : views_of(c, {-3, 0})) {
            std::vector<int64_t> values(m->rows() * m->cols());
            LogicalRows(*m, ComputeType::Int64).load_all(values.data(), m->cols());
            // The same object unscaled: its element reads are the stored values.
            m->set_scalar({1, 0});
            m->set_conjugated(false);
            for (uint64_t i = 0; i < m->rows(); ++i)
                for (uint64_t j = 0; j < m->cols(); ++j)
                    ASSERT_EQ(values[i * m->cols() + j], static_cast<int64_t>(m->get_element_as_double(i, j)))
                        << label << " at (" << i << ", " << j << ")";
        }
    }
}

TEST(TileReads, RawReadsLeaveTheScalarOut) {
    auto m = dense_of<double>()(2);
    // A NaN scalar would make every scaled value NaN, so any scaling that leaks into the raw read
    // shows up at every position.
    m->set_scalar({kNaN, 0});
    std::vector<double> values(m->rows() * m->cols());
    // The third argument asks for raw reads, without the scalar.
    LogicalRows(*m, ComputeType::Double, true).load_all(values.data(), m->cols());
    m->set_scalar({1, 0});
    for (uint64_t i = 0; i < m->rows(); ++i)
        for (uint64_t j = 0; j < m->cols(); ++j) ASSERT_TRUE(same(values[i * m->cols() + j], m->get_element_as_double(i, j)));
}

// Tiles read from one object and written into another of its class (its values fit the class's
// structure by construction) read back the same.
TEST(TileWrites, EveryClassStoresWhatItReads) {
    for (const Case& c : cases()) {
        for (const bool transposed : {false, true}) {
            // Source and target use different seeds, so any tile that is skipped or misplaced
            // leaves seed-4 values in the target and fails the check.
            std::unique_ptr<MatrixBase> source = c.make(1), target = c.make(4);
            if (transposed) {
                source = source->transpose("");
                target = target->transpose("");
            }
            const bool complex_values = is_complex(source->get_data_type());
            // Both types are read into a complex<double> buffer. For Double only its first
            // rows*cols doubles are used, which is why width is taken from the compute type and
            // not from the buffer's element.
            const ComputeType type = complex_values ? ComputeType::Complex : ComputeType::Double;
            const uint64_t rows = source->rows(), cols = source->cols();
            std::vector<cd> values(rows * cols);
            LogicalRows(*source, type).load_all(values.data(), cols);
            LogicalStore store(*target, type);
            // claim is called once, before any store; as the comment below notes, the target then
            // reads without its scalar.
            store.claim();
            const size_t width = complex_values ? sizeof(cd) : sizeof(double);
            for (uint64_t i0 = 0; i0 < rows; i0 += 64)
                for (uint64_t j0 = 0; j0 < cols; j0 += 64) {
                    // nr and nc trim the edge tiles; for example, 70 rows give one tile of 64 rows
                    // at i0=0 and one of 6 rows at i0=64.
                    const uint64_t nr = std::min<uint64_t>(64, rows - i0), nc = std::min<uint64_t>(64, cols - j0);
                    // Tiles for which needs_tile is false are not written, and the element check
                    // must still pass for them.
                    if (!store.needs_tile(i0, j0, nr, nc)) continue;
                    // The offset is in bytes and takes the compute type's width; for example, the
                    // double tile at i0=64, j0=0 with cols=67 starts at 64*67*8 = 34304 bytes,
                    // with cols as the row stride.
                    store.store(i0, j0, nr, nc, reinterpret_cast<std::byte*>(values.data()) + (i0 * cols + j0) * width, cols);
                }
            const std::string label = c.name + (transposed ? " transposed" : "");
            for (uint64_t i = 0; i < rows; ++i)
                for (uint64_t j = 0; j < cols; ++j) {
                    // Reads both objects at the same logical position, so the structure and any
                    // transpose apply to both alike.
                    const cd got = target->get_element_as_complex(i, j), want = source->get_element_as_complex(i, j);
                    // A position the class does not store (an antisymmetric diagonal) reads +0
                    // in the target, which the claim left unscaled, where a source scaled by -1
                    // reads -0.
                    ASSERT_TRUE(same(got, want) || got == want) << label << " at (" << i << ", " << j << ")";
                }
        }
    }
}

}  // namespace
