// Where storage goes: the memory threshold, the storage root and this process's private folder.
#include "quorvane/core/memory_mapper.hpp"

#include "storage_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace quorvane {
using namespace core::storage_files;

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

}  // namespace

namespace core::storage_files {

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

}  // namespace core::storage_files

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

}  // namespace core
}  // namespace quorvane
