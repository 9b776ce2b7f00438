// Test-only extension: the one-dimensional NumPy conversions before the vector classes exist
// in Python, and the element-wise bit matrix build that asarray's packing must equal. Import
// _quorvane first: the matrix classes the results reach Python as are registered there.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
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

// A copy of rows x cols stored items from `data`.
template <class T>
py::array_t<T> stored(const T* data, uint64_t rows, uint64_t cols) {
    py::array_t<T> out({rows, cols});
    if (rows * cols != 0) std::memcpy(out.mutable_data(), data, rows * cols * sizeof(T));
    return out;
}

}  // namespace

namespace {

using quorvane::float16_t;

// Stored half-precision bit patterns: a Float16Matrix's buffer, or a complex one's two planes.
py::object half_bits(quorvane::MatrixBase& m) {
    const uint64_t rows = m.get_rows(), cols = m.get_cols();
    if (auto* half = dynamic_cast<quorvane::DenseMatrix<float16_t>*>(&m))
        return stored(reinterpret_cast<const uint16_t*>(half->data()), rows, cols);
    auto& complex_half = dynamic_cast<quorvane::ComplexFloat16Matrix&>(m);
    return py::make_tuple(stored(reinterpret_cast<const uint16_t*>(complex_half.real_data()), rows, cols),
                          stored(reinterpret_cast<const uint16_t*>(complex_half.imag_data()), rows, cols));
}

// Bit (i, j) of a rank-2 bool array through the bit matrix's own set: the element-wise build
// that the packing of asarray and matrix conversions must equal.
std::shared_ptr<quorvane::MatrixBase> bit_matrix_elements(const py::array& array) {
    const qm::Grid2d grid(array, 1);
    auto matrix = std::make_shared<quorvane::DenseMatrix<bool>>(grid.rows, grid.cols, std::string());
    const auto* base = static_cast<const std::byte*>(grid.source.ptr);
    for (uint64_t i = 0; i < grid.rows; ++i)
        for (uint64_t j = 0; j < grid.cols; ++j)
            matrix->set(i, j, base[static_cast<int64_t>(i) * grid.row_stride + static_cast<int64_t>(j) * grid.col_stride] !=
                                  std::byte{0});
    return matrix;
}

// Every stored word of a bit matrix, one row of words per stored row.
py::array_t<uint64_t> bit_words(quorvane::DenseMatrix<bool>& m) {
    return stored(m.data(), m.get_rows(), m.stride_words());
}

}  // namespace

PYBIND11_MODULE(_quorvane_convertprobe, m) {
    m.def("vector_from_numpy", [](const py::array& a) { return describe(qm::vector_from_numpy(a)); });
    m.def("vector_operand", [](const py::array& a) { return describe(qm::vector_operand_from_numpy(a)); });
    m.def("asarray_vector", [](const py::array& a) { return describe(qm::vector_for_asarray(a)); });
    m.def("row_matrix", [](const py::array& a) { return qm::row_matrix_from_numpy_1d(a); });
    m.def("bit_matrix_elements", &bit_matrix_elements);
    m.def("half_bits", &half_bits);
    m.def("bit_words", &bit_words);
}
