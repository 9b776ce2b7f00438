// K = C·(I + a·C)⁻¹ and the Möbius matrix (I + C)⁻¹ from the row recurrence, against a dense
// inverse, for several a, thread counts, scalars and orientations; each CPU level against the
// portable one, to the bit.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/causal_kernels.hpp"
#include "quorvane/core/compute_device.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "support.hpp"

using namespace quorvane;
namespace causal = quorvane::core::causal;

namespace {

Eigen::MatrixXd logical(const MatrixBase& m) {
    Eigen::MatrixXd g(m.rows(), m.cols());
    for (uint64_t i = 0; i < m.rows(); ++i)
        for (uint64_t j = 0; j < m.cols(); ++j) g(i, j) = m.get_element_as_double(i, j);
    return g;
}

// A transitively closed random order, like a sprinkled causal set: i ≺ j when j - i is small
// enough relative to a random height profile.
std::unique_ptr<TriangularMatrix<bool>> causal_set(uint64_t n, uint64_t seed) {
    auto c = std::make_unique<TriangularMatrix<bool>>(n);
    std::vector<double> x(n);
    uint64_t state = seed;
    for (auto& v : x) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    // (t, x) = (i, x_i · n / 2): j is in the future of i when |x_j - x_i| · n / 2 ≤ j - i.
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j)
            if (std::abs(x[j] - x[i]) * static_cast<double>(n) / 2 <= static_cast<double>(j - i)) c->set(i, j, true);
    return c;
}

}  // namespace

TEST(CausalKernels, KMatchesDenseInverse) {
    const uint64_t n = 150;  // rows of up to three words
    auto c = causal_set(n, 3);
    const Eigen::MatrixXd cm = logical(*c);
    const Eigen::MatrixXd id = Eigen::MatrixXd::Identity(n, n);
    for (double a : {0.0, 0.5, -1.0, 2.0}) {
        const Eigen::MatrixXd want = cm * (id + a * cm).inverse();
        const double scale = std::max(1.0, want.cwiseAbs().maxCoeff());
        std::unique_ptr<TriangularMatrix<double>> first;
        for (int32_t threads : {0, 1, 3, 1000}) {
            auto k = causal::k_matrix(*c, a, "", threads);
            EXPECT_FALSE(k->has_diagonal());
            EXPECT_LE((logical(*k) - want).cwiseAbs().maxCoeff(), 1e-9 * scale) << "a=" << a << " threads=" << threads;
            // Every row is computed in the same order whatever the split: identical bits.
            if (!first) {
                first = std::move(k);
                continue;
            }
            EXPECT_EQ(std::memcmp(first->data(), k->data(), first->require_mapper().size()), 0) << threads;
        }
    }
}

TEST(CausalKernels, ScalarTransposeAndDevice) {
    const uint64_t n = 90;
    auto c = causal_set(n, 5);
    c->set_scalar({0.5, 4.0});  // only the real part counts
    auto ct = c->transpose("");
    const Eigen::MatrixXd cm = logical(*ct);
    const Eigen::MatrixXd want = cm * (Eigen::MatrixXd::Identity(n, n) + 2.0 * cm).inverse();
    auto k = core::ComputeContext::instance().compute_k_matrix(dynamic_cast<const TriangularMatrix<bool>&>(*ct), 2.0,
                                                                "", 2);
    EXPECT_TRUE(k->is_transposed());
    EXPECT_LE((logical(*k) - want).cwiseAbs().maxCoeff(), 1e-9 * std::max(1.0, want.cwiseAbs().maxCoeff()));
}

TEST(CausalKernels, MobiusIsInverseOfIPlusC) {
    for (uint64_t n : {0u, 1u, 2u, 65u, 130u}) {
        auto c = causal_set(n, 11);
        const Eigen::MatrixXd cm = logical(*c);
        const Eigen::MatrixXd want = (Eigen::MatrixXd::Identity(n, n) + cm).inverse();
        auto mu = causal::mobius_matrix(*c, "", 0);
        EXPECT_TRUE(mu->has_diagonal());
        if (n > 0) {
            EXPECT_LE((logical(*mu) - want).cwiseAbs().maxCoeff(), 1e-9) << n;
        }
        // Unrelated pairs read +0, not −0.
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = i + 1; j < n; ++j)
                if (mu->get(i, j) == 0.0) {
                    EXPECT_FALSE(std::signbit(mu->get(i, j)));
                }
    }
}

class CausalKernelLevels : public test::CpuLevelTest {};

TEST_P(CausalKernelLevels, SameBitsAsPortable) {
    const auto same_bits = [](const TriangularMatrix<double>& x, const TriangularMatrix<double>& y) {
        return x.require_mapper().size() == y.require_mapper().size() &&
               std::memcmp(x.data(), y.data(), x.require_mapper().size()) == 0;
    };
    const uint64_t n = 200;  // rows of up to four words, and blocks whose nibbles are partly set
    auto c = causal_set(n, 7);
    c->set_scalar({0.75, 0.0});
    for (double a : {0.5, -1.0, 3.0}) {
        auto k = causal::k_matrix(*c, a, "", 0, level());
        EXPECT_TRUE(same_bits(*k, *causal::k_matrix(*c, a, "", 0, core::CpuLevel::Portable))) << "a=" << a;
    }
    auto mu = causal::mobius_matrix(*c, "", 0, level());
    EXPECT_TRUE(same_bits(*mu, *causal::mobius_matrix(*c, "", 0, core::CpuLevel::Portable)));
}

QUORVANE_EVERY_CPU_LEVEL(CausalKernelLevels);

TEST(CausalKernels, ThreadCountRule) {
    EXPECT_THROW(causal::resolve_thread_count(-1), std::invalid_argument);
    const uint64_t workers = core::ThreadPool::get_num_threads();
    EXPECT_EQ(causal::resolve_thread_count(0), workers);
    EXPECT_EQ(causal::resolve_thread_count(1), 1u);
    EXPECT_EQ(causal::resolve_thread_count(1 << 30), workers);
}
