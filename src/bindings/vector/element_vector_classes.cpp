// The fifteen vector classes of the element table and UnitVector. One template over the
// element type registers the fifteen; only Float16Vector's element access has bodies of its
// own. Each class's members, in order: __init__(n), __init__(array) (not on BitVector),
// _from_storage, get, set, __getitem__, __setitem__; the thirteen strided numeric classes then
// get their buffer slot.
#include <pybind11/complex.h>

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "bindings/matrix/classes/storage_factories.hpp"
#include "bindings/common/buffer_protocol.hpp"
#include "bindings/common/numpy_import_1d.hpp"
#include "bindings/matrix/numpy/numpy_import.hpp"
#include "bindings/vector/vector_registration.hpp"
#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/unit_vector.hpp"

namespace quorvane::bindings::vector {

namespace {

// Python names of the vector classes of the element table, in registration order.
struct VectorClassName {
    DataType element;
    const char* python_name;
};
constexpr std::array<VectorClassName, 15> kElementVectorClasses{{
    {DataType::Float64, "FloatVector"},
    {DataType::Float32, "Float32Vector"},
    {DataType::Float16, "Float16Vector"},
    {DataType::ComplexFloat16, "ComplexFloat16Vector"},
    {DataType::ComplexFloat32, "ComplexFloat32Vector"},
    {DataType::ComplexFloat64, "ComplexFloat64Vector"},
    {DataType::Int32, "IntegerVector"},
    {DataType::Int16, "Int16Vector"},
    {DataType::Int8, "Int8Vector"},
    {DataType::Int64, "Int64Vector"},
    {DataType::UInt8, "UInt8Vector"},
    {DataType::UInt16, "UInt16Vector"},
    {DataType::UInt32, "UInt32Vector"},
    {DataType::UInt64, "UInt64Vector"},
    {DataType::Bit, "BitVector"},
}};

// The library class that holds vectors of element type T.
template <class T>
struct VectorOf {
    using type = DenseVector<T>;
};
template <>
struct VectorOf<complex_float16_planes> {
    using type = ComplexFloat16Vector;
};

// The stored binary16 value widened exactly; a written value is rounded twice, double to
// float32 to binary16.
double float16_vector_get(const DenseVector<float16_t>& self, uint64_t i) { return static_cast<float>(self.get(i)); }
void float16_vector_set(DenseVector<float16_t>& self, uint64_t i, double value) { self.set(i, float16_t(value)); }

// get and __getitem__ read one way, set and __setitem__ write one way: raw stored values, no
// lazy scalar, no conjugation. Bit values take pybind11's bool conversion (None is false, a
// number counts by its truth value, a string is refused); the container refuses i >= n.
template <class Class>
void def_element_access(Class& cls) {
    using Vector = typename Class::type;
    if constexpr (std::is_same_v<Vector, DenseVector<float16_t>>) {
        cls.def("get", &float16_vector_get)
            .def("set", &float16_vector_set)
            .def("__getitem__", &float16_vector_get)
            .def("__setitem__", &float16_vector_set);
    } else {
        cls.def("get", &Vector::get)
            .def("set", &Vector::set)
            .def("__getitem__", &Vector::get)
            .def("__setitem__", &Vector::set);
    }
}

// Every import copies; the typed classes refuse any dtype but their own before the rank.
template <class T, class Class>
void def_vector_init_from_numpy(Class& cls) {
    if constexpr (matrix::NumpyTypedElement<T>) {
        matrix::def_typed_init_from_numpy(cls, "rank-1", &matrix::dense_vector_from_numpy_1d<T>);
    } else if constexpr (std::is_same_v<T, float16_t>) {
        cls.def(py::init([](const py::array& array) {
                    if (!matrix::is_float16_array(array))
                        throw py::type_error("Float16Vector(np_array): expected dtype float16 and rank-1");
                    return matrix::float16_vector_from_numpy_1d(array);
                }),
                py::arg("array"));
    } else if constexpr (std::is_same_v<T, complex_float16_planes>) {
        cls.def(py::init(&matrix::complex_half_vector_from_numpy), py::arg("array"));
    }
}

template <class T>
void bind_element_vector_class(py::module_& m, const char* name) {
    VectorClass<typename VectorOf<T>::type> cls(m, name);
    matrix::def_init_from_size(cls);
    def_vector_init_from_numpy<T>(cls);
    matrix::def_from_storage_by_length(cls);
    def_element_access(cls);
    if constexpr (DenseElement<T>) install_dense_vector_buffer(cls, element_data_type_v<T>);
}

}  // namespace

void bind_element_vector_classes(py::module_& m) {
    for (const VectorClassName& entry : kElementVectorClasses) {
        visit_element_type(entry.element, [&]<class T>(std::type_identity<T>) {
            bind_element_vector_class<T>(m, entry.python_name);
        });
    }
}

void bind_unit_vector_class(py::module_& m) {
    VectorClass<UnitVector> cls(m, "UnitVector");
    cls.def(py::init([](uint64_t n, uint64_t active_index) {
                return std::make_shared<UnitVector>(n, active_index, std::string());
            }),
            py::arg("n"), py::arg("active_index"))
        .def_static(
            "_from_storage",
            [](uint64_t n, uint64_t active_index, const std::string& backing_file, uint64_t offset, uint64_t seed,
               std::complex<double> scalar, bool is_transposed) {
                return std::make_shared<UnitVector>(n, active_index, backing_file, offset, seed, scalar,
                                                    is_transposed);
            },
            py::arg("n"), py::arg("active_index"), py::arg("backing_file"), py::arg("offset"), py::arg("seed"),
            py::arg("scalar"), py::arg("is_transposed"))
        .def_property_readonly("active_index", &UnitVector::get_active_index)
        // No element storage: reads are scaled, and there is nothing to write.
        .def("get", &UnitVector::get_element_as_double)
        .def("__getitem__", &UnitVector::get_element_as_double);
}

}  // namespace quorvane::bindings::vector
