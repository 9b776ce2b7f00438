// DenseBitMatrix and TriangularBitMatrix over the core's bit containers, created in this order.
#include "bindings/matrix/bit_operators.hpp"
#include "bindings/matrix/classes/element_accessors.hpp"
#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "bindings/matrix/classes/storage_factories.hpp"
#include "bindings/matrix/classes/unary_members.hpp"
#include "bindings/matrix/subscript/subscript_read.hpp"
#include "bindings/matrix/subscript/subscript_write.hpp"
#include "quorvane/core/bit_containers.hpp"

namespace quorvane::bindings::matrix {

// Creates DenseBitMatrix and then TriangularBitMatrix, each with its calls in member order.
// pybind11 tries same-named overloads, such as the constructors, in the order they are added here.
void bind_bit_matrix_classes(py::module_& m) {
    MatrixClass<DenseMatrix<bool>> dense_bits(m, "DenseBitMatrix");
    def_init_from_size(dense_bits);
    def_init_from_shape(dense_bits);
    def_from_storage(dense_bits);
    def_dense_bit_accessors(dense_bits);
    def_dense_getitem(dense_bits);
    def_dense_setitem(dense_bits);
    def_random(dense_bits);
    def_complement(dense_bits);
    def_bit_matrix_operators(dense_bits);

    // The triangular class has only the one-size constructor and storage by length, with no (rows,
    // cols) form.
    MatrixClass<TriangularMatrix<bool>> triangular_bits(m, "TriangularBitMatrix");
    def_init_from_size(triangular_bits);
    def_from_storage_by_length(triangular_bits);
    def_triangular_bit_get_set(triangular_bits);
    def_triangular_bit_getitem(triangular_bits);
    def_triangular_bit_setitem(triangular_bits);
    def_random(triangular_bits);
    def_invert(triangular_bits);
    def_complement(triangular_bits);
    // The argument is taken by reference, so None or another class fails to load and pybind11
    // raises TypeError. The core's result is handed to Python through share as a new
    // TriangularBitMatrix, with an empty string passed to elementwise_multiply.
    triangular_bits.def(
        "elementwise_multiply",
        [](const TriangularMatrix<bool>& self, const TriangularMatrix<bool>& other) {
            return share(self.elementwise_multiply(other, std::string()));
        },
        py::arg("other"));
}

}  // namespace quorvane::bindings::matrix
