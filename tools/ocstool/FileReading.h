// Reading the files that ocstool's operations take as arguments: the
// certificate and key of add, the bundle of addp12 and the store that
// validate checks. Only regular files are read, and opening one never waits:
// a FIFO, a device or a folder given by mistake is refused at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ocstool {

// No file ocstool reads is larger: a certificate store is at most this
// large (the library refuses larger ones), and a certificate, key or
// PKCS#12 file is far smaller.
inline constexpr std::uint64_t kMaxInputFileBytes = std::uint64_t{16} << 20;

enum class FileReadResult {
    kOk,
    // The file does not exist or cannot be opened.
    kCannotOpen,
    // Not a regular file (a FIFO, a device, a folder).
    kNotRegularFile,
    // Larger than kMaxInputFileBytes.
    kTooLarge,
    // Its size cannot be determined or it cannot be read in full.
    kCannotRead,
};

// The whole file in `bytes` (emptied first, and left empty on failure).
FileReadResult readBinaryFile(const char* path, std::vector<std::uint8_t>& bytes);

// The whole file read in byte mode, up to its first zero byte, in `text`
// (emptied first).
FileReadResult readTextFile(const char* path, std::string& text);

// The reason of a failed read, to follow a file's name in an error line
// (": not a regular file"); empty for kOk and kCannotOpen.
std::string failureReason(FileReadResult result);

}  // namespace ocstool
