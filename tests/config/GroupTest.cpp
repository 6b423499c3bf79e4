// The group definition and its small records: required keys, the keys written
// only under conditions ("_attached", "rtpProfile", the relay servers), and
// nested records read by their own rules.
#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "RecordRoundTrip.h"
#include "config/Group.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using nlohmann::json;

// {"type":1,"id":"g1"} as written back: every key written always, at its
// default.
constexpr char kMinimalGroupWritten[] = R"({"type":1,
    "bridgeTargetOutputDetail":{"mode":0,"mixedStreamTxParams":{"flags":0,"priority":0,"subchannelTag":0,
        "includeNodeId":false,"alias":"","muted":false,"txId":0,"audioUri":{"uri":"","repeatCount":0},
        "aliasSpecializer":0,"receiverRxMuteForAliasSpecializer":false,"reBegin":false}},
    "defaultAudioPriority":{"tx":0,"rx":0},
    "id":"g1","name":"","spokenName":"","interfaceName":"",
    "rx":{"address":"","port":0},"tx":{"address":"","port":0},
    "txOptions":{"priority":3,"ttl":1},
    "txAudio":{"enabled":true,"encoder":0,"encoderName":"","framingMs":60,"blockCount":0,"fdx":false,
        "noHdrExt":false,"maxTxSecs":0,"extensionSendInterval":10,"initialHeaderBurst":5,"trailingHeaderBurst":5,
        "startTxNotifications":5,"customRtpPayloadType":-1,"resetRtpOnTx":true,"enableSmoothing":true,"dtx":false,
        "smoothedHangTimeMs":0,"hdrExtType":0},
    "presence":{"format":0,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false},
    "cryptoPassword":"","alias":"",
    "audio":{"enabled":true,"inputId":0,"inputHardwareId":"","inputGain":0,"outputId":0,"outputHardwareId":"",
        "outputGain":0,"outputLevelLeft":100,"outputLevelRight":100,"outputMuted":false},
    "timeline":{"enabled":true,"maxAudioTimeMs":30000,"recordAudio":true},
    "blockAdvertising":false,"source":"","maxRxSecs":0,"enableMulticastFailover":false,"multicastFailoverSecs":10,
    "rtcpPresenceRx":{"address":"","port":0},"presenceGroupAffinities":[],"disablePacketEvents":false,
    "rfc4733RtpPayloadId":0,"inboundRtpPayloadTypeTranslations":[],
    "priorityTranslation":{"rx":{"address":"","port":0},"tx":{"address":"","port":0},"priority":0},
    "stickyTidHangSecs":10,"anonymousAlias":"","lbCrypto":false,"appTransport":{"enabled":false,"id":""},
    "allowLoopback":false,"rangerPackets":{"hangTimerSecs":-1,"count":5},
    "txImpairment":{"jitterMs":0,"lossPercentage":0,"errorPercentage":0},
    "rxImpairment":{"jitterMs":0,"lossPercentage":0,"errorPercentage":0},
    "specializerAffinities":[],"securityLevel":0,"ignoreSources":[],"languageCode":"","synVoice":"",
    "rxCapture":{"enabled":false,"maxMb":10,"filePrefix":""},"txCapture":{"enabled":false,"maxMb":10,"filePrefix":""},
    "blobRtpPayloadType":66,"inboundAliasGenerationPolicy":0,
    "gateIn":{"enabled":false,"useVad":false,"hangMs":1500,"windowMin":25,"windowMax":125,"coefficient":1.75},
    "ignoreAudioTraffic":false})";

// A host's definition with every key away from its default, in the forms the
// writer produces; relay servers as a cluster.
constexpr char kPopulatedGroup[] = R"({"type":2,
    "bridgeTargetOutputDetail":{"mode":2,"mixedStreamTxParams":{"flags":3,"priority":200,"subchannelTag":9,
        "includeNodeId":true,"alias":"MIX","muted":false,"txId":77,"audioUri":{"uri":"","repeatCount":0},
        "aliasSpecializer":4,"receiverRxMuteForAliasSpecializer":false,"reBegin":false}},
    "defaultAudioPriority":{"tx":100,"rx":255},
    "id":"{0c1d2e3f-aaaa-4bbb-8ccc-0123456789ab}","name":"Ops \u00fc","spokenName":"ops","interfaceName":"eth1",
    "rx":{"address":"239.42.43.1","port":49000},"tx":{"address":"239.42.43.1","port":49001},
    "txOptions":{"priority":1,"ttl":16},
    "txAudio":{"enabled":false,"encoder":25,"encoderName":"opus","framingMs":20,"blockCount":1,"fdx":true,
        "noHdrExt":true,"maxTxSecs":30,"extensionSendInterval":3,"initialHeaderBurst":2,"trailingHeaderBurst":1,
        "startTxNotifications":0,"customRtpPayloadType":111,"resetRtpOnTx":false,"enableSmoothing":false,"dtx":true,
        "smoothedHangTimeMs":500,"hdrExtType":1},
    "presence":{"format":1,"intervalSecs":60,"listenOnly":true,"minIntervalSecs":10,"reduceImmediacy":true},
    "cryptoPassword":"00112233445566778899aabbccddeeff","alias":"ALPHA",
    "audio":{"enabled":false,"inputId":2,"inputHardwareId":"hw:1","inputGain":3,"outputId":4,"outputHardwareId":"hw:2",
        "outputGain":-3,"outputLevelLeft":50,"outputLevelRight":60,"outputMuted":true},
    "timeline":{"enabled":false,"maxAudioTimeMs":1000,"recordAudio":false},
    "blockAdvertising":true,"source":"ssdp","maxRxSecs":120,"enableMulticastFailover":true,"multicastFailoverSecs":3,
    "rtcpPresenceRx":{"address":"239.42.43.2","port":49002},"presenceGroupAffinities":["{a}","{b}"],
    "disablePacketEvents":true,"rfc4733RtpPayloadId":101,
    "inboundRtpPayloadTypeTranslations":[{"external":96,"ondrix":118},{"external":97,"ondrix":0}],
    "priorityTranslation":{"rx":{"address":"239.42.43.3","port":49004},"tx":{"address":"239.42.43.3","port":49005},
        "priority":250},
    "stickyTidHangSecs":20,"anonymousAlias":"ANON","lbCrypto":true,"appTransport":{"enabled":true,"id":"BlackHole"},
    "allowLoopback":true,
    "rtpProfile":{"mode":1,"jitterMaxMs":1,"jitterMinMs":2,"jitterMaxFactor":3,"jitterTrimPercentage":4,
        "jitterUnderrunReductionThresholdMs":5,"jitterUnderrunReductionAger":6,"latePacketSequenceRange":7,
        "latePacketTimestampRangeMs":8,"inboundProcessorInactivityMs":9,"jitterForceTrimAtMs":10,
        "rtcpPresenceTimeoutMs":11,"jitterMaxExceededClipPerc":12,"jitterMaxExceededClipHangMs":13,
        "zombieLifetimeMs":14,"jitterMaxTrimMs":15,"signalledInboundProcessorInactivityMs":16},
    "rangerPackets":{"hangTimerSecs":30,"count":2},
    "txImpairment":{"jitterMs":10,"lossPercentage":5,"errorPercentage":1},
    "rxImpairment":{"jitterMs":20,"lossPercentage":6,"errorPercentage":2},
    "specializerAffinities":[1,65535],"securityLevel":4294967295,
    "ignoreSources":[{"nodeId":"{00000000-0000-4000-8000-000000000001}","alias":""},{"nodeId":"","alias":"BRAVO"}],
    "languageCode":"en-NZ","synVoice":"v1",
    "rxCapture":{"enabled":true,"maxMb":1,"filePrefix":"a-"},"txCapture":{"enabled":true,"maxMb":2,"filePrefix":"b-"},
    "blobRtpPayloadType":67,"inboundAliasGenerationPolicy":1,
    "gateIn":{"enabled":true,"useVad":true,"hangMs":100,"windowMin":1,"windowMax":2,"coefficient":2.5},
    "ignoreAudioTraffic":true,
    "veskapointCluster":{"connectionStrategy":1,"veskapoints":[{"host":{"address":"vp1.example.org","port":7443},
        "certificate":"@certstore://c","certificateKey":"@certstore://c","verifyPeer":false,
        "allowSelfSignedCertificate":true,"caCertificates":["@certstore://ca"],"transactionTimeoutMs":1,
        "disableMessageSigning":true,"connectionTimeoutSecs":2,"tcpTxOptions":{"priority":0,"ttl":9},"sni":"vp1",
        "protocol":2,"path":"/p","additionalProtocols":"x"}],
        "rolloverSecs":1,"connectionTimeoutSecs":2,"transactionTimeoutMs":3},
    "_attached":{"note":["kept",1,null,{"deep":true}]}})";

json parsed(const std::string& text) {
    return json::parse(text);
}

Group groupFrom(const std::string& text) {
    Group group;
    EXPECT_TRUE(group.deserialize(text.c_str())) << text;
    return group;
}

TEST(Group, MinimalDefinitionIsWrittenWithEveryDefault) {
    const std::string expected = canonicalByPython(kMinimalGroupWritten);
    EXPECT_EQ(parsed(expected).size(), 46u);
    const Group group = groupFrom(R"({"type":1,"id":"g1"})");
    EXPECT_EQ(group.serialize(-1), expected);
    EXPECT_FALSE(group.rtpProfileSpecified);

    // The same as a newly constructed record but for the two keys read.
    Group constructed;
    constructed.type = gtAudio;
    constructed.id = "g1";
    EXPECT_EQ(constructed.serialize(-1), expected);

    // A populated record read again from the minimal text loses everything,
    // "_attached" aside (absent, so kept).
    Group used = groupFrom(kPopulatedGroup);
    ASSERT_TRUE(used.deserialize(R"({"type":1,"id":"g1"})"));
    json withAttached = parsed(expected);
    withAttached["_attached"] = parsed(kPopulatedGroup)["_attached"];
    EXPECT_EQ(used.serialize(-1), withAttached.dump());
}

TEST(Group, PopulatedDefinitionRoundTrips) {
    const Group group = groupFrom(kPopulatedGroup);
    EXPECT_TRUE(group.rtpProfileSpecified);
    const std::string text = group.serialize(-1);
    EXPECT_EQ(text, canonicalByPython(kPopulatedGroup));
    EXPECT_EQ(groupFrom(text).serialize(-1), text);
    EXPECT_EQ(parsed(group.serialize(4)), parsed(text));

    // Copies carry the presence flag and the base part.
    Group copy;
    copy = group;
    EXPECT_EQ(copy.serialize(-1), text);
    Group moved(std::move(copy));
    EXPECT_EQ(moved.serialize(-1), text);
}

TEST(Group, OnlyTypeAndIdFailTheRead) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"type":1})", false},
        {R"({"id":"g"})", false},
        {R"({"type":1,"id":5})", false},
        {R"({"type":1,"id":null})", false},
        {R"({"type":true,"id":"g"})", false},
        {R"({"type":"1","id":"g"})", false},
        {R"({"Type":1,"id":"g"})", false},
        {R"(["type",1,"id","g"])", false},
        {"null", false},
        {R"({"type":999,"id":""})", true},
        {R"({"type":2.9,"id":"g"})", true},
        // Every other key of the wrong kind takes its default.
        {R"({"type":3,"id":"g","name":5,"rx":7,"txOptions":"x","txAudio":[],"veskapoints":{},"maxRxSecs":"9",
            "presenceGroupAffinities":[1],"specializerAffinities":["a"],"ignoreSources":3,"rtpProfile":null,
            "priorityTranslation":{"tx":{}},"blobRtpPayloadType":"66","inboundAliasGenerationPolicy":true,
            "gateIn":false,"bridgeTargetOutputDetail":{"mode":"x"},"defaultAudioPriority":{"tx":"9"}})",
         true},
    };
    for (const Case& c : cases) {
        Group group;
        EXPECT_EQ(group.deserialize(c.text), c.accepted) << c.text;
    }

    // Without a valid "id" the read stops there: "type" and
    // "bridgeTargetOutputDetail" hold what was read, everything after is reset.
    Group group = groupFrom(kPopulatedGroup);
    EXPECT_FALSE(group.deserialize(R"({"type":2,"bridgeTargetOutputDetail":{"mode":1},"name":"n","id":7})"));
    EXPECT_EQ(group.type, gtPresence);
    EXPECT_EQ(group.bridgeTargetOutputDetail.mode, bomMultistream);
    EXPECT_EQ(group.name, "");
    EXPECT_EQ(group.id, "");
    EXPECT_FALSE(group.rtpProfileSpecified);
}

TEST(Group, WrongKindsReadAsAbsent) {
    // Every leaf but "type" and "id" of the wrong kind: the definition reads
    // as if only its objects had been given.
    json populated = parsed(kPopulatedGroup);
    populated.erase("_attached");
    for (const bool nullOnly : {false, true}) {
        json mangled = ConfigTesting::withWrongKinds(populated, nullOnly);
        json bare = ConfigTesting::objectsOnly(populated);
        for (json* document : {&mangled, &bare}) {
            (*document)["type"] = 2;
            (*document)["id"] = "g";
        }
        EXPECT_EQ(groupFrom(mangled.dump()).serialize(-1), groupFrom(bare.dump()).serialize(-1)) << mangled.dump();
    }
}

TEST(Group, NestedRecordsKeepTheirOwnReaderDefaults) {
    struct Case {
        const char* keys;  // added to {"type":1,"id":"g"}
        const char* pointer;
        json expected;
    };
    const Case cases[] = {
        {"", "/txAudio/encoder", 0},
        {R"("txAudio":{})", "/txAudio/encoder", 21},
        {R"("txAudio":"opus")", "/txAudio/encoder", 21},
        {"", "/rangerPackets/hangTimerSecs", -1},
        {R"("rangerPackets":{})", "/rangerPackets/hangTimerSecs", 11},
        {"", "/presence/format", 0},
        {R"("presence":{})", "/presence/format", 1},
        {R"("txOptions":{})", "/txOptions/ttl", 1},
        {R"("rxCapture":{"enabled":true})", "/rxCapture", parsed(R"({"enabled":true,"maxMb":10,"filePrefix":""})")},
        {R"("priorityTranslation":{"tx":{"address":"a","port":1},"priority":9})", "/priorityTranslation",
         parsed(R"({"rx":{"address":"","port":0},"tx":{"address":"","port":0},"priority":0})")},
        {R"("priorityTranslation":{"rx":{"address":"a"},"tx":3,"priority":9})", "/priorityTranslation",
         parsed(R"({"rx":{"address":"a","port":0},"tx":{"address":"","port":0},"priority":9})")},
        {R"("blobRtpPayloadType":"x")", "/blobRtpPayloadType", 66},
        {R"("blobRtpPayloadType":65602)", "/blobRtpPayloadType", 66},
        {R"("appTransport":{"enabled":1,"id":"BLACKHOLE"})", "/appTransport",
         parsed(R"({"enabled":false,"id":"BLACKHOLE"})")},
        {R"("defaultAudioPriority":{"tx":257,"rx":true})", "/defaultAudioPriority", parsed(R"({"tx":1,"rx":1})")},
        {R"("timeline":{"maxAudioTimeMs":5})", "/timeline",
         parsed(R"({"enabled":true,"maxAudioTimeMs":5,"recordAudio":true})")},
        {R"("specializerAffinities":[true,65537,2.5])", "/specializerAffinities", parsed("[1,1,2]")},
        {R"("inboundRtpPayloadTypeTranslations":[{"external":96}])", "/inboundRtpPayloadTypeTranslations",
         parsed(R"([{"external":96,"ondrix":0}])")},
        {R"("ignoreSources":[{"alias":"B"},"x"])", "/ignoreSources",
         parsed(R"([{"nodeId":"","alias":"B"},{"nodeId":"","alias":""}])")},
        {R"("securityLevel":-1)", "/securityLevel", 4294967295u},
        {R"("veskapoints":[{"host":{}},{"sni":"no host"}])", "/veskapoints", nullptr},
    };
    for (const Case& c : cases) {
        std::string text = R"({"type":1,"id":"g")";
        if (c.keys[0] != '\0') {
            text += std::string(",") + c.keys;
        }
        text += "}";
        const json written = parsed(groupFrom(text).serialize(-1));
        const json::json_pointer pointer(c.pointer);
        if (c.expected.is_null()) {
            EXPECT_FALSE(written.contains(pointer)) << text;
        } else {
            EXPECT_EQ(written.value(pointer, json()), c.expected) << text;
        }
    }
}

TEST(Group, RelayServersAreWrittenOneWay) {
    struct Case {
        int clusterEntries;
        int listEntries;
        bool documenting;
        bool writesCluster;
        bool writesList;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, false, false, false},
        {1, 2, false, true, false},
        {0, 2, false, false, true},
        {1, 0, false, true, false},
        {0, 0, true, true, true},
        {1, 2, true, true, true},
    };
    // clang-format on
    Veskapoint entry;
    entry.host.address = "vp.example.org";
    for (const Case& c : cases) {
        Group group;
        group.veskapointCluster.veskapoints.assign(c.clusterEntries, entry);
        group.veskapoints.assign(c.listEntries, entry);
        if (c.documenting) {
            group.initForDocumenting();
        }
        const json written = parsed(group.serialize(-1));
        SCOPED_TRACE(written.dump());
        EXPECT_EQ(written.contains("veskapointCluster"), c.writesCluster);
        EXPECT_EQ(written.contains("veskapoints"), c.writesList);
        if (c.writesCluster) {
            EXPECT_EQ(written["veskapointCluster"]["veskapoints"].size(), static_cast<std::size_t>(c.clusterEntries));
        }
        if (c.writesList) {
            EXPECT_EQ(written["veskapoints"].size(), static_cast<std::size_t>(c.listEntries));
        }
    }

    // Read back, a plain list stays a plain list with its entries whole.
    const Group listed =
        groupFrom(R"({"type":1,"id":"g","veskapoints":[{"host":{"address":"a"}},{"host":{"address":"b"}}]})");
    ASSERT_EQ(listed.veskapoints.size(), 2u);
    EXPECT_TRUE(listed.veskapoints[1].verifyPeer);
    EXPECT_EQ(groupFrom(listed.serialize(-1)).serialize(-1), listed.serialize(-1));
}

TEST(Group, RtpProfileIsWrittenOnlyWhenItWasRead) {
    Group group = groupFrom(R"({"type":1,"id":"g"})");
    group.rtpProfile.jitterMaxMs = 1;
    EXPECT_FALSE(parsed(group.serialize(-1)).contains("rtpProfile"));

    for (const char* profile : {"{}", "null", "[]"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(group.deserialize((std::string(R"({"type":1,"id":"g","rtpProfile":)") + profile + "}").c_str()));
        EXPECT_TRUE(group.rtpProfileSpecified);
        const Group copy = group;
        const json written = parsed(copy.serialize(-1));
        ASSERT_TRUE(written.contains("rtpProfile"));
        EXPECT_EQ(written["rtpProfile"]["jitterMinMs"], 20);
        EXPECT_EQ(written["rtpProfile"]["jitterMaxMs"], 10000);
    }

    group.clear();
    EXPECT_FALSE(group.rtpProfileSpecified);
    EXPECT_FALSE(parsed(group.serialize(-1)).contains("rtpProfile"));
    group.initForDocumenting();
    EXPECT_EQ(parsed(group.serialize(-1))["rtpProfile"]["jitterMinMs"], 100);
}

TEST(Group, AttachedValueTravelsVerbatim) {
    struct Case {
        const char* attached;  // the "_attached" text, or null for none
        json expected;
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"null", nullptr},
        {R"({"z":1,"a":[1.5,"\u00e9",{"b":null}]})", parsed(R"({"z":1,"a":[1.5,"\u00e9",{"b":null}]})")},
        {"\"text\"", "text"},
        {"0", 0},
    };
    for (const Case& c : cases) {
        std::string text = R"({"type":1,"id":"g")";
        if (c.attached != nullptr) {
            text += std::string(",\"_attached\":") + c.attached;
        }
        text += "}";
        Group group = groupFrom(text);
        EXPECT_EQ(group.attached, c.expected) << text;
        const json written = parsed(group.serialize(-1));
        EXPECT_EQ(written.contains("_attached"), !c.expected.is_null()) << text;

        group.clear();
        EXPECT_EQ(group.attached, c.expected) << text;
    }

    // A later definition without the key keeps the value; one with null drops it.
    Group group = groupFrom(R"({"type":1,"id":"g","_attached":[1]})");
    ASSERT_TRUE(group.deserialize(R"({"type":2,"id":"h"})"));
    EXPECT_EQ(group.attached, json::array({1}));
    ASSERT_TRUE(group.deserialize(R"({"type":2,"id":"h","_attached":null})"));
    EXPECT_TRUE(group.attached.is_null());
}

TEST(Group, RefusedTextsLeaveTheDefinitionAsItWas) {
    Group group = groupFrom(kPopulatedGroup);
    const std::string before = group.serialize(-1);
    EXPECT_FALSE(group.deserialize(nullptr));
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(group.deserialize(text.c_str()));
        EXPECT_EQ(group.serialize(-1), before);
    }
    group.veskapointCluster.veskapoints[0].sni = "\xed\xa0\x80";  // a UTF-16 surrogate
    EXPECT_EQ(group.serialize(-1), "{}");
}

TEST(GroupRecords, Documenting) {
    Group group;
    GroupBridgeTargetOutputDetail bridge;
    GroupDefaultAudioPriority priority;
    GroupPriorityTranslation translation;
    GroupAppTransport transport;
    GroupTimeline timeline;
    bridge.mode = bomMixedStream;
    bridge.mixedStreamTxParams.priority = 5;
    priority.rx = 3;
    for (ConfigurationObjectBase* record : std::initializer_list<ConfigurationObjectBase*>{
             &group, &bridge, &priority, &translation, &transport, &timeline}) {
        record->initForDocumenting();
    }
    EXPECT_TRUE(group.isDocumenting() && translation.isDocumenting() && transport.isDocumenting() &&
                timeline.isDocumenting());
    EXPECT_FALSE(bridge.isDocumenting() || priority.isDocumenting());
    EXPECT_EQ(bridge.mode, bomRaw);
    EXPECT_EQ(bridge.mixedStreamTxParams.priority, 0);
    EXPECT_EQ(priority.rx, 0);

    // The documenting sample: every default, plus the conditional keys.
    json expected = parsed(kMinimalGroupWritten);
    expected["type"] = 0;
    expected["id"] = "";
    expected["veskapoints"] = json::array();
    expected["veskapointCluster"] =
        parsed(R"({"connectionStrategy":0,"veskapoints":[],"rolloverSecs":10,"connectionTimeoutSecs":5,
                   "transactionTimeoutMs":10000})");
    nlohmann::json profile;
    to_json(profile, RtpProfile());
    expected["rtpProfile"] = profile;
    EXPECT_EQ(group.serialize(-1), canonicalByPython(expected.dump()));
}

}  // namespace
