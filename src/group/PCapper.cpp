/*
 * Writes datagrams as pcap records, each behind a made-up Ethernet, IPv4 and UDP header. Both
 * open() overloads close the previous file, set the limit and hand the new file to start(), which
 * writes the file header when writing. write() then adds one flushed record at a time and, when
 * the limit would be passed, calls restart() to empty the same file and begin again.
 */
#include "group/PCapper.h"

#include <unistd.h>

#include <cstring>

#include "foundation/Clock.h"
#include "foundation/FileUtils.h"

namespace {

constexpr std::uint8_t kFileHeader[PCapper::kFileHeaderLength] = {
    0xD4, 0xC3, 0xB2, 0xA1,  // magic
    2,    0,                 // major version
    4,    0,                 // minor version
    0,    0,    0,    0,     // time zone
    0,    0,    0,    0,     // timestamp accuracy
    0x00, 0x20, 0x00, 0x00,  // snapshot length 8192
    1,    0,    0,    0,     // Ethernet
};
constexpr std::uint64_t kBytesPerMb = 1000000;
constexpr std::size_t kHeadersLength = 42;  // Ethernet 14 + IPv4 20 + UDP 8

void putLittleEndian32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void putBigEndian16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

PCapper::~PCapper() {
    close();
}

bool PCapper::open(const std::string& path, bool forWriting, std::uint32_t maxMb) {
    close();
    forWriting_ = forWriting;
    limit_ = static_cast<std::uint64_t>(maxMb) * kBytesPerMb;
    return start(Utils::openFile(path, forWriting ? "wb" : "rb"));
}

bool PCapper::open(std::FILE* file, std::uint32_t maxMb) {
    close();
    forWriting_ = true;
    limit_ = static_cast<std::uint64_t>(maxMb) * kBytesPerMb;
    return start(file);
}

bool PCapper::start(std::FILE* file) {
    file_ = file;
    written_ = 0;
    if (file_ == nullptr) {
        return false;
    }
    if (forWriting_) {
        std::fwrite(kFileHeader, 1, sizeof(kFileHeader), file_);
        std::fflush(file_);
    }
    return true;
}

bool PCapper::restart() {
    // The open file itself is emptied: its name is never looked up again.
    if (file_ == nullptr || std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), 0) != 0) {
        close();
        return false;
    }
    // Truncating does not move the stream position; without the rewind the new header would land
    // at the old offset, behind a gap of zeros.
    std::rewind(file_);
    return start(file_);
}

void PCapper::close() {
    if (file_ != nullptr) {
        Utils::closeFile(file_);
        file_ = nullptr;
    }
}

void PCapper::write(const std::uint8_t* bytes, std::size_t n) {
    // The 24-byte file header is not counted. With maxMb 1, a 160-byte datagram costs 218 bytes,
    // so 4587 records reach 999966 and the next one restarts the file.
    if (limit_ > 0 && written_ + n + kRecordPrefixLength > limit_ && !restart()) {
        return;
    }
    if (file_ == nullptr || bytes == nullptr || n == 0) {
        return;
    }
    const std::uint64_t epochMs = Utils::epochMs();
    std::uint8_t prefix[kRecordPrefixLength] = {};
    putLittleEndian32(prefix, static_cast<std::uint32_t>(epochMs / 1000));
    // The fraction field is in microseconds: 1700000000123 ms gives 1700000000 seconds and 123000.
    putLittleEndian32(prefix + 4, static_cast<std::uint32_t>(epochMs % 1000) * 1000);
    // Captured and original length are equal as nothing is cut: 160 payload bytes give 202. The 16
    // bytes of the record header itself are not included.
    putLittleEndian32(prefix + 8, static_cast<std::uint32_t>(n + kHeadersLength));
    putLittleEndian32(prefix + 12, static_cast<std::uint32_t>(n + kHeadersLength));
    // Ethernet: zero addresses, IPv4.
    putBigEndian16(prefix + 28, 0x0800);
    // IPv4: 20-byte header, TTL 63, UDP, zero addresses and checksum.
    prefix[30] = 0x45;
    // The IPv4 length covers its own header, UDP and payload, 188 for 160 bytes; the UDP length
    // below leaves out the IPv4 header, giving 168.
    putBigEndian16(prefix + 32, static_cast<std::uint16_t>(n + 28));
    prefix[38] = 63;
    prefix[39] = 17;
    // UDP: 998 to 999, no checksum.
    putBigEndian16(prefix + 50, 998);
    putBigEndian16(prefix + 52, 999);
    putBigEndian16(prefix + 54, static_cast<std::uint16_t>(n + 8));
    std::fwrite(prefix, 1, sizeof(prefix), file_);
    std::fwrite(bytes, 1, n, file_);
    std::fflush(file_);
    written_ += n + kRecordPrefixLength;
}
