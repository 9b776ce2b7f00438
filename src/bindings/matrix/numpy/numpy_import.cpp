#include "bindings/matrix/numpy/numpy_import.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "quorvane/core/memory_governor.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::matrix {

template <DenseElement T>
std::shared_ptr<DenseMatrix<T>> dense_matrix_from_numpy_2d(const py::array& array) {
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
    py::array normalised;
    if (source.strides[0] % size != 0 || source.strides[1] % size != 0) {
        normalised = py::array::ensure(array, py::array::c_style);
        if (!normalised) throw py::error_already_set();
        source = normalised.request();
    }

    auto matrix = std::make_shared<DenseMatrix<T>>(rows, cols, std::string());
    const StorageView from = outside_view(source.ptr, element_data_type_v<T>, rows, cols, source.strides[0] / size,
                                          source.strides[1] / size);
    // The new matrix is ours alone until we return; the view's pin still ties its bytes to
    // the copy, as for every copy that runs without the lock.
    const StorageView to = view_of(*matrix);
    if (!copy_runs_parallel(bytes)) {
        copy_elements(from, to, false);
    } else {
        py::gil_scoped_release release;
        copy_elements(from, to, true);
    }
    return matrix;
}

#define QUORVANE_NUMPY_IMPORT(code, T, ...) \
    template std::shared_ptr<DenseMatrix<T>> dense_matrix_from_numpy_2d<T>(const py::array&);
QUORVANE_DENSE_ELEMENT_TYPES(QUORVANE_NUMPY_IMPORT)
#undef QUORVANE_NUMPY_IMPORT

}  // namespace quorvane::bindings::matrix
