// Transmission and payload records: AdvancedTxParams, BlobInfo, RtpHeader,
// Rfc4733Event, Source and RtpPayloadTypeTranslation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "RecordRoundTrip.h"
#include "config/TransmissionRecords.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

constexpr char kDefaultTxParams[] = R"({"flags":0,"priority":0,"subchannelTag":0,"includeNodeId":false,"alias":"",
    "muted":false,"txId":0,"audioUri":{"uri":"","repeatCount":0},"aliasSpecializer":0,
    "receiverRxMuteForAliasSpecializer":false,"reBegin":false})";

constexpr char kPopulatedTxParams[] = R"({"flags":65535,"priority":255,"subchannelTag":7,"includeNodeId":true,
    "alias":"ALPHA-1","muted":true,"txId":4294967295,"audioUri":{"uri":"file:///tmp/a.wav","repeatCount":-1},
    "aliasSpecializer":300,"receiverRxMuteForAliasSpecializer":true,"reBegin":true})";

constexpr char kDefaultBlobInfo[] =
    R"({"size":0,"source":"","target":"","rtpHeader":null,"payloadType":0,"txnId":"","txnTimeoutSecs":0})";

constexpr char kPopulatedBlobInfo[] = R"({"size":18446744073709551615,
    "source":"{00112233-4455-6677-8899-aabbccddeeff}","target":"{ffeeddcc-bbaa-9988-7766-554433221100}",
    "rtpHeader":{"pt":96,"marker":true,"seq":65535,"ssrc":4294967295,"ts":1},"payloadType":42,"txnId":"t-1",
    "txnTimeoutSecs":-3})";

TEST(AdvancedTxParams, DefaultsAndRoundTrip) {
    const std::string expectedDefaults = canonicalByPython(kDefaultTxParams);
    EXPECT_EQ(AdvancedTxParams().serialize(-1), expectedDefaults);
    for (const char* text : {"{}", "[]", "7", "null"}) {
        SCOPED_TRACE(text);
        AdvancedTxParams params;
        ASSERT_TRUE(params.deserialize(kPopulatedTxParams));
        ASSERT_TRUE(params.deserialize(text));
        EXPECT_EQ(params.serialize(-1), expectedDefaults);
    }

    AdvancedTxParams params;
    ASSERT_TRUE(params.deserialize(kPopulatedTxParams));
    const std::string text = params.serialize(-1);
    EXPECT_EQ(text, canonicalByPython(kPopulatedTxParams));
    EXPECT_EQ(json::parse(text).size(), 11u);
    AdvancedTxParams again;
    ASSERT_TRUE(again.deserialize(text.c_str()));
    EXPECT_EQ(again.serialize(-1), text);
    ConfigTesting::expectWrongKindsReadAsAbsent(params);

    params.initForDocumenting();
    EXPECT_FALSE(params.isDocumenting());
    EXPECT_EQ(params.serialize(-1), text);
}

TEST(AdvancedTxParams, MemberConversions) {
    struct Case {
        const char* text;
        const char* pointer;
        json expected;
    };
    const Case cases[] = {
        {R"({"priority":300})", "/priority", 44},
        {R"({"priority":-1})", "/priority", 255},
        {R"({"flags":true})", "/flags", 1},
        {R"({"flags":65537})", "/flags", 1},
        {R"({"txId":-1})", "/txId", 4294967295u},
        {R"({"txId":"5"})", "/txId", 0},
        {R"({"aliasSpecializer":1e10})", "/aliasSpecializer", 58368},
        {R"({"audioUri":{"repeatCount":3}})", "/audioUri", json::parse(R"({"uri":"","repeatCount":3})")},
        {R"({"audioUri":"file:///a.wav"})", "/audioUri", json::parse(R"({"uri":"","repeatCount":0})")},
        {R"({"reBegin":"true"})", "/reBegin", false},
    };
    for (const Case& c : cases) {
        AdvancedTxParams params;
        ASSERT_TRUE(params.deserialize(c.text)) << c.text;
        EXPECT_EQ(json::parse(params.serialize(-1)).at(json::json_pointer(c.pointer)), c.expected) << c.text;
    }
}

TEST(TransmissionRecords, RefusedTextsLeaveTheRecordAsItWas) {
    AdvancedTxParams params;
    BlobInfo blob;
    ASSERT_TRUE(params.deserialize(kPopulatedTxParams));
    ASSERT_TRUE(blob.deserialize(kPopulatedBlobInfo));
    const std::string paramsBefore = params.serialize(-1);
    const std::string blobBefore = blob.serialize(-1);
    EXPECT_FALSE(params.deserialize(nullptr));
    EXPECT_FALSE(blob.deserialize(nullptr));
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(params.deserialize(text.c_str()));
        EXPECT_FALSE(blob.deserialize(text.c_str()));
    }
    EXPECT_EQ(params.serialize(-1), paramsBefore);
    EXPECT_EQ(blob.serialize(-1), blobBefore);

    params.alias = "\xff";
    EXPECT_EQ(params.serialize(-1), "{}");
}

TEST(BlobInfo, DefaultsDocumentingAndRoundTrip) {
    EXPECT_EQ(BlobInfo().serialize(-1), canonicalByPython(kDefaultBlobInfo));

    BlobInfo sample;
    sample.size = 5;
    sample.initForDocumenting();
    EXPECT_FALSE(sample.isDocumenting());
    json expectedSample = json::parse(kDefaultBlobInfo);
    expectedSample["rtpHeader"] = json::parse(R"({"pt":0,"marker":false,"seq":123,"ssrc":12345678,"ts":87654321})");
    EXPECT_EQ(sample.serialize(-1), canonicalByPython(expectedSample.dump()));

    BlobInfo blob;
    ASSERT_TRUE(blob.deserialize(kPopulatedBlobInfo));
    EXPECT_EQ(blob.size, std::numeric_limits<std::uint64_t>::max());
    const std::string text = blob.serialize(-1);
    EXPECT_EQ(text, canonicalByPython(kPopulatedBlobInfo));
    BlobInfo again;
    ASSERT_TRUE(again.deserialize(text.c_str()));
    EXPECT_EQ(again.serialize(-1), text);
    ConfigTesting::expectWrongKindsReadAsAbsent(blob);

    blob.attached = json::object({{"k", 1}});
    blob.clear();
    EXPECT_EQ(blob.serialize(-1), BlobInfo().serialize(-1));
    EXPECT_EQ(blob.attached, json::object({{"k", 1}}));
}

TEST(BlobInfo, MemberConversions) {
    struct Case {
        const char* text;
        const char* pointer;
        json expected;
    };
    const Case cases[] = {
        {R"({"size":-1})", "/size", std::numeric_limits<std::uint64_t>::max()},
        {R"({"size":true})", "/size", 0},
        {R"({"size":1.5e19})", "/size", 15000000000000000000u},
        {R"({"size":1e30})", "/size", std::numeric_limits<std::uint64_t>::max()},
        {R"({"rtpHeader":{}})", "/rtpHeader", nullptr},
        {R"({"rtpHeader":null})", "/rtpHeader", nullptr},
        {R"({"rtpHeader":{"pt":96}})", "/rtpHeader",
         json::parse(R"({"pt":96,"marker":false,"seq":0,"ssrc":0,"ts":0})")},
        {R"({"rtpHeader":{"pt":-2,"seq":65537}})", "/rtpHeader",
         json::parse(R"({"pt":-2,"marker":false,"seq":1,"ssrc":0,"ts":0})")},
        {R"({"payloadType":true})", "/payloadType", 0},
        {R"({"payloadType":6})", "/payloadType", 6},
        {R"({"txnTimeoutSecs":"30"})", "/txnTimeoutSecs", 0},
    };
    for (const Case& c : cases) {
        BlobInfo blob;
        ASSERT_TRUE(blob.deserialize(kPopulatedBlobInfo));
        ASSERT_TRUE(blob.deserialize(c.text)) << c.text;
        EXPECT_EQ(json::parse(blob.serialize(-1)).at(json::json_pointer(c.pointer)), c.expected) << c.text;
    }
}

TEST(RtpHeader, WritesAllFiveKeysOrNothing) {
    RtpHeader header;
    EXPECT_EQ(header.serialize(-1), "null");
    header.pt = 0;
    EXPECT_EQ(header.serialize(-1), R"({"marker":false,"pt":0,"seq":0,"ssrc":0,"ts":0})");

    header.initForDocumenting();
    EXPECT_FALSE(header.isDocumenting());
    EXPECT_EQ(header.serialize(-1), R"({"marker":false,"pt":0,"seq":123,"ssrc":12345678,"ts":87654321})");

    // Read as a nested record: every member optional, pt -1 without one.
    const RtpHeader read = readRecord(R"({"marker":1,"ssrc":-1,"ts":true})", header);
    EXPECT_EQ(read.pt, -1);
    EXPECT_FALSE(read.marker);
    EXPECT_EQ(read.ssrc, 4294967295u);
    EXPECT_EQ(read.ts, 1u);
    EXPECT_EQ(read.serialize(-1), "null");
}

TEST(Rfc4733Event, WritesEveryField) {
    Rfc4733Event event;
    event.id = 11;
    event.end = true;
    event.reserved = 1;
    event.volume = 63;
    event.duration = 65535;
    EXPECT_EQ(writtenText(event), R"({"duration":65535,"end":true,"id":11,"reserved":1,"volume":63})");

    Rfc4733Event copy = event;
    copy.initForDocumenting();
    EXPECT_FALSE(copy.isDocumenting());
    EXPECT_EQ(writtenText(copy), R"({"duration":0,"end":false,"id":0,"reserved":0,"volume":0})");
    event.clear();
    EXPECT_EQ(writtenText(event), writtenText(copy));
}

TEST(Source, ReadsItsTextsAndLeavesTheByteFieldsZero) {
    struct Case {
        const char* text;
        const char* nodeId;
        const char* alias;
    };
    const Case cases[] = {
        {"{}", "", ""},
        {"5", "", ""},
        {R"({"nodeId":"{00112233-4455-6677-8899-aabbccddeeff}","alias":"ALPHA"})",
         "{00112233-4455-6677-8899-aabbccddeeff}", "ALPHA"},
        {R"({"nodeId":7,"alias":null})", "", ""},
    };
    for (const Case& c : cases) {
        Source used;
        used.nodeId = "old";
        used.alias = "old";
        used.nodeIdBytes.fill(1);
        used.aliasBytes.fill(' ');
        const Source source = readRecord(c.text, used);
        EXPECT_EQ(source.nodeId, c.nodeId) << c.text;
        EXPECT_EQ(source.alias, c.alias) << c.text;
        EXPECT_EQ(source.nodeIdBytes, (std::array<std::uint8_t, 16>{})) << c.text;
        EXPECT_EQ(source.aliasBytes, (std::array<std::uint8_t, 16>{})) << c.text;
    }

    Source source = readRecord<Source>(R"({"nodeId":"n","alias":"a"})");
    source.aliasBytes.fill(' ');
    EXPECT_EQ(Source(source).aliasBytes, source.aliasBytes);
    EXPECT_EQ(writtenText(source), R"({"alias":"a","nodeId":"n"})");
    source.initForDocumenting();
    EXPECT_FALSE(source.isDocumenting());
}

TEST(RtpPayloadTypeTranslation, ReadsIfPresent) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {R"({"external":96})", R"({"external":96,"ondrix":0})"},
        {R"({"external":96,"ondrix":118})", R"({"external":96,"ondrix":118})"},
        {R"({"external":65537,"ondrix":true})", R"({"external":1,"ondrix":1})"},
        {R"({"external":"96","ondrix":-1})", R"({"external":0,"ondrix":65535})"},
        {"[]", R"({"external":0,"ondrix":0})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writtenText(readRecord<RtpPayloadTypeTranslation>(c.text)), c.written) << c.text;
    }
    RtpPayloadTypeTranslation translation;
    translation.initForDocumenting();
    EXPECT_TRUE(translation.isDocumenting());
}

}  // namespace
