#pragma once
// The one tile reader and tile writer of logical values, over any storage layout a
// StorageView describes (quorvane/views.hpp).
//
// A tile is nr x nc logical values (i0 + r, j0 + c), held at tile[r * ld + c] in a compute type
// C: int64_t (raw stored integers and bits), float, double, std::complex<float> or
// std::complex<double>. Reading applies what the storage class's own element reads apply
// (window, transposition, the class's lazy-scalar rule, conjugation), so double and complex
// tiles are bit-identical to the class's real and complex element reads; float and
// complex<float> tiles are those values rounded once to single precision. A raw read leaves the
// scalar and the conjugation out. The layout, the element type and the scalar rule are decided
// once per call, outside the loops; strided storage is read and written in contiguous runs.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "quorvane/core/triangular_bit_layout.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/matrix_scalar.hpp"
#include "quorvane/scalar_convert.hpp"
#include "quorvane/views.hpp"

namespace quorvane::kernels {

inline constexpr uint64_t kLogicalTileEdge = 64;
inline constexpr uint64_t kLogicalTileValues = kLogicalTileEdge * kLogicalTileEdge;

namespace tile_detail {

using cd = std::complex<double>;

// What each compute type's values are worked out in before they are rounded into it.
template <class C> struct wide { using type = C; };
template <> struct wide<float> { using type = double; };
template <> struct wide<std::complex<float>> { using type = cd; };
template <class C> using wide_t = typename wide<C>::type;

template <class C> inline constexpr bool is_complex_v = false;
template <class R> inline constexpr bool is_complex_v<std::complex<R>> = true;

template <class C>
C narrow(wide_t<C> x) noexcept {
    if constexpr (std::is_same_v<C, std::complex<float>>) return {static_cast<float>(x.real()), static_cast<float>(x.imag())};
    else return static_cast<C>(x);
}

}  // namespace tile_detail

// A stored value in double or complex double, no scalar applied.
template <class T>
double stored_real(T v) noexcept {
    return scalar::to_complex_double(v).real();
}
template <class T>
std::complex<double> stored_complex(T v) noexcept {
    return scalar::to_complex_double(v);
}

// A computed value as element type T: int64 wraps to T's width (two's complement, as NumPy
// stores), real values go through the element writes' own conversion, complex keeps both
// parts; single-precision values widen exactly first.
template <class T, class C>
T to_element(C x) noexcept {
    if constexpr (std::is_same_v<C, int64_t>) {
        if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<uint64_t>(x));
        else return scalar::from_double<T>(static_cast<double>(x));
    } else if constexpr (std::is_same_v<C, double> || std::is_same_v<C, float>) {
        return scalar::from_double<T>(static_cast<double>(x));
    } else {
        if constexpr (ComplexElement<T>) return scalar::from_complex_double<T>(scalar::to_complex_double(x));
        else return T{};  // not reached: complex values only go to complex outputs
    }
}

using quorvane::detail::ScalarRule;

// The lazy-scalar rule (quorvane/matrix_scalar.hpp) each layout's class reads by.
constexpr ScalarRule scalar_rule(StorageLayout layout) noexcept {
    switch (layout) {
        case StorageLayout::PackedTriangle:
        case StorageLayout::Symmetric: return ScalarRule::Structured;
        case StorageLayout::Diagonal: return ScalarRule::DiagonalLike;
        case StorageLayout::Identity: return ScalarRule::Identity;
        default: return ScalarRule::Dense;
    }
}

namespace tile_detail {

// The logical value of one stored real or complex value, in the wide compute type W.
template <class W>
struct Scale {
    ScalarRule rule;
    std::complex<double> s;
    bool conjugated;
    bool raw;

    W operator()(double x) const noexcept {
        if constexpr (std::is_same_v<W, int64_t>) {
            return static_cast<int64_t>(x);  // not reached: int64 reads take the raw values
        } else if constexpr (std::is_same_v<W, double>) {
            return raw ? x : quorvane::detail::logical_real(rule, x, s);
        } else {
            return raw ? cd{x, 0.0} : quorvane::detail::logical_complex(rule, {x, 0.0}, s, conjugated);
        }
    }
    W operator()(cd z) const noexcept {
        if constexpr (std::is_same_v<W, cd>) {
            return raw ? z : quorvane::detail::logical_complex(rule, z, s, conjugated);
        } else {
            return W{};  // not reached: complex storage is only read as complex
        }
    }
};

template <class W>
Scale<W> scale_of(const StorageView& v, bool raw) noexcept {
    return {scalar_rule(v.layout), v.scalar, v.conjugated, raw};
}

// Calls body(value), value(x) the logical value in C of a stored real x: a plain conversion
// where the read leaves stored values as they are (raw, or a unit scalar that no conjugation
// turns into a -0 imaginary part), so the loops body runs stay free of the scalar rule.
template <class C, class Body>
void with_real_value(const Scale<wide_t<C>>& scale, Body body) {
    using W = wide_t<C>;
    if constexpr (std::is_same_v<C, int64_t>) {
        body([](auto x) { return static_cast<int64_t>(x); });
    } else {
        const bool conjugation_shows = is_complex_v<C> && scale.rule == ScalarRule::Dense && scale.conjugated;
        if (scale.raw || (quorvane::detail::is_unit_scalar(scale.s) && !conjugation_shows))
            body([](auto x) { return narrow<C>(W(static_cast<double>(x))); });
        else
            body([&scale](auto x) { return narrow<C>(scale(static_cast<double>(x))); });
    }
}

// Strided storage: calls f(k, t) for each position of the tile, k its element offset from
// logical (i0, j0), t its index in the tile; logical rows or columns that are contiguous runs
// are walked as such.
template <class F>
void strided_walk(const StorageView& v, uint64_t nr, uint64_t nc, uint64_t ld, F f) {
    const int64_t rs = v.row_stride, cs = v.col_stride;
    if (cs == 1 || nc == 1) {
        for (uint64_t r = 0; r < nr; ++r)
            for (uint64_t c = 0; c < nc; ++c) f(static_cast<int64_t>(r) * rs + static_cast<int64_t>(c), r * ld + c);
    } else if (rs == 1) {
        // Logical columns are the stored runs (a transposed view).
        for (uint64_t c = 0; c < nc; ++c)
            for (uint64_t r = 0; r < nr; ++r) f(static_cast<int64_t>(c) * cs + static_cast<int64_t>(r), r * ld + c);
    } else {
        for (uint64_t r = 0; r < nr; ++r)
            for (uint64_t c = 0; c < nc; ++c) f(static_cast<int64_t>(r) * rs + static_cast<int64_t>(c) * cs, r * ld + c);
    }
}

template <class T, class C, class F>
void strided_read(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile, uint64_t ld,
                  F value) {
    const T* first = static_cast<const T*>(v.base) + v.offset(i0, j0);
    strided_walk(v, nr, nc, ld, [&](int64_t k, uint64_t t) { tile[t] = value(first[k]); });
}

template <class T, class C>
void load_strided(const StorageView& v, bool raw, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile,
                  uint64_t ld) {
    using W = wide_t<C>;
    if constexpr (std::is_same_v<C, int64_t>) {
        if constexpr (std::is_integral_v<T>)
            strided_read<T>(v, i0, j0, nr, nc, tile, ld, [](T x) { return static_cast<int64_t>(x); });
    } else if constexpr (std::is_same_v<W, double>) {
        if constexpr (!ComplexElement<T>) {
            if (raw || quorvane::detail::is_unit_scalar(v.scalar)) {
                strided_read<T>(v, i0, j0, nr, nc, tile, ld, [](T x) { return narrow<C>(stored_real(x)); });
            } else {
                const cd s = v.scalar;
                strided_read<T>(v, i0, j0, nr, nc, tile, ld,
                                [s](T x) { return narrow<C>(quorvane::detail::scaled_real(stored_real(x), s)); });
            }
        }
    } else {
        if (raw || (quorvane::detail::is_unit_scalar(v.scalar) && !v.conjugated)) {
            strided_read<T>(v, i0, j0, nr, nc, tile, ld, [](T x) { return narrow<C>(stored_complex(x)); });
        } else {
            const cd s = v.scalar;
            const bool conjugated = v.conjugated;
            strided_read<T>(v, i0, j0, nr, nc, tile, ld, [s, conjugated](T x) {
                return narrow<C>(quorvane::detail::scaled_complex(stored_complex(x), s, conjugated));
            });
        }
    }
}

template <class C, class Fetch>
void each_position(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile, uint64_t ld, Fetch fetch) {
    for (uint64_t r = 0; r < nr; ++r)
        for (uint64_t c = 0; c < nc; ++c) tile[r * ld + c] = fetch(i0 + r, j0 + c);
}

// Whether logical (i, j) of an Identity layout holds its one value: column i + origin (the
// diagonal of an identity, the active index of a one-hot vector read as a row).
inline bool on_identity_diagonal(const StorageView& v, uint64_t i, uint64_t j) noexcept {
    return static_cast<int64_t>(j) - static_cast<int64_t>(i) == v.origin;
}

// Stored position (r, c) of logical (i, j) in the layouts kept in storage orientation.
struct Oriented {
    bool transposed;
    uint64_t row(uint64_t i, uint64_t j) const noexcept { return transposed ? j : i; }
    uint64_t col(uint64_t i, uint64_t j) const noexcept { return transposed ? i : j; }
};

template <class C>
void load_structured(const StorageView& v, bool raw, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile,
                     uint64_t ld) {
    using W = wide_t<C>;
    const auto* bytes = static_cast<const std::byte*>(v.base);
    const Scale<W> scale = scale_of<W>(v, raw);
    const Oriented at{v.transposed};
    const auto from_bit = [&](bool bit) -> C {
        if constexpr (std::is_same_v<C, int64_t>) return bit ? 1 : 0;
        else return narrow<C>(scale(bit ? 1.0 : 0.0));
    };
    switch (v.layout) {
        case StorageLayout::Bits: {
            const auto* words = static_cast<const uint64_t*>(v.base);
            each_position(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j) {
                const auto k = static_cast<uint64_t>(v.offset(i, j));
                return from_bit((words[k / 64] >> (k % 64)) & 1u);
            });
            return;
        }
        case StorageLayout::BitTriangle: {
            const auto* words = static_cast<const uint64_t*>(v.base);
            each_position(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j) {
                return from_bit(core::triangular_bits::get_bit(words, v.row_starts, at.row(i, j), at.col(i, j)));
            });
            return;
        }
        case StorageLayout::PackedTriangle: {
            const uint64_t skip = v.has_diagonal ? 0 : 1;
            const auto run = [&]<class T>(std::type_identity<T>) {
                with_real_value<C>(scale, [&](auto value) {
                    const C zero = value(T{0});
                    for (uint64_t r = 0; r < nr; ++r) {
                        C* dst = tile + r * ld;
                        const uint64_t i = i0 + r;
                        if (!v.transposed) {
                            // Stored row i: columns from i + skip on are one run.
                            const uint64_t start = std::clamp(i + skip, j0, j0 + nc);
                            for (uint64_t j = j0; j < start; ++j) dst[j - j0] = zero;
                            const std::byte* row = bytes + v.row_starts[i];
                            for (uint64_t j = start; j < j0 + nc; ++j) {
                                T x;
                                std::memcpy(&x, row + (j - i - skip) * sizeof(T), sizeof(T));
                                dst[j - j0] = value(x);
                            }
                        } else {
                            // Logical column j is stored row j, from logical row j + skip on.
                            std::fill(dst, dst + nc, zero);
                        }
                    }
                    if (v.transposed) {
                        // Stored row j read as one run down logical column j.
                        for (uint64_t c = 0; c < nc; ++c) {
                            const uint64_t j = j0 + c;
                            const std::byte* row = bytes + v.row_starts[j];
                            for (uint64_t r = j + skip > i0 ? std::min(j + skip - i0, nr) : 0; r < nr; ++r) {
                                T x;
                                std::memcpy(&x, row + (i0 + r - j - skip) * sizeof(T), sizeof(T));
                                tile[r * ld + c] = value(x);
                            }
                        }
                    }
                });
            };
            if (v.dtype == DataType::Int32) run(std::type_identity<int32_t>{});
            else run(std::type_identity<double>{});
            return;
        }
        case StorageLayout::Symmetric: {
            with_real_value<C>(scale, [&](auto value) {
                // On and above the diagonal: stored row i, one run along logical row i.
                for (uint64_t r = 0; r < nr; ++r) {
                    const uint64_t i = i0 + r;
                    const std::byte* row = bytes + v.row_starts[i];
                    for (uint64_t j = std::clamp(i, j0, j0 + nc); j < j0 + nc; ++j) {
                        double x;
                        std::memcpy(&x, row + (j - i) * sizeof(double), sizeof(double));
                        tile[r * ld + j - j0] = value(x);
                    }
                }
                // Below it: stored row j, one run down logical column j, mirrored. The runs go
                // into a block of at most kLogicalTileEdge squared values first, which is then
                // written by rows: writing columns straight into a wide destination would touch
                // a cache line and a page per value.
                C block[kLogicalTileEdge * kLogicalTileEdge];
                for (uint64_t rb = 0; rb < nr; rb += kLogicalTileEdge) {
                    const uint64_t block_rows = std::min(kLogicalTileEdge, nr - rb);
                    for (uint64_t cb = 0; cb < nc && j0 + cb < i0 + rb + block_rows - 1; cb += kLogicalTileEdge) {
                        const uint64_t block_cols = std::min(kLogicalTileEdge, nc - cb);
                        for (uint64_t c = 0; c < block_cols; ++c) {
                            const uint64_t j = j0 + cb + c;
                            const std::byte* row = bytes + v.row_starts[j];
                            const uint64_t first = j + 1 > i0 + rb ? std::min(j + 1 - i0 - rb, block_rows) : 0;
                            for (uint64_t r = first; r < block_rows; ++r) {
                                double x;
                                std::memcpy(&x, row + (i0 + rb + r - j) * sizeof(double), sizeof(double));
                                block[c * kLogicalTileEdge + r] = value(v.antisymmetric ? -x : x);
                            }
                        }
                        for (uint64_t r = 0; r < block_rows; ++r) {
                            const uint64_t i = i0 + rb + r;
                            C* dst = tile + (rb + r) * ld + cb;
                            // Columns j < i of this row, the ones the stored rows above hold.
                            const uint64_t below = i > j0 + cb ? std::min(i - j0 - cb, block_cols) : 0;
                            for (uint64_t c = 0; c < below; ++c) dst[c] = block[c * kLogicalTileEdge + r];
                        }
                    }
                }
            });
            return;
        }
        case StorageLayout::Diagonal: {
            const auto* diagonal = static_cast<const double*>(v.base);
            if constexpr (std::is_same_v<C, int64_t>) {
                throw std::logic_error("a diagonal matrix is not read as integers");
            } else {
                const C zero = narrow<C>(scale(0.0));
                for (uint64_t r = 0; r < nr; ++r) {
                    C* dst = tile + r * ld;
                    std::fill(dst, dst + nc, zero);
                    const uint64_t i = i0 + r;
                    if (i >= j0 && i < j0 + nc) dst[i - j0] = narrow<C>(scale(diagonal[i]));
                }
            }
            return;
        }
        case StorageLayout::Identity: {
            // The identity's own read: the scalar's real part on the diagonal, +0 elsewhere.
            const double on = raw ? 1.0 : v.scalar.real();
            each_position(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j) {
                if constexpr (std::is_same_v<C, int64_t>) return static_cast<int64_t>(on_identity_diagonal(v, i, j) ? on : 0.0);
                else return narrow<C>(W(on_identity_diagonal(v, i, j) ? on : 0.0));
            });
            return;
        }
        case StorageLayout::HalfPlanes: {
            const auto* real = static_cast<const float16_t*>(v.base);
            const float16_t* imag = real + v.plane_elements;
            each_position(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j) -> C {
                if constexpr (is_complex_v<C>) {
                    const auto k = v.offset(i, j);
                    return narrow<C>(scale(cd{static_cast<float>(real[k]), static_cast<float>(imag[k])}));
                } else {
                    return C{};  // not reached: complex storage is only read as complex
                }
            });
            return;
        }
        case StorageLayout::Strided:
            break;
    }
    throw std::logic_error("strided storage reached the structured reader");
}

}  // namespace tile_detail

// Reads logical (i0 .. i0 + nr, j0 .. j0 + nc) of `v` into tile (leading dimension ld) in the
// compute type C. The caller keeps inside the shape, reads complex storage only as complex,
// and reads int64 only from integer and bit storage (raw values).
template <class C>
void load_tile(const StorageView& v, bool raw, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, C* tile,
               uint64_t ld) {
    if (nr == 0 || nc == 0) return;
    if (v.layout != StorageLayout::Strided) return tile_detail::load_structured(v, raw, i0, j0, nr, nc, tile, ld);
    visit_dense_element_type(
        v.dtype, [&]<class T>(std::type_identity<T>) { tile_detail::load_strided<T, C>(v, raw, i0, j0, nr, nc, tile, ld); },
        [] { throw std::logic_error("strided storage of a type without a stride"); });
}

// ---- the writer ------------------------------------------------------------------------------

namespace tile_detail {

template <class C>
bool to_bit(C x) noexcept {
    if constexpr (is_complex_v<C>) return x != C{};
    else return x != 0;  // NaN stores 1, as a bit matrix's element write does
}

template <class C>
double real_part(C x) noexcept {
    if constexpr (is_complex_v<C>) return static_cast<double>(x.real());
    else return static_cast<double>(x);
}

template <class T, class C>
void store_strided(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile, uint64_t ld) {
    T* first = static_cast<T*>(v.base) + v.offset(i0, j0);
    strided_walk(v, nr, nc, ld, [&](int64_t k, uint64_t t) { first[k] = to_element<T>(tile[t]); });
}

template <class C, class Put>
void each_value(uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile, uint64_t ld, Put put) {
    for (uint64_t r = 0; r < nr; ++r)
        for (uint64_t c = 0; c < nc; ++c) put(i0 + r, j0 + c, tile[r * ld + c]);
}

inline void assign_bit(uint64_t& word, uint64_t mask, bool on) noexcept { word = on ? (word | mask) : (word & ~mask); }

template <class C>
void store_structured(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile,
                      uint64_t ld) {
    auto* bytes = static_cast<std::byte*>(v.base);
    const Oriented at{v.transposed};
    switch (v.layout) {
        case StorageLayout::Bits: {
            auto* words = static_cast<uint64_t*>(v.base);
            each_value(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j, C x) {
                const auto k = static_cast<uint64_t>(v.offset(i, j));
                assign_bit(words[k / 64], uint64_t{1} << (k % 64), to_bit(x));
            });
            return;
        }
        case StorageLayout::BitTriangle: {
            auto* words = static_cast<uint64_t*>(v.base);
            each_value(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j, C x) {
                const uint64_t r = at.row(i, j), c = at.col(i, j);
                if (c <= r) return;
                const auto address = core::triangular_bits::bit_address(v.row_starts, r, c);
                assign_bit(words[address.word], address.mask, to_bit(x));
            });
            return;
        }
        case StorageLayout::PackedTriangle: {
            const uint64_t skip = v.has_diagonal ? 0 : 1;
            const auto run = [&]<class T>(std::type_identity<T>) {
                each_value(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j, C x) {
                    const uint64_t r = at.row(i, j), c = at.col(i, j);
                    if (c < r || c - r < skip) return;
                    const T value = to_element<T>(x);
                    std::memcpy(bytes + v.row_starts[r] + (c - r - skip) * sizeof(T), &value, sizeof(T));
                });
            };
            if (v.dtype == DataType::Int32) run(std::type_identity<int32_t>{});
            else run(std::type_identity<double>{});
            return;
        }
        case StorageLayout::Symmetric: {
            // The upper triangle holds everything; the antisymmetric diagonal stays zero.
            each_value(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j, C x) {
                if (j < i || (v.antisymmetric && i == j)) return;
                const double value = to_element<double>(x);
                std::memcpy(bytes + v.row_starts[i] + (j - i) * sizeof(double), &value, sizeof(double));
            });
            return;
        }
        case StorageLayout::Diagonal: {
            auto* diagonal = static_cast<double*>(v.base);
            each_value(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j, C x) {
                if (i == j) diagonal[i] = to_element<double>(x);
            });
            return;
        }
        case StorageLayout::Identity: {
            // Stores nothing; refuses what an identity's element write refuses, with its tolerance.
            each_value(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j, C x) {
                const double expected = on_identity_diagonal(v, i, j) ? v.scalar.real() : 0.0;
                if (std::abs(real_part(x) - expected) > 1e-9) throw std::runtime_error("Cannot modify IdentityMatrix structure");
            });
            return;
        }
        case StorageLayout::HalfPlanes: {
            auto* real = static_cast<float16_t*>(v.base);
            float16_t* imag = real + v.plane_elements;
            each_value(i0, j0, nr, nc, tile, ld, [&](uint64_t i, uint64_t j, C x) {
                const auto k = v.offset(i, j);
                const std::complex<double> z = is_complex_v<C> ? scalar::to_complex_double(x)
                                                               : std::complex<double>(real_part(x), 0.0);
                real[k] = float16_t(z.real());
                imag[k] = float16_t(z.imag());
            });
            return;
        }
        case StorageLayout::Strided:
            break;
    }
    throw std::logic_error("strided storage reached the structured writer");
}

}  // namespace tile_detail

// Stores tile (leading dimension ld) into logical (i0 .. i0 + nr, j0 .. j0 + nc) of `v` as its
// element type. Writes what is stored: the view's scalar and conjugation are not undone.
template <class C>
void store_tile(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc, const C* tile, uint64_t ld) {
    if (nr == 0 || nc == 0) return;
    if (v.layout != StorageLayout::Strided) return tile_detail::store_structured(v, i0, j0, nr, nc, tile, ld);
    visit_dense_element_type(
        v.dtype, [&]<class T>(std::type_identity<T>) { tile_detail::store_strided<T, C>(v, i0, j0, nr, nc, tile, ld); },
        [] { throw std::logic_error("strided storage of a type without a stride"); });
}

// Tiles holding no stored position (below a symmetric upper triangle, outside a triangle, off a
// diagonal) need neither computing nor storing.
inline bool tile_holds_stored(const StorageView& v, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) noexcept {
    const uint64_t i1 = i0 + nr - 1, j1 = j0 + nc - 1;
    switch (v.layout) {
        case StorageLayout::Symmetric: return j1 >= i0;
        case StorageLayout::Diagonal: return i0 <= j1 && j0 <= i1;
        case StorageLayout::PackedTriangle:
        case StorageLayout::BitTriangle: {
            // Largest stored column minus stored row in the tile, against the triangle's first offset.
            const uint64_t skip = v.layout == StorageLayout::BitTriangle || !v.has_diagonal ? 1 : 0;
            const uint64_t top = v.transposed ? i1 : j1, bottom = v.transposed ? j0 : i0;
            return top >= bottom && top - bottom >= skip;
        }
        default: return true;
    }
}

// False when neighbouring tiles may share a stored word (bits): store them from one thread.
inline bool tiles_store_independently(const StorageView& v) noexcept {
    return v.layout != StorageLayout::Bits && v.layout != StorageLayout::BitTriangle;
}

}  // namespace quorvane::kernels
