#pragma once
// The one gate every copy of a matrix or vector into NumPy memory passes first. It refuses
// storage that lives in an ordinary backing file (it may be larger than memory) and results
// larger than the process-wide byte limit. No Python in here: the two module functions that
// set and read the limit are registered by numpy_export.cpp, and C++ tests reach the rules.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/types.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/element_types.hpp"

namespace quorvane::bindings {

// Negative: no limit (the start state of every process). Otherwise the most bytes one export
// may produce. Written only by _set_numpy_export_max_bytes.
inline std::atomic<int64_t> g_numpy_export_max_bytes{-1};

inline constexpr const char* kExportBlockedMessage =
    "Export to NumPy is blocked for file-backed/out-of-core objects; pass allow_huge=True via "
    "quorvane.to_numpy(...) to override.";
inline constexpr const char* kExportExceedsMessage =
    "Export to NumPy exceeds configured materialization limit; pass allow_huge=True via quorvane.to_numpy(...) "
    "to override.";

inline constexpr std::string_view kSnapshotSuffix = ".quorvane";

inline bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && std::string_view(text).substr(text.size() - suffix.size()) == suffix;
}

// Byte-wise and case-sensitive, like the paths the core reports.
inline bool is_snapshot_path(const std::string& path) { return ends_with(path, kSnapshotSuffix); }

inline bool is_file_backed_non_snapshot(const std::string& path) {
    if (path.empty() || path == core::kInMemoryPath) return false;
    return !is_snapshot_path(path);
}

// True on overflow, leaving *product untouched; a zero factor gives 0.
inline bool mul_overflow_u64(uint64_t a, uint64_t b, uint64_t* product) {
    if (a == 0 || b == 0) {
        *product = 0;
        return false;
    }
    if (a > UINT64_MAX / b) return true;
    *product = a * b;
    return false;
}

// The item size of the array an export produces: complex float16 leaves as complex64 and a bit
// as NumPy bool, so neither counts its stored width.
inline uint64_t numpy_output_itemsize_bytes(DataType type) {
    const ElementInfo* info = find_element_info(type);
    return info != nullptr ? info->numpy_itemsize : 8;
}

inline void ensure_numpy_export_allowed_impl(const std::string& backing_file, uint64_t count, DataType type,
                                             bool count_overflowed) {
    // File-backed objects are refused whatever the limit: the refusal is about where they live.
    if (is_file_backed_non_snapshot(backing_file)) throw std::runtime_error(kExportBlockedMessage);
    // One load: an export that passed is not affected by a later change of the limit.
    const int64_t limit = g_numpy_export_max_bytes.load(std::memory_order_seq_cst);
    if (limit < 0) return;
    if (count_overflowed) throw std::runtime_error(kExportExceedsMessage);
    if (count == 0) return;
    uint64_t bytes;
    if (mul_overflow_u64(count, numpy_output_itemsize_bytes(type), &bytes) || bytes > static_cast<uint64_t>(limit))
        throw std::runtime_error(kExportExceedsMessage);
}

// Counts the logical shape, also for structured matrices whose storage is smaller.
inline void ensure_numpy_export_allowed(const MatrixBase& matrix) {
    uint64_t count = 0;
    const bool overflowed = mul_overflow_u64(matrix.rows(), matrix.cols(), &count);
    ensure_numpy_export_allowed_impl(matrix.get_backing_file(), count, matrix.get_data_type(), overflowed);
}

// A vector counts its n elements whatever its orientation.
inline void ensure_numpy_export_allowed(const VectorBase& vector) {
    ensure_numpy_export_allowed_impl(vector.get_backing_file(), vector.size(), vector.get_data_type(), false);
}

}  // namespace quorvane::bindings
