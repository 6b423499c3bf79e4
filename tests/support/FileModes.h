// Permission bits in tests: a process umask set for a scope, the bits of
// one entry, and the entries of a tree whose bits are not the private ones.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Sets the process's umask for its life, then restores the previous one. The
// umask is process-wide: use it only where no other test runs at the same
// time in the process.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The entry's permission bits (not following a symbolic link); -1 when it
// is missing.
inline int permissionBits(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every entry below `top` (not `top` itself) that is not a folder with the
// bits 0700 or a regular file with 0600, as "path mode" texts.
inline std::vector<std::string> entriesNotPrivate(const std::string& top) {
    std::vector<std::string> offenders;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(top, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        const int bits = permissionBits(path);
        const bool folder = it->is_directory() && !it->is_symlink();
        if (bits != (folder ? 0700 : 0600)) {
            char mode[16];
            std::snprintf(mode, sizeof(mode), " %04o", bits);
            offenders.push_back(path + mode);
        }
    }
    return offenders;
}

}  // namespace testsupport
