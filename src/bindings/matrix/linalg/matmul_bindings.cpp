/*
 * Routes Python's matrix product to the core. `@` with a matrix, `multiply` and the module
 * `matmul` share one body that runs its warnings in a fixed order and then calls
 * core::dispatch_matmul. `@` with a vector takes a matrix-vector path, and `@` with a NumPy array
 * converts the array first. Operands of no handled kind get NotImplemented, so Python can try the
 * other operand.
 */
#include "bindings/matrix/linalg/matmul_bindings.hpp"

#include <pybind11/numpy.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bindings/common/not_implemented.hpp"
#include "bindings/common/numpy_import_1d.hpp"
#include "bindings/common/promotion_warnings.hpp"
#include "bindings/matrix/numpy/numpy_convert.hpp"
#include "module/warnings.hpp"
#include "quorvane/core/products.hpp"

namespace quorvane::bindings::matrix {

namespace {

constexpr const char* kOperation = "matmul";
constexpr int kStackLevel = 3;

// W: int32 @ int32 accumulates in 64 bits and stores int32, raising on overflow.
void warn_matmul_accumulator_widening(const MatrixBase& a, const MatrixBase& b) {
    // If either operand is not an exact int32 dense matrix, no widening notice is issued; int32 @
    // float64, for example, gets none.
    if (!core::is_exact_int32_dense(a) || !core::is_exact_int32_dense(b)) return;
    bindings_warn::warn_once_with_category("quorvane.matmul.accum_widen.int32",
                                           "quorvane matmul: using int64 accumulator for int32 @ int32 to avoid "
                                           "intermediate overflow; output stored as int32 and will raise on overflow.",
                                           "QuorvaneDTypeWarning", kStackLevel);
}

// P: a sampled bound on the int32 result. The sample reads b at rows up to a's column count,
// so operands that do not conform stop here with IndexError.
void preflight_int32_matmul_overflow(const MatrixBase& a, const MatrixBase& b) {
    const auto sample = core::sample_int32_product(a, b);
    // With no sample, or a sampled maximum of zero on either side, the sample gives nothing to
    // warn about.
    if (!sample || sample->max_a == 0 || sample->max_b == 0) return;
    // Written as a negation so that a NaN bound, which compares false, also returns; only bounds
    // above 2147483647, the int32 maximum, go on to the warning.
    if (!(sample->bound > 2147483647.0)) return;
    // 400 bytes hold any finite double in %f: the largest has 309 integer digits, plus a point and
    // six decimals.
    char bound_text[400];
    std::snprintf(bound_text, sizeof bound_text, "%f", sample->bound);
    const std::string message =
        "quorvane matmul preflight: int32 @ int32 may overflow int32 output (heuristic bound). m=" +
        std::to_string(sample->m) + ", k=" + std::to_string(sample->k) + ", n=" + std::to_string(sample->n) +
        ", sampled max|A|=" + std::to_string(sample->max_a) + ", sampled max|B|=" + std::to_string(sample->max_b) +
        ", bound\u2248" + bound_text + ". Quorvane will raise on overflow.";
    bindings_warn::warn_once_with_category("quorvane.matmul.overflow_risk_preflight.int32", message,
                                           "QuorvaneOverflowRiskWarning", kStackLevel);
}

// The body of `@` with a matrix, `multiply` and the module `matmul`: U, B, W, P, then the product.
std::shared_ptr<MatrixBase> matrix_matmul_matrix_impl(const MatrixBase& a, const MatrixBase& b) {
    warn_float_underpromotion(kOperation, promotion::BinaryOp::MatrixProduct, a, b);
    warn_bit_promotes_to_int32(kOperation, promotion::BinaryOp::MatrixProduct, a.get_data_type(), b.get_data_type());
    warn_matmul_accumulator_widening(a, b);
    // Last of the four checks, so for a nonconforming pair the three warnings have already run
    // when the sample raises IndexError.
    preflight_int32_matmul_overflow(a, b);
    return share(core::dispatch_matmul(a, b, ""));
}

std::shared_ptr<VectorBase> matrix_matmul_vector_impl(const MatrixBase& m, const VectorBase& v) {
    warn_bit_promotes_to_int32(kOperation, promotion::BinaryOp::MatrixVector, m.get_data_type(), v.get_data_type());
    // The vector path issues only the bit promotion warning: it has no int32 notice and no
    // overflow preflight.
    return share(core::matrix_vector_multiply(m, v, ""));
}

// A rank-1 array is a vector operand, a rank-2 array a matrix one; both are temporaries of
// this call.
py::object matrix_matmul_ndarray_impl(const MatrixBase& m, const py::array& array) {
    const py::ssize_t rank = array.request().ndim;
    // The converted operand is a temporary that lives until the end of this full expression, so it
    // outlasts the product call.
    if (rank == 1) return py::cast(matrix_matmul_vector_impl(m, *vector_from_numpy(array)));
    if (rank == 2) return py::cast(matrix_matmul_matrix_impl(m, *matrix_from_numpy(array)));
    throw py::value_error("Unsupported array rank for matmul");
}

}  // namespace

void def_matrix_multiply(MatrixBaseClass& cls) {
    cls.def(
        "multiply",
        [](const MatrixBase& self, const std::shared_ptr<MatrixBase>& other) {
            // none(false) rejects None, so other is never null when dereferenced here.
            return matrix_matmul_matrix_impl(self, *other);
        },
        py::arg("other").none(false));
}

void def_matrix_matmul_operator(MatrixBaseClass& cls) {
    // Order matters: matrix, vector, array, then a catch-all that returns NotImplemented. In
    // pybind11's no-conversion pass the catch-all takes None, lists and other objects, so Python
    // then tries the right operand.
    cls.def(
           "__matmul__",
           [](const MatrixBase& self, const std::shared_ptr<MatrixBase>& other) {
               return matrix_matmul_matrix_impl(self, *other);
           },
           py::is_operator())
        .def(
            "__matmul__",
            [](const MatrixBase& self, const std::shared_ptr<VectorBase>& other) {
                return matrix_matmul_vector_impl(self, *other);
            },
            py::is_operator())
        .def("__matmul__", &matrix_matmul_ndarray_impl, py::is_operator())
        .def(
            "__matmul__", [](const MatrixBase&, const py::object&) { return not_implemented(); },
            py::is_operator());
}

void def_module_matmul(py::module_& m) {
    m.def(
        "matmul",
        [](const std::shared_ptr<MatrixBase>& a, const std::shared_ptr<MatrixBase>& b) {
            // Both arguments refuse None, so neither pointer is null here.
            return matrix_matmul_matrix_impl(*a, *b);
        },
        py::arg("a").none(false), py::arg("b").none(false));
}

}  // namespace quorvane::bindings::matrix
