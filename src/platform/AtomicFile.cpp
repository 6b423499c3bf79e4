/*
 * Replaces a whole file by filling a temporary one beside it and renaming that over the target.
 * open() settles on a folder descriptor and creates the temporary file relative to it, the caller
 * writes through the stream, and commit() flushes, closes and renames. What is left to undo is
 * told by the members themselves: a stream, a temporary name or an owned folder that is still set
 * is released by abandon(), which open(), commit() and the destructor share. writeFileAtomically
 * runs that sequence once for a block already in memory.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Random.h"

namespace platform {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", since cutting at slash 0 would leave an empty name; "a/b.txt" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file of random name kTemporaryFilePrefix + six characters in the
// folder, created exclusively (so never through a symbolic link) with mode
// 0600: the bytes are never readable by others, whatever the final mode.
int createTemporary(int folderFd, std::string& name) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[6];
        if (!randomBytes(bytes, sizeof(bytes))) {
            errno = EIO;
            return -1;
        }
        name = kTemporaryFilePrefix;
        for (unsigned char b : bytes) {
            // sizeof counts the closing zero, so the minus one leaves 62 letters: byte 200 gives
            // index 14, the letter O.
            name += kLetters[b % (sizeof(kLetters) - 1)];
        }
        const int fd =
            ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        // Only a name already taken is worth another draw; any other error would repeat, so it
        // goes back at once with errno intact.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() {
    abandon();
}

bool AtomicFileWriter::open(const std::string& path, unsigned mode, int folderFd) {
    // A writer may be opened again: an uncommitted earlier file is dropped first.
    abandon();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // The caller's descriptor is borrowed, not copied: a writer of many files
    // in one folder holds one descriptor for the folder, not one per file.
    const bool ownsFolder = folderFd < 0;
    const int folder = ownsFolder ? ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : folderFd;
    if (folder < 0) {
        return false;
    }
    std::string tempName;
    const int fd = createTemporary(folder, tempName);
    std::FILE* stream = nullptr;
    if (fd >= 0) {
        // fchmod sets the exact bits, which a mode passed to openat would not, as the umask is
        // taken off there.
        stream = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? ::fdopen(fd, "w+b") : nullptr;
    }
    if (stream == nullptr) {
        // Saved because the close and unlink below may overwrite errno.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(folder, tempName.c_str(), 0);
        }
        if (ownsFolder) {
            ::close(folder);
        }
        errno = error;
        return false;
    }
    // Members are set only after every step has worked, so a failed open leaves the writer empty.
    folderFd_ = folder;
    ownsFolder_ = ownsFolder;
    name_ = nameOf(path);
    tempName_ = std::move(tempName);
    stream_ = stream;
    return true;
}

bool AtomicFileWriter::startWriteBack() {
    if (stream_ == nullptr) {
        errno = EBADF;
        return false;
    }
    if (std::fflush(stream_) != 0) {
        return false;
    }
    ::sync_file_range(::fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

bool AtomicFileWriter::commit(bool syncFolder) {
    if (stream_ == nullptr) {
        errno = EBADF;
        return false;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on a file whose bytes never arrived.
    bool ok = std::fflush(stream_) == 0 && ::fsync(::fileno(stream_)) == 0;
    int error = ok ? 0 : errno;
    // fclose releases the stream even when it fails.
    if (std::fclose(stream_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // Cleared before any abandon(), which would otherwise close the stream a second time.
    stream_ = nullptr;
    if (ok && ::renameat(folderFd_, tempName_.c_str(), folderFd_, name_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        abandon();
        errno = error;
        return false;
    }
    // The rename used up this name, so abandon() must not unlink it.
    tempName_.clear();
    if (syncFolder) {
        platform::syncFolder(folderFd_);
    }
    abandon();
    return true;
}

void syncFolder(int folderFd) {
    if (folderFd >= 0) {
        ::fsync(folderFd);
    }
}

void AtomicFileWriter::abandon() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    // Unlinking needs the folder descriptor, so the folder is closed last.
    if (!tempName_.empty()) {
        ::unlinkat(folderFd_, tempName_.c_str(), 0);
        tempName_.clear();
    }
    if (folderFd_ >= 0 && ownsFolder_) {
        ::close(folderFd_);
    }
    folderFd_ = -1;
    ownsFolder_ = false;
}

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode, int folderFd) {
    if (data == nullptr && size > 0) {
        return false;
    }
    AtomicFileWriter writer;
    if (!writer.open(path, mode, folderFd)) {
        return false;
    }
    // On a short write the writer's destructor removes the temporary file.
    if (size > 0 && std::fwrite(data, 1, size, writer.stream()) != size) {
        return false;
    }
    return writer.commit();
}

}  // namespace platform
