// Test-only extension: windows over a float64 matrix's storage with view offsets, which Python
// cannot make yet. Import _quorvane first: the classes are registered there.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/dense_matrix.hpp"

namespace py = pybind11;
using quorvane::DenseMatrix;

PYBIND11_MODULE(_quorvane_viewprobe, m) {
    // The view_rows x view_cols window at (row_offset, col_offset) of the stored matrix, sharing
    // its storage and keeping its scalar and flags.
    m.def("window", [](const DenseMatrix<double>& source, uint64_t view_rows, uint64_t view_cols, uint64_t row_offset,
                       uint64_t col_offset) {
        if (row_offset + view_rows > source.get_rows() || col_offset + view_cols > source.get_cols())
            throw std::out_of_range("window outside the stored matrix");
        return std::make_shared<DenseMatrix<double>>(view_rows, view_cols, source.shared_mapper(), source.get_rows(),
                                                     source.get_cols(), row_offset, col_offset, source.get_seed(),
                                                     source.get_scalar(), source.is_transposed(),
                                                     source.is_conjugated(), source.is_temporary());
    });
}
