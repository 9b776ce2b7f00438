#include "quorvane/core/sprinkler.hpp"

#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "logical_rows.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/triangular_bit_layout.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane::core {

namespace {

namespace tb = triangular_bits;

// A task is a block of rows; its columns are walked in tiles so that the tile's coordinates
// stay in cache while every row of the block reads them (4096 columns of a 4-dimensional
// box are 128 KiB).
constexpr uint64_t kBlockRows = 64;
constexpr uint64_t kTileWords = 64;

// Bits of the 64-column block starting at column `base` that lie in row i's part of the
// triangle, i.e. columns i+1 .. n-1.
inline uint64_t row_block_mask(uint64_t i, uint64_t n, uint64_t base) {
    const uint64_t lo = std::max(i + 1, base) - base;
    const uint64_t hi = std::min(n, base + 64) - base;
    const uint64_t below_hi = hi >= 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
    return lo >= 64 ? 0 : below_hi & (~uint64_t{0} << lo);
}

struct PairView {
    uint64_t n;
    int32_t dimension;
    const double* const* coord;  // one column array per coordinate, padded to whole blocks
};

// Every kernel evaluates exactly the arithmetic of its region's causality(): the same
// operations on the same operands in the same order, so each lane rounds as the scalar
// rule does (no FMA contraction anywhere in the build). A kernel's row_words writes words
// w0 .. w1-1 of row i, already masked to the row's columns. D > 0 fixes the dimension at
// compile time; D == 0 reads it from the view.

template <int D>
struct BoxKernel {
    PairView v;
    int dims() const { return D > 0 ? D : v.dimension; }

    void baseline(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const int d = dims();
        const double* t = v.coord[0];
        const double ti = t[i];
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned k = 0; k < 64; ++k) {
                const uint64_t j = 64 * w + k;
                double space_squared = 0.0;
                for (int c = 1; c < d; ++c) {
                    const double dx = v.coord[c][j] - v.coord[c][i];
                    space_squared += dx * dx;
                }
                const double dt = t[j] - ti;
                bits |= static_cast<uint64_t>((ti < t[j]) & (space_squared < dt * dt)) << k;
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }

    __attribute__((target("avx2"))) void avx2(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const int d = dims();
        const double* t = v.coord[0];
        const __m256d ti = _mm256_set1_pd(t[i]);
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned g = 0; g < 16; ++g) {
                const uint64_t j = 64 * w + 4 * g;
                const __m256d tj = _mm256_loadu_pd(t + j);
                __m256d space_squared = _mm256_setzero_pd();
                for (int c = 1; c < d; ++c) {
                    const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(v.coord[c] + j), _mm256_set1_pd(v.coord[c][i]));
                    space_squared = _mm256_add_pd(space_squared, _mm256_mul_pd(dx, dx));
                }
                const __m256d dt = _mm256_sub_pd(tj, ti);
                const __m256d related = _mm256_and_pd(_mm256_cmp_pd(ti, tj, _CMP_LT_OQ),
                                                      _mm256_cmp_pd(space_squared, _mm256_mul_pd(dt, dt), _CMP_LT_OQ));
                bits |= static_cast<uint64_t>(_mm256_movemask_pd(related)) << (4 * g);
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }

    __attribute__((target("avx512f"))) void avx512(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const int d = dims();
        const double* t = v.coord[0];
        const __m512d ti = _mm512_set1_pd(t[i]);
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned g = 0; g < 8; ++g) {
                const uint64_t j = 64 * w + 8 * g;
                const __m512d tj = _mm512_loadu_pd(t + j);
                // 0.0 + dx * dx is dx * dx to the bit (the square is +0, positive, +inf or
                // NaN), so the sum starts from the first square and saves an add.
                __m512d space_squared = _mm512_setzero_pd();
                for (int c = 1; c < d; ++c) {
                    const __m512d dx = _mm512_sub_pd(_mm512_loadu_pd(v.coord[c] + j), _mm512_set1_pd(v.coord[c][i]));
                    space_squared = c == 1 ? _mm512_mul_pd(dx, dx) : _mm512_add_pd(space_squared, _mm512_mul_pd(dx, dx));
                }
                const __m512d dt = _mm512_sub_pd(tj, ti);
                const __mmask8 later = _mm512_cmp_pd_mask(ti, tj, _CMP_LT_OQ);
                const __mmask8 related =
                    _mm512_mask_cmp_pd_mask(later, space_squared, _mm512_mul_pd(dt, dt), _CMP_LT_OQ);
                bits |= static_cast<uint64_t>(related) << (8 * g);
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }
};

template <int D>
struct DiamondKernel {
    PairView v;
    int dims() const { return D > 0 ? D : v.dimension; }

    void baseline(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const int d = dims();
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned k = 0; k < 64; ++k) {
                const uint64_t j = 64 * w + k;
                bool related = true;
                for (int c = 0; c < d; ++c) related &= v.coord[c][i] < v.coord[c][j];
                bits |= static_cast<uint64_t>(related) << k;
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }

    __attribute__((target("avx2"))) void avx2(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const int d = dims();
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned g = 0; g < 16; ++g) {
                const uint64_t j = 64 * w + 4 * g;
                __m256d related = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
                for (int c = 0; c < d; ++c)
                    related = _mm256_and_pd(related, _mm256_cmp_pd(_mm256_set1_pd(v.coord[c][i]),
                                                                   _mm256_loadu_pd(v.coord[c] + j), _CMP_LT_OQ));
                bits |= static_cast<uint64_t>(_mm256_movemask_pd(related)) << (4 * g);
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }

    __attribute__((target("avx512f"))) void avx512(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const int d = dims();
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned g = 0; g < 8; ++g) {
                const uint64_t j = 64 * w + 8 * g;
                __mmask8 related = 0xFF;
                for (int c = 0; c < d; ++c)
                    related = _mm512_mask_cmp_pd_mask(related, _mm512_set1_pd(v.coord[c][i]),
                                                      _mm512_loadu_pd(v.coord[c] + j), _CMP_LT_OQ);
                bits |= static_cast<uint64_t>(related) << (8 * g);
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }
};

struct CylinderKernel {
    PairView v;
    double circumference;

    void baseline(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const double* t = v.coord[0];
        const double* x = v.coord[1];
        const double ti = t[i], xi = x[i];
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned k = 0; k < 64; ++k) {
                const uint64_t j = 64 * w + k;
                const double dt = t[j] - ti;
                const double dx = std::abs(x[j] - xi);
                bits |= static_cast<uint64_t>((ti < t[j]) & (dt > std::min(circumference - dx, dx))) << k;
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }

    __attribute__((target("avx2"))) void avx2(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const double* t = v.coord[0];
        const double* x = v.coord[1];
        const __m256d ti = _mm256_set1_pd(t[i]);
        const __m256d xi = _mm256_set1_pd(x[i]);
        const __m256d c = _mm256_set1_pd(circumference);
        const __m256d sign = _mm256_set1_pd(-0.0);
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned g = 0; g < 16; ++g) {
                const uint64_t j = 64 * w + 4 * g;
                const __m256d tj = _mm256_loadu_pd(t + j);
                const __m256d dt = _mm256_sub_pd(tj, ti);
                const __m256d dx = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(x + j), xi));
                // min_pd(a, b) is (a < b ? a : b), which is std::min(b, a): the same pick
                // for NaNs and signed zeros as the scalar rule.
                const __m256d nearest = _mm256_min_pd(dx, _mm256_sub_pd(c, dx));
                const __m256d related = _mm256_and_pd(_mm256_cmp_pd(ti, tj, _CMP_LT_OQ),
                                                      _mm256_cmp_pd(dt, nearest, _CMP_GT_OQ));
                bits |= static_cast<uint64_t>(_mm256_movemask_pd(related)) << (4 * g);
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }

    __attribute__((target("avx512f"))) void avx512(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const double* t = v.coord[0];
        const double* x = v.coord[1];
        const __m512d ti = _mm512_set1_pd(t[i]);
        const __m512d xi = _mm512_set1_pd(x[i]);
        const __m512d c = _mm512_set1_pd(circumference);
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            for (unsigned g = 0; g < 8; ++g) {
                const uint64_t j = 64 * w + 8 * g;
                const __m512d tj = _mm512_loadu_pd(t + j);
                const __m512d dt = _mm512_sub_pd(tj, ti);
                const __m512d dx = _mm512_abs_pd(_mm512_sub_pd(_mm512_loadu_pd(x + j), xi));
                // (dx < other ? dx : other), the pick of the AVX2 loop's min for NaNs and
                // signed zeros, spelt as a blend (GCC's _mm512_min_pd trips -Wmaybe-uninitialized).
                const __m512d other = _mm512_sub_pd(c, dx);
                const __m512d nearest = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(dx, other, _CMP_LT_OQ), other, dx);
                const __mmask8 later = _mm512_cmp_pd_mask(ti, tj, _CMP_LT_OQ);
                const __mmask8 related = _mm512_mask_cmp_pd_mask(later, dt, nearest, _CMP_GT_OQ);
                bits |= static_cast<uint64_t>(related) << (8 * g);
            }
            out[w - w0] = bits & row_block_mask(i, v.n, 64 * w);
        }
    }
};

// Any other region: its own virtual causality on copies of the labelled points.
struct GenericKernel {
    const CausalSpacetime& region;
    const LabelledPoints& points;

    void baseline(uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) const {
        const std::vector<double> a = points.point(i);
        std::vector<double> b(a.size());
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t bits = 0;
            const uint64_t j_begin = std::max(64 * w, i + 1);
            const uint64_t j_end = std::min(64 * w + 64, points.count);
            for (uint64_t j = j_begin; j < j_end; ++j) {
                for (std::size_t c = 0; c < b.size(); ++c) b[c] = points.coordinates[c * points.stride + j];
                bits |= static_cast<uint64_t>(region.causality(a, b)) << (j % 64);
            }
            out[w - w0] = bits;
        }
    }
};

// A triangle kept in a file, written through the file instead of its mapping. Stores into a
// shared file mapping fault each page in (the kernel zeroes it, then marks it dirty), and the
// dirty pages pile up until the writers are throttled: at n = 500,000 (15.6 GB) the mapping
// took 20 s to reach the disk against 9 s for whole blocks staged in RAM, handed over with
// pwrite and pushed to the disk at once. The file is the one the mapping shows, so the
// matrix reads the words as soon as they are written.
class FileBlocks {
public:
    // Null when the words are not the start of a file of our own.
    static std::unique_ptr<FileBlocks> open_for(const MatrixBase& m, const uint64_t* words) {
        const RegionPin region = m.storage_pin();
        // Regions this code creates map their file from its first byte, so a word's place
        // in the region is its place in the file.
        if (region->in_memory() || reinterpret_cast<const std::byte*>(words) != region->data()) return nullptr;
        const int fd = ::open(region->path().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;  // the mapping still takes the words
        return std::unique_ptr<FileBlocks>(new FileBlocks(fd, region->path()));
    }
    ~FileBlocks() { ::close(fd_); }
    FileBlocks(const FileBlocks&) = delete;
    FileBlocks& operator=(const FileBlocks&) = delete;

    // Words [first, first + count) of the triangle, then their write-back started.
    void write(const uint64_t* staged, uint64_t first, uint64_t count) const {
        const auto* bytes = reinterpret_cast<const char*>(staged);
        uint64_t left = count * sizeof(uint64_t), at = first * sizeof(uint64_t);
        while (left > 0) {
            const ssize_t written = ::pwrite(fd_, bytes, left, static_cast<off_t>(at));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0)
                throw std::runtime_error("Writing the causal set to " + path_ + " failed: " +
                                         std::strerror(written < 0 ? errno : EIO));
            bytes += written;
            at += static_cast<uint64_t>(written);
            left -= static_cast<uint64_t>(written);
        }
        // Only a start: failures here show up as ordinary write-back errors later.
        ::sync_file_range(fd_, static_cast<off_t>(first * sizeof(uint64_t)),
                          static_cast<off_t>(count * sizeof(uint64_t)), SYNC_FILE_RANGE_WRITE);
    }

private:
    FileBlocks(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// Row blocks shrink along the triangle; task k takes block k and its mirror from the far
// end, so every task costs about the same and the scheduler's chunks stay balanced. A block's
// rows are one run of words; with a file it is staged and written whole.
template <class RowWords>
void fill_triangle(uint64_t n, const uint64_t* offsets, uint64_t* words, const RowWords& row_words,
                   const FileBlocks* file = nullptr) {
    if (n < 2) return;
    const uint64_t blocks = (n + kBlockRows - 1) / kBlockRows;
    const uint64_t last_word = (n - 1) / 64;
    auto run_block = [&](uint64_t block) {
        const uint64_t r0 = block * kBlockRows;
        const uint64_t r1 = std::min(n - 1, r0 + kBlockRows);  // the last row holds no words
        const uint64_t count = offsets[r1] - offsets[r0];
        // Left uninitialised: every word of the block is written below.
        const std::unique_ptr<uint64_t[]> staging(file ? new uint64_t[count] : nullptr);
        uint64_t* const base = file ? staging.get() : words + offsets[r0];
        for (uint64_t t0 = tb::first_word(r0); t0 <= last_word; t0 += kTileWords) {
            const uint64_t t1 = std::min(last_word + 1, t0 + kTileWords);
            for (uint64_t i = r0; i < r1; ++i) {
                const uint64_t first = tb::first_word(i);
                const uint64_t w0 = std::max(t0, first);
                if (w0 < t1) row_words(i, w0, t1, base + (offsets[i] - offsets[r0]) + (w0 - first));
            }
        }
        if (file) file->write(staging.get(), offsets[r0], count);
    };
    ParallelFor(0, (blocks + 1) / 2, [&](uint64_t k) {
        run_block(k);
        if (blocks - 1 - k != k) run_block(blocks - 1 - k);
    });
}

template <class Kernel>
void run_kernel(const Kernel& kernel, CpuLevel level, uint64_t n, const uint64_t* offsets, uint64_t* words,
                const FileBlocks* file) {
    switch (level) {
        case CpuLevel::Avx512Vpopcnt:
        case CpuLevel::Avx512:
            return fill_triangle(
                n, offsets, words,
                [&](uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) { kernel.avx512(i, w0, w1, out); }, file);
        case CpuLevel::Avx2:
            return fill_triangle(
                n, offsets, words,
                [&](uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) { kernel.avx2(i, w0, w1, out); }, file);
        case CpuLevel::Popcnt:
        case CpuLevel::Sse2:
        case CpuLevel::Portable: break;
    }
    fill_triangle(
        n, offsets, words,
        [&](uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) { kernel.baseline(i, w0, w1, out); }, file);
}

// The common dimensions get loops unrolled at compile time; the rest read it at run time.
template <template <int> class Kernel>
void run_by_dimension(const PairView& v, CpuLevel level, const uint64_t* offsets, uint64_t* words,
                      const FileBlocks* file) {
    switch (v.dimension) {
        case 1: return run_kernel(Kernel<1>{v}, level, v.n, offsets, words, file);
        case 2: return run_kernel(Kernel<2>{v}, level, v.n, offsets, words, file);
        case 3: return run_kernel(Kernel<3>{v}, level, v.n, offsets, words, file);
        case 4: return run_kernel(Kernel<4>{v}, level, v.n, offsets, words, file);
        default: return run_kernel(Kernel<0>{v}, level, v.n, offsets, words, file);
    }
}

// Labels by time; NaN times (from NaN or infinite extents) sort last, which keeps the order
// strict-weak. No relation involves a NaN time, so every relation still points up the
// triangle.
bool earlier_time(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Sizes of one sprinkle's coordinate arrays, checked before anything is allocated.
struct CoordinateLayout {
    int32_t dimension;
    uint64_t stride;         // labels per coordinate array, whole 64-point blocks
    uint64_t padded_values;  // all coordinate arrays together
    uint64_t drawn_values;   // the points as drawn, before labelling
};

CoordinateLayout coordinate_layout(const CausalSpacetime& region, uint64_t n) {
    const int32_t dimension = region.dimension();
    if (dimension < 0)
        throw std::length_error("spacetime dimension must not be negative, got " + std::to_string(dimension));
    const uint64_t d = static_cast<uint64_t>(dimension);
    uint64_t stride = 0, padded_values = 0, drawn_values = 0;
    if (__builtin_add_overflow(n, 63, &stride) || __builtin_mul_overflow(stride / 64 * 64, d, &padded_values) ||
        __builtin_mul_overflow(n, d, &drawn_values) ||
        padded_values > std::numeric_limits<uint64_t>::max() / sizeof(double))
        throw std::overflow_error("too many points: coordinate storage overflows");
    return {dimension, stride / 64 * 64, padded_values, drawn_values};
}

}  // namespace

std::vector<double> LabelledPoints::point(uint64_t label) const {
    std::vector<double> p(static_cast<std::size_t>(dimension));
    for (int32_t c = 0; c < dimension; ++c) p[c] = coordinates[static_cast<uint64_t>(c) * stride + label];
    return p;
}

LabelledPoints Sprinkler::labelled_points(const CausalSpacetime& region, uint64_t n, uint64_t seed) {
    const CoordinateLayout layout = coordinate_layout(region, n);
    const int32_t dimension = layout.dimension;
    const uint64_t d = static_cast<uint64_t>(dimension);
    const uint64_t stride = layout.stride, padded_values = layout.padded_values;

    std::vector<double> drawn(layout.drawn_values);  // point-major, in draw order
    std::mt19937_64 engine(seed);
    for (uint64_t p = 0; p < n; ++p) {
        const std::vector<double> point = region.generate_point(engine);
        if (point.size() != d) throw std::runtime_error("generate_point returned a point of the wrong dimension");
        std::copy(point.begin(), point.end(), drawn.begin() + p * d);
    }

    std::vector<uint64_t> draw_index(n);
    std::iota(draw_index.begin(), draw_index.end(), uint64_t{0});
    if (d > 0)
        std::stable_sort(draw_index.begin(), draw_index.end(),
                         [&](uint64_t a, uint64_t b) { return earlier_time(drawn[a * d], drawn[b * d]); });

    LabelledPoints points;
    points.dimension = dimension;
    points.count = n;
    points.stride = stride;
    points.coordinates.assign(padded_values, 0.0);
    for (uint64_t label = 0; label < n; ++label)
        for (uint64_t c = 0; c < d; ++c) points.coordinates[c * stride + label] = drawn[draw_index[label] * d + c];
    return points;
}

namespace {

void fill_words(const CausalSpacetime& region, const LabelledPoints& points, const uint64_t* row_offsets,
                uint64_t* words, CpuLevel level, const FileBlocks* file) {
    if (region.dimension() != points.dimension)
        throw std::invalid_argument("fill_causal_words: points were not drawn from this spacetime");
    level = usable_level(level);
    std::vector<const double*> coord(static_cast<std::size_t>(points.dimension));
    for (int32_t c = 0; c < points.dimension; ++c) coord[c] = points.coordinate(c);
    const PairView view{points.count, points.dimension, coord.data()};

    // Regions are final classes, so an exact match is one cast, decided once per call.
    if (dynamic_cast<const MinkowskiBox*>(&region))
        return run_by_dimension<BoxKernel>(view, level, row_offsets, words, file);
    if (dynamic_cast<const MinkowskiDiamond*>(&region))
        return run_by_dimension<DiamondKernel>(view, level, row_offsets, words, file);
    if (const auto* cylinder = dynamic_cast<const MinkowskiCylinder*>(&region))
        return run_kernel(CylinderKernel{view, cylinder->get_circumference()}, level, view.n, row_offsets, words,
                          file);
    const GenericKernel generic{region, points};
    fill_triangle(
        view.n, row_offsets, words,
        [&](uint64_t i, uint64_t w0, uint64_t w1, uint64_t* out) { generic.baseline(i, w0, w1, out); }, file);
}

}  // namespace

void Sprinkler::fill_causal_words(const CausalSpacetime& region, const LabelledPoints& points,
                                  const uint64_t* row_offsets, uint64_t* words, CpuLevel level) {
    fill_words(region, points, row_offsets, words, level, nullptr);
}

std::unique_ptr<MatrixBase> Sprinkler::sprinkle(const CausalSpacetime& region, uint64_t n, uint64_t seed,
                                                const std::string& hint) {
    // Both size checks run before the matrix is allocated, and the allocation before the
    // first draw, so a refused n costs nothing.
    tb::total_words(n);
    coordinate_layout(region, n);
    std::unique_ptr<MatrixBase> matrix = ObjectFactory::create_triangular(n, DataType::Bit, false, false, hint);
    const LabelledPoints points = labelled_points(region, n, seed);
    matrix->ensure_unique();
    const StorageView triangle = elementwise::describe_storage(*matrix);
    auto* words = static_cast<uint64_t*>(triangle.base);
    const std::unique_ptr<FileBlocks> file = FileBlocks::open_for(*matrix, words);
    fill_words(region, points, triangle.row_starts, words, cpu_level(), file.get());
    matrix->set_seed(seed);
    return matrix;
}

std::vector<std::vector<double>> Sprinkler::make_coordinates(const CausalSpacetime& region, uint64_t n, uint64_t seed,
                                                             std::vector<uint64_t> indices) {
    for (uint64_t index : indices)
        if (index >= n)
            throw std::out_of_range("make_coordinates: index " + std::to_string(index) + " out of range for " +
                                    std::to_string(n) + " points");
    if (indices.empty()) return {};
    const LabelledPoints points = labelled_points(region, n, seed);
    std::vector<std::vector<double>> result;
    result.reserve(indices.size());
    for (uint64_t index : indices) result.push_back(points.point(index));
    return result;
}

}  // namespace quorvane::core
