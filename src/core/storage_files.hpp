#pragma once
// Internal pieces the storage files share (settings and root, file blocks, the sweep, the
// temporary file registry, mappings). Private to src/core/.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvane::core {

class MappedRegion;

namespace storage_files {

// The private folder's owner lock: held (flock) through an open descriptor for the life of the
// process and of its forked children, so a sweeper that can take it knows the owner is gone.
inline constexpr const char* kOwnerLockName = "owner.lock";
inline constexpr const char* kFolderPrefix = "quorvane-";

inline std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Where new temporary files go: the configured root (created if missing), else this process's
// private folder, made and locked on first need after a sweep of abandoned ones.
std::filesystem::path resolve_storage_folder();

// Our temporary files that are mapped shared, listed for the forked child to make private.
void register_temporary_file(MappedRegion* region);
void unregister_temporary_file(MappedRegion* region);

}  // namespace storage_files
}  // namespace quorvane::core
