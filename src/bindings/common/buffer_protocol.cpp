#include "bindings/common/buffer_protocol.hpp"

#include <complex>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "bindings/common/export_guard.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/float16.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

constexpr uint64_t kMaxSsize = static_cast<uint64_t>(INT64_MAX);

template <class T>
const char* dense_matrix_buffer_format() {
    if constexpr (std::is_same_v<T, float16_t>) {
        return "e";
    } else {
        static const std::string fmt = [] {
            if constexpr (std::is_same_v<T, std::complex<float>>) return std::string("Zf");
            else if constexpr (std::is_same_v<T, std::complex<double>>) return std::string("Zd");
            else return py::format_descriptor<T>::format();
        }();
        return fmt.c_str();
    }
}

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

template <class T>
int dense_matrix_getbuffer(PyObject* exporter, Py_buffer* view, int flags) {
    if (view == nullptr) return refuse(view, PyExc_BufferError, "NULL view in getbuffer");
    const DenseMatrix<T>* matrix = nullptr;
    try {
        matrix = &py::cast<const DenseMatrix<T>&>(py::handle(exporter));
        ensure_numpy_export_allowed(*matrix);
    } catch (const std::exception& e) {
        return refuse(view, PyExc_RuntimeError, e.what());
    }
    const std::complex<double> scalar = matrix->get_scalar();
    if (!(scalar.real() == 1.0 && scalar.imag() == 0.0) || matrix->is_conjugated())
        return refuse(view, PyExc_BufferError, "Buffer export requires scalar==1 and not conjugated");
    if (matrix->row_offset() != 0 || matrix->col_offset() != 0)
        return refuse(view, PyExc_BufferError, "Buffer export requires a contiguous base view");

    const uint64_t rows = matrix->rows(), cols = matrix->cols();
    if (rows > kMaxSsize || cols > kMaxSsize)
        return refuse(view, PyExc_OverflowError, "Matrix too large for Python buffer protocol");
    constexpr uint64_t item = sizeof(T);
    const uint64_t stored_cols = matrix->get_cols();
    if (stored_cols != 0 && UINT64_MAX / stored_cols < item)
        return refuse(view, PyExc_OverflowError, "Stride overflow in Python buffer protocol");
    const uint64_t row_stride = stored_cols * item;
    if (row_stride > kMaxSsize) return refuse(view, PyExc_OverflowError, "Stride too large for Python buffer protocol");
    const bool transposed = matrix->is_transposed();
    const uint64_t stride0 = transposed ? item : row_stride, stride1 = transposed ? row_stride : item;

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

    // The block, with its pin, exists before the view takes its reference to the exporter, so a
    // failure here leaves nothing to undo.
    BufferShapeStrides* block = nullptr;
    void* data = nullptr;
    try {
        const MemoryMapper& mapper = matrix->require_mapper();
        block = new BufferShapeStrides{{static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)},
                                       {strides[0], strides[1]},
                                       mapper.pin()};
        data = const_cast<void*>(static_cast<const void*>(mapper.get_data()));
    } catch (const std::bad_alloc&) {
        delete block;
        if (view != nullptr) view->obj = nullptr;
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
    view->itemsize = static_cast<Py_ssize_t>(item);
    view->ndim = 2;
    view->suboffsets = nullptr;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(dense_matrix_buffer_format<T>()) : nullptr;
    view->shape = (flags & PyBUF_ND) ? block->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) ? block->strides : nullptr;
    return 0;
}

}  // namespace

void release_dense_buffer(PyObject*, Py_buffer* view) {
    delete static_cast<BufferShapeStrides*>(view->internal);
    view->internal = nullptr;
}

// The vector half gets its getbuffer procedures with the dense vector classes; an entry
// without one exports nothing.
PyBufferProcs dense_buffer_procs[kDenseBufferEntries] = {
    {&dense_matrix_getbuffer<double>, &release_dense_buffer},
    {&dense_matrix_getbuffer<float>, &release_dense_buffer},
    {&dense_matrix_getbuffer<float16_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<std::complex<float>>, &release_dense_buffer},
    {&dense_matrix_getbuffer<std::complex<double>>, &release_dense_buffer},
    {&dense_matrix_getbuffer<int8_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<int16_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<int32_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<int64_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<uint8_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<uint16_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<uint32_t>, &release_dense_buffer},
    {&dense_matrix_getbuffer<uint64_t>, &release_dense_buffer},
    {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer},
    {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer},
    {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer},
    {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer}, {nullptr, &release_dense_buffer},
    {nullptr, &release_dense_buffer},
};

void install_dense_buffer_entry(py::handle cls, std::size_t entry) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_as_buffer = &dense_buffer_procs[entry];
    PyType_Modified(type);
}

namespace matrix {

void install_late_dense_matrix_buffer_entries(py::module_& m) {
    static constexpr const char* kClasses[] = {"ComplexFloat32Matrix", "ComplexFloat64Matrix", "Int8Matrix",
                                               "Int16Matrix",          "IntegerMatrix",        "Int64Matrix",
                                               "UInt8Matrix",          "UInt16Matrix",         "UInt32Matrix",
                                               "UInt64Matrix"};
    std::size_t entry = 3;
    for (const char* name : kClasses) install_dense_buffer_entry(m.attr(name), entry++);
}

}  // namespace matrix

}  // namespace quorvane::bindings
