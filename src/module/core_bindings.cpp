#include "module/bindings.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "module/name_tables.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/thread_pool.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

void bind_core_classes(py::module_& m) {
    m.def("set_num_threads", &core::ThreadPool::set_num_threads, py::arg("n"));
    m.def("get_num_threads", &core::ThreadPool::get_num_threads);

    m.def("set_memory_threshold", &quorvane::set_memory_threshold, py::arg("bytes"));
    m.def("get_memory_threshold", &quorvane::get_memory_threshold);
    // str arrives as its UTF-8 bytes, bytes unchanged; path objects match no overload.
    m.def(
        "set_storage_root", [](const std::string& path) { quorvane::set_storage_root(std::filesystem::path(path)); },
        py::arg("path"));
    m.def("get_storage_root", [] {
        const std::string text = quorvane::get_storage_root().string();
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (!decoded) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(decoded);
    });

    m.def(
        "set_precision_mode",
        [](const std::string& mode) { promotion::set_precision_mode(parse_precision(mode)); }, py::arg("mode"));
    m.def("get_precision_mode", [] {
        return promotion::get_precision_mode() == promotion::PrecisionMode::Highest ? "highest" : "lowest";
    });

    m.def(
        "_debug_resolve_promotion",
        [](const std::string& op, const std::string& a_dtype, const std::string& b_dtype, py::object precision_mode) {
            std::optional<promotion::ScopedPrecisionMode> scoped_mode;
            if (!precision_mode.is_none()) scoped_mode.emplace(parse_precision(precision_mode.cast<std::string>()));
            // Parsed right to left so that, of several unknown names, the message names b_dtype first.
            const DataType b = parse_dtype(b_dtype);
            const DataType a = parse_dtype(a_dtype);
            const promotion::Decision decision = promotion::resolve(parse_op(op), a, b);
            py::dict result;
            result["result_dtype"] = dtype_name(decision.result_dtype);
            result["float_underpromotion"] = decision.float_underpromotion;
            result["chosen_float_dtype"] = dtype_name(decision.chosen_float_dtype);
            return result;
        },
        py::arg("op"), py::arg("a_dtype"), py::arg("b_dtype"), py::arg("precision_mode") = py::none());
}

}  // namespace quorvane::bindings
