// Test-only extension: the storage window of a matrix and whether two matrices share one
// storage, which Python cannot see otherwise. Import _quorvane first: the classes are
// registered there.
#include <pybind11/pybind11.h>

#include "quorvane/core/matrix_base.hpp"

namespace py = pybind11;
using quorvane::MatrixBase;

PYBIND11_MODULE(_quorvane_storageprobe, m) {
    // In storage orientation: (view rows, view cols, row offset, col offset, stored rows,
    // stored cols, transposed).
    m.def("window", [](const MatrixBase& matrix) {
        return py::make_tuple(matrix.logical_rows(), matrix.logical_cols(), matrix.row_offset(), matrix.col_offset(),
                              matrix.get_rows(), matrix.get_cols(), matrix.is_transposed());
    });
    m.def("shares_storage", [](const MatrixBase& a, const MatrixBase& b) {
        return a.has_mapper() && a.shared_mapper() == b.shared_mapper();
    });
}
