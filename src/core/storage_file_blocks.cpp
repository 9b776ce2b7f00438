// Block reservation for files we write through a mapping: fallocate, else zeros into the holes.
#include "quorvane/core/memory_mapper.hpp"

#include "storage_files.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::core {
using namespace storage_files;

namespace {

std::atomic<FallocateFunction> g_fallocate{nullptr};

int call_fallocate(int fd, int mode, off_t offset, off_t length) {
    const FallocateFunction injected = g_fallocate.load(std::memory_order_relaxed);
    return injected ? injected(fd, mode, offset, length) : ::fallocate(fd, mode, offset, length);
}

[[noreturn]] void throw_no_space(const std::string& path, int err) {
    throw std::runtime_error("Not enough space for storage file '" + path + "': " + errno_text(err));
}

bool is_space_error(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

void write_zeros(int fd, uint64_t from, uint64_t to, const std::string& path) {
    static const std::vector<char> zeros(uint64_t{1} << 20, 0);
    while (from < to) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - from));
        const ssize_t written = ::pwrite(fd, zeros.data(), chunk, static_cast<off_t>(from));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (is_space_error(errno)) throw_no_space(path, errno);
            throw std::runtime_error("Cannot write storage file '" + path + "': " + errno_text(errno));
        }
        from += static_cast<uint64_t>(written);
    }
}

// Calls visit(from, to) for every hole of [offset, end), in order. A file system that cannot
// report holes reports everything before its end as data, and the range beyond the end as one
// hole. Filling the hole just visited does not disturb the walk: it goes on from its end.
template <class Visit>
void for_each_hole(int fd, uint64_t offset, uint64_t end, Visit&& visit) {
    uint64_t position = offset;
    while (position < end) {
        off_t hole = ::lseek(fd, static_cast<off_t>(position), SEEK_HOLE);
        if (hole < 0) {
            if (errno != ENXIO) return;  // no hole information: treat the range as data
            hole = static_cast<off_t>(position);  // at or past the end of the file
        }
        const uint64_t hole_start = static_cast<uint64_t>(hole);
        if (hole_start >= end) return;
        const off_t data = ::lseek(fd, hole, SEEK_DATA);
        const uint64_t hole_end = data < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(data), end);
        visit(hole_start, hole_end);
        position = hole_end;
    }
}

// Zeros into every hole of [offset, end), and only there: an attached file keeps its data.
// Without room for all of them nothing is written: filling until the disk is full would leave
// the user's sparse file allocated up to the last free block, and the call failing anyway.
void fill_holes_with_zeros(int fd, uint64_t offset, uint64_t end, const std::string& path) {
    uint64_t hole_bytes = 0;
    for_each_hole(fd, offset, end, [&](uint64_t from, uint64_t to) { hole_bytes += to - from; });
    if (hole_bytes == 0) return;
    struct statvfs file_system {};
    if (::fstatvfs(fd, &file_system) == 0) {
        uint64_t free_bytes = 0;
        const auto blocks = static_cast<uint64_t>(file_system.f_bavail);
        if (__builtin_mul_overflow(blocks, static_cast<uint64_t>(file_system.f_frsize), &free_bytes))
            free_bytes = UINT64_MAX;
        if (hole_bytes > free_bytes)
            throw std::runtime_error("Not enough space for storage file '" + path + "': " + std::to_string(hole_bytes) +
                                     " bytes to allocate, " + std::to_string(free_bytes) + " free");
    }
    for_each_hole(fd, offset, end, [&](uint64_t from, uint64_t to) { write_zeros(fd, from, to, path); });
}

}  // namespace

void set_fallocate_for_testing(FallocateFunction function) { g_fallocate.store(function); }

void reserve_file_blocks(int fd, uint64_t offset, uint64_t bytes, const std::string& path) {
    if (bytes == 0) return;
    uint64_t end;
    if (__builtin_add_overflow(offset, bytes, &end) || end > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        throw std::overflow_error("Storage size does not fit in a file: '" + path + "'");
    int rc;
    do rc = call_fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(bytes));
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    if (is_space_error(errno)) throw_no_space(path, errno);
    // No reservation on this file system (network, FUSE, old kernels): writing zeros allocates.
    fill_holes_with_zeros(fd, offset, end, path);
}

}  // namespace quorvane::core
