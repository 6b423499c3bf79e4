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
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    const int fd_;
};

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
    const FileDescriptor file(path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (file.get() < 0) {
        return FileReadResult::kCannotOpen;
    }
    // Only a regular file has a size to trust (a folder or a pipe does not).
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return FileReadResult::kCannotRead;
    }
    bytes.resize(static_cast<std::size_t>(status.st_size));
    if (!readFully(file.get(), bytes.data(), bytes.size())) {
        bytes.clear();
        return FileReadResult::kCannotRead;
    }
    return FileReadResult::kOk;
}

std::string readTextFile(const char* path) {
    std::vector<std::uint8_t> bytes;
    if (readBinaryFile(path, bytes) != FileReadResult::kOk || bytes.empty()) {
        return {};
    }
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    return std::string(begin, ::strnlen(begin, bytes.size()));
}

}  // namespace ocstool
