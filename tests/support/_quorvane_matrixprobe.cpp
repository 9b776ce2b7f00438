// Test-only extension: hands a copy of any matrix to Python as a MatrixBase pointer, so the
// tests can see which registered class each dynamic type arrives as. Import _quorvane first:
// the classes are registered there.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/core/matrix_base.hpp"

namespace py = pybind11;
using quorvane::MatrixBase;
using quorvane::bindings::matrix::share;

PYBIND11_MODULE(_quorvane_matrixprobe, m) {
    // A copy with storage of its own, typed only as a MatrixBase on the way out.
    m.def("clone", [](const MatrixBase& matrix) {
        std::unique_ptr<MatrixBase> copy(dynamic_cast<MatrixBase*>(matrix.clone().release()));
        if (!copy) throw std::logic_error("clone of a matrix is not a matrix");
        return share(std::move(copy));
    });
}
