#pragma once
// Bit rows: the packing of byte-per-element truth values (NumPy bool arrays) into the words of
// the bit matrices and vectors, and the unpacking back into bytes. Row i of a packed layout
// starts at word i x row_words; column k is bit k % 64 of its word k / 64. Every word a pack
// writes is written once and whole, so the bits past the last column come out zero.
// The byte packing is compiled once, in the core (src/core/bit_rows.cpp), where its kernel is
// chosen at run time by CPU level (quorvane/core/cpu_features.hpp): the AVX-512 BW mask compare,
// one instruction per word; the AVX2 or SSE2 byte compare and movemask; or portable. The
// packing from a callable and the unpacking are templates here.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quorvane/core/cpu_features.hpp"

namespace quorvane::kernels {

// `count` adjacent bytes into (count + 63) / 64 whole words, any non-zero byte true; the bits
// past `count` in the last word are zero. On the calling thread, at `level`.
void pack_byte_run(const std::byte* bytes, uint64_t count, uint64_t* words,
                   core::CpuLevel level = core::cpu_level());

// rows x cols truth values, any non-zero byte true: byte (i, j) at
// src + i x row_stride_bytes + j x col_stride_bytes (strides may be negative or zero). Rows of
// adjacent bytes take pack_byte_run. `parallel`: split into runs of whole words over the
// worker pool (no Python may be touched meanwhile; the caller has released the lock if it
// wants other threads to run).
void pack_bit_rows(const std::byte* src, int64_t row_stride_bytes, int64_t col_stride_bytes, uint64_t rows,
                   uint64_t cols, uint64_t* words, uint64_t row_words, bool parallel = false);

// The same packing from a callable: bit (i, j) is bit_at(i, j). For sources that are no byte
// grid (a selection of another bit matrix).
template <class BitAt>
void pack_bit_rows_from(uint64_t rows, uint64_t cols, const BitAt& bit_at, uint64_t* words, uint64_t row_words) {
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j0 = 0; j0 < cols; j0 += 64) {
            const uint64_t count = std::min<uint64_t>(64, cols - j0);
            uint64_t word = 0;
            for (uint64_t k = 0; k < count; ++k)
                if (bit_at(i, j0 + k)) word |= uint64_t{1} << k;
            words[i * row_words + j0 / 64] = word;
        }
    }
}

// Each bit becomes one byte 0 or 1 at out[i x cols + k].
inline void unpack_bit_rows(const uint64_t* words, uint64_t row_words, uint64_t rows, uint64_t cols, uint8_t* out) {
    const uint64_t whole_words = cols / 64;
    const uint64_t tail = cols % 64;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t* row = words + i * row_words;
        uint8_t* dst = out + i * cols;
        for (uint64_t w = 0; w < whole_words; ++w, dst += 64) {
            const uint64_t word = row[w];
            for (unsigned b = 0; b < 64; ++b) dst[b] = static_cast<uint8_t>((word >> b) & 1u);
        }
        if (tail == 0) continue;
        const uint64_t word = row[whole_words];
        for (uint64_t b = 0; b < tail; ++b) dst[b] = static_cast<uint8_t>((word >> b) & 1u);
    }
}

// Bits from a callable into bytes 0 or 1 at out[i x cols + j]: a bit source that is no packed
// row layout (a transposed or offset bit matrix) read out before its storage is written.
template <class BitAt>
void unpack_bits_from(uint64_t rows, uint64_t cols, const BitAt& bit_at, uint8_t* out) {
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) out[i * cols + j] = bit_at(i, j) ? 1 : 0;
}

}  // namespace quorvane::kernels
