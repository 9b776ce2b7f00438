// bind_math_ops: the documented module functions registered last. Each name already exists
// (norm from the runtime controls, cholesky from bind_matrix_classes, or is new), and is
// defined as its sibling so that the overload joins that function.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/common/holders.hpp"
#include "module/bindings.hpp"
#include "quorvane/core/reductions.hpp"
#include "quorvane/core/solvers.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {
const std::string kNoHint;

py::object existing(py::module_& m, const char* name) { return py::getattr(m, name, py::none()); }
}  // namespace

void bind_math_ops(py::module_& m) {
    m.def("norm", [](const MatrixBase& x) { return norm(x); }, py::arg("x"), py::sibling(existing(m, "norm")),
          "Compute the Frobenius norm of a matrix");
    m.def("norm", [](const VectorBase& x) { return norm(x); }, py::arg("x"), py::sibling(existing(m, "norm")),
          "Compute the L2 norm of a vector");
    m.def("cholesky", [](const MatrixBase& a) { return share(cholesky(a, kNoHint)); }, py::arg("a"),
          py::sibling(existing(m, "cholesky")), "Compute Cholesky decomposition");
    m.def("qr", [](const MatrixBase& a) { return share_all(qr(a, kNoHint)); }, py::arg("a"),
          py::sibling(existing(m, "qr")), "Compute QR decomposition");
    m.def("lu", [](const MatrixBase& a) { return share_all(lu(a, kNoHint)); }, py::arg("a"),
          py::sibling(existing(m, "lu")), "Compute LU decomposition");
    m.def("svd", [](const MatrixBase& a) { return share_all(svd(a, kNoHint)); }, py::arg("a"),
          py::sibling(existing(m, "svd")), "Compute SVD decomposition");
    m.def("solve", [](const MatrixBase& a, const MatrixBase& b) { return share(solve(a, b, kNoHint)); }, py::arg("a"),
          py::arg("b"), py::sibling(existing(m, "solve")), "Solve linear system AX=B");
}

}  // namespace quorvane::bindings
