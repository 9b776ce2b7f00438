// TriangularFloatMatrix, TriangularIntegerMatrix, SymmetricMatrix and AntiSymmetricMatrix,
// created in this order; AntiSymmetricMatrix is registered as a SymmetricMatrix.
#include <cstdint>

#include "bindings/matrix/matrix_constructors.hpp"

namespace quorvane::bindings::matrix {

// pybind11 needs a base class registered before any class that names it, so SymmetricMatrix must
// stay ahead of AntiSymmetricMatrix in this order.
void bind_triangular_symmetric_classes(py::module_& m) {
    MatrixClass<TriangularMatrix<double>> triangular_float(m, "TriangularFloatMatrix");
    def_init_from_size_with_diagonal(triangular_float);

    MatrixClass<TriangularMatrix<int32_t>> triangular_integer(m, "TriangularIntegerMatrix");
    def_init_from_size_with_diagonal(triangular_integer);

    MatrixClass<SymmetricMatrix<double>> symmetric(m, "SymmetricMatrix");
    def_init_from_size(symmetric);
    symmetric.def("is_antisymmetric", &SymmetricMatrix<double>::is_antisymmetric);

    // With SymmetricMatrix<double> named as base, Python finds is_antisymmetric and the other
    // SymmetricMatrix members on AntiSymmetricMatrix objects through inheritance, without binding
    // them again.
    MatrixClass<AntiSymmetricMatrix<double>, SymmetricMatrix<double>> antisymmetric(m, "AntiSymmetricMatrix");
    def_init_from_size(antisymmetric);
}

}  // namespace quorvane::bindings::matrix
