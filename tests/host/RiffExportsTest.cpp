// The recording-file exports as a host sees them through libondrix.so, on
// WAVE files built by an independent python3 writer and signed by the openssl
// CLI: verification, the descriptor, and the reasons the log gives. They need
// no ondrixInitialize.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <nlohmann/json.hpp>
#include <string>

#include "crypto/TestPki.h"
#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "timeline/WaveTestSupport.h"

namespace testhost {
namespace {

class RiffExportsTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_TRUE(pki().ok());
    }

    static const cryptotest::TestPki& pki() { return cryptotest::TestPki::get(); }

    // A 16000 Hz stereo file of `frames` frames built by the reference;
    // `extra` adds its options (--json, --cert, --key, --cert-text).
    std::string build(const std::string& name, std::size_t frames, const std::string& extra) {
        const std::string raw = folder_.file(name + ".raw");
        wavetest::writeSamples(raw, wavetest::ramp(frames * 2));
        const std::string path = folder_.file(name + ".wav");
        wavetest::runReference("build " + shellQuote(path) + " --channels 2 --rate 16000 --samples " + shellQuote(raw) +
                               " " + extra);
        return path;
    }

    std::string signedBy(const std::string& signer) const {
        return "--cert " + shellQuote(pki().path(signer + ".pem")) + " --key " +
               shellQuote(pki().path(signer + ".key"));
    }

    static nlohmann::json descriptorOf(const char* path) {
        return nlohmann::json::parse(ondrixGetRiffDescriptor(path));
    }
};

TEST_F(RiffExportsTest, FilesSignedByTheOpensslCliVerify) {
    // Initialised only so that the log callback receives the lines at once.
    ASSERT_EQ(initialize(), 0);
    for (const std::string signer : {"client", "root"}) {
        SCOPED_TRACE(signer);
        const std::string path = build(signer, 800, "--json '{\"ondrixEvent\":{\"id\":\"e1\"}}' " + signedBy(signer));
        EXPECT_EQ(ondrixVerifyRiff(path.c_str()), 0);

        const nlohmann::json descriptor = descriptorOf(path.c_str());
        EXPECT_EQ(descriptor["file"], path);
        EXPECT_EQ(descriptor["verified"], true);
        EXPECT_EQ(descriptor["channels"], 2);
        EXPECT_EQ(descriptor["sampleCount"], 1600);
        EXPECT_EQ(descriptor["meta"], R"({"ondrixEvent":{"id":"e1"}})");
        EXPECT_EQ(descriptor["certPem"], pki().text(signer + ".pem"));
        const std::string image = wavetest::readFile(path);
        const std::size_t sig = image.find("sig ", image.find("cert"));
        EXPECT_EQ(descriptor["signature"], image.substr(sig + 8, image.find('\0', sig + 8) - sig - 8));
        // The certificate as openssl describes it.
        const std::string fingerprint =
            runShell("openssl x509 -noout -fingerprint -sha1 -in " + shellQuote(pki().path(signer + ".pem")));
        EXPECT_EQ(fingerprint.substr(fingerprint.find('=') + 1),
                  descriptor["certDescriptor"]["fingerprint"].get<std::string>() + "\n");
        EXPECT_EQ(descriptor["certDescriptor"]["subject"],
                  signer == "root" ? "/CN=Ondrix Test Root/O=Ondrix" : "/CN=client.ondrix.test/O=Ondrix/OU=Tests");

        // One changed sample: still described, no longer verified.
        std::string damaged = image;
        damaged[image.find("data") + 40] ^= 0x04;
        wavetest::writeFile(path, damaged);
        recorder().clear();
        EXPECT_EQ(ondrixVerifyRiff(path.c_str()), ONDRIX_REQUEST_FAILED);
        EXPECT_TRUE(recorder().waitForLogLine("'" + path + "' failed signature verification!"));
        const nlohmann::json after = descriptorOf(path.c_str());
        EXPECT_EQ(after["verified"], false);
        EXPECT_EQ(after["sampleCount"], 1600);
        EXPECT_EQ(after["certDescriptor"], descriptor["certDescriptor"]);
    }
}

// RIFF follows a body of odd size with a pad byte its size does not count,
// and a writer may leave out the last one. Signed files laid out so verify,
// as does the engine's layout (sizes that count their pads); each file is
// described with the samples python3's wave module reads. A changed pad
// byte fails verification: the signature covers it.
TEST_F(RiffExportsTest, FilesWithChunksOfOddSizeVerifyAndAreDescribed) {
    ASSERT_EQ(initialize(), 0);
    const std::vector<std::int16_t> samples = wavetest::ramp(2 * 400);
    for (const wavetest::OddChunkWave& wave : wavetest::oddChunkWaves()) {
        SCOPED_TRACE(wave.name);
        const std::string path = wavetest::buildOddChunkWave(folder_.path(), wave, samples, signedBy("client"));
        EXPECT_EQ(ondrixVerifyRiff(path.c_str()), wave.isSigned ? 0 : ONDRIX_REQUEST_FAILED);
        const nlohmann::json descriptor = descriptorOf(path.c_str());
        EXPECT_EQ(descriptor["verified"], wave.isSigned);
        EXPECT_EQ(descriptor["channels"], 2);
        EXPECT_EQ(descriptor["sampleCount"], wavetest::referenceFrames(path).size() / 2);
        EXPECT_EQ(descriptor["certPem"], wave.isSigned ? pki().text("client.pem") : "");
        if (!wave.isSigned) {
            EXPECT_TRUE(recorder().waitForLogLine("'" + path + "' has no certificate"));
        }
    }
    const std::string path = folder_.file("riff-sizes-signed.wav");
    std::string image = wavetest::readFile(path);
    const std::size_t pad = image.find("LIST") + 8 + 5;
    ASSERT_EQ(image[pad], '\0');
    image[pad] = 'x';
    wavetest::writeFile(path, image);
    EXPECT_EQ(ondrixVerifyRiff(path.c_str()), ONDRIX_REQUEST_FAILED);
    EXPECT_TRUE(recorder().waitForLogLine("'" + path + "' failed signature verification!"));
}

TEST_F(RiffExportsTest, ACertificateChunkNamingAFileIsNotFollowed) {
    ASSERT_EQ(initialize(), 0);
    // Correctly signed with the key of the certificate the chunk names.
    const std::string reference = std::string("@").append(pki().path("client.pem"));
    const std::string path = build(
        "reference", 100, "--cert-text " + shellQuote(reference) + " --key " + shellQuote(pki().path("client.key")));
    EXPECT_EQ(ondrixVerifyRiff(path.c_str()), ONDRIX_REQUEST_FAILED);
    EXPECT_TRUE(recorder().waitForLogLine("'" + path + "' has an invalid certificate"));
    const nlohmann::json descriptor = descriptorOf(path.c_str());
    EXPECT_EQ(descriptor["verified"], false);
    EXPECT_EQ(descriptor["certPem"], reference);
    EXPECT_EQ(descriptor["certDescriptor"]["subject"], "");
    EXPECT_EQ(descriptor["certDescriptor"]["certificatePem"], "");
}

TEST_F(RiffExportsTest, UnsignedMissingAndUnnamedFiles) {
    // Without ondrixInitialize; the log lines reach the host once it runs.
    // A recording: no JSON, no signature; the descriptor makes up its event.
    const std::string recording = build("recording", 1600, "");
    EXPECT_EQ(ondrixVerifyRiff(recording.c_str()), ONDRIX_REQUEST_FAILED);
    nlohmann::json descriptor = descriptorOf(recording.c_str());
    EXPECT_EQ(descriptor["verified"], false);
    EXPECT_EQ(descriptor["channels"], 2);
    EXPECT_EQ(descriptor["sampleCount"], 3200);
    const nlohmann::json event = nlohmann::json::parse(descriptor["meta"].get<std::string>())["ondrixEvent"];
    EXPECT_EQ(event["id"], "recording");
    EXPECT_EQ(event["audio"]["ms"], 100.0);
    EXPECT_EQ(event["uri"], "file://" + recording);
    EXPECT_EQ(descriptor["certPem"], "");
    EXPECT_EQ(descriptor["signature"], "");

    const std::string missing = folder_.file("missing.wav");
    for (const char* name : {missing.c_str(), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name != nullptr ? name : "null");
        descriptor = descriptorOf(name);
        EXPECT_EQ(descriptor["file"], name != nullptr ? name : "");
        EXPECT_EQ(descriptor["verified"], false);
        EXPECT_EQ(descriptor["channels"], 0);
        EXPECT_EQ(descriptor["sampleCount"], 0);
        EXPECT_EQ(descriptor["meta"], "");
        EXPECT_EQ(descriptor["certPem"], "");
        EXPECT_EQ(descriptor["signature"], "");
        EXPECT_EQ(descriptor["certDescriptor"]["fingerprint"], "");
        EXPECT_EQ(ondrixVerifyRiff(name), ONDRIX_REQUEST_FAILED);
    }
    ASSERT_EQ(initialize(), 0);
    EXPECT_TRUE(recorder().waitForLogLine("'" + recording + "' has no certificate"));
    EXPECT_TRUE(recorder().waitForLogLine("cannot open '" + missing + "' for read"));
    EXPECT_TRUE(recorder().waitForLogLine("ondrixVerifyRiff(" + missing + ")"));
}

}  // namespace
}  // namespace testhost
