#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable. Best effort: some file systems refuse
// fsync on a folder.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() {
    abandon();
}

bool AtomicFileWriter::open(const std::string& path, unsigned mode) {
    abandon();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // A short fixed stem keeps the temporary name valid for any target name
    // that is valid itself.
    std::string tempPath = folderOf(path) + "/" + kTemporaryFilePrefix + "XXXXXX";
    std::vector<char> tempName(tempPath.begin(), tempPath.end());
    tempName.push_back('\0');
    // mkostemp creates the file with mode 0600, so the bytes are never
    // readable by others, whatever `mode` finally says.
    const int fd = ::mkostemp(tempName.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    tempPath.assign(tempName.data());
    std::FILE* stream = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        ::unlink(tempPath.c_str());
        errno = error;
        return false;
    }
    path_ = path;
    tempPath_ = std::move(tempPath);
    stream_ = stream;
    return true;
}

bool AtomicFileWriter::commit() {
    if (stream_ == nullptr) {
        errno = EBADF;
        return false;
    }
    bool ok = std::fflush(stream_) == 0 && ::fsync(::fileno(stream_)) == 0;
    int error = ok ? 0 : errno;
    // fclose releases the stream even when it fails.
    if (std::fclose(stream_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    stream_ = nullptr;
    if (ok && ::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
        errno = error;
        return false;
    }
    tempPath_.clear();
    syncFolder(folderOf(path_));
    return true;
}

void AtomicFileWriter::abandon() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode) {
    if (data == nullptr && size > 0) {
        return false;
    }
    AtomicFileWriter writer;
    if (!writer.open(path, mode)) {
        return false;
    }
    if (size > 0 && std::fwrite(data, 1, size, writer.stream()) != size) {
        return false;
    }
    return writer.commit();
}

}  // namespace platform
