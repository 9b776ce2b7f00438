// The compute context's GPU controls without a GPU, the traces they leave, the per-object I/O
// accelerator (one per object for life, clamped requests, discard that never loses data) and
// the op registry.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/debug_trace.hpp"
#include "quorvane/core/io_accelerator.hpp"
#include "quorvane/core/memory_governor.hpp"
#include "quorvane/core/op_registry.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/diagonal_matrix.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using quorvane::DenseMatrix;
using quorvane::core::ComputeContext;
using quorvane::core::IOAccelerator;
using quorvane::core::MemoryHint;
namespace trace = quorvane::debug_trace;

namespace {

// ComputeContext::instance() hands out one shared object, which the address check pins, so every
// setting made here stays on it for later tests; the preference loop ends on Auto, the preference
// those tests then inherit. With no GPU present, enable_gpu only records its configuration: the
// trace echoes each field with backend=cpu, is_gpu_active stays false, and benchmark_gpu fails and
// leaves device_id at -1.
TEST(ComputeContext, GpuControlsRecordAndStayOnTheCpu) {
    ComputeContext& context = ComputeContext::instance();
    EXPECT_EQ(&context, &ComputeContext::instance());
    for (auto preference : {quorvane::BackendPreference::Gpu, quorvane::BackendPreference::Cpu,
                            quorvane::BackendPreference::Auto}) {
        context.force_backend(preference);
        EXPECT_EQ(context.backend_preference(), preference);
    }
    // The braced fields are device_id, memory_limit, stream_buffer_size and enable_async in that
    // order, as the expected trace spells them out.
    context.enable_gpu({3, 1024, 4096, false});
    EXPECT_FALSE(context.is_gpu_active());
    EXPECT_EQ(trace::get_last(), "enable_gpu device_id=3 memory_limit=1024 stream_buffer_size=4096 enable_async=false "
                                 "backend=cpu");
    EXPECT_EQ(context.accelerator_config().device_id, 3);
    context.disable_gpu();
    EXPECT_FALSE(context.is_gpu_active());

    quorvane::HardwareProfile profile;
    EXPECT_FALSE(context.benchmark_gpu(true, profile));
    EXPECT_EQ(profile.device_id, -1);
    // rfind with position 0 only looks at the start of the string, so a result of 0 means the name
    // begins with CPU.
    EXPECT_EQ(context.device_name().rfind("CPU", 0), 0u);

    // The override round-trips unchanged: 1 << 20 is 1048576, compared here with the unsigned 1u
    // << 20.
    quorvane::core::MemoryGovernor::instance().set_pinning_budget_override(1 << 20);
    EXPECT_EQ(quorvane::core::MemoryGovernor::instance().get_pinning_budget_override(), 1u << 20);
    // clear empties the shared trace, after which get_last yields an empty string.
    trace::clear();
    EXPECT_EQ(trace::get_last(), "");
}

// The device passes dense storage to the CPU kernels as stored, views and lazy fields included.
TEST(ComputeContext, DeviceRunsTheKernelsOnDenseStorage) {
    ComputeContext& device = ComputeContext::instance();
    // Worked value: a(0, j) is 1, 2, 3 and b(j, 0) is j - 0 = 0, 1, 2, so product(0, 0) = 0 + 2 +
    // 6 = 8; every entry is a small integer, which is why the exact EXPECT_EQ below holds.
    DenseMatrix<double> a(2, 3), b(3, 2), product(2, 2);
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 3; ++j) {
            a.set(i, j, double(i * 3 + j + 1));
            b.set(j, i, double(j) - double(i));
        }
    device.matmul(a, b, product);
    EXPECT_EQ(trace::get_last(), "matmul float 2x3 @ float 3x2 -> float 2x2 on cpu");
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 2; ++j) {
            double expected = 0;
            for (uint64_t k = 0; k < 3; ++k) expected += a.get(i, k) * b.get(k, j);
            EXPECT_EQ(product.get(i, j), expected);
        }

    // s is [[2, 1], [1, 2]] with determinant 3, so its inverse is [[2, -1], [-1, 2]] / 3 and its
    // eigenvalues are 1 and 3, expected in ascending order.
    DenseMatrix<double> s(2, 2), inverse(2, 2);
    s.set(0, 0, 2.0);
    s.set(0, 1, 1.0);
    s.set(1, 0, 1.0);
    s.set(1, 1, 2.0);
    device.inverse(s, inverse);
    EXPECT_NEAR(inverse.get(0, 0), 2.0 / 3, 1e-15);
    EXPECT_NEAR(inverse.get(0, 1), -1.0 / 3, 1e-15);
    quorvane::DenseVector<double> values(2);
    // 'L' has eigvalsh read the lower triangle; s is symmetric, so either triangle gives the same
    // values.
    device.eigvalsh(s, values, 'L');
    EXPECT_NEAR(values.get(0), 1.0, 1e-15);
    EXPECT_NEAR(values.get(1), 3.0, 1e-15);

    quorvane::DiagonalMatrix<double> diagonal(2);
    // A DiagonalMatrix is not dense storage, and the device's inverse rejects it with
    // std::invalid_argument.
    EXPECT_THROW(device.inverse(diagonal, inverse), std::invalid_argument);
}

// Lookups use the exact, case-sensitive name, and absent names give nullptr. The non-const
// get_contract returns a pointer to the stored contract itself: a write through it is seen by a
// fresh lookup through instance(), and the flag is set back to false because the registry is
// shared by every later test.
TEST(OpRegistry, LooksUpByExactNameAndKeepsWrites) {
    quorvane::OpRegistry& registry = quorvane::OpRegistry::instance();
    // std::as_const selects the const overload, which returns a pointer to const.
    const quorvane::OpContract* inverse = std::as_const(registry).get_contract("inverse");
    ASSERT_NE(inverse, nullptr);
    EXPECT_EQ(inverse->name, "inverse");
    EXPECT_TRUE(inverse->requires_square);
    EXPECT_EQ(registry.get_contract("Inverse"), nullptr);
    EXPECT_EQ(registry.get_contract("no_such_op"), nullptr);

    quorvane::OpContract* add = registry.get_contract("add");
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->supports_streaming);
    add->supports_block_matrix = true;
    EXPECT_TRUE(quorvane::OpRegistry::instance().get_contract("add")->supports_block_matrix);
    add->supports_block_matrix = false;
}

// The fixture inherits root_ from ScratchTest and uses it as the directory for file-backed
// matrices.
class Accelerator : public quorvane::test::ScratchTest {
protected:
    // 64 x 64 doubles: eight 4 KiB pages, every element different.
    static void fill_pattern(DenseMatrix<double>& m) {
        // Element (i, j) holds i * 1000 + j, e.g. (2, 5) holds 2005; with j below 1000 no two
        // elements share a value, and 64 * 64 * 8 bytes give the 32768 bytes the traces below
        // report.
        for (uint64_t i = 0; i < m.rows(); ++i)
            for (uint64_t j = 0; j < m.cols(); ++j) m.set(i, j, static_cast<double>(i * 1000 + j));
    }
    static bool holds_pattern(const DenseMatrix<double>& m) {
        for (uint64_t i = 0; i < m.rows(); ++i)
            for (uint64_t j = 0; j < m.cols(); ++j)
                if (m.get(i, j) != static_cast<double>(i * 1000 + j)) return false;
        return true;
    }
};

// The accelerator belongs to the matrix object, not to its storage: a copy sharing the storage
// gets its own, while m keeps the same pointer through a copy-on-write write and through its
// storage moving to a file.
TEST_F(Accelerator, OnePerObjectForItsWholeLife) {
    DenseMatrix<double> m(64, 64);
    IOAccelerator* accelerator = m.get_accelerator();
    ASSERT_NE(accelerator, nullptr);
    DenseMatrix<double> sharer(m);  // shares the storage, a different object
    EXPECT_NE(sharer.get_accelerator(), accelerator);
    m.set(0, 0, 1.0);  // copy-on-write gives m new storage
    m.spill_to_disk("");
    EXPECT_EQ(m.get_accelerator(), accelerator);
    // The accelerator follows the object's current storage.
    trace::clear_io();
    // UINT64_MAX bytes from offset 0 are cut to the 32768 bytes of the storage, and the trace
    // names the file storage m now uses.
    accelerator->prefetch(0, UINT64_MAX);
    EXPECT_NE(trace::get_last_io().find("clamped=32768 storage=file"), std::string::npos) << trace::get_last_io();
}

// Storage is 32768 bytes. Traced cases: 0 + 100 fits and stays 100; 32000 + 10000 is cut to 32768
// - 32000 = 768; offset 40000 lies past the end and gives 0; UINT64_MAX + UINT64_MAX would wrap if
// added and also gives 0. The trailing space in each expected text keeps clamped=100 from matching
// clamped=1000.
TEST_F(Accelerator, RequestsAreClampedToTheStorage) {
    DenseMatrix<double> m(64, 64);
    IOAccelerator& accelerator = *m.get_accelerator();
    struct Case {
        uint64_t offset, size;
        const char* clamped;
    };
    for (const Case c : {Case{0, 100, "clamped=100 "}, Case{32000, 10000, "clamped=768 "},
                         Case{40000, 10, "clamped=0 "}, Case{UINT64_MAX, UINT64_MAX, "clamped=0 "}}) {
        accelerator.prefetch(c.offset, c.size);
        EXPECT_NE(trace::get_last_io().find(c.clamped), std::string::npos) << trace::get_last_io();
        accelerator.discard(c.offset, c.size);
        EXPECT_NE(trace::get_last_io().find(c.clamped), std::string::npos) << trace::get_last_io();
    }
    // Each hint, including zero-length, overflowing and random ones, must reach hint processing,
    // whose trace starts with process_hint; rfind at 0 tests that prefix.
    for (const MemoryHint& hint : {MemoryHint::sequential(0, 0), MemoryHint::strided(0, 32768, 8192, 64),
                                   MemoryHint::strided(100, UINT64_MAX, UINT64_MAX, 1),
                                   MemoryHint{quorvane::core::AccessPattern::Random, 0, 0, 0, 0}}) {
        m.hint(hint);
        EXPECT_EQ(trace::get_last_io().rfind("process_hint", 0), 0u);
    }
}

TEST_F(Accelerator, DiscardNeverLosesData) {
    DenseMatrix<double> in_ram(64, 64);
    DenseMatrix<double> in_file(64, 64, (root_ / "kept.qvs").string());
    // in_file is visited last, so the I/O trace read after the loop comes from its discard: all
    // 32768 bytes released, yet the pattern still reads back.
    for (DenseMatrix<double>* m : {&in_ram, &in_file}) {
        fill_pattern(*m);
        m->get_accelerator()->discard(0, UINT64_MAX);
        EXPECT_TRUE(holds_pattern(*m)) << m->get_backing_file();
    }
    // Only the file-backed pages were released: RAM has no other copy of them.
    EXPECT_NE(trace::get_last_io().find("released=32768"), std::string::npos) << trace::get_last_io();
    // Discarding anonymous RAM releases nothing, released=0, which is why the earlier pattern
    // check found its data intact.
    in_ram.get_accelerator()->discard(0, UINT64_MAX);
    EXPECT_NE(trace::get_last_io().find("released=0"), std::string::npos) << trace::get_last_io();
}

}  // namespace
