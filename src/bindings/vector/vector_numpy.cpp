// VectorBase.__array__: any vector copied into a new NumPy array on the calling thread, under
// the interpreter lock. The values are fixed by the element reads (scaled on the float64 and
// complex roads, stored elsewhere); a road whose scaling would change nothing copies the block.
#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/common/export_guard.hpp"
#include "bindings/vector/vector_registration.hpp"
#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/convert.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::vector {

namespace {

// numpy.empty lets NumPy refuse sizes it cannot allocate with its own error. A row vector
// leaves as (1, n); either shape is one packed run of n elements.
py::array new_vector_array(const VectorBase& v, std::string_view dtype) {
    const py::tuple shape = v.is_transposed() ? py::make_tuple(uint64_t{1}, v.size()) : py::make_tuple(v.size());
    return py::module_::import("numpy").attr("empty")(shape, std::string(dtype)).cast<py::array>();
}

// One road per storage, by the table of the export. The view (and so the check that the storage
// is open) comes before the array: a refused export allocates nothing. The float64 and complex
// roads leave the element reads' values (complex float parts rounded back to float); an
// unscaled view reads its stored values there too, so every road but a scaled one is a block.
template <class T>
py::array dense_vector_to_numpy(const DenseVector<T>& v) {
    const StorageView from = view_of(v);
    py::array out = new_vector_array(v, find_element_info(from.dtype)->numpy_dtype);
    if (from.cols == 0) return out;
    const auto packed = static_cast<int64_t>(from.cols);
    constexpr bool scaled_road = std::is_same_v<T, double> || ComplexElement<T>;
    if (scaled_road && !from.unscaled()) {
        kernels::copy_scaled<T>({from.first<const T>(), from.row_stride, 1}, {static_cast<T*>(out.mutable_data()), packed, 1},
                                1, from.cols, from.scalar, from.conjugated, false);
    } else {
        copy_elements(from, outside_view(out.mutable_data(), from.dtype, 1, from.cols, packed, 1), false);
    }
    return out;
}

// Bits unpacked a word at a time into bool bytes, stored values whatever the scalar.
py::array bit_vector_to_numpy(const DenseVector<bool>& v) {
    const uint64_t* words = v.data();
    const core::RegionPin pin = v.storage_pin();
    py::array out = new_vector_array(v, "bool");
    if (v.size() != 0) kernels::unpack_bit_rows(words, 0, 1, v.size(), static_cast<uint8_t*>(out.mutable_data()));
    return out;
}

}  // namespace

py::array vector_to_numpy(const VectorBase& vector, const py::object&, const py::object&) {
    ensure_numpy_export_allowed(vector);
    const uint64_t n = vector.size();
    py::object out;
    visit_element_type(vector.get_data_type(), [&]<class T>(std::type_identity<T>) {
        if constexpr (DenseElement<T>) {
            if (const auto* dense = dynamic_cast<const DenseVector<T>*>(&vector)) out = dense_vector_to_numpy(*dense);
        } else if constexpr (std::is_same_v<T, bool>) {
            if (const auto* bits = dynamic_cast<const DenseVector<bool>*>(&vector)) out = bit_vector_to_numpy(*bits);
        }
    });
    if (out) return py::array(out);
    // Storage without a stride (complex half planes) or none at all (unit vectors): one element
    // read each.
    const DataType type = vector.get_data_type();
    if (type == DataType::ComplexFloat16 || type == DataType::ComplexFloat32) {
        const core::RegionPin pin = vector.storage_pin();  // refuses a closed vector before the array exists
        py::array result = new_vector_array(vector, "complex64");
        kernels::generate_packed(1, n, static_cast<std::complex<float>*>(result.mutable_data()), [&](uint64_t, uint64_t i) {
            return scalar::from_complex_double<std::complex<float>>(vector.get_element_as_complex(i));
        });
        return result;
    }
    py::array result = new_vector_array(vector, "float64");
    kernels::generate_packed(1, n, static_cast<double*>(result.mutable_data()),
                             [&](uint64_t, uint64_t i) { return vector.get_element_as_double(i); });
    return result;
}

void def_array_export(VectorBaseClass& cls) {
    cls.def("__array__", &vector_to_numpy, py::arg("dtype") = py::none(), py::arg("copy") = py::none());
}

}  // namespace quorvane::bindings::vector
