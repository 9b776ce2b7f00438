#include "bindings/matrix/numpy/numpy_export.hpp"

#include <cstdint>
#include <string>

#include "bindings/common/export_guard.hpp"
#include "quorvane/kernels/convert.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::matrix {

// A plain window (not transposed, no offsets, unscaled) is a row copy of stored bytes, on the
// pool without the interpreter lock from 1 MiB on. Any other view leaves on the calling thread
// with the lock held, whatever its size, as typed strided loops: stored values exactly when the
// view is unscaled (a 64-bit integer never passes through double), else each element as the
// element reads give it.
template <DenseElement T>
py::array parallel_export_to_numpy(const DenseMatrix<T>& matrix) {
    ensure_numpy_export_allowed(matrix);
    const uint64_t rows = matrix.rows(), cols = matrix.cols();
    py::array out = py::module_::import("numpy").attr("empty")(
        py::make_tuple(rows, cols), std::string(find_element_info(element_data_type_v<T>)->numpy_dtype));
    if (rows == 0 || cols == 0) return out;
    const StorageView from = view_of(matrix);
    const StorageView to = outside_view(out.mutable_data(), from.dtype, rows, cols, static_cast<int64_t>(cols), 1);
    const bool plain = from.unscaled() && !matrix.is_transposed() && matrix.row_offset() == 0 && matrix.col_offset() == 0;
    if (!plain) {
        if (from.unscaled()) {
            copy_elements(from, to, false);
        } else {
            kernels::copy_scaled<T>({from.first<const T>(), from.row_stride, from.col_stride},
                                    {to.first<T>(), to.row_stride, to.col_stride}, rows, cols, from.scalar,
                                    from.conjugated);
        }
    } else if (copy_runs_parallel(rows * cols * sizeof(T))) {
        // Another thread may close the matrix, write it with copy-on-write or drop its last
        // reference while the lock is released: the view's pin keeps its bytes mapped until we end.
        py::gil_scoped_release release;
        copy_elements(from, to, true);
    } else {
        copy_elements(from, to, false);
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
