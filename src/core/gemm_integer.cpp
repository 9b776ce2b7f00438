// Exact integer products: one bound on every partial sum chooses how to accumulate.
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
thread_local IntegerProductKernel t_forced_kernel = IntegerProductKernel::Auto;
}  // namespace

void set_integer_product_kernel_for_testing(IntegerProductKernel kernel) { t_forced_kernel = kernel; }

namespace products_detail {

namespace {

using u128 = unsigned __int128;

template <class Acc>
uint64_t magnitude(Acc v) {
    if constexpr (std::is_signed_v<Acc>) {
        // -(v + 1) + 1 keeps INT64_MIN from overflowing.
        return v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    } else {
        return v;
    }
}

constexpr uint64_t kScanChunk = uint64_t{1} << 16;

template <class Acc>
uint64_t max_magnitude(const std::vector<Acc>& values) {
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
    u128 ab = static_cast<u128>(max_a) * max_b;
    u128 bound;
    if (__builtin_mul_overflow(ab, static_cast<u128>(k), &bound)) return ~u128{0};
    return bound;
}

constexpr u128 kExactDoubleBound = u128{1} << 53;

template <class Acc>
IntegerProductKernel choose_kernel(u128 bound) {
    const u128 accumulator_max = static_cast<u128>(std::numeric_limits<Acc>::max());
    const auto valid = [&](IntegerProductKernel kernel) {
        switch (kernel) {
            case IntegerProductKernel::Float64Gemm: return bound <= kExactDoubleBound;
            case IntegerProductKernel::Wide: return bound <= accumulator_max;
            case IntegerProductKernel::Checked: return true;
            case IntegerProductKernel::Auto: return false;
        }
        return false;
    };
    // A forced kernel that cannot be exact for these operands is not used.
    if (valid(t_forced_kernel)) return t_forced_kernel;
    if (valid(IntegerProductKernel::Float64Gemm)) return IntegerProductKernel::Float64Gemm;
    if (valid(IntegerProductKernel::Wide)) return IntegerProductKernel::Wide;
    return IntegerProductKernel::Checked;
}

// Rows of the result per task; columns and inner indices per cache block.
constexpr uint64_t kRowsPerTask = 32;
constexpr uint64_t kColumnsPerBlock = 512;
constexpr uint64_t kInnerPerBlock = 256;

// c[j] += a * b[j]: compiled once for AVX2 and once for the baseline, chosen at load time.
template <class Acc>
__attribute__((target_clones("avx2", "default"))) void multiply_add_run(Acc* c, Acc a, const Acc* b, uint64_t count) {
    for (uint64_t j = 0; j < count; ++j) c[j] += a * b[j];
}

template <class Acc>
bool checked_multiply_add_run(Acc* c, Acc a, const Acc* b, uint64_t count) {
    bool overflow = false;
    for (uint64_t j = 0; j < count; ++j) {
        Acc product;
        overflow |= __builtin_mul_overflow(a, b[j], &product);
        overflow |= __builtin_add_overflow(c[j], product, &c[j]);
    }
    return overflow;
}

// Rows of the result a task at a time, in blocks kept in cache; each finished row goes to store.
template <bool Checked, class Acc, class Store>
void accumulate_rows(const std::vector<Acc>& a, const std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                     DataType result, Store store) {
    const uint64_t tasks = m / kRowsPerTask + (m % kRowsPerTask != 0);
    ParallelFor(0, tasks, [&](size_t task) {
        const uint64_t i0 = task * kRowsPerTask, i1 = std::min(m, i0 + kRowsPerTask);
        std::vector<Acc> rows((i1 - i0) * n, Acc{0});
        bool overflow = false;
        for (uint64_t j0 = 0; j0 < n; j0 += kColumnsPerBlock) {
            const uint64_t width = std::min(n - j0, kColumnsPerBlock);
            for (uint64_t p0 = 0; p0 < k; p0 += kInnerPerBlock) {
                const uint64_t p1 = std::min(k, p0 + kInnerPerBlock);
                for (uint64_t i = i0; i < i1; ++i) {
                    Acc* c = rows.data() + (i - i0) * n + j0;
                    for (uint64_t p = p0; p < p1; ++p) {
                        const Acc factor = a[i * k + p];
                        if (factor == 0) continue;
                        if constexpr (Checked) {
                            overflow |= checked_multiply_add_run(c, factor, b.data() + p * n + j0, width);
                        } else {
                            multiply_add_run(c, factor, b.data() + p * n + j0, width);
                        }
                    }
                }
            }
            if (overflow) throw_integer_overflow(result);
        }
        for (uint64_t i = i0; i < i1; ++i) store(i, rows.data() + (i - i0) * n);
    });
}

// Every partial sum is an integer of at most 2^53 in magnitude, so any order of exact double
// additions gives it exactly: the BLAS product is exact.
template <class Acc, class Store>
void product_through_float64(std::vector<Acc>& a, std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                             Store store) {
    const auto widen = [](std::vector<Acc>& source) {
        std::vector<double> wide(source.size());
        ParallelFor(0, source.size() / kScanChunk + 1, [&](size_t c) {
            const uint64_t end = std::min<uint64_t>(source.size(), (c + 1) * kScanChunk);
            for (uint64_t i = c * kScanChunk; i < end; ++i) wide[i] = static_cast<double>(source[i]);
        });
        std::vector<Acc>().swap(source);
        return wide;
    };
    const std::vector<double> wide_a = widen(a), wide_b = widen(b);
    std::vector<double> c(m * n);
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
        for (uint64_t j = 0; j < n; ++j) row[j] = static_cast<Acc>(c[i * n + j]);
        store(i, row.data());
    });
}

}  // namespace

template <class Acc>
void exact_integer_product(std::vector<Acc>& a, std::vector<Acc>& b, uint64_t m, uint64_t k, uint64_t n,
                           DataType result, void* out, const ExactFactor& factor) {
    visit_dense_element_type(
        result,
        [&]<class R>(std::type_identity<R>) {
            if constexpr (!std::is_integral_v<R>) {
                throw std::invalid_argument("exact integer product: the result type is not an integer type");
            } else {
                R* target = static_cast<R*>(out);
                const auto store = [&](uint64_t i, const Acc* raw) {
                    for (uint64_t j = 0; j < n; ++j) target[i * n + j] = store_exact<R>(static_cast<__int128>(raw[j]), factor);
                };
                if (m == 0 || n == 0) return;
                if (k == 0) {
                    const std::vector<Acc> zeros(n, Acc{0});
                    for (uint64_t i = 0; i < m; ++i) store(i, zeros.data());
                    return;
                }
                const u128 bound = partial_sum_bound(k, max_magnitude(a), max_magnitude(b));
                switch (choose_kernel<Acc>(bound)) {
                    case IntegerProductKernel::Float64Gemm: return product_through_float64(a, b, m, k, n, store);
                    case IntegerProductKernel::Wide: return accumulate_rows<false>(a, b, m, k, n, result, store);
                    default: return accumulate_rows<true>(a, b, m, k, n, result, store);
                }
            }
        },
        [] { throw std::invalid_argument("exact integer product: the result type is not an integer type"); });
}

template void exact_integer_product<int64_t>(std::vector<int64_t>&, std::vector<int64_t>&, uint64_t, uint64_t,
                                             uint64_t, DataType, void*, const ExactFactor&);
template void exact_integer_product<uint64_t>(std::vector<uint64_t>&, std::vector<uint64_t>&, uint64_t, uint64_t,
                                              uint64_t, DataType, void*, const ExactFactor&);

}  // namespace products_detail

}  // namespace quorvane::core
