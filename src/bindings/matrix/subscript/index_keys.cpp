#include "bindings/matrix/subscript/index_keys.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quorvane::bindings::matrix {

namespace {

constexpr const char* kOutOfBounds = "Index out of bounds";

// i wrapped once against n in unsigned arithmetic, so it stays exact for every axis length and
// for the most negative 64-bit value.
uint64_t wrap_index(int64_t i, uint64_t n) {
    if (i >= 0) {
        if (static_cast<uint64_t>(i) >= n) throw py::index_error(kOutOfBounds);
        return static_cast<uint64_t>(i);
    }
    const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(i);
    if (magnitude > n) throw py::index_error(kOutOfBounds);
    return n - magnitude;
}

IndexSpec whole_axis(uint64_t n) {
    IndexSpec selection;
    selection.length = n;
    return selection;
}

IndexSpec scalar_component(py::handle component, uint64_t n) {
    // Past the 64-bit range the binding layer's integer conversion fails (RuntimeError).
    IndexSpec selection;
    selection.is_scalar = true;
    selection.index = wrap_index(py::cast<int64_t>(component), n);
    selection.length = 1;
    return selection;
}

IndexSpec slice_component(py::handle component, uint64_t n) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(component.ptr(), &start, &stop, &step) < 0) {
        PyErr_Clear();
        throw py::value_error("Invalid slice");
    }
    // Only a dense axis is ever sliced, and dense storage cannot pass this length; the clamp
    // keeps a huge identity's axis a valid length for the interpreter.
    const auto axis = static_cast<Py_ssize_t>(std::min<uint64_t>(n, std::numeric_limits<Py_ssize_t>::max()));
    const Py_ssize_t length = PySlice_AdjustIndices(axis, &start, &stop, step);
    IndexSpec selection;
    selection.start = start;
    selection.step = step;
    selection.length = static_cast<uint64_t>(length);
    return selection;
}

bool has_bool_dtype(const py::array& array) {
    return py::detail::npy_api::get().PyArray_EquivTypes_(array.dtype().ptr(), py::dtype::of<bool>().ptr());
}

IndexSpec mask_component(py::handle component, uint64_t n) {
    auto mask = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(component);
    if (!mask) throw py::type_error("Boolean index array must be 1D bool");
    const py::buffer_info info = mask.request();
    if (info.ndim != 1) throw py::type_error("Boolean index array must be 1D");
    if (static_cast<uint64_t>(info.shape[0]) != n) throw py::index_error("Boolean index length must match dimension length");
    IndexSpec selection;
    selection.is_array = true;
    selection.indices.reserve(n);
    const auto* flags = static_cast<const bool*>(info.ptr);
    for (uint64_t k = 0; k < n; ++k)
        if (flags[k]) selection.indices.push_back(k);
    selection.length = selection.indices.size();
    return selection;
}

IndexSpec index_array_component(py::handle component, uint64_t n) {
    // Forced casting: float arrays truncate toward zero, as NumPy's unsafe cast does.
    auto positions = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(component);
    if (!positions) throw py::type_error("Advanced index arrays must be integer or boolean");
    const py::buffer_info info = positions.request();
    if (info.ndim != 1) throw py::type_error("Advanced index array must be 1D");
    const auto count = static_cast<uint64_t>(info.shape[0]);
    IndexSpec selection;
    selection.is_array = true;
    selection.indices.reserve(count);
    const auto* values = static_cast<const int64_t*>(info.ptr);
    for (uint64_t k = 0; k < count; ++k) selection.indices.push_back(wrap_index(values[k], n));
    selection.length = count;
    return selection;
}

}  // namespace

IndexSpec normalize_axis_index(py::handle component, uint64_t n) {
    // bool and every other int subclass count as integers; NumPy's integer scalars do not.
    if (PyLong_Check(component.ptr())) return scalar_component(component, n);
    if (PySlice_Check(component.ptr())) return slice_component(component, n);
    if (component.ptr() == Py_Ellipsis) return whole_axis(n);
    if (component.is_none())
        throw py::value_error("newaxis/None would create >2D result; not supported (matrices/vectors only)");
    if (!py::isinstance<py::array>(component)) throw py::type_error("Matrix indices must be integers or slices");
    if (has_bool_dtype(py::reinterpret_borrow<py::array>(component))) return mask_component(component, n);
    return index_array_component(component, n);
}

MatrixKey parse_matrix_key(py::handle key, uint64_t rows, uint64_t cols) {
    if (key.ptr() == Py_Ellipsis) return {whole_axis(rows), whole_axis(cols)};
    const bool is_tuple = PyTuple_Check(key.ptr());
    if (!is_tuple && !PyList_Check(key.ptr())) throw py::type_error("Matrix indices must be provided as [row, col]");
    // A tuple's items are read borrowed: it cannot change while the caller holds it. A list
    // can (a component's __index__ may edit it), so its items are held while they are read.
    const auto item = [&](Py_ssize_t k) -> py::object {
        if (is_tuple) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(key.ptr(), k));
        return py::reinterpret_borrow<py::sequence>(key)[static_cast<size_t>(k)];
    };
    const Py_ssize_t size = is_tuple ? PyTuple_GET_SIZE(key.ptr()) : PyList_GET_SIZE(key.ptr());
    if (size == 1) {
        if (item(0).ptr() != Py_Ellipsis) throw py::type_error("Matrix indices must be (row, col)");
        return {whole_axis(rows), whole_axis(cols)};
    }
    if (size != 2) throw py::type_error("Matrix indices must be 2D (row, col) for matrices/vectors");
    MatrixKey parsed;
    if (is_tuple) {
        parsed.row = normalize_axis_index(PyTuple_GET_ITEM(key.ptr(), 0), rows);
        parsed.col = normalize_axis_index(PyTuple_GET_ITEM(key.ptr(), 1), cols);
    } else {
        parsed.row = normalize_axis_index(item(0), rows);
        parsed.col = normalize_axis_index(item(1), cols);
    }
    return parsed;
}

uint64_t paired_length(const IndexSpec& row, const IndexSpec& col) {
    const uint64_t a = row.count(), b = col.count();
    if (a == b) return a;
    if (a == 1) return b;
    if (b == 1) return a;
    throw py::value_error("Row and column index arrays must have the same length or be broadcastable (length 1)");
}

}  // namespace quorvane::bindings::matrix
