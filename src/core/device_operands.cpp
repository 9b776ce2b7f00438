/*
 * Adapts storage objects into kernel operands and outputs, and refuses any object that is not
 * dense with a fixed-width element type. An operand pins its storage before its pointer is read.
 * An output is only a description plus a callback, which makes the storage unique and resets its
 * scalar and conjugation when the kernel acquires the target.
 */
#include "device_operands.hpp"

#include <stdexcept>
#include <utility>

namespace quorvane::core {

bool has_strided_layout(const PersistentObject& object) {
    // storage_element_bytes returns zero for element types without a fixed width, so a dense
    // object of such a type is still refused.
    return object.get_matrix_type() == MatrixType::Dense && storage_element_bytes(object.get_data_type()) != 0;
}

void require_strided(const PersistentObject& object, const char* role) {
    if (!has_strided_layout(object))
        throw std::invalid_argument(std::string("The compute device needs a dense ") + role +
                                    " with a strided element type");
}

PinnedOperand operand(const MatrixBase& m) {
    require_strided(m, "operand");
    // The pin is taken before get_data, so the pointer in the view stays valid while the
    // PinnedOperand lives.
    RegionPin pin = m.storage_pin();
    const auto view = linalg::MatrixOperand::from_storage(
        m.require_mapper().get_data(), m.get_data_type(), m.logical_rows(), m.logical_cols(), m.base_cols(),
        m.row_offset(), m.col_offset(), m.is_transposed(), m.is_conjugated(), m.get_scalar());
    return {std::move(pin), view};
}

void claim_for_result(PersistentObject& out) {
    out.ensure_unique();
    out.set_scalar({1.0, 0.0});
    out.set_conjugated(false);
}

linalg::MatrixOutput output(MatrixBase& out) {
    require_strided(out, "output");
    // The callback captures out by reference, so out must outlive the returned output until the
    // kernel acquires it.
    return {out.get_data_type(), out.rows(), out.cols(), [&out] {
                claim_for_result(out);
                auto* buffer = static_cast<unsigned char*>(out.require_mapper().get_data());
                // For example, row offset 2, base_cols 10 and col offset 3 give element 23. With
                // 8-byte elements the target starts 184 bytes in, and base_cols serves as its row
                // stride.
                const uint64_t first = out.row_offset() * out.base_cols() + out.col_offset();
                return linalg::MatrixTarget{buffer + first * storage_element_bytes(out.get_data_type()),
                                            out.base_cols(), out.is_transposed()};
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
