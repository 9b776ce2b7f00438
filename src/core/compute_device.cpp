#include "quorvane/core/compute_device.hpp"

#include <fstream>

#include "quorvane/core/debug_trace.hpp"

namespace quorvane::core {

namespace {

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
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

}  // namespace

std::string ComputeDevice::device_name() const {
    static const std::string name = [] {
        const std::string model = cpu_model_name();
        return model.empty() ? std::string("CPU") : "CPU (" + model + ")";
    }();
    return name;
}

ComputeContext& ComputeContext::instance() {
    static ComputeContext context;
    return context;
}

void ComputeContext::force_backend(BackendPreference preference) {
    {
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
        config_ = config;
    }
    debug_trace::record("enable_gpu device_id=" + std::to_string(config.device_id) +
                        " memory_limit=" + std::to_string(config.memory_limit) +
                        " stream_buffer_size=" + std::to_string(config.stream_buffer_size) +
                        " enable_async=" + (config.enable_async ? "true" : "false") + " backend=cpu");
}

void ComputeContext::disable_gpu() { debug_trace::record("disable_gpu backend=cpu"); }

AcceleratorConfig ComputeContext::accelerator_config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

bool ComputeContext::benchmark_gpu(bool force, HardwareProfile& /*profile*/) {
    debug_trace::record(std::string("benchmark_gpu force=") + (force ? "true" : "false") + " device=none");
    return false;
}

}  // namespace quorvane::core
