#include <algorithm>
#include <stdexcept>

#include "linalg_detail.hpp"
#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/views.hpp"

namespace quorvane::core::linalg {

namespace {

// A view as BLAS reads it: row-major with leading dimension row_stride, or column-major with
// leading dimension col_stride. The orientation whose leading dimension covers its extent wins;
// a matrix with no elements keeps whichever axis is contiguous.
struct BlasLayout {
    const unsigned char* data;
    uint64_t leading;
    bool transposed;
};

BlasLayout blas_layout(const StorageView& v) {
    const uint64_t element_bytes = v.element_bytes();
    // Bit-packed and planar complex-half storage have no element stride to describe.
    if (element_bytes == 0) throw std::invalid_argument("element type has no strided layout");
    const auto* first = static_cast<const unsigned char*>(v.base) + v.origin * static_cast<int64_t>(element_bytes);
    const auto covers = [](int64_t leading, uint64_t extent) {
        return leading >= 0 && static_cast<uint64_t>(leading) >= std::max<uint64_t>(extent, 1);
    };
    const bool row_major = v.col_stride == 1 && covers(v.row_stride, v.cols);
    const bool col_major = v.row_stride == 1 && covers(v.col_stride, v.rows);
    if ((row_major || (!col_major && v.col_stride == 1)) && v.row_stride >= 0)
        return {first, static_cast<uint64_t>(v.row_stride), false};
    if ((col_major || v.row_stride == 1) && v.col_stride >= 0) return {first, static_cast<uint64_t>(v.col_stride), true};
    throw std::invalid_argument("matrix layout has no leading dimension");
}

}  // namespace

MatrixOperand MatrixOperand::from_view(const StorageView& view) {
    const BlasLayout layout = blas_layout(view);
    MatrixOperand m;
    m.data = layout.data;
    m.dtype = view.dtype;
    m.rows = view.rows;
    m.cols = view.cols;
    m.row_stride = layout.leading;
    m.transposed = layout.transposed;
    m.conjugated = view.conjugated;
    m.scalar = view.scalar;
    m.scalar_factors_out = view.scalar_factors_out();
    return m;
}

MatrixOperand MatrixOperand::from_storage(const void* buffer, DataType dtype, uint64_t view_rows, uint64_t view_cols,
                                          uint64_t stored_cols, uint64_t row_offset, uint64_t col_offset,
                                          bool transposed, bool conjugated, std::complex<double> scalar) {
    return from_view(dense_window_view({const_cast<void*>(buffer), dtype, view_rows, view_cols, stored_cols, row_offset,
                                        col_offset, transposed, scalar, conjugated}));
}

MatrixTarget MatrixTarget::from_view(const StorageView& view) {
    const BlasLayout layout = blas_layout(view);
    return {const_cast<unsigned char*>(layout.data), layout.leading, layout.transposed};
}

namespace detail {

bool blas_may_use_threads() {
    if (ThreadPool::in_worker_thread()) return false;
    // In a child made by fork() the pool is rebuilt here at the latest, and with it OpenBLAS's
    // count, which a solve on a thread the child does not have may have left at one.
    ThreadPool::instance();
    return true;
}

void require_lapack_outside_pool_task(const char* op) {
    if (!blas_may_use_threads())
        throw std::logic_error(std::string(op) + " runs multi-threaded and must not be called from a pool task");
}

}  // namespace detail
}  // namespace quorvane::core::linalg
