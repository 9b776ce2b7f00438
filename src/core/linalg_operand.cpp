#include <stdexcept>

#include "linalg_detail.hpp"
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

namespace detail {

bool blas_may_use_threads() { return !ThreadPool::in_worker_thread(); }

void require_lapack_outside_pool_task(const char* op) {
    if (!blas_may_use_threads())
        throw std::logic_error(std::string(op) + " runs multi-threaded and must not be called from a pool task");
}

}  // namespace detail
}  // namespace quorvane::core::linalg
