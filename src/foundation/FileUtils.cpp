/*
 * Opens, lists, creates and removes files and folders on top of the platform layer, and takes path
 * names apart. Files opened for writing, whether by path or inside an OwnFolder, go through one
 * helper that gets a descriptor from the platform layer and wraps it in a stdio stream. An
 * OwnFolder owns one descriptor together with its path and the outcome of its check; a failed open
 * still returns an object, so callers test ok() before using it. Children are opened relative to
 * the parent's descriptor and afterwards live independently of it.
 */
#include "foundation/FileUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/Files.h"

namespace Utils {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Trailing separators are removed, never the first character.
std::string withoutTrailingSeparators(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && isSeparator(out.back())) {
        out.pop_back();
    }
    return out;
}

// The result of the listing call is not passed on: callers see just the entries collected, so a
// folder that yields none looks the same as an empty one.
std::vector<platform::DirectoryEntry> entriesOf(const std::string& folder) {
    std::vector<platform::DirectoryEntry> entries;
    platform::listDirectory(withoutTrailingSeparators(folder).c_str(), entries);
    return entries;
}

// "a.tar.gz" gives "gz" and ".profile" gives "profile", although fileStem treats that leading dot
// as part of the name. Both "a" and "a." give the empty text.
std::string extensionOf(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool hasListedExtension(const std::string& name, const char* const* extensions) {
    const std::string extension = extensionOf(name);
    for (const char* const* e = extensions; *e != nullptr; ++e) {
        if (extension == *e) {
            return true;
        }
    }
    return false;
}

// A file opened for writing with a stdio `mode` ("w" or "a", with "+",
// "b" or "x"): 0600, never through a symbolic link; `name` a path, or one
// component in `folderFd`.
std::FILE* openWritable(int folderFd, const std::string& name, const char* mode) {
    // Read modes are refused here because the flags below are derived for writing only; errno is
    // set by hand since no system call has run yet.
    if (mode == nullptr || (mode[0] != 'w' && mode[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    // Truncation has to be asked for at this point, because fdopen does not truncate even with
    // "w". As examples, "w+" becomes O_RDWR | O_TRUNC and "ax" becomes O_WRONLY | O_APPEND |
    // O_EXCL.
    const int flags = (update ? O_RDWR : O_WRONLY) | (mode[0] == 'w' ? O_TRUNC : O_APPEND) |
                      (std::strchr(mode, 'x') != nullptr ? O_EXCL : 0);
    const int fd = platform::openPrivateFileAt(folderFd, name.c_str(), flags);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, mode);
    // The stream takes over the descriptor only when fdopen succeeds; on failure it still belongs
    // to this function and would leak if not closed.
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

}  // namespace

OwnFolder::~OwnFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The source is left with -1, so its destructor closes nothing and the descriptor has exactly one
// owner.
OwnFolder::OwnFolder(OwnFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), check_(other.check_) {}

OwnFolder& OwnFolder::operator=(OwnFolder&& other) noexcept {
    // Without this test a self-move would close the descriptor the object is about to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        check_ = other.check_;
    }
    return *this;
}

// The folder's path without trailing separators and, with `create`, the
// folders above it made. False (the folder's problem set) for an empty path.
bool OwnFolder::prepare(const std::string& path, bool create) {
    // The path is stored before the check for emptiness and before any folder is made, so a
    // refused folder can still report it.
    path_ = withoutTrailingSeparators(path);
    if (path.empty()) {
        check_.problem = platform::OwnFolderProblem::kMissing;
        return false;
    }
    if (create) {
        // For "/a/b/c" the parents made are "/a/b". A path such as "/data" (slash at 0) or "data"
        // (no slash) has no parent to make. The result is not examined; the open that follows
        // decides whether the folder is usable.
        const std::size_t slash = path_.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            makeDirectories(path_.substr(0, slash));
        }
    }
    return true;
}

OwnFolder OwnFolder::open(const std::string& path, bool create) {
    OwnFolder folder;
    if (!folder.prepare(path, create)) {
        return folder;
    }
    // AT_FDCWD makes a relative path count from the process's current folder.
    folder.fd_ = platform::openOwnFolder(AT_FDCWD, folder.path_.c_str(), create, folder.check_);
    return folder;
}

OwnFolder OwnFolder::openConfigured(const std::string& path, bool create, platform::FolderOwners owners) {
    OwnFolder folder;
    if (!folder.prepare(path, create)) {
        return folder;
    }
    std::string resolved;
    folder.fd_ = platform::openConfiguredFolder(folder.path_.c_str(), create, owners, folder.check_, resolved);
    // The resolved path replaces the configured one only on success; a refusal keeps the path as
    // given, which is the one a message should name.
    if (folder.fd_ >= 0) {
        folder.path_ = std::move(resolved);
    }
    return folder;
}

OwnFolder OwnFolder::duplicate() const {
    OwnFolder folder;
    folder.path_ = path_;
    folder.check_ = check_;
    if (fd_ >= 0) {
        // The copy gets its own descriptor number, closed on exec, so either object may be
        // destroyed first. If the call fails, the path is kept and errno is saved for problem() to
        // print.
        folder.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (folder.fd_ < 0) {
            folder.check_.problem = platform::OwnFolderProblem::kCannotMake;
            folder.check_.error = errno;
        }
    }
    return folder;
}

OwnFolder OwnFolder::child(const std::string& name, bool create) const {
    OwnFolder folder;
    if (fd_ < 0) {
        // This folder's refusal stands for the child's.
        folder.path_ = path_;
        folder.check_ = check_;
        return folder;
    }
    // The joined path serves as the child's description, while the open below uses the descriptor
    // and the bare name; a parent renamed in the meantime therefore does not change which folder
    // is searched.
    folder.path_ = path_ + "/" + name;
    folder.fd_ = platform::openOwnFolder(fd_, name.c_str(), create, folder.check_);
    return folder;
}

std::string OwnFolder::problem() const {
    // The longest text, with two ten-digit ids and the mode, stays well below 192 characters. %04o
    // pads the mode to four octal digits, as in 0777.
    char text[192];
    switch (check_.problem) {
        case platform::OwnFolderProblem::kNone:
            return {};
        case platform::OwnFolderProblem::kMissing:
            return "does not exist";
        case platform::OwnFolderProblem::kCannotMake:
            return std::string("cannot be made (") + std::strerror(check_.error) + ")";
        case platform::OwnFolderProblem::kSymbolicLink:
            return "is a symbolic link";
        case platform::OwnFolderProblem::kNotAFolder:
            return "is not a folder";
        case platform::OwnFolderProblem::kOtherOwner:
            std::snprintf(text, sizeof(text), "belongs to another user (uid %u)", check_.access.ownerId);
            return text;
        case platform::OwnFolderProblem::kNotShared:
            std::snprintf(text, sizeof(text),
                          "belongs to another user (uid %u) and no group of this user may write it (group %u, "
                          "mode %04o)",
                          check_.access.ownerId, check_.access.groupId, check_.access.permissions);
            return text;
        case platform::OwnFolderProblem::kWritableByAll:
            std::snprintf(text, sizeof(text), "may be written by every user (mode %04o)", check_.access.permissions);
            return text;
        case platform::OwnFolderProblem::kReplaced:
            return "was replaced while it was being opened";
    }
    return {};
}

std::FILE* OwnFolder::openFile(const std::string& name, const char* mode) const {
    if (fd_ < 0) {
        errno = EBADF;
        return nullptr;
    }
    return openWritable(fd_, name, mode);
}

OwnFolder ensureDirectory(std::string& path, const char* subPath, platform::FolderOwners owners) {
    if (!path.empty() && path[0] == '$') {
        // An empty value counts as unset: it would turn the sub-path into a
        // folder at the root of the file system.
        const char* value = std::getenv(path.c_str() + 1);
        if (value != nullptr && value[0] != '\0') {
            // No separator is inserted, so `subPath` has to bring its own: DATA=/srv with "/rec"
            // gives "/srv/rec", with "rec" it gives "/srvrec".
            path = std::string(value) + (subPath != nullptr ? subPath : "");
        }
    }
    OwnFolder folder = OwnFolder::openConfigured(path, true, owners);
    // The caller's text is only trimmed here; it is not replaced by the resolved path, which is
    // available from the returned folder.
    path = withoutTrailingSeparators(path);
    return folder;
}

bool makeDirectories(const std::string& path, unsigned permissions) {
    std::string p = path;
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    // The search starts at index 1 so that a leading '/' does not produce an empty prefix.
    // "/a/b/c" makes "/a" and "/a/b" in the loop and the full path after it. The first failure
    // ends the work, and folders made up to then remain.
    for (std::size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        const std::string prefix = p.substr(0, slash);
        if (platform::makeDirectory(prefix.c_str(), permissions) == platform::MakeDirectoryResult::kFailed) {
            return false;
        }
    }
    return platform::makeDirectory(p.c_str(), permissions) != platform::MakeDirectoryResult::kFailed;
}

std::string tempDirectory() {
    std::string dir = "/tmp";
    for (const char* name : {"TMP", "TEMP", "TMPDIR", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            dir = value;
            break;
        }
    }
    // Unlike withoutTrailingSeparators, this loop may remove the first character too: a value of
    // "/" or "//" shrinks to nothing and is turned back into "/" by the return.
    while (!dir.empty() && isSeparator(dir.back())) {
        dir.pop_back();
    }
    return dir.empty() ? "/" : dir;
}

std::vector<std::string> listFiles(const std::string& folder, const char* const* extensions) {
    std::vector<std::string> names;
    for (platform::DirectoryEntry& e : entriesOf(folder)) {
        // A null list accepts all regular files, while a list holding only its null terminator
        // accepts none. The comparison is case-sensitive, so "WAV" does not match "wav".
        if (e.kind == platform::EntryKind::kRegularFile &&
            (extensions == nullptr || hasListedExtension(e.name, extensions))) {
            names.push_back(std::move(e.name));
        }
    }
    return names;
}

std::vector<std::string> listDirectories(const std::string& folder) {
    std::vector<std::string> names;
    for (platform::DirectoryEntry& e : entriesOf(folder)) {
        if (e.kind == platform::EntryKind::kDirectory) {
            names.push_back(std::move(e.name));
        }
    }
    return names;
}

bool directoryHasNoFiles(const std::string& folder) {
    for (const platform::DirectoryEntry& e : entriesOf(folder)) {
        if (e.kind == platform::EntryKind::kRegularFile) {
            return false;
        }
    }
    return true;
}

int removeDirectoryTree(const std::string& folder) {
    const platform::RemovalCount count = platform::removeTree(withoutTrailingSeparators(folder).c_str());
    // The extra 1 stands for the top folder, which the subfolder count leaves out: 3 files and 2
    // subfolders give 6.
    return static_cast<int>(count.files + count.subfolders + 1);
}

std::string readFileToString(const std::string& fileName, std::uint64_t maxBytes, bool* tooLarge) {
    std::string content;
    bool larger = false;
    platform::readTextFile(fileName.c_str(), content, maxBytes, larger);
    // The flag is written on each call that supplies it, so an earlier true does not survive a
    // later read.
    if (tooLarge != nullptr) {
        *tooLarge = larger;
    }
    return content;
}

bool writeTextFile(const std::string& fileName, const std::string& text) {
    std::FILE* file = openFile(fileName, "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing flushes the stream's buffer, so an error such as a full disk may show up only here.
    // The close is a separate step from the comparison above, which means the stream is released
    // after a short write as well.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

std::FILE* openFile(const std::string& fileName, const char* mode) {
    if (mode == nullptr || mode[0] == '\0') {
        return nullptr;
    }
    if (mode[0] != 'w' && mode[0] != 'a') {
        // The added "e" asks for close-on-exec, turning "rb" into "rbe", so the stream is not
        // inherited by a program started later.
        const std::string withCloseOnExec = std::string(mode) + "e";
        return std::fopen(fileName.c_str(), withCloseOnExec.c_str());
    }
    return openWritable(AT_FDCWD, fileName, mode);
}

void closeFile(std::FILE* file) {
    if (file != nullptr) {
        std::fclose(file);
    }
}

int removeFile(const std::string& path) {
    return platform::removeFile(path.c_str());
}

int removeDirectory(const std::string& path) {
    return platform::removeDirectory(path.c_str());
}

std::string fileName(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    // A path that ends in a separator has an empty file name: "a/b/" gives "".
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string fileStem(const std::string& path) {
    // Cutting the folders off first keeps their dots out of the search: "v1.2/readme" gives
    // "readme".
    std::string name = fileName(path);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

std::string parentDirectoryName(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty segments are dropped, so "a//b/" yields the pieces "a" and "b" and the result "a".
    // When the path ends in a separator, start equals the size for one last round that adds
    // nothing, and then passes it.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            pieces.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    if (path.find_first_of("/\\") == std::string::npos || pieces.size() < 2) {
        return {};
    }
    return pieces[pieces.size() - 2];
}

bool isSafePathComponent(std::string_view text) {
    if (text.empty() || text == "." || text == "..") {
        return false;
    }
    // The explicit length 3 puts the NUL into the set; built from the literal alone, the view
    // would stop before it.
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace Utils
