#pragma once
// Packed layout of a strictly upper triangular n x n bit matrix, shared by the bit
// containers and the sprinkler, which writes it directly.
//
// Row i holds columns i+1 .. n-1 in 64-bit words, least significant bit first. A row starts
// on the word that holds column i+1 in a full-width row, so a column keeps its global word
// index j / 64 in every row and a row's bits can be built one aligned 64-column block at a
// time:
//   first_word(i)    = (i + 1) / 64
//   word_count(n, i) = (n - 1) / 64 - (i + 1) / 64 + 1   for i < n - 1, and 0 for the last row
//   column j of row i = bit j % 64 of the row's word (j / 64 - first_word(i))
// Rows follow each other without gaps (row_word_offsets). Bits for columns <= i or >= n
// inside a row's words belong to no element: we write them as zero, but a file written
// elsewhere may hold ones there, so whatever reads whole words masks them (first_word_mask,
// and last_word_mask(n) of bit_count.hpp).
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quorvane::core::triangular_bits {

constexpr uint64_t first_word(uint64_t i) noexcept { return (i + 1) / 64; }

// The bits of row i's first word that hold its columns (those after i).
constexpr uint64_t first_word_mask(uint64_t i) noexcept { return ~uint64_t{0} << ((i + 1) % 64); }

constexpr uint64_t word_count(uint64_t n, uint64_t i) noexcept {
    return i + 1 < n ? (n - 1) / 64 - (i + 1) / 64 + 1 : 0;
}

// Words of the whole triangle for n rows. Refuses (std::overflow_error) an n whose triangle
// or offset table would not fit a 64-bit byte count, before anything is allocated.
inline uint64_t total_words(uint64_t n) {
    if (n < 2) return 0;
    // Rows 0 .. n-2 each span words first_word(i) .. last, last = (n-1)/64:
    //   (n-1)(last+1) - sum_{k=1}^{n-1} floor(k/64)
    // and sum_{k=0}^{m} floor(k/64) = 64 q(q-1)/2 + q(r+1) with m = 64q + r.
    using wide = unsigned __int128;
    const wide m = n - 1;
    const wide q = m / 64, r = m % 64;
    const wide floor_sum = 32 * q * (q - (q > 0 ? 1 : 0)) + q * (r + 1);
    const wide words = m * (m / 64 + 1) - floor_sum;
    constexpr uint64_t max_words = std::numeric_limits<uint64_t>::max() / sizeof(uint64_t);
    if (words > max_words) throw std::overflow_error("triangular bit matrix too large: its size in bytes overflows");
    return static_cast<uint64_t>(words);
}

// offsets[i] is the index of row i's first stored word; offsets[n] == total_words(n).
inline std::vector<uint64_t> row_word_offsets(uint64_t n) {
    const uint64_t total = total_words(n);  // refuses an overflowing n before allocating
    if (n >= std::numeric_limits<uint64_t>::max() / sizeof(uint64_t))
        throw std::overflow_error("triangular bit matrix too large: its row table overflows");
    std::vector<uint64_t> offsets(n + 1);
    uint64_t running = 0;
    for (uint64_t i = 0; i < n; ++i) {
        offsets[i] = running;
        running += word_count(n, i);  // bounded by total, checked above
    }
    offsets[n] = running;
    if (running != total) throw std::logic_error("triangular bit layout: row table disagrees with total");
    return offsets;
}

struct BitAddress {
    uint64_t word;  // index into the packed words
    uint64_t mask;  // the single bit of column j
};

// Address of (i, j) for i < j < n; the caller checks the bounds.
constexpr BitAddress bit_address(const uint64_t* offsets, uint64_t i, uint64_t j) noexcept {
    return {offsets[i] + (j / 64 - first_word(i)), uint64_t{1} << (j % 64)};
}

// (i, j) with i, j < n; everything on or below the diagonal reads false.
inline bool get_bit(const uint64_t* words, const uint64_t* offsets, uint64_t i, uint64_t j) noexcept {
    if (j <= i) return false;
    const BitAddress at = bit_address(offsets, i, j);
    return (words[at.word] & at.mask) != 0;
}

}  // namespace quorvane::core::triangular_bits
