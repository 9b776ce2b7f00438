// Test-only extension: hands library matrices made in C++ to Python as MatrixBase pointers,
// so the tests can see which registered class each dynamic type arrives as. Import
// _quorvane first: the classes are registered there.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/dense_matrix.hpp"

namespace py = pybind11;
using quorvane::DenseMatrix;
using quorvane::MatrixBase;
using quorvane::bindings::matrix::share;

PYBIND11_MODULE(_quorvane_matrixprobe, m) {
    // The transposition view of a rows x cols int32 matrix holding 0, 1, 2, ... row by row.
    m.def("counting_int32_transposed", [](uint64_t rows, uint64_t cols) {
        DenseMatrix<int32_t> source(rows, cols);
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) source.set(i, j, static_cast<int32_t>(i * cols + j));
        return share(source.transpose(""));
    });
    // A copy with storage of its own, typed only as a MatrixBase on the way out.
    m.def("clone", [](const MatrixBase& matrix) {
        std::unique_ptr<MatrixBase> copy(dynamic_cast<MatrixBase*>(matrix.clone().release()));
        if (!copy) throw std::logic_error("clone of a matrix is not a matrix");
        return share(std::move(copy));
    });
}
