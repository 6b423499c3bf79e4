// The group report records, the creation/reconfiguration outcome details and
// the relay link's connection detail: exact written texts (plain and
// wrapped), judged also by python3's json.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "RecordTestSupport.h"
#include "config/GroupConnectionDetail.h"
#include "config/GroupCreationDetail.h"
#include "config/GroupHealthReport.h"
#include "config/GroupStats.h"
#include "config/GroupTalkers.h"
#include "config/GroupTxDetail.h"
#include "config/VeskapointConnectionDetail.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::asJsonArray;
using ConfigTesting::expectCanonicalJson;
using ConfigTesting::expectCompactJsonInOrder;
using nlohmann::json;

// The largest unsigned 64-bit value. Counters set to it must come out as 18446744073709551615; a
// step through a signed integer or a double on the way to the text would change the digits.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// One past the largest signed 64-bit value, so a counter that passed through a signed type would
// be written with a minus sign. The ull suffix gives the literal an unsigned type that can hold
// it.
constexpr std::uint64_t kBeyondI64 = 9223372036854775808ull;  // 2^63

// The relay type is written as the number 2 in the expected text, not as a name. asFailover is set
// to the value a new record already has, so its key must appear even when false.
GroupConnectionDetail relayDown() {
    GroupConnectionDetail d;
    d.id = "{g-1}";
    d.connectionType = gctRelay;
    d.peer = "vp.example:7443";
    d.asFailover = false;
    d.reason = "NotAllowed";
    return d;
}

// Sets both status-dependent fields, so the expected text proves that the status picks between
// them: remotePriority 200 is written with status -6, while the 77 is left out. txId holds the
// largest 32-bit unsigned value and must not turn into -1.
GroupTxDetail usurped() {
    GroupTxDetail d;
    d.id = "grp";
    d.status = GroupTxDetail::kPriorityTooLow;
    d.localPriority = 3;
    d.remotePriority = 200;
    d.nonFdxMsHangRemaining = 77;  // not written for this status
    d.txId = 4294967295u;
    return d;
}

// Gives each counter it sets a different value, so two counters written under each other's keys
// would change the text. encryptionErrors stays unset and must still be written as 0. The clear
// test also starts from this record, since a counter that was not reset would show there.
GroupHealthReport busyHealth() {
    GroupHealthReport r;
    r.id = "h";
    r.lastErrorTs = kU64Max;
    r.decryptionErrors = kBeyondI64;
    r.unsupportDecoderErrors = 1;
    r.decoderFailures = 2;
    r.decoderStartFailures = 3;
    r.inboundRtpPacketAllocationFailures = 4;
    r.inboundRtpPacketLoadFailures = 5;
    r.latePacketsDiscarded = 6;
    r.jitterBufferInsertionFailures = 7;
    r.presenceDeserializationFailures = 8;
    r.notRtpErrors = 9;
    r.generalErrors = 10;
    r.inboundRtpProcessorAllocationFailures = 11;
    r.inboundPacketsDroppedBacklog = 12;
    r.hostNotificationsDropped = 13;
    return r;
}

GroupStats busyStats() {
    GroupStats s;
    s.id = "gr\xc3\xbc\xc3\x9f";
    s.rxTraffic.packets = kU64Max;
    s.rxTraffic.bytes = kBeyondI64;
    s.rxTraffic.errors = 1;
    s.txTraffic.packets = 2;
    s.txTraffic.bytes = 3;
    return s;
}

// Builds any record that has an id and a status, so the creation, bridge and reconfiguration
// details need no common base here. Detail appears only in the return type, so callers must name
// it.
template <class Detail>
Detail outcome(const char* id, std::int32_t status) {
    Detail d;
    d.id = id;
    d.status = status;
    return d;
}

TEST(GroupReports, WrappedTexts) {
    struct Case {
        const char* name;
        // Takes the indent and builds a new record on each call, so the compact and the indented
        // text of a case come from separate but equal records.
        std::function<std::string(int)> wrapped;
        std::string expected;  // with indent -1
    };
    // The expected texts list their keys in alphabetical order at both levels, whatever order the
    // fields are set in. Pairing new records with filled ones shows that zero, false and empty
    // values are written too.
    const Case cases[] = {
        {"new connection detail", [](int i) { return GroupConnectionDetail().serializeWrapped(i); },
         R"({"groupConnectionDetail":{"asFailover":false,"connectionType":0,"id":"","peer":"","reason":""}})"},
        {"relay link down", [](int i) { return relayDown().serializeWrapped(i); },
         R"({"groupConnectionDetail":{"asFailover":false,"connectionType":2,"id":"{g-1}","peer":"vp.example:7443",)"
         R"("reason":"NotAllowed"}})"},
        {"new tx detail", [](int i) { return GroupTxDetail().serializeWrapped(i); },
         R"({"groupTxDetail":{"id":"","localPriority":0,"status":0,"txId":0}})"},
        {"usurped tx", [](int i) { return usurped().serializeWrapped(i); },
         R"({"groupTxDetail":{"id":"grp","localPriority":3,"remotePriority":200,"status":-6,"txId":4294967295}})"},
        {"new health report", [](int i) { return GroupHealthReport().serializeWrapped(i); },
         R"({"groupHealthReport":{"decoderFailures":0,"decoderStartFailures":0,"decryptionErrors":0,)"
         R"("encryptionErrors":0,"generalErrors":0,"hostNotificationsDropped":0,"id":"",)"
         R"("inboundPacketsDroppedBacklog":0,)"
         R"("inboundRtpPacketAllocationFailures":0,)"
         R"("inboundRtpPacketLoadFailures":0,"inboundRtpProcessorAllocationFailures":0,)"
         R"("jitterBufferInsertionFailures":0,"lastErrorTs":0,"latePacketsDiscarded":0,"notRtpErrors":0,)"
         R"("presenceDeserializationFailures":0,"unsupportDecoderErrors":0}})"},
        {"busy health report", [](int i) { return busyHealth().serializeWrapped(i); },
         R"({"groupHealthReport":{"decoderFailures":2,"decoderStartFailures":3,)"
         R"("decryptionErrors":9223372036854775808,"encryptionErrors":0,"generalErrors":10,)"
         R"("hostNotificationsDropped":13,"id":"h",)"
         R"("inboundPacketsDroppedBacklog":12,)"
         R"("inboundRtpPacketAllocationFailures":4,"inboundRtpPacketLoadFailures":5,)"
         R"("inboundRtpProcessorAllocationFailures":11,"jitterBufferInsertionFailures":7,)"
         R"("lastErrorTs":18446744073709551615,"latePacketsDiscarded":6,"notRtpErrors":9,)"
         R"("presenceDeserializationFailures":8,"unsupportDecoderErrors":1}})"},
        {"new stats", [](int i) { return GroupStats().serializeWrapped(i); },
         R"({"groupStats":{"id":"","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
         R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})"},
        {"busy stats", [](int i) { return busyStats().serializeWrapped(i); },
         "{\"groupStats\":{\"id\":\"gr\xc3\xbc\xc3\x9f\",\"rxTraffic\":{\"bytes\":9223372036854775808,"
         "\"errors\":1,\"packets\":18446744073709551615},\"txTraffic\":{\"bytes\":3,\"errors\":0,\"packets\":2}}}"},
        {"new group creation", [](int i) { return GroupCreationDetail().serializeWrapped(i); },
         R"({"groupCreationDetail":{"id":"","status":0}})"},
        {"group creation failed",
         [](int i) {
             // The quote inside the id must be escaped in the text, or the JSON would end the
             // string early.
             return outcome<GroupCreationDetail>("g\"1", GroupCreationDetail::kOutputDeviceNotRegistered)
                 .serializeWrapped(i);
         },
         R"({"groupCreationDetail":{"id":"g\"1","status":-13}})"},
        {"bridge created",
         [](int i) { return outcome<BridgeCreationDetail>("b", BridgeCreationDetail::kCreated).serializeWrapped(i); },
         R"({"bridgeCreationDetail":{"id":"b","status":1}})"},
        {"group reconfiguration failed",
         [](int i) {
             return outcome<GroupReconfigurationDetail>("g", GroupReconfigurationDetail::kNotAudioGroup)
                 .serializeWrapped(i);
         },
         R"({"groupReconfigurationDetail":{"id":"g","status":-9}})"},
    };
    // Collects the compact texts so that they can be checked together, as one array, after the
    // loop.
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Indent -1 gives the text without line breaks, which the exact comparison relies on.
        const std::string compact = c.wrapped(-1);
        EXPECT_EQ(compact, c.expected);
        texts.push_back(compact);
        // Any indent: the record's own multi-line text inside the one-line wrapper.
        const std::string indented = c.wrapped(2);
        EXPECT_NE(indented.find('\n'), std::string::npos);
        EXPECT_EQ(json::parse(indented), json::parse(compact));
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The prefix runs through the first colon, for example {"groupStats": and shows that
        // no line break or space gets into the wrapper before the record's own text.
        EXPECT_EQ(indented.rfind(compact.substr(0, compact.find(':') + 1), 0), 0u);
    }
    expectCanonicalJson(asJsonArray(texts));
}

TEST(GroupReports, TxDetailKeysDependOnStatus) {
    const std::set<std::string> base = {"id", "status", "localPriority", "txId"};
    // Walks 18 statuses, among them -6 and -7, the two that add a key, as well as zero and
    // positive ones. Both optional fields are nonzero on each pass, so a missing key can only be
    // due to the status.
    for (std::int32_t status = -14; status <= 3; ++status) {
        SCOPED_TRACE(status);
        GroupTxDetail d;
        d.status = status;
        d.remotePriority = 9;
        d.nonFdxMsHangRemaining = 400;
        std::set<std::string> expected = base;
        if (status == GroupTxDetail::kPriorityTooLow) {
            expected.insert("remotePriority");
        } else if (status == GroupTxDetail::kOthersActive) {
            expected.insert("nonFdxMsHangRemaining");
        }
        // The call to at() throws if the wrapper key is missing, which fails the test instead of
        // comparing an empty set.
        const json value = json::parse(d.serializeWrapped(-1)).at("groupTxDetail");
        std::set<std::string> keys;
        for (const auto& item : value.items()) {
            keys.insert(item.key());
        }
        // Comparing whole sets catches an extra key as well as a missing one.
        EXPECT_EQ(keys, expected);
    }
    // The loop compares key names only; this case pins the value and its place in the text.
    GroupTxDetail hang;
    hang.status = GroupTxDetail::kOthersActive;
    hang.nonFdxMsHangRemaining = 1500;
    EXPECT_EQ(hang.serializeWrapped(-1),
              R"({"groupTxDetail":{"id":"","localPriority":0,"nonFdxMsHangRemaining":1500,"status":-7,"txId":0}})");
}

TEST(GroupReports, TalkerList) {
    GroupTalkers talkers;
    EXPECT_EQ(talkers.serialize(-1), R"({"list":[]})");

    // The numbers sit at the top of the 16-bit and 8-bit ranges or above the signed 32-bit
    // maximum, so a narrower or signed conversion would show. For example, 0xDEADBEEF must be
    // written as 3735928559.
    TalkerInformation t;
    t.alias = "Ann \xe2\x9c\x93";
    t.nodeId = "{00112233-4455-6677-8899-aabbccddeeff}";
    t.rxFlags = 65535;
    t.txPriority = 255;
    t.txId = 4000000000u;
    t.aliasSpecializer = 7;
    t.rxMuted = true;
    t.ssrc = 0xDEADBEEF;
    t.manufacturedAliasType = matSsrc;
    talkers.list.push_back(t);
    // Two equal talkers stay two elements: the group lists one per processor.
    talkers.list.push_back(t);
    TalkerInformation anonymous;
    anonymous.manufacturedAliasType = matAnonymous;
    talkers.list.push_back(anonymous);

    const std::string element =
        "{\"alias\":\"Ann \xe2\x9c\x93\",\"aliasSpecializer\":7,\"duplicateCount\":0,\"manufacturedAliasType\":2,"
        "\"nodeId\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"rxFlags\":65535,\"rxMuted\":true,"
        "\"ssrc\":3735928559,\"txId\":4000000000,\"txPriority\":255}";
    const std::string compact = talkers.serialize(-1);
    EXPECT_EQ(compact, "{\"list\":[" + element + "," + element +
                           ",{\"alias\":\"\",\"aliasSpecializer\":0,\"duplicateCount\":0,"
                           "\"manufacturedAliasType\":1,\"nodeId\":\"\",\"rxFlags\":0,\"rxMuted\":false,\"ssrc\":0,"
                           "\"txId\":0,\"txPriority\":0}]}");
    expectCanonicalJson(compact);

    // The list has to travel with the move, all three elements included. The source is not read
    // again, since its content after a move is not something to rely on.
    GroupTalkers moved = std::move(talkers);
    EXPECT_EQ(moved.list.size(), 3u);
    moved.clear();
    EXPECT_EQ(moved.serialize(-1), R"({"list":[]})");
}

// The relay link's detail keeps the order of its table, which hosts read it
// in: the link's five keys, then those of the event.
TEST(GroupReports, RelayConnectionDetailKeepsTheTableOrderForEveryEvent) {
    using Detail = VeskapointConnectionDetail;
    // Deliberately left open, without closing braces: each case appends its own keys and then the
    // two braces.
    const std::string link =
        "{\"veskapointConnectionDetail\":{\"internalId\":\"{leaf-1}\",\"host\":\"relais-\xc3\xa9t\xc3\xa9.example\","
        "\"port\":443,\"protocol\":\"wss\",\"path\":\"/relay\"";
    struct Case {
        const char* event;
        std::function<void(Detail&)> add;
        std::string keys;  // after the link's five
    };
    const Case cases[] = {
        {"connecting", [](Detail&) {}, ""},
        {"pausing",
         [](Detail& d) {
             // The reason is set before the waiting time, yet the text has the waiting time first:
             // the order comes from the table, not from the assignments.
             d.withReason = true;
             d.reason = cdrPausing;
             d.withMsToNextConnectionAttempt = true;
             d.msToNextConnectionAttempt = 1500;
         },
         R"(,"msToNextConnectionAttempt":1500,"reason":2)"},
        {"waited for the network, then stopped",
         [](Detail& d) {
             // Only the flag is set and the value stays 0, and the key is still written. The flag
             // decides, not the number.
             d.withMsToNextConnectionAttempt = true;
             d.withReason = true;
             d.reason = cdrStoppingOrEnded;
         },
         R"(,"msToNextConnectionAttempt":0,"reason":3)"},
        {"TLS failed",
         [](Detail& d) {
             d.withReason = true;
             d.reason = cdrTlsFailed;
         },
         R"(,"reason":7)"},
        {"connected",
         [](Detail& d) {
             d.withConnectMs = true;
             d.connectMs = kU64Max;
         },
         R"(,"connectMs":18446744073709551615)"},
        {"round trip",
         [](Detail& d) {
             // One flag switches on three keys together. 0.5 is exact in binary, so widening the
             // float adds no stray digits to the text.
             d.withRoundtrip = true;
             d.rtMs = 25;
             d.rating = 50;
             d.serverProcessingMs = 0.5f;
         },
         R"(,"rtMs":25,"rating":50,"serverProcessingMs":0.5)"},
        {"round trip, relay time unknown",
         [](Detail& d) {
             // serverProcessingMs is left alone and comes out as -1.0, the mark for an unknown
             // relay time, rather than being dropped.
             d.withRoundtrip = true;
             d.rtMs = 4294967295u;
             d.rating = 1;
         },
         R"(,"rtMs":4294967295,"rating":1,"serverProcessingMs":-1.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Detail detail;
        detail.internalId = "{leaf-1}";
        detail.host = "relais-\xc3\xa9t\xc3\xa9.example";
        detail.port = 443;
        detail.protocol = "wss";
        detail.path = "/relay";
        c.add(detail);
        // An ordered_json keeps the order of insertion. The plain json type sorts its keys and
        // would hide the order this test is about.
        nlohmann::ordered_json event;
        detail.writeWrapped(event);
        const std::string text = event.dump();
        EXPECT_EQ(text, link + c.keys + "}}");
        expectCompactJsonInOrder(text);
    }
}

// Report texts are JSON only: bytes that are not UTF-8 make the whole text
// "{}", which is why packet text is repaired before it reaches a record.
TEST(GroupReports, InvalidUtf8GivesEmptyObject) {
    // The second alias ends in the first byte of a two-byte character with nothing after it. That
    // one string costs the whole list, including the valid "ok" talker.
    GroupTalkers talkers;
    talkers.list.emplace_back().alias = "ok";
    talkers.list.emplace_back().alias = "bad\xc3";
    EXPECT_EQ(talkers.serialize(-1), "{}");

    // The byte 0xff never occurs in UTF-8. The wrapper key disappears as well, so a reader cannot
    // tell which record failed.
    GroupConnectionDetail connection;
    connection.peer = "\xff";
    EXPECT_EQ(connection.serializeWrapped(-1), "{}");
    GroupStats stats;
    // These three bytes have the shape of a UTF-8 character but encode the surrogate U+D800, which
    // UTF-8 forbids.
    stats.id = "\xed\xa0\x80";
    EXPECT_EQ(stats.serializeWrapped(-1), "{}");
}

// Clearing resets the id and the counters to those of a new report but leaves attached alone. The
// texts match although only one report has something attached, so attached does not show in the
// text.
TEST(GroupReports, HealthReportClearKeepsBasePart) {
    GroupHealthReport report = busyHealth();
    report.attached = json{{"k", 1}};
    report.clear();
    EXPECT_EQ(report.serializeWrapped(-1), GroupHealthReport().serializeWrapped(-1));
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(report.attached, (json{{"k", 1}}));
}

}  // namespace
