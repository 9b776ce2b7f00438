// The byte-run packing behind the bool imports, its kernel chosen by CPU level as the bit counts
// choose theirs (bit_count.cpp): target attributes per kernel.
#include <immintrin.h>

#include <algorithm>

#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane::kernels {

namespace {

// Each kernel writes words [0, count / 64) from whole groups of 64 bytes and returns how many
// it wrote; the partial group at the end is left to pack_tail.

uint64_t pack_tail(const std::byte* bytes, uint64_t count) {
    uint64_t word = 0;
    for (uint64_t k = 0; k < count; ++k)
        if (bytes[k] != std::byte{0}) word |= uint64_t{1} << k;
    return word;
}

void pack_portable(const std::byte* bytes, uint64_t count, uint64_t* words) {
    const uint64_t whole = count / 64;
    for (uint64_t w = 0; w < whole; ++w) words[w] = pack_tail(bytes + w * 64, 64);
}

// Sixteen bytes per compare: the x86-64 baseline, so no target attribute.
inline uint32_t zero_bytes_sse2(const std::byte* bytes) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
}

void pack_sse2(const std::byte* bytes, uint64_t count, uint64_t* words) {
    const uint64_t whole = count / 64;
    for (uint64_t w = 0; w < whole; ++w) {
        const std::byte* group = bytes + w * 64;
        const uint64_t zeros = uint64_t{zero_bytes_sse2(group)} | uint64_t{zero_bytes_sse2(group + 16)} << 16 |
                               uint64_t{zero_bytes_sse2(group + 32)} << 32 |
                               uint64_t{zero_bytes_sse2(group + 48)} << 48;
        words[w] = ~zeros;
    }
}

__attribute__((target("avx2"))) inline uint32_t zero_bytes_avx2(const std::byte* bytes) {
    const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, _mm256_setzero_si256())));
}

__attribute__((target("avx2"))) void pack_avx2(const std::byte* bytes, uint64_t count, uint64_t* words) {
    const uint64_t whole = count / 64;
    for (uint64_t w = 0; w < whole; ++w) {
        const std::byte* group = bytes + w * 64;
        words[w] = ~(uint64_t{zero_bytes_avx2(group)} | uint64_t{zero_bytes_avx2(group + 32)} << 32);
    }
}

// The mask compare gives the word itself; the partial group is read by a masked load, which
// touches no byte past `count`.
__attribute__((target("avx512f,avx512bw"))) void pack_avx512(const std::byte* bytes, uint64_t count,
                                                              uint64_t* words) {
    const uint64_t whole = count / 64;
    for (uint64_t w = 0; w < whole; ++w) {
        const __m512i group = _mm512_loadu_si512(bytes + w * 64);
        words[w] = _mm512_test_epi8_mask(group, group);
    }
    const uint64_t tail = count % 64;
    if (tail != 0) {
        const __m512i group = _mm512_maskz_loadu_epi8((uint64_t{1} << tail) - 1, bytes + whole * 64);
        words[whole] = _mm512_test_epi8_mask(group, group);
    }
}

// 128 KiB of bytes per block on the pool: large against the cost of claiming it, small enough
// that a 2^26-element import splits into hundreds of blocks.
constexpr uint64_t kPackBlockWords = 2048;

}  // namespace

void pack_byte_run(const std::byte* bytes, uint64_t count, uint64_t* words, core::CpuLevel level) {
    using core::CpuLevel;
    switch (core::usable_level(level)) {
        case CpuLevel::Avx512Vpopcnt:
        case CpuLevel::Avx512: return pack_avx512(bytes, count, words);  // its own tail
        case CpuLevel::Avx2: pack_avx2(bytes, count, words); break;
        case CpuLevel::Popcnt:
        case CpuLevel::Sse2: pack_sse2(bytes, count, words); break;
        case CpuLevel::Portable: pack_portable(bytes, count, words); break;
    }
    if (count % 64 != 0) words[count / 64] = pack_tail(bytes + count / 64 * 64, count % 64);
}

void pack_bit_rows(const std::byte* src, int64_t row_stride_bytes, int64_t col_stride_bytes, uint64_t rows,
                   uint64_t cols, uint64_t* words, uint64_t row_words, bool parallel) {
    if (rows == 0 || cols == 0) return;
    const core::CpuLevel level = core::cpu_level();
    // Block b of row i: columns [b x 64 x kPackBlockWords, ...) into whole words of that row.
    const uint64_t blocks_per_row = (cols + 64 * kPackBlockWords - 1) / (64 * kPackBlockWords);
    const auto pack_block = [=](uint64_t index) {
        const uint64_t i = index / blocks_per_row;
        const uint64_t first_col = index % blocks_per_row * 64 * kPackBlockWords;
        const uint64_t count = std::min(cols - first_col, 64 * kPackBlockWords);
        const std::byte* row = src + static_cast<int64_t>(i) * row_stride_bytes;
        uint64_t* out = words + i * row_words + first_col / 64;
        if (col_stride_bytes == 1) return pack_byte_run(row + first_col, count, out, level);
        for (uint64_t j0 = 0; j0 < count; j0 += 64) {
            uint64_t word = 0;
            for (uint64_t k = 0; k < std::min<uint64_t>(64, count - j0); ++k)
                if (row[static_cast<int64_t>(first_col + j0 + k) * col_stride_bytes] != std::byte{0})
                    word |= uint64_t{1} << k;
            out[j0 / 64] = word;
        }
    };
    const uint64_t blocks = rows * blocks_per_row;
    if (!parallel) {
        for (uint64_t b = 0; b < blocks; ++b) pack_block(b);
        return;
    }
    ParallelFor(0, blocks, pack_block);
}

}  // namespace quorvane::kernels
