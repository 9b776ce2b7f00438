// VectorBase.__array__: any vector copied into a new NumPy array by the core's VectorValues.
// The table of the export: float64 and complex vectors leave their logical values (lazy scalar
// and conjugation applied), the other strided element types and bits their stored values;
// complex half vectors leave complex64 and unit vectors float64, both logical. The copy runs on
// the calling thread with the interpreter lock held, so no other Python thread writes the vector
// in the middle of it.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/common/export_guard.hpp"
#include "bindings/vector/vector_registration.hpp"
#include "quorvane/core/vector_ops.hpp"
#include "quorvane/element_types.hpp"

namespace quorvane::bindings::vector {

namespace {

using core::VectorValues;

// numpy.empty lets NumPy refuse sizes it cannot allocate with its own error. A row vector
// leaves as (1, n); either shape is one packed run of n elements.
py::array new_vector_array(const VectorBase& v, std::string_view dtype) {
    const py::tuple shape = v.is_transposed() ? py::make_tuple(uint64_t{1}, v.size()) : py::make_tuple(v.size());
    return py::module_::import("numpy").attr("empty")(shape, std::string(dtype)).cast<py::array>();
}

struct ExportForm {
    DataType type;
    VectorValues::Values values;
};

ExportForm export_form(const VectorBase& v) {
    const DataType type = v.get_data_type();
    const bool stored = v.get_matrix_type() == MatrixType::Dense;
    if (stored && type == DataType::Bit) return {type, VectorValues::Values::Stored};
    if (stored && storage_element_bytes(type) != 0)
        return {type, type == DataType::Float64 || is_complex(type) ? VectorValues::Values::Logical
                                                                    : VectorValues::Values::Stored};
    return {is_complex(type) ? DataType::ComplexFloat32 : DataType::Float64, VectorValues::Values::Logical};
}

}  // namespace

py::array vector_to_numpy(const VectorBase& vector, const py::object&, const py::object&) {
    ensure_numpy_export_allowed(vector);
    const ExportForm form = export_form(vector);
    const VectorValues values(vector, form.type, form.values);  // refuses a closed vector before the array exists
    py::array out = new_vector_array(vector, find_element_info(form.type)->numpy_dtype);
    values.read_into(out.mutable_data());
    return out;
}

void def_array_export(VectorBaseClass& cls) {
    cls.def("__array__", &vector_to_numpy, py::arg("dtype") = py::none(), py::arg("copy") = py::none());
}

}  // namespace quorvane::bindings::vector
