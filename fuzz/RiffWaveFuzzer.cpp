// The RIFF/WAVE reader (RiffUtils) over a file image, in three ways:
//   0  structure only, every output asked for;
//   1  with a signature verifier (certificate chunk, covered bytes,
//      signature);
//   2  the image as a file through readWaveFile: the same result and outputs
//      as the image read;
//   3  as a rebuild reads an event file: only the format and the "json"
//      text wanted (the other chunks passed over unread, the text read in
//      pieces), then the same within a bound on the "json" chunk, whose
//      lines go through a RateLimitedLines: the same result and text as the
//      read of every output, and within the bound either that or a refusal.
// A structure read that succeeds is written back chunk by chunk with the
// writer's chunk function and must read back the same.
//
// Input:
//   0     way (above)
//   1, 2  way 3 only: the bound on the "json" chunk, big-endian
//   ...   the file image
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/Verifier.h"
#include "foundation/RateLimitedLines.h"
#include "timeline/RiffUtils.h"

namespace {

struct Read {
    bool ok = false;
    int channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
    std::uint64_t count = 0;
    std::string json;
    std::string certificate;
    std::string signature;

    RiffUtils::WaveOutputs outputs() {
        RiffUtils::WaveOutputs out;
        out.channels = &channels;
        out.sampleRate = &rate;
        out.samples = &samples;
        out.sampleCount = &count;
        out.json = &json;
        out.certificate = &certificate;
        out.signature = &signature;
        return out;
    }
    bool operator==(const Read& other) const {
        return ok == other.ok && channels == other.channels && rate == other.rate && samples == other.samples &&
               count == other.count && json == other.json && certificate == other.certificate &&
               signature == other.signature;
    }
};

Read readImage(const std::vector<std::uint8_t>& image, IVerifier* verifier) {
    Read read;
    read.ok = RiffUtils::readWaveImage(image.data(), image.size(), "image", read.outputs(), verifier);
    return read;
}

// The format and the "json" text only, as a rebuild asks for them.
Read readEventText(const std::vector<std::uint8_t>& image, const RiffUtils::WaveReadBounds& bounds) {
    Read read;
    RiffUtils::WaveOutputs outputs;
    outputs.channels = &read.channels;
    outputs.sampleRate = &read.rate;
    outputs.json = &read.json;
    read.ok = RiffUtils::readWaveImage(image.data(), image.size(), "image", outputs, nullptr, bounds);
    return read;
}

// One file per process for the file form.
const std::string& scratchFile() {
    static const std::string path = [] {
        std::string pattern = "/tmp/ondrix-fuzz-riff-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        FUZZ_CHECK(fd >= 0, "scratch file");
        ::close(fd);
        std::atexit([] { ::unlink(scratchFile().c_str()); });
        return pattern;
    }();
    return path;
}

// "json" (when the read found one), "fmt " and "data" written again.
std::vector<std::uint8_t> rewrite(const Read& read) {
    const std::size_t jsonLength = read.json.empty() ? 0 : read.json.size() + 1;
    const std::size_t length =
        12 + (jsonLength > 0 ? 8 + jsonLength + (jsonLength & 1) : 0) + 24 + 8 + read.samples.size() * 2;
    // One byte more for the NUL a memory stream writes when it is closed.
    std::vector<std::uint8_t> image(length + 1);
    std::FILE* stream = ::fmemopen(image.data(), image.size(), "w+b");
    FUZZ_CHECK(stream != nullptr, "memory stream");
    std::uint64_t counter = 4;
    bool ok =
        RiffUtils::writeChunk(stream, "RIFF", nullptr, 0, nullptr, nullptr) && std::fwrite("WAVE", 1, 4, stream) == 4;
    if (jsonLength > 0) {
        ok = ok && RiffUtils::writeChunk(stream, "json", read.json.c_str(), static_cast<std::uint32_t>(jsonLength),
                                         &counter, nullptr);
    }
    // PCM, channels, rate, 16 bits; the reader ignores the byte rate and the
    // block align.
    std::uint8_t fmt[16] = {1};
    for (int i = 0; i < 2; ++i) {
        fmt[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(read.channels) >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        fmt[4 + i] = static_cast<std::uint8_t>(read.rate >> (8 * i));
    }
    fmt[14] = 16;
    ok = ok && RiffUtils::writeChunk(stream, "fmt ", fmt, sizeof(fmt), &counter, nullptr) &&
         RiffUtils::writeChunk(stream, "data", read.samples.data(), static_cast<std::uint32_t>(read.samples.size() * 2),
                               &counter, nullptr) &&
         RiffUtils::updateRiffHeader(stream, static_cast<std::uint32_t>(counter));
    ok = ok && std::fseek(stream, static_cast<long>(length), SEEK_SET) == 0;
    ok = std::fclose(stream) == 0 && ok;
    FUZZ_CHECK(ok && counter + 8 == length, "rewriting a read file");
    image.resize(length);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint8_t way = input.byte();
    const std::uint16_t bound = way == 3 ? input.u16() : 0;
    const std::vector<std::uint8_t> image = input.rest();

    if (way == 3) {
        const Read full = readImage(image, nullptr);
        const Read narrow = readEventText(image, {});
        FUZZ_CHECK(narrow.ok == full.ok, "passing chunks over unread changes no result");
        FUZZ_CHECK(
            !narrow.ok || (narrow.json == full.json && narrow.channels == full.channels && narrow.rate == full.rate),
            "the text read in pieces is the text read whole");
        static RateLimitedLines lines;
        RiffUtils::WaveReadBounds bounds;
        bounds.maxJsonChunkBytes = bound;
        bounds.lines = &lines;
        const Read bounded = readEventText(image, bounds);
        FUZZ_CHECK(!bounded.ok || (narrow.ok && bounded.json == narrow.json), "a bound only refuses");
        FUZZ_CHECK(!bounded.ok || bounded.json.size() <= bound, "the text within its bound");
        return 0;
    }

    if (way == 0 || way == 2) {
        Read read = readImage(image, nullptr);
        if (read.ok) {
            FUZZ_CHECK(read.channels >= 1, "a read file has channels");
            FUZZ_CHECK(read.samples.size() == read.count, "samples as counted");
            FUZZ_CHECK(read.count * 2 <= image.size(), "samples within the file");
            FUZZ_CHECK(read.json.size() < image.size() && read.certificate.size() < image.size() &&
                           read.signature.size() < image.size(),
                       "texts within the file");
            Read again = readImage(rewrite(read), nullptr);
            read.certificate.clear();
            read.signature.clear();
            FUZZ_CHECK(again == read, "a written file reads back the same");
        }
        if (way == 2) {
            std::FILE* file = std::fopen(scratchFile().c_str(), "wb");
            FUZZ_CHECK(file != nullptr && std::fwrite(image.data(), 1, image.size(), file) == image.size() &&
                           std::fclose(file) == 0,
                       "scratch file written");
            Read fromFile;
            fromFile.ok = RiffUtils::readWaveFile(scratchFile(), fromFile.outputs(), nullptr, false);
            Read fromImage = readImage(image, nullptr);
            FUZZ_CHECK(fromFile == fromImage, "file and image reads agree");
        }
    } else if (way == 1) {
        Crypto::SignatureVerifier verifier;
        const Read read = readImage(image, &verifier);
        if (read.ok) {
            FUZZ_CHECK(!read.certificate.empty() && read.certificate[0] != '@', "verified with inline PEM");
            FUZZ_CHECK(!read.signature.empty() && read.signature.size() % 2 == 0, "verified with a signature");
            FUZZ_CHECK(!verifier.hasFailed(), "no failed update in a verified file");
        }
    }
    return 0;
}
