// Mapped regions (RAM, temporary, created and attached files), the mappers that share them, and
// copies handed out by path until someone opens them.
#include "quorvane/core/memory_mapper.hpp"

#include "quorvane/core/thread_pool.hpp"

#include "storage_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvane {
using namespace core::storage_files;

namespace {

// Letters, digits and '_' of the storage name, so the file name says what it holds.
std::string file_stem(const std::string& name_hint) {
    std::string stem;
    for (char c : name_hint) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') stem += c;
        if (stem.size() == 40) break;
    }
    return stem.empty() ? "storage" : stem;
}

alignas(64) std::byte g_empty_storage[64];

uint64_t page_size() {
    static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

thread_local int t_unzeroed_scopes = 0;

// Beyond this many kept mappings a lookup would cost more than the mmap it saves.
constexpr std::size_t kRecycledMappingLimit = 64;

// Freed RAM mappings waiting for a new region of the same length, oldest first. Each one is
// private to this process and, once here, belongs to no region. Never destroyed: regions die
// during static destruction too.
struct RecycledMappings {
    std::mutex mutex;
    std::deque<std::pair<void*, uint64_t>> entries;
    uint64_t bytes = 0;
};

RecycledMappings& recycled_mappings();
void lock_recycled_for_fork() noexcept { recycled_mappings().mutex.lock(); }
void unlock_recycled_after_fork() noexcept { recycled_mappings().mutex.unlock(); }

RecycledMappings& recycled_mappings() {
    static RecycledMappings* state = [] {
        auto* made = new RecycledMappings;
        // A fork while another thread holds the lock would leave it held in the child for good.
        // The child keeps the entries: they are its own copy-on-write pages.
        ::pthread_atfork(lock_recycled_for_fork, unlock_recycled_after_fork, unlock_recycled_after_fork);
        return made;
    }();
    return *state;
}

// Made while the library loads, before any thread of ours runs: a fork during the lazy making
// would leave the child waiting on a half-made list (or holding its lock without the handlers).
[[maybe_unused]] const RecycledMappings& g_recycled_at_load = recycled_mappings();

void* take_recycled_mapping(uint64_t length) {
    RecycledMappings& state = recycled_mappings();
    std::lock_guard lock(state.mutex);
    // The newest first: its pages are the likeliest to be in cache.
    for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
        if (it->second != length) continue;
        void* base = it->first;
        state.bytes -= length;
        state.entries.erase(std::next(it).base());
        return base;
    }
    return nullptr;
}

// Keeps a freed RAM mapping for reuse, dropping the oldest kept ones beyond the bounds. False:
// not kept, the caller unmaps it.
bool keep_mapping_for_reuse(void* base, uint64_t length) noexcept {
    if (length > core::MappedRegion::kRecycledRegionBytes) return false;
    RecycledMappings& state = recycled_mappings();
    for (;;) {
        std::pair<void*, uint64_t> oldest;
        {
            std::lock_guard lock(state.mutex);
            if (state.bytes + length <= core::MappedRegion::kRecycledTotalBytes &&
                state.entries.size() < kRecycledMappingLimit) {
                try {
                    state.entries.emplace_back(base, length);
                } catch (...) {
                    return false;
                }
                state.bytes += length;
                return true;
            }
            oldest = state.entries.front();
            state.entries.pop_front();
            state.bytes -= oldest.second;
        }
        ::munmap(oldest.first, oldest.second);  // outside the lock: it flushes other CPUs' TLBs
    }
}

}  // namespace

namespace core {

UnzeroedStorageScope::UnzeroedStorageScope(bool active) noexcept : active_(active) {
    if (active_) ++t_unzeroed_scopes;
}
UnzeroedStorageScope::~UnzeroedStorageScope() {
    if (active_) --t_unzeroed_scopes;
}

RecycledMappingStats recycled_mapping_stats() {
    RecycledMappings& state = recycled_mappings();
    std::lock_guard lock(state.mutex);
    return {state.entries.size(), state.bytes};
}

MappedRegion::~MappedRegion() {
    if (owns_file_) unregister_temporary_file(this);
    if (map_base_ && !(in_memory() && keep_mapping_for_reuse(map_base_, map_length_))) ::munmap(map_base_, map_length_);
    if (owns_file_ && owner_pid_ == ::getpid()) ::unlink(path_.c_str());
}

void MappedRegion::flush() const {
    if (map_base_ && !in_memory()) ::msync(map_base_, map_length_, MS_SYNC);
}

std::shared_ptr<MappedRegion> MappedRegion::anonymous(uint64_t bytes) {
    std::shared_ptr<MappedRegion> region(new MappedRegion());
    region->path_ = kInMemoryPath;
    region->size_ = bytes;
    if (bytes == 0) {
        region->data_ = g_empty_storage;
        return region;
    }
    if (bytes > std::numeric_limits<uint64_t>::max() - page_size()) throw std::bad_alloc();
    const uint64_t length = (bytes + page_size() - 1) / page_size() * page_size();
    void* p = take_recycled_mapping(length);
    if (p != nullptr) {
        // Zeroing pages already in place costs about what the kernel's first-touch zeroing
        // would, without the faults, the system calls and the TLB flush of the unmap.
        if (t_unzeroed_scopes == 0) std::memset(p, 0, length);
    } else {
        p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Large regions are touched in bulk; huge pages cut the fault and TLB cost (advice only).
        if (length >= (uint64_t{2} << 20)) ::madvise(p, length, MADV_HUGEPAGE);
    }
    region->map_base_ = p;
    region->map_length_ = length;
    region->data_ = static_cast<std::byte*>(p);
    return region;
}

void MappedRegion::map_file(int fd, uint64_t offset, uint64_t bytes) {
    size_ = bytes;
    if (bytes == 0) {
        data_ = g_empty_storage;
        return;
    }
    const uint64_t aligned = offset - offset % page_size();
    const uint64_t delta = offset - aligned;
    void* p = ::mmap(nullptr, delta + bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(aligned));
    if (p == MAP_FAILED) throw std::runtime_error("Cannot map storage file '" + path_ + "': " + errno_text(errno));
    map_base_ = p;
    map_length_ = delta + bytes;
    data_ = static_cast<std::byte*>(p) + delta;
}

std::shared_ptr<MappedRegion> MappedRegion::temporary_file(uint64_t bytes, const std::string& name_hint) {
    if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        throw std::overflow_error("Storage size does not fit in a file");
    const std::filesystem::path folder = resolve_storage_folder();
    static std::atomic<uint64_t> counter{0};
    static const uint64_t process_salt = std::random_device{}();
    const std::string stem = file_stem(name_hint);
    std::shared_ptr<MappedRegion> region(new MappedRegion());
    FileDescriptor file;
    for (int attempt = 0; file.fd < 0; ++attempt) {
        const std::string name = stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                 std::to_string(process_salt % 1000000) + ".qvs";
        const std::string path = (folder / name).string();
        file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file.fd >= 0) {
            region->path_ = path;
            region->owns_file_ = true;  // from here on, the region removes the file whatever happens
            region->owner_pid_ = ::getpid();
            register_temporary_file(region.get());
        } else if (errno != EEXIST || attempt == 100) {
            throw std::runtime_error("Cannot create storage file in '" + folder.string() + "': " + errno_text(errno));
        }
    }
    struct stat st {};
    if (::fstat(file.fd, &st) == 0) {
        region->file_device_ = st.st_dev;
        region->file_inode_ = st.st_ino;
    }
    reserve_file_blocks(file.fd, 0, bytes, region->path_);
    region->map_file(file.fd, 0, bytes);
    return region;
}

std::shared_ptr<MappedRegion> MappedRegion::create_file(const std::string& path, uint64_t bytes) {
    require_path_without_nul(path);
    if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        throw std::overflow_error("Storage size does not fit in a file: '" + path + "'");
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw std::invalid_argument("Backing file is a directory: '" + path + "'");
        if (err == EEXIST) throw std::invalid_argument("Backing file already exists: '" + path + "'");
        throw std::invalid_argument("Cannot create backing file '" + path + "': " + errno_text(err));
    }
    std::shared_ptr<MappedRegion> region(new MappedRegion());
    region->path_ = path;
    try {
        reserve_file_blocks(file.fd, 0, bytes, path);
        region->map_file(file.fd, 0, bytes);
    } catch (...) {
        ::unlink(path.c_str());  // we made it a moment ago and it holds nothing
        throw;
    }
    return region;
}

std::shared_ptr<MappedRegion> MappedRegion::attach_file(const std::string& path, uint64_t offset, uint64_t bytes,
                                                        bool whole) {
    require_path_without_nul(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::invalid_argument("Cannot open backing file '" + path + "': " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) throw std::invalid_argument("Backing file is not a regular file: '" + path + "'");
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) throw std::invalid_argument("Cannot open backing file '" + path + "': " + errno_text(errno));
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::invalid_argument("Backing file is not a regular file: '" + path + "'");
    const uint64_t file_bytes = static_cast<uint64_t>(st.st_size);
    if (whole) {
        if (offset > file_bytes)
            throw std::invalid_argument("Offset " + std::to_string(offset) + " lies beyond the end of backing file '" +
                                        path + "'");
        bytes = file_bytes - offset;
    } else {
        uint64_t end;
        if (__builtin_add_overflow(offset, bytes, &end))
            throw std::overflow_error("Offset plus size overflows 64 bits for backing file '" + path + "'");
        if (end > file_bytes)
            throw std::invalid_argument("Backing file '" + path + "' holds " + std::to_string(file_bytes) +
                                        " bytes, fewer than the " + std::to_string(end) + " needed");
    }
    // A sparse file's holes would otherwise be allocated by our first store, SIGBUS on a full disk.
    reserve_file_blocks(file.fd, offset, bytes, path);
    std::shared_ptr<MappedRegion> region(new MappedRegion());
    region->path_ = path;
    region->map_file(file.fd, offset, bytes);
    return region;
}

std::shared_ptr<MappedRegion> MappedRegion::temporary(uint64_t bytes, const std::string& name_hint) {
    if (bytes == 0 || bytes <= get_memory_threshold()) return anonymous(bytes);
    return temporary_file(bytes, name_hint);
}

namespace {

struct PendingCopies {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::shared_ptr<MappedRegion>>> entries;
    uint64_t next_id = 1;
};

PendingCopies& pending_copies() {
    static PendingCopies state;
    return state;
}

}  // namespace

// Takes a registered copy if `key` names one; a range that does not fit is refused and the
// copy stays registered. `bytes` becomes the mapped length when `whole`.
std::shared_ptr<MappedRegion> take_pending_copy(const std::string& key, uint64_t offset, uint64_t& bytes, bool whole) {
    PendingCopies& state = pending_copies();
    std::lock_guard lock(state.mutex);
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
        if (it->first != key) continue;
        const uint64_t size = it->second->size();
        uint64_t end = 0;
        if (whole ? offset > size : (__builtin_add_overflow(offset, bytes, &end) || end > size))
            throw std::invalid_argument("Storage '" + key + "' holds " + std::to_string(size) +
                                        " bytes, fewer than needed at offset " + std::to_string(offset));
        if (whole) bytes = size - offset;
        auto region = std::move(it->second);
        state.entries.erase(it);
        return region;
    }
    return nullptr;
}

void copy_storage_bytes(std::byte* dst, const std::byte* src, uint64_t bytes) {
    // Below this a copy is over before the workers would have started. A pool worker copies
    // alone: waiting there for helpers could leave no worker free to run them.
    constexpr uint64_t kParallelCopyBytes = uint64_t{32} << 20;
    constexpr uint64_t kBlockBytes = uint64_t{8} << 20;
    const uint64_t threads = ThreadPool::get_num_threads();
    if (bytes < kParallelCopyBytes || threads <= 1 || ThreadPool::in_worker_thread()) {
        if (bytes != 0) std::memcpy(dst, src, bytes);
        return;
    }
    // Workers claim blocks from a shared cursor, so a worker slowed by other load leaves its
    // share to the rest; the caller copies too.
    const uint64_t blocks = (bytes + kBlockBytes - 1) / kBlockBytes;
    const uint64_t helpers = std::min<uint64_t>(threads, blocks) - 1;
    auto cursor = std::make_shared<std::atomic<uint64_t>>(0);
    auto copy_blocks = [=] {
        for (uint64_t b; (b = cursor->fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            const uint64_t start = b * kBlockBytes;
            std::memcpy(dst + start, src + start, std::min(kBlockBytes, bytes - start));
        }
    };
    std::vector<std::future<void>> pending;
    pending.reserve(helpers);
    try {
        for (uint64_t k = 0; k < helpers; ++k) pending.push_back(ThreadPool::instance().enqueue(copy_blocks));
    } catch (...) {
        // A pool that takes no more work: the caller copies what the helpers would have.
    }
    copy_blocks();
    for (auto& f : pending) f.get();
}

std::string register_pending_copy(std::shared_ptr<MappedRegion> region) {
    PendingCopies& state = pending_copies();
    std::shared_ptr<MappedRegion> dropped;  // released outside the lock (munmap, unlink)
    std::lock_guard lock(state.mutex);
    std::string key = region->in_memory() ? std::string(kInMemoryPath) + "#" + std::to_string(state.next_id++)
                                          : region->path();
    state.entries.emplace_back(key, std::move(region));
    if (state.entries.size() > kPendingCopyLimit) {
        dropped = std::move(state.entries.front().second);
        state.entries.pop_front();
    }
    return key;
}

std::size_t pending_copy_count() {
    PendingCopies& state = pending_copies();
    std::lock_guard lock(state.mutex);
    return state.entries.size();
}

}  // namespace core
}  // namespace quorvane

using quorvane::core::MappedRegion;

MemoryMapper::MemoryMapper(std::shared_ptr<MappedRegion> region, uint64_t offset, uint64_t bytes)
    : region_(std::move(region)), data_(region_->data() + offset), bytes_(bytes) {
    if (bytes == 0) data_ = region_->data();  // never past the end, even for an offset at the end
}

MemoryMapper::MemoryMapper(std::shared_ptr<MappedRegion> region)
    : region_(std::move(region)), data_(region_->data()), bytes_(region_->size()) {}

MemoryMapper::MemoryMapper(const std::string& path, uint64_t bytes, uint64_t offset, bool create,
                           const std::string& name_hint) {
    std::shared_ptr<MemoryMapper> opened;
    if (create) {
        if (path.empty()) {
            region_ = MappedRegion::temporary(bytes, name_hint);
        } else if (path == quorvane::core::kInMemoryPath) {
            region_ = MappedRegion::anonymous(bytes);
        } else {
            uint64_t end;
            if (__builtin_add_overflow(offset, bytes, &end))
                throw std::overflow_error("Offset plus size overflows 64 bits for backing file '" + path + "'");
            region_ = MappedRegion::create_file(path, end);
            data_ = region_->data() + (bytes == 0 ? 0 : offset);
            bytes_ = bytes;
            return;
        }
        data_ = region_->data();
        bytes_ = bytes;
        return;
    }
    opened = attach(path, offset, bytes, bytes == 0);
    region_ = opened->region_;
    data_ = opened->data_;
    bytes_ = opened->bytes_;
}

std::shared_ptr<MemoryMapper> MemoryMapper::attach(const std::string& path, uint64_t offset, uint64_t bytes,
                                                   bool whole) {
    quorvane::core::require_path_without_nul(path);
    if (path.empty() || path == quorvane::core::kInMemoryPath)
        throw std::invalid_argument("Cannot attach to storage '" + path + "': a backing file is required");
    if (auto pending = quorvane::core::take_pending_copy(path, offset, bytes, whole)) {
        return std::make_shared<MemoryMapper>(std::move(pending), offset, bytes);
    }
    if (path.rfind(std::string(quorvane::core::kInMemoryPath) + "#", 0) == 0)
        throw std::invalid_argument("In-memory storage copy '" + path + "' is unknown or was already opened");
    auto region = MappedRegion::attach_file(path, offset, bytes, whole);
    return std::make_shared<MemoryMapper>(std::move(region));
}

std::shared_ptr<MemoryMapper> MemoryMapper::hand_file_to_writer(const std::string& name_hint, const void* writer_id) {
    auto writer = std::make_shared<MemoryMapper>(region_, static_cast<uint64_t>(data_ - region_->data()), bytes_);
    std::shared_ptr<MappedRegion> copy;
    {
        quorvane::core::UnzeroedStorageScope copied_over;
        copy = MappedRegion::temporary(bytes_, name_hint);
    }
    quorvane::core::copy_storage_bytes(copy->data(), data_, bytes_);
    region_ = std::move(copy);
    data_ = region_->data();
    writer->claim_file(writer_id);
    file_owner_.store(nullptr, std::memory_order_relaxed);
    return writer;
}

std::shared_ptr<MemoryMapper> MemoryMapper::copy(const std::string& name_hint) const {
    std::shared_ptr<MappedRegion> region;
    {
        quorvane::core::UnzeroedStorageScope copied_over;
        region = MappedRegion::temporary(bytes_, name_hint);
    }
    quorvane::core::copy_storage_bytes(region->data(), data_, bytes_);
    return std::make_shared<MemoryMapper>(std::move(region));
}
