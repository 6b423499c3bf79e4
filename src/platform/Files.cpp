#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

EntryKind kindOf(const struct stat& st) noexcept {
    if (S_ISDIR(st.st_mode)) {
        return EntryKind::kDirectory;
    }
    if (S_ISREG(st.st_mode)) {
        return EntryKind::kRegularFile;
    }
    return EntryKind::kOther;
}

bool isDotOrDotDot(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Empties the folder open as `dirFd` (the descriptor is consumed).
void removeContents(int dirFd, RemovalCount& count) {
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    // Names first, then removal: unlinking while readdir walks the same
    // folder may skip entries.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (!isDotOrDotDot(e->d_name)) {
            names.emplace_back(e->d_name);
        }
    }
    const int fd = ::dirfd(dir);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, name.c_str(), 0) == 0) {
                ++count.files;
            }
            continue;
        }
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            continue;
        }
        ++count.subfolders;
        removeContents(child, count);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// Fills `check.access` from the folder open as `fd`; false, with the
// problem, when it cannot be examined.
bool readAccess(int fd, OwnFolderCheck& check) noexcept {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        check.problem = OwnFolderProblem::kCannotMake;
        check.error = errno;
        return false;
    }
    check.access.ownedByThisUser = st.st_uid == ::geteuid();
    check.access.ownerId = static_cast<unsigned>(st.st_uid);
    check.access.groupId = static_cast<unsigned>(st.st_gid);
    check.access.permissions = static_cast<unsigned>(st.st_mode & 07777);
    check.access.writableByAll = (st.st_mode & S_IWOTH) != 0;
    return true;
}

// Whether `group` is the process's effective group or one of its
// supplementary groups.
bool isGroupOfThisProcess(gid_t group) {
    if (group == ::getegid()) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int read = ::getgroups(count, groups.data());
    return read > 0 && std::find(groups.begin(), groups.begin() + read, group) != groups.begin() + read;
}

// The problem of a configured folder's owner and bits, kNone when `owners`
// allows them.
OwnFolderProblem folderProblem(const FolderAccess& access, FolderOwners owners) {
    if (!access.ownedByThisUser) {
        if (owners == FolderOwners::kThisUser || (owners == FolderOwners::kThisUserOrRoot && access.ownerId != 0)) {
            return OwnFolderProblem::kOtherOwner;
        }
        if (owners == FolderOwners::kSharedThroughGroup &&
            ((access.permissions & S_IWGRP) == 0 || !isGroupOfThisProcess(static_cast<gid_t>(access.groupId)))) {
            return OwnFolderProblem::kNotShared;
        }
    }
    return access.writableByAll ? OwnFolderProblem::kWritableByAll : OwnFolderProblem::kNone;
}

// The folder open as `fd` when `owners` may use it, its access read into
// `check`; otherwise -1, `fd` closed and the problem in `check`.
int usableFolder(int fd, FolderOwners owners, OwnFolderCheck& check) noexcept {
    if (!readAccess(fd, check)) {
        ::close(fd);
        return -1;
    }
    check.problem = folderProblem(check.access, owners);
    if (check.problem != OwnFolderProblem::kNone) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

EntryKind pathKind(const char* path) noexcept {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) {
        return EntryKind::kMissing;
    }
    return kindOf(st);
}

int openRegularFileForReading(const char* path) noexcept {
    if (path == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK: a FIFO would otherwise wait for a writer before fstat
    // could refuse it. Cleared once the file is known to be a regular one.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int error;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
    } else {
        return fd;
    }
    ::close(fd);
    errno = error;
    return -1;
}

std::size_t readAt(int fd, void* out, std::size_t count, std::uint64_t offset) noexcept {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, static_cast<char*>(out) + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool resolveFileLinks(const std::string& path, std::string& out) {
    constexpr int kMaxLinks = 40;  // as the system's own resolution allows
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = std::move(current);
            return true;
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) == target.size()) {
            errno = ENAMETOOLONG;  // changed while it was read
            return false;
        }
        target.resize(static_cast<std::size_t>(length));
        const std::size_t slash = current.rfind('/');
        if (target.empty() || target[0] == '/' || slash == std::string::npos) {
            current = std::move(target);
        } else {
            current = current.substr(0, slash + 1) + target;
        }
    }
    errno = ELOOP;
    return false;
}

MakeDirectoryResult makeDirectory(const char* path, unsigned mode) noexcept {
    if (::mkdir(path, static_cast<mode_t>(mode)) != 0) {
        return errno == EEXIST ? MakeDirectoryResult::kExists : MakeDirectoryResult::kFailed;
    }
    // The umask could only have taken bits away. The bits are set without
    // following a symbolic link, so a link swapped in for the new folder
    // never has its target changed: through a descriptor, or, when the umask
    // left the folder unreadable, by name.
    bool exact = false;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        exact = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
        ::close(fd);
    } else if (errno == EACCES) {
        exact = ::fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) == 0;
    }
    return exact ? MakeDirectoryResult::kCreated : MakeDirectoryResult::kFailed;
}

int openPrivateFileAt(int folderFd, const char* name, int flags) noexcept {
    constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
    if (name == nullptr || (folderFd != AT_FDCWD && std::strchr(name, '/') != nullptr)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::openat(folderFd, name, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivate);
    if (fd < 0) {
        return -1;
    }
    // An existing file keeps its bits through open, and a new one gets them
    // narrowed by the umask: both end exactly private.
    if (::fchmod(fd, kPrivate) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int openPrivateFile(const char* path, int flags) noexcept {
    return openPrivateFileAt(AT_FDCWD, path, flags);
}

bool listDirectory(const char* path, std::vector<DirectoryEntry>& out) {
    out.clear();
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            ok = errno == 0;
            break;
        }
        DirectoryEntry entry;
        entry.name = e->d_name;
        struct stat st;
        entry.kind = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kindOf(st) : EntryKind::kOther;
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    return ok;
}

RemovalCount removeTree(const char* path) {
    RemovalCount count;
    // "link/" would resolve through the link: O_NOFOLLOW sees the last
    // component only when no '/' follows it.
    std::string top(path);
    while (top.size() > 1 && top.back() == '/') {
        top.pop_back();
    }
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return count;
    }
    removeContents(fd, count);
    ::rmdir(top.c_str());
    return count;
}

RemovalCount removeTreeContents(int folderFd) {
    RemovalCount count;
    const int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
        // The duplicate shares the position of its listing: from the start.
        ::lseek(fd, 0, SEEK_SET);
        removeContents(fd, count);
    }
    return count;
}

bool readWholeFile(const char* path, std::string& out, std::size_t maxBytes) {
    out.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
    // below as not a regular file.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != out.size()) {
        out.clear();
        return false;
    }
    return true;
}

bool readTextFile(const char* path, std::string& out, std::uint64_t maxBytes, bool& tooLarge) {
    constexpr std::size_t kPiece = 64 * 1024;
    out.clear();
    tooLarge = false;
    const int fd = openRegularFileForReading(path);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > maxBytes) {
        tooLarge = true;
        ::close(fd);
        return false;
    }
    // Room for the bytes the file stores, its blocks: a text read whole is
    // not copied as it grows, and a hole, which stores nothing and reads as
    // zeros that end the text, costs no room.
    out.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::max<blkcnt_t>(st.st_blocks, 0)) * 512)));
    // The file as it was opened: what is appended meanwhile is not read.
    std::uint64_t offset = 0;
    bool ok = true;
    while (offset < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kPiece));
        const std::size_t before = out.size();
        out.resize(before + want);
        const std::size_t n = readAt(fd, out.data() + before, want, offset);
        out.resize(before + n);
        const std::size_t nul = out.find('\0', before);
        if (nul != std::string::npos) {
            out.resize(nul);
            break;
        }
        if (n < want) {
            ok = false;
            break;
        }
        offset += n;
    }
    ::close(fd);
    if (!ok) {
        out.clear();
    }
    return ok;
}

int removeFile(const char* path) noexcept {
    return ::unlink(path) == 0 ? 0 : -1;
}

int removeDirectory(const char* path) noexcept {
    return ::rmdir(path) == 0 ? 0 : -1;
}

int openOwnFolder(int parentFd, const char* name, bool create, OwnFolderCheck& check) noexcept {
    check = OwnFolderCheck();
    if (name == nullptr || name[0] == '\0' || (parentFd != AT_FDCWD && std::strchr(name, '/') != nullptr)) {
        check.problem = OwnFolderProblem::kCannotMake;
        check.error = EINVAL;
        return -1;
    }
    // "link/" would resolve through the link: O_NOFOLLOW sees the last
    // component only when no '/' follows it.
    std::string path(name);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parentFd, path.c_str(), kFlags);
    int makeError = 0;
    if (fd < 0 && errno == ENOENT && create) {
        // The bits are set without following a symbolic link, so a link
        // swapped in for the new folder never has its target changed; the
        // open below refuses such a link.
        if (::mkdirat(parentFd, path.c_str(), 0700) == 0) {
            ::fchmodat(parentFd, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
        } else if (errno != EEXIST) {
            makeError = errno;
        }
        fd = ::openat(parentFd, path.c_str(), kFlags);
    }
    if (fd < 0) {
        const int error = makeError != 0 ? makeError : errno;
        struct stat st;
        if (::fstatat(parentFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            check.problem = errno == ENOENT && !create ? OwnFolderProblem::kMissing : OwnFolderProblem::kCannotMake;
            check.error = error;
        } else if (S_ISLNK(st.st_mode)) {
            check.problem = OwnFolderProblem::kSymbolicLink;
        } else if (!S_ISDIR(st.st_mode)) {
            check.problem = OwnFolderProblem::kNotAFolder;
        } else {
            check.problem = OwnFolderProblem::kCannotMake;
            check.error = error;
        }
        return -1;
    }
    return usableFolder(fd, FolderOwners::kThisUser, check);
}

bool pathNamesFolder(const char* path, int folderFd) noexcept {
    struct stat named;
    struct stat opened;
    return ::fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
           ::fstat(folderFd, &opened) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::string currentFolderPath(int folderFd) {
    const std::string link = "/proc/self/fd/" + std::to_string(folderFd);
    std::string path(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) == path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    // A removed folder reads as "<path> (deleted)", and a path may have been
    // taken by something else since: only one naming the folder counts.
    if (path[0] != '/' || !pathNamesFolder(path.c_str(), folderFd)) {
        return {};
    }
    return path;
}

bool mayWriteFolder(int folderFd) noexcept {
    // "." is the folder itself; AT_EACCESS judges by the effective user,
    // whom every other check of a folder considers too.
    return ::faccessat(folderFd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

int openConfiguredFolder(const char* path, bool create, FolderOwners owners, OwnFolderCheck& check,
                         std::string& resolvedPath) {
    check = OwnFolderCheck();
    resolvedPath.clear();
    if (path == nullptr || path[0] == '\0') {
        check.problem = OwnFolderProblem::kMissing;
        return -1;
    }
    // Links are followed, the last component's included: the host chose
    // this path.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = ::open(path, kFlags);
    int makeError = 0;
    if (fd < 0 && errno == ENOENT && create) {
        if (makeDirectory(path, 0700) == MakeDirectoryResult::kFailed) {
            makeError = errno;
        }
        fd = ::open(path, kFlags);
    }
    if (fd < 0) {
        const int error = makeError != 0 ? makeError : errno;
        struct stat st;
        if (::stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
            check.problem = OwnFolderProblem::kNotAFolder;
        } else if (error == ENOENT && !create) {
            check.problem = OwnFolderProblem::kMissing;
        } else {
            check.problem = OwnFolderProblem::kCannotMake;
            check.error = error;
        }
        return -1;
    }
    fd = usableFolder(fd, owners, check);
    if (fd < 0) {
        return -1;
    }
    char* real = ::realpath(path, nullptr);
    if (real == nullptr) {
        check.problem = OwnFolderProblem::kCannotMake;
        check.error = errno;
        ::close(fd);
        return -1;
    }
    resolvedPath = real;
    std::free(real);
    // The path without links names the folder checked, unless it was
    // renamed or replaced in between.
    if (!pathNamesFolder(resolvedPath.c_str(), fd)) {
        check.problem = OwnFolderProblem::kReplaced;
        resolvedPath.clear();
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string userDataHome() {
    const auto withoutTrailingSlashes = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        return path;
    };
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        return withoutTrailingSlashes(dataHome);
    }
    std::string home;
    const char* homeVariable = std::getenv("HOME");
    if (homeVariable != nullptr && homeVariable[0] == '/') {
        home = homeVariable;
    } else {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    return home.empty() ? std::string() : withoutTrailingSlashes(home) + "/.local/share";
}

}  // namespace platform
