// The recording-file exports on files the engine's own writer signed.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "support/ScopedTempDir.h"
#include "timeline/EventSigner.h"
#include "timeline/RiffUtils.h"
#include "timeline/WaveTestSupport.h"

namespace {

// Writes a 16000 Hz stereo event file at `path` whose JSON is `json`,
// signed by the test PKI's client certificate when `sign` is set.
void writeEvent(const std::string& path, const std::string& json, bool sign) {
    const cryptotest::TestPki& pki = cryptotest::TestPki::get();
    const std::vector<std::int16_t> samples = wavetest::ramp(640);
    EventSigner signer;
    ASSERT_TRUE(!sign || signer.init(pki.text("client.pem").c_str(), pki.text("client.key").c_str()));
    ASSERT_TRUE(RiffUtils::writeWaveFile(path, 2, 16000, samples.data(), samples.size(), json.c_str(),
                                         sign ? &signer : nullptr));
}

// Counts the reader's opens of a file and, at the first, renames another
// file over it: what a host (or an attacker) swapping files during a call
// would do.
struct SwapAtFirstOpen {
    static inline std::string target;
    static inline std::string replacement;
    static inline int opens = 0;

    static void onOpened(const char* path) {
        if (path == target && ++opens == 1) {
            std::rename(replacement.c_str(), target.c_str());
        }
    }
};

TEST(RiffExports, DescribeAndVerifyFilesOfTheEngineWriter) {
    const cryptotest::TestPki& pki = cryptotest::TestPki::get();
    ASSERT_TRUE(pki.ok());
    testsupport::ScopedTempDir folder;
    const std::string path = folder.file("event.wav");
    const std::vector<std::int16_t> samples = wavetest::ramp(640);
    // Metadata that is not UTF-8 must not blank the description.
    const std::string json = "{\"alias\":\"caf\xE9\"}";
    {
        EventSigner signer;
        ASSERT_TRUE(signer.init(pki.text("client.pem").c_str(), pki.text("client.key").c_str()));
        ASSERT_TRUE(RiffUtils::writeWaveFile(path, 2, 16000, samples.data(), samples.size(), json.c_str(), &signer));
    }
    EXPECT_EQ(ondrixVerifyRiff(path.c_str()), 0);
    const nlohmann::json descriptor = nlohmann::json::parse(ondrixGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(descriptor["verified"], true);
    EXPECT_EQ(descriptor["channels"], 2);
    EXPECT_EQ(descriptor["sampleCount"], 640);
    EXPECT_EQ(descriptor["meta"], "{\"alias\":\"caf\xEF\xBF\xBD\"}");
    EXPECT_EQ(descriptor["certDescriptor"]["subject"], "/CN=client.ondrix.test/O=Ondrix/OU=Tests");
    EXPECT_EQ(descriptor["certDescriptor"]["certificatePem"], pki.text("client.pem"));

    std::string image = wavetest::readFile(path);
    image[image.size() / 3] ^= 0x01;  // a sample
    wavetest::writeFile(path, image);
    EXPECT_EQ(ondrixVerifyRiff(path.c_str()), ONDRIX_REQUEST_FAILED);
    const nlohmann::json after = nlohmann::json::parse(ondrixGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(after["verified"], false);
    EXPECT_EQ(after["channels"], 2);
    EXPECT_EQ(after["certDescriptor"], descriptor["certDescriptor"]);
}

// The descriptor's metadata and its verdict come from one read of one
// file: a file swapped in during the call can neither lend its signature to
// the other's metadata nor take it away.
TEST(RiffExports, ADescriptorDescribesAndVerifiesTheBytesOfOneRead) {
    ASSERT_TRUE(cryptotest::TestPki::get().ok());
    testsupport::ScopedTempDir folder;
    struct Case {
        const char* name;
        bool firstSigned;  // the file at the path when the call begins
    };
    for (const Case& c :
         {Case{"unsigned, swapped for a signed one", false}, Case{"signed, swapped for an unsigned one", true}}) {
        SCOPED_TRACE(c.name);
        SwapAtFirstOpen::target = folder.file("event.wav");
        SwapAtFirstOpen::replacement = folder.file("other.wav");
        writeEvent(SwapAtFirstOpen::target, R"({"file":"first"})", c.firstSigned);
        writeEvent(SwapAtFirstOpen::replacement, R"({"file":"second"})", !c.firstSigned);
        SwapAtFirstOpen::opens = 0;
        RiffUtils::setFileOpenedHook(&SwapAtFirstOpen::onOpened);
        const nlohmann::json descriptor =
            nlohmann::json::parse(ondrixGetRiffDescriptor(SwapAtFirstOpen::target.c_str()));
        RiffUtils::setFileOpenedHook(nullptr);
        EXPECT_EQ(SwapAtFirstOpen::opens, 1);
        EXPECT_EQ(descriptor["meta"], R"({"file":"first"})");
        EXPECT_EQ(descriptor["verified"], c.firstSigned);
        EXPECT_EQ(descriptor["signature"].get<std::string>().empty(), !c.firstSigned);

        // The check alone reads once as well, and judges what it read.
        writeEvent(SwapAtFirstOpen::target, R"({"file":"first"})", c.firstSigned);
        writeEvent(SwapAtFirstOpen::replacement, R"({"file":"second"})", !c.firstSigned);
        SwapAtFirstOpen::opens = 0;
        RiffUtils::setFileOpenedHook(&SwapAtFirstOpen::onOpened);
        EXPECT_EQ(ondrixVerifyRiff(SwapAtFirstOpen::target.c_str()), c.firstSigned ? 0 : ONDRIX_REQUEST_FAILED);
        RiffUtils::setFileOpenedHook(nullptr);
        EXPECT_EQ(SwapAtFirstOpen::opens, 1);
    }
}

// A file too large to be read whole is refused with its reason, before a
// byte of it is read (a sparse file: it takes no disk).
TEST(RiffExports, AFileAboveTheReadLimitIsRefusedWithItsReason) {
    testsupport::ScopedTempDir folder;
    const std::string path = folder.file("huge.wav");
    writeEvent(path, R"({"file":"huge"})", false);
    std::filesystem::resize_file(path, RiffUtils::kMaxWaveFileImageBytes + 2);
    testsupport::RecordingLogger log;
    EXPECT_EQ(ondrixVerifyRiff(path.c_str()), ONDRIX_REQUEST_FAILED);
    const nlohmann::json descriptor = nlohmann::json::parse(ondrixGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(descriptor["verified"], false);
    EXPECT_EQ(descriptor["meta"], "");
    EXPECT_TRUE(log.mentions("'" + path + "' is too large to be read whole"));
}

}  // namespace
