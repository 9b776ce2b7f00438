#include "bindings/common/operand_keep_alive.hpp"

#include <vector>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/operator_rules.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/expression/holder.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

// The Python classes of the library's bases, looked up once: the policy runs after every
// operator call, and a type check against them costs a pointer walk where a failed cast would
// search the other modules' registrations.
struct LibraryTypes {
    PyTypeObject* matrix;
    PyTypeObject* vector;
    PyTypeObject* lazy;
};

template <class Class>
PyTypeObject* registered_type() {
    return py::detail::get_type_info(typeid(Class), true)->type;
}

const LibraryTypes& library_types() {
    static const LibraryTypes types{registered_type<MatrixBase>(), registered_type<VectorBase>(),
                                    registered_type<MatrixExpressionWrapper>()};
    return types;
}

// The library object behind a matrix or vector argument or result; null for anything else
// (a number, an array, NotImplemented, a LazyMatrix).
const PersistentObject* stored_object(py::handle object) {
    const LibraryTypes& types = library_types();
    if (PyObject_TypeCheck(object.ptr(), types.matrix)) return &object.cast<const MatrixBase&>();
    if (PyObject_TypeCheck(object.ptr(), types.vector)) return &object.cast<const VectorBase&>();
    return nullptr;
}

bool is_lazy(py::handle object) { return PyObject_TypeCheck(object.ptr(), library_types().lazy) != 0; }

// What a view keeps alive: the object that owns the storage it reads. A view made from a view
// keeps the first one's owner, which the operand keeps alive, rather than the operand, so a loop
// of views (`x = x * 2` on an integer matrix) holds the owner and the last view, not one object
// per step.
py::handle storage_owner(py::handle operand, const PersistentObject& view) {
    if (!reinterpret_cast<py::detail::instance*>(operand.ptr())->has_patients) return operand;
    std::vector<PyObject*> kept;
    py::detail::with_internals([&](py::detail::internals& internals) {
        const auto found = internals.patients.find(operand.ptr());
        if (found != internals.patients.end()) kept = found->second;
    });
    for (PyObject* patient : kept) {
        const PersistentObject* owner = stored_object(patient);
        if (owner != nullptr && core::reads_storage_of(view, *owner)) return patient;
    }
    return operand;
}

}  // namespace

void keep_read_operands_alive(const py::detail::function_call& call, py::handle result) {
    if (!result) return;
    const bool lazy = is_lazy(result);
    const PersistentObject* stored = lazy ? nullptr : stored_object(result);
    if (!lazy && stored == nullptr) return;
    for (const py::handle operand : call.args) {
        const PersistentObject* source = stored_object(operand);
        if (lazy) {
            if (source != nullptr || is_lazy(operand)) py::detail::keep_alive_impl(result, operand);
        } else if (source != nullptr && core::reads_storage_of(*stored, *source)) {
            py::detail::keep_alive_impl(result, storage_owner(operand, *stored));
        }
    }
}

}  // namespace quorvane::bindings
