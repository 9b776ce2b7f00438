#pragma once
// Instances of our classes exist only as built by their constructors: pybind11 would hand an
// instance made by `cls.__new__(cls)` (no `__init__`) to every method as if it held an object.
#include <pybind11/pybind11.h>

namespace quorvane::bindings {

// Gives every class registered in `module` (and in its submodules and classes) a `__new__` that
// refuses to make a bare instance with TypeError. Calling the class still constructs through the
// type's own slot, and Python subclasses are created as before. A bare instance of a Python
// subclass (its `__new__` alone, or copy's reconstruction) or one made by pybind11's shared base
// `__new__` can still exist: every member, operator and module function that loads it raises
// TypeError, and its class's `__init__` constructs it. A Python class with two of our classes
// among its bases cannot be constructed at all (TypeError). Run once, after all binding functions
// have registered their classes.
void guard_bare_construction(pybind11::module_& module);

}  // namespace quorvane::bindings
