#pragma once
// The zero-copy buffer protocol of the dense numeric classes: one table of CPython buffer
// procedures shared by matrices (entries 0 to 12) and dense vectors (entries 13 to 25), and the
// block every export hangs on its view.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "quorvane/core/memory_mapper.hpp"

namespace quorvane::bindings {

// Owned by one exported view through its `internal` field and freed by release_dense_buffer.
// The view's shape points at `shape`, its strides at `strides` (bytes). The pin keeps the
// exported bytes mapped while the consumer holds them: the exporting object may move to new
// storage (copy-on-write) or close its own while the view lives.
struct BufferShapeStrides {
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    core::RegionPin storage;
};

void release_dense_buffer(PyObject* exporter, Py_buffer* view);

inline constexpr std::size_t kDenseBufferEntries = 26;
inline constexpr std::size_t kDenseMatrixBufferEntries = 13;
extern PyBufferProcs dense_buffer_procs[kDenseBufferEntries];

// Points the class's buffer slot at table entry `entry` and tells the interpreter the type
// changed, so cached slot lookups are dropped.
void install_dense_buffer_entry(pybind11::handle cls, std::size_t entry);

namespace matrix {
// Entries 3 to 12 go on their classes once every matrix class exists (0 to 2 are installed as
// FloatMatrix, Float32Matrix and Float16Matrix are created).
void install_late_dense_matrix_buffer_entries(pybind11::module_& m);
}  // namespace matrix

}  // namespace quorvane::bindings
