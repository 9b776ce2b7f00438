// Our shared-mapped temporary files, listed so a forked child can make them private.
#include "quorvane/core/memory_mapper.hpp"

#include "storage_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace quorvane::core {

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

namespace storage_files {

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

}  // namespace storage_files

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

}  // namespace quorvane::core
