#pragma once
// The zero-copy buffer protocol of the dense numeric matrix and vector classes: one set of CPython buffer
// procedures per element type of the table, and the block every export hangs on its view.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::bindings {

// Owned by one exported view through its `internal` field and freed by release_dense_buffer.
// A view with a shape points it at `shape`, and its strides at `strides` (bytes). The pin keeps
// the exported bytes mapped while the consumer holds them: the exporting object may move to new
// storage (copy-on-write) or close its own while the view lives.
struct BufferShapeStrides {
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    core::RegionPin storage;
};

void release_dense_buffer(PyObject* exporter, Py_buffer* view);

namespace matrix {
// Points the buffer slot of each of the thirteen dense matrix classes at its procedures and
// tells the interpreter the type changed; once every matrix class exists.
void install_dense_matrix_buffers();
}  // namespace matrix

namespace vector {
// Points the buffer slot of the vector class `cls` at the procedures of its strided element
// type; the two planar or packed classes (complex half, bits) have none and are left alone.
void install_dense_vector_buffer(const pybind11::handle& cls, DataType element);
}  // namespace vector

}  // namespace quorvane::bindings
