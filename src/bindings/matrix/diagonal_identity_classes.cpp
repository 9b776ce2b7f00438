// DiagonalMatrix and IdentityMatrix, created in this order.
#include "bindings/matrix/matrix_constructors.hpp"

namespace quorvane::bindings::matrix {

void bind_diagonal_identity_classes(py::module_& m) {
    MatrixClass<DiagonalMatrix<double>> diagonal(m, "DiagonalMatrix");
    def_init_from_size(diagonal);

    MatrixClass<IdentityMatrix<double>> identity(m, "IdentityMatrix");
    def_init_from_size(identity);
    def_init_from_shape(identity);
}

}  // namespace quorvane::bindings::matrix
