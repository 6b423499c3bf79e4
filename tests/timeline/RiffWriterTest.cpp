// The signed-WAVE writer, judged from outside: byte for byte against an
// independent python3 writer, opened by python3's wave module, soxi and
// ffprobe, and its signature checked by the openssl CLI over the bytes it
// covers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "support/ScopedTempDir.h"
#include "timeline/EventSigner.h"
#include "timeline/RiffUtils.h"
#include "timeline/WaveTestSupport.h"

namespace {

using testsupport::RecordingLogger;
using testsupport::ScopedTempDir;
using wavetest::readFile;
using wavetest::runReference;
using wavetest::runShell;
using wavetest::shellQuote;

// RIFF chunks start on even offsets: 3 gives 4, while 4 stays 4.
std::size_t paddedLength(std::size_t length) {
    return length + (length & 1);
}

// Each test gets a new fixture object, so the folder and the log lines start afresh, while the PKI
// comes from a static getter that the tests share.
class RiffWriterTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without a usable folder
    // and keys.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(pki().ok());
    }

    static const cryptotest::TestPki& pki() { return cryptotest::TestPki::get(); }

    // Writes with a fresh signer of the PKI's `name` certificate and key, or
    // unsigned for an empty name.
    bool write(const std::string& path, int channels, std::uint32_t rate, const std::vector<std::int16_t>& samples,
               const char* json, const std::string& name) {
        if (name.empty()) {
            return RiffUtils::writeWaveFile(path, channels, rate, samples.data(), samples.size(), json, nullptr);
        }
        // A signer per call keeps state from one file's signature out of the next. The check below
        // is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
        EventSigner signer;
        EXPECT_TRUE(signer.init(pki().text(name + ".pem").c_str(), pki().text(name + ".key").c_str()));
        return RiffUtils::writeWaveFile(path, channels, rate, samples.data(), samples.size(), json, &signer);
    }

    bool hasError(const std::string& message) const { return log_.has(ILogger::kError, "RiffUtils", message); }

    ScopedTempDir folder_;
    RecordingLogger log_;
};

TEST_F(RiffWriterTest, FilesMatchAnIndependentWriterByteForByte) {
    // RSA PKCS#1 v1.5 signatures are deterministic, so signed files compare
    // whole. A 4-character JSON text has an odd body (text and NUL) and gets
    // a pad byte; a 5-character one does not.
    const struct {
        const char* label;
        int channels;
        std::uint32_t rate;
        // Counts the 16-bit values over all channels, not frames: 322 in stereo is 161 frames.
        std::size_t samples;
        const char* json;
        const char* signer;
    } cases[] = {
        {"mono-plain", 1, 8000, 160, nullptr, ""},
        {"stereo-odd-json", 2, 16000, 322, "abcd", ""},
        {"even-json-signed", 1, 48000, 101, "abcde", "root"},
        {"empty-signed", 2, 16000, 0, R"({"k":1})", "root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<std::int16_t> samples = wavetest::ramp(c.samples);
        const std::string ours = folder_.file(std::string(c.label) + ".wav");
        // The raw samples and the reference file keep the same names in every round and are
        // overwritten; only our own output is named after the case.
        const std::string raw = folder_.file("samples.raw");
        const std::string theirs = folder_.file("reference.wav");
        ASSERT_TRUE(write(ours, c.channels, c.rate, samples, c.json, c.signer));
        wavetest::writeSamples(raw, samples);
        std::string arguments = "build " + shellQuote(theirs) + " --channels " + std::to_string(c.channels) +
                                " --rate " + std::to_string(c.rate) + " --samples " + shellQuote(raw);
        if (c.json != nullptr) {
            arguments += " --json " + shellQuote(c.json);
        }
        // Mirrors the empty-name rule of write(), so both writers sign, with the same certificate
        // and key, or neither does.
        if (c.signer[0] != '\0') {
            arguments += " --cert " + shellQuote(pki().path(std::string(c.signer) + ".pem")) + " --key " +
                         shellQuote(pki().path(std::string(c.signer) + ".key"));
        }
        runReference(arguments);
        const std::string bytes = readFile(ours);
        EXPECT_EQ(bytes, readFile(theirs));
        EXPECT_EQ(bytes.size() % 2, 0u);
        struct stat st {};
        ASSERT_EQ(::stat(ours.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // its owner's alone
    }
    const std::string oddJson = readFile(folder_.file("stereo-odd-json.wav"));
    // Offset 12 is just past "RIFF", the size and "WAVE". Both JSON chunks state a size of 6,
    // since the size field counts the pad byte: 4 characters, NUL and pad, or 5 characters and
    // NUL. The explicit 14 is needed because a plain C string would end at the first NUL.
    EXPECT_EQ(oddJson.substr(12, 14), std::string("json\x06\0\0\0abcd\0\0", 14));
    const std::string evenJson = readFile(folder_.file("even-json-signed.wav"));
    EXPECT_EQ(evenJson.substr(12, 14), std::string("json\x06\0\0\0abcde\0", 14));
    // 12 + 8 header bytes + 6 body bytes = 26, so the format chunk follows the JSON directly.
    EXPECT_EQ(evenJson.substr(26, 4), "fmt ");
    // Nothing but the finished files is left in the folder.
    EXPECT_EQ(testsupport::folderEntries(folder_.path()).size(), std::size(cases) + 2);
}

TEST_F(RiffWriterTest, OutsideToolsReadTheFormatAndSamples) {
    const struct {
        int channels;
        std::uint32_t rate;
        // Frames per channel here, unlike the total in the test above; 4001 stereo frames become
        // 8002 samples.
        std::size_t frames;
        const char* json;
        const char* signer;
    } cases[] = {
        {1, 8000, 8000, nullptr, ""},
        {2, 16000, 4001, R"({"ondrixEvent":{"id":"x"}})", "client"},
        {2, 48000, 480, "abc", "root"},
    };
    for (const auto& c : cases) {
        // Names the files by channels and rate only, so two cases that share both would overwrite
        // each other's files.
        const std::string label = std::to_string(c.channels) + "ch-" + std::to_string(c.rate);
        SCOPED_TRACE(label);
        const std::vector<std::int16_t> samples = wavetest::ramp(c.frames * static_cast<std::size_t>(c.channels));
        const std::string path = folder_.file(label + ".wav");
        ASSERT_TRUE(write(path, c.channels, c.rate, samples, c.json, c.signer));
        const std::string raw = folder_.file(label + ".raw");
        wavetest::writeSamples(raw, samples);

        // The digest keeps the newline that cut prints, which also ends the expected line below.
        const std::string digest = runShell("sha256sum " + shellQuote(raw) + " | cut -d' ' -f1").output;
        EXPECT_EQ(runReference("wave " + shellQuote(path)), std::to_string(c.rate) + " " + std::to_string(c.channels) +
                                                                " " + std::to_string(c.frames) + " " + digest);
        EXPECT_EQ(runShell("soxi -r " + shellQuote(path)).output, std::to_string(c.rate) + "\n");
        EXPECT_EQ(runShell("soxi -c " + shellQuote(path)).output, std::to_string(c.channels) + "\n");
        // soxi -s reports samples per channel, hence the frame count.
        EXPECT_EQ(runShell("soxi -s " + shellQuote(path)).output, std::to_string(c.frames) + "\n");
        // For PCM WAVE the stream's time base is one sample period, so duration_ts is the frame
        // count too. ffprobe prints the fields in its own fixed order, which the expected text has
        // to follow.
        EXPECT_EQ(runShell("ffprobe -v error -select_streams a:0 -show_entries "
                           "stream=codec_name,sample_rate,channels,duration_ts -of default=noprint_wrappers=1 " +
                           shellQuote(path))
                      .output,
                  "codec_name=pcm_s16le\nsample_rate=" + std::to_string(c.rate) +
                      "\nchannels=" + std::to_string(c.channels) + "\nduration_ts=" + std::to_string(c.frames) + "\n");
    }
}

TEST_F(RiffWriterTest, OpensslVerifiesTheSignatureOverTheCoveredBytes) {
    for (const std::string name : {"client", "root"}) {
        SCOPED_TRACE(name);
        const std::string path = folder_.file(name + ".wav");
        ASSERT_TRUE(write(path, 2, 16000, wavetest::ramp(3200), "abcd", name));
        const std::string covered = folder_.file(name + ".covered");
        const std::string signature = folder_.file(name + ".sig");
        const std::string publicKey = folder_.file(name + ".pub");
        // Takes the written file apart into the bytes the signature covers and the signature
        // itself, in the binary form that openssl reads.
        runReference("covered " + shellQuote(path) + " " + shellQuote(covered) + " " + shellQuote(signature));
        // openssl dgst -verify wants a bare public key, so it is first taken out of the
        // certificate.
        ASSERT_EQ(runShell("openssl x509 -in " + shellQuote(pki().path(name + ".pem")) + " -pubkey -noout > " +
                           shellQuote(publicKey))
                      .exitCode,
                  0);
        const std::string verify = "openssl dgst -sha256 -verify " + shellQuote(publicKey) + " -signature " +
                                   shellQuote(signature) + " " + shellQuote(covered);
        const testsupport::ShellResult verified = runShell(verify);
        EXPECT_EQ(verified.exitCode, 0);
        EXPECT_EQ(verified.output, "Verified OK\n");

        // The covered bytes are "WAVE" up to the end of the certificate chunk,
        // which holds the signer's certificate as text.
        const std::string bytes = readFile(covered);
        EXPECT_EQ(bytes.substr(0, 4), "WAVE");
        // The covered range starts at offset 8, so "RIFF" and the size field after it lie outside
        // the signature.
        EXPECT_EQ(readFile(path).substr(8, bytes.size()), bytes);
        const std::string pem = pki().text(name + ".pem");
        // The certificate is found by counting back from the end, which works only while its chunk
        // is the last one covered. A text of 1200 characters has a body of 1201 with its NUL,
        // padded to 1202, so it starts 1202 bytes before the end.
        EXPECT_EQ(bytes.substr(bytes.size() - paddedLength(pem.size() + 1), pem.size() + 1), pem + '\0');

        // The judge judges: one changed covered byte fails.
        std::string damaged = bytes;
        damaged[100] ^= 0x01;
        // The verify command names this same path, so overwriting the file is enough to run it on
        // the damaged bytes.
        wavetest::writeFile(covered, damaged);
        EXPECT_NE(runShell(verify + " 2>/dev/null").exitCode, 0);
    }
}

// A signer that fails the way it is told to.
class ScriptedSigner final : public ISigner {
public:
    const char* certificate = "-----BEGIN CERTIFICATE-----\n";
    const char* signature = "00FF";
    bool failOnFinish = false;

    bool init(const char*, const char*) override { return true; }
    // Does not clear failed_, so a signer that has failed stays failed; the test below builds a
    // new one for each case.
    void reset() override {}
    void update(const std::uint8_t*, std::size_t) override {}
    // The failure shows only from here on, so the writer gets through the certificate and the
    // samples before it can notice.
    void finish() override { failed_ = failOnFinish; }
    bool hasFailed() const override { return failed_; }
    const char* getCertificatePem() const override { return certificate; }
    const char* getSignatureHex() const override { return signature; }

private:
    bool failed_ = false;
};

TEST_F(RiffWriterTest, FailuresLeaveTheOldFileAndNoOther) {
    const std::string path = folder_.file("event.wav");
    wavetest::writeFile(path, "old contents");
    const std::vector<std::int16_t> samples = wavetest::ramp(64);

    // Null and empty strings are separate cases with separate messages. "signing failed" offers a
    // usable signature text on purpose: hasFailed() alone must stop the file.
    const struct {
        const char* label;
        const char* certificate;
        const char* signature;
        bool failOnFinish;
        const char* message;
    } cases[] = {
        {"no certificate", nullptr, "00", false, "no certificate available for '%s'"},
        {"empty certificate", "", "00", false, "no certificate data for '%s'"},
        {"signing failed", "PEM", "00", true, "no signature available for '%s'"},
        {"no signature", "PEM", nullptr, false, "no signature generated for '%s'"},
        {"empty signature", "PEM", "", false, "no signature data generated for '%s'"},
    };
    auto expectFailure = [&](const char* label, const std::string& message, auto&& writeFile) {
        SCOPED_TRACE(label);
        // The log is not cleared between cases and two of them expect the same message, so only
        // the growth in lines shows that this call logged anything.
        const std::size_t errors = log_.lines().size();
        EXPECT_FALSE(writeFile());
        EXPECT_TRUE(hasError(message)) << message;
        EXPECT_EQ(log_.lines().size(), errors + 2);  // the debug line and the error
        EXPECT_EQ(readFile(path), "old contents");
        // An exact list, so a temporary file left behind by a failed write fails the test as well.
        EXPECT_EQ(testsupport::folderEntries(folder_.path()), std::vector<std::string>{"event.wav"});
    };
    for (const auto& c : cases) {
        ScriptedSigner signer;
        signer.certificate = c.certificate;
        signer.signature = c.signature;
        signer.failOnFinish = c.failOnFinish;
        char message[512];
        // The format comes from the table, so each message there must hold exactly one %s. The
        // text must fit the buffer, or the cut message would not match.
        std::snprintf(message, sizeof(message), c.message, path.c_str());
        expectFailure(c.label, message, [&] {
            return RiffUtils::writeWaveFile(path, 1, 8000, samples.data(), samples.size(), "{}", &signer);
        });
    }

    // A signer whose key did not load fails on its first update: no
    // certificate is given out, so no unsigned file is made either.
    EventSigner broken;
    EXPECT_FALSE(broken.init(pki().text("client.pem").c_str(), "not a key"));
    expectFailure("key not loaded", "no certificate available for '" + path + "'", [&] {
        return RiffUtils::writeWaveFile(path, 1, 8000, samples.data(), samples.size(), nullptr, &broken);
    });
    EXPECT_TRUE(broken.hasFailed());
    EXPECT_EQ(broken.getSignatureHex(), nullptr);

    expectFailure("no channels", "invalid riff parameters for '" + path + "' (channels=0, rate=8000)", [&] {
        return RiffUtils::writeWaveFile(path, 0, 8000, samples.data(), samples.size(), nullptr, nullptr);
    });
    // 2^31 samples of 2 bytes are 2^32 bytes, one more than a 32-bit size field can hold. Only 64
    // samples exist behind the pointer, so the limit has to be checked before any sample is read.
    expectFailure("too many samples", "'" + path + "' would exceed the riff size limit", [&] {
        return RiffUtils::writeWaveFile(path, 1, 8000, samples.data(), std::size_t{1} << 31, nullptr, nullptr);
    });

    const std::string missing = folder_.file("no/such/folder.wav");
    EXPECT_FALSE(RiffUtils::writeWaveFile(missing, 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    // errno 2 is ENOENT: the writer does not create missing parent folders.
    EXPECT_TRUE(hasError("cannot open '" + missing + "' for writing, errno=2"));

    // A successful write replaces the old file whole.
    ASSERT_TRUE(RiffUtils::writeWaveFile(path, 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    EXPECT_EQ(readFile(path).substr(0, 4), "RIFF");
    EXPECT_EQ(testsupport::folderEntries(folder_.path()), std::vector<std::string>{"event.wav"});
}

TEST_F(RiffWriterTest, ChunksCountAndPadAndStopAtAShortWrite) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::uint64_t counter = 0;
    EXPECT_TRUE(RiffUtils::writeChunk(file, "odd ", "xyz", 3, &counter, nullptr));
    // Null data writes the header alone, yet the size still counts as if padded: 7 is stored as 8.
    // The caller is left to supply the body.
    EXPECT_TRUE(RiffUtils::writeChunk(file, "none", nullptr, 7, &counter, nullptr));
    // Header, "xyz" with its pad byte, then a header without a body: 20 bytes.
    EXPECT_EQ(counter, 8u + 4u + 8u);
    // Overwrites the first 8 bytes, so the header of the "odd " chunk is gone from the text
    // expected below. The size is stored low byte first.
    EXPECT_TRUE(RiffUtils::updateRiffHeader(file, 0x01020304));
    std::string bytes(20, '\0');
    // C requires a reposition or flush between writing and reading the same stream.
    std::rewind(file);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    EXPECT_EQ(bytes, std::string("RIFF\x04\x03\x02\x01xyz\0none\x08\0\0\0", 20));
    std::fclose(file);

    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Every write to /dev/full fails with "no space left", but a buffered stream would take these
    // few bytes and report the error only when flushed. Unbuffered, writeChunk sees it at once.
    // setvbuf must come before any other use of the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    // The null counter shows that counting is optional.
    EXPECT_FALSE(RiffUtils::writeChunk(full, "data", "ab", 2, nullptr, nullptr));
    std::fclose(full);
}

}  // namespace
