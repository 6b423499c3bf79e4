// The recording-file exports on files the engine's own writer signed.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/TestPki.h"
#include "support/ScopedTempDir.h"
#include "timeline/EventSigner.h"
#include "timeline/RiffUtils.h"
#include "timeline/WaveTestSupport.h"

namespace {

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

}  // namespace
