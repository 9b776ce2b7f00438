#include "bindings/matrix/numpy/numpy_export.hpp"

#include <cstdint>
#include <string>

#include "bindings/common/export_guard.hpp"
#include "quorvane/kernels/convert.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::matrix {

// The logical values leave as typed strided loops: stored values exactly when the view is
// unscaled (a 64-bit integer never passes through double), else each element as the element
// reads give it.
template <DenseElement T>
py::array parallel_export_to_numpy(const DenseMatrix<T>& matrix) {
    ensure_numpy_export_allowed(matrix);
    const uint64_t rows = matrix.rows(), cols = matrix.cols();
    py::array out = py::module_::import("numpy").attr("empty")(
        py::make_tuple(rows, cols), std::string(find_element_info(element_data_type_v<T>)->numpy_dtype));
    if (rows == 0 || cols == 0) return out;
    // Another thread may close the matrix, write it with copy-on-write or drop its last
    // reference while the lock is released: the view's pin keeps its bytes mapped until we end.
    const StorageView from = view_of(matrix);
    const kernels::Strided<T> to{static_cast<T*>(out.mutable_data()), static_cast<int64_t>(cols), 1};
    const bool parallel = copy_runs_parallel(rows * cols * sizeof(T));
    const auto copy = [&] {
        if (from.unscaled()) {
            copy_elements(from, outside_view(to.origin, from.dtype, rows, cols, to.row_stride, 1), parallel);
        } else {
            kernels::copy_scaled<T>({from.first<const T>(), from.row_stride, from.col_stride}, to, rows, cols,
                                    from.scalar, from.conjugated, parallel);
        }
    };
    if (parallel) {
        py::gil_scoped_release release;
        copy();
    } else {
        copy();
    }
    return out;
}

#define QUORVANE_NUMPY_EXPORT(code, T, ...) template py::array parallel_export_to_numpy<T>(const DenseMatrix<T>&);
QUORVANE_DENSE_ELEMENT_TYPES(QUORVANE_NUMPY_EXPORT)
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
