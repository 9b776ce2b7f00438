#pragma once
// eigh, eigvalsh, eig, eigvals of FloatMatrix and Float32Matrix: the DenseMatrix members make
// their results first (sized from the logical shape) and let the compute device fill them.
#include <string>

#include "bindings/matrix/classes/matrix_registration.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

template <LapackElement T>
void def_float_eigen_methods(MatrixClass<DenseMatrix<T>>& cls) {
    using M = DenseMatrix<T>;
    static const std::string no_hint;
    cls.def("eigh", [](const M& self) { return share_all(self.eigh(no_hint, no_hint)); })
        .def("eigvalsh", [](const M& self) { return share(self.eigvalsh(no_hint)); })
        .def("eig", [](const M& self) { return share_all(self.eig(no_hint, no_hint)); })
        .def("eigvals", [](const M& self) { return share(self.eigvals(no_hint)); });
}

}  // namespace quorvane::bindings::matrix
