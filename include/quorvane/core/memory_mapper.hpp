#pragma once
// Element storage: mapped regions, the mapper objects share, and where new storage goes.
//
// Ownership: a MappedRegion owns one mapping (and, for our own temporary files, the file).
// A MemoryMapper is one object's handle on a byte range of a region; objects and their views
// share a mapper through std::shared_ptr, and copy-on-write counts only those sharers.
// Anything that hands out a raw pointer beyond the interpreter lock (buffer exports, copies
// without the lock) holds a RegionPin instead, which keeps the bytes mapped but is never
// counted as a sharer.
#include <sys/types.h>

#include <atomic>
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
// under the system temp directory, created on first use. The path need not exist when set; a
// relative one is made absolute against the working directory of the moment, so a later chdir
// neither strands our files nor points their removal at someone else's.
void set_storage_root(const std::filesystem::path& root);
std::filesystem::path get_storage_root();

namespace core {

// The text a mapper in RAM reports as its path.
inline constexpr const char* kInMemoryPath = ":memory:";

// std::invalid_argument for a path the operating system would read only up to an embedded NUL.
void require_path_without_nul(const std::string& path);

// The block reservation behind every file we write through a mapping: fallocate where the file
// system has it, else zeros written into the holes of the range, so a full disk is an error at
// creation or attach and never SIGBUS on a later store. Throws std::runtime_error naming `path`.
void reserve_file_blocks(int fd, uint64_t offset, uint64_t bytes, const std::string& path);

// Tests replace fallocate to reach the fallback; nullptr restores the system call.
using FallocateFunction = int (*)(int fd, int mode, off_t offset, off_t length);
void set_fallocate_for_testing(FallocateFunction function);

// Private per-process folders under the temp directory whose owner is gone, removed. Runs once
// on the first use of the default storage root; exposed for tests with a folder of their own.
// A folder counts as abandoned only when its owner lock can be taken: never by its name alone.
void sweep_abandoned_storage_folders(const std::filesystem::path& temp_directory);

// While one lives on this thread, new temporary storage placed in RAM may hold the bytes of
// freed storage instead of zeros. Only for a maker that writes every stored byte before anyone
// reads (a copy, an element-wise result): it spares the zeroing a reused mapping would need.
class UnzeroedStorageScope {
public:
    // `active` false: a scope that changes nothing, for makers that decide at run time.
    explicit UnzeroedStorageScope(bool active = true) noexcept;
    ~UnzeroedStorageScope();
    UnzeroedStorageScope(const UnzeroedStorageScope&) = delete;
    UnzeroedStorageScope& operator=(const UnzeroedStorageScope&) = delete;

private:
    bool active_;
};

// Freed RAM mappings kept for reuse (see MappedRegion::anonymous): their count and bytes, for tests.
struct RecycledMappingStats {
    std::size_t mappings = 0;
    uint64_t bytes = 0;
};
RecycledMappingStats recycled_mapping_stats();

class MappedRegion {
public:
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;
    ~MappedRegion();

    // Zero-filled RAM (stale bytes under an UnzeroedStorageScope). A freed mapping of the same
    // page-rounded length is reused when one is kept: small and mid-sized results then skip
    // mmap, the first-touch page faults and munmap (with its cross-CPU TLB flush) as malloc's
    // reuse does for NumPy. Kept are mappings of at most kRecycledRegionBytes, up to
    // kRecycledTotalBytes in all; only RAM mappings, never a file's, and each one serves one
    // region at a time. Otherwise fresh pages, placed by the kernel on first touch.
    // A mapping comes back here only once the last pin on its region is gone. A buffer export
    // pins it until the consumer's release; a release called by hand (`__release_buffer__`,
    // `memoryview.release()`) while a NumPy array made from that memoryview lives leaves the
    // array pointing into bytes that may become another object's storage. That is CPython's own
    // hazard, as for any exporter: its release reaches us exactly as a consumer's own does.
    static std::shared_ptr<MappedRegion> anonymous(uint64_t bytes);
    static constexpr uint64_t kRecycledRegionBytes = uint64_t{32} << 20;
    static constexpr uint64_t kRecycledTotalBytes = uint64_t{64} << 20;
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
    // A file the user named (attached, created at a path): writes must reach it. Our own
    // temporary files are not named files.
    bool named_file() const noexcept { return !owns_file_ && !in_memory(); }
    // Writes dirty pages of a file mapping back to the file.
    void flush() const;

private:
    MappedRegion() = default;
    // Maps [offset, offset + bytes) of an open file shared and writable.
    void map_file(int fd, uint64_t offset, uint64_t bytes);
    // In a forked child: our temporary file, mapped shared, becomes a private copy-on-write
    // mapping at the same address, so the child reads the pages without copying them and its
    // writes never reach the parent. Only system calls and memcpy: it runs between fork and
    // the child's first step.
    void privatize_after_fork() noexcept;
    friend void forked_child_privatizes_temporaries() noexcept;
    void* map_base_ = nullptr;
    uint64_t map_length_ = 0;
    std::byte* data_ = nullptr;
    uint64_t size_ = 0;
    std::string path_;
    bool owns_file_ = false;
    int owner_pid_ = 0;  // a forked child inherits the region but must not remove the parent's file
    bool private_in_child_ = false;  // already privatized by an earlier fork
    dev_t file_device_ = 0;          // identify the temporary file when a child reopens it
    ino_t file_inode_ = 0;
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
    bool is_named_file() const noexcept { return region_->named_file(); }
    quorvane::core::RegionPin pin() const noexcept { return region_; }
    void flush() const { region_->flush(); }

    // Existing storage: a file, or a path returned by copy_storage (taken from the registry).
    // `whole` maps from `offset` to the end instead of `bytes` bytes. Refusals name the path.
    static std::shared_ptr<MemoryMapper> attach(const std::string& path, uint64_t offset, uint64_t bytes, bool whole);

    // New storage holding a copy of this mapper's bytes, placed by the threshold rule.
    std::shared_ptr<MemoryMapper> copy(const std::string& name_hint = "") const;

    // Copy-on-write for a user's file: the writer must keep the file, and everyone else who
    // shares this mapper keeps the values they had. This mapper moves onto a copy (by the
    // threshold rule) and the returned mapper, over the same file bytes, goes to the writer,
    // who becomes its file owner.
    std::shared_ptr<MemoryMapper> hand_file_to_writer(const std::string& name_hint, const void* writer);

    // The object that attached or created the named file this mapper maps, while it holds this
    // mapper; null when none does. Only an identity: never dereferenced. Copy-on-write asks it
    // who keeps the file when a sharer writes.
    const void* file_owner() const noexcept { return file_owner_.load(std::memory_order_relaxed); }
    void claim_file(const void* owner) noexcept { file_owner_.store(owner, std::memory_order_relaxed); }
    // Called by an object that lets go of this mapper (destroyed, closed, moved elsewhere).
    void release_file(const void* owner) noexcept {
        file_owner_.compare_exchange_strong(owner, nullptr, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<quorvane::core::MappedRegion> region_;
    std::byte* data_ = nullptr;
    uint64_t bytes_ = 0;
    std::atomic<const void*> file_owner_{nullptr};
};
