/*
 * Tests the triangular bit layout and the Sprinkler. row_word_offsets gives each row i of the
 * strict upper triangle over n points its own run of 64-bit words, and bit_address and get_bit
 * locate column j in that run. Sprinkler::labelled_points draws n points with a seed and orders
 * them by time, keeping draw order on ties. fill_causal_words then sets bit (i, j) when point i
 * precedes point j, and sprinkle returns the same bits as a temporary TriangularMatrix<bool>. The
 * region-specific loops at each CPU level are checked against the portable loop and the virtual
 * generic path, then for causality, transitivity, reproducibility and refusals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/sprinkler.hpp"
#include "quorvane/core/triangular_bit_layout.hpp"
#include "support.hpp"

using namespace quorvane;
using core::LabelledPoints;
using core::CpuLevel;
using core::Sprinkler;
namespace tb = core::triangular_bits;

namespace {

// Forwards everything to a known region under a type the sprinkler cannot recognise, so the
// generic virtual path runs on exactly the same points.
class Opaque final : public CausalSpacetime {
public:
    // The wrapped region is held by reference and must outlive the wrapper. Every override
    // forwards, so only the dynamic type differs.
    explicit Opaque(const CausalSpacetime& inner) : inner_(inner) {}
    int32_t dimension() const override { return inner_.dimension(); }
    std::vector<double> generate_point(std::mt19937_64& engine) const override { return inner_.generate_point(engine); }
    bool causality(const std::vector<double>& a, const std::vector<double>& b) const override {
        return inner_.causality(a, b);
    }
    double volume() const override { return inner_.volume(); }

private:
    const CausalSpacetime& inner_;
};

// Runs labelled_points and then fill_causal_words into a freshly sized triangle. offsets[n] is the
// triangle's total word count.
std::vector<uint64_t> sprinkle_words(const CausalSpacetime& region, uint64_t n, uint64_t seed,
                                     CpuLevel level = core::cpu_level()) {
    const LabelledPoints points = Sprinkler::labelled_points(region, n, seed);
    const std::vector<uint64_t> offsets = tb::row_word_offsets(n);
    // The nonzero fill makes any word the sprinkler fails to write show up in comparisons and
    // popcounts.
    std::vector<uint64_t> words(offsets[n], 0xA5A5A5A5A5A5A5A5ull);  // garbage must be overwritten
    Sprinkler::fill_causal_words(region, points, offsets.data(), words.data(), level);
    return words;
}

// With nothing set outside the triangle's cells, this equals the number of related pairs.
uint64_t popcount(const std::vector<uint64_t>& words) {
    uint64_t count = 0;
    for (uint64_t w : words) count += static_cast<uint64_t>(__builtin_popcountll(w));
    return count;
}

}  // namespace

TEST(TriangularBitLayout, RowsTileTheTriangleExactly) {
    // Sizes just around 64 and 128 put row ends on both sides of word boundaries.
    for (uint64_t n : {0, 1, 2, 3, 63, 64, 65, 66, 127, 128, 129, 200, 1000}) {
        const std::vector<uint64_t> offsets = tb::row_word_offsets(n);
        ASSERT_EQ(offsets.size(), n + 1);
        EXPECT_EQ(offsets[n], tb::total_words(n)) << n;
        std::vector<uint64_t> seen(offsets[n], 0);
        for (uint64_t i = 0; i < n; ++i) {
            EXPECT_EQ(offsets[i + 1] - offsets[i], tb::word_count(n, i)) << n << " row " << i;
            for (uint64_t j = i + 1; j < n; ++j) {
                const tb::BitAddress at = tb::bit_address(offsets.data(), i, j);
                ASSERT_GE(at.word, offsets[i]);
                ASSERT_LT(at.word, offsets[i + 1]);
                // A row's words are counted from first_word(i), not from column 0, so column j
                // sits j / 64 - first_word(i) words into its row.
                EXPECT_EQ(at.word - offsets[i], j / 64 - tb::first_word(i));
                EXPECT_EQ(at.mask, uint64_t{1} << (j % 64));
                // The seen map proves every cell (i, j) with i < j owns a distinct bit.
                EXPECT_EQ(seen[at.word] & at.mask, 0u) << "two cells share a bit";
                seen[at.word] |= at.mask;
            }
        }
        // A row's words hold nothing but its own columns, except the unused edges.
        for (uint64_t i = 0; i + 1 < n; ++i) {
            // Every row with at least one column has cells in its first and last word, so no row
            // carries an entirely empty word at either end.
            EXPECT_NE(seen[offsets[i]], 0u);
            EXPECT_NE(seen[offsets[i + 1] - 1], 0u);
        }
    }
}

TEST(TriangularBitLayout, GetBitAndOverflow) {
    const uint64_t n = 130;
    const std::vector<uint64_t> offsets = tb::row_word_offsets(n);
    std::vector<uint64_t> words(offsets[n], 0);
    // Only cell (3, 129) is set. A neighbouring column, the swapped pair below the diagonal and a
    // diagonal cell must all read false.
    const tb::BitAddress at = tb::bit_address(offsets.data(), 3, 129);
    words[at.word] |= at.mask;
    EXPECT_TRUE(tb::get_bit(words.data(), offsets.data(), 3, 129));
    EXPECT_FALSE(tb::get_bit(words.data(), offsets.data(), 3, 128));
    EXPECT_FALSE(tb::get_bit(words.data(), offsets.data(), 129, 3));
    EXPECT_FALSE(tb::get_bit(words.data(), offsets.data(), 5, 5));

    // About n^2/128 words: 2^33 rows still fit a 64-bit byte count, 2^36 do not.
    EXPECT_NO_THROW(tb::total_words(uint64_t{1} << 33));
    EXPECT_THROW(tb::total_words(uint64_t{1} << 36), std::overflow_error);
    EXPECT_THROW(tb::row_word_offsets(std::numeric_limits<uint64_t>::max()), std::overflow_error);
}

// level() supplies the CPU level under test, and QUORVANE_EVERY_CPU_LEVEL below runs the suite
// through that fixture.
class SprinklerLevels : public test::CpuLevelTest {};

// The region's own loop at each level against the portable loop and against the generic path,
// which asks the region's virtual causality.
TEST_P(SprinklerLevels, FastPathsMatchGenericPathBitForBit) {
    // NaN, infinite, negative, huge and tiny extents give coordinates where comparisons with NaN
    // are false or squares overflow or underflow. The fast loops must still match the virtual
    // causality bit for bit.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double denormal = std::numeric_limits<double>::denorm_min();
    struct Case {
        std::shared_ptr<CausalSpacetime> region;
        uint64_t n;
    };
    const std::vector<Case> cases = {
        {std::make_shared<MinkowskiBox>(1, 1.0, 1.0), 300},
        {std::make_shared<MinkowskiBox>(2, 1.0, 1.0), 300},
        {std::make_shared<MinkowskiBox>(3, 1.0, 2.0), 300},
        {std::make_shared<MinkowskiBox>(4, 1.0, 1.0), 4300},  // crosses a column tile
        {std::make_shared<MinkowskiBox>(6, 1.0, 0.5), 300},
        {std::make_shared<MinkowskiBox>(2, nan, 1.0), 100},
        {std::make_shared<MinkowskiBox>(2, inf, 1.0), 100},
        {std::make_shared<MinkowskiBox>(3, -1.0, 1.0), 100},
        // Squares overflow to infinity or underflow to zero: ties that only strict compares keep apart.
        {std::make_shared<MinkowskiBox>(4, 1e300, 1e300), 100},
        {std::make_shared<MinkowskiBox>(2, 1e-300, 1e-300), 100},
        {std::make_shared<MinkowskiCylinder>(2, 1e-300, 0.0), 100},
        // Extents of a few denormal steps: coordinates take a handful of values, so the wrapped
        // distance often equals the time difference exactly.
        {std::make_shared<MinkowskiCylinder>(2, 8 * denormal, 8 * denormal), 200},
        {std::make_shared<MinkowskiDiamond>(0), 200},
        {std::make_shared<MinkowskiDiamond>(1), 300},
        {std::make_shared<MinkowskiDiamond>(2), 300},
        {std::make_shared<MinkowskiDiamond>(5), 300},
        {std::make_shared<MinkowskiCylinder>(2, 1.0, 1.0), 300},
        {std::make_shared<MinkowskiCylinder>(2, 3.0, 0.5), 300},
        {std::make_shared<MinkowskiCylinder>(2, 1.0, nan), 100},
        {std::make_shared<MinkowskiBox>(2, 1.0, 1.0), 65},
        {std::make_shared<MinkowskiBox>(2, 1.0, 1.0), 2},
        {std::make_shared<MinkowskiBox>(2, 1.0, 1.0), 1},
        {std::make_shared<MinkowskiBox>(2, 1.0, 1.0), 0},
    };
    for (const Case& c : cases) {
        const Opaque opaque(*c.region);
        // The same seed gives the generic path the same points, and Opaque keeps it off any
        // region-specific loop.
        const std::vector<uint64_t> generic = sprinkle_words(opaque, c.n, 11);
        const std::vector<uint64_t> fast = sprinkle_words(*c.region, c.n, 11, level());
        // The level under test must also agree with the portable loop, so differences are pinned
        // to a level rather than to a region.
        EXPECT_EQ(fast, sprinkle_words(*c.region, c.n, 11, CpuLevel::Portable))
            << "dimension " << c.region->dimension() << " n " << c.n;
        EXPECT_EQ(fast, generic) << "dimension " << c.region->dimension() << " n " << c.n;
    }
}

QUORVANE_EVERY_CPU_LEVEL(SprinklerLevels);

TEST(Sprinkler, BitsAreThePairwiseCausalityOfTheLabelledPoints) {
    const MinkowskiBox box(3, 1.0, 1.0);
    const uint64_t n = 500;
    const std::vector<uint64_t> words = sprinkle_words(box, n, 3);
    const std::vector<uint64_t> offsets = tb::row_word_offsets(n);
    std::vector<uint64_t> labels(n);
    std::iota(labels.begin(), labels.end(), uint64_t{0});
    // Labels 0 to n-1 return every point in labelled order, so index i here is row i of the
    // triangle.
    const std::vector<std::vector<double>> points = Sprinkler::make_coordinates(box, n, 3, labels);
    uint64_t relations = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0) {
            EXPECT_LE(points[i - 1][0], points[i][0]) << "times not sorted at " << i;
        }
        // All j are visited, including j <= i where get_bit reads false. Because times are sorted,
        // causality must be false there too.
        for (uint64_t j = 0; j < n; ++j) {
            const bool related = box.causality(points[i], points[j]);
            EXPECT_EQ(tb::get_bit(words.data(), offsets.data(), i, j), related) << i << "," << j;
            relations += related;
        }
    }
    EXPECT_GT(relations, 0u);
    // Matching the popcount also proves the garbage fill was cleared everywhere outside set cells.
    EXPECT_EQ(popcount(words), relations);  // nothing outside the triangle's cells
}

// Stopping at the first failure keeps the O(n^3) loop from flooding the log.
TEST(Sprinkler, RelationIsTransitive) {
    const MinkowskiBox box(4, 1.0, 1.0);
    const uint64_t n = 400;
    const std::vector<uint64_t> words = sprinkle_words(box, n, 5);
    const std::vector<uint64_t> offsets = tb::row_word_offsets(n);
    auto related = [&](uint64_t i, uint64_t j) { return tb::get_bit(words.data(), offsets.data(), i, j); };
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = i + 1; j < n; ++j) {
            if (!related(i, j)) continue;
            for (uint64_t k = j + 1; k < n; ++k) {
                if (related(j, k)) {
                    ASSERT_TRUE(related(i, k)) << i << " " << j << " " << k;
                }
            }
        }
    }
}

TEST(Sprinkler, SeedReproducesAndDiamondOfDimensionZeroRelatesAll) {
    const MinkowskiCylinder cylinder(2, 1.0, 1.0);
    // The same seed must reproduce every word, and a neighbouring seed must change at least one.
    EXPECT_EQ(sprinkle_words(cylinder, 200, 9), sprinkle_words(cylinder, 200, 9));
    EXPECT_NE(sprinkle_words(cylinder, 200, 9), sprinkle_words(cylinder, 200, 10));

    const uint64_t n = 150;
    // The dimension-0 diamond relates every pair, so all n(n-1)/2 cells are set: 150 * 149 / 2 =
    // 11175.
    EXPECT_EQ(popcount(sprinkle_words(MinkowskiDiamond(0), n, 1)), n * (n - 1) / 2);
}

TEST(Sprinkler, EqualTimesKeepDrawOrder) {
    // Time takes three values; the second coordinate records the draw order.
    class Coarse final : public CausalSpacetime {
    public:
        int32_t dimension() const override { return 2; }
        // The engine is ignored. Time is k * 7 mod 3, which cycles 0, 1, 2 as k goes 0, 1, 2, 3,
        // ..., so each time value repeats every third draw. The counter is mutable because
        // generate_point is const.
        std::vector<double> generate_point(std::mt19937_64&) const override {
            const double k = static_cast<double>(draws_++);
            return {std::fmod(k * 7.0, 3.0), k};
        }
        bool causality(const std::vector<double>& a, const std::vector<double>& b) const override { return a[0] < b[0]; }
        double volume() const override { return 1.0; }

    private:
        mutable int draws_ = 0;
    };
    const LabelledPoints points = Sprinkler::labelled_points(Coarse(), 30, 0);
    for (uint64_t j = 1; j < points.count; ++j) {
        const double t0 = points.coordinate(0)[j - 1], t1 = points.coordinate(0)[j];
        ASSERT_LE(t0, t1);
        if (t0 == t1) {
            // On tied times, the earlier draw, with its smaller second coordinate, must come
            // first.
            EXPECT_LT(points.coordinate(1)[j - 1], points.coordinate(1)[j]);
        }
    }
}

TEST(Sprinkler, MakeCoordinatesSelectsByLabel) {
    const MinkowskiBox box(2, 1.0, 1.0);
    const LabelledPoints points = Sprinkler::labelled_points(box, 20, 4);
    // Labels may repeat and come in any order. Each one picks the point at that index in the
    // labelled order for the same region, count and seed.
    const auto picked = Sprinkler::make_coordinates(box, 20, 4, {5, 0, 5, 19});
    ASSERT_EQ(picked.size(), 4u);
    EXPECT_EQ(picked[0], points.point(5));
    EXPECT_EQ(picked[1], points.point(0));
    EXPECT_EQ(picked[2], points.point(5));
    EXPECT_EQ(picked[3], points.point(19));
    EXPECT_TRUE(Sprinkler::make_coordinates(box, 20, 4, {}).empty());
    // Label 20 equals n and is out of range.
    EXPECT_THROW(Sprinkler::make_coordinates(box, 20, 4, {3, 20}), std::out_of_range);
}

TEST(Sprinkler, RefusesBeforeDrawing) {
    // A negative dimension fails with length_error, and a count whose coordinate storage cannot be
    // sized fails with overflow_error.
    EXPECT_THROW(Sprinkler::labelled_points(MinkowskiDiamond(-1), 10, 1), std::length_error);
    EXPECT_THROW(Sprinkler::labelled_points(MinkowskiBox(4, 1.0, 1.0), uint64_t{1} << 62, 1), std::overflow_error);
    EXPECT_THROW(Sprinkler::labelled_points(MinkowskiBox(4, 1.0, 1.0), std::numeric_limits<uint64_t>::max(), 1),
                 std::overflow_error);
}

TEST(Sprinkler, SprinkleReturnsTheTriangleAsATemporaryBitMatrix) {
    const MinkowskiDiamond diamond(2);
    for (uint64_t n : {0, 1, 130}) {
        // The same call path is used for empty, single-point and multi-word triangles.
        const std::unique_ptr<MatrixBase> result = Sprinkler::sprinkle(diamond, n, 77, "");
        const auto* causet = dynamic_cast<const TriangularMatrix<bool>*>(result.get());
        ASSERT_NE(causet, nullptr);
        EXPECT_EQ(causet->rows(), n);
        EXPECT_EQ(causet->cols(), n);
        EXPECT_EQ(causet->get_seed(), 77u);
        // The matrix must report the seed it was built from and mark itself temporary.
        EXPECT_TRUE(causet->is_temporary());
        const std::vector<uint64_t> expected = sprinkle_words(diamond, n, 77);
        ASSERT_EQ(causet->total_words(), expected.size());
        // Its words must equal those from the two-stage path, word for word.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), causet->data())) << n;
    }
    // 2^40 rows overflows the triangle's word count, which already fails at 2^36.
    EXPECT_THROW(Sprinkler::sprinkle(diamond, uint64_t{1} << 40, 1, ""), std::overflow_error);
    EXPECT_THROW(Sprinkler::sprinkle(MinkowskiDiamond(-1), 10, 1, ""), std::length_error);
}
