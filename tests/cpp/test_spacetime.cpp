/*
 * Tests check the region types through the CausalSpacetime interface. coordinate_draw must turn
 * one engine output into a coordinate in [0, extent). generate_point must take one output per
 * coordinate, time first. causality must be strict, so light-like pairs and a point with itself do
 * not precede. volume must be exact, and bad dimensions must be refused. Each case is compared
 * against values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "quorvane/spacetime/causal_spacetime.hpp"

using namespace quorvane;

// Only the top 53 bits of the output count. All ones gives 1 - 2^-53 times the extent, which stays
// below the extent. The top bit alone gives exactly half, so 2^63 with extent 5.0 yields 2.5.
TEST(SpacetimeDraw, EngineOutputMapsToTopFiftyThreeBits) {
    const uint64_t all_ones = std::numeric_limits<uint64_t>::max();
    const double below_one = 1.0 - 0x1p-53;
    EXPECT_EQ(coordinate_draw(0, 3.0), 0.0);
    EXPECT_EQ(coordinate_draw(all_ones, 1.0), below_one);
    EXPECT_EQ(coordinate_draw(all_ones, 3.0), below_one * 3.0);
    EXPECT_LT(coordinate_draw(all_ones, 3.0), 3.0);
    EXPECT_EQ(coordinate_draw(uint64_t{1} << 63, 5.0), 2.5);
    EXPECT_EQ(coordinate_draw(2047, 1.0), 0.0);  // the low 11 bits never matter
    // Zero times a negative extent must come out as +0.0, not -0.0.
    EXPECT_FALSE(std::signbit(coordinate_draw(0, -2.0)));
}

TEST(SpacetimeDraw, PointsConsumeOneOutputPerCoordinateTimeFirst) {
    struct Case {
        std::shared_ptr<CausalSpacetime> region;
        std::vector<double> extents;  // per coordinate, time first
    };
    // A cylinder lists time and one space extent; a box repeats its space extent for every
    // coordinate after time. A diamond uses 1.0 for every coordinate, and at dimension 0 it draws
    // nothing.
    const std::vector<Case> cases = {
        {std::make_shared<MinkowskiCylinder>(2, 2.0, 5.0), {2.0, 5.0}},
        {std::make_shared<MinkowskiBox>(4, 2.0, 3.0), {2.0, 3.0, 3.0, 3.0}},
        {std::make_shared<MinkowskiBox>(1, 7.0, 3.0), {7.0}},
        {std::make_shared<MinkowskiDiamond>(3), {1.0, 1.0, 1.0}},
        {std::make_shared<MinkowskiDiamond>(0), {}},
    };
    for (const Case& c : cases) {
        // A twin engine with the same seed, stepped by hand once per extent, gives both the
        // expected point and the expected final engine state.
        std::mt19937_64 engine(42), hand(42);
        const std::vector<double> point = c.region->generate_point(engine);
        std::vector<double> expected;
        for (double extent : c.extents) expected.push_back(coordinate_draw(hand(), extent));
        EXPECT_EQ(point, expected) << "dimension " << c.region->dimension();
        // Comparing engine states catches an extra or skipped draw even when the point itself
        // matches.
        EXPECT_TRUE(engine == hand) << "engine advanced by other than one output per coordinate";
    }
}

TEST(SpacetimeCausality, Cases) {
    const auto box1 = std::make_shared<MinkowskiBox>(1, 1.0, 1.0);
    const auto box2 = std::make_shared<MinkowskiBox>(2, 1.0, 1.0);
    const auto box4 = std::make_shared<MinkowskiBox>(4, 1.0, 1.0);
    const auto cylinder = std::make_shared<MinkowskiCylinder>(2, 1.0, 1.0);
    const auto diamond2 = std::make_shared<MinkowskiDiamond>(2);
    const auto diamond0 = std::make_shared<MinkowskiDiamond>(0);
    struct Case {
        std::shared_ptr<CausalSpacetime> region;
        std::vector<double> a, b;
        bool precedes;
    };
    // Precedence needs dt squared strictly above the squared spatial distance: dt 0.5 against 0.25
    // gives 0.25 > 0.0625. On the cylinder, space wraps with circumference 1.0, so 0.125 and 0.875
    // are 0.25 apart. There dt 0.375 precedes, while dt 0.25 is light-like and does not.
    const std::vector<Case> cases = {
        {box2, {0, 0}, {0.5, 0.5}, false},  // light-like
        {box2, {0, 0}, {0.5, 0.25}, true},
        {box2, {0.5, 0.25}, {0, 0}, false},
        {box4, {0, 0, 0, 0}, {0.5, 0.3, 0.4, 0}, false},  // 0.09 + 0.16 == 0.25: light-like
        {box4, {0, 0, 0, 0}, {0.5, 0.3, 0.3, 0.1}, true},
        {box1, {0.25}, {0.5}, true},
        {box1, {0.5}, {0.25}, false},
        {cylinder, {0, 0.125}, {0.375, 0.875}, true},  // wrapped distance 0.25
        {cylinder, {0, 0.125}, {0.25, 0.875}, false},
        {cylinder, {0, 0.875}, {0.375, 0.125}, true},
        {cylinder, {0.375, 0.875}, {0, 0.125}, false},
        {diamond2, {0.1, 0.2}, {0.3, 0.4}, true},
        {diamond2, {0.1, 0.2}, {0.3, 0.2}, false},
        {diamond2, {0.3, 0.4}, {0.1, 0.2}, false},
        {diamond0, {}, {}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.region->causality(c.a, c.b), c.precedes)
            << "dimension " << c.region->dimension() << " a0 " << (c.a.empty() ? 0 : c.a[0]);

    // No point precedes itself in any region of dimension >= 1.
    const std::vector<std::shared_ptr<CausalSpacetime>> regions = {box1, box2, box4, cylinder, diamond2};
    // Fixed seed, so the same twenty points are tested on every run.
    for (const auto& region : regions) {
        std::mt19937_64 engine(7);
        for (int k = 0; k < 20; ++k) {
            const std::vector<double> p = region->generate_point(engine);
            EXPECT_FALSE(region->causality(p, p));
        }
    }
}

TEST(SpacetimeVolume, Cases) {
    struct Case {
        std::shared_ptr<CausalSpacetime> region;
        double volume;
    };
    const std::vector<Case> cases = {
        {std::make_shared<MinkowskiBox>(3, 2.0, 3.0), 18.0},
        {std::make_shared<MinkowskiBox>(4, 2.0, 3.0), 54.0},
        {std::make_shared<MinkowskiBox>(1, 2.0, 3.0), 2.0},
        {std::make_shared<MinkowskiBox>(2, 2.0, 3.0), 6.0},
        {std::make_shared<MinkowskiDiamond>(7), 1.0},
        {std::make_shared<MinkowskiCylinder>(2, 2.0, 5.0), 10.0},
    };
    // Doubles are compared exactly. A box is time extent times space extent to the power d-1, e.g.
    // 2 * 3^3 = 54, and every diamond is 1.0.
    for (const Case& c : cases) EXPECT_EQ(c.region->volume(), c.volume) << "dimension " << c.region->dimension();
}

TEST(SpacetimeRefusals, CylinderDimensionAndEmptyOrNegativeBoxes) {
    // The cylinder throws runtime_error for any dimension but 2, and the exact message is pinned.
    try {
        MinkowskiCylinder(3, 1.0, 1.0);
        FAIL() << "cylinder of dimension 3 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MinkowskiCylinder only supports dimension 2 currently.");
    }
    // A box of dimension 0 is refused at construction, whereas negative dimensions below construct
    // fine and only fail in generate_point.
    EXPECT_THROW(MinkowskiBox(0, 1.0, 1.0), std::invalid_argument);

    // A negative dimension fails before the engine is touched, so nothing was drawn or written.
    const MinkowskiBox negative_box(-1, 1.0, 1.0);
    const MinkowskiDiamond negative_diamond(-3);
    for (const CausalSpacetime* region : {static_cast<const CausalSpacetime*>(&negative_box),
                                          static_cast<const CausalSpacetime*>(&negative_diamond)}) {
        std::mt19937_64 engine(1), untouched(1);
        EXPECT_THROW(region->generate_point(engine), std::length_error);
        // Equal engines prove no output was consumed before the length_error.
        EXPECT_TRUE(engine == untouched);
    }
}
