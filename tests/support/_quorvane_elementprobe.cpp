// Test-only extension: element reads and writes through the library's virtual element
// interface, for tests that must see every element of a matrix before the classes have
// element access of their own. Import _quorvane first: the classes are registered there.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "quorvane/core/matrix_base.hpp"

namespace py = pybind11;
using quorvane::MatrixBase;

PYBIND11_MODULE(_quorvane_elementprobe, m) {
    // Every logical element as a scaled complex, row by row.
    m.def("elements", [](const MatrixBase& matrix) {
        py::list rows;
        for (uint64_t i = 0; i < matrix.rows(); ++i) {
            py::list row;
            for (uint64_t j = 0; j < matrix.cols(); ++j) row.append(matrix.get_element_as_complex(i, j));
            rows.append(row);
        }
        return rows;
    });
    // A real value at logical (i, j), under the structure's own write rules.
    m.def("set", [](MatrixBase& matrix, uint64_t i, uint64_t j, double value) {
        matrix.set_element_as_double(i, j, value);
    });
}
