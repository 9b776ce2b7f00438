// K = C·(I + a·C)⁻¹ and the Möbius matrix of a causal set, by the row recurrence of
// causal_kernels.hpp, straight from C's packed bit rows.
//
// Row i lives in a full-width double buffer indexed by column, so C's row k, whose words keep
// their global column blocks, subtracts at its set bits with no index arithmetic per bit.
// The vector path subtracts (coefficient AND lane mask), i.e. the coefficient or +0.0, which
// leaves every unset position bit-identical to the scalar path that skips it.
#include "quorvane/core/causal_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <stdexcept>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/interruption.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/result_metadata.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/parallel_for.hpp"
#include "quorvane/triangular_matrix.hpp"

namespace quorvane::core::causal {
namespace {

namespace tb = triangular_bits;

// row[64·b + bit] -= coefficient for every set bit of words[0 .. count), b = first_block + index.
void subtract_at_bits_scalar(double* row, const uint64_t* words, uint64_t count, uint64_t first_block,
                             double coefficient) {
    for (uint64_t w = 0; w < count; ++w) {
        double* block = row + (first_block + w) * 64;
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) block[std::countr_zero(bits)] -= coefficient;
    }
}

__attribute__((target("avx2"))) void subtract_at_bits_avx2(double* row, const uint64_t* words, uint64_t count,
                                                           uint64_t first_block, double coefficient) {
    const __m256i lane_bits = _mm256_setr_epi64x(1, 2, 4, 8);
    const __m256d c = _mm256_set1_pd(coefficient);
    for (uint64_t w = 0; w < count; ++w) {
        const uint64_t bits = words[w];
        if (bits == 0) continue;
        double* block = row + (first_block + w) * 64;
        for (unsigned q = 0; q < 16; ++q) {
            const uint64_t nibble = (bits >> (4 * q)) & 15u;
            if (nibble == 0) continue;
            const __m256i selected = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(nibble)), lane_bits);
            const __m256d mask = _mm256_castsi256_pd(_mm256_cmpeq_epi64(selected, lane_bits));
            double* at = block + 4 * q;
            _mm256_storeu_pd(at, _mm256_sub_pd(_mm256_loadu_pd(at), _mm256_and_pd(c, mask)));
        }
    }
}

using SubtractAtBits = void (*)(double*, const uint64_t*, uint64_t, uint64_t, double);

SubtractAtBits subtract_at_bits_for(CpuLevel level) {
    return usable_level(level) >= CpuLevel::Avx2 ? subtract_at_bits_avx2 : subtract_at_bits_scalar;
}

// Calls emit(i, row) for every row of K(C, a) computed from the stored triangle, with row[j] =
// K[i, j] for i < j < n, on `threads` pool tasks that claim rows one at a time (early rows
// cost most, so fixed chunks would leave tasks idle).
template <class Emit>
void k_rows(const TriangularMatrix<bool>& c, double a, uint64_t threads, CpuLevel level, Emit emit) {
    const uint64_t n = c.rows();
    if (n == 0) return;
    const double value = c.get_scalar().real();
    const double step = a * value;
    const uint64_t* words = c.data();
    const uint64_t* offsets = c.row_word_offsets();
    const SubtractAtBits subtract = subtract_at_bits_for(level);
    // Whole 64-column blocks, so the vector path never reaches past the buffer.
    const uint64_t padded = bits::words_for(n) * 64;
    std::atomic<uint64_t> next_row{0};

    auto task = [&](size_t) {
        std::vector<double> row(padded);
        for (uint64_t i = next_row.fetch_add(1); i < n; i = next_row.fetch_add(1)) {
            interruption_point();
            std::fill(row.begin() + static_cast<std::ptrdiff_t>(i + 1), row.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
            const uint64_t first = tb::first_word(i);
            for (uint64_t w = 0; w < tb::word_count(n, i); ++w) {
                double* block = row.data() + (first + w) * 64;
                for (uint64_t bits = words[offsets[i] + w]; bits != 0; bits &= bits - 1)
                    block[std::countr_zero(bits)] = value;
            }
            if (step != 0.0) {
                for (uint64_t k = i + 1; k + 1 < n; ++k) {
                    const double kik = row[k];
                    if (kik == 0.0) continue;
                    // Row k's first word may hold bits at columns <= k, which are no elements and
                    // would land on finished columns; bits past n land in the row's padding,
                    // which nothing reads.
                    const uint64_t* row_k = words + offsets[k];
                    const uint64_t own_first_bits = row_k[0] & tb::first_word_mask(k);
                    subtract(row.data(), &own_first_bits, 1, tb::first_word(k), step * kik);
                    subtract(row.data(), row_k + 1, tb::word_count(n, k) - 1, tb::first_word(k) + 1, step * kik);
                }
            }
            emit(i, row.data());
        }
    };
    quorvane::detail::parallel_for_on(ThreadPool::instance(), threads, 0, threads, task);
}

}  // namespace

uint64_t resolve_thread_count(int32_t num_threads) {
    if (num_threads < 0) throw std::invalid_argument("num_threads must be >= 0");
    const uint64_t workers = ThreadPool::get_num_threads();
    return num_threads == 0 ? workers : std::min<uint64_t>(workers, static_cast<uint64_t>(num_threads));
}

// A packed triangle (with or without its diagonal) in c's orientation, each row written by
// `write_row(target, i, row)` from the recurrence's dense row i for coefficient a.
template <class WriteRow>
std::unique_ptr<TriangularMatrix<double>> packed_from_k_rows(const TriangularMatrix<bool>& c, double a,
                                                             bool has_diagonal, const std::string& hint,
                                                             int32_t num_threads, CpuLevel level, WriteRow write_row) {
    const uint64_t threads = resolve_thread_count(num_threads);
    auto result = ObjectFactory::create_float_triangle(c.rows(), has_diagonal, hint);
    mark_temporary_if_unnamed(*result, hint);
    auto* out = reinterpret_cast<unsigned char*>(result->data());
    k_rows(c, a, threads, level, [&](uint64_t i, const double* row) {
        write_row(reinterpret_cast<double*>(out + result->get_row_offset(i)), i, row);
    });
    result->set_transposed(c.is_transposed());
    return result;
}

std::unique_ptr<TriangularMatrix<double>> k_matrix(const TriangularMatrix<bool>& c, double a, const std::string& hint,
                                                   int32_t num_threads, CpuLevel level) {
    const uint64_t n = c.rows();
    // Packed row i holds columns i + 1 .. n - 1.
    return packed_from_k_rows(c, a, false, hint, num_threads, level, [n](double* target, uint64_t i, const double* row) {
        std::copy(row + i + 1, row + n, target);
    });
}

std::unique_ptr<TriangularMatrix<double>> mobius_matrix(const TriangularMatrix<bool>& c, const std::string& hint,
                                                        int32_t num_threads, CpuLevel level) {
    const uint64_t n = c.rows();
    // Packed row i holds columns i .. n - 1, the diagonal first.
    return packed_from_k_rows(c, 1.0, true, hint, num_threads, level, [n](double* target, uint64_t i, const double* row) {
        target[0] = 1.0;
        std::transform(row + i + 1, row + n, target + 1, [](double v) { return 0.0 - v; });
    });
}

}  // namespace quorvane::core::causal
