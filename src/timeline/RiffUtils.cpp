#include "timeline/RiffUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/TimelineRecords.h"
#include "crypto/CertificateReference.h"
#include "foundation/Encoding.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"
#include "platform/AtomicFile.h"
#include "platform/Files.h"

// Sample buffers are written and read as they lie in memory.
static_assert(std::endian::native == std::endian::little, "WAVE samples are little-endian 16-bit values");

namespace {

constexpr const char* kTag = "RiffUtils";

constexpr std::uint32_t kChunkHeaderSize = 8;
constexpr std::uint32_t kFmtSize = 16;
constexpr std::uint16_t kFormatPcm = 1;
// WAVE_FORMAT_EXTENSIBLE: the sample format is the first two bytes of the
// sub-format GUID, whose other 14 bytes are kGuidTail.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kExtensibleFmtSize = 40;
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Larger than any format description a reader of 16-bit PCM meets.
constexpr std::uint32_t kMaxFmtSize = 1024;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr int kMaxChannels = 32767;  // block align (channels x 2) is 16 bits
constexpr std::uint64_t kMaxRiffSize = std::numeric_limits<std::uint32_t>::max();
// Recordings are their owner's alone.
constexpr unsigned kWaveFileMode = 0600;
// Piece size for chunk bodies read in pieces: fed to the verifier, or a
// text read up to its NUL.
constexpr std::size_t kFeedPiece = 64 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;

std::atomic<RiffUtils::FileOpenedHook> fileOpenedHook{nullptr};

void put16(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* out, std::uint32_t value) {
    put16(out, value);
    put16(out + 2, value >> 16);
}

std::uint16_t get16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

std::uint32_t get32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(get16(in)) | static_cast<std::uint32_t>(get16(in + 2)) << 16;
}

bool isFourCc(const std::uint8_t* header, const char* fourcc) {
    return std::memcmp(header, fourcc, 4) == 0;
}

// The bytes a body of `length` takes in a file: RIFF keeps chunks on even
// offsets, so an odd body is followed by one pad byte.
std::uint64_t paddedSize(std::uint64_t length) {
    return length + (length & 1);
}

// Whether `riffSize` fits a file of `fileSize` bytes: it counts every byte
// after the RIFF header, or also the pad byte that a writer left out after
// the file's last chunk (whether that chunk is odd and ends the file is for
// the chunk walk to tell).
bool riffSizeFits(std::uint32_t riffSize, std::uint64_t fileSize) {
    return fileSize >= 8 && (riffSize == fileSize - 8 || riffSize == fileSize - 7);
}

// A FOURCC from a file as a log line shows it: printable characters only.
std::string printableFourCc(const std::uint8_t* fourcc) {
    std::string name(4, '?');
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (fourcc[i] >= 0x20 && fourcc[i] < 0x7F) {
            name[i] = static_cast<char>(fourcc[i]);
        }
    }
    return name;
}

// ---------------------------------------------------------------------------
// Sources the reader walks: an open file or a file image in memory. Every
// offset the reader asks for lies within size(); read() returns how many bytes
// it delivered, so a short read shows as in a file.

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // The bytes the source really holds, at most size(): a file's hole
    // (a sparse file) holds none, though it reads as zeros.
    virtual std::uint64_t storedBytes() const = 0;
    virtual std::uint64_t position() const = 0;
    virtual bool seek(std::uint64_t offset) = 0;
    virtual std::size_t read(void* out, std::size_t count) = 0;
};

// An open file read through a window of kReadBuffer bytes with positioned
// reads: seeking is free, small files and chunk headers come in one system
// call, and large bodies are read straight into the caller's memory.
class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd), window_(kReadBuffer) {
        struct stat st;
        if (::fstat(fd_, &st) == 0) {
            size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            storedBytes_ = std::min(size_, static_cast<std::uint64_t>(std::max<blkcnt_t>(st.st_blocks, 0)) * 512);
            modifiedMs_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        }
    }
    // The open file's modification time, ms since 1970.
    std::int64_t modifiedMs() const { return modifiedMs_; }
    std::uint64_t size() const override { return size_; }
    std::uint64_t storedBytes() const override { return storedBytes_; }
    std::uint64_t position() const override { return position_; }
    bool seek(std::uint64_t offset) override {
        position_ = offset;
        return true;
    }
    std::size_t read(void* out, std::size_t count) override {
        auto* target = static_cast<std::uint8_t*>(out);
        std::size_t done = 0;
        while (done < count) {
            if (position_ >= windowStart_ && position_ < windowStart_ + windowLength_) {
                const std::size_t offset = static_cast<std::size_t>(position_ - windowStart_);
                const std::size_t n = std::min(count - done, windowLength_ - offset);
                std::memcpy(target + done, window_.data() + offset, n);
                done += n;
                position_ += n;
            } else if (count - done >= window_.size()) {
                const std::size_t n = platform::readAt(fd_, target + done, count - done, position_);
                done += n;
                position_ += n;
                break;
            } else {
                windowStart_ = position_;
                windowLength_ = platform::readAt(fd_, window_.data(), window_.size(), position_);
                if (windowLength_ == 0) {
                    break;
                }
            }
        }
        return done;
    }

private:
    int fd_;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t storedBytes_ = 0;
    std::int64_t modifiedMs_ = 0;
    std::uint64_t position_ = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(bytes != nullptr ? size : 0) {}
    std::uint64_t size() const override { return size_; }
    std::uint64_t storedBytes() const override { return size_; }
    std::uint64_t position() const override { return position_; }
    bool seek(std::uint64_t offset) override {
        if (offset > size_) {
            return false;
        }
        position_ = static_cast<std::size_t>(offset);
        return true;
    }
    std::size_t read(void* out, std::size_t count) override {
        const std::size_t n = std::min(count, size_ - position_);
        if (n > 0) {
            std::memcpy(out, bytes_ + position_, n);
            position_ += n;
        }
        return n;
    }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Whether the 8 bytes at `header` could begin a chunk, `left` bytes of the
// file following them: a FOURCC of four printable ASCII characters, as
// RIFF writers name their chunks ("fmt ", "LIST", "id3 ", "_PMX"), and a
// size within what is left (a body may end the file without its pad).
bool plausibleChunkHeader(const std::uint8_t* header, std::uint64_t left) {
    for (int i = 0; i < 4; ++i) {
        if (header[i] < 0x20 || header[i] >= 0x7F) {
            return false;
        }
    }
    return get32(header + 4) <= left;
}

// Whether a chunk header that fits the file begins at `offset`: a plausible
// header whose chunk ends the file (its last pad there or not) or is
// followed by another plausible header (after its pad, or right after an odd
// body). A header read a byte off is two bytes of a real one, such as "ata@"
// from a "data" chunk of 0x640 bytes, with a size made of the real size's
// upper bytes and the body's first byte: often plausible (any sample that
// begins with a zero byte), but its end rarely lands on another header, and
// the real header's does. Moves the source.
bool chunkHeaderFits(ByteSource& source, std::uint64_t offset) {
    const std::uint64_t fileSize = source.size();
    std::uint8_t header[kChunkHeaderSize];
    if (offset > fileSize || fileSize - offset < sizeof(header) || !source.seek(offset) ||
        source.read(header, sizeof(header)) != sizeof(header) ||
        !plausibleChunkHeader(header, fileSize - offset - sizeof(header))) {
        return false;
    }
    const std::uint32_t size = get32(header + 4);
    const std::uint64_t end = offset + sizeof(header) + size;
    const bool odd = (size & 1) != 0;
    if (end == fileSize || (odd && end + 1 == fileSize)) {
        return true;
    }
    // The next header: right after the body, or after the pad of an odd one.
    std::uint8_t next[1 + kChunkHeaderSize];
    const std::uint64_t left = fileSize - end;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof(next)));
    if (!source.seek(end) || source.read(next, n) != n) {
        return false;
    }
    return (n >= kChunkHeaderSize && plausibleChunkHeader(next, left - kChunkHeaderSize)) ||
           (odd && n == sizeof(next) && plausibleChunkHeader(next + 1, left - sizeof(next)));
}

// Whether a pad byte follows the odd body that ends at the source's
// position, with bytes of the file after it: RIFF puts one there, and the
// next chunk begins after it. Some writers leave it out in the middle of a
// file; then the next chunk's header begins right after the body, and read
// from the padded offset it is a byte off. So the pad is taken as left out
// only where the padded offset holds no chunk header that fits the file and
// the unpadded offset holds one; wherever the padded offset holds one, or
// neither does, the walk goes on after the pad, as RIFF says. A pad byte is
// zero, which begins no header: every file that keeps its pads reads as
// RIFF lays it out. Both walks decide by this one rule. The position is
// kept.
bool padByteFollows(ByteSource& source) {
    const std::uint64_t at = source.position();
    const bool follows = at + 1 >= source.size() || chunkHeaderFits(source, at + 1) || !chunkHeaderFits(source, at);
    source.seek(at);
    return follows;
}

// Checks "RIFF", the size field against the source's size and "WAVE"; the
// source is left at offset 12.
bool hasWaveHeader(ByteSource& source) {
    std::uint8_t header[12];
    const std::uint64_t size = source.size();
    return size >= sizeof(header) && source.seek(0) && source.read(header, sizeof(header)) == sizeof(header) &&
           isFourCc(header, "RIFF") && riffSizeFits(get32(header + 4), size) && isFourCc(header + 8, "WAVE");
}

// Walks the chunk headers from the top, stepping over each odd body's pad
// byte (unless padByteFollows finds it left out), to the first chunk
// `fourcc`: true with the source at its body and `size` its size field.
// False when the header is invalid, a chunk header announces more than file
// size - 8 bytes, or no such chunk exists.
bool locateChunk(ByteSource& source, const char* fourcc, std::uint32_t& size) {
    if (!hasWaveHeader(source)) {
        return false;
    }
    const std::uint64_t limit = source.size() - 8;
    std::uint8_t header[kChunkHeaderSize];
    while (source.read(header, sizeof(header)) == sizeof(header)) {
        const std::uint32_t chunkSize = get32(header + 4);
        if (chunkSize > limit) {
            return false;
        }
        if (isFourCc(header, fourcc)) {
            size = chunkSize;
            return true;
        }
        // At the end, or past it, no chunk follows.
        const std::uint64_t end = source.position() + chunkSize;
        if (end >= source.size() || !source.seek(end)) {
            return false;
        }
        if ((chunkSize & 1) != 0 && padByteFollows(source) && !source.seek(end + 1)) {
            return false;
        }
    }
    return false;
}

bool findChunkIn(ByteSource& source, const char* fourcc, std::vector<std::uint8_t>& body, std::uint32_t& size) {
    body.clear();
    if (!locateChunk(source, fourcc, size)) {
        return false;
    }
    if (size > 0) {
        body.resize(size);
        if (source.read(body.data(), size) != size) {
            body.clear();
        }
    }
    return true;
}

// The three messages say what went wrong with a chunk that may appear once
// and never empty.
struct SingleChunkTexts {
    const char* duplicate;
    const char* empty;
    const char* shortRead;
};

// The state of one read: the source, the caller's outputs and verifier, and
// what the chunk walk has met so far.
class WaveReader {
public:
    WaveReader(ByteSource& source, const char* name, const RiffUtils::WaveOutputs& outputs, IVerifier* verifier,
               const RiffUtils::WaveReadBounds& bounds)
        : source_(source),
          name_(Utils::escapedForLog(name != nullptr ? name : "", 4096)),
          outputs_(outputs),
          verifier_(verifier),
          bounds_(bounds) {}

    bool read();

    // What the walk found, also when the caller did not ask for it.
    int channels() const { return channels_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint64_t sampleCount() const { return dataBytes_ / 2; }

private:
    bool readCertificate();
    bool readHeader();
    bool readChunks();
    bool readSingleChunk(std::uint32_t size, bool& seen, const SingleChunkTexts& texts, bool covered,
                         std::string* text);
    bool readSignatureChunk(std::uint32_t size);
    bool readJsonChunk(std::uint32_t size);
    bool readFmtChunk(std::uint32_t size);
    bool readDataChunk(std::uint32_t size);
    bool readOtherChunk(const std::uint8_t* fourcc, std::uint32_t size);
    bool readPad(const std::uint8_t* fourcc);
    void padLeftOut(const std::uint8_t* fourcc, std::uint32_t size);
    void mismatchedSizing();
    bool verifySignature();

    void feed(const void* bytes, std::size_t length) {
        if (verifier_ != nullptr) {
            verifier_->update(static_cast<const std::uint8_t*>(bytes), length);
        }
    }
    // Reads `size` body bytes in pieces, feeding them to the verifier when
    // `covered`, and keeps in `text` (when wanted) those before the first
    // NUL; what is needed for neither is passed over unread. Holds no more
    // than the text and one piece, whatever `size` says. False on a short
    // read.
    bool readBody(std::uint64_t size, bool covered, std::string* text);
    void error(const char* format, ...) ONDRIX_PRINTF_FORMAT(2, 3);
    bool skip(std::uint64_t size) { return source_.seek(source_.position() + size); }

    ByteSource& source_;
    // The file's name as its lines show it.
    const std::string name_;
    const RiffUtils::WaveOutputs& outputs_;
    IVerifier* verifier_;
    const RiffUtils::WaveReadBounds& bounds_;

    std::uint32_t riffSize_ = 0;
    // The RIFF size counts a pad byte beyond the end of the file: the file's
    // last chunk must be odd and lack it.
    bool riffCountsMissingPad_ = false;
    bool haveFmt_ = false;
    bool haveJson_ = false;
    bool haveSignature_ = false;
    // A pad left out in the middle of the file was told of.
    bool toldPadLeftOut_ = false;
    int channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::string signature_;
    std::uint64_t dataBytes_ = 0;
    // Grown to hold every data byte when the caller wants the samples.
    std::vector<std::int16_t> samples_;
};

bool WaveReader::read() {
    if (!readCertificate() || !readHeader() || !readChunks()) {
        return false;
    }
    if (!haveFmt_) {
        error("'%s' has no fmt chunk", name_.c_str());
        return false;
    }
    if (outputs_.sampleCount != nullptr) {
        *outputs_.sampleCount = sampleCount();
    }
    if (verifier_ != nullptr && !verifySignature()) {
        return false;
    }
    if (outputs_.samples != nullptr) {
        samples_.resize(static_cast<std::size_t>(dataBytes_ / 2));
        *outputs_.samples = std::move(samples_);
    }
    return true;
}

// The certificate comes first, so the verifier holds its key before the
// first covered byte is fed.
bool WaveReader::readCertificate() {
    if (verifier_ == nullptr && outputs_.certificate == nullptr) {
        return true;
    }
    std::uint32_t size = 0;
    if (!locateChunk(source_, "cert", size)) {
        if (verifier_ != nullptr) {
            error("'%s' has no certificate", name_.c_str());
            return false;
        }
        return true;
    }
    // A body that cannot be read whole is no certificate.
    std::string certificate;
    if (!readBody(size, false, &certificate)) {
        certificate.clear();
    }
    if (outputs_.certificate != nullptr) {
        *outputs_.certificate = certificate;
    }
    if (verifier_ != nullptr && (isCertificateReference(certificate) || !verifier_->init(certificate.c_str()))) {
        error("'%s' has an invalid certificate", name_.c_str());
        return false;
    }
    return true;
}

bool WaveReader::readHeader() {
    const std::uint64_t fileSize = source_.size();
    if (fileSize < 8) {
        error("'%s' has an invalid file size(1)", name_.c_str());
        return false;
    }
    std::uint8_t header[kChunkHeaderSize];
    if (!source_.seek(0) || source_.read(header, sizeof(header)) != sizeof(header)) {
        error("cannot read chunk header (RIFF) from '%s'", name_.c_str());
        return false;
    }
    if (!isFourCc(header, "RIFF")) {
        return false;
    }
    riffSize_ = get32(header + 4);
    if (!riffSizeFits(riffSize_, fileSize)) {
        mismatchedSizing();
        return false;
    }
    riffCountsMissingPad_ = riffSize_ != fileSize - 8;
    std::uint8_t format[4];
    if (source_.read(format, sizeof(format)) != sizeof(format)) {
        error("failed to read format FOURCC from '%s'", name_.c_str());
        return false;
    }
    if (!isFourCc(format, "WAVE")) {
        error("format of '%s' is not WAVE", name_.c_str());
        return false;
    }
    feed(format, sizeof(format));
    return true;
}

// The RIFF size fits the file, and `remaining` is exactly what is left of
// it: a size field beyond it is damage, and reads within it can only come
// up short through an I/O error. An odd body is followed by its pad byte,
// except at the very end of the file, where a writer may have left it out
// (only there may the RIFF size count a pad that is missing), and where
// padByteFollows finds it left out in the middle.
bool WaveReader::readChunks() {
    std::uint64_t remaining = source_.size() - 12;
    bool lastPadMissing = false;
    while (remaining > 0) {
        std::uint8_t header[kChunkHeaderSize];
        if (remaining < sizeof(header) || source_.read(header, sizeof(header)) != sizeof(header)) {
            error("cannot read chunk header from '%s'", name_.c_str());
            return false;
        }
        remaining -= sizeof(header);
        const std::uint32_t size = get32(header + 4);
        if (remaining < size) {
            error("corruption detected in '%s'", name_.c_str());
            return false;
        }
        bool ok;
        if (isFourCc(header, "sig ")) {
            // Not covered by the signature: neither header nor body is fed.
            ok = readSignatureChunk(size);
        } else {
            feed(header, sizeof(header));
            if (isFourCc(header, "json")) {
                ok = readJsonChunk(size);
            } else if (isFourCc(header, "fmt ")) {
                ok = readFmtChunk(size);
            } else if (isFourCc(header, "data")) {
                ok = readDataChunk(size);
            } else {
                ok = readOtherChunk(header, size);
            }
        }
        if (!ok) {
            return false;
        }
        remaining -= size;
        lastPadMissing = (size & 1) != 0 && remaining == 0;
        if ((size & 1) != 0 && remaining > 0) {
            if (padByteFollows(source_)) {
                if (!readPad(header)) {
                    return false;
                }
                --remaining;
            } else {
                padLeftOut(header, size);
            }
        }
    }
    if (riffCountsMissingPad_ && !lastPadMissing) {
        mismatchedSizing();
        return false;
    }
    return true;
}

// The pad byte after an odd body, covered by the signature as its chunk is.
bool WaveReader::readPad(const std::uint8_t* fourcc) {
    if (readBody(1, !isFourCc(fourcc, "sig "), nullptr)) {
        return true;
    }
    error("failed to read the pad byte of chunk %s from '%s'", printableFourCc(fourcc).c_str(), name_.c_str());
    return false;
}

// Once a file: the pads a writer left out are its writer's habit.
void WaveReader::padLeftOut(const std::uint8_t* fourcc, std::uint32_t size) {
    if (!toldPadLeftOut_) {
        toldPadLeftOut_ = true;
        RateLimitedLines::writeTo(bounds_.lines, ILogger::kWarning, kTag,
                                  "'%s' lacks the pad byte after its chunk %s of %u bytes: the next chunk is read "
                                  "from the byte after its body",
                                  name_.c_str(), printableFourCc(fourcc).c_str(), size);
    }
}

void WaveReader::mismatchedSizing() {
    error("'%s' has mismatched sizing remainingBytes=%" PRIu64 ", chunk.size=%u", name_.c_str(), source_.size() - 8,
          riffSize_);
}

bool WaveReader::readSingleChunk(std::uint32_t size, bool& seen, const SingleChunkTexts& texts, bool covered,
                                 std::string* text) {
    if (seen) {
        error(texts.duplicate, name_.c_str());
        return false;
    }
    if (size == 0) {
        error(texts.empty, name_.c_str());
        return false;
    }
    if (!readBody(size, covered, text)) {
        error(texts.shortRead, name_.c_str());
        return false;
    }
    seen = true;
    return true;
}

bool WaveReader::readSignatureChunk(std::uint32_t size) {
    static constexpr SingleChunkTexts kTexts = {"duplicate 'esig' chunk from %s", "corrupted sig element '%s'",
                                                "failed to read 'sig' chunk from %s"};
    const bool wanted = verifier_ != nullptr || outputs_.signature != nullptr;
    std::string signature;
    if (!readSingleChunk(size, haveSignature_, kTexts, false, wanted ? &signature : nullptr)) {
        return false;
    }
    signature_ = std::move(signature);
    if (outputs_.signature != nullptr) {
        *outputs_.signature = signature_;
    }
    return true;
}

bool WaveReader::readJsonChunk(std::uint32_t size) {
    static constexpr SingleChunkTexts kTexts = {"duplicate 'json' chunk from %s", "corrupted json element '%s'",
                                                "failed to read 'json' chunk from %s"};
    if (size > bounds_.maxJsonChunkBytes) {
        error("'%s' has a 'json' chunk of %u bytes, more than the %llu read", name_.c_str(), size,
              static_cast<unsigned long long>(bounds_.maxJsonChunkBytes));
        return false;
    }
    // Room for the text at once, so a large one is not copied as it grows,
    // but never for more than the source really holds: the size the chunk
    // declares would cost that size (address space, and a sanitizer's
    // shadow of it) for a text that ends at a hole's first zero. A text
    // that ends well short of its room gives the rest back.
    std::string json;
    if (outputs_.json != nullptr) {
        json.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, source_.storedBytes())));
    }
    if (!readSingleChunk(size, haveJson_, kTexts, true, outputs_.json != nullptr ? &json : nullptr)) {
        return false;
    }
    if (outputs_.json != nullptr) {
        if (json.capacity() - json.size() > kFeedPiece) {
            json.shrink_to_fit();
        }
        *outputs_.json = std::move(json);
    }
    return true;
}

bool WaveReader::readFmtChunk(std::uint32_t size) {
    if (haveFmt_) {
        error("duplicate 'fmt' chunk from %s", name_.c_str());
        return false;
    }
    // The 16-byte PCM format, or that format with its extension (18 bytes
    // and more: WAVEFORMATEX, WAVEFORMATEXTENSIBLE).
    if (size < kFmtSize || size > kMaxFmtSize) {
        error("invalid 'fmt' chunk size from %s", name_.c_str());
        return false;
    }
    std::vector<std::uint8_t> body(size);
    if (source_.read(body.data(), size) != size) {
        error("failed to read 'fmt' chunk from %s", name_.c_str());
        return false;
    }
    feed(body.data(), size);
    const std::uint16_t format = get16(body.data());
    const std::uint16_t channels = get16(body.data() + 2);
    const std::uint16_t bits = get16(body.data() + 14);
    // Every sample is taken as 16-bit PCM: anything else would be read as
    // noise. An extensible format says what its samples are in its
    // sub-format GUID.
    if (format == kFormatExtensible) {
        const std::uint16_t extension = size >= kFmtSize + 2 ? get16(body.data() + kFmtSize) : 0;
        if (size < kExtensibleFmtSize || extension < kExtensibleFmtSize - kFmtSize - 2) {
            error("'%s' has an extensible format without its extension", name_.c_str());
            return false;
        }
        const std::uint8_t* subFormat = body.data() + 24;
        const bool pcm = get16(subFormat) == kFormatPcm && std::memcmp(subFormat + 2, kGuidTail, sizeof(kGuidTail)) == 0;
        if (!pcm || bits != kBitsPerSample || channels == 0) {
            error("'%s' is not 16-bit PCM (extensible format, sub-format %u, %u channels, %u bits)", name_.c_str(),
                  get16(subFormat), channels, bits);
            return false;
        }
    } else if (format != kFormatPcm || bits != kBitsPerSample || channels == 0) {
        error("'%s' is not 16-bit PCM (format %u, %u channels, %u bits)", name_.c_str(), format, channels, bits);
        return false;
    }
    haveFmt_ = true;
    channels_ = channels;
    sampleRate_ = get32(body.data() + 4);
    if (outputs_.channels != nullptr) {
        *outputs_.channels = channels_;
    }
    if (outputs_.sampleRate != nullptr) {
        *outputs_.sampleRate = sampleRate_;
    }
    return true;
}

bool WaveReader::readDataChunk(std::uint32_t size) {
    if (outputs_.samples == nullptr) {
        if (!readBody(size, true, nullptr)) {
            error("failed to read 'data' chunk from %s", name_.c_str());
            return false;
        }
        dataBytes_ += size;
        return true;
    }
    // Bytes land right after the previous data chunk's, so an odd-sized
    // chunk does not shift the samples that follow it.
    samples_.resize(static_cast<std::size_t>((dataBytes_ + size + 1) / 2));
    std::uint8_t* target = reinterpret_cast<std::uint8_t*>(samples_.data()) + dataBytes_;
    if (source_.read(target, size) != size) {
        error("failed to read 'data' chunk from %s", name_.c_str());
        return false;
    }
    feed(target, size);
    dataBytes_ += size;
    return true;
}

bool WaveReader::readOtherChunk(const std::uint8_t* fourcc, std::uint32_t size) {
    if (readBody(size, true, nullptr)) {
        return true;
    }
    error("failed to read chunk %s from '%s'", printableFourCc(fourcc).c_str(), name_.c_str());
    return false;
}

bool WaveReader::readBody(std::uint64_t size, bool covered, std::string* text) {
    const bool feeding = covered && verifier_ != nullptr;
    std::vector<std::uint8_t> piece;
    bool ended = false;  // the first NUL was met
    while (size > 0) {
        if (!feeding && (text == nullptr || ended)) {
            return skip(size);
        }
        if (piece.empty()) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kFeedPiece)));
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
        if (source_.read(piece.data(), n) != n) {
            return false;
        }
        if (feeding) {
            feed(piece.data(), n);
        }
        if (text != nullptr && !ended) {
            const auto* nul = static_cast<const std::uint8_t*>(std::memchr(piece.data(), 0, n));
            text->append(reinterpret_cast<const char*>(piece.data()),
                         nul != nullptr ? static_cast<std::size_t>(nul - piece.data()) : n);
            ended = nul != nullptr;
        }
        size -= n;
    }
    return true;
}

void WaveReader::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    RateLimitedLines::writeToV(bounds_.lines, ILogger::kError, kTag, format, args);
    va_end(args);
}

bool WaveReader::verifySignature() {
    if (!haveSignature_) {
        error("cannot verify '%s' as it has no signature", name_.c_str());
        return false;
    }
    if (signature_.empty() || signature_.size() % 2 != 0) {
        error("'%s' has an invalid signature data length", name_.c_str());
        return false;
    }
    std::vector<std::uint8_t> bytes(signature_.size() / 2);
    const std::size_t length = Utils::hexToBytes(signature_.c_str(), bytes.data(), bytes.size());
    if (!verifier_->verify(bytes.data(), length)) {
        error("'%s' failed signature verification!", name_.c_str());
        return false;
    }
    return true;
}

// A JSON string literal of `text`; bytes that are not UTF-8 (a path may hold
// any) become U+FFFD, so the description always parses.
std::string jsonString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The timeline event description of a file that carries none.
std::string describeFile(const std::string& path, std::int64_t modifiedMs, int channels, std::uint32_t sampleRate,
                         std::uint64_t sampleCount) {
    const double ms = channels > 0 && sampleRate > 0
                          ? static_cast<double>(sampleCount) / channels / (static_cast<double>(sampleRate) / 1000.0)
                          : 0.0;
    const std::int64_t ended = std::max<std::int64_t>(modifiedMs, 0);
    const std::int64_t started = std::max<std::int64_t>(ended - static_cast<std::int64_t>(ms), 0);
    char numbers[256];
    std::snprintf(numbers, sizeof(numbers),
                  ",\"type\":%d,\"direction\":%d,\"started\":%" PRId64 ",\"ended\":%" PRId64
                  ",\"inProgress\":false,\"audio\":{\"ms\":%.1f,\"samples\":%" PRIu64 "},\"uri\":",
                  static_cast<int>(ConfigurationObjects::kTimelineTalkSpurt),
                  static_cast<int>(ConfigurationObjects::kTimelineUndescribedFile), started, ended, ms, sampleCount);
    return "{\"ondrixEvent\":{\"id\":" + jsonString(Utils::fileStem(path)) +
           ",\"groupId\":" + jsonString(Utils::parentDirectoryName(path)) + numbers + jsonString("file://" + path) +
           "}}";
}

// Opens `path` for a read (-1 with the error line, through `lines` when
// given, when it cannot be).
int openForReading(const std::string& path, RateLimitedLines* lines = nullptr) {
    const int fd = platform::openRegularFileForReading(path.c_str());
    if (fd < 0) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "cannot open '%s' for read",
                                  Utils::escapedForLog(path, 4096).c_str());
        return -1;
    }
    if (const RiffUtils::FileOpenedHook hook = fileOpenedHook.load()) {
        hook(path.c_str());
    }
    return fd;
}

// Reads the file `path` from `source`; when asked, describes a file that
// carries no JSON from the same read (`modifiedMs` is the time of the file
// the source holds).
bool readAndDescribe(ByteSource& source, const std::string& path, std::int64_t modifiedMs,
                     const RiffUtils::WaveOutputs& outputs, IVerifier* verifier, bool synthesise,
                     const RiffUtils::WaveReadBounds& bounds = {}) {
    WaveReader reader(source, path.c_str(), outputs, verifier, bounds);
    const bool ok = reader.read();
    if (ok && synthesise && outputs.json != nullptr && outputs.json->empty()) {
        *outputs.json = describeFile(path, modifiedMs, reader.channels(), reader.sampleRate(), reader.sampleCount());
    }
    return ok;
}

bool abandonWrite(platform::AtomicFileWriter& file, const char* message, const std::string& path,
                  RateLimitedLines* lines) {
    // The write's errno is the caller's to read (a disk without room).
    const int error = errno;
    RateLimitedLines::writeTo(lines, ILogger::kError, kTag, message, Utils::escapedForLog(path, 4096).c_str());
    file.abandon();
    errno = error;
    return false;
}

}  // namespace

namespace RiffUtils {

bool writeChunk(std::FILE* file, const char* fourcc, const void* body, std::uint32_t length, std::uint64_t* counter,
                ISigner* signer) {
    const bool odd = (length & 1) != 0;
    if (file == nullptr || fourcc == nullptr || (odd && length == std::numeric_limits<std::uint32_t>::max())) {
        return false;
    }
    auto put = [&](const void* bytes, std::size_t count) {
        if (signer != nullptr) {
            signer->update(static_cast<const std::uint8_t*>(bytes), count);
        }
        if (std::fwrite(bytes, 1, count, file) != count) {
            return false;
        }
        if (counter != nullptr) {
            *counter += count;
        }
        return true;
    };
    std::uint8_t header[kChunkHeaderSize];
    std::memcpy(header, fourcc, 4);
    put32(header + 4, odd ? length + 1 : length);
    if (!put(header, sizeof(header))) {
        return false;
    }
    if (body == nullptr || length == 0) {
        return true;
    }
    const std::uint8_t pad = 0;
    return put(body, length) && (!odd || put(&pad, 1));
}

bool updateRiffHeader(std::FILE* file, std::uint32_t riffSize) {
    return file != nullptr && std::fseek(file, 0, SEEK_SET) == 0 &&
           writeChunk(file, "RIFF", nullptr, riffSize, nullptr, nullptr);
}

bool writeWaveInto(platform::AtomicFileWriter& file, const std::string& path, int channels, std::uint32_t sampleRate,
                   const std::int16_t* samples, std::size_t sampleCount, const char* json, ISigner* signer,
                   RateLimitedLines* lines) {
    LOGD(kTag, "writing riff of %zu samples", sampleCount);
    const std::uint64_t byteRate = static_cast<std::uint64_t>(sampleRate) * static_cast<std::uint64_t>(channels) * 2;
    if (channels < 1 || channels > kMaxChannels || byteRate > kMaxRiffSize || (samples == nullptr && sampleCount > 0)) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag,
                                  "invalid riff parameters for '%s' (channels=%d, rate=%u)",
                                  Utils::escapedForLog(path, 4096).c_str(), channels, sampleRate);
        file.abandon();
        return false;
    }
    const std::uint64_t jsonLength = json != nullptr ? std::strlen(json) + 1 : 0;
    const std::uint64_t dataLength = static_cast<std::uint64_t>(sampleCount) * 2;
    const std::uint64_t knownSize = 4 + (json != nullptr ? kChunkHeaderSize + paddedSize(jsonLength) : 0) +
                                    kChunkHeaderSize + kFmtSize + kChunkHeaderSize + paddedSize(dataLength);
    if (sampleCount > kMaxRiffSize || knownSize > kMaxRiffSize) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "'%s' would exceed the riff size limit",
                                  Utils::escapedForLog(path, 4096).c_str());
        file.abandon();
        return false;
    }

    std::FILE* stream = file.stream();
    if (stream == nullptr) {
        return false;
    }
    if (!writeChunk(stream, "RIFF", nullptr, 0, nullptr, nullptr)) {
        return abandonWrite(file, "failed to write riff header for '%s'", path, lines);
    }
    if (signer != nullptr) {
        signer->update(reinterpret_cast<const std::uint8_t*>("WAVE"), 4);
    }
    if (std::fwrite("WAVE", 1, 4, stream) != 4) {
        return abandonWrite(file, "failed to write riff wave format for '%s'", path, lines);
    }
    // Everything after the RIFF header: the RIFF size.
    std::uint64_t counter = 4;
    if (json != nullptr &&
        !writeChunk(stream, "json", json, static_cast<std::uint32_t>(jsonLength), &counter, signer)) {
        return abandonWrite(file, "failed to write riff json chunk for '%s'", path, lines);
    }
    std::uint8_t fmt[kFmtSize];
    put16(fmt, kFormatPcm);
    put16(fmt + 2, static_cast<std::uint32_t>(channels));
    put32(fmt + 4, sampleRate);
    put32(fmt + 8, static_cast<std::uint32_t>(byteRate));
    put16(fmt + 12, static_cast<std::uint32_t>(channels) * 2);
    put16(fmt + 14, kBitsPerSample);
    if (!writeChunk(stream, "fmt ", fmt, kFmtSize, &counter, signer)) {
        return abandonWrite(file, "failed to write riff fmt chunk for '%s'", path, lines);
    }
    if (!writeChunk(stream, "data", samples, static_cast<std::uint32_t>(dataLength), &counter, signer)) {
        return abandonWrite(file, "failed to write riff data chunk for '%s'", path, lines);
    }
    if (signer != nullptr) {
        const char* certificate = signer->getCertificatePem();
        if (certificate == nullptr) {
            return abandonWrite(file, "no certificate available for '%s'", path, lines);
        }
        const std::size_t certificateLength = std::strlen(certificate);
        if (certificateLength == 0) {
            return abandonWrite(file, "no certificate data for '%s'", path, lines);
        }
        if (counter + kChunkHeaderSize + paddedSize(certificateLength + 1) > kMaxRiffSize ||
            !writeChunk(stream, "cert", certificate, static_cast<std::uint32_t>(certificateLength + 1), &counter,
                        signer)) {
            return abandonWrite(file, "failed to write riff certificate chunk for '%s'", path, lines);
        }
        signer->finish();
        if (signer->hasFailed()) {
            return abandonWrite(file, "no signature available for '%s'", path, lines);
        }
        const char* signature = signer->getSignatureHex();
        if (signature == nullptr) {
            return abandonWrite(file, "no signature generated for '%s'", path, lines);
        }
        const std::size_t signatureLength = std::strlen(signature);
        if (signatureLength == 0) {
            return abandonWrite(file, "no signature data generated for '%s'", path, lines);
        }
        if (counter + kChunkHeaderSize + paddedSize(signatureLength + 1) > kMaxRiffSize ||
            !writeChunk(stream, "sig ", signature, static_cast<std::uint32_t>(signatureLength + 1), &counter,
                        nullptr)) {
            return abandonWrite(file, "failed to write riff signature chunk for '%s'", path, lines);
        }
    }
    if (!updateRiffHeader(stream, static_cast<std::uint32_t>(counter))) {
        return abandonWrite(file, "failed to update riff header for '%s'", path, lines);
    }
    return true;
}

bool writeWaveFile(const std::string& path, int channels, std::uint32_t sampleRate, const std::int16_t* samples,
                   std::size_t sampleCount, const char* json, ISigner* signer, int folderFd, RateLimitedLines* lines) {
    platform::AtomicFileWriter file;
    if (!openWaveFile(file, path, folderFd, lines) ||
        !writeWaveInto(file, path, channels, sampleRate, samples, sampleCount, json, signer, lines)) {
        return false;
    }
    if (!file.commit()) {
        const int error = errno;
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "failed to save '%s', errno=%d",
                                  Utils::escapedForLog(path, 4096).c_str(), error);
        return false;
    }
    return true;
}

bool openWaveFile(platform::AtomicFileWriter& file, const std::string& path, int folderFd, RateLimitedLines* lines) {
    if (!file.open(path, kWaveFileMode, folderFd)) {
        const int error = errno;
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "cannot open '%s' for writing, errno=%d",
                                  Utils::escapedForLog(path, 4096).c_str(), error);
        errno = error;
        return false;
    }
    return true;
}


bool findChunk(std::FILE* file, const char* fourcc, std::vector<std::uint8_t>& body, std::uint32_t& size) {
    body.clear();
    if (file == nullptr || fourcc == nullptr) {
        return false;
    }
    // Positioned reads of the descriptor leave the stream where it was; what
    // it buffered for writing reaches the file first.
    std::fflush(file);
    FileSource source(::fileno(file));
    return findChunkIn(source, fourcc, body, size);
}

bool readWaveFile(const std::string& path, const WaveOutputs& outputs, IVerifier* verifier, bool synthesise,
                  const WaveReadBounds& bounds) {
    const int fd = openForReading(path, bounds.lines);
    if (fd < 0) {
        return false;
    }
    FileSource source(fd);
    const bool ok = readAndDescribe(source, path, source.modifiedMs(), outputs, verifier, synthesise, bounds);
    ::close(fd);
    return ok;
}

bool loadWaveFile(const std::string& path, WaveFileImage& image) {
    image = WaveFileImage();
    image.path = path;
    const int fd = openForReading(path);
    if (fd < 0) {
        return false;
    }
    FileSource source(fd);
    bool ok = false;
    if (source.size() > kMaxWaveFileImageBytes) {
        LOGE(kTag, "'%s' is too large to be read whole (%" PRIu64 " bytes, at most %" PRIu64 ")",
             Utils::escapedForLog(path, 4096).c_str(), source.size(), kMaxWaveFileImageBytes);
    } else {
        image.bytes.resize(static_cast<std::size_t>(source.size()));
        ok = platform::readAt(fd, image.bytes.data(), image.bytes.size(), 0) == image.bytes.size();
        if (!ok) {
            LOGE(kTag, "failed to read '%s' whole", Utils::escapedForLog(path, 4096).c_str());
            image.bytes.clear();
        }
    }
    image.modifiedMs = source.modifiedMs();
    ::close(fd);
    return ok;
}

bool readWaveFile(const WaveFileImage& image, const WaveOutputs& outputs, IVerifier* verifier, bool synthesise) {
    MemorySource source(image.bytes.data(), image.bytes.size());
    return readAndDescribe(source, image.path, image.modifiedMs, outputs, verifier, synthesise);
}

bool readWaveFile(const std::string& path, int* channels, std::uint32_t* sampleRate, std::vector<std::int16_t>* samples,
                  std::uint64_t* sampleCount, std::string* json, IVerifier* verifier, bool synthesise,
                  std::string* certificate, std::string* signature) {
    WaveOutputs outputs;
    outputs.channels = channels;
    outputs.sampleRate = sampleRate;
    outputs.samples = samples;
    outputs.sampleCount = sampleCount;
    outputs.json = json;
    outputs.certificate = certificate;
    outputs.signature = signature;
    return readWaveFile(path, outputs, verifier, synthesise);
}

bool readWaveImage(const std::uint8_t* bytes, std::size_t size, const char* name, const WaveOutputs& outputs,
                   IVerifier* verifier, const WaveReadBounds& bounds) {
    MemorySource source(bytes, size);
    return WaveReader(source, name, outputs, verifier, bounds).read();
}

void setFileOpenedHook(FileOpenedHook hook) {
    fileOpenedHook.store(hook);
}

}  // namespace RiffUtils
