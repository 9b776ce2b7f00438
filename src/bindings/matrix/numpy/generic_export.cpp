#include "bindings/matrix/numpy/generic_export.hpp"

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/common/export_guard.hpp"
#include "quorvane/complex_half_matrix.hpp"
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

// Fills a new C-contiguous array row by row with read(i, j), under the lock.
template <class Out, class Read>
py::array export_elements(uint64_t rows, uint64_t cols, const char* dtype, const Read& read) {
    py::array out = new_array(rows, cols, dtype);
    kernels::generate_packed(rows, cols, static_cast<Out*>(out.mutable_data()), read);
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

py::array complex64_values(const MatrixBase& m) {
    return export_elements<std::complex<float>>(m.rows(), m.cols(), "complex64", [&](uint64_t i, uint64_t j) {
        const std::complex<double> v = m.get_element_as_complex(i, j);
        return std::complex<float>(static_cast<float>(v.real()), static_cast<float>(v.imag()));
    });
}

py::array float64_values(const MatrixBase& m) {
    return export_elements<double>(m.rows(), m.cols(), "float64",
                                   [&](uint64_t i, uint64_t j) { return m.get_element_as_double(i, j); });
}

py::array complex128_values(const MatrixBase& m) {
    return export_elements<std::complex<double>>(m.rows(), m.cols(), "complex128",
                                                 [&](uint64_t i, uint64_t j) { return m.get_element_as_complex(i, j); });
}

}  // namespace

py::array matrix_to_numpy_generic(const MatrixBase& matrix) {
    ensure_numpy_export_allowed(matrix);
    const uint64_t rows = matrix.rows(), cols = matrix.cols();
    const DataType type = matrix.get_data_type();
    if (type == DataType::ComplexFloat16 || type == DataType::ComplexFloat32) return complex64_values(matrix);
    if (type == DataType::ComplexFloat64) return complex128_values(matrix);
    // Dense float32 leaves scaled, rounded to float32; every other dense class (half elements
    // as their binary16 bits, integers, bits) leaves its stored values, unscaled.
    py::object out;
    const bool dense = visit_dense_matrix(matrix, [&]<class T>(const DenseMatrix<T>& typed) {
        if constexpr (std::is_same_v<T, float>) {
            out = export_elements<float>(rows, cols, "float32", [&](uint64_t i, uint64_t j) {
                return static_cast<float>(matrix.get_element_as_double(i, j));
            });
        } else if constexpr (std::is_same_v<T, double>) {
            out = float64_values(matrix);
        } else {
            out = stored_values(typed);
        }
    });
    if (dense) return py::array(out);
    if (const auto* triangular_bits = dynamic_cast<const TriangularMatrix<bool>*>(&matrix)) {
        return export_elements<bool>(rows, cols, "bool",
                                     [&](uint64_t i, uint64_t j) { return triangular_bits->get(i, j); });
    }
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
