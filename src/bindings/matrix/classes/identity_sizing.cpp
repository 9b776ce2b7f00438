#include "bindings/matrix/classes/identity_sizing.hpp"

#include <cstdint>

#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "quorvane/core/vector_base.hpp"

namespace quorvane::bindings::matrix {

namespace {

using Identity = IdentityMatrix<double>;

// pybind11's own conversion: anything but an integer in 0 .. 2**64 - 1 is its cast error
// (RuntimeError), and it leaves no Python error set behind.
uint64_t to_size(py::handle value) { return py::cast<uint64_t>(value); }

// A `rows`, `cols` or `size` attribute may be a method (a lazy matrix's) or a plain value.
uint64_t size_from_attribute(const py::object& attribute) {
    return to_size(PyCallable_Check(attribute.ptr()) ? attribute() : attribute);
}

// Unlike PyObject_HasAttr, an error other than AttributeError raised while looking (a
// MemoryError in a __getattr__, say) propagates instead of reading as "no such attribute".
bool has_attribute(py::handle x, const char* name) {
    const int found = PyObject_HasAttrStringWithError(x.ptr(), name);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The library object behind `x` when it is one of the registered classes `Base` derives to,
// else null. The loader reports a mismatch as false and None as a null pointer; it raises
// nothing, so only "not this kind of object" moves on to the next rule. (A base that no
// Python class registers yet loads nothing.)
template <class Base>
const Base* library_object(py::handle x) {
    py::detail::make_caster<Base> caster;
    if (!caster.load(x, true)) return nullptr;
    return py::detail::cast_op<const Base*>(caster);
}

}  // namespace

std::shared_ptr<Identity> make_identity_from_object(py::handle x) {
    if (PyBool_Check(x.ptr())) throw py::type_error("IdentityMatrix(x): bool is not a valid size");
    if (PyLong_Check(x.ptr())) {
        const uint64_t n = to_size(x);
        return matrix_init_from_shape<Identity>(n, n);
    }
    if (const MatrixBase* matrix = library_object<MatrixBase>(x))
        return matrix_init_from_shape<Identity>(matrix->rows(), matrix->cols());
    // Row or column, a vector's identity is square in its length.
    if (const VectorBase* vector = library_object<VectorBase>(x))
        return matrix_init_from_shape<Identity>(vector->size(), vector->size());
    if (has_attribute(x, "rows") && has_attribute(x, "cols")) {
        const py::object rows = x.attr("rows"), cols = x.attr("cols");
        const uint64_t row_count = size_from_attribute(rows);
        const uint64_t col_count = size_from_attribute(cols);
        return matrix_init_from_shape<Identity>(row_count, col_count);
    }
    if (has_attribute(x, "size")) {
        const uint64_t n = size_from_attribute(x.attr("size"));
        return matrix_init_from_shape<Identity>(n, n);
    }
    if (has_attribute(x, "__len__") && PySequence_Check(x.ptr())) {
        const auto sequence = py::reinterpret_borrow<py::sequence>(x);
        if (sequence.size() == 2) {
            const py::object rows = sequence[0], cols = sequence[1];
            if (!PyLong_Check(rows.ptr()) || !PyLong_Check(cols.ptr()))
                throw py::type_error("IdentityMatrix([rows, cols]) requires two integers");
            const uint64_t row_count = to_size(rows);
            return matrix_init_from_shape<Identity>(row_count, to_size(cols));
        }
    }
    throw py::type_error("IdentityMatrix(x) expects an int, [rows, cols], or a matrix/vector");
}

void def_init_from_object(MatrixClass<Identity>& cls) {
    cls.def(py::init([](py::object x) { return make_identity_from_object(x); }), py::arg("x"));
}

}  // namespace quorvane::bindings::matrix
