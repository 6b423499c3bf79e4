/*
 * Reads a whole regular file into memory, in the order open, check, size, read. The kind and the
 * size limit are checked before memory is allocated, and the bytes asked for are as many as fstat
 * reported. readTextFile builds on readBinaryFile, and failureReason turns their result into the
 * end of an error message. On a failed read the output is left empty.
 */
#include "FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ocstool {
namespace {

// Closes a descriptor when the reading ends, whichever way it ends.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    const int fd_;
};

// read() may return fewer bytes than asked, so the loop advances by what came: 10 wanted and 4
// read leaves 6. An end of file before `count` bytes, as when the file shrank after fstat, counts
// as failure; a count of 0 succeeds without reading.
bool readFully(int fd, std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::read(fd, out, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FileReadResult readBinaryFile(const char* path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer before
    // fstat could refuse it. Cleared again for the reading of a regular file.
    const FileDescriptor file(path != nullptr ? ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
    if (file.get() < 0) {
        return FileReadResult::kCannotOpen;
    }
    // Only a regular file has a size to trust (a folder or a pipe does not).
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || status.st_size < 0) {
        return FileReadResult::kCannotRead;
    }
    if (!S_ISREG(status.st_mode)) {
        return FileReadResult::kNotRegularFile;
    }
    // The cast relies on the refusal of negative sizes above: -1 would otherwise become a huge
    // number.
    if (static_cast<std::uint64_t>(status.st_size) > kMaxInputFileBytes) {
        return FileReadResult::kTooLarge;
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return FileReadResult::kCannotRead;
    }
    bytes.resize(static_cast<std::size_t>(status.st_size));
    if (!readFully(file.get(), bytes.data(), bytes.size())) {
        bytes.clear();
        return FileReadResult::kCannotRead;
    }
    return FileReadResult::kOk;
}

FileReadResult readTextFile(const char* path, std::string& text) {
    text.clear();
    std::vector<std::uint8_t> bytes;
    const FileReadResult result = readBinaryFile(path, bytes);
    if (result == FileReadResult::kOk && !bytes.empty()) {
        const char* begin = reinterpret_cast<const char*>(bytes.data());
        // The text ends at the first null byte or at the size: bytes a, b, 0, c give "ab".
        text.assign(begin, ::strnlen(begin, bytes.size()));
    }
    return result;
}

std::string failureReason(FileReadResult result) {
    switch (result) {
        case FileReadResult::kNotRegularFile:
            return ": not a regular file";
        case FileReadResult::kTooLarge:
            return ": larger than " + std::to_string(kMaxInputFileBytes) + " bytes";
        case FileReadResult::kCannotRead:
            return ": read failed";
        case FileReadResult::kOk:
        case FileReadResult::kCannotOpen:
            break;
    }
    return {};
}

}  // namespace ocstool
