// The networking section of the policy and its records: NetworkAddress,
// RtpProfile, RtpMapEntry, Tls with its restriction lists, UDP streaming.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RecordRoundTrip.h"
#include "config/EnginePolicyNetworking.h"
#include "config/NetworkAddress.h"
#include "config/RecordFields.h"
#include "config/RtpProfile.h"
#include "config/Tls.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// The constructed profile, keys in the reader's order.
constexpr char kDefaultProfile[] = R"({"mode":0,"jitterMaxMs":10000,"jitterMinMs":100,"jitterMaxFactor":8,
    "jitterTrimPercentage":10,"jitterUnderrunReductionThresholdMs":1500,"jitterUnderrunReductionAger":100,
    "latePacketSequenceRange":5,"latePacketTimestampRangeMs":2000,"inboundProcessorInactivityMs":500,
    "jitterForceTrimAtMs":0,"rtcpPresenceTimeoutMs":45000,"jitterMaxExceededClipPerc":10,
    "jitterMaxExceededClipHangMs":1500,"zombieLifetimeMs":15000,"jitterMaxTrimMs":250,
    "signalledInboundProcessorInactivityMs":2000})";

// Joins the profile text into the section, so the profile's defaults are spelled once. The result
// is plain JSON text: callers bring it to the writer's form, or parse it to change a value, before
// comparing.
std::string defaultNetworking() {
    return std::string(R"({"defaultNic":"","multicastRejoinSecs":8,"veskapointRtTestIntervalMs":60000,
        "logRtpJitterBufferStats":false,"preventMulticastFailover":false,"requireMulticast":true,
        "vpUdpStreaming":{"enabled":false,"port":0,"keepaliveIntervalSecs":15,"priority":3,"ttl":64},
        "rtpProfile":)") +
           kDefaultProfile + R"(,"addressResolutionPolicy":64})";
}

// Every member away from its default, in the kinds the writer produces.
constexpr char kPopulatedNetworking[] = R"({
    "defaultNic": "eth0 \u00fc", "multicastRejoinSecs": -1, "veskapointRtTestIntervalMs": 5000,
    "logRtpJitterBufferStats": true, "preventMulticastFailover": true, "requireMulticast": false,
    "vpUdpStreaming": {"enabled": true, "port": 7000, "keepaliveIntervalSecs": 99, "priority": 1, "ttl": 300},
    "rtpProfile": {"mode": 2, "jitterMaxMs": 1, "jitterMinMs": 2, "jitterMaxFactor": 3, "jitterTrimPercentage": 4,
        "jitterUnderrunReductionThresholdMs": 5, "jitterUnderrunReductionAger": 6, "latePacketSequenceRange": 7,
        "latePacketTimestampRangeMs": 8, "inboundProcessorInactivityMs": 9, "jitterForceTrimAtMs": 10,
        "rtcpPresenceTimeoutMs": 11, "jitterMaxExceededClipPerc": 12, "jitterMaxExceededClipHangMs": 13,
        "zombieLifetimeMs": 14, "jitterMaxTrimMs": 15, "signalledInboundProcessorInactivityMs": 16},
    "addressResolutionPolicy": 46})";

TEST(EnginePolicyNetworking, DefaultSectionMatchesTheOracle) {
    const std::string expected = canonicalByPython(defaultNetworking());
    EXPECT_EQ(writtenText(EnginePolicyNetworking()), expected);
    // A value that is not an object resets the section to its reader defaults,
    // which equal the constructed ones: the profile keeps "jitterMinMs" 100
    // because no "rtpProfile" key ran the profile's reader.
    for (const char* text : {"{}", "[]", "5", "null", "\"x\"", R"({"DefaultNic":"eth9"})"}) {
        SCOPED_TRACE(text);
        // Starting from the populated record means that a member the reader forgets keeps its odd
        // value and breaks the comparison. The text with "DefaultNic" also shows that keys match
        // by case: it is ignored, and the old name still gives way to the empty default.
        EnginePolicyNetworking used = readRecord<EnginePolicyNetworking>(kPopulatedNetworking);
        EXPECT_EQ(writtenText(readRecord(text, used)), expected);
    }
    json withProfile = json::parse(defaultNetworking());
    // The profile has two defaults for this member: 100 when constructed, 20 when its own reader
    // runs without finding the key. The mere presence of "rtpProfile" runs that reader, even for
    // null or an array, so the section then differs from the default one in this value alone.
    withProfile["rtpProfile"]["jitterMinMs"] = 20;
    const std::string expectedWithProfile = canonicalByPython(withProfile.dump());
    for (const char* text : {R"({"rtpProfile":{}})", R"({"rtpProfile":null})", R"({"rtpProfile":[1]})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(writtenText(readRecord<EnginePolicyNetworking>(text)), expectedWithProfile);
    }
}

TEST(EnginePolicyNetworking, PopulatedSectionRoundTrips) {
    const EnginePolicyNetworking first = readRecord<EnginePolicyNetworking>(kPopulatedNetworking);
    const std::string text = writtenText(first);
    EXPECT_EQ(text, canonicalByPython(kPopulatedNetworking));
    EXPECT_EQ(writtenText(readRecord<EnginePolicyNetworking>(text)), text);
    EXPECT_EQ(json::parse(text)["rtpProfile"].size(), 17u);

    EnginePolicyNetworking cleared = first;
    // Neither member is part of the written text, so they are checked directly after clear().
    cleared.attached = json::array({1});
    cleared.documenting = true;
    cleared.clear();
    EXPECT_EQ(writtenText(cleared), writtenText(EnginePolicyNetworking()));
    EXPECT_EQ(cleared.attached, json::array({1}));
    EXPECT_TRUE(cleared.documenting);
}

TEST(EnginePolicyNetworking, MemberConversions) {
    struct Case {
        const char* text;
        const char* pointer;  // into the written section
        json expected;
    };
    // Integers wrap modulo 2^32, while fractional numbers are cut toward zero and clamped:
    // 4294967302 is 2^32 + 6 and gives 6, but 1e20 gives the int32 maximum. Plain integer members
    // take true as 1 and false as 0. In contrast, priority and addressResolutionPolicy ignore
    // booleans and keep their defaults 3 and 64. Numbers for such choices pass unchecked, as mode
    // 77 shows. A boolean member accepts no number, so "requireMulticast":0 leaves true.
    const Case cases[] = {
        {R"({"vpUdpStreaming":{"priority":true}})", "/vpUdpStreaming/priority", 3},
        {R"({"vpUdpStreaming":{"priority":1.9}})", "/vpUdpStreaming/priority", 1},
        {R"({"vpUdpStreaming":{"port":-5}})", "/vpUdpStreaming/port", -5},
        {R"({"vpUdpStreaming":{"enabled":1}})", "/vpUdpStreaming/enabled", false},
        {R"({"vpUdpStreaming":{"ttl":"64"}})", "/vpUdpStreaming/ttl", 64},
        {R"({"addressResolutionPolicy":5})", "/addressResolutionPolicy", 5},
        {R"({"addressResolutionPolicy":true})", "/addressResolutionPolicy", 64},
        {R"({"addressResolutionPolicy":4294967302})", "/addressResolutionPolicy", 6},
        {R"({"requireMulticast":0})", "/requireMulticast", true},
        {R"({"defaultNic":5})", "/defaultNic", ""},
        {R"({"defaultNic":null})", "/defaultNic", ""},
        {R"({"multicastRejoinSecs":4294967297})", "/multicastRejoinSecs", 1},
        {R"({"multicastRejoinSecs":-2.9})", "/multicastRejoinSecs", -2},
        {R"({"multicastRejoinSecs":1e20})", "/multicastRejoinSecs", kInt32Max},
        {R"({"veskapointRtTestIntervalMs":false})", "/veskapointRtTestIntervalMs", 0},
        {R"({"rtpProfile":{"mode":2.9}})", "/rtpProfile/mode", 2},
        {R"({"rtpProfile":{"mode":"1"}})", "/rtpProfile/mode", 0},
        {R"({"rtpProfile":{"mode":false}})", "/rtpProfile/mode", 0},
        {R"({"rtpProfile":{"mode":77}})", "/rtpProfile/mode", 77},
        {R"({"rtpProfile":{"jitterMaxMs":true}})", "/rtpProfile/jitterMaxMs", 1},
        {R"({"rtpProfile":{"zombieLifetimeMs":-1e300}})", "/rtpProfile/zombieLifetimeMs", kInt32Min},
    };
    for (const Case& c : cases) {
        const json written = json::parse(writtenText(readRecord<EnginePolicyNetworking>(c.text)));
        // at() throws when the path is not there, so a misspelled pointer or a key left out by the
        // writer fails the test.
        EXPECT_EQ(written.at(json::json_pointer(c.pointer)), c.expected) << c.text;
    }
}

TEST(EnginePolicyNetworking, WrongKindsReadAsAbsent) {
    // Starts from the populated record, whose members differ from their defaults, so falling back
    // to a default can be told from keeping a value.
    ConfigTesting::expectWrongKindsReadAsAbsent(readRecord<EnginePolicyNetworking>(kPopulatedNetworking));
}

TEST(RtpProfile, DerivedReaderDefaults) {
    struct Case {
        const char* text;
        std::int32_t jitterMinMs;
        std::int32_t inactivityMs;
        std::int32_t signalledMs;
    };
    // The signalled timeout defaults to four times the inactivity value that was read: 1000 gives
    // 4000, and -7 gives -28. A number given for it wins in either key order, while the text "300"
    // counts as absent and so brings the fourfold value back. An inactivity value of the wrong
    // kind falls back to 500 first, hence 2000. The border of the int32 range lies between
    // 536870911, whose product 2147483644 still fits, and 536870912, whose product 2147483648 is
    // one too large.
    const Case cases[] = {
        {"{}", 20, 500, 2000},
        {"7", 20, 500, 2000},
        {R"({"jitterMinMs":100})", 100, 500, 2000},
        {R"({"inboundProcessorInactivityMs":1000})", 20, 1000, 4000},
        {R"({"inboundProcessorInactivityMs":1000,"signalledInboundProcessorInactivityMs":300})", 20, 1000, 300},
        {R"({"signalledInboundProcessorInactivityMs":300,"inboundProcessorInactivityMs":1000})", 20, 1000, 300},
        {R"({"inboundProcessorInactivityMs":1000,"signalledInboundProcessorInactivityMs":"300"})", 20, 1000, 4000},
        {R"({"inboundProcessorInactivityMs":"1000"})", 20, 500, 2000},
        {R"({"inboundProcessorInactivityMs":-7})", 20, -7, -28},
        // Four times the value does not fit an int32: the default saturates.
        {R"({"inboundProcessorInactivityMs":1000000000})", 20, 1000000000, kInt32Max},
        {R"({"inboundProcessorInactivityMs":-1000000000})", 20, -1000000000, kInt32Min},
        {R"({"inboundProcessorInactivityMs":536870912})", 20, 536870912, kInt32Max},
        {R"({"inboundProcessorInactivityMs":536870911})", 20, 536870911, 2147483644},
    };
    for (const Case& c : cases) {
        RtpProfile used;
        used.jitterMinMs = 1;
        used.signalledInboundProcessorInactivityMs = 1;
        const RtpProfile profile = readRecord(c.text, used);
        EXPECT_EQ(profile.jitterMinMs, c.jitterMinMs) << c.text;
        EXPECT_EQ(profile.inboundProcessorInactivityMs, c.inactivityMs) << c.text;
        EXPECT_EQ(profile.signalledInboundProcessorInactivityMs, c.signalledMs) << c.text;
    }

    // Written profiles carry the derived value, so it survives a round trip.
    RtpProfile profile = readRecord<RtpProfile>(R"({"inboundProcessorInactivityMs":800})");
    // 100 differs from the reader's default of 20, so it comes back only if the writer puts the
    // key out.
    profile.jitterMinMs = 100;
    const RtpProfile again = readRecord<RtpProfile>(writtenText(profile));
    EXPECT_EQ(again.signalledInboundProcessorInactivityMs, 3200);
    EXPECT_EQ(again.jitterMinMs, 100);
    EXPECT_EQ(writtenText(again), writtenText(profile));
}

TEST(NetworkAddress, Reader) {
    struct Case {
        const char* text;
        const char* address;
        std::int32_t port;
    };
    // The port is an int32 without a port range check: 70000 and -1 are kept, 8.9 is cut to 8 and
    // true counts as 1. "Port" with a capital letter is another key and leaves 0.
    const Case cases[] = {
        {"{}", "", 0},
        {"null", "", 0},
        {"[\"h\",1]", "", 0},
        {R"({"address":5,"port":"x"})", "", 0},
        {R"({"address":null,"port":null})", "", 0},
        {R"({"port":8.9})", "", 8},
        {R"({"port":true})", "", 1},
        {R"({"port":70000})", "", 70000},
        {R"({"port":-1})", "", -1},
        {R"({"address":"239.255.255.250","port":1900})", "239.255.255.250", 1900},
        {R"({"address":"::1","Port":5})", "::1", 0},
    };
    for (const Case& c : cases) {
        NetworkAddress used;
        used.address = "old";
        used.port = 99;
        const NetworkAddress address = readRecord(c.text, used);
        EXPECT_EQ(address.address, c.address) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
    NetworkAddress address;
    address.address = "h\xc3\xa9te";
    address.port = -3;
    EXPECT_EQ(writtenText(address), "{\"address\":\"h\xc3\xa9te\",\"port\":-3}");
}

TEST(RtpMapEntry, ReaderAndBuiltInMap) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Both numbers default to -1; 0 could not mark a missing one, because ctG711ulaw in the
    // built-in map has payload type 0. The written keys come out in alphabetical order whatever
    // order the text had.
    const Case cases[] = {
        {"{}", R"({"name":"","ondrixType":-1,"rtpPayloadType":-1})"},
        {"5", R"({"name":"","ondrixType":-1,"rtpPayloadType":-1})"},
        {R"({"name":7,"ondrixType":"5","rtpPayloadType":null})", R"({"name":"","ondrixType":-1,"rtpPayloadType":-1})"},
        {R"({"rtpPayloadType":96.5,"name":"ctX","ondrixType":true})",
         R"({"name":"ctX","ondrixType":1,"rtpPayloadType":96})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writtenText(readRecord<RtpMapEntry>(c.text)), c.written) << c.text;
    }

    // An "rtpMap" array is taken whole, each element read into a new entry.
    std::vector<RtpMapEntry> map(1);
    map[0].name = "kept";
    // A value that is not an array counts as absent: the call returns false and the vector keeps
    // its old entry.
    EXPECT_FALSE(getIfPresent("rtpMap", map, json::parse(R"({"rtpMap":{}})")));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(getIfPresent("rtpMap", map, json::parse(R"({"rtpMap":[{},{"name":"a","rtpPayloadType":9},3]})")));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(writtenText(map[1]), R"({"name":"a","ondrixType":-1,"rtpPayloadType":9})");
    // The number 3 is no record, but its place in the array is kept: it becomes an entry of
    // defaults instead of being dropped or spoiling the list.
    EXPECT_EQ(writtenText(map[2]), R"({"name":"","ondrixType":-1,"rtpPayloadType":-1})");

    // The built-in map, rebuilt here from its rules.
    struct Expected {
        std::string name;
        std::int32_t type;
        std::int32_t payloadType;
    };
    // The order matters, as the entries are compared by index further down. Types come in blocks
    // that start at 1, 10, 20, 30, 50 and 60; within a block they count up by one.
    std::vector<Expected> expected = {
        {"ctG711ulaw", 1, 0}, {"ctG711alaw", 2, 8}, {"ctGsm610", 3, 3}, {"ctG729a", 4, 18}, {"ctPcm", 5, 99}};
    const char* amr[] = {"4750", "5150", "5900", "6700", "7400", "7950", "10200", "12200"};
    for (int i = 0; i < 8; ++i) {
        expected.push_back({std::string("ctAmrNb") + amr[i], 10 + i, 122});
    }
    for (int i = 0; i < 10; ++i) {
        // The name ends in a number that grows by 2000: i = 0 gives ctOpus6000 with type 20, i = 9
        // gives ctOpus24000 with type 29. The numbers in the amr and speex names have no even
        // steps and are listed instead.
        expected.push_back({"ctOpus" + std::to_string(6000 + 2000 * i), 20 + i, 118});
    }
    const char* speex[] = {"2150", "3950", "5950", "8000", "11000", "15000", "18200", "24600"};
    for (int i = 0; i < 8; ++i) {
        expected.push_back({std::string("ctSpxNb") + speex[i], 30 + i, 97});
    }
    expected.insert(expected.end(),
                    {{"ctMelpe600", 50, 79}, {"ctMelpe1200", 51, 78}, {"ctMelpe2400", 52, 77}, {"ctCvsd", 60, 98}});

    const std::vector<RtpMapEntry> builtIn = builtInRtpMap();
    // Fatal, because the loop indexes both lists with the same i and would read past the end of a
    // shorter one. The total is 5 + 8 + 10 + 8 + 4 = 35 entries.
    ASSERT_EQ(builtIn.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(builtIn[i].name, expected[i].name) << i;
        EXPECT_EQ(builtIn[i].ondrixType, expected[i].type) << expected[i].name;
        EXPECT_EQ(builtIn[i].rtpPayloadType, expected[i].payloadType) << expected[i].name;
    }
}

constexpr char kDefaultTls[] = R"({"verifyPeers":true,"allowSelfSignedCertificates":false,"caCertificates":[],
    "subjectRestrictions":{"type":0,"elementsType":0,"elements":[]},
    "issuerRestrictions":{"type":0,"elementsType":0,"elements":[]},"crlSerials":[],"useOsTrustStore":true})";

constexpr char kPopulatedTls[] = R"({"verifyPeers":false,"allowSelfSignedCertificates":true,
    "caCertificates":["-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n","@certstore://ca"],
    "subjectRestrictions":{"type":2,"elementsType":-1,"elements":["CN=a","CN=\u00e9"]},
    "issuerRestrictions":{"type":1,"elementsType":3,"elements":[""]},"crlSerials":["01AB"],"useOsTrustStore":false})";

TEST(Tls, DefaultsAndRoundTrip) {
    const std::string expected = canonicalByPython(kDefaultTls);
    EXPECT_EQ(writtenText(Tls()), expected);
    // The third text names three members with the wrong kind; each takes its default, and 0 is not
    // read as false for verifyPeers.
    for (const char* text : {"{}", "false", R"({"caCertificates":5,"crlSerials":"x","verifyPeers":0})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(writtenText(readRecord<Tls>(text)), expected);
    }
    const std::string text = writtenText(readRecord<Tls>(kPopulatedTls));
    EXPECT_EQ(text, canonicalByPython(kPopulatedTls));
    EXPECT_EQ(writtenText(readRecord<Tls>(text)), text);
    ConfigTesting::expectWrongKindsReadAsAbsent(readRecord<Tls>(kPopulatedTls));
}

// A restriction list treats its parts differently: clear() and a read that does not name the list
// empty the elements but keep type and elementsType. Only a read that names the list sets the
// types again. The ordinary members of the record go back to their defaults in both cases.
TEST(Tls, RestrictionListTypesOutliveClearAndUnrelatedReads) {
    const Tls populated = readRecord<Tls>(kPopulatedTls);

    // Read again without the lists: elements go, types stay.
    const Tls reread = readRecord("{}", populated);
    EXPECT_EQ(reread.subjectRestrictions.type, 2);
    EXPECT_EQ(reread.subjectRestrictions.elementsType, -1);
    EXPECT_TRUE(reread.subjectRestrictions.elements.empty());
    EXPECT_EQ(reread.issuerRestrictions.type, 1);
    EXPECT_TRUE(reread.issuerRestrictions.elements.empty());
    EXPECT_TRUE(reread.caCertificates.empty());
    EXPECT_TRUE(reread.verifyPeers);

    Tls cleared = populated;
    cleared.clear();
    EXPECT_EQ(cleared.subjectRestrictions.type, 2);
    EXPECT_EQ(cleared.issuerRestrictions.elementsType, 3);
    EXPECT_TRUE(cleared.issuerRestrictions.elements.empty());
    EXPECT_TRUE(cleared.crlSerials.empty());
    EXPECT_TRUE(cleared.useOsTrustStore);
    EXPECT_FALSE(cleared.allowSelfSignedCertificates);

    // A list that is named is read whole: its types take the reader defaults,
    // and an array with one element that is not a text leaves no elements.
    const Tls named = readRecord(R"({"subjectRestrictions":{"elements":["a",1]},"issuerRestrictions":7})", populated);
    // Naming the list resets its types although the text gives none: 2 and -1 become 0 and 0. The
    // 7 given for the other list is enough to count as named, so its type 1 becomes 0 as well.
    EXPECT_EQ(named.subjectRestrictions.type, 0);
    EXPECT_EQ(named.subjectRestrictions.elementsType, 0);
    EXPECT_TRUE(named.subjectRestrictions.elements.empty());
    EXPECT_EQ(named.issuerRestrictions.type, 0);
    const Tls elements = readRecord<Tls>(R"({"subjectRestrictions":{"type":true,"elements":["a","b"]}})");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(elements.subjectRestrictions.elements, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(elements.subjectRestrictions.type, 0);
}

// Calling initForDocumenting() here neither raises the flag nor resets a value: port stays 4000
// and does not return to the default 0. Nested records of the internals section, such as
// WatchdogSettings, do go back to their defaults, so code that prepares samples cannot rely on one
// behaviour for all records.
TEST(EngineNetworkingVpUdpStreaming, DocumentingChangesNothing) {
    EngineNetworkingVpUdpStreaming streaming;
    streaming.port = 4000;
    streaming.initForDocumenting();
    EXPECT_FALSE(streaming.isDocumenting());
    EXPECT_EQ(streaming.port, 4000);
}

}  // namespace
