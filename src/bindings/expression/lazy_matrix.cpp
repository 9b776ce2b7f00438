#include "bindings/expression/lazy_matrix.hpp"

#include <optional>

#include "bindings/common/holders.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/operator_rules.hpp"
#include "quorvane/core/promotion.hpp"

namespace quorvane::bindings::expression {

namespace {

// The element-wise operation behind a core call, if it is one that may write into an operand.
std::optional<core::elementwise::Op> elementwise_op(CoreBinary op) {
    if (op == &elementwise_multiply) return core::elementwise::Op::Multiply;
    if (op == &elementwise_divide) return core::elementwise::Op::Divide;
    return std::nullopt;
}

// op(a, b) written over `temporary` (one of the two, the materialised expression nothing else
// refers to) when op would make a matrix just like it: same shape, element type and a dense
// structure. The temporary then is the result, so the operation needs no second matrix of the
// operands' size. Null, with nothing done, otherwise.
std::shared_ptr<MatrixBase> into_temporary(CoreBinary op, const std::shared_ptr<MatrixBase>& temporary,
                                           const MatrixBase& a, const MatrixBase& b) {
    const std::optional<core::elementwise::Op> code = elementwise_op(op);
    if (!code || temporary->get_matrix_type() != MatrixType::Dense) return nullptr;
    if (a.rows() != b.rows() || a.cols() != b.cols()) return nullptr;
    const promotion::BinaryOp rule =
        *code == core::elementwise::Op::Multiply ? promotion::BinaryOp::ElementwiseMultiply
                                                 : promotion::BinaryOp::ElementwiseDivide;
    const DataType dtype = promotion::resolve(rule, a.get_data_type(), b.get_data_type()).result_dtype;
    if (dtype != temporary->get_data_type() ||
        core::elementwise::result_structure(*code, a, b, dtype) != MatrixType::Dense)
        return nullptr;
    core::elementwise::evaluate(*code, a, &b, *temporary);
    return temporary;
}

}  // namespace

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
    if (auto result = into_temporary(op, materialised, *materialised, m)) return result;
    return share(op(*materialised, m, ""));
}

std::shared_ptr<MatrixBase> eager_matrix_lazy(CoreBinary op, const MatrixBase& m,
                                              const MatrixExpressionWrapper& lazy) {
    const std::shared_ptr<MatrixBase> materialised = lazy_matrix_eval(lazy);
    if (auto result = into_temporary(op, materialised, m, *materialised)) return result;
    return share(op(m, *materialised, ""));
}

std::shared_ptr<MatrixBase> eager_lazy_lazy(CoreBinary op, const MatrixExpressionWrapper& left,
                                            const MatrixExpressionWrapper& right) {
    const std::shared_ptr<MatrixBase> materialised_left = lazy_matrix_eval(left);
    const std::shared_ptr<MatrixBase> materialised_right = lazy_matrix_eval(right);
    return share(op(*materialised_left, *materialised_right, ""));
}

}  // namespace quorvane::bindings::expression
