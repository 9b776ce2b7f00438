#include "bindings/matrix/numpy/generic_export.hpp"

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/common/export_guard.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_dispatch.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/convert.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::matrix {

namespace {

// numpy.empty lets NumPy refuse shapes it cannot allocate with its own error.
py::array new_array(uint64_t rows, uint64_t cols, std::string_view dtype) {
    return py::module_::import("numpy").attr("empty")(py::make_tuple(rows, cols), std::string(dtype)).cast<py::array>();
}

// A new C-contiguous array of m's logical values as `type` (see read_logical_values), filled
// by the core's tile reader on this thread, the interpreter lock held throughout.
py::array logical_values(const MatrixBase& m, DataType type, const char* dtype) {
    py::array out = new_array(m.rows(), m.cols(), dtype);
    core::elementwise::read_logical_values(m, type, out.mutable_data(), m.cols());
    return out;
}

// A dense matrix's stored values, its lazy scalar not applied, as a new array of its NumPy
// dtype (bits as bool bytes): whole rows of bits a word at a time, other layouts bit by bit.
template <class T>
py::array stored_values(const DenseMatrix<T>& m) {
    const StorageView from = view_of(m);
    py::array out = new_array(from.rows, from.cols, find_element_info(from.dtype)->numpy_dtype);
    if (from.rows == 0 || from.cols == 0) return out;
    if constexpr (std::is_same_v<T, bool>) {
        auto* bytes = static_cast<uint8_t*>(out.mutable_data());
        if (from.whole_bit_rows()) {
            kernels::unpack_bit_rows(static_cast<const uint64_t*>(from.base) + from.origin / 64,
                                     static_cast<uint64_t>(from.row_stride) / 64, from.rows, from.cols, bytes);
        } else {
            kernels::unpack_bits_from(from.rows, from.cols, [&from](uint64_t i, uint64_t j) { return from.bit(i, j); },
                                      bytes);
        }
    } else {
        copy_elements(from, outside_view(out.mutable_data(), from.dtype, from.rows, from.cols,
                                         static_cast<int64_t>(from.cols), 1),
                      false);
    }
    return out;
}

py::array complex64_values(const MatrixBase& m) { return logical_values(m, DataType::ComplexFloat32, "complex64"); }
py::array float64_values(const MatrixBase& m) { return logical_values(m, DataType::Float64, "float64"); }
py::array complex128_values(const MatrixBase& m) { return logical_values(m, DataType::ComplexFloat64, "complex128"); }

}  // namespace

py::array matrix_to_numpy_generic(const MatrixBase& matrix) {
    ensure_numpy_export_allowed(matrix);
    const DataType type = matrix.get_data_type();
    if (type == DataType::ComplexFloat16 || type == DataType::ComplexFloat32) return complex64_values(matrix);
    if (type == DataType::ComplexFloat64) return complex128_values(matrix);
    // Dense float32 leaves scaled, rounded to float32; every other dense class (half elements
    // as their binary16 bits, integers, bits) leaves its stored values, unscaled.
    py::object out;
    const bool dense = visit_dense_matrix(matrix, [&]<class T>(const DenseMatrix<T>& typed) {
        if constexpr (std::is_same_v<T, float>) {
            out = logical_values(matrix, DataType::Float32, "float32");
        } else if constexpr (std::is_same_v<T, double>) {
            out = float64_values(matrix);
        } else {
            out = stored_values(typed);
        }
    });
    if (dense) return py::array(out);
    if (type == DataType::Bit) return logical_values(matrix, DataType::Bit, "bool");
    return float64_values(matrix);
}

py::object to_numpy_fast_impl(const MatrixBase& matrix, bool allow_huge) {
    if (!allow_huge) ensure_numpy_export_allowed(matrix);
    const DataType type = matrix.get_data_type();
    // float64, int32, complex128 and bits only; float64 and complex128 leave their logical
    // values (a raw strided copy when the view is unscaled), int32 and bits their stored ones.
    py::object out = py::none();
    const bool dense = visit_dense_matrix(matrix, [&]<class T>(const DenseMatrix<T>& typed) {
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>) {
            if (view_of(typed).unscaled()) {
                out = stored_values(typed);
            } else if constexpr (std::is_same_v<T, double>) {
                out = float64_values(matrix);
            } else {
                out = complex128_values(matrix);
            }
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, bool>) {
            out = stored_values(typed);
        }
    });
    // A complex128 matrix of another class leaves through its element reads.
    if (!dense && type == DataType::ComplexFloat64) return complex128_values(matrix);
    return out;
}
void def_generic_numpy_exports(MatrixBaseClass& cls) {
    cls.def(
           "_to_numpy_fast", [](const MatrixBase& self, bool allow_huge) { return to_numpy_fast_impl(self, allow_huge); },
           py::arg("allow_huge") = false)
        .def(
            "__array__",
            [](const MatrixBase& self, const py::object&, const py::object&) { return matrix_to_numpy_generic(self); },
            py::arg("dtype") = py::none(), py::arg("copy") = py::none());
}

}  // namespace quorvane::bindings::matrix
