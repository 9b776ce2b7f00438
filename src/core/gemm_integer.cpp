// Exact integer products: one bound on every partial sum chooses how to accumulate.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "products_detail.hpp"
#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane::core {

namespace {
// Each thread starts at Auto, so with no forced kernel `choose_kernel` falls through to its own
// order. Because the value is per thread, it only matters on the thread that calls
// `exact_integer_product`, where `choose_kernel` runs before any work reaches the pool.
thread_local IntegerProductKernel t_forced_kernel = IntegerProductKernel::Auto;
}  // namespace

// Only the calling thread's choice changes. `choose_kernel` still ignores a forced kernel that
// cannot be exact for the operands it is given.
void set_integer_product_kernel_for_testing(IntegerProductKernel kernel) { t_forced_kernel = kernel; }

namespace products_detail {

namespace {

using u128 = unsigned __int128;

// Absolute value as uint64, correct across the whole signed range. For example, -5 gives -(-4) + 1
// = 5, and INT64_MIN gives 2^63 with no signed overflow. Unsigned accumulators are returned as
// they are.
template <class Acc>
uint64_t magnitude(Acc v) {
    if constexpr (std::is_signed_v<Acc>) {
        // -(v + 1) + 1 keeps INT64_MIN from overflowing.
        return v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    } else {
        return v;
    }
}

// Elements per parallel task when scanning or widening an operand.
constexpr uint64_t kScanChunk = uint64_t{1} << 16;

// Each chunk's maximum magnitude is found on the pool, then the per-chunk maxima are reduced on
// this thread. An empty vector has no chunks and gives 0.
template <class Acc>
uint64_t max_magnitude(const std::vector<Acc>& values) {
    // Chunks are rounded up: for example, 100000 values give 1 full chunk plus 1 partial chunk, so
    // 2.
    const uint64_t chunks = values.size() / kScanChunk + (values.size() % kScanChunk != 0);
    std::vector<uint64_t> partial(chunks, 0);
    ParallelFor(0, chunks, [&](size_t c) {
        const uint64_t end = std::min<uint64_t>(values.size(), (c + 1) * kScanChunk);
        uint64_t best = 0;
        for (uint64_t i = c * kScanChunk; i < end; ++i) best = std::max(best, magnitude(values[i]));
        partial[c] = best;
    });
    uint64_t best = 0;
    for (uint64_t p : partial) best = std::max(best, p);
    return best;
}

// k * max|A| * max|B|, saturated at the largest 128-bit value.
u128 partial_sum_bound(uint64_t k, uint64_t max_a, uint64_t max_b) {
    // The product of two uint64 values always fits in 128 bits, so only the multiplication by k
    // can overflow.
    u128 ab = static_cast<u128>(max_a) * max_b;
    u128 bound;
    // On overflow the bound saturates to all ones. That exceeds every accumulator maximum and
    // 2^53, so only Checked is valid.
    if (__builtin_mul_overflow(ab, static_cast<u128>(k), &bound)) return ~u128{0};
    return bound;
}

// Every integer up to 2^53 in magnitude is exact in double, and so is every sum that stays within
// that range.
constexpr u128 kExactDoubleBound = u128{1} << 53;

template <class Acc>
IntegerProductKernel choose_kernel(u128 bound, uint64_t max_a, uint64_t max_b, CpuLevel level) {
    // This is 2^63 - 1 for int64 accumulators and 2^64 - 1 for uint64 accumulators.
    const u128 accumulator_max = static_cast<u128>(std::numeric_limits<Acc>::max());
    const auto valid = [&](IntegerProductKernel kernel) {
        switch (kernel) {
            case IntegerProductKernel::Int32Tiled:
                // Magnitudes of at most 32767 make every value fit a signed 16-bit half of
                // `pair_of`. The full product must also fit the accumulator, because the int64
                // sums are cast to Acc.
                return level >= CpuLevel::Avx2 && max_a <= INT16_MAX && max_b <= INT16_MAX && bound <= accumulator_max;
            case IntegerProductKernel::Float64Gemm: return bound <= kExactDoubleBound;
            case IntegerProductKernel::Wide: return bound <= accumulator_max;
            case IntegerProductKernel::Checked: return true;
            // Auto is never valid, so an unforced choice falls to the preference order below.
            case IntegerProductKernel::Auto: return false;
        }
        return false;
    };
    // A forced kernel that cannot be exact for these operands is not used.
    if (valid(t_forced_kernel)) return t_forced_kernel;
    // Preference runs from fastest to slowest. For example, k = 1000 with max|A| = max|B| = 1000
    // gives a bound of 1e9: with AVX2 that picks Int32Tiled, and without AVX2 it picks
    // Float64Gemm.
    if (valid(IntegerProductKernel::Int32Tiled)) return IntegerProductKernel::Int32Tiled;
    if (valid(IntegerProductKernel::Float64Gemm)) return IntegerProductKernel::Float64Gemm;
    if (valid(IntegerProductKernel::Wide)) return IntegerProductKernel::Wide;
    return IntegerProductKernel::Checked;
}

// Rows of the result per task; columns and inner indices per cache block.
constexpr uint64_t kRowsPerTask = 32;
constexpr uint64_t kColumnsPerBlock = 512;
constexpr uint64_t kInnerPerBlock = 256;

// c[j] += a * b[j]: one loop, built for AVX2 and for the baseline.
template <class Acc>
[[gnu::always_inline]] inline void multiply_add_loop(Acc* c, Acc a, const Acc* b, uint64_t count) {
    // There is no overflow check here. The Wide path uses this loop only when the bound already
    // fits Acc.
    for (uint64_t j = 0; j < count; ++j) c[j] += a * b[j];
}
template <class Acc>
__attribute__((target("avx2"))) void multiply_add_avx2(Acc* c, Acc a, const Acc* b, uint64_t count) {
    multiply_add_loop(c, a, b, count);
}
template <class Acc>
void multiply_add_portable(Acc* c, Acc a, const Acc* b, uint64_t count) {
    multiply_add_loop(c, a, b, count);
}
template <class Acc>
auto multiply_add_for(CpuLevel level) {
    // The loop body is the same in both builds; the CPU level picks which compiled copy runs.
    return level >= CpuLevel::Avx2 ? multiply_add_avx2<Acc> : multiply_add_portable<Acc>;
}

template <class Acc>
bool checked_multiply_add_run(Acc* c, Acc a, const Acc* b, uint64_t count) {
    bool overflow = false;
    for (uint64_t j = 0; j < count; ++j) {
        Acc product;
        // Every product and every addition is checked, and the flag only accumulates. On overflow
        // `c[j]` keeps the wrapped sum, but the caller throws before any row is stored.
        overflow |= __builtin_mul_overflow(a, b[j], &product);
        overflow |= __builtin_add_overflow(c[j], product, &c[j]);
    }
    return overflow;
}

// Rows of the result a task at a time, in blocks kept in cache; each finished row goes to store.
template <bool Checked, class Acc, class Store>
void accumulate_rows(const std::vector<Acc>& a, const std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                     DataType result, CpuLevel level, Store store) {
    const auto multiply_add_run = multiply_add_for<Acc>(level);
    // One task covers up to 32 result rows; the task count is ceil(m / 32).
    const uint64_t tasks = m / kRowsPerTask + (m % kRowsPerTask != 0);
    ParallelFor(0, tasks, [&](size_t task) {
        const uint64_t i0 = task * kRowsPerTask, i1 = std::min(m, i0 + kRowsPerTask);
        // The accumulator is private to the task and zeroed, holding (i1 - i0) rows of n values.
        std::vector<Acc> rows((i1 - i0) * n, Acc{0});
        bool overflow = false;
        // For each column block, the inner loop runs over B's rows p0..p1, restricted to that
        // block's columns, and reuses them for every row of the task.
        for (uint64_t j0 = 0; j0 < n; j0 += kColumnsPerBlock) {
            const uint64_t width = std::min(n - j0, kColumnsPerBlock);
            for (uint64_t p0 = 0; p0 < k; p0 += kInnerPerBlock) {
                const uint64_t p1 = std::min(k, p0 + kInnerPerBlock);
                for (uint64_t i = i0; i < i1; ++i) {
                    Acc* c = rows.data() + (i - i0) * n + j0;
                    for (uint64_t p = p0; p < p1; ++p) {
                        const Acc factor = a[i * k + p];
                        // A zero factor adds nothing, so that whole run is skipped.
                        if (factor == 0) continue;
                        if constexpr (Checked) {
                            overflow |= checked_multiply_add_run(c, factor, b.data() + p * n + j0, width);
                        } else {
                            multiply_add_run(c, factor, b.data() + p * n + j0, width);
                        }
                    }
                }
            }
            // The check runs once per column block, so a task that overflowed stops before its
            // rows reach `store`.
            if (overflow) throw_integer_overflow(result);
        }
        // Rows are stored only once every column block of the task is complete.
        for (uint64_t i = i0; i < i1; ++i) store(i, rows.data() + (i - i0) * n);
    });
}

// ---- int32 register tiles over 16-bit pairs ----
// With every operand value within int16, consecutive inner indices go in pairs: VPMADDWD
// multiplies 16 pairs of 16-bit values and adds each two products into one of 8 int32 sums. A
// block of inner pairs is summed in int32 registers, short enough that no sum can overflow
// (the whole product when its bound fits int32), and each block's sums are added into int64.
// A is packed as one 32-bit pair per (row, inner pair), B per panel of 16 columns as (inner
// pair, column); a 4 x 16 tile of C lives in 8 registers.

constexpr uint64_t kTileRows = 4;
constexpr uint64_t kTileColumns = 16;

// Packs the low 16 bits of each value as a signed 16-bit half. For example, low = -1 and high = 2
// give 0x0002FFFF.
uint32_t pair_of(int64_t low, int64_t high) {
    return static_cast<uint32_t>(static_cast<uint16_t>(low)) | (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16);
}

// Adds the 4 x 16 tile of products over `pairs` inner pairs into `sums` (row-major, 16 wide).
__attribute__((target("avx2"))) void multiply_tile(const uint32_t* a, uint64_t a_stride, const uint32_t* b_panel,
                                                   uint64_t pairs, int64_t* sums) {
    // Four rows, each with two registers of 8 int32 lanes, cover the tile's 16 columns.
    __m256i acc[kTileRows][2];
    for (auto& row : acc) row[0] = row[1] = _mm256_setzero_si256();
    for (uint64_t p = 0; p < pairs; ++p) {
        // `b0` holds columns 0-7 of inner pair p in this panel, and `b1` holds columns 8-15.
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b_panel + p * kTileColumns));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b_panel + p * kTileColumns + 8));
        for (uint64_t r = 0; r < kTileRows; ++r) {
            // Row r's pair of A is copied to every lane. `madd` then forms a_low*b_low +
            // a_high*b_high for each column.
            const __m256i x = _mm256_set1_epi32(static_cast<int>(a[r * a_stride + p]));
            acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(x, b0));
            acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(x, b1));
        }
    }
    // Each int32 lane is widened to int64 and added into `sums`. The low 128 bits give columns h*8
    // to h*8+3, and the high 128 bits give the next four.
    for (uint64_t r = 0; r < kTileRows; ++r)
        for (uint64_t h = 0; h < 2; ++h) {
            auto* total = reinterpret_cast<__m256i*>(sums + r * kTileColumns + h * 8);
            const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(acc[r][h]));
            const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(acc[r][h], 1));
            _mm256_storeu_si256(total, _mm256_add_epi64(_mm256_loadu_si256(total), low));
            _mm256_storeu_si256(total + 1, _mm256_add_epi64(_mm256_loadu_si256(total + 1), high));
        }
}

// Tiles per task: the task's packed rows of A and one panel of B stay in the level-2 cache
// while every tile of the task runs over them.
constexpr uint64_t kTilesPerTask = 16;
constexpr uint64_t kMaxPairsPerBlock = 512;

template <class Acc, class Store>
void product_in_int32_tiles(const std::vector<Acc>& a, const std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                            uint64_t max_a, uint64_t max_b, Store store) {
    // An odd k pads the last pair with a zero high half, which adds nothing to any sum.
    const uint64_t pairs = (k + 1) / 2;
    // Each pair adds at most 2 max|A| max|B| (< 2^31) to a sum.
    const uint64_t pair_bound = 2 * max_a * max_b;
    // This is the number of pairs an int32 sum can take before it might overflow, clamped to
    // 1..512. For example, maxima of 100 give 20000 per pair and 107374 pairs, clamped to 512;
    // maxima of 32767 give 1.
    const uint64_t pairs_per_block = std::clamp<uint64_t>(
        pair_bound == 0 ? kMaxPairsPerBlock : static_cast<uint64_t>(INT32_MAX) / pair_bound, 1, kMaxPairsPerBlock);
    const uint64_t tiles = (m + kTileRows - 1) / kTileRows;
    const uint64_t panels = (n + kTileColumns - 1) / kTileColumns;
    // Rows are padded up to a whole number of 4-row tiles. The padding rows stay zero, so the last
    // tile reads zeros.
    std::vector<uint32_t> packed_a(tiles * kTileRows * pairs, 0);
    ParallelFor(0, m, [&](size_t i) {
        const Acc* row = a.data() + i * k;
        for (uint64_t p = 0; p < pairs; ++p)
            packed_a[i * pairs + p] = pair_of(static_cast<int64_t>(row[2 * p]),
                                              2 * p + 1 < k ? static_cast<int64_t>(row[2 * p + 1]) : 0);
    });
    // Each panel holds `pairs` rows of 16 columns. Columns past n stay zero and are never copied
    // out.
    std::vector<uint32_t> packed_b(panels * pairs * kTileColumns, 0);
    ParallelFor(0, panels, [&](size_t panel) {
        uint32_t* out = packed_b.data() + panel * pairs * kTileColumns;
        for (uint64_t p = 0; p < pairs; ++p)
            for (uint64_t c = 0; c < kTileColumns && panel * kTileColumns + c < n; ++c) {
                const uint64_t j = panel * kTileColumns + c;
                const int64_t high = 2 * p + 1 < k ? static_cast<int64_t>(b[(2 * p + 1) * n + j]) : 0;
                out[p * kTileColumns + c] = pair_of(static_cast<int64_t>(b[2 * p * n + j]), high);
            }
    });
    const uint64_t tasks = (tiles + kTilesPerTask - 1) / kTilesPerTask;
    // Each task handles 16 tiles, which is up to 64 result rows, and runs over every panel of B.
    ParallelFor(0, tasks, [&](size_t task) {
        const uint64_t t0 = task * kTilesPerTask, t1 = std::min(tiles, t0 + kTilesPerTask);
        const uint64_t i0 = t0 * kTileRows, i1 = std::min(m, t1 * kTileRows);
        std::vector<Acc> rows((i1 - i0) * n);
        std::vector<int64_t> sums((t1 - t0) * kTileRows * kTileColumns);
        for (uint64_t panel = 0; panel < panels; ++panel) {
            // The int64 sums restart for each panel, because they hold only that panel's 16
            // columns.
            std::fill(sums.begin(), sums.end(), 0);
            const uint32_t* b_panel = packed_b.data() + panel * pairs * kTileColumns;
            // Splitting the inner pairs into blocks keeps each int32 accumulator within range.
            // `multiply_tile` widens the block's sums into int64 before the next block starts.
            for (uint64_t p0 = 0; p0 < pairs; p0 += pairs_per_block) {
                const uint64_t count = std::min(pairs_per_block, pairs - p0);
                for (uint64_t t = t0; t < t1; ++t)
                    multiply_tile(packed_a.data() + t * kTileRows * pairs + p0, pairs, b_panel + p0 * kTileColumns,
                                  count, sums.data() + (t - t0) * kTileRows * kTileColumns);
            }
            // The task's tiles are consecutive, so row i of the task's rows is row i - i0 of
            // `sums`. The cast to Acc is exact because the bound fits the accumulator.
            for (uint64_t i = i0; i < i1; ++i)
                for (uint64_t c = 0; c < kTileColumns && panel * kTileColumns + c < n; ++c)
                    rows[(i - i0) * n + panel * kTileColumns + c] =
                        static_cast<Acc>(sums[(i - i0) * kTileColumns + c]);
        }
        for (uint64_t i = i0; i < i1; ++i) store(i, rows.data() + (i - i0) * n);
    });
}

// Every partial sum is an integer of at most 2^53 in magnitude, so any order of exact double
// additions gives it exactly: the BLAS product is exact.
template <class Acc, class Store>
void product_through_float64(std::vector<Acc>& a, std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                             Store store) {
    // Converts an operand to double in chunks on the pool, then frees the integer vector. When the
    // size is a multiple of the chunk, the extra chunk is empty because of the `min` on its end.
    const auto widen = [](std::vector<Acc>& source) {
        std::vector<double> wide(source.size());
        ParallelFor(0, source.size() / kScanChunk + 1, [&](size_t c) {
            const uint64_t end = std::min<uint64_t>(source.size(), (c + 1) * kScanChunk);
            for (uint64_t i = c * kScanChunk; i < end; ++i) wide[i] = static_cast<double>(source[i]);
        });
        // Swapping with an empty vector releases the integer storage, so both copies of an operand
        // are not held at once.
        std::vector<Acc>().swap(source);
        return wide;
    };
    // The caller's a and b are left empty after this line.
    const std::vector<double> wide_a = widen(a), wide_b = widen(b);
    std::vector<double> c(m * n);
    // Dense row-major operands: each row's stride is its column count.
    const auto operand = [](const std::vector<double>& values, uint64_t rows, uint64_t cols) {
        linalg::MatrixOperand op;
        op.data = values.data();
        op.dtype = DataType::Float64;
        op.rows = rows;
        op.cols = cols;
        op.row_stride = cols;
        return op;
    };
    linalg::gemm(operand(wide_a, m, k), operand(wide_b, k, n),
                 linalg::MatrixOutput{DataType::Float64, m, n, [&] { return linalg::MatrixTarget{c.data(), n, false}; }});
    ParallelFor(0, m, [&](size_t i) {
        std::vector<Acc> row(n);
        // Every entry is an integer within 2^53, so converting it to Acc loses nothing.
        for (uint64_t j = 0; j < n; ++j) row[j] = static_cast<Acc>(c[i * n + j]);
        store(i, row.data());
    });
}

}  // namespace

template <class Acc>
void exact_integer_product(std::vector<Acc>& a, std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                           DataType result, void* out, const ExactFactor& factor, CpuLevel level) {
    level = usable_level(level);
    visit_dense_element_type(
        result,
        [&]<class R>(std::type_identity<R>) {
            if constexpr (!std::is_integral_v<R>) {
                throw std::invalid_argument("exact integer product: the result type is not an integer type");
            } else {
                R* target = static_cast<R*>(out);
                // Each raw sum goes through `store_exact` with the factor into row i of the
                // row-major m x n target.
                const auto store = [&](uint64_t i, const Acc* raw) {
                    for (uint64_t j = 0; j < n; ++j) target[i * n + j] = store_exact<R>(static_cast<__int128>(raw[j]), factor);
                };
                // An empty result stores nothing and does not scan the operands.
                if (m == 0 || n == 0) return;
                // With no inner index every entry is the empty sum, 0, which still goes through
                // `store` and its factor.
                if (k == 0) {
                    const std::vector<Acc> zeros(n, Acc{0});
                    for (uint64_t i = 0; i < m; ++i) store(i, zeros.data());
                    return;
                }
                // For example, k = 3 with max|A| = 2 and max|B| = 5 gives a bound of 30 on every
                // partial sum.
                const uint64_t max_a = max_magnitude(a), max_b = max_magnitude(b);
                const u128 bound = partial_sum_bound(k, max_a, max_b);
                switch (choose_kernel<Acc>(bound, max_a, max_b, level)) {
                    case IntegerProductKernel::Int32Tiled:
                        return product_in_int32_tiles(a, b, m, k, n, max_a, max_b, store);
                    case IntegerProductKernel::Float64Gemm: return product_through_float64(a, b, m, k, n, store);
                    case IntegerProductKernel::Wide: return accumulate_rows<false>(a, b, m, k, n, result, level, store);
                    // `choose_kernel` never returns Auto, so this default case is the Checked
                    // kernel.
                    default: return accumulate_rows<true>(a, b, m, k, n, result, level, store);
                }
            }
        },
        [] { throw std::invalid_argument("exact integer product: the result type is not an integer type"); });
}

// Instantiations for signed and unsigned 64-bit accumulators.
template void exact_integer_product<int64_t>(std::vector<int64_t>&, std::vector<int64_t>&, uint64_t, uint64_t,
                                             uint64_t, DataType, void*, const ExactFactor&, CpuLevel);
template void exact_integer_product<uint64_t>(std::vector<uint64_t>&, std::vector<uint64_t>&, uint64_t, uint64_t,
                                              uint64_t, DataType, void*, const ExactFactor&, CpuLevel);

}  // namespace products_detail

}  // namespace quorvane::core
