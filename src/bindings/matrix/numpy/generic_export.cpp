#include "bindings/matrix/numpy/generic_export.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bindings/common/export_guard.hpp"
#include "quorvane/complex_half_matrix.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/float16.hpp"

namespace quorvane::bindings::matrix {

namespace {

// numpy.empty lets NumPy refuse shapes it cannot allocate with its own error.
py::array new_array(uint64_t rows, uint64_t cols, const char* dtype) {
    return py::module_::import("numpy").attr("empty")(py::make_tuple(rows, cols), dtype).cast<py::array>();
}

// Fills a new C-contiguous array row by row with read(i, j), under the lock.
template <class Out, class Read>
py::array export_elements(uint64_t rows, uint64_t cols, const char* dtype, Read read) {
    py::array out = new_array(rows, cols, dtype);
    Out* dst = static_cast<Out*>(out.mutable_data());
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < cols; ++j) dst[i * cols + j] = read(i, j);
    }
    return out;
}

template <class T>
py::array stored_values(const DenseMatrix<T>& m, const char* dtype) {
    return export_elements<T>(m.rows(), m.cols(), dtype, [&](uint64_t i, uint64_t j) { return m.get(i, j); });
}

py::array complex64_values(const MatrixBase& m) {
    return export_elements<std::complex<float>>(m.rows(), m.cols(), "complex64", [&](uint64_t i, uint64_t j) {
        const std::complex<double> v = m.get_element_as_complex(i, j);
        return std::complex<float>(static_cast<float>(v.real()), static_cast<float>(v.imag()));
    });
}

// The element types whose generic export is their stored value, scalar not applied.
template <class T>
bool try_stored_values(const MatrixBase& m, const char* dtype, py::object& out) {
    const auto* dense = dynamic_cast<const DenseMatrix<T>*>(&m);
    if (dense == nullptr) return false;
    out = stored_values(*dense, dtype);
    return true;
}

// Qualifies for a raw copy of its storage window: the stored values are the logical ones.
bool plain_window(const MatrixBase& m) {
    return !m.is_transposed() && m.row_offset() == 0 && m.col_offset() == 0 && m.has_mapper();
}

bool unscaled(const MatrixBase& m) {
    const std::complex<double> s = m.get_scalar();
    return s.real() == 1.0 && s.imag() == 0.0 && !m.is_conjugated();
}

template <class T>
py::array block_copy(const DenseMatrix<T>& m, const char* dtype) {
    const uint64_t rows = m.rows(), cols = m.cols();
    py::array out = new_array(rows, cols, dtype);
    if (rows == 0 || cols == 0) return out;
    const T* src = m.data();
    auto* dst = static_cast<T*>(out.mutable_data());
    const uint64_t stride = m.get_cols();
    if (stride == cols) {
        std::memcpy(dst, src, rows * cols * sizeof(T));
    } else {
        for (uint64_t i = 0; i < rows; ++i) std::memcpy(dst + i * cols, src + i * stride, cols * sizeof(T));
    }
    return out;
}

}  // namespace

void unpack_bit_rows(const uint64_t* words, uint64_t row_words, uint64_t rows, uint64_t cols, uint8_t* out) {
    const uint64_t whole_words = cols / 64;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t* row = words + i * row_words;
        uint8_t* dst = out + i * cols;
        for (uint64_t w = 0; w < whole_words; ++w, dst += 64) {
            const uint64_t word = row[w];
            for (unsigned b = 0; b < 64; ++b) dst[b] = static_cast<uint8_t>((word >> b) & 1u);
        }
        const uint64_t tail = cols % 64;
        if (tail == 0) continue;
        const uint64_t word = row[whole_words];
        for (uint64_t b = 0; b < tail; ++b) dst[b] = static_cast<uint8_t>((word >> b) & 1u);
    }
}

py::array matrix_to_numpy_generic(const MatrixBase& matrix) {
    ensure_numpy_export_allowed(matrix);
    const uint64_t rows = matrix.rows(), cols = matrix.cols();
    const DataType type = matrix.get_data_type();
    if (type == DataType::ComplexFloat16 || type == DataType::ComplexFloat32) return complex64_values(matrix);
    if (type == DataType::ComplexFloat64) {
        return export_elements<std::complex<double>>(
            rows, cols, "complex128", [&](uint64_t i, uint64_t j) { return matrix.get_element_as_complex(i, j); });
    }
    // Half elements leave as their binary16 bits, unscaled.
    if (const auto* half = dynamic_cast<const DenseMatrix<float16_t>*>(&matrix)) {
        return export_elements<uint16_t>(rows, cols, "float16",
                                         [&](uint64_t i, uint64_t j) { return half->get(i, j).bits; });
    }
    if (dynamic_cast<const DenseMatrix<float>*>(&matrix) != nullptr) {
        return export_elements<float>(rows, cols, "float32", [&](uint64_t i, uint64_t j) {
            return static_cast<float>(matrix.get_element_as_double(i, j));
        });
    }
    py::object out;
    if (try_stored_values<int32_t>(matrix, "int32", out) || try_stored_values<int64_t>(matrix, "int64", out) ||
        try_stored_values<int8_t>(matrix, "int8", out) || try_stored_values<int16_t>(matrix, "int16", out) ||
        try_stored_values<uint8_t>(matrix, "uint8", out) || try_stored_values<uint16_t>(matrix, "uint16", out) ||
        try_stored_values<uint32_t>(matrix, "uint32", out) || try_stored_values<uint64_t>(matrix, "uint64", out) ||
        try_stored_values<bool>(matrix, "bool", out)) {
        return py::array(out);
    }
    if (const auto* triangular_bits = dynamic_cast<const TriangularMatrix<bool>*>(&matrix)) {
        return export_elements<bool>(rows, cols, "bool",
                                     [&](uint64_t i, uint64_t j) { return triangular_bits->get(i, j); });
    }
    return export_elements<double>(rows, cols, "float64",
                                   [&](uint64_t i, uint64_t j) { return matrix.get_element_as_double(i, j); });
}

py::object to_numpy_fast_impl(const MatrixBase& matrix, bool allow_huge) {
    if (!allow_huge) ensure_numpy_export_allowed(matrix);
    const uint64_t rows = matrix.rows(), cols = matrix.cols();
    switch (matrix.get_data_type()) {
        case DataType::Float64: {
            const auto* dense = dynamic_cast<const DenseMatrix<double>*>(&matrix);
            if (dense == nullptr) return py::none();
            if (plain_window(matrix) && unscaled(matrix)) return block_copy(*dense, "float64");
            return export_elements<double>(rows, cols, "float64",
                                           [&](uint64_t i, uint64_t j) { return matrix.get_element_as_double(i, j); });
        }
        case DataType::Int32: {
            const auto* dense = dynamic_cast<const DenseMatrix<int32_t>*>(&matrix);
            if (dense == nullptr) return py::none();
            if (plain_window(matrix) && unscaled(matrix)) return block_copy(*dense, "int32");
            return stored_values(*dense, "int32");
        }
        case DataType::ComplexFloat64: {
            const auto* dense = dynamic_cast<const DenseMatrix<std::complex<double>>*>(&matrix);
            if (dense != nullptr && plain_window(matrix) && unscaled(matrix)) return block_copy(*dense, "complex128");
            return export_elements<std::complex<double>>(
                rows, cols, "complex128", [&](uint64_t i, uint64_t j) { return matrix.get_element_as_complex(i, j); });
        }
        case DataType::Bit: {
            const auto* bits = dynamic_cast<const DenseMatrix<bool>*>(&matrix);
            if (bits == nullptr) return py::none();
            if (!plain_window(matrix)) return stored_values(*bits, "bool");
            py::array out = new_array(rows, cols, "bool");
            if (rows != 0 && cols != 0) {
                unpack_bit_rows(bits->data(), bits->stride_words(), rows, cols,
                                static_cast<uint8_t*>(out.mutable_data()));
            }
            return out;
        }
        default: return py::none();
    }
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
