#include "bindings/common/interruption.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

#include "quorvane/core/interruption.hpp"

namespace py = pybind11;

namespace quorvane::bindings {
namespace {

// The exception a signal handler raised during the current call on this thread (a strong
// reference), waiting to be raised when the core's OperationInterrupted reaches this layer.
thread_local PyObject* kept_exception = nullptr;

// Runs the pending signal handlers where the calling thread holds the interpreter lock, as
// between two bytecodes. A call that let the lock go (a large NumPy copy) is not asked: taking
// the lock back would run handler code in the middle of the copy, so the copy, short and
// bandwidth-bound, runs to its end and the handler runs once the lock is back.
bool python_signal_poll() noexcept {
    if (!PyGILState_Check()) return false;
    if (PyErr_CheckSignals() == 0) return false;
    PyObject* raised = PyErr_GetRaisedException();
    Py_XDECREF(std::exchange(kept_exception, raised));
    return true;
}

}  // namespace

void install_interruption() {
    core::set_interruption_poll(&python_signal_poll);
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const core::OperationInterrupted&) {
            if (PyObject* kept = std::exchange(kept_exception, nullptr)) {
                PyErr_SetRaisedException(kept);
            } else {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            }
        }
    });
}

}  // namespace quorvane::bindings
