// The engine policy: its own sections, the whole document, and the road a
// host's text takes to the engine core (read, write compact, read again).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordTestSupport.h"
#include "config/EnginePolicy.h"

namespace {

using ConfigurationObjects::EnginePolicy;
using nlohmann::json;

// Every key of every section with a value other than its default, in the form
// the writer produces (so the written policy equals it, key for key).
constexpr char kFullPolicy[] = R"({
  "dataDirectory": "${HOME}/.local/share/ondrix/${node_id}",
  "security": {
    "certificate": {"certificate": "@certstore://engine", "key": "@certstore://engine"},
    "caCertificates": ["@certstore://rtsCA", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"],
    "useOsTrustStore": false
  },
  "networking": {
    "defaultNic": "eth0", "multicastRejoinSecs": 12, "veskapointRtTestIntervalMs": 30000,
    "logRtpJitterBufferStats": true, "preventMulticastFailover": true, "requireMulticast": false,
    "vpUdpStreaming": {"enabled": true, "port": 7443, "keepaliveIntervalSecs": 20, "priority": 1, "ttl": 32},
    "rtpProfile": {"mode": 1, "jitterMaxMs": 8000, "jitterMinMs": 40, "jitterMaxFactor": 6, "jitterTrimPercentage": 15,
                   "jitterUnderrunReductionThresholdMs": 2000, "jitterUnderrunReductionAger": 50,
                   "latePacketSequenceRange": 7, "latePacketTimestampRangeMs": 1500,
                   "inboundProcessorInactivityMs": 750, "jitterForceTrimAtMs": 600, "rtcpPresenceTimeoutMs": 30000,
                   "jitterMaxExceededClipPerc": 20, "jitterMaxExceededClipHangMs": 1000, "zombieLifetimeMs": 10000,
                   "jitterMaxTrimMs": 200, "signalledInboundProcessorInactivityMs": 2500},
    "addressResolutionPolicy": 46
  },
  "audio": {
    "enabled": false, "hardwareEnabled": false, "internalRate": 48000, "internalChannels": 1, "muteTxOnTx": true,
    "aec": {"enabled": true, "mode": 2, "speakerTailMs": 120, "cng": false},
    "vad": {"enabled": true, "mode": 3},
    "android": {"api": 1, "sharingMode": 1, "performanceMode": 10, "usage": 1, "contentType": 2, "inputPreset": 6,
                "sessionId": 42, "engineMode": 1},
    "inputAgc": {"enabled": true, "minLevel": 10, "maxLevel": 200, "compressionGainDb": 20, "enableLimiter": true,
                 "targetLevelDb": 6},
    "outputAgc": {"enabled": true, "minLevel": 5, "maxLevel": 250, "compressionGainDb": 9, "enableLimiter": true,
                  "targetLevelDb": 9},
    "denoiseInput": true, "denoiseOutput": true,
    "denoiser": {"mix": 0.75, "model": "/opt/models/rnnoise.bin", "vadGate": 0.5},
    "saveInputPcm": true, "saveOutputPcm": true,
    "registry": {
      "inputs": [{"hardwareId": "hw:1,0", "isDefault": true, "name": "USB Mic", "manufacturer": "Acme",
                  "model": "M1", "serialNumber": "S1", "type": "usb", "extra": "x"}],
      "outputs": [{"hardwareId": "hw:0,0", "isDefault": false, "name": "Högtalare", "manufacturer": "",
                   "model": "", "serialNumber": "", "type": "", "extra": ""}]
    }
  },
  "discovery": {
    "koravel": {"enabled": true, "interfaceName": "eth0",
                "security": {"certificate": "@file:///etc/ondrix/k.pem", "key": "@file:///etc/ondrix/k.key"},
                "tls": {"verifyPeers": false, "allowSelfSignedCertificates": true, "caCertificates": ["@certstore://ca"],
                        "subjectRestrictions": {"type": 1, "elementsType": 2, "elements": ["CN=a"]},
                        "issuerRestrictions": {"type": 3, "elementsType": 1, "elements": []},
                        "crlSerials": ["01:02"], "useOsTrustStore": false}},
    "ssdp": {"enabled": true, "interfaceName": "eth0", "address": {"address": "239.255.255.250", "port": 1901},
             "searchTerms": ["urn:veskalab:service:koravel:1"], "ageTimeoutMs": 60000,
             "advertising": {"enabled": true, "intervalMs": 15000, "alwaysAdvertise": true}},
    "sap": {"enabled": true, "interfaceName": "eth1", "address": {"address": "224.2.127.250", "port": 9876},
            "ageTimeoutMs": 45000, "advertising": {"enabled": true, "intervalMs": 25000, "alwaysAdvertise": true}},
    "cistech": {"enabled": true, "interfaceName": "eth2", "address": {"address": "10.0.0.5", "port": 5000},
                "ageTimeoutMs": 90000},
    "trellisware": {"enabled": true, "security": {"certificate": "@certstore://tw", "key": "@certstore://tw"}}
  },
  "logging": {"maxLevel": 3, "enableSyslog": true},
  "internals": {
    "watchdog": {"enabled": false, "intervalMs": 4000, "hangDetectionMs": 1500, "abortOnHang": false,
                 "slowExecutionThresholdMs": 50},
    "housekeeperIntervalMs": 500, "logTaskQueueStatsIntervalMs": 60000, "maxTxSecs": 120, "maxRxSecs": 7,
    "enableLazySpeakerClosure": true, "vpClusterStrategy": 1, "vpClusterRolloverSecs": 15,
    "rtpExpirationCheckIntervalMs": 200, "vpConnectionTimeoutSecs": 5, "vpTransactionTimeoutMs": 10000,
    "stickyTidHangSecs": 11, "uriStreamingIntervalMs": 40, "delayedMicrophoneClosureSecs": 30,
    "tuning": {"maxPooledRtpMb": 8, "maxPooledRtpObjects": 4096, "maxActiveRtpObjects": 16384,
               "maxPooledBlobMb": 4, "maxPooledBlobObjects": 512, "maxActiveBlobObjects": 2048,
               "maxPooledBufferMb": 16, "maxPooledBufferObjects": 1024, "maxActiveBufferObjects": 8192,
               "maxActiveRtpProcessors": 64},
    "apiCallPacing": {"topology": {"intervalMs": 250, "maxQueueDepth": 64},
                      "transmission": {"intervalMs": 10, "maxQueueDepth": 32},
                      "configuration": {"intervalMs": 5, "maxQueueDepth": 128}}
  },
  "timelines": {
    "enabled": false, "storageRoot": "/var/lib/ondrix/timelines", "maxMemMb": 256, "maxAudioEventMemMb": 16,
    "maxDiskMb": 4096, "maxEventAgeSecs": 86400, "maxEvents": 500, "groomingIntervalSecs": 600,
    "autosaveIntervalSecs": 10, "security": {"certificate": "@certstore://signer", "key": "@certstore://signer"},
    "disableSigningAndVerification": true, "ephemeral": true
  },
  "database": {"type": 2, "fixedFileName": "engine.sqlite", "forceMaintenance": true, "reclaimSpace": true},
  "namedAudioDevices": {
    "inputs": [{"name": "Radio In", "manufacturer": "Acme", "model": "R", "id": "radio-in", "serialNumber": "1",
                "type": "radio", "extra": "e", "isDefault": true}],
    "outputs": [{"name": "Radio Out", "manufacturer": "", "model": "", "id": "radio-out", "serialNumber": "",
                 "type": "", "extra": "", "isDefault": false}]
  },
  "externalCodecs": [
    {"name": "codec2", "file": "/opt/ondrix/libcodec2.so", "configuration": {"mode": 3200, "flags": [1, 2]}},
    {"name": "bare", "file": "/opt/ondrix/libbare.so"}
  ],
  "rtpMap": [{"name": "ctOpus8000", "ondrixType": 21, "rtpPayloadType": 118},
             {"name": "ctPcm", "ondrixType": 5, "rtpPayloadType": 99}],
  "statusReport": {"fileName": "/tmp/ondrix-status.json", "intervalSecs": 30, "enabled": true,
                   "includeMemoryDetail": true, "includeTaskQueueDetail": true, "runCmd": "logger -f ${fn}"}
})";

// Returns the policy even when the text was refused, after reporting the failure; gtest's fatal
// assertions cannot be used in a function that returns a value.
EnginePolicy readPolicy(const std::string& text) {
    EnginePolicy policy;
    EXPECT_TRUE(policy.deserialize(text.c_str())) << text;
    return policy;
}

json written(const EnginePolicy& policy) {
    // serialize() answers "{}" when the policy cannot be written, for example with text that is
    // not UTF-8. Since a written policy has its keys in full, "{}" here means failure, and it is
    // reported before the parse hides it behind an empty object.
    const std::string text = policy.serialize(-1);
    EXPECT_NE(text, "{}");
    return json::parse(text);
}

// The C interface's part of the road: the host's text read, then written back
// compact for the engine core.
std::string toEngineCore(const std::string& hostText) {
    // Reader and writer both act here, so a value the writer leaves out is lost on this road even
    // though the host's read had it.
    return readPolicy(hostText).serialize(-1);
}

TEST(EnginePolicy, DefaultPolicyIsWrittenInFull) {
    const std::string text = EnginePolicy().serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    const json value = json::parse(text);
    // A fixed count, so a new top-level key has to be entered here too.
    EXPECT_EQ(value.size(), 13u);
    EXPECT_EQ(value["dataDirectory"], "");
    EXPECT_EQ(value["externalCodecs"], json::array());
    // Empty lists are written as [] and not left out. The default policy carries no rtpMap
    // entries; the built-in map is not copied in.
    EXPECT_EQ(value["rtpMap"], json::array());
    EXPECT_EQ(value["logging"], json::parse(R"({"maxLevel":4,"enableSyslog":false})"));
    EXPECT_EQ(value["database"],
              json::parse(R"({"type":0,"fixedFileName":"","forceMaintenance":false,"reclaimSpace":false})"));
    EXPECT_EQ(value["security"], json::parse(R"({"certificate":{"certificate":"","key":""},"caCertificates":[],
        "useOsTrustStore":true})"));
    // 2592000 seconds are 30 days of 86400 seconds. The three size limits share the default 1024,
    // the same as maxStorageMb, which is missing here because it is not written.
    EXPECT_EQ(value["timelines"], json::parse(R"({"enabled":true,"storageRoot":"","maxMemMb":1024,
        "maxAudioEventMemMb":1024,"maxDiskMb":1024,"maxEventAgeSecs":2592000,"maxEvents":1000,
        "groomingIntervalSecs":1800,"autosaveIntervalSecs":5,"security":{"certificate":"","key":""},
        "disableSigningAndVerification":false,"ephemeral":false})"));
    EXPECT_EQ(value["statusReport"], json::parse(R"({"fileName":"","intervalSecs":60,"enabled":false,
        "includeMemoryDetail":false,"includeTaskQueueDetail":false,"runCmd":""})"));

    // Any text that is not an object, and the empty object, give the same policy.
    for (const char* source : {"{}", "[]", "0", "null", "\"policy\""}) {
        SCOPED_TRACE(source);
        // These five texts are valid JSON, so reading them succeeds; a wrong kind at the top gives
        // defaults and not a refusal.
        EXPECT_EQ(readPolicy(source).serialize(-1), text);
    }
}

TEST(EnginePolicy, FullPolicyKeepsEveryValue) {
    const std::string text = toEngineCore(kFullPolicy);
    ConfigTesting::expectCanonicalJson(text);
    // Compared as json values, because the policy text above has its own key order and spacing.
    // The equality needs the values of kFullPolicy to have the kinds the writer produces, so a 2.5
    // for an integer member would break it. A key misspelled there would be dropped by the reader
    // and show up as a difference.
    EXPECT_EQ(json::parse(text), json::parse(kFullPolicy));

    // The engine core's read of that text writes it back unchanged.
    EXPECT_EQ(readPolicy(text).serialize(-1), text);
    const EnginePolicy policy = readPolicy(text);
    // Matching texts do not prove that a value sits in the right member, since reader and writer
    // could both swap two of them. These checks look at the members themselves.
    EXPECT_EQ(policy.timelines.maxMemMb, 256);
    EXPECT_EQ(policy.internals.apiCallPacing.topology.maxQueueDepth, 64u);
    EXPECT_EQ(policy.database.type, ConfigurationObjects::dbtFile);
    ASSERT_EQ(policy.externalCodecs.size(), 2u);
    // The codec named bare has no "configuration" key. It reads as a null json value, and the
    // writer leaves the key out for null; otherwise the comparison with kFullPolicy above would
    // fail.
    EXPECT_TRUE(policy.externalCodecs[1].configuration.is_null());
    EXPECT_EQ(policy.rtpMap[1].rtpPayloadType, 99);
    EXPECT_EQ(policy.security.caCertificates.size(), 2u);
    // The name holds a letter outside ASCII, so it also shows that UTF-8 text comes through both
    // passes unchanged.
    EXPECT_EQ(policy.audio.registry.outputs[0].name, "Högtalare");
}

// maxStorageMb is read but not written back. It acts as the default for the three timeline limits,
// so its effect has to be worked into them during the host's read; the engine core gets just the
// results.
TEST(EnginePolicy, ReadButNotWrittenKeysReachTheEngineAtTheirDefaults) {
    struct Case {
        const char* host;
        json engineTimelines;  // the engine core's timeline limits after the road
    };
    // The fallbacks form a chain: maxAudioEventMemMb falls back to maxMemMb, maxMemMb and
    // maxDiskMb fall back to maxStorageMb, and that to 1024. With storage 200 and memory 50 the
    // audio limit is therefore 50 and the disk limit 200. A limit of the wrong kind, such as the
    // text "9", counts as absent and takes 200. Fractions are cut toward zero, so -3.7 gives -3,
    // and negative limits are not refused.
    const Case cases[] = {
        {R"({"timelines":{"maxStorageMb":200}})", {{"maxMemMb", 200}, {"maxAudioEventMemMb", 200}, {"maxDiskMb", 200}}},
        {R"({"timelines":{"maxStorageMb":200,"maxMemMb":50}})",
         {{"maxMemMb", 50}, {"maxAudioEventMemMb", 50}, {"maxDiskMb", 200}}},
        {R"({"timelines":{"maxStorageMb":200,"maxAudioEventMemMb":8,"maxDiskMb":"9"}})",
         {{"maxMemMb", 200}, {"maxAudioEventMemMb", 8}, {"maxDiskMb", 200}}},
        {R"({"timelines":{"maxStorageMb":"200"}})",
         {{"maxMemMb", 1024}, {"maxAudioEventMemMb", 1024}, {"maxDiskMb", 1024}}},
        {R"({"timelines":{"maxStorageMb":-3.7}})", {{"maxMemMb", -3}, {"maxAudioEventMemMb", -3}, {"maxDiskMb", -3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const EnginePolicy host = readPolicy(c.host);
        const std::string text = host.serialize(-1);
        EXPECT_EQ(text.find("maxStorageMb"), std::string::npos);

        const EnginePolicy engine = readPolicy(text);
        // The engine core sees the default although the host may have given 200, as the key did
        // not travel. Code running there has to use the three limits and cannot look at
        // maxStorageMb for the host's choice.
        EXPECT_EQ(engine.timelines.maxStorageMb, 1024);
        const json timelines = written(engine)["timelines"];
        for (const auto& [key, value] : c.engineTimelines.items()) {
            EXPECT_EQ(timelines[key], value) << key;
        }
    }

    // Sections whose reader completes or drops a value: the engine sees the
    // completed value, or the reader's default.
    const EnginePolicy engine = readPolicy(toEngineCore(
        R"({"externalCodecs":[{"name":"a","configuration":{}},{"name":"b","configuration":[]},
            {"name":"c","configuration":0}],"networking":{}})"));
    // Empty objects and empty arrays end up as null, as if the key were absent, while the number 0
    // stays: an empty container is what counts, not a zero value.
    EXPECT_TRUE(engine.externalCodecs[0].configuration.is_null());
    EXPECT_TRUE(engine.externalCodecs[1].configuration.is_null());
    EXPECT_EQ(engine.externalCodecs[2].configuration, 0);
    // The host's text names networking but no rtpProfile, so the profile keeps its constructed
    // 100. That number is written out, and the engine core reads it as given; without the key its
    // profile reader would put in 20.
    EXPECT_EQ(engine.networking.rtpProfile.jitterMinMs, 100);
    EXPECT_EQ(engine.discovery.ssdp.address.address, "255.255.255.255");
    EXPECT_EQ(engine.discovery.sap.address.port, 9875);
}

TEST(EnginePolicy, SectionReadRules) {
    struct Case {
        const char* host;
        const char* section;
        json expected;  // keys of the written section that differ from its defaults
    };
    // Some rules repeat over the sections: a boolean member takes no number, an integer member
    // cuts 2.5 to 2, and text is not converted. intervalSecs takes true as 1, but the database
    // type ignores true and keeps its default 0, while it accepts 7 unchecked. One element that is
    // not text empties the whole caCertificates list, whereas rtpMap turns a stray 7 into an entry
    // of defaults and keeps its neighbour.
    const Case cases[] = {
        {R"({"logging":{"enableSyslog":1}})", "logging", json::object()},
        {R"({"logging":{"enableSyslog":true,"maxLevel":2.5}})", "logging", {{"enableSyslog", true}, {"maxLevel", 2}}},
        {R"({"logging":"x"})", "logging", json::object()},
        {R"({"statusReport":{"fileName":7}})", "statusReport", json::object()},
        {R"({"statusReport":{"intervalSecs":"30","runCmd":["x"]}})", "statusReport", json::object()},
        {R"({"statusReport":{"enabled":true,"intervalSecs":true}})",
         "statusReport",
         {{"enabled", true}, {"intervalSecs", 1}}},
        {R"({"security":"x"})", "security", json::object()},
        {R"({"security":{"caCertificates":["a",1]}})", "security", json::object()},
        {R"({"security":{"caCertificates":["a","b"],"useOsTrustStore":0}})",
         "security",
         {{"caCertificates", {"a", "b"}}}},
        {R"({"security":{"certificate":{"key":"k"}}})",
         "security",
         {{"certificate", {{"certificate", ""}, {"key", "k"}}}}},
        {R"({"security":{"certificate":null,"useOsTrustStore":false}})", "security", {{"useOsTrustStore", false}}},
        {R"({"database":{"type":7}})", "database", {{"type", 7}}},
        {R"({"database":{"type":true,"forceMaintenance":1}})", "database", json::object()},
        {R"({"database":{"type":1.9,"fixedFileName":"/data/e.sqlite"}})",
         "database",
         {{"type", 1}, {"fixedFileName", "/data/e.sqlite"}}},
        {R"({"timelines":{}})", "timelines", json::object()},
        {R"({"timelines":5})", "timelines", json::object()},
        {R"({"timelines":{"enabled":false,"security":[],"ephemeral":true}})",
         "timelines",
         {{"enabled", false}, {"ephemeral", true}}},
        {R"({"rtpMap":{}})", "rtpMap", json::array()},
        {R"({"rtpMap":5})", "rtpMap", json::array()},
        {R"({"rtpMap":[{}]})", "rtpMap", json::parse(R"([{"name":"","ondrixType":-1,"rtpPayloadType":-1}])")},
        {R"({"rtpMap":[7,{"name":"ctPcm","rtpPayloadType":99}]})", "rtpMap",
         json::parse(R"([{"name":"","ondrixType":-1,"rtpPayloadType":-1},
                          {"name":"ctPcm","ondrixType":-1,"rtpPayloadType":99}])")},
        {R"({"externalCodecs":{"name":"x"}})", "externalCodecs", json::array()},
        {R"({"dataDirectory":5})", "dataDirectory", ""},
        {R"({"dataDirectory":"/srv/ondrix","DataDirectory":"/x"})", "dataDirectory", "/srv/ondrix"},
    };
    const json defaults = written(EnginePolicy());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const json section = written(readPolicy(c.host))[c.section];
        json expected = defaults[c.section];
        if (expected.is_object()) {
            // update() replaces top-level keys and does not merge deeper objects. That is why the
            // security case with only "key" in its text still has to list both parts of the
            // certificate.
            expected.update(c.expected);
        } else {
            expected = c.expected;
        }
        EXPECT_EQ(section, expected);
    }
}

// The policy's clear runs each section's own clear. The one member that
// survives it on purpose is the kind of the Koravel TLS restriction lists
// ("type" and "elementsType"), which the TLS record's clear keeps.
json withoutRestrictionKinds(json policy) {
    // policy came in by value, so erasing from it leaves the caller's json as it was. Both sides
    // of a comparison have to pass through here: a kind removed from one side only would itself be
    // a difference.
    json& tls = policy["discovery"]["koravel"]["tls"];
    for (const char* list : {"subjectRestrictions", "issuerRestrictions"}) {
        tls[list].erase("type");
        tls[list].erase("elementsType");
    }
    return policy;
}

TEST(EnginePolicy, ReadingAgainLeavesNothingOfTheFirstRead) {
    EnginePolicy policy = readPolicy(kFullPolicy);
    policy.attached = json::object({{"k", 1}});
    policy.documenting = true;
    // The policy still holds the full first read here. deserialize() has to reset it before
    // reading, so enableSyslog, true in the first text and absent from this one, must return to
    // false.
    ASSERT_TRUE(policy.deserialize(R"({"logging":{"maxLevel":1}})"));
    json expected = written(EnginePolicy());
    expected["logging"]["maxLevel"] = 1;
    EXPECT_EQ(withoutRestrictionKinds(written(policy)), withoutRestrictionKinds(expected));
    EXPECT_EQ(policy.attached, json::object({{"k", 1}}));
    EXPECT_TRUE(policy.isDocumenting());

    policy = readPolicy(kFullPolicy);
    // Taken before clear(), because the helper strips these kinds from the comparison; the two
    // checks at the end are what cover them. In the full policy they are 1 and 2, both different
    // from the default 0.
    const json kinds = written(policy)["discovery"]["koravel"]["tls"]["subjectRestrictions"];
    policy.clear();
    EXPECT_EQ(withoutRestrictionKinds(written(policy)), withoutRestrictionKinds(written(EnginePolicy())));
    const json cleared = written(policy)["discovery"]["koravel"]["tls"]["subjectRestrictions"];
    EXPECT_EQ(cleared["type"], kinds["type"]);
    EXPECT_EQ(cleared["elementsType"], kinds["elementsType"]);
}

TEST(EnginePolicy, RefusedTextsLeaveThePolicyAsItWas) {
    EnginePolicy policy = readPolicy(kFullPolicy);
    // The text serves as a snapshot: a written value changed by a refused read makes a later
    // serialize() differ.
    const std::string before = policy.serialize(-1);
    EXPECT_FALSE(policy.deserialize(nullptr));
    EXPECT_EQ(policy.serialize(-1), before);
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(policy.deserialize(text.c_str()));
        EXPECT_EQ(policy.serialize(-1), before);
    }
    // A text cut anywhere is refused the same way.
    const std::string full = kFullPolicy;
    // The policy text ends with its outermost closing brace, so a shorter piece leaves the object
    // open and cannot parse. Steps of 97 put the cuts at 1, 98, 195 and so on, which samples the
    // text without trying each length.
    for (size_t length = 1; length < full.size(); length += 97) {
        EXPECT_FALSE(policy.deserialize(full.substr(0, length).c_str())) << length;
    }
    EXPECT_EQ(policy.serialize(-1), before);
}

TEST(EnginePolicy, TextThatIsNotUtf8IsNotWritten) {
    EnginePolicy policy;
    policy.dataDirectory = "/home/\xe5sa";  // Latin-1
    // The byte \xe5 opens a three-byte UTF-8 sequence, and the s after it cannot continue one. The
    // whole policy is then given up for "{}"; no text with the bad value left out or replaced is
    // produced.
    EXPECT_EQ(policy.serialize(-1), "{}");
    policy.dataDirectory.clear();
    // emplace_back() returns a reference to the new codec, so its configuration can be set at
    // once. The byte \xff occurs nowhere in UTF-8, and here it sits inside free-form json, so the
    // refusal must also cover values nested in a codec's configuration.
    policy.externalCodecs.emplace_back().configuration = json::object({{"path", "\xff"}});
    EXPECT_EQ(policy.serialize(-1), "{}");
}

TEST(EnginePolicy, CopiesAreIndependent) {
    const EnginePolicy original = readPolicy(kFullPolicy);
    EnginePolicy copy = original;
    // The copy is changed in a json object, a list and a text of nested records, where shared
    // storage would show in the original.
    copy.externalCodecs[0].configuration["mode"] = 1;
    copy.security.caCertificates.clear();
    copy.timelines.security.key.clear();
    // The expected text comes from a new read of the same source and not from original itself,
    // which would hide a change.
    EXPECT_EQ(original.serialize(-1), toEngineCore(kFullPolicy));
    EnginePolicy moved = std::move(copy);
    EXPECT_EQ(moved.externalCodecs[0].configuration["mode"], 1);
}

}  // namespace
