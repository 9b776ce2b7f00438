#pragma once
// Sprinkling: draws n points of a region from a seeded engine, labels them by time and
// writes their causal relation as a packed strictly upper triangle of bits
// (triangular_bit_layout.hpp). The contract is written down in docs/sprinkling.md.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/core/cpu_features.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/spacetime/causal_spacetime.hpp"

namespace quorvane::core {

// The points of one sprinkle in label order, coordinate by coordinate: coordinate c of the
// point labelled j is coordinates[c * stride + j]. The stride rounds the count up to whole
// 64-point blocks so that a 64-column block of the triangle never reads past the end; the
// padding holds 0.0 and is never reported.
struct LabelledPoints {
    int32_t dimension = 0;
    uint64_t count = 0;
    uint64_t stride = 0;
    std::vector<double> coordinates;

    const double* coordinate(int32_t c) const { return coordinates.data() + static_cast<uint64_t>(c) * stride; }
    std::vector<double> point(uint64_t label) const;
};

class Sprinkler {
public:
    // The causal matrix of n points of `region` drawn from mt19937_64(seed): a new
    // TriangularMatrix<bool>, n x n, whose bit (i, j), i < j, says that the point labelled i
    // precedes the point labelled j; its seed field holds `seed`, and an empty hint makes it
    // temporary. Every refusal (negative dimension: std::length_error; bit or coordinate
    // storage that overflows: std::overflow_error; storage that cannot be had:
    // std::bad_alloc or the storage's own error) comes before the first draw.
    static std::unique_ptr<MatrixBase> sprinkle(const CausalSpacetime& region, uint64_t n, uint64_t seed,
                                                const std::string& hint);

    // Draws points 0 .. n-1 from mt19937_64(seed) through region.generate_point and labels
    // them by a stable sort on time (coordinate 0). Refuses a negative dimension
    // (std::length_error) and an n whose coordinate storage overflows (std::overflow_error)
    // before drawing; a point of the wrong length is a std::runtime_error.
    static LabelledPoints labelled_points(const CausalSpacetime& region, uint64_t n, uint64_t seed);

    // Writes every word of the triangle for points.count rows: the bit (i, j), i < j, is
    // region.causality(point i, point j). `row_offsets` comes from
    // triangular_bits::row_word_offsets(points.count) and `words` holds
    // triangular_bits::total_words(points.count) words; their previous contents do not matter.
    // The three Minkowski regions run specialised loops at `level` (AVX-512 F, AVX2 or plain
    // C++; the same bits from each); any other region is asked through its virtual causality.
    // Rows run on the worker threads.
    static void fill_causal_words(const CausalSpacetime& region, const LabelledPoints& points,
                                  const uint64_t* row_offsets, uint64_t* words,
                                  CpuLevel level = cpu_level());

    // The coordinates of the points labelled `indices`, in the order given (duplicates kept),
    // as labelled_points(region, n, seed) labels them. An index >= n is a std::out_of_range,
    // raised before anything is drawn.
    static std::vector<std::vector<double>> make_coordinates(const CausalSpacetime& region, uint64_t n,
                                                             uint64_t seed, std::vector<uint64_t> indices);
};

}  // namespace quorvane::core
