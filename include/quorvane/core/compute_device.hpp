#pragma once
// The process-wide compute context and the device it computes on.
//
// This build has no GPU backend, so the context always computes on the CPU: the GPU controls
// record what they were asked (readable here and in the kernel trace) and change nothing
// else. `ComputeContext::instance()` is also the `ComputeDevice` that runs the kernels.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quorvane/core/types.hpp"

namespace quorvane {

class MatrixBase;
class VectorBase;
template <typename T>
class TriangularMatrix;

// How the GPU backend should run once enabled.
struct AcceleratorConfig {
    int32_t device_id = 0;
    uint64_t memory_limit = 0;  // bytes; 0 leaves the limit to the device
    uint64_t stream_buffer_size = 67108864;
    bool enable_async = true;
};

// What a device benchmark measured.
struct HardwareProfile {
    int32_t layout_version = 1;  // of this record, for profiles kept across runs
    int32_t device_id = -1;
    std::string device_name;
    int32_t cc_major = 0;
    int32_t cc_minor = 0;
    double pci_bandwidth_gbps = 0.0;
    double sgemm_gflops = 0.0;
    double dgemm_gflops = 0.0;
    uint64_t timestamp_unix = 0;
};

namespace core {

// Operands are dense matrices read as stored (view, lazy scalar, transposed and conjugated
// flags) and are never modified; their storage stays pinned for the call. Outputs are made by
// the caller in their final shape and element type; an output's storage is made its own
// (copy-on-write) just before the first write, the result lands at its logical positions,
// and its scalar becomes 1 and its conjugated flag clear, so that it reads as the result.
// An output may be an operand, a transposed view of it or share its storage. Element types,
// shapes and failures are those of the kernels in linalg_kernels.hpp; an operand or output
// that is not dense strided storage is refused with std::invalid_argument.
class ComputeDevice {
public:
    // The processor this process computes on, e.g. "CPU (AMD EPYC 7B13)"; "CPU" when the
    // system does not tell its model.
    std::string device_name() const;

    void matmul(const MatrixBase& a, const MatrixBase& b, MatrixBase& out);
    // out = a + b, a - b, a / b element by element, with the shapes, value rules and output
    // structures of the eager operations (quorvane/core/elementwise.hpp). Any matrix class may
    // be an operand; out must have the broadcast shape and be dense or of a structure that
    // holds the result, else std::invalid_argument.
    void add(const MatrixBase& a, const MatrixBase& b, MatrixBase& out);
    void subtract(const MatrixBase& a, const MatrixBase& b, MatrixBase& out);
    void elementwise_divide(const MatrixBase& a, const MatrixBase& b, MatrixBase& out);
    void inverse(const MatrixBase& a, MatrixBase& out);
    void eig(const MatrixBase& a, VectorBase& values, MatrixBase& vectors);
    void eigvals(const MatrixBase& a, VectorBase& values);
    // `uplo` 'L' or 'U': the triangle of the logical matrix that is read.
    void eigh(const MatrixBase& a, VectorBase& values, MatrixBase& vectors, char uplo);
    void eigvalsh(const MatrixBase& a, VectorBase& values, char uplo);
    // K = C·(I + a·C)⁻¹ of a causal matrix on `num_threads` pool tasks (causal_kernels.hpp).
    std::unique_ptr<TriangularMatrix<double>> compute_k_matrix(const TriangularMatrix<bool>& c, double a,
                                                               const std::string& hint, int32_t num_threads);

protected:
    ComputeDevice() = default;
    ~ComputeDevice() = default;
};

class ComputeContext final : public ComputeDevice {
public:
    static ComputeContext& instance();

    ComputeContext(const ComputeContext&) = delete;
    ComputeContext& operator=(const ComputeContext&) = delete;

    // Whether matrix operations currently run on a GPU: never, in this build.
    bool is_gpu_active() const noexcept { return false; }

    // Stored for the operations that could offload; any of the three codes is accepted.
    void force_backend(BackendPreference preference);
    BackendPreference backend_preference() const;

    // Records the configuration; with no device present the context stays on the CPU.
    void enable_gpu(const AcceleratorConfig& config);
    void disable_gpu();
    AcceleratorConfig accelerator_config() const;

    // True exactly when a device was measured and `profile` filled; without a device, false
    // and `profile` untouched.
    bool benchmark_gpu(bool force, HardwareProfile& profile);

private:
    ComputeContext() = default;

    mutable std::mutex mutex_;
    BackendPreference preference_ = BackendPreference::Auto;
    AcceleratorConfig config_;
};

}  // namespace core
}  // namespace quorvane
