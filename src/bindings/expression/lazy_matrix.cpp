#include "bindings/expression/lazy_matrix.hpp"

#include "bindings/common/holders.hpp"
#include "quorvane/core/operator_rules.hpp"

namespace quorvane::bindings::expression {

std::shared_ptr<MatrixBase> lazy_matrix_eval(const MatrixExpressionWrapper& expression) {
    return share(core::evaluate(expression, ""));
}

py::object lazy_matrix_to_numpy(const MatrixExpressionWrapper& expression) {
    py::object matrix = py::cast(lazy_matrix_eval(expression));
    return py::module_::import("numpy").attr("asarray")(matrix);
}

std::shared_ptr<MatrixBase> eager_lazy_matrix(CoreBinary op, const MatrixExpressionWrapper& lazy,
                                              const MatrixBase& m) {
    const std::shared_ptr<MatrixBase> materialised = lazy_matrix_eval(lazy);
    return share(op(*materialised, m, ""));
}

std::shared_ptr<MatrixBase> eager_matrix_lazy(CoreBinary op, const MatrixBase& m,
                                              const MatrixExpressionWrapper& lazy) {
    const std::shared_ptr<MatrixBase> materialised = lazy_matrix_eval(lazy);
    return share(op(m, *materialised, ""));
}

std::shared_ptr<MatrixBase> eager_lazy_lazy(CoreBinary op, const MatrixExpressionWrapper& left,
                                            const MatrixExpressionWrapper& right) {
    const std::shared_ptr<MatrixBase> materialised_left = lazy_matrix_eval(left);
    const std::shared_ptr<MatrixBase> materialised_right = lazy_matrix_eval(right);
    return share(op(*materialised_left, *materialised_right, ""));
}

}  // namespace quorvane::bindings::expression
