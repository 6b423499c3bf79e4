// The signed-WAVE reader: what it delivers from files of its own writer, of
// the independent python3 writer signed by the openssl CLI, and of sox and
// ffmpeg, chunks of odd size among them; every damage it reports; and the
// event description it makes up for a recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/TestPki.h"
#include "crypto/Verifier.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/RecordingLogger.h"
#include "support/FileContents.h"
#include "support/PeakMemory.h"
#include "support/ScopedTempDir.h"
#include "timeline/EventSigner.h"
#include "timeline/RiffUtils.h"
#include "timeline/WaveTestSupport.h"

namespace {

using testsupport::RecordingLogger;
using testsupport::ScopedTempDir;
using wavetest::extensibleFmtBody;
using wavetest::fmtBody;
using wavetest::le16;
using wavetest::rawChunk;
using wavetest::readFile;
using wavetest::riffImage;
using wavetest::runReference;
using wavetest::shellQuote;

// Everything a read can deliver.
struct Delivered {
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
};

using wavetest::sampleBytes;

// Offset of the header of the first chunk `fourcc`, walking the chunks.
std::size_t chunkAt(const std::string& image, const std::string& fourcc) {
    std::size_t at = 12;
    while (at + 8 <= image.size()) {
        if (image.compare(at, 4, fourcc) == 0) {
            return at;
        }
        const auto* size = reinterpret_cast<const std::uint8_t*>(image.data() + at + 4);
        at += 8 + (size[0] | size[1] << 8 | size[2] << 16 | static_cast<std::size_t>(size[3]) << 24);
    }
    ADD_FAILURE() << "no chunk " << fourcc;
    return image.size();
}

std::string withRiffSize(std::string image, std::uint32_t size) {
    image.replace(4, 4, wavetest::le32(size));
    return image;
}

class RiffReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(pki().ok());
    }

    static const cryptotest::TestPki& pki() { return cryptotest::TestPki::get(); }

    std::string writeSigned(const std::string& name, const std::vector<std::int16_t>& samples, const char* json) {
        const std::string path = folder_.file(name);
        EventSigner signer;
        EXPECT_TRUE(signer.init(pki().text("client.pem").c_str(), pki().text("client.key").c_str()));
        EXPECT_TRUE(RiffUtils::writeWaveFile(path, 1, 8000, samples.data(), samples.size(), json, &signer));
        return path;
    }

    // Reads the file with a fresh verifier (or none), and the same bytes as an
    // image; both must agree.
    bool read(const std::string& path, bool verify, Delivered* delivered = nullptr) {
        Delivered scratch;
        Delivered& out = delivered != nullptr ? *delivered : scratch;
        Crypto::SignatureVerifier verifier;
        const bool fromFile = RiffUtils::readWaveFile(path, out.outputs(), verify ? &verifier : nullptr, false);
        const std::string image = readFile(path);
        Delivered fromImageOut;
        Crypto::SignatureVerifier imageVerifier;
        const bool fromImage =
            RiffUtils::readWaveImage(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), path.c_str(),
                                     fromImageOut.outputs(), verify ? &imageVerifier : nullptr);
        EXPECT_EQ(fromFile, fromImage) << path;
        return fromFile;
    }

    std::vector<RecordingLogger::Line> errors() const {
        std::vector<RecordingLogger::Line> out;
        for (const auto& line : log_.lines()) {
            if (line.level <= ILogger::kWarning) {
                out.push_back(line);
            }
        }
        return out;
    }

    ScopedTempDir folder_;
    RecordingLogger log_;
};

TEST_F(RiffReaderTest, SignedFilesFromBothWritersReadAndVerify) {
    const std::vector<std::int16_t> samples = wavetest::ramp(801);
    const std::string ours = writeSigned("ours.wav", samples, R"({"a":"b"})");

    const std::string raw = folder_.file("samples.raw");
    wavetest::writeSamples(raw, samples);
    const std::string theirs = folder_.file("theirs.wav");
    runReference("build " + shellQuote(theirs) + " --channels 1 --rate 8000 --samples " + shellQuote(raw) +
                 " --json '{\"a\":\"b\"}' --cert " + shellQuote(pki().path("client.pem")) + " --key " +
                 shellQuote(pki().path("client.key")));

    for (const std::string& path : {ours, theirs}) {
        SCOPED_TRACE(path);
        Delivered out;
        EXPECT_TRUE(read(path, true, &out));
        EXPECT_EQ(out.channels, 1);
        EXPECT_EQ(out.rate, 8000u);
        EXPECT_EQ(out.count, samples.size());
        EXPECT_EQ(out.samples, samples);
        EXPECT_EQ(out.json, R"({"a":"b"})");
        EXPECT_EQ(out.certificate, pki().text("client.pem"));
        const std::string image = readFile(path);
        const std::size_t sig = chunkAt(image, "sig ");
        EXPECT_EQ(out.signature, image.substr(sig + 8, out.signature.size()));
        EXPECT_EQ(out.signature.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_TRUE(read(path, false));
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(RiffReaderTest, WaveFilesOfSoxAndFfmpegRead) {
    // ffmpeg adds a LIST chunk, which the reader steps over.
    const std::string sox = folder_.file("sox.wav");
    const std::string ffmpeg = folder_.file("ffmpeg.wav");
    ASSERT_EQ(
        wavetest::runShell("sox -n -r 16000 -c 2 -b 16 " + shellQuote(sox) + " synth 0.25 sine 440 2>&1").exitCode, 0);
    ASSERT_EQ(wavetest::runShell("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=300:d=0.25:r=22050 -ac 2 " +
                                 shellQuote(ffmpeg) + " 2>&1")
                  .exitCode,
              0);
    for (const auto& [path, rate] : {std::pair{sox, 16000u}, std::pair{ffmpeg, 22050u}}) {
        SCOPED_TRACE(path);
        Delivered out;
        EXPECT_TRUE(read(path, false, &out));
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.rate, rate);
        const std::string raw = folder_.file("decoded.raw");
        ASSERT_EQ(wavetest::runShell("sox " + shellQuote(path) + " -t raw " + shellQuote(raw)).exitCode, 0);
        EXPECT_GT(out.count, rate / 5);
        EXPECT_EQ(out.count, out.samples.size());
        EXPECT_EQ(sampleBytes(out.samples), readFile(raw));
    }
}

// A format description with extension bytes still describes 16-bit PCM:
// WAVEFORMATEX with no extra bytes, and WAVE_FORMAT_EXTENSIBLE with the PCM
// sub-format. sox decodes each file for comparison.
TEST_F(RiffReaderTest, FormatsWithExtensionBytesReadWhenTheyHold16BitPcm) {
    const std::vector<std::int16_t> samples = wavetest::ramp(400);
    const std::string data = rawChunk("data", sampleBytes(samples));
    const struct {
        const char* label;
        std::string fmt;
        int channels;
    } cases[] = {
        {"format with an empty extension", fmtBody(2, 16000) + le16(0), 2},
        {"extensible stereo", extensibleFmtBody(2, 16000, 16, 1), 2},
        {"extensible mono", extensibleFmtBody(1, 16000, 16, 1), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = folder_.file("extended.wav");
        wavetest::writeFile(path, riffImage(rawChunk("fmt ", c.fmt) + data));
        Delivered out;
        ASSERT_TRUE(read(path, false, &out));
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.rate, 16000u);
        EXPECT_EQ(out.samples, samples);
        const std::string raw = folder_.file("decoded.raw");
        const auto decoded = wavetest::runShell("sox " + shellQuote(path) + " -t raw " + shellQuote(raw) + " 2>&1");
        ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
        EXPECT_EQ(sampleBytes(out.samples), readFile(raw));
    }
    EXPECT_TRUE(errors().empty());
}

// RIFF follows a body of odd size with a pad byte its size does not count,
// and a writer may leave out the last one. Each such file delivers the
// samples python3's wave module reads and sox decodes (half a sample at the
// end of a "data" chunk is dropped), the signed ones verify (their pad bytes
// are covered: a changed one fails), and the engine's own file, whose sizes
// count their pads, reads as it always has.
TEST_F(RiffReaderTest, ChunksOfOddSizeAreFollowedByTheirPadByte) {
    const std::vector<std::int16_t> samples = wavetest::ramp(2 * 400);
    const std::string signing =
        "--cert " + shellQuote(pki().path("client.pem")) + " --key " + shellQuote(pki().path("client.key"));
    for (const wavetest::OddChunkWave& wave : wavetest::oddChunkWaves()) {
        SCOPED_TRACE(wave.name);
        const std::string path = wavetest::buildOddChunkWave(folder_.path(), wave, samples, signing);
        Delivered out;
        ASSERT_TRUE(read(path, wave.isSigned, &out));
        EXPECT_TRUE(read(path, false));
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.rate, 16000u);
        EXPECT_EQ(out.count, samples.size());
        EXPECT_EQ(out.samples, samples);
        EXPECT_EQ(sampleBytes(out.samples), wavetest::referenceFrames(path));
        const std::string raw = folder_.file("decoded.raw");
        ASSERT_EQ(wavetest::runShell("sox " + shellQuote(path) + " -t raw " + shellQuote(raw)).exitCode, 0);
        EXPECT_EQ(sampleBytes(out.samples), readFile(raw));
        if (wave.isSigned) {
            EXPECT_EQ(out.json.substr(0, 6), R"({"a":")");
            EXPECT_EQ(out.certificate, pki().text("client.pem"));
        }
    }

    // The pad byte after the odd "LIST" chunk is covered by the signature.
    const std::string path = folder_.file("riff-sizes-signed.wav");
    std::string image = readFile(path);
    const std::size_t pad = image.find("LIST") + 8 + 5;
    ASSERT_EQ(image.substr(pad - 5, 6), std::string("abcde\0", 6));
    image[pad] = 'x';
    wavetest::writeFile(path, image);
    EXPECT_FALSE(read(path, true));
    EXPECT_TRUE(log_.has(ILogger::kError, "RiffUtils", "'" + path + "' failed signature verification!"));

    // The engine's writer: an odd "json" text, its size counting the pad.
    const std::string ours = writeSigned("ours.wav", samples, "abcd");
    ASSERT_EQ(readFile(ours).substr(12, 8), "json" + wavetest::le32(6));
    Delivered out;
    ASSERT_TRUE(read(ours, true, &out));
    EXPECT_EQ(out.json, "abcd");
    EXPECT_EQ(out.samples, samples);
    EXPECT_EQ(errors().size(), 2u) << "only the changed pad's lines";
}

// Some writers leave out the pad byte after an odd chunk in the middle of a
// file, against RIFF. Where the offset after the pad holds no chunk header
// that fits the file and the offset after the body holds one, the reader
// goes on from there, with one warning a file naming the file and the first
// such chunk: each file delivers the samples it was built from, and the
// signed one verifies, its signature covering its bytes as they lie. Where
// both offsets hold a header that fits, the one after the pad is taken, as
// RIFF says, whatever the pad byte.
TEST_F(RiffReaderTest, AnOddChunkWithoutItsPadMidFileIsReadOnFromTheByteAfterItsBody) {
    const std::vector<std::int16_t> samples = wavetest::ramp(2 * 400);
    const std::string signing =
        "--cert " + shellQuote(pki().path("client.pem")) + " --key " + shellQuote(pki().path("client.key"));
    const std::vector<std::string> firstLeftOut = {"LIST of 5", "LIST of 7", "data of 1601", "json of 11"};
    ASSERT_EQ(wavetest::padLeftOutWaves().size(), firstLeftOut.size());
    for (std::size_t i = 0; i < firstLeftOut.size(); ++i) {
        const wavetest::OddChunkWave& wave = wavetest::padLeftOutWaves()[i];
        SCOPED_TRACE(wave.name);
        const std::string path = wavetest::buildOddChunkWave(folder_.path(), wave, samples, signing);
        const std::size_t before = errors().size();
        Delivered out;
        ASSERT_TRUE(read(path, wave.isSigned, &out));
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.rate, 16000u);
        EXPECT_EQ(out.count, samples.size());
        EXPECT_EQ(out.samples, samples);
        if (wave.isSigned) {
            EXPECT_EQ(out.json, R"({"a":"bc"})");
            EXPECT_EQ(out.certificate, pki().text("client.pem"));
            EXPECT_TRUE(read(path, false));
        }
        // Each read (of the file and of its image) tells of it once.
        const auto lines = errors();
        ASSERT_EQ(lines.size(), before + (wave.isSigned ? 4 : 2));
        for (std::size_t k = before; k < lines.size(); ++k) {
            EXPECT_EQ(lines[k].level, ILogger::kWarning);
            EXPECT_EQ(lines[k].tag, "RiffUtils");
            EXPECT_EQ(lines[k].message, "'" + path + "' lacks the pad byte after its chunk " + firstLeftOut[i] +
                                            " bytes: the next chunk is read from the byte after its body");
        }
    }

    // After the pad "x", a "JUNK" chunk of 0 bytes and one of 80; read from
    // the pad, "xJUN" of 75 bytes, which ends where the second one's body
    // holds "abcd" of 0 bytes: both headers fit the file.
    std::string filler(80, 'z');
    filler.replace(66, 8, "abcd" + wavetest::le32(0));
    const std::string path = folder_.file("pad-not-zero.wav");
    wavetest::writeFile(path, riffImage(rawChunk("fmt ", fmtBody(2, 16000)) + rawChunk("LIST", "abc") + "x" +
                                        rawChunk("JUNK", "") + rawChunk("JUNK", filler) +
                                        rawChunk("data", sampleBytes(samples))));
    const std::size_t before = errors().size();
    Delivered out;
    ASSERT_TRUE(read(path, false, &out));
    EXPECT_EQ(out.samples, samples);
    EXPECT_EQ(errors().size(), before);
}

TEST_F(RiffReaderTest, DamagedFilesAreRefusedWithTheirReason) {
    const std::string fmt = rawChunk("fmt ", fmtBody(1, 8000));
    const std::string data = rawChunk("data", std::string("\x01\x00\x02\x00", 4));
    const std::string sig = rawChunk("sig ", std::string("AB\0\0", 4));
    const std::string good = readFile(writeSigned("good.wav", wavetest::ramp(50), "abcd"));
    const std::size_t sigAt = chunkAt(good, "sig ");
    const std::size_t dataAt = chunkAt(good, "data");
    std::string changedData = good;
    changedData[dataAt + 20] ^= 0x10;
    std::string changedSig = good;
    changedSig[sigAt + 10] = changedSig[sigAt + 10] == 'A' ? 'B' : 'A';
    std::string oddSig = good.substr(0, sigAt) + rawChunk("sig ", std::string("ABC\0", 4));
    oddSig = withRiffSize(oddSig, static_cast<std::uint32_t>(oddSig.size() - 8));

    const std::string unsignedFile = readFile([&] {
        const std::string path = folder_.file("unsigned.wav");
        const std::vector<std::int16_t> samples = wavetest::ramp(10);
        EXPECT_TRUE(RiffUtils::writeWaveFile(path, 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
        return path;
    }());
    // A certificate chunk naming a file that holds the signer's real
    // certificate, correctly signed: the name must not be followed.
    const std::string reference = folder_.file("reference.wav");
    const std::string raw = folder_.file("samples.raw");
    wavetest::writeSamples(raw, wavetest::ramp(10));
    runReference("build " + shellQuote(reference) + " --channels 1 --rate 8000 --samples " + shellQuote(raw) +
                 " --cert-text " + shellQuote("@" + pki().path("client.pem")) + " --key " +
                 shellQuote(pki().path("client.key")));
    // An odd last chunk with its pad.
    const std::string oddLast = riffImage(fmt + data + rawChunk("LIST", "abc") + '\0');
    const std::string garbageCert = riffImage(fmt + data + rawChunk("cert", std::string("not a certificate\0", 18)));

    const struct {
        const char* label;
        std::string image;
        bool verify;
        std::string message;  // "%s" stands for the path; empty: refused without a line
    } cases[] = {
        {"shorter than a header", "RIFF\x08", false, "'%s' has an invalid file size(1)"},
        {"not RIFF", "RIFX" + good.substr(4), false, ""},
        {"no format tag", std::string("RIFF\0\0\0\0", 8), false, "failed to read format FOURCC from '%s'"},
        {"not WAVE", std::string("RIFF\x04\0\0\0WAVX", 12), false, "format of '%s' is not WAVE"},
        {"no chunks", riffImage(""), false, "'%s' has no fmt chunk"},
        {"only data", riffImage(data), false, "'%s' has no fmt chunk"},
        {"RIFF size off by one", withRiffSize(good, static_cast<std::uint32_t>(good.size() - 7)), false,
         "'%s' has mismatched sizing remainingBytes=" + std::to_string(good.size() - 8) +
             ", chunk.size=" + std::to_string(good.size() - 7)},
        {"trailing bytes", riffImage(fmt + data + "xyz"), false, "cannot read chunk header from '%s'"},
        {"a byte after an even last chunk", riffImage(fmt + data + "x"), false, "cannot read chunk header from '%s'"},
        {"a byte after an odd last chunk's pad",
         riffImage(fmt + data + rawChunk("LIST", "abc") + std::string("\0x", 2)), false,
         "cannot read chunk header from '%s'"},
        {"RIFF size counting a pad that is there",
         withRiffSize(oddLast, static_cast<std::uint32_t>(oddLast.size() - 7)), false,
         "'%s' has mismatched sizing remainingBytes=" + std::to_string(oddLast.size() - 8) +
             ", chunk.size=" + std::to_string(oddLast.size() - 7)},
        {"chunk beyond the end", riffImage(fmt + rawChunk("data", "abcd", 100)), false, "corruption detected in '%s'"},
        {"odd chunk beyond the end by more than its pad", riffImage(fmt + data + rawChunk("LIST", "abc", 5)), false,
         "corruption detected in '%s'"},
        {"odd chunk without its pad before a chunk beyond the end",
         riffImage(fmt + rawChunk("LIST", "abc") + rawChunk("fact", "wxyz", 100) + data), false,
         "corruption detected in '%s'"},
        {"two signatures", riffImage(fmt + data + sig + sig), false, "duplicate 'esig' chunk from %s"},
        {"empty signature", riffImage(fmt + rawChunk("sig ", "") + data), false, "corrupted sig element '%s'"},
        {"two JSON texts",
         riffImage(rawChunk("json", std::string("a\0", 2)) + rawChunk("json", std::string("b\0", 2)) + fmt + data),
         false, "duplicate 'json' chunk from %s"},
        {"empty JSON", riffImage(rawChunk("json", "") + fmt + data), false, "corrupted json element '%s'"},
        {"two formats", riffImage(fmt + fmt + data), false, "duplicate 'fmt' chunk from %s"},
        {"short format", riffImage(rawChunk("fmt ", fmtBody(1, 8000).substr(0, 14)) + data), false,
         "invalid 'fmt' chunk size from %s"},
        {"extensible format cut short", riffImage(rawChunk("fmt ", fmtBody(1, 8000, 16, 0xFFFE) + le16(0)) + data),
         false, "'%s' has an extensible format without its extension"},
        {"extensible float samples", riffImage(rawChunk("fmt ", extensibleFmtBody(2, 8000, 32, 3)) + data), false,
         "'%s' is not 16-bit PCM (extensible format, sub-format 3, 2 channels, 32 bits)"},
        {"extensible 24-bit samples", riffImage(rawChunk("fmt ", extensibleFmtBody(2, 8000, 24, 1)) + data), false,
         "'%s' is not 16-bit PCM (extensible format, sub-format 1, 2 channels, 24 bits)"},
        {"8-bit samples", riffImage(rawChunk("fmt ", fmtBody(1, 8000, 8)) + data), false,
         "'%s' is not 16-bit PCM (format 1, 1 channels, 8 bits)"},
        {"float samples", riffImage(rawChunk("fmt ", fmtBody(2, 8000, 16, 3)) + data), false,
         "'%s' is not 16-bit PCM (format 3, 2 channels, 16 bits)"},
        {"no channels", riffImage(rawChunk("fmt ", fmtBody(0, 8000)) + data), false,
         "'%s' is not 16-bit PCM (format 1, 0 channels, 16 bits)"},
        {"unsigned", unsignedFile, true, "'%s' has no certificate"},
        {"not a WAVE file at all", "hello", true, "'%s' has no certificate"},
        {"certificate by reference", readFile(reference), true, "'%s' has an invalid certificate"},
        {"unreadable certificate", garbageCert, true, "'%s' has an invalid certificate"},
        {"empty certificate", riffImage(rawChunk("cert", "") + fmt + data + sig), true,
         "'%s' has an invalid certificate"},
        {"signature missing", withRiffSize(good.substr(0, sigAt), static_cast<std::uint32_t>(sigAt - 8)), true,
         "cannot verify '%s' as it has no signature"},
        {"odd signature text", oddSig, true, "'%s' has an invalid signature data length"},
        {"changed sample", changedData, true, "'%s' failed signature verification!"},
        {"changed signature", changedSig, true, "'%s' failed signature verification!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = folder_.file("damaged.wav");
        wavetest::writeFile(path, c.image);
        const std::size_t before = errors().size();
        EXPECT_FALSE(read(path, c.verify));
        const auto lines = errors();
        if (c.message.empty()) {
            EXPECT_EQ(lines.size(), before);
            continue;
        }
        char expected[512];
        std::snprintf(expected, sizeof(expected), c.message.c_str(), path.c_str());
        // The file read and the image read each log the one line.
        ASSERT_EQ(lines.size(), before + 2);
        for (std::size_t i = before; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, ILogger::kError);
            EXPECT_EQ(lines[i].tag, "RiffUtils");
            EXPECT_EQ(lines[i].message, expected);
        }
    }
    const std::string missing = folder_.file("missing.wav");
    EXPECT_FALSE(RiffUtils::readWaveFile(missing, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr,
                                         nullptr));
    EXPECT_TRUE(log_.has(ILogger::kError, "RiffUtils", "cannot open '" + missing + "' for read"));
    EXPECT_FALSE(RiffUtils::readWaveFile(folder_.path(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                         nullptr, nullptr));
    const std::string fifo = folder_.file("fifo.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(
        RiffUtils::readWaveFile(fifo, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr));
    EXPECT_TRUE(log_.has(ILogger::kError, "RiffUtils", "cannot open '" + fifo + "' for read"));
}

// A read holds what it delivers, whatever sizes the file declares: a
// "json" chunk above the caller's bound is refused, through the caller's
// lines, before a byte of it is read, and one at the bound is read; a text
// that ends at a hole (a sparse file that takes no disk) costs that text;
// "cert" and "sig " chunks that are neither wanted nor verified are passed
// over unread.
TEST_F(RiffReaderTest, DeclaredSizesCostOnlyWhatAReadDelivers) {
    const std::string fmtData =
        rawChunk("fmt ", fmtBody(1, 8000)) + rawChunk("data", std::string("\x01\x00\x02\x00", 4));
    const std::string text = R"({"a":1})";
    const auto readJson = [](const std::string& path, const RiffUtils::WaveReadBounds& bounds, std::string& json) {
        int channels = 0;
        RiffUtils::WaveOutputs outputs;
        outputs.channels = &channels;
        outputs.json = &json;
        return RiffUtils::readWaveFile(path, outputs, nullptr, false, bounds) && channels == 1;
    };

    const std::string bounded = folder_.file("bounded.wav");
    wavetest::writeFile(bounded, riffImage(rawChunk("json", text + '\0') + fmtData));
    for (const std::uint64_t maxJsonChunkBytes : {text.size() + 1, text.size()}) {
        SCOPED_TRACE(maxJsonChunkBytes);
        RateLimitedLines lines;
        RiffUtils::WaveReadBounds bounds;
        bounds.maxJsonChunkBytes = maxJsonChunkBytes;
        bounds.lines = &lines;
        std::string json;
        const bool within = maxJsonChunkBytes > text.size();
        EXPECT_EQ(readJson(bounded, bounds, json), within);
        EXPECT_EQ(json, within ? text : "");
        EXPECT_EQ(log_.has(ILogger::kError, "RiffUtils",
                           "'" + bounded + "' has a 'json' chunk of 8 bytes, more than the 7 read"),
                  !within);
    }

    const std::uint32_t declared = 512u << 20;
    for (const char* fourcc : {"json", "cert", "sig "}) {
        SCOPED_TRACE(fourcc);
        const std::string path = folder_.file("sparse.wav");
        const std::uint64_t size = 12 + 8 + std::uint64_t{declared} + fmtData.size();
        const std::string head = "RIFF" + wavetest::le32(static_cast<std::uint32_t>(size - 8)) + "WAVE" + fourcc +
                                 wavetest::le32(declared) + text;
        ASSERT_TRUE(testsupport::writeSparseFile(path, head, size, fmtData));
        const std::uint64_t resident = testsupport::startPeakResident();
        std::string json;
        EXPECT_TRUE(readJson(path, {}, json));
        EXPECT_EQ(json, std::string(fourcc) == "json" ? text : "");
        // What the read delivers holds no room for what the chunk declares,
        // in every build. The read touches a few pieces of 64 KB (with
        // their sanitizer shadow, and at worst a 2 MB huge page each): a
        // few MB at most, far below 32 MB; room of the declared size,
        // untouched, would cost 64 MB under ASan (its shadow, an eighth).
        EXPECT_LT(json.capacity(), 1u << 20);
        EXPECT_LT(testsupport::peakResidentBytes(), resident + (32u << 20));
    }
}

TEST_F(RiffReaderTest, EveryByteOfASignedFileIsGuarded) {
    // Any change from offset 8 to the end of the certificate chunk, and any
    // change to the signature text, fails verification; the RIFF header
    // fails the structure checks. Only what follows the signature text's
    // NUL is free.
    const std::string path = writeSigned("guarded.wav", wavetest::ramp(40), "abcd");
    const std::string good = readFile(path);
    const std::size_t sigAt = chunkAt(good, "sig ");
    const std::size_t sigEnd = good.find('\0', sigAt + 8);
    ASSERT_LT(sigEnd, good.size());
    for (std::size_t offset = 0; offset <= sigEnd; ++offset) {
        std::string damaged = good;
        damaged[offset] ^= 0x01;
        Crypto::SignatureVerifier verifier;
        EXPECT_FALSE(RiffUtils::readWaveImage(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size(),
                                              "damaged", {}, &verifier))
            << "offset " << offset;
    }
    for (std::size_t offset = sigEnd + 1; offset < good.size(); ++offset) {
        std::string damaged = good;
        damaged[offset] ^= 0x01;
        Crypto::SignatureVerifier verifier;
        EXPECT_TRUE(RiffUtils::readWaveImage(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size(),
                                             "damaged", {}, &verifier));
    }
}

TEST_F(RiffReaderTest, DataChunksJoinIntoOneStream) {
    // 3 and 5 bytes, the first followed by its pad, the last without: the
    // second chunk's bytes follow the first's directly.
    const std::string image =
        riffImage(rawChunk("fmt ", fmtBody(2, 16000)) + rawChunk("data", std::string("\x01\x00\x02\x00", 4), 3) +
                  rawChunk("LIST", "ab") + rawChunk("data", std::string("\x00\x03\x00\x04\x00", 5)));
    const std::string path = folder_.file("joined.wav");
    wavetest::writeFile(path, image);
    Delivered out;
    ASSERT_TRUE(read(path, false, &out));
    EXPECT_EQ(out.samples, (std::vector<std::int16_t>{1, 2, 3, 4}));
    EXPECT_EQ(out.count, 4u);
    EXPECT_EQ(out.channels, 2);
}

TEST_F(RiffReaderTest, FindChunkReturnsTheBodyAndKeepsThePosition) {
    const std::string path = writeSigned("find.wav", wavetest::ramp(20), nullptr);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, 5, SEEK_SET), 0);
    std::vector<std::uint8_t> body;
    std::uint32_t size = 0;
    ASSERT_TRUE(RiffUtils::findChunk(file, "cert", body, size));
    const std::string pem = pki().text("client.pem");
    EXPECT_EQ(size, (pem.size() + 2) / 2 * 2);
    EXPECT_EQ(std::string(body.begin(), body.begin() + static_cast<long>(pem.size())), pem);
    EXPECT_EQ(std::ftell(file), 5);
    EXPECT_FALSE(RiffUtils::findChunk(file, "json", body, size));
    EXPECT_TRUE(body.empty());
    std::fclose(file);
}

TEST_F(RiffReaderTest, RecordingsGetAMadeUpEventDescription) {
    const std::string folder = folder_.file("group \"7\"");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const struct {
        const char* name;
        int channels;
        std::uint32_t rate;
        std::size_t samples;
        double ms;
    } cases[] = {
        {"rec.2024.wav", 2, 16000, 48000, 1500.0},
        {"short.wav", 1, 44100, 1000, 1000 / 44.1},
        {"norate.wav", 1, 0, 500, 0.0},
    };
    const std::int64_t modifiedMs = 1700000000123;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        const std::vector<std::int16_t> samples = wavetest::ramp(c.samples);
        ASSERT_TRUE(
            RiffUtils::writeWaveFile(path, c.channels, c.rate, samples.data(), samples.size(), nullptr, nullptr));
        const timespec times[2] = {{modifiedMs / 1000, 0}, {modifiedMs / 1000, (modifiedMs % 1000) * 1000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        std::string json;
        ASSERT_TRUE(
            RiffUtils::readWaveFile(path, nullptr, nullptr, nullptr, nullptr, &json, nullptr, true, nullptr, nullptr));
        const nlohmann::json event = nlohmann::json::parse(json)["ondrixEvent"];
        const std::string stem = std::string(c.name).substr(0, std::string(c.name).rfind('.'));
        EXPECT_EQ(event["id"], stem);
        EXPECT_EQ(event["groupId"], "group \"7\"");
        EXPECT_EQ(event["type"], 1);
        EXPECT_EQ(event["direction"], 4);
        EXPECT_EQ(event["ended"], modifiedMs);
        EXPECT_EQ(event["started"], modifiedMs - static_cast<std::int64_t>(c.ms));
        EXPECT_EQ(event["inProgress"], false);
        EXPECT_NEAR(event["audio"]["ms"].get<double>(), c.ms, 0.05);
        EXPECT_EQ(event["audio"]["samples"], c.samples);
        EXPECT_EQ(event["uri"], "file://" + path);

        // Only when asked for, and never over the file's own text.
        std::string untouched;
        EXPECT_TRUE(RiffUtils::readWaveFile(path, nullptr, nullptr, nullptr, nullptr, &untouched, nullptr, false,
                                            nullptr, nullptr));
        EXPECT_EQ(untouched, "");
    }
    // The layout, key for key.
    const std::string plain = folder_.file("plain.wav");
    const std::vector<std::int16_t> samples = wavetest::ramp(16000);
    ASSERT_TRUE(RiffUtils::writeWaveFile(plain, 2, 16000, samples.data(), samples.size(), nullptr, nullptr));
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
    std::string json;
    ASSERT_TRUE(
        RiffUtils::readWaveFile(plain, nullptr, nullptr, nullptr, nullptr, &json, nullptr, true, nullptr, nullptr));
    const std::string group = folder_.path().substr(folder_.path().rfind('/') + 1);
    EXPECT_EQ(json, "{\"ondrixEvent\":{\"id\":\"plain\",\"groupId\":\"" + group +
                        "\",\"type\":1,\"direction\":4,\"started\":999500,\"ended\":1000000,\"inProgress\":false,"
                        "\"audio\":{\"ms\":500.0,\"samples\":16000},\"uri\":\"file://" +
                        plain + "\"}}");

    const std::string withJson = writeSigned("event.wav", samples, R"({"own":true})");
    json.clear();
    ASSERT_TRUE(
        RiffUtils::readWaveFile(withJson, nullptr, nullptr, nullptr, nullptr, &json, nullptr, true, nullptr, nullptr));
    EXPECT_EQ(json, R"({"own":true})");
}

}  // namespace
