#pragma once
// One registration for the thirteen dense numeric classes, over the element type. The classes
// differ only in where some members fall in their order; those differences are decided here
// on the element type, so every dense class keeps one piece of code.
#include <pybind11/pybind11.h>

#include "bindings/matrix/classes/element_accessors.hpp"
#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "bindings/matrix/classes/matrix_registration.hpp"
#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "bindings/matrix/numpy/numpy_export.hpp"
#include "bindings/matrix/numpy/numpy_import.hpp"
#include "bindings/matrix/classes/storage_factories.hpp"
#include "bindings/matrix/classes/unary_members.hpp"
#include "bindings/matrix/linalg/matmul_bindings.hpp"
#include "bindings/matrix/linalg/eigen_methods.hpp"
#include "bindings/matrix/subscript/subscript_read.hpp"
#include "bindings/matrix/subscript/subscript_write.hpp"
#include "quorvane/dense_matrix.hpp"

namespace quorvane::bindings::matrix {

template <DenseElement T>
using DenseMatrixClass = MatrixClass<DenseMatrix<T>>;

template <DenseElement T>
DenseMatrixClass<T> bind_dense_matrix_class(py::module_& m, const char* name) {
    DenseMatrixClass<T> cls(m, name);
    def_init_from_size(cls);
    def_init_from_shape(cls);
    if constexpr (NumpyTypedElement<T>) def_init_from_numpy(cls);
    if constexpr (std::is_same_v<T, float16_t>) def_float16_init_from_numpy(cls);
    if constexpr (array_export_follows_constructors<T>) def_typed_array_export(cls);
    def_from_storage(cls);
    def_dense_get_set(cls);
    // The integer classes read their elements as Python ints; the others use MatrixBase's.
    if constexpr (IntegerElement<T>) def_dense_getitem(cls);
    // By class, fill and set_identity come before __setitem__ or after it.
    if constexpr (whole_matrix_writes_precede_setitem<T>) def_dense_whole_matrix_writes(cls);
    def_dense_setitem(cls);
    // Right after __setitem__: the float classes' inverses, then their solvers (before
    // set_identity); IntegerMatrix's invert; every integer class's complement.
    if constexpr (LapackElement<T>) {
        def_float_inverse_methods(cls);
        def_float_eigen_methods(cls);
    }
    if constexpr (std::is_same_v<T, int32_t>) def_integer_invert(cls);
    if constexpr (IntegerElement<T>) def_complement(cls);
    if constexpr (!whole_matrix_writes_precede_setitem<T>) def_dense_whole_matrix_writes(cls);
    if constexpr (ProductElement<T>) def_typed_matmul(cls);
    // Last member of every typed class but FloatMatrix: later members go above it.
    if constexpr (NumpyTypedElement<T> && !array_export_follows_constructors<T>) def_typed_array_export(cls);
    return cls;
}

}  // namespace quorvane::bindings::matrix
