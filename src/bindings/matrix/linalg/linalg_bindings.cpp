// The solver module functions of bind_matrix_classes: each passes its arguments to the core
// with the empty result-file hint and shares what comes back.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/compute_device.hpp"
#include "quorvane/core/solvers.hpp"
#include "quorvane/triangular_matrix.hpp"

namespace quorvane::bindings::matrix {

namespace {
using Matrix = std::shared_ptr<MatrixBase>;
const std::string kNoHint;

// None would arrive as an empty holder in pybind11's conversion pass: refused as no match.
py::arg matrix_arg(const char* name) { return py::arg(name).none(false); }
}  // namespace

void def_linalg_functions(py::module_& m) {
    m.def("cholesky", [](const Matrix& a) { return share(cholesky(*a, kNoHint)); }, matrix_arg("a"));
    m.def("eig", [](const Matrix& a) { return share_all(eig(*a, kNoHint)); }, matrix_arg("a"));
    m.def("eigvals", [](const Matrix& a) { return share(eigvals(*a, kNoHint)); }, matrix_arg("a"));
    m.def("eigh", [](const Matrix& a) { return share_all(eigh(*a, kNoHint)); }, matrix_arg("a"));
    m.def("eigvalsh", [](const Matrix& a) { return share(eigvalsh(*a, kNoHint)); }, matrix_arg("a"));
    m.def(
        "eigvals_arnoldi",
        [](const Matrix& a, int32_t k, int32_t krylov, double tol) {
            try {
                return share(eigvals_arnoldi(*a, k, krylov, tol, kNoHint));
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
        },
        matrix_arg("a"), py::arg("k"), py::arg("m"), py::arg("tol") = 1e-06);
    m.def("eigvals_skew", [](const Matrix& a, int32_t k) { return share(eigvals_skew(*a, k, kNoHint)); },
          matrix_arg("a"), py::arg("k"));
    m.def("eig_skew", [](const Matrix& a, int32_t k) { return share_all(eig_skew(*a, k, kNoHint)); }, matrix_arg("a"),
          py::arg("k"));
    // The one matrix argument that None reaches: refused with a message of its own.
    m.def(
        "compute_k_matrix",
        [](const std::shared_ptr<TriangularMatrix<bool>>& c, double a, int32_t num_threads) {
            if (!c) throw std::invalid_argument("C must not be None");
            return share(core::ComputeContext::instance().compute_k_matrix(*c, a, kNoHint, num_threads));
        },
        py::arg("C"), py::arg("a"), py::arg("num_threads") = 0);
}

}  // namespace quorvane::bindings::matrix
