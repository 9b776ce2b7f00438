#include "bindings/matrix/numpy/numpy_import.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/matrix/numpy/numpy_copy_kernels.hpp"
#include "quorvane/core/memory_governor.hpp"

namespace quorvane::bindings::matrix {

template <NumpyTypedElement T>
std::shared_ptr<DenseMatrix<T>> dense_matrix_from_numpy_2d(const py::array_t<T, py::array::forcecast>& array) {
    constexpr int64_t size = sizeof(T);
    // Held until the copy ends: NumPy cannot resize or free the array's memory meanwhile. Its
    // release needs the interpreter lock, which every path has again by the time it runs.
    py::buffer_info source = array.request();
    if (source.ndim != 2) throw py::value_error("Number of dimensions must be 2");
    const auto rows = static_cast<uint64_t>(source.shape[0]);
    const auto cols = static_cast<uint64_t>(source.shape[1]);
    // A broadcast view's logical size can be far beyond its memory; NumPy keeps it within a
    // signed 64-bit byte count, and anything larger would be too large for any RAM anyway.
    uint64_t bytes;
    if (__builtin_mul_overflow(rows, cols, &bytes) || __builtin_mul_overflow(bytes, sizeof(T), &bytes))
        bytes = UINT64_MAX;
    if (!core::MemoryGovernor::instance().should_use_direct_path(bytes))
        throw std::runtime_error("Import rejected by MemoryGovernor: Matrix too large for available RAM.");

    // A field of a structured array has strides that are no whole number of elements; NumPy's
    // own conversion gives a contiguous copy whose elements are then addressed exactly.
    py::array_t<T, py::array::c_style | py::array::forcecast> normalised;
    if (source.strides[0] % size != 0 || source.strides[1] % size != 0) {
        normalised = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
        if (!normalised) throw py::error_already_set();
        source = normalised.request();
    }

    auto matrix = std::make_shared<DenseMatrix<T>>(rows, cols, std::string());
    const numpy_copy::StridedLayout<sizeof(T)> layout{
        static_cast<const numpy_copy::ElementBytes<sizeof(T)>*>(source.ptr), source.strides[0] / size,
        source.strides[1] / size, reinterpret_cast<numpy_copy::ElementBytes<sizeof(T)>*>(matrix->data()), rows,
        cols};
    if (bytes < numpy_copy::kParallelCopyBytes) {
        numpy_copy::copy_strided_to_packed(layout, false);
    } else {
        // The new matrix is ours alone until we return; the pin still ties its bytes to this
        // copy, as for every copy that runs without the lock.
        const core::RegionPin pin = matrix->storage_pin();
        py::gil_scoped_release release;
        numpy_copy::copy_strided_to_packed(layout, true);
    }
    return matrix;
}

#define QUORVANE_NUMPY_IMPORT(T) \
    template std::shared_ptr<DenseMatrix<T>> dense_matrix_from_numpy_2d<T>(const py::array_t<T, py::array::forcecast>&);
QUORVANE_NUMPY_IMPORT(int8_t)
QUORVANE_NUMPY_IMPORT(uint8_t)
QUORVANE_NUMPY_IMPORT(int16_t)
QUORVANE_NUMPY_IMPORT(uint16_t)
QUORVANE_NUMPY_IMPORT(int32_t)
QUORVANE_NUMPY_IMPORT(uint32_t)
QUORVANE_NUMPY_IMPORT(int64_t)
QUORVANE_NUMPY_IMPORT(uint64_t)
QUORVANE_NUMPY_IMPORT(float)
QUORVANE_NUMPY_IMPORT(double)
QUORVANE_NUMPY_IMPORT(std::complex<float>)
QUORVANE_NUMPY_IMPORT(std::complex<double>)
#undef QUORVANE_NUMPY_IMPORT

}  // namespace quorvane::bindings::matrix
