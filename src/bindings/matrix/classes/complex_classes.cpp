// ComplexFloat16Matrix (two half-precision planes), ComplexFloat32Matrix and
// ComplexFloat64Matrix, created in this order.
#include "bindings/matrix/classes/dense_matrix_class.hpp"
#include "bindings/matrix/classes/element_accessors.hpp"
#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "bindings/matrix/classes/storage_factories.hpp"
#include "bindings/matrix/subscript/subscript_write.hpp"

namespace quorvane::bindings::matrix {

// ComplexFloat16Matrix is a type of its own, not a DenseMatrix, so it is registered member by
// member here. The two wider complex classes reuse the shared dense registration.
void bind_complex_matrix_classes(py::module_& m) {
    MatrixClass<ComplexFloat16Matrix> complex_half(m, "ComplexFloat16Matrix");
    def_init_from_size(complex_half);
    def_init_from_shape(complex_half);
    // The half-complex class has its own NumPy constructor in place of the dense classes' typed
    // one.
    def_complex_half_init_from_numpy(complex_half);
    def_from_storage(complex_half);
    def_complex_half_accessors(complex_half);
    // Values assigned through __setitem__ are taken as std::complex<double>.
    def_element_key_setitem<ComplexFloat16Matrix, std::complex<double>>(complex_half);

    bind_dense_matrix_class<std::complex<float>>(m, "ComplexFloat32Matrix");
    bind_dense_matrix_class<std::complex<double>>(m, "ComplexFloat64Matrix");
}

}  // namespace quorvane::bindings::matrix
