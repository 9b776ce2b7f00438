// TriangularFloatMatrix, TriangularIntegerMatrix, SymmetricMatrix and AntiSymmetricMatrix,
// created in this order; AntiSymmetricMatrix is registered as a SymmetricMatrix.
#include <cstdint>

#include "bindings/matrix/classes/element_accessors.hpp"
#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "bindings/matrix/classes/storage_factories.hpp"
#include "bindings/matrix/classes/unary_members.hpp"
#include "bindings/matrix/subscript/subscript_write.hpp"

namespace quorvane::bindings::matrix {

void bind_triangular_symmetric_classes(py::module_& m) {
    // The two triangles take a size and a diagonal argument, and they reopen storage by one length
    // because their storage is square by structure.
    MatrixClass<TriangularMatrix<double>> triangular_float(m, "TriangularFloatMatrix");
    def_init_from_size_with_diagonal(triangular_float);
    def_from_storage_by_length(triangular_float);
    def_triangular_get_set(triangular_float);
    // Only the float triangle gets invert; no inverse member is bound for the integer triangle.
    def_invert(triangular_float);
    def_complement(triangular_float);
    def_element_key_setitem<TriangularMatrix<double>, double>(triangular_float);

    MatrixClass<TriangularMatrix<int32_t>> triangular_integer(m, "TriangularIntegerMatrix");
    def_init_from_size_with_diagonal(triangular_integer);
    def_from_storage_by_length(triangular_integer);
    def_triangular_get_set(triangular_integer);
    // Element-key __setitem__ takes int32 values here and double values above.
    def_element_key_setitem<TriangularMatrix<int32_t>, int32_t>(triangular_integer);
    def_complement(triangular_integer);

    MatrixClass<SymmetricMatrix<double>> symmetric(m, "SymmetricMatrix");
    def_init_from_size(symmetric);
    def_from_storage_by_length(symmetric);
    // Bound on SymmetricMatrix only; AntiSymmetricMatrix reaches it, and the get/set members,
    // through its Python base.
    symmetric.def("is_antisymmetric", &SymmetricMatrix<double>::is_antisymmetric);
    def_symmetric_get_set(symmetric);
    def_from_triangular(symmetric);

    // Must come after SymmetricMatrix: pybind11 needs a base class registered before a class that
    // names it as its base.
    MatrixClass<AntiSymmetricMatrix<double>, SymmetricMatrix<double>> antisymmetric(m, "AntiSymmetricMatrix");
    def_init_from_size(antisymmetric);
    def_from_storage_by_length(antisymmetric);
    // Attribute lookup finds this from_triangular before the one inherited from SymmetricMatrix,
    // so the call builds an AntiSymmetricMatrix.
    def_from_triangular(antisymmetric);
}

}  // namespace quorvane::bindings::matrix
