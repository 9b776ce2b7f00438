#include "bindings/common/buffer_protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings/common/export_guard.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/lazy_scalar.hpp"
#include "quorvane/element_types.hpp"
#include "quorvane/views.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

constexpr uint64_t kMaxSsize = static_cast<uint64_t>(INT64_MAX);

int refuse(Py_buffer* view, PyObject* type, const char* message) {
    if (view != nullptr) view->obj = nullptr;
    PyErr_SetString(type, message);
    return -1;
}

// Whether a 2-D layout is contiguous in C or Fortran order; extents of 0 or 1 impose nothing.
bool c_contiguous(uint64_t rows, uint64_t cols, const Py_ssize_t strides[2], uint64_t item) {
    if (rows == 0 || cols == 0) return true;
    return (cols == 1 || static_cast<uint64_t>(strides[1]) == item) &&
           (rows == 1 || static_cast<uint64_t>(strides[0]) == cols * item);
}
bool f_contiguous(uint64_t rows, uint64_t cols, const Py_ssize_t strides[2], uint64_t item) {
    if (rows == 0 || cols == 0) return true;
    return (rows == 1 || static_cast<uint64_t>(strides[0]) == item) &&
           (cols == 1 || static_cast<uint64_t>(strides[1]) == rows * item);
}

// A consumer that asks for contiguity, or that takes no strides (and so reads the bytes in C
// order), must not get a window whose extent covers elements outside it.
bool layout_meets_request(int flags, uint64_t rows, uint64_t cols, const Py_ssize_t strides[2], uint64_t item) {
    const bool c = c_contiguous(rows, cols, strides, item);
    const bool f = f_contiguous(rows, cols, strides, item);
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c) return false;
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f) return false;
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c && !f) return false;
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c) return false;
    return true;
}

// The tail every dense export shares, once the class's own checks passed: pin the storage,
// hang the block on the view and fill it. The block, with its pin, exists before the view takes
// its reference to the exporter, so a failure here leaves nothing to undo.
template <DenseElement T, class PinView>
int fill_pinned_view(PyObject* exporter, Py_buffer* view, int flags, int ndim, const Py_ssize_t shape[2],
                     const Py_ssize_t strides[2], uint64_t len, const PinView& pin_view) {
    BufferShapeStrides* block = nullptr;
    void* data = nullptr;
    try {
        StorageView pinned = pin_view();
        block = new BufferShapeStrides{{shape[0], shape[1]}, {strides[0], strides[1]}, std::move(pinned.pin)};
        data = pinned.first<T>();
    } catch (const std::bad_alloc&) {
        delete block;
        view->obj = nullptr;
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception& e) {
        delete block;
        return refuse(view, PyExc_RuntimeError, e.what());
    }
    if (PyBuffer_FillInfo(view, exporter, data, static_cast<Py_ssize_t>(len), 0, flags) != 0) {
        delete block;
        view->obj = nullptr;
        return -1;
    }
    view->internal = block;
    // A consumer that asks for no shape gets what the filler gave: one dimension of len bytes
    // (item size 1, format "B" if asked), the only form a view without a shape can describe.
    // Its bytes are the elements in C order: the layout check refused any other.
    if ((flags & PyBUF_ND) != PyBUF_ND) return 0;
    view->itemsize = static_cast<Py_ssize_t>(sizeof(T));
    view->ndim = ndim;
    // The table's formats are string literals, so their views end in a null byte.
    view->format =
        (flags & PyBUF_FORMAT) ? const_cast<char*>(find_element_info(element_data_type_v<T>)->buffer_format.data()) : nullptr;
    view->shape = block->shape;
    view->strides = block->strides;
    return 0;
}

template <DenseElement T>
int dense_matrix_getbuffer(PyObject* exporter, Py_buffer* view, int flags) {
    if (view == nullptr) return refuse(view, PyExc_BufferError, "NULL view in getbuffer");
    const DenseMatrix<T>* matrix = nullptr;
    try {
        matrix = &py::cast<const DenseMatrix<T>&>(py::handle(exporter));
        ensure_numpy_export_allowed(*matrix);
    } catch (const std::exception& e) {
        // The cast error of an instance that was never constructed included.
        return refuse(view, PyExc_RuntimeError, e.what());
    }
    // Judged on the layout before the storage is touched.
    const StorageView layout = dense_layout_of(*matrix, matrix->get_cols());
    if (!layout.unscaled())
        return refuse(view, PyExc_BufferError, "Buffer export requires scalar==1 and not conjugated");
    if (matrix->has_view_offset())
        return refuse(view, PyExc_BufferError, "Buffer export requires a contiguous base view");

    const uint64_t rows = layout.rows, cols = layout.cols;
    if (rows > kMaxSsize || cols > kMaxSsize)
        return refuse(view, PyExc_OverflowError, "Matrix too large for Python buffer protocol");
    constexpr uint64_t item = sizeof(T);
    // The strides of a storage view are non-negative element counts, one of them 1.
    const auto row_stride = static_cast<uint64_t>(layout.row_stride), col_stride = static_cast<uint64_t>(layout.col_stride);
    const uint64_t stored_cols = std::max(row_stride, col_stride);
    if (stored_cols != 0 && UINT64_MAX / stored_cols < item)
        return refuse(view, PyExc_OverflowError, "Stride overflow in Python buffer protocol");
    if (stored_cols * item > kMaxSsize)
        return refuse(view, PyExc_OverflowError, "Stride too large for Python buffer protocol");
    const uint64_t stride0 = row_stride * item, stride1 = col_stride * item;

    uint64_t len = 0;
    if (rows != 0 && cols != 0) {
        uint64_t a = 0, b = 0, sum = 0;
        if (__builtin_mul_overflow(rows - 1, stride0, &a) || __builtin_mul_overflow(cols - 1, stride1, &b) ||
            __builtin_add_overflow(a, b, &sum) || __builtin_add_overflow(sum, item, &len))
            return refuse(view, PyExc_OverflowError, "Buffer size overflow in Python buffer protocol");
        if (len > kMaxSsize) return refuse(view, PyExc_OverflowError, "Buffer too large for Python buffer protocol");
    }
    const Py_ssize_t strides[2] = {static_cast<Py_ssize_t>(stride0), static_cast<Py_ssize_t>(stride1)};
    if (!layout_meets_request(flags, rows, cols, strides, item))
        return refuse(view, PyExc_BufferError, "Buffer export of this view is not contiguous in the requested order");

    const Py_ssize_t shape[2] = {static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)};
    return fill_pinned_view<T>(exporter, view, flags, 2, shape, strides, len, [matrix] { return view_of(*matrix); });
}

// A vector leaves whole: a column as (n,), a row as (1, n), packed either way, so every
// contiguity request is met.
template <DenseElement T>
int dense_vector_getbuffer(PyObject* exporter, Py_buffer* view, int flags) {
    if (view == nullptr) return refuse(view, PyExc_BufferError, "NULL view in getbuffer");
    const DenseVector<T>* vector = nullptr;
    try {
        vector = &py::cast<const DenseVector<T>&>(py::handle(exporter));
        ensure_numpy_export_allowed(*vector);
    } catch (const std::exception& e) {
        return refuse(view, PyExc_RuntimeError, e.what());
    }
    if (!detail::is_unit_scalar(vector->get_scalar()) || vector->is_conjugated())
        return refuse(view, PyExc_BufferError, "Buffer export requires scalar==1 and not conjugated");
    const uint64_t n = vector->size();
    constexpr uint64_t item = sizeof(T);
    if (n > kMaxSsize) return refuse(view, PyExc_OverflowError, "Vector too large for Python buffer protocol");
    uint64_t len = 0;
    if (__builtin_mul_overflow(n, item, &len) || len > kMaxSsize)
        return refuse(view, PyExc_OverflowError, "Buffer too large for Python buffer protocol");
    const auto count = static_cast<Py_ssize_t>(n), bytes = static_cast<Py_ssize_t>(len);
    const bool row = vector->is_transposed();
    const Py_ssize_t shape[2] = {row ? 1 : count, count};
    const Py_ssize_t strides[2] = {row ? bytes : static_cast<Py_ssize_t>(item), static_cast<Py_ssize_t>(item)};
    return fill_pinned_view<T>(exporter, view, flags, row ? 2 : 1, shape, strides, len, [vector] { return view_of(*vector); });
}

// Binds `function` to `type` under a slot's name, as the slot wrapper CPython itself makes for a
// buffer type (bytearray's is the model: its descriptor carries the slot's record).
void add_buffer_slot_wrapper(PyTypeObject* type, const char* name, void* function) {
    auto* bytearray_type = reinterpret_cast<PyObject*>(&PyByteArray_Type);
    py::object model = py::reinterpret_steal<py::object>(PyObject_GetAttrString(bytearray_type, name));
    if (!model) throw py::error_already_set();
    if (!Py_IS_TYPE(model.ptr(), &PyWrapperDescr_Type))
        throw std::runtime_error(std::string("bytearray.") + name + " is not a slot wrapper");
    auto* slot = reinterpret_cast<PyWrapperDescrObject*>(model.ptr())->d_base;
    py::object wrapper = py::reinterpret_steal<py::object>(PyDescr_NewWrapper(type, slot, function));
    if (!wrapper || PyDict_SetItemString(type->tp_dict, name, wrapper.ptr()) != 0) throw py::error_already_set();
}

// The buffer slot is set after pybind11 made the class ready, so the class's dictionary lacks
// the `__buffer__` and `__release_buffer__` entries CPython would have added; a Python subclass
// takes its buffer slot from those entries alone, and without them would export nothing.
void install_buffer_procs(PyTypeObject* type, PyBufferProcs* procs) {
    type->tp_as_buffer = procs;
    add_buffer_slot_wrapper(type, "__buffer__", reinterpret_cast<void*>(procs->bf_getbuffer));
    add_buffer_slot_wrapper(type, "__release_buffer__", reinterpret_cast<void*>(procs->bf_releasebuffer));
    PyType_Modified(type);
}

template <DenseElement T>
PyBufferProcs dense_matrix_buffer_procs{&dense_matrix_getbuffer<T>, &release_dense_buffer};

template <DenseElement T>
void install_dense_matrix_buffer() {
    install_buffer_procs(reinterpret_cast<PyTypeObject*>(py::type::of<DenseMatrix<T>>().ptr()),
                         &dense_matrix_buffer_procs<T>);
}

template <DenseElement T>
PyBufferProcs dense_vector_buffer_procs{&dense_vector_getbuffer<T>, &release_dense_buffer};

}  // namespace

void release_dense_buffer(PyObject*, Py_buffer* view) {
    delete static_cast<BufferShapeStrides*>(view->internal);
    view->internal = nullptr;
}

namespace matrix {

void install_dense_matrix_buffers() {
    [&]<class... Ts>(TypeList<Ts...>) { (install_dense_matrix_buffer<Ts>(), ...); }(DenseElementTypes{});
}

}  // namespace matrix

namespace vector {

void install_dense_vector_buffer(const py::handle& cls, DataType element) {
    visit_element_type(element, [&]<class T>(std::type_identity<T>) {
        if constexpr (DenseElement<T>)
            install_buffer_procs(reinterpret_cast<PyTypeObject*>(cls.ptr()), &dense_vector_buffer_procs<T>);
    });
}

}  // namespace vector

}  // namespace quorvane::bindings
