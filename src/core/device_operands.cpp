#include "device_operands.hpp"

#include <stdexcept>
#include <utility>

#include "quorvane/views.hpp"

namespace quorvane::core {

bool has_strided_layout(const PersistentObject& object) {
    return object.get_matrix_type() == MatrixType::Dense && storage_element_bytes(object.get_data_type()) != 0;
}

void require_strided(const PersistentObject& object, const char* role) {
    if (!has_strided_layout(object))
        throw std::invalid_argument(std::string("The compute device needs a dense ") + role +
                                    " with a strided element type");
}

PinnedOperand operand(const MatrixBase& m) {
    require_strided(m, "operand");
    const StorageView view = view_of(m);
    return {view.pin, linalg::MatrixOperand::from_view(view)};
}

void claim_for_result(PersistentObject& out) {
    out.ensure_unique();
    out.set_scalar({1.0, 0.0});
    out.set_conjugated(false);
}

linalg::MatrixOutput output(MatrixBase& out) {
    require_strided(out, "output");
    return {out.get_data_type(), out.rows(), out.cols(), [&out] {
                claim_for_result(out);
                return linalg::MatrixTarget::from_view(view_of(out));
            }};
}

linalg::VectorOutput output(VectorBase& out) {
    require_strided(out, "output vector");
    return {out.get_data_type(), out.size(), [&out] {
                claim_for_result(out);
                return out.require_mapper().get_data();
            }};
}

}  // namespace quorvane::core
