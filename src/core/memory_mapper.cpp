#include "quorvane/core/memory_mapper.hpp"

#include "quorvane/core/thread_pool.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

uint64_t default_memory_threshold() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
    return static_cast<uint64_t>(pages) / 2 * static_cast<uint64_t>(page_size);
}

std::atomic<uint64_t>& memory_threshold() {
    static std::atomic<uint64_t> threshold{default_memory_threshold()};
    return threshold;
}

// The private folder's owner lock: held (flock) through an open descriptor for the life of the
// process and of its forked children, so a sweeper that can take it knows the owner is gone.
constexpr const char* kOwnerLockName = "owner.lock";
constexpr const char* kFolderPrefix = "quorvane-";

struct StorageRoot {
    std::mutex mutex;
    std::filesystem::path configured;
    std::filesystem::path process_folder;  // made on first need when nothing is configured
    int folder_owner_pid = 0;
    bool swept = false;

    ~StorageRoot() {
        // Our own folder only, and only when nothing but the lock is left in it; otherwise the
        // lock is released at exit and the next process's sweep takes the rest.
        if (process_folder.empty() || folder_owner_pid != ::getpid()) return;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(process_folder, ec))
            if (entry.path().filename() != kOwnerLockName) return;
        ::unlink((process_folder / kOwnerLockName).c_str());
        ::rmdir(process_folder.c_str());
    }
};

StorageRoot& storage_root_state() {
    static StorageRoot state;
    return state;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The lock is taken under a name no sweeper looks at and renamed into place, so the lock file
// is never visible unlocked. A folder whose lock cannot be made is simply never swept.
void lock_process_folder(const std::filesystem::path& folder) {
    const std::filesystem::path pending = folder / "owner.lock.new";
    const int fd = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX) != 0 || ::rename(pending.c_str(), (folder / kOwnerLockName).c_str()) != 0) {
        ::unlink(pending.c_str());
        ::close(fd);
        return;
    }
    // Kept open on purpose until the process ends: the descriptor is the lock.
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    return path.empty() || path.is_absolute() ? path : std::filesystem::absolute(path);
}

std::filesystem::path resolve_storage_folder() {
    StorageRoot& state = storage_root_state();
    std::lock_guard lock(state.mutex);
    if (!state.configured.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(state.configured, ec);
        if (ec) throw std::runtime_error("Cannot create storage root '" + state.configured.string() + "': " + ec.message());
        return state.configured;
    }
    if (state.process_folder.empty()) {
        // A relative TMPDIR is pinned now, before any chdir can move it.
        const std::filesystem::path temp = absolute_path(std::filesystem::temp_directory_path());
        if (!state.swept) {
            state.swept = true;
            core::sweep_abandoned_storage_folders(temp);
        }
        std::string pattern = (temp / (std::string(kFolderPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("Cannot create temporary storage folder: " + errno_text(errno));
        state.process_folder = pattern;
        state.folder_owner_pid = ::getpid();
        lock_process_folder(state.process_folder);
    }
    return state.process_folder;
}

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

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

uint64_t page_size() {
    static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

void set_memory_threshold(uint64_t bytes) { memory_threshold().store(bytes); }
uint64_t get_memory_threshold() { return memory_threshold().load(); }

void set_storage_root(const std::filesystem::path& root) {
    core::require_path_without_nul(root.native());
    std::filesystem::path absolute = absolute_path(root);
    StorageRoot& state = storage_root_state();
    std::lock_guard lock(state.mutex);
    state.configured = std::move(absolute);
}

std::filesystem::path get_storage_root() {
    StorageRoot& state = storage_root_state();
    std::lock_guard lock(state.mutex);
    return state.configured;
}

namespace core {

void require_path_without_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte in path");
}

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

void sweep_abandoned_storage_folders(const std::filesystem::path& temp_directory) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(temp_directory, ec);
    if (ec) return;
    const uid_t me = ::geteuid();
    for (const auto& entry : entries) {
        const std::filesystem::path folder = entry.path();
        const std::string name = folder.filename().string();
        if (name.size() != std::strlen(kFolderPrefix) + 6 || name.rfind(kFolderPrefix, 0) != 0) continue;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
        FileDescriptor lock;
        lock.fd = ::open((folder / kOwnerLockName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (lock.fd < 0) continue;  // no lock: not ours to judge
        if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its owner (or a child of it) lives
        // Holding the lock, nobody else sweeps this folder; the lock file goes last.
        std::error_code remove_error;
        for (const auto& item : std::filesystem::directory_iterator(folder, remove_error))
            if (item.path().filename() != kOwnerLockName) std::filesystem::remove_all(item.path(), remove_error);
        ::unlink((folder / kOwnerLockName).c_str());
        ::rmdir(folder.c_str());
    }
}

namespace {

// Our temporary files that are mapped shared, for the forked child to make private.
struct TemporaryFileRegistry {
    std::mutex mutex;
    std::unordered_set<MappedRegion*> regions;
};

// Never destroyed: regions may outlive static destruction order.
TemporaryFileRegistry& temporary_file_registry() {
    static auto* registry = new TemporaryFileRegistry;
    return *registry;
}

void lock_registry_for_fork() noexcept { temporary_file_registry().mutex.lock(); }
void unlock_registry_after_fork() noexcept { temporary_file_registry().mutex.unlock(); }

}  // namespace

void forked_child_privatizes_temporaries() noexcept {
    for (MappedRegion* region : temporary_file_registry().regions) region->privatize_after_fork();
    unlock_registry_after_fork();
}

namespace {

void register_temporary_file(MappedRegion* region) {
    static const bool handlers = [] {
        ::pthread_atfork(lock_registry_for_fork, unlock_registry_after_fork, forked_child_privatizes_temporaries);
        return true;
    }();
    (void)handlers;
    TemporaryFileRegistry& registry = temporary_file_registry();
    std::lock_guard lock(registry.mutex);
    registry.regions.insert(region);
}

void unregister_temporary_file(MappedRegion* region) {
    TemporaryFileRegistry& registry = temporary_file_registry();
    std::lock_guard lock(registry.mutex);
    registry.regions.erase(region);
}

}  // namespace

MappedRegion::~MappedRegion() {
    if (owns_file_) unregister_temporary_file(this);
    if (map_base_) ::munmap(map_base_, map_length_);
    if (owns_file_ && owner_pid_ == ::getpid()) ::unlink(path_.c_str());
}

void MappedRegion::privatize_after_fork() noexcept {
    if (private_in_child_ || map_base_ == nullptr) return;
    private_in_child_ = true;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    const bool same_file =
        fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == file_device_ && st.st_ino == file_inode_;
    void* remapped = MAP_FAILED;
    if (same_file)
        remapped = ::mmap(map_base_, map_length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (fd >= 0) ::close(fd);
    if (remapped != MAP_FAILED) return;
    // The file cannot be reopened as ours: copy the bytes into private memory at the same address.
    void* copy = ::mmap(nullptr, map_length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return;
    std::memcpy(copy, map_base_, map_length_);
    if (::mremap(copy, map_length_, map_length_, MREMAP_MAYMOVE | MREMAP_FIXED, map_base_) == MAP_FAILED)
        ::munmap(copy, map_length_);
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
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    region->map_base_ = p;
    region->map_length_ = bytes;
    region->data_ = static_cast<std::byte*>(p);
    // Large regions are touched in bulk; huge pages cut the fault and TLB cost (advice only).
    if (bytes >= (uint64_t{2} << 20)) ::madvise(p, bytes, MADV_HUGEPAGE);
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
    // Below this a copy is over before the workers would have started.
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
    auto copy = MappedRegion::temporary(bytes_, name_hint);
    quorvane::core::copy_storage_bytes(copy->data(), data_, bytes_);
    region_ = std::move(copy);
    data_ = region_->data();
    writer->claim_file(writer_id);
    file_owner_.store(nullptr, std::memory_order_relaxed);
    return writer;
}

std::shared_ptr<MemoryMapper> MemoryMapper::copy(const std::string& name_hint) const {
    auto region = MappedRegion::temporary(bytes_, name_hint);
    quorvane::core::copy_storage_bytes(region->data(), data_, bytes_);
    return std::make_shared<MemoryMapper>(std::move(region));
}
