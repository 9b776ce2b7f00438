// Removal of private storage folders whose owner process is gone.
#include "quorvane/core/memory_mapper.hpp"

#include "storage_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvane::core {
using namespace storage_files;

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

}  // namespace quorvane::core
