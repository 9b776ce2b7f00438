// DiagonalMatrix and IdentityMatrix, created in this order.
#include "bindings/matrix/classes/element_accessors.hpp"
#include "bindings/matrix/classes/identity_sizing.hpp"
#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "bindings/matrix/classes/storage_factories.hpp"
#include "bindings/matrix/subscript/subscript_write.hpp"

namespace quorvane::bindings::matrix {

// DiagonalMatrix is built only by size or from storage by length, with no (rows, cols) form.
void bind_diagonal_identity_classes(py::module_& m) {
    MatrixClass<DiagonalMatrix<double>> diagonal(m, "DiagonalMatrix");
    def_init_from_size(diagonal);
    def_from_storage_by_length(diagonal);
    def_diagonal_accessors(diagonal);
    // Values assigned through __setitem__ are taken as double.
    def_element_key_setitem<DiagonalMatrix<double>, double>(diagonal);

    MatrixClass<IdentityMatrix<double>> identity(m, "IdentityMatrix");
    // This overload is added ahead of (n) and takes any object, so it answers every single
    // positional call. The (n) overload is reached only by the keyword n.
    def_init_from_object(identity);
    def_init_from_size(identity);
    def_init_from_shape(identity);
    def_from_storage(identity);
    // IdentityMatrix exposes only get here, with no set or fill.
    def_identity_get(identity);
}

}  // namespace quorvane::bindings::matrix
