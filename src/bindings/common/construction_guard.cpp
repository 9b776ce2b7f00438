#include "bindings/common/construction_guard.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

constexpr const char* kNeverConstructed =
    "this object was made by __new__ without __init__ and holds nothing; use the class's constructor or factories";

// A Python subclass's `__new__`, pybind11's shared base `__new__` and copy's reconstruction all
// make an instance whose C++ value does not exist. pybind11 allocates that value, uninitialised,
// the first time a member loads the instance by reference; our classes' values come only from
// their constructors, so the allocation refuses instead, for every member, operator and module
// function at once. `__init__` never loads a value and still constructs such an instance.
void* refuse_unconstructed_value(size_t /*bytes*/) { throw py::type_error(kNeverConstructed); }

// The other load of such an instance, by its std::shared_ptr holder, fails in pybind11 with
// this cast error: every object of ours that has a value has its holder.
constexpr std::string_view kHolderlessLoad = "Unable to cast from non-held to held instance";

void translate_holderless_load(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const py::cast_error& e) {
        if (!std::string_view(e.what()).starts_with(kHolderlessLoad)) throw;
        PyErr_SetString(PyExc_TypeError, kNeverConstructed);
    }
}

// Reached only by an explicit `__new__` call on one of our classes, or through the slot of a
// Python subclass (whose construction continues with the base's real `tp_new`).
PyObject* new_for_subclasses(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) < 1 || !PyType_Check(PyTuple_GET_ITEM(args, 0))) {
        PyErr_SetString(PyExc_TypeError, "__new__ needs a type as its first argument");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(args, 0));
    // A class with two of our classes among its bases (two matrices, a matrix and a LazyMatrix)
    // would need two C++ values in one object, and pybind11's lookup of the one base throws for
    // it: such a class is refused at its first construction (refusing the class statement would
    // take an `__init_subclass__`, a member our classes do not have).
    const std::vector<py::detail::type_info*>& bases = py::detail::all_type_info(type);
    if (bases.empty()) {
        PyErr_Format(PyExc_TypeError, "%s is not a subtype of a Quorvane class", type->tp_name);
        return nullptr;
    }
    if (bases.size() > 1) {
        PyErr_Format(PyExc_TypeError,
                     "%s derives from more than one Quorvane class (%s and %s); a class can extend only one",
                     type->tp_name, bases[0]->type->tp_name, bases[1]->type->tp_name);
        return nullptr;
    }
    const py::detail::type_info* info = bases.front();
    if (info->type != type) {
        py::tuple rest(PyTuple_GET_SIZE(args) - 1);
        for (Py_ssize_t k = 1; k < PyTuple_GET_SIZE(args); ++k)
            rest[k - 1] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, k));
        return info->type->tp_new(type, rest.ptr(), kwargs);
    }
    PyErr_Format(PyExc_TypeError, "%s.__new__ cannot make an object on its own; use the class's constructor or factories",
                 type->tp_name);
    return nullptr;
}

// A C entry point: nothing may be thrown through it.
PyObject* refuse_bare_new(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    try {
        return new_for_subclasses(args, kwargs);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyMethodDef g_refuse_bare_new{"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_bare_new)),
                              METH_VARARGS | METH_KEYWORDS, "Refuses to make an instance without its constructor."};

// Dropping an object drops what it keeps alive (an eager result keeps its operands), each inside
// the previous one's deallocation: the last result of `for _ in range(10**6): x = x + 1` would
// free a million objects in nested C calls and overflow the stack. Past a fixed depth a
// deallocation waits in a list that the outermost one drains, as CPython's own containers do
// with their trashcan. The interpreter lock serialises deallocations, so plain statics suffice.
constexpr int kNestedDeallocations = 64;
destructor g_instance_dealloc = nullptr;
int g_dealloc_depth = 0;

std::vector<PyObject*>& waiting_deallocations() {
    static auto* waiting = new std::vector<PyObject*>();  // never destroyed: deallocations run at exit
    return *waiting;
}

// A waiting object has no references left, yet Python code runs before its turn comes (weakref
// callbacks, `__del__`, a collection, all while the list drains), and two tables could still hand
// it out: the cyclic collector, which would free it a second time, and pybind11's registry of
// instances by C++ address, through which a member returning an existing C++ object (an
// accelerator) would give the dying object back to Python. It leaves both before it waits, as
// CPython's trashcan untracks what it defers; its deallocation later finds it in neither, which
// is where it would have left them anyway. Weak references already read a dead referent as gone.
void detach_before_waiting(PyObject* self) {
    if (PyObject_GC_IsTracked(self)) PyObject_GC_UnTrack(self);
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    for (py::detail::value_and_holder& value : py::detail::values_and_holders(instance)) {
        if (!value || !value.instance_registered()) continue;
        py::detail::deregister_instance(instance, value.value_ptr(), value.type);
        value.set_instance_registered(false);
    }
}

void dealloc_without_deep_nesting(PyObject* self) {
    if (g_dealloc_depth >= kNestedDeallocations) {
        detach_before_waiting(self);
        waiting_deallocations().push_back(self);
        return;
    }
    ++g_dealloc_depth;
    g_instance_dealloc(self);
    if (g_dealloc_depth == 1) {
        std::vector<PyObject*>& waiting = waiting_deallocations();
        while (!waiting.empty()) {
            PyObject* next = waiting.back();
            waiting.pop_back();
            g_instance_dealloc(next);
        }
    }
    --g_dealloc_depth;
}

// Every class of the module shares pybind11's instance deallocation; Python subclasses reach it
// through their base's slot, so they are covered too.
void flatten_deallocation(PyTypeObject* type) {
    if (type->tp_dealloc == &dealloc_without_deep_nesting) return;
    if (g_instance_dealloc == nullptr) g_instance_dealloc = type->tp_dealloc;
    if (type->tp_dealloc == g_instance_dealloc) type->tp_dealloc = &dealloc_without_deep_nesting;
}

bool belongs_to(py::handle object, const std::string& module_name) {
    py::object owner = py::getattr(object, "__module__", py::none());
    if (!py::isinstance<py::str>(owner)) return false;
    const std::string name = owner.cast<std::string>();
    return name == module_name || name.rfind(module_name + ".", 0) == 0;
}

bool is_submodule(py::handle module, const std::string& module_name) {
    py::object name = py::getattr(module, "__name__", py::none());
    return py::isinstance<py::str>(name) && name.cast<std::string>().rfind(module_name + ".", 0) == 0;
}

void guard_type(PyTypeObject* type, const py::object& guard) {
    // Written into the dict directly: assigning `__new__` as an attribute would also replace the
    // type's tp_new slot, which the class call itself goes through.
    if (PyDict_SetItemString(type->tp_dict, "__new__", guard.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}

void guard_namespace(py::handle holder, const std::string& module_name, const py::object& guard) {
    for (auto item : py::reinterpret_borrow<py::dict>(py::getattr(holder, "__dict__"))) {
        py::handle value = item.second;
        if (PyModule_Check(value.ptr())) {
            if (is_submodule(value, module_name)) guard_namespace(value, module_name, guard);
        } else if (PyType_Check(value.ptr()) && value.ptr() != holder.ptr() && belongs_to(value, module_name)) {
            auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
            py::detail::type_info* info = py::detail::get_type_info(type);
            if (info == nullptr) continue;
            info->operator_new = &refuse_unconstructed_value;
            flatten_deallocation(type);
            if (PyDict_GetItemString(type->tp_dict, "__new__") == guard.ptr()) continue;  // met twice
            guard_type(type, guard);
            guard_namespace(value, module_name, guard);  // classes nested in a class
        }
    }
}

}  // namespace

void guard_bare_construction(py::module_& module) {
    const std::string module_name = module.attr("__name__").cast<std::string>();
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(&g_refuse_bare_new, nullptr));
    if (!function) throw py::error_already_set();
    py::object guard = py::reinterpret_steal<py::object>(PyStaticMethod_New(function.ptr()));
    if (!guard) throw py::error_already_set();
    guard_namespace(module, module_name, guard);
    py::register_local_exception_translator(&translate_holderless_load);
}

}  // namespace quorvane::bindings
