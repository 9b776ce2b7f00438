/*
 * Runs each CPU device operation by recording a trace line, then handing pinned operands and
 * lazily claimed outputs to the linear-algebra or element-wise kernels. The solver members check
 * finiteness before any operand is pinned. ComputeContext is one process-wide object whose backend
 * preference and accelerator config sit behind one mutex. Its GPU-facing members only store
 * settings, record trace lines or report false; every operation here traces "on cpu".
 */
#include "quorvane/core/compute_device.hpp"

#include <fstream>
#include <utility>
#include <stdexcept>

#include "device_operands.hpp"
#include "lapack_routines.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/causal_kernels.hpp"
#include "quorvane/core/debug_trace.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/linalg_kernels.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/triangular_matrix.hpp"
#include "quorvane/views.hpp"

namespace quorvane::core {

namespace {

// A value outside the three enumerators, such as a cast integer, falls through the switch and
// reads "unknown" in the force_backend trace.
const char* backend_text(BackendPreference preference) {
    switch (preference) {
        case BackendPreference::Auto: return "auto";
        case BackendPreference::Cpu: return "cpu";
        case BackendPreference::Gpu: return "gpu";
    }
    return "unknown";
}

// The first "model name" of /proc/cpuinfo, or empty.
std::string cpu_model_name() {
    // If the file cannot be opened, the first getline fails and the function returns empty, so
    // device_name falls back to plain "CPU".
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // rfind with position 0 only matches at the start, so this is a prefix test on the line.
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // For "model name\t: X" this skips the spaces and tabs after the colon and returns "X". A
        // line with nothing after the colon returns empty at once rather than trying later lines.
        const auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// The triangle eigh reads; any other selector is refused by the kernel.
linalg::Part triangle_of(char uplo) {
    // With a selector other than 'L' or 'U', the finiteness check covers every entry before the
    // kernel sees the selector.
    return uplo == 'L' ? linalg::Part::Lower : uplo == 'U' ? linalg::Part::Upper : linalg::Part::All;
}

// Uses rows() and cols(), not the logical extents the operands are built from.
std::string shape_text(const MatrixBase& m) {
    return std::string(storage_suffix(m.get_data_type())) + " " + std::to_string(m.rows()) + "x" +
           std::to_string(m.cols());
}

}  // namespace

void ComputeDevice::matmul(const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    // The trace is recorded before any check, so a call that throws still leaves its line as the
    // last kernel trace.
    debug_trace::record("matmul " + shape_text(a) + " @ " + shape_text(b) + " -> " + shape_text(out) + " on cpu");
    // Both operands are pinned before output(out) can claim out. If out is a or b, its
    // copy-on-write then leaves the pinned bytes readable.
    const auto left = operand(a), right = operand(b);
    linalg::gemm(left.operand, right.operand, output(out));
}

void ComputeDevice::add(const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    debug_trace::record("add " + shape_text(a) + " + " + shape_text(b) + " -> " + shape_text(out) + " on cpu");
    // The address of b marks this as a binary operation; evaluate throws a logic_error when b is
    // null for anything but a copy.
    elementwise::evaluate(elementwise::Op::Add, a, &b, out);
}

void ComputeDevice::subtract(const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    debug_trace::record("subtract " + shape_text(a) + " - " + shape_text(b) + " -> " + shape_text(out) + " on cpu");
    elementwise::evaluate(elementwise::Op::Subtract, a, &b, out);
}

void ComputeDevice::elementwise_divide(const MatrixBase& a, const MatrixBase& b, MatrixBase& out) {
    debug_trace::record("elementwise_divide " + shape_text(a) + " / " + shape_text(b) + " -> " + shape_text(out) +
                        " on cpu");
    elementwise::evaluate(elementwise::Op::Divide, a, &b, out);
}

void ComputeDevice::inverse(const MatrixBase& a, MatrixBase& out) {
    debug_trace::record("inverse " + shape_text(a) + " on cpu");
    // If the check throws, nothing has been pinned and out has not been claimed, so the output
    // keeps its contents.
    linalg::require_finite(a, linalg::Part::All, "inverse");
    const auto source = operand(a);
    linalg::inverse(source.operand, output(out));
}

void ComputeDevice::eig(const MatrixBase& a, VectorBase& values, MatrixBase& vectors) {
    debug_trace::record("eig " + shape_text(a) + " on cpu");
    linalg::require_finite(a, linalg::Part::All, "eig");
    const auto source = operand(a);
    linalg::eig(source.operand, output(values), output(vectors));
}

void ComputeDevice::eigvals(const MatrixBase& a, VectorBase& values) {
    debug_trace::record("eigvals " + shape_text(a) + " on cpu");
    linalg::require_finite(a, linalg::Part::All, "eigvals");
    const auto source = operand(a);
    linalg::eigvals(source.operand, output(values));
}

void ComputeDevice::eigh(const MatrixBase& a, VectorBase& values, MatrixBase& vectors, char uplo) {
    // uplo is appended as a single character.
    debug_trace::record("eigh " + shape_text(a) + " uplo=" + uplo + " on cpu");
    linalg::require_finite(a, triangle_of(uplo), "eigh");
    const auto source = operand(a);
    linalg::eigh(source.operand, output(values), output(vectors), uplo);
}

void ComputeDevice::eigvalsh(const MatrixBase& a, VectorBase& values, char uplo) {
    debug_trace::record("eigvalsh " + shape_text(a) + " uplo=" + uplo + " on cpu");
    linalg::require_finite(a, triangle_of(uplo), "eigvalsh");
    const auto source = operand(a);
    linalg::eigvalsh(source.operand, output(values), uplo);
}

std::unique_ptr<TriangularMatrix<double>> ComputeDevice::compute_k_matrix(const TriangularMatrix<bool>& c, double a,
                                                                          const std::string& hint,
                                                                          int32_t num_threads) {
    // Only the dimensions of c are traced; hint and num_threads pass straight through to the
    // causal kernel.
    debug_trace::record("compute_k_matrix bit " + std::to_string(c.rows()) + "x" + std::to_string(c.cols()) +
                        " on cpu");
    return causal::k_matrix(c, a, hint, num_threads);
}

std::string ComputeDevice::device_name() const {
    // The static local reads /proc/cpuinfo once, with thread-safe initialization. Every later call
    // returns the cached text.
    static const std::string name = [] {
        const std::string model = cpu_model_name();
        return model.empty() ? std::string("CPU") : "CPU (" + model + ")";
    }();
    return name;
}

ComputeContext& ComputeContext::instance() {
    // Function-local static: built on first use, and every caller shares this one context.
    static ComputeContext context;
    return context;
}

void ComputeContext::force_backend(BackendPreference preference) {
    {
        // The lock is released before tracing, so mutex_ is never held while the trace mutex is
        // taken.
        std::lock_guard lock(mutex_);
        preference_ = preference;
    }
    debug_trace::record(std::string("force_backend ") + backend_text(preference));
}

BackendPreference ComputeContext::backend_preference() const {
    std::lock_guard lock(mutex_);
    return preference_;
}

void ComputeContext::enable_gpu(const AcceleratorConfig& config) {
    {
        std::lock_guard lock(mutex_);
        // The config is only stored for accelerator_config to return. The backend preference is
        // not changed here.
        config_ = config;
    }
    debug_trace::record("enable_gpu device_id=" + std::to_string(config.device_id) +
                        " memory_limit=" + std::to_string(config.memory_limit) +
                        " stream_buffer_size=" + std::to_string(config.stream_buffer_size) +
                        " enable_async=" + (config.enable_async ? "true" : "false") + " backend=cpu");
}

// Leaves both the stored config and the backend preference as they were.
void ComputeContext::disable_gpu() { debug_trace::record("disable_gpu backend=cpu"); }

AcceleratorConfig ComputeContext::accelerator_config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

bool ComputeContext::benchmark_gpu(bool force, HardwareProfile& /*profile*/) {
    // The result is false whatever force is, and profile is never written.
    debug_trace::record(std::string("benchmark_gpu force=") + (force ? "true" : "false") + " device=none");
    return false;
}

}  // namespace quorvane::core
