#pragma once
// Element storage: mapped regions, the mapper objects share, and where new storage goes.
//
// Ownership: a MappedRegion owns one mapping (and, for our own temporary files, the file).
// A MemoryMapper is one object's handle on a byte range of a region; objects and their views
// share a mapper through std::shared_ptr, and copy-on-write counts only those sharers.
// Anything that hands out a raw pointer beyond the interpreter lock (buffer exports, copies
// without the lock) holds a RegionPin instead, which keeps the bytes mapped but is never
// counted as a sharer.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvane {

// Storage whose byte count is at most this stays in RAM; larger temporaries go to files under
// the storage root. 0 sends every temporary with at least one byte to a file.
void set_memory_threshold(uint64_t bytes);
uint64_t get_memory_threshold();

// Folder of temporary storage files. Empty (the default) means a private per-process folder
// under the system temp directory, created on first use. The path need not exist when set.
void set_storage_root(const std::filesystem::path& root);
std::filesystem::path get_storage_root();

namespace core {

// The text a mapper in RAM reports as its path.
inline constexpr const char* kInMemoryPath = ":memory:";

class MappedRegion {
public:
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;
    ~MappedRegion();

    // Zero-filled RAM, placed by the kernel on first touch.
    static std::shared_ptr<MappedRegion> anonymous(uint64_t bytes);
    // A new file under the storage root (O_EXCL, unique name), removed when the region dies.
    static std::shared_ptr<MappedRegion> temporary_file(uint64_t bytes, const std::string& name_hint);
    // A new file at a caller-chosen path; refused if it exists. Never removed by us.
    static std::shared_ptr<MappedRegion> create_file(const std::string& path, uint64_t bytes);
    // An existing regular file, mapped shared and writable from `offset` for `bytes` bytes;
    // `whole` maps everything from `offset` to the end of the file instead.
    static std::shared_ptr<MappedRegion> attach_file(const std::string& path, uint64_t offset, uint64_t bytes,
                                                     bool whole);
    // Temporary storage by the threshold rule: RAM up to the memory threshold, else a temporary file.
    static std::shared_ptr<MappedRegion> temporary(uint64_t bytes, const std::string& name_hint);

    // Never null, also for zero bytes; writable even through a const region.
    std::byte* data() const noexcept { return data_; }
    uint64_t size() const noexcept { return size_; }
    // ":memory:" in RAM, else the file.
    const std::string& path() const noexcept { return path_; }
    bool in_memory() const noexcept { return path_ == kInMemoryPath; }
    // Writes dirty pages of a file mapping back to the file.
    void flush() const;

private:
    MappedRegion() = default;
    // Maps [offset, offset + bytes) of an open file shared and writable.
    void map_file(int fd, uint64_t offset, uint64_t bytes);
    void* map_base_ = nullptr;
    uint64_t map_length_ = 0;
    std::byte* data_ = nullptr;
    uint64_t size_ = 0;
    std::string path_;
    bool owns_file_ = false;
    int owner_pid_ = 0;  // a forked child inherits the region but must not remove the parent's file
};

using RegionPin = std::shared_ptr<const MappedRegion>;

// memcpy of storage bytes, split over the worker pool when large enough for page faults and
// memory bandwidth to pay for it. Serial on a pool worker.
void copy_storage_bytes(std::byte* dst, const std::byte* src, uint64_t bytes);

// A bounded registry of copies handed out by path (copy_storage with an empty hint) until
// someone opens them. Exposed for tests; the oldest entries are dropped beyond the bound.
inline constexpr std::size_t kPendingCopyLimit = 16;
std::string register_pending_copy(std::shared_ptr<MappedRegion> region);
std::size_t pending_copy_count();

}  // namespace core
}  // namespace quorvane

class MemoryMapper {
public:
    // create true: new zero-filled storage; an empty path (or ":memory:") is a temporary placed
    // by the threshold rule, any other path a new file that must not exist yet.
    // create false: opens existing storage — a file, or a path returned by copy_storage.
    // bytes 0 with create false maps everything from `offset` to the end.
    MemoryMapper(const std::string& path, uint64_t bytes, uint64_t offset, bool create,
                 const std::string& name_hint = "");
    // A mapper over `bytes` bytes of `region` starting at `offset` (the caller checked the range).
    MemoryMapper(std::shared_ptr<quorvane::core::MappedRegion> region, uint64_t offset, uint64_t bytes);
    explicit MemoryMapper(std::shared_ptr<quorvane::core::MappedRegion> region);

    MemoryMapper(const MemoryMapper&) = delete;
    MemoryMapper& operator=(const MemoryMapper&) = delete;

    // The element buffer: a cached pointer, no lock and no system call. Never null.
    void* get_data() noexcept { return data_; }
    const void* get_data() const noexcept { return data_; }
    uint64_t size() const noexcept { return bytes_; }
    const std::string& get_path() const noexcept { return region_->path(); }
    bool is_in_memory() const noexcept { return region_->in_memory(); }
    quorvane::core::RegionPin pin() const noexcept { return region_; }
    void flush() const { region_->flush(); }

    // Existing storage: a file, or a path returned by copy_storage (taken from the registry).
    // `whole` maps from `offset` to the end instead of `bytes` bytes. Refusals name the path.
    static std::shared_ptr<MemoryMapper> attach(const std::string& path, uint64_t offset, uint64_t bytes, bool whole);

    // New storage holding a copy of this mapper's bytes, placed by the threshold rule.
    std::shared_ptr<MemoryMapper> copy(const std::string& name_hint = "") const;

private:
    std::shared_ptr<quorvane::core::MappedRegion> region_;
    std::byte* data_ = nullptr;
    uint64_t bytes_ = 0;
};
