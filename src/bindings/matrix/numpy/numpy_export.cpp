#include "bindings/matrix/numpy/numpy_export.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bindings/common/export_guard.hpp"
#include "bindings/matrix/numpy/numpy_copy_kernels.hpp"
#include "quorvane/scalar_convert.hpp"

namespace quorvane::bindings::matrix {

namespace {

// Anything but the raw window of the storage: the lazy scalar, conjugation, transposition or
// an offset must be applied, so the values come through the matrix's element reads.
bool needs_element_reads(const MatrixBase& m) {
    const std::complex<double> s = m.get_scalar();
    return m.is_transposed() || m.row_offset() != 0 || m.col_offset() != 0 || m.is_conjugated() ||
           !(s.real() == 1.0) || !(s.imag() == 0.0);
}

// Serial, under the lock: out-of-range integer results follow scalar::from_double.
template <NumpyTypedElement T>
py::array_t<T> export_by_elements(const MatrixBase& m, uint64_t rows, uint64_t cols) {
    py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    auto view = out.template mutable_unchecked<2>();
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < cols; ++j) {
            if constexpr (ComplexElement<T>) {
                view(i, j) = scalar::from_complex_double<T>(m.get_element_as_complex(i, j));
            } else {
                view(i, j) = scalar::from_double<T>(m.get_element_as_double(i, j));
            }
        }
    }
    return out;
}

}  // namespace

template <NumpyTypedElement T>
py::array_t<T> parallel_export_to_numpy(const DenseMatrix<T>& matrix) {
    ensure_numpy_export_allowed(matrix);
    const uint64_t rows = matrix.rows(), cols = matrix.cols();
    if (needs_element_reads(matrix)) return export_by_elements<T>(matrix, rows, cols);

    auto out = py::module_::import("numpy").attr("empty")(py::make_tuple(rows, cols), py::dtype::of<T>())
                   .template cast<py::array_t<T>>();
    // Released only once the lock is ours again.
    const py::buffer_info target = out.request();
    const auto* src = reinterpret_cast<const std::byte*>(matrix.data());
    const uint64_t bytes = rows * cols * sizeof(T);
    if (bytes == 0) return out;
    // Storage rows are `stored columns` apart, so a window narrower than its storage exports
    // just its own columns.
    const numpy_copy::RowCopy row_copy{src, static_cast<int64_t>(matrix.get_cols() * sizeof(T)),
                                       static_cast<std::byte*>(target.ptr), target.strides[0], cols * sizeof(T)};
    if (bytes < numpy_copy::kParallelCopyBytes) {
        if (matrix.get_cols() == cols) {
            std::memcpy(target.ptr, src, bytes);
        } else {
            numpy_copy::run_indices(rows, false, row_copy);
        }
    } else {
        // Another thread may close the matrix, write it with copy-on-write or drop its last
        // reference while the lock is released: the pin keeps these bytes mapped until we end.
        const core::RegionPin pin = matrix.storage_pin();
        py::gil_scoped_release release;
        numpy_copy::run_indices(rows, true, row_copy);
    }
    return out;
}

#define QUORVANE_NUMPY_EXPORT(T) template py::array_t<T> parallel_export_to_numpy<T>(const DenseMatrix<T>&);
QUORVANE_NUMPY_EXPORT(int8_t)
QUORVANE_NUMPY_EXPORT(uint8_t)
QUORVANE_NUMPY_EXPORT(int16_t)
QUORVANE_NUMPY_EXPORT(uint16_t)
QUORVANE_NUMPY_EXPORT(int32_t)
QUORVANE_NUMPY_EXPORT(uint32_t)
QUORVANE_NUMPY_EXPORT(int64_t)
QUORVANE_NUMPY_EXPORT(uint64_t)
QUORVANE_NUMPY_EXPORT(float)
QUORVANE_NUMPY_EXPORT(double)
QUORVANE_NUMPY_EXPORT(std::complex<float>)
QUORVANE_NUMPY_EXPORT(std::complex<double>)
#undef QUORVANE_NUMPY_EXPORT

void def_numpy_export_limit_functions(py::module_& m) {
    // None means no limit; anything else must convert to a signed 64-bit integer (floats are
    // refused) before the old limit is replaced.
    m.def(
        "_set_numpy_export_max_bytes",
        [](const py::object& limit) {
            const int64_t value = limit.is_none() ? -1 : limit.cast<int64_t>();
            g_numpy_export_max_bytes.exchange(value);
        },
        py::arg("limit"));
    m.def("_get_numpy_export_max_bytes", [] { return g_numpy_export_max_bytes.load(); });
}

}  // namespace quorvane::bindings::matrix
