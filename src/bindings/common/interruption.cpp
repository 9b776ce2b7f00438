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

// Needs the interpreter lock.
bool run_signal_handlers() noexcept {
    if (PyErr_CheckSignals() == 0) return false;
    PyObject* raised = PyErr_GetRaisedException();
    Py_XDECREF(std::exchange(kept_exception, raised));
    return true;
}

bool python_signal_poll() noexcept {
    if (PyGILState_Check()) return run_signal_handlers();
    // The lock is let go on this thread, by a call of ours around work on the pool (a large
    // NumPy copy). Taking it back for a moment is safe only on a thread Python knows, and not
    // while the interpreter is shutting down (a thread taking the lock then never returns).
    if (PyGILState_GetThisThreadState() == nullptr || Py_IsFinalizing()) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool stop = run_signal_handlers();
    PyGILState_Release(state);
    return stop;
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
