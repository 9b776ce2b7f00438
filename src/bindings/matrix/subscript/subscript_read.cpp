#include "bindings/matrix/subscript/subscript_read.hpp"

#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "quorvane/dense_dispatch.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/selection.hpp"
#include "quorvane/views.hpp"

namespace quorvane::bindings::matrix {

namespace {

// The window of both unit-step components, over the source's mapper: the counts and offsets
// go back to storage orientation, and offsets add up over views of views.
template <class T>
std::shared_ptr<DenseMatrix<T>> make_window(const DenseMatrix<T>& source, const IndexSpec& row, const IndexSpec& col) {
    const bool transposed = source.is_transposed();
    const uint64_t rows = row.count(), cols = col.count();
    const uint64_t storage_row = transposed ? col.first() : row.first();
    const uint64_t storage_col = transposed ? row.first() : col.first();
    return std::make_shared<DenseMatrix<T>>(transposed ? cols : rows, transposed ? rows : cols, source.shared_mapper(),
                                            source.get_rows(), source.get_cols(), source.row_offset() + storage_row,
                                            source.col_offset() + storage_col, source.get_seed(), source.get_scalar(),
                                            transposed, source.is_conjugated(), source.is_temporary());
}

// Selected elements into a new packed matrix: a 1 x n row for a paired selection. The source is
// viewed after the result's storage exists, and read through the view's pin.
template <class T>
std::shared_ptr<DenseMatrix<T>> copy_selection(const DenseMatrix<T>& source, const IndexSpec& row,
                                               const IndexSpec& col) {
    const bool paired = row.is_array && col.is_array;
    const uint64_t pairs = paired ? paired_length(row, col) : 0;
    auto result = paired ? std::make_shared<DenseMatrix<T>>(1, pairs, std::string())
                         : std::make_shared<DenseMatrix<T>>(row.count(), col.count(), std::string());
    const StorageView from = view_of(source);
    const kernels::AxisSelection rows = row.selection(), cols = col.selection();
    if constexpr (std::is_same_v<T, bool>) {
        const auto selected = [&](uint64_t i, uint64_t j) {
            if (paired) return from.bit(rows.paired_position(j), cols.paired_position(j));
            return from.bit(rows.position(i), cols.position(j));
        };
        kernels::pack_bit_rows_from(result->rows(), result->cols(), selected, result->data(), result->stride_words());
    } else {
        const kernels::Strided<const T> src{from.first<const T>(), from.row_stride, from.col_stride};
        if (paired) {
            kernels::gather_pairs(src, rows, cols, pairs, result->data());
        } else {
            kernels::gather_rectangle(src, rows, cols,
                                      kernels::Strided<T>{result->data(), static_cast<int64_t>(col.count()), 1});
        }
    }
    // A copy keeps the source's lazy factor and conjugation; it is new storage, so nothing else.
    result->set_scalar(source.get_scalar());
    result->set_conjugated(source.is_conjugated());
    return result;
}

template <class T>
py::object element_to_python(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return py::bool_(value);
    } else if constexpr (std::is_same_v<T, float16_t>) {
        return py::float_(static_cast<float>(value));
    } else {
        return py::cast(value);
    }
}

}  // namespace

template <class T>
std::shared_ptr<DenseMatrix<T>> extract_submatrix(const DenseMatrix<T>& source, const IndexSpec& row,
                                                  const IndexSpec& col) {
    if constexpr (!std::is_same_v<T, bool>) {
        if (row.is_unit_stride() && col.is_unit_stride()) return make_window(source, row, col);
    }
    return copy_selection(source, row, col);
}

namespace {

// A new sub-matrix as a Python object. Its dynamic type is DenseMatrix<T> itself, so the class
// registered for it is looked up once, not on every read as py::cast's search by dynamic type
// does; the holder is handed over exactly as py::cast hands it.
template <class T>
py::object to_python(const std::shared_ptr<DenseMatrix<T>>& matrix) {
    static const py::detail::type_info* const registered = py::detail::get_type_info(typeid(DenseMatrix<T>));
    if (registered == nullptr) return py::cast(matrix);
    return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
        matrix.get(), py::return_value_policy::take_ownership, py::handle(), registered, nullptr, nullptr, &matrix));
}

// The read of a key parsed against the matrix's logical shape.
template <class T>
py::object dense_matrix_read(const DenseMatrix<T>& self, const MatrixKey& parsed) {
    if (parsed.names_element()) return element_to_python(self.get(parsed.row.index, parsed.col.index));
    return to_python(extract_submatrix(self, parsed.row, parsed.col));
}

// m[key] for every class that keeps MatrixBase.__getitem__: the mapping slot calls the same
// body directly, without the method lookup, argument tuple and overload walk of a method call.
// Explicit calls of __getitem__ and the classes that define their own still go through the
// registered method.
PyObject* matrix_subscript_slot(PyObject* self, PyObject* key) noexcept {
    try {
        // MatrixBase's record, looked up once (a caster made by type looks it up on every call).
        static const py::detail::type_info* const matrix_base = py::detail::get_type_info(typeid(MatrixBase), true);
        py::detail::type_caster_generic caster(matrix_base);
        if (!caster.load(self, false)) throw py::type_error("__getitem__ needs a matrix");
        if (caster.value == nullptr) throw py::reference_cast_error();
        return matrix_getitem(*static_cast<const MatrixBase*>(caster.value), key).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

}  // namespace

template <class T>
py::object dense_matrix_getitem(const DenseMatrix<T>& self, py::handle key) {
    return dense_matrix_read(self, parse_matrix_key(key, self.rows(), self.cols()));
}

py::object matrix_getitem(const MatrixBase& self, py::handle key) {
    const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
    if (parsed.names_element()) {
        const uint64_t i = parsed.row.index, j = parsed.col.index;
        if (is_complex(self.get_data_type())) return py::cast(self.get_element_as_complex(i, j));
        return py::float_(self.get_element_as_double(i, j));
    }
    py::object result;
    const auto read = [&]<class T>(const DenseMatrix<T>& dense) { result = dense_matrix_read<T>(dense, parsed); };
    if (visit_dense_matrix(self, read)) return result;
    PyErr_SetString(PyExc_NotImplementedError, "Slicing not supported for this matrix type yet");
    throw py::error_already_set();
}

double triangular_bit_matrix_getitem(const TriangularMatrix<bool>& self, py::handle key) {
    const MatrixKey parsed = parse_matrix_key(key, self.rows(), self.cols());
    if (!parsed.names_element()) throw py::type_error("Matrix indices must be integers (no slices) for this operation");
    return self.get(parsed.row.index, parsed.col.index) ? 1.0 : 0.0;
}

void def_matrix_getitem(MatrixBaseClass& cls) {
    cls.def("__getitem__", [](const MatrixBase& self, py::object key) { return matrix_getitem(self, key); });
    // After the method, whose assignment set the generic slot: the classes registered later
    // inherit this one, and a class that defines its own __getitem__ replaces it with the generic
    // slot again.
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_mapping->mp_subscript = matrix_subscript_slot;
}

void def_triangular_bit_getitem(MatrixClass<TriangularMatrix<bool>>& cls) {
    cls.def("__getitem__",
            [](const TriangularMatrix<bool>& self, py::object key) { return triangular_bit_matrix_getitem(self, key); });
}

#define QUORVANE_SUBSCRIPT_READ(code, T, ...)                                                               \
    template std::shared_ptr<DenseMatrix<T>> extract_submatrix<T>(const DenseMatrix<T>&, const IndexSpec&, \
                                                                  const IndexSpec&);                        \
    template py::object dense_matrix_getitem<T>(const DenseMatrix<T>&, py::handle);
QUORVANE_DENSE_ELEMENT_TYPES(QUORVANE_SUBSCRIPT_READ)
QUORVANE_SUBSCRIPT_READ(Bit, bool)
#undef QUORVANE_SUBSCRIPT_READ

}  // namespace quorvane::bindings::matrix
