#pragma once
// Regions of flat spacetime that causal sets are sprinkled into.
//
// A region draws points from an engine that the caller owns and seeds, and says whether one
// point causally precedes another. The draw mapping below is part of the public contract
// (docs/sprinkling.md): the same engine state gives the same points on every machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace quorvane {

// The top 53 bits of one engine output as a double in [0, 1 - 2^-53]; exact.
inline double unit_draw(uint64_t engine_output) noexcept {
    return static_cast<double>(engine_output >> 11) * 0x1p-53;
}

// One coordinate over an extent: a single rounding for the product; adding 0.0 turns a
// negative zero (zero draw times a negative extent) into +0.0.
inline double coordinate_draw(uint64_t engine_output, double extent) noexcept {
    return unit_draw(engine_output) * extent + 0.0;
}

class CausalSpacetime {
public:
    virtual ~CausalSpacetime() = default;
    virtual int32_t dimension() const = 0;
    // Coordinates of one point, time first; consumes one engine output per coordinate.
    virtual std::vector<double> generate_point(std::mt19937_64& engine) const = 0;
    // Whether a causally precedes b. Both points carry at least dimension() coordinates.
    virtual bool causality(const std::vector<double>& a, const std::vector<double>& b) const = 0;
    virtual double volume() const = 0;
};

// The unit cube [0, 1)^d with the product order: a precedes b when every coordinate grows.
class MinkowskiDiamond final : public CausalSpacetime {
public:
    explicit MinkowskiDiamond(int32_t dimension) : dimension_(dimension) {}

    int32_t dimension() const override { return dimension_; }

    // A negative dimension becomes a length beyond any vector's limit, so the vector
    // constructor throws std::length_error before a coordinate is written.
    std::vector<double> generate_point(std::mt19937_64& engine) const override {
        std::vector<double> point(static_cast<std::size_t>(static_cast<int64_t>(dimension_)));
        for (double& x : point) x = coordinate_draw(engine(), 1.0);
        return point;
    }

    bool causality(const std::vector<double>& a, const std::vector<double>& b) const override {
        for (int32_t i = 0; i < dimension_; ++i)
            if (!(a[i] < b[i])) return false;
        return true;
    }

    double volume() const override { return 1.0; }

private:
    int32_t dimension_;
};

// Time in [0, height), one periodic space coordinate in [0, circumference).
class MinkowskiCylinder final : public CausalSpacetime {
public:
    MinkowskiCylinder(int32_t dimension, double height, double circumference)
        : dimension_(dimension), height_(height), circumference_(circumference) {
        if (dimension != 2) throw std::runtime_error("MinkowskiCylinder only supports dimension 2 currently.");
    }

    int32_t dimension() const override { return dimension_; }
    double get_height() const { return height_; }
    double get_circumference() const { return circumference_; }

    std::vector<double> generate_point(std::mt19937_64& engine) const override {
        const double time = coordinate_draw(engine(), height_);
        const double position = coordinate_draw(engine(), circumference_);
        return {time, position};
    }

    // Positions are taken to lie in [0, C) already, so |Δx| needs no reduction modulo C.
    bool causality(const std::vector<double>& a, const std::vector<double>& b) const override {
        if (!(a[0] < b[0])) return false;
        const double dt = b[0] - a[0];
        const double dx = std::abs(b[1] - a[1]);
        return dt > std::min(circumference_ - dx, dx);
    }

    double volume() const override { return circumference_ * height_; }

private:
    int32_t dimension_;
    double height_;
    double circumference_;
};

// Time in [0, time_extent), each space coordinate in [0, space_extent).
class MinkowskiBox final : public CausalSpacetime {
public:
    // Every box point carries its time, so a box needs at least one dimension. Refusing
    // zero here keeps causality() from ever reading a coordinate a point does not have.
    MinkowskiBox(int32_t dimension, double time_extent, double space_extent)
        : dimension_(dimension), time_extent_(time_extent), space_extent_(space_extent) {
        if (dimension == 0) throw std::invalid_argument("MinkowskiBox needs at least the time dimension (dimension >= 1)");
    }

    int32_t dimension() const override { return dimension_; }
    double get_time_extent() const { return time_extent_; }
    double get_space_extent() const { return space_extent_; }

    // A negative dimension fails in the vector constructor (std::length_error) before any
    // coordinate is written, as for the diamond.
    std::vector<double> generate_point(std::mt19937_64& engine) const override {
        std::vector<double> point(static_cast<std::size_t>(static_cast<int64_t>(dimension_)));
        point[0] = coordinate_draw(engine(), time_extent_);
        for (std::size_t i = 1; i < point.size(); ++i) point[i] = coordinate_draw(engine(), space_extent_);
        return point;
    }

    // Strictly timelike only: light-like pairs (equality) are unrelated.
    bool causality(const std::vector<double>& a, const std::vector<double>& b) const override {
        if (!(a[0] < b[0])) return false;
        double space_squared = 0.0;
        for (int32_t i = 1; i < dimension_; ++i) {
            const double dx = b[i] - a[i];
            space_squared += dx * dx;
        }
        const double dt = b[0] - a[0];
        return space_squared < dt * dt;
    }

    double volume() const override {
        if (dimension_ == 3) return (space_extent_ * space_extent_) * time_extent_;
        // Widened first so that the smallest int32 dimension does not overflow.
        return std::pow(space_extent_, static_cast<double>(static_cast<int64_t>(dimension_) - 1)) * time_extent_;
    }

private:
    int32_t dimension_;
    double time_extent_;
    double space_extent_;
};

}  // namespace quorvane
