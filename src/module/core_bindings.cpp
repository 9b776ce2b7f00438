/*
 * Exposes the library's process-wide settings to Python: thread count, memory threshold, storage
 * root and precision mode. It also binds the vector and matrix norm and sum overloads, a "cuda"
 * submodule of GPU controls, the IO hint types, and debug hooks for promotion decisions and kernel
 * and IO traces. Each wrapper forwards to a singleton or free function and turns names into values
 * through the name tables, so the settings land in shared global state rather than in an object
 * Python holds. bind_core_classes is the file's one exported entry and runs both
 * anonymous-namespace helpers.
 */
#include "module/bindings.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <pybind11/complex.h>

#include "module/name_tables.hpp"
#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/debug_trace.hpp"
#include "quorvane/core/io_accelerator.hpp"
#include "quorvane/core/memory_governor.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/reductions.hpp"
#include "quorvane/core/thread_pool.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

// Every function in the "cuda" submodule goes through the ComputeContext singleton, except
// set_pinning_budget, which reaches MemoryGovernor instead.
void bind_gpu_controls(py::module_& m) {
    using core::ComputeContext;
    py::module_ cuda = m.def_submodule("cuda", "CUDA acceleration controls");
    cuda.def("is_available", [] { return ComputeContext::instance().is_gpu_active(); });
    cuda.def(
        "force_backend",
        [](const std::string& mode) {
            ComputeContext& context = ComputeContext::instance();
            context.force_backend(parse_backend(mode));
        },
        py::arg("mode"));
    cuda.def(
        "enable",
        [](py::object memory_limit, bool enable_async, int32_t device_id, uint64_t stream_buffer_size) {
            AcceleratorConfig config;
            config.device_id = device_id;
            // An explicit cast: a failure is the binding layer's cast error (RuntimeError).
            config.memory_limit = memory_limit.is_none() ? 0 : memory_limit.cast<uint64_t>();
            config.stream_buffer_size = stream_buffer_size;
            config.enable_async = enable_async;
            // The config is complete before enable_gpu runs, so a failed memory_limit cast raises
            // before the GPU state is touched.
            ComputeContext::instance().enable_gpu(config);
        },
        py::arg("memory_limit") = py::none(), py::arg("enable_async") = true, py::arg("device_id") = 0,
        py::arg("stream_buffer_size") = uint64_t{67108864});
    cuda.def("disable", [] { ComputeContext::instance().disable_gpu(); });
    cuda.def(
        "set_pinning_budget",
        [](uint64_t bytes) { core::MemoryGovernor::instance().set_pinning_budget_override(bytes); },
        py::arg("bytes"));
    cuda.def(
        "benchmark",
        [](bool force) -> py::object {
            HardwareProfile profile;
            // When benchmark_gpu returns false the call yields None instead of a dict, so callers
            // must test for None before reading keys.
            if (!ComputeContext::instance().benchmark_gpu(force, profile)) return py::none();
            // The profile is copied field by field into a fresh dict, giving eight keys.
            py::dict result;
            result["device_id"] = profile.device_id;
            result["device_name"] = profile.device_name;
            result["cc_major"] = profile.cc_major;
            result["cc_minor"] = profile.cc_minor;
            result["pci_bandwidth_gbps"] = profile.pci_bandwidth_gbps;
            result["sgemm_gflops"] = profile.sgemm_gflops;
            result["dgemm_gflops"] = profile.dgemm_gflops;
            result["timestamp_unix"] = profile.timestamp_unix;
            return result;
        },
        py::arg("force") = false);
    cuda.def("current_device", [] {
        // The context singleton is read through a ComputeDevice reference to get the device name.
        const core::ComputeDevice& device = ComputeContext::instance();
        return device.device_name();
    });
}

// AccessPattern before MemoryHint and MemoryHint before IOAccelerator, so that each signature
// names the class it takes.
void bind_io_hints(py::module_& m) {
    using core::AccessPattern;
    using core::IOAccelerator;
    using core::MemoryHint;
    py::enum_<AccessPattern>(m, "AccessPattern")
        .value("Sequential", AccessPattern::Sequential)
        .value("Reverse", AccessPattern::Reverse)
        .value("Strided", AccessPattern::Strided)
        .value("Random", AccessPattern::Random)
        .value("Once", AccessPattern::Once);

    // A default constructor and read-write fields let Python build a hint field by field, or
    // through the sequential and strided factories, before passing it to
    // IOAccelerator.process_hint.
    py::class_<MemoryHint>(m, "MemoryHint")
        .def(py::init<>())
        .def_readwrite("pattern", &MemoryHint::pattern)
        .def_readwrite("start_offset", &MemoryHint::start_offset)
        .def_readwrite("length", &MemoryHint::length)
        .def_readwrite("stride_bytes", &MemoryHint::stride_bytes)
        .def_readwrite("block_bytes", &MemoryHint::block_bytes)
        .def_static("sequential", &MemoryHint::sequential, py::arg("start"), py::arg("len"))
        .def_static("strided", &MemoryHint::strided, py::arg("start"), py::arg("len"), py::arg("stride"),
                    py::arg("block"));

    // Made and owned by the storage object; Python only refers to one (no constructor).
    py::class_<IOAccelerator>(m, "IOAccelerator")
        .def("prefetch", &IOAccelerator::prefetch, py::arg("offset"), py::arg("size"))
        .def("discard", &IOAccelerator::discard, py::arg("offset"), py::arg("size"))
        .def("process_hint", &IOAccelerator::process_hint, py::arg("hint"));
}

}  // namespace

void bind_core_classes(py::module_& m) {
    m.def("set_num_threads", &core::ThreadPool::set_num_threads, py::arg("n"));
    m.def("get_num_threads", &core::ThreadPool::get_num_threads);

    m.def("set_memory_threshold", &quorvane::set_memory_threshold, py::arg("bytes"));
    m.def("get_memory_threshold", &quorvane::get_memory_threshold);
    // str arrives as its UTF-8 bytes, bytes unchanged; path objects match no overload.
    m.def(
        "set_storage_root", [](const std::string& path) { quorvane::set_storage_root(std::filesystem::path(path)); },
        py::arg("path"));
    // The root path's string is decoded as strict UTF-8, so a root with invalid bytes raises
    // UnicodeDecodeError through error_already_set. reinterpret_steal takes over the new reference
    // so that it is released exactly once.
    m.def("get_storage_root", [] {
        const std::string text = quorvane::get_storage_root().string();
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (!decoded) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(decoded);
    });
    // This is the same query as cuda.is_available, also offered at module level.
    m.def("is_gpu_available", [] { return core::ComputeContext::instance().is_gpu_active(); });

    m.def(
        "set_precision_mode",
        [](const std::string& mode) { promotion::set_precision_mode(parse_precision(mode)); }, py::arg("mode"));
    // Only Highest maps to "highest"; every other mode reports "lowest".
    m.def("get_precision_mode", [] {
        return promotion::get_precision_mode() == promotion::PrecisionMode::Highest ? "highest" : "lowest";
    });

    // Vector first: the later overloads of bind_math_ops never see a vector or a matrix.
    m.def("norm", py::overload_cast<const VectorBase&>(&quorvane::norm), py::arg("x"));
    m.def("norm", py::overload_cast<const MatrixBase&>(&quorvane::norm), py::arg("x"));
    m.def("sum", py::overload_cast<const VectorBase&>(&quorvane::sum), py::arg("x"));
    m.def("sum", py::overload_cast<const MatrixBase&>(&quorvane::sum), py::arg("x"));

    bind_gpu_controls(m);

    m.def(
        "_debug_resolve_promotion",
        [](const std::string& op, const std::string& a_dtype, const std::string& b_dtype, py::object precision_mode) {
            // The optional keeps the scoped mode alive only until the lambda returns, so a given
            // precision_mode covers just this resolve call; with None no scoped mode is made.
            // Because precision is parsed before the dtypes, a bad precision name raises before
            // any dtype error.
            std::optional<promotion::ScopedPrecisionMode> scoped_mode;
            if (!precision_mode.is_none()) scoped_mode.emplace(parse_precision(precision_mode.cast<std::string>()));
            // Parsed right to left so that, of several unknown names, the message names b_dtype first.
            const DataType b = parse_dtype(b_dtype);
            const DataType a = parse_dtype(a_dtype);
            // parse_op runs only after both dtypes are parsed, so an unknown op name is reported
            // only when both dtype names parse.
            const promotion::Decision decision = promotion::resolve(parse_op(op), a, b);
            py::dict result;
            // Both dtypes come back as name strings through dtype_name, not as enum values.
            result["result_dtype"] = dtype_name(decision.result_dtype);
            result["float_underpromotion"] = decision.float_underpromotion;
            result["chosen_float_dtype"] = dtype_name(decision.chosen_float_dtype);
            return result;
        },
        py::arg("op"), py::arg("a_dtype"), py::arg("b_dtype"), py::arg("precision_mode") = py::none());

    // The kernel and IO trace hooks bind straight to debug_trace functions, in pairs of get-last
    // and clear.
    m.def("_debug_last_kernel_trace", &debug_trace::get_last);
    m.def("_debug_clear_kernel_trace", &debug_trace::clear);
    // The IO hint classes are registered after every function above; none of those functions takes
    // or returns these classes.
    bind_io_hints(m);
    m.def("_debug_last_io_trace", &debug_trace::get_last_io);
    m.def("_debug_clear_io_trace", &debug_trace::clear_io);
}

}  // namespace quorvane::bindings
