// MatrixBase::write_block, the block write every matrix class keeps: each position of the block
// goes through the class's own set_element_as_double, in row order. So a block written through
// it and the same values written one by one into a twin leave the same matrix and stop at the
// same refused position with the same exception; nothing is read from the source between rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/symmetric_matrix.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "support.hpp"

using namespace quorvane;
using quorvane::test::same_bits;
using cd = std::complex<double>;

namespace {

// Which values a class takes at a logical position of the matrix as shown.
enum class Structure {
    Any,
    Triangle,       // only inside the shown triangle: above the diagonal, below it once transposed
    Symmetric,      // anything; (j, i) is (i, j)
    Antisymmetric,  // anything off the diagonal, 0 on it; (j, i) is -(i, j)
    DiagonalOnly,   // anything on the diagonal, 0 off it
    Identity,       // the structural value only (scalar 1: 1 on the diagonal, 0 off it)
};

// Negatives, zeros and fractions; integer classes truncate them, unsigned ones wrap.
double pattern(uint64_t i, uint64_t j, uint64_t seed) {
    return 0.75 * (static_cast<double>((i * 5 + j * 3 + seed) % 7) - 3.0);
}

bool accepts(Structure s, bool transposed, uint64_t i, uint64_t j) {
    switch (s) {
        case Structure::Triangle: return transposed ? i > j : i < j;
        case Structure::Identity: return false;
        default: return true;
    }
}

// Values the class holds as given, mirrored positions agreeing, so that a block covering both
// (i, j) and (j, i) reads back what it wrote.
double value_at(Structure s, uint64_t i, uint64_t j, uint64_t seed) {
    switch (s) {
        case Structure::Symmetric: return pattern(std::min(i, j), std::max(i, j), seed);
        case Structure::Antisymmetric: return i == j ? 0.0 : i < j ? pattern(i, j, seed) : -pattern(j, i, seed);
        case Structure::DiagonalOnly: return i == j ? pattern(i, j, seed) : 0.0;
        case Structure::Identity: return i == j ? 1.0 : 0.0;
        default: return pattern(i, j, seed);
    }
}

struct Case {
    std::string name;
    std::function<std::unique_ptr<MatrixBase>()> make;  // filled with the seed-1 pattern, not transposed
    Structure structure = Structure::Any;
    bool exact = false;  // reads give back a written float64 value unchanged
};

// What the class takes of the seed-1 pattern, through the class's own element writes.
std::unique_ptr<MatrixBase> prefilled(std::unique_ptr<MatrixBase> m, Structure s) {
    for (uint64_t i = 0; i < m->rows(); ++i)
        for (uint64_t j = 0; j < m->cols(); ++j)
            if (accepts(s, false, i, j)) m->set_element_as_double(i, j, value_at(s, i, j, 1));
    return m;
}

template <class T>
void add_dense(std::vector<Case>& cases) {
    const std::string name = "dense " + std::string(storage_suffix(element_data_type_v<T>));
    const bool exact = std::is_same_v<T, double> || std::is_same_v<T, cd>;
    cases.push_back({name, [] { return prefilled(std::make_unique<DenseMatrix<T>>(5, 7), Structure::Any); },
                     Structure::Any, exact});
    // A 5 x 7 window at (2, 3) of a stored 8 x 10 matrix: positions past the window's edge lie
    // inside the stored matrix, and must still be refused.
    cases.push_back({name + " window",
                     [] {
                         auto stored = prefilled(std::make_unique<DenseMatrix<T>>(8, 10), Structure::Any);
                         return std::unique_ptr<MatrixBase>(std::make_unique<DenseMatrix<T>>(
                             5, 7, stored->shared_mapper(), 8, 10, 2, 3, 0, cd{1, 0}, false, false, false));
                     },
                     Structure::Any, exact});
}

// A case whose matrix is made by `make` and filled as its structure allows.
template <class Make>
Case filled(std::string name, Structure s, Make make, bool exact = false) {
    return {std::move(name), [s, make] { return prefilled(make(), s); }, s, exact};
}

std::vector<Case> every_class() {
    std::vector<Case> cases;
    [&]<class... Ts>(TypeList<Ts...>) { (add_dense<Ts>(cases), ...); }(DenseElementTypes{});
    cases.push_back(
        filled("complex half", Structure::Any, [] { return std::make_unique<ComplexFloat16Matrix>(5, 7); }));
    cases.push_back(filled("bits", Structure::Any, [] { return std::make_unique<DenseMatrix<bool>>(5, 70); }));
    cases.push_back({"bits window", [] {
                         auto stored = prefilled(std::make_unique<DenseMatrix<bool>>(8, 140), Structure::Any);
                         return std::unique_ptr<MatrixBase>(std::make_unique<DenseMatrix<bool>>(
                             5, 70, stored->shared_mapper(), 8, 140, 2, 65, 0, cd{1, 0}, false, false, false));
                     }});
    cases.push_back(
        filled("bit triangle", Structure::Triangle, [] { return std::make_unique<TriangularMatrix<bool>>(6); }));
    for (const bool diagonal : {true, false}) {
        const std::string kind = diagonal ? " with diagonal" : " strict";
        cases.push_back(filled("float64 triangle" + kind, Structure::Triangle,
                               [diagonal] { return std::make_unique<TriangularMatrix<double>>(6, "", diagonal); },
                               true));
        cases.push_back(filled("int32 triangle" + kind, Structure::Triangle,
                               [diagonal] { return std::make_unique<TriangularMatrix<int32_t>>(6, "", diagonal); }));
    }
    cases.push_back(
        filled("symmetric", Structure::Symmetric, [] { return std::make_unique<SymmetricMatrix<double>>(6); }, true));
    // Its transpose reads with scalar -1.
    cases.push_back(filled("antisymmetric", Structure::Antisymmetric,
                           [] { return std::make_unique<AntiSymmetricMatrix<double>>(6); }, true));
    cases.push_back(
        filled("diagonal", Structure::DiagonalOnly, [] { return std::make_unique<DiagonalMatrix<double>>(6); }, true));
    cases.push_back(filled("identity", Structure::Identity,
                           [] { return std::make_unique<IdentityMatrix<double>>(5, 7); }, true));
    return cases;
}

struct Block {
    uint64_t row0, col0, nrows, ncols;
};

// A block inside the shape, taking the class's values everywhere.
Block inside(const Case& c, bool transposed) {
    if (c.structure == Structure::Triangle) return transposed ? Block{2, 0, 3, 2} : Block{0, 2, 2, 3};
    return {1, 2, 3, 3};
}

// A block whose third position is past the last column (past the last row for a transposed
// triangle, whose shown triangle lies below the diagonal).
Block crossing_the_edge(const MatrixBase& m, const Case& c, bool transposed) {
    if (c.structure == Structure::Triangle)
        return transposed ? Block{m.rows() - 2, 0, 3, 1} : Block{0, m.cols() - 2, 1, 3};
    return {m.rows() - 1, m.cols() - 2, 1, 3};
}

// The exception a write ended with: its type and message, empty when none.
struct Outcome {
    std::string type, message;
};

template <class F>
Outcome outcome_of(F&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        return {typeid(e).name(), e.what()};
    }
    return {};
}

std::unique_ptr<MatrixBase> made(const Case& c, bool transposed) {
    std::unique_ptr<MatrixBase> m = c.make();
    return transposed ? m->transpose("") : std::move(m);
}

// Every logical element of a and b reads the same, to the bit.
void expect_same_elements(const MatrixBase& a, const MatrixBase& b, const std::string& label) {
    ASSERT_EQ(a.rows(), b.rows()) << label;
    ASSERT_EQ(a.cols(), b.cols()) << label;
    for (uint64_t i = 0; i < a.rows(); ++i)
        for (uint64_t j = 0; j < a.cols(); ++j)
            EXPECT_TRUE(same_bits(a.get_element_as_complex(i, j), b.get_element_as_complex(i, j)))
                << label << " at (" << i << ", " << j << "): " << a.get_element_as_complex(i, j) << " vs "
                << b.get_element_as_complex(i, j);
}

// Writes `block` of the seed-2 values (ld two past its width, the gaps holding a value every
// class either refuses or reads differently) into a matrix through write_block and, position by
// position, into its twin through set_element_as_double; both must end alike.
Outcome write_and_compare(const Case& c, bool transposed, Block block, const std::string& label) {
    std::unique_ptr<MatrixBase> m = made(c, transposed), twin = made(c, transposed);
    const uint64_t ld = block.ncols + 2;
    std::vector<double> source(block.nrows * ld, 12345.5);
    for (uint64_t i = 0; i < block.nrows; ++i)
        for (uint64_t j = 0; j < block.ncols; ++j)
            source[i * ld + j] = value_at(c.structure, block.row0 + i, block.col0 + j, 2);

    const Outcome written =
        outcome_of([&] { m->write_block(block.row0, block.col0, block.nrows, block.ncols, source.data(), ld); });
    const Outcome one_by_one = outcome_of([&] {
        for (uint64_t i = 0; i < block.nrows; ++i)
            for (uint64_t j = 0; j < block.ncols; ++j)
                twin->set_element_as_double(block.row0 + i, block.col0 + j,
                                            value_at(c.structure, block.row0 + i, block.col0 + j, 2));
    });
    EXPECT_EQ(written.type, one_by_one.type) << label;
    EXPECT_EQ(written.message, one_by_one.message) << label;
    expect_same_elements(*m, *twin, label);
    return written;
}

std::string label_of(const Case& c, bool transposed) { return c.name + (transposed ? " transposed" : ""); }

}  // namespace

TEST(WriteBlock, EveryClassTakesABlockAsItsElementWrites) {
    for (const Case& c : every_class())
        for (const bool transposed : {false, true}) {
            const std::string label = label_of(c, transposed);
            const Block block = inside(c, transposed);
            EXPECT_EQ(write_and_compare(c, transposed, block, label).type, "") << label;
            if (!c.exact) continue;
            // Against the values themselves (times the scalar the reads apply), not only against
            // the class's element writes.
            std::unique_ptr<MatrixBase> m = made(c, transposed);
            const double scale = m->get_scalar().real();
            std::vector<double> source(block.nrows * block.ncols);
            for (uint64_t i = 0; i < block.nrows; ++i)
                for (uint64_t j = 0; j < block.ncols; ++j)
                    source[i * block.ncols + j] = value_at(c.structure, block.row0 + i, block.col0 + j, 2);
            m->write_block(block.row0, block.col0, block.nrows, block.ncols, source.data(), block.ncols);
            for (uint64_t i = 0; i < block.nrows; ++i)
                for (uint64_t j = 0; j < block.ncols; ++j)
                    EXPECT_EQ(m->get_element_as_complex(block.row0 + i, block.col0 + j),
                              cd(source[i * block.ncols + j] * scale, 0.0))
                        << label << " at (" << block.row0 + i << ", " << block.col0 + j << ")";
        }
}

TEST(WriteBlock, ABlockPastTheEdgeStopsThereWithWhatCameBeforeWritten) {
    for (const Case& c : every_class())
        for (const bool transposed : {false, true}) {
            const std::string label = label_of(c, transposed);
            const Block block = crossing_the_edge(*made(c, transposed), c, transposed);
            const Outcome outcome = write_and_compare(c, transposed, block, label);
            if (c.structure == Structure::Identity) {
                // Its element write checks no bounds: a structural value is accepted anywhere.
                EXPECT_EQ(outcome.type, "") << label;
            } else {
                EXPECT_EQ(outcome.type, typeid(std::out_of_range).name()) << label;
                EXPECT_EQ(outcome.message, "Index out of bounds") << label;
            }
        }
}

TEST(WriteBlock, AnEmptyBlockWritesNothingWhereverItIs) {
    for (const Case& c : every_class())
        for (const bool transposed : {false, true}) {
            const std::string label = label_of(c, transposed);
            std::unique_ptr<MatrixBase> m = made(c, transposed);
            const std::unique_ptr<MatrixBase> untouched = made(c, transposed);
            const uint64_t far_row = m->rows() + 10, far_col = m->cols() + 10;
            EXPECT_NO_THROW(m->write_block(far_row, far_col, 0, 3, nullptr, 3)) << label;
            EXPECT_NO_THROW(m->write_block(far_row, far_col, 3, 0, nullptr, 0)) << label;
            EXPECT_NO_THROW(m->write_block(0, 0, 0, 0, nullptr, 0)) << label;
            expect_same_elements(*m, *untouched, label);
        }
}
