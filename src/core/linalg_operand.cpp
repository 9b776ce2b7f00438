#include <stdexcept>
#include <string>
#include <utility>

#include "linalg_detail.hpp"
#include "pinned_operand.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/thread_pool.hpp"

namespace quorvane::core::linalg {

MatrixOperand MatrixOperand::from_storage(const void* buffer, DataType dtype, uint64_t view_rows, uint64_t view_cols,
                                          uint64_t stored_cols, uint64_t row_offset, uint64_t col_offset,
                                          bool transposed, bool conjugated, std::complex<double> scalar) {
    MatrixOperand m;
    // Bit-packed and planar complex-half storage have no element stride to describe.
    const uint64_t element_bytes = storage_element_bytes(dtype);
    if (element_bytes == 0) throw std::invalid_argument("element type has no strided layout");
    m.data = static_cast<const unsigned char*>(buffer) + (row_offset * stored_cols + col_offset) * element_bytes;
    m.dtype = dtype;
    m.rows = transposed ? view_cols : view_rows;
    m.cols = transposed ? view_rows : view_cols;
    m.row_stride = stored_cols;
    m.transposed = transposed;
    m.conjugated = conjugated;
    m.scalar = scalar;
    return m;
}

void require_strided(const PersistentObject& object, const char* role) {
    if (object.get_matrix_type() != MatrixType::Dense || storage_element_bytes(object.get_data_type()) == 0)
        throw std::invalid_argument(std::string("The compute device needs a dense ") + role +
                                    " with a strided element type");
}

PinnedOperand pinned_operand(const MatrixBase& m, const char* role) {
    require_strided(m, role);
    RegionPin pin = m.storage_pin();
    const auto view = MatrixOperand::from_storage(m.require_mapper().get_data(), m.get_data_type(), m.logical_rows(),
                                                  m.logical_cols(), m.base_cols(), m.row_offset(), m.col_offset(),
                                                  m.is_transposed(), m.is_conjugated(), m.get_scalar());
    return {std::move(pin), view};
}

namespace detail {

bool blas_may_use_threads() { return !ThreadPool::in_worker_thread(); }

void require_lapack_outside_pool_task(const char* op) {
    if (!blas_may_use_threads())
        throw std::logic_error(std::string(op) + " runs multi-threaded and must not be called from a pool task");
}

}  // namespace detail
}  // namespace quorvane::core::linalg
