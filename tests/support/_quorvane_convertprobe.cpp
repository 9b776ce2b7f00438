// Test-only extension: the one-dimensional NumPy conversions the module runs inside its calls
// (a matrix times a rank-1 array, a vector operator's array operand, asarray, a rank-1 matrix
// operand), called directly so that a test sees the vector or row each one makes and its own
// refusals. Import _quorvane first: the matrix classes the results reach Python as are
// registered there.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "bindings/common/numpy_import_1d.hpp"
#include "module/name_tables.hpp"

namespace py = pybind11;
namespace qm = quorvane::bindings::matrix;

namespace {

// (element type name, every element as a complex, the raw bits of a half-precision vector or None).
py::tuple describe(const std::shared_ptr<quorvane::VectorBase>& vector) {
    py::list values;
    for (uint64_t i = 0; i < vector->size(); ++i) values.append(vector->get_element_as_complex(i));
    py::object bits = py::none();
    if (const auto* half = dynamic_cast<const quorvane::DenseVector<quorvane::float16_t>*>(vector.get())) {
        py::list patterns;
        for (uint64_t i = 0; i < half->size(); ++i) patterns.append(half->data()[i].bits);
        bits = patterns;
    }
    return py::make_tuple(quorvane::bindings::dtype_name(vector->get_data_type()), values, bits);
}

}  // namespace

PYBIND11_MODULE(_quorvane_convertprobe, m) {
    m.def("vector_from_numpy", [](const py::array& a) { return describe(qm::vector_from_numpy(a)); });
    m.def("vector_operand", [](const py::array& a) { return describe(qm::vector_operand_from_numpy(a)); });
    m.def("asarray_vector", [](const py::array& a) { return describe(qm::vector_for_asarray(a)); });
    m.def("row_matrix", [](const py::array& a) { return qm::row_matrix_from_numpy_1d(a); });
}
