// Group timelines as a host uses them through libondrix.so: a transmission
// from the host's own microphone and a third-party talker (group_peer.py)
// become signed WAVE events, host notes signed JSON events; python3's wave
// module, soxi, jq and the openssl CLI judge the files, the sqlite3 CLI the
// rows; queries, refused raw SQL, grooming and unsafe group ids.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FileContents.h"
#include "support/FileModes.h"
#include "support/FreePort.h"
#include "support/NestedJson.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace testhost {
namespace {

using nlohmann::json;

// Creation (1) gives instance 1; every other operation succeeds.
int32_t hostMicrophoneControl(uint16_t, uint16_t, int32_t operation, int64_t) {
    return operation == 1 ? 1 : 0;
}

// A raw query that would count for minutes, far beyond its time limit.
std::string countToABillion() {
    return json{{"sql",
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT "
                 "COUNT(*) AS n FROM c"}}
        .dump();
}

// The JSON text of an "id|json|extra" callback.
json jsonOf(const Callback& callback) {
    const std::size_t from = callback.args.find('|') + 1;
    return json::parse(callback.args.substr(from, callback.args.rfind('|') - from), nullptr, false);
}

class HostTimelineTest : public HostFixture {
protected:
    std::string root() const { return folder_.file("tl"); }

    // Started with timelines under root(), audio at 16000 Hz mono and the
    // host's microphone, `timelines` and then `patch` merged over that
    // policy; the microphone's device id.
    int32_t start(const json& timelines = json::object(), const json& patch = json::object()) {
        json settings = {{"enabled", true}, {"storageRoot", root()}, {"groomingIntervalSecs", 1}};
        settings.merge_patch(timelines);
        json policy = {
            {"timelines", settings},
            {"audio",
             {{"enabled", true}, {"hardwareEnabled", false}, {"internalRate", 16000}, {"internalChannels", 1}}}};
        policy.merge_patch(patch);
        EXPECT_EQ(ONDRIX_OK, initialize(policy));
        EXPECT_EQ(ONDRIX_OK, ondrixStart());
        return ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":1,"isDefault":true})",
                                         &hostMicrophoneControl);
    }

    // The audio group "talk" on loopback, `patch` merged over it, joined;
    // its receive port.
    int joinTalkGroup(int32_t microphone, const json& patch = json::object()) {
        const int rxPort = testsupport::freePort(SOCK_DGRAM);
        json group = {{"type", 1},
                      {"id", "talk"},
                      {"name", "Talk"},
                      {"txAudio", {{"encoder", 1}}},
                      {"audio", {{"inputId", microphone}, {"outputId", -1}}},
                      {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                      {"tx", {{"address", "127.0.0.1"}, {"port", testsupport::freePort(SOCK_DGRAM)}}}};
        group.merge_patch(patch);
        EXPECT_EQ(ONDRIX_OK, ondrixCreateGroup(group.dump().c_str()));
        EXPECT_EQ(ONDRIX_OK, ondrixJoinGroup("talk"));
        EXPECT_TRUE(recorder().waitForCallbacks("onGroupConnected", 1));
        return rxPort;
    }

    // The n-th (1-based) ended event: its JSON, once its file and its row
    // are written.
    json endedEvent(std::size_t n) {
        EXPECT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventEnded", n));
        const auto ended = recorder().callbacksNamed("onGroupTimelineEventEnded");
        if (ended.size() < n) {
            return json::object();
        }
        json event = jsonOf(ended[n - 1]);
        const std::string id = event.value("id", "");
        EXPECT_TRUE(waitFor([&] {
            return std::filesystem::exists(pathOf(event)) && rows(
                                                                 "SELECT COUNT(*) FROM timeline_events WHERE "
                                                                 "event_id = '" +
                                                                 id + "' AND NOT in_progress;") == "1";
        })) << event.dump();
        return event;
    }

    static std::string pathOf(const json& event) {
        return event.value("uri", "").substr(std::string("file://").size());
    }

    // The sqlite3 CLI's answer, without its last newline.
    std::string rows(const std::string& sql) {
        std::string out = runShell(sqliteCommand(databaseFile()) + " " + shellQuote(sql) + " 2>&1");
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // The n-th (1-based) timeline report after asking with `query`.
    json report(const std::string& group, const std::string& query, std::size_t n) {
        EXPECT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline(group.c_str(), query.c_str()));
        EXPECT_TRUE(recorder().waitForCallbacks("onGroupTimelineReport", n)) << query;
        const auto reports = recorder().callbacksNamed("onGroupTimelineReport");
        return reports.size() < n ? json::object() : jsonOf(reports[n - 1]);
    }

    // "Verified OK" when the openssl CLI verifies `signature` over `data` with
    // the test identity's public key.
    std::string verify(const std::string& data, const std::string& signature) {
        const std::string certificate = folder_.file("identity.pem");
        const std::string publicKey = folder_.file("identity.pub");
        testsupport::writeFile(certificate, testIdentity().certificatePem);
        runShell("openssl x509 -pubkey -noout -in " + shellQuote(certificate) + " > " + shellQuote(publicKey));
        return runShell("openssl dgst -sha256 -verify " + shellQuote(publicKey) + " -signature " +
                        shellQuote(signature) + " " + shellQuote(data) + " 2>&1");
    }

    // The transmission callbacks and those of the sent spurts' timeline
    // events, by name, in the order the host received them.
    static std::vector<std::string> transmissionCallbacks() {
        static const std::set<std::string> kTransmission = {
            "onGroupTxStarted", "onGroupTxEnded",           "onGroupTxFailed",           "onGroupTxMuted",
            "onGroupTxUnmuted", "onGroupMaxTxTimeExceeded", "onGroupTxUsurpedByPriority"};
        std::vector<std::string> names;
        for (const Callback& callback : recorder().callbacks()) {
            const bool sentSpurt =
                (callback.name == "onGroupTimelineEventStarted" || callback.name == "onGroupTimelineEventEnded") &&
                jsonOf(callback).value("direction", 0) == 2;
            if (sentSpurt || kTransmission.count(callback.name) != 0) {
                names.push_back(callback.name);
            }
        }
        return names;
    }

    static std::size_t countOf(const std::vector<std::string>& names, const std::string& name) {
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }

    std::string jq(const std::string& file, const std::string& filter) {
        std::string out = runShell("jq -c -j " + shellQuote(filter) + " " + shellQuote(file) + " 2>&1");
        return out;
    }
};

TEST_F(HostTimelineTest, ATransmissionBecomesASignedWaveEventWithItsRow) {
    const int32_t microphone = start();
    ASSERT_GT(microphone, 0);
    joinTalkGroup(microphone);
    ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced("talk", R"({"priority":3,"alias":"alpha","txId":7})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventStarted", 1));
    const json started = jsonOf(recorder().callbacksNamed("onGroupTimelineEventStarted")[0]);
    EXPECT_EQ(started["inProgress"], true);
    EXPECT_EQ(started["direction"], 2);

    // One second of a signal whose every sample is unique (sample i is
    // i mod 32768), in 20 ms blocks.
    std::vector<int16_t> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(i % 32768);
    }
    for (std::size_t at = 0; at < samples.size(); at += 320) {
        ASSERT_EQ(ONDRIX_OK,
                  ondrixAudioDeviceWriteBuffer(static_cast<uint16_t>(microphone), 0, samples.data() + at, 320));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Every block reaches the event before the end does.
    ASSERT_TRUE(drainEngineThread());
    ASSERT_EQ(ONDRIX_OK, ondrixEndGroupTx("talk"));
    const json event = endedEvent(1);
    const std::string file = pathOf(event);
    EXPECT_EQ(file, root() + "/talk/" + event["id"].get<std::string>() + ".wav");
    EXPECT_EQ(event["id"], started["id"]);
    EXPECT_EQ(event["alias"], "alpha");
    EXPECT_EQ(event["txId"], 7);
    EXPECT_EQ(event["rxTxPriority"], 3);
    EXPECT_EQ(event["groupName"], "Talk");

    // python3 reads one unbroken stretch of the signal at the engine's format;
    // soxi agrees on the format.
    const std::string script =
        "import sys, wave, array\n"
        "w = wave.open(sys.argv[1])\n"
        "a = array.array('h', w.readframes(w.getnframes()))\n"
        "run = len(a) > 0 and all((a[i] - a[i - 1]) % 32768 == 1 for i in range(1, len(a)))\n"
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes() >= 15000, run)\n";
    EXPECT_EQ(runShell("python3 -c " + shellQuote(script) + " " + shellQuote(file) + " 2>&1"), "1 2 16000 True True\n");
    EXPECT_EQ(runShell("for o in -r -c -b; do soxi $o " + shellQuote(file) + "; done 2>&1"), "16000\n1\n16\n");

    // The openssl CLI verifies the signature over the bytes it covers.
    const std::string covered = folder_.file("covered.bin");
    const std::string signature = folder_.file("signature.bin");
    runShell("python3 " + shellQuote(testpaths::kSignedWaveScript) + " covered " + shellQuote(file) + " " +
             shellQuote(covered) + " " + shellQuote(signature));
    EXPECT_EQ(verify(covered, signature), "Verified OK\n");

    EXPECT_EQ(rows("SELECT group_id, type, direction, alias, tx_id, in_progress, file_uri FROM timeline_events;"),
              "talk|1|2|alpha|7|0|file://" + file);
}

// As the host receives them: a begin reports its mute state, the sent
// spurt's timeline event starting, then the start; a begin while
// transmitting changes nothing and reports nothing; an end by the host
// reports the end, then the sent spurt's event ending once it is stored.
// Each step waits for all of its callbacks before their order is read.
TEST_F(HostTimelineTest, TheCallbacksOfATransmissionComeInTheirOrder) {
    const int32_t microphone = start();
    ASSERT_GT(microphone, 0);
    joinTalkGroup(microphone);
    const struct {
        const char* params;
        const char* muteState;
    } begins[] = {
        {R"({"priority":3})", "onGroupTxUnmuted"},
        {R"({"priority":3,"muted":true})", "onGroupTxMuted"},
    };
    std::size_t transmissions = 0;
    for (const auto& begin : begins) {
        SCOPED_TRACE(begin.params);
        ++transmissions;
        const std::vector<std::string> before = transmissionCallbacks();
        ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced("talk", begin.params));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTxStarted", transmissions));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventStarted", transmissions));
        // Refused in the engine's log only: the transmission goes on.
        const std::size_t refusals = Recorder::countContaining(recorder().logLines(), "W/Group: already transmitting");
        ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced("talk", begin.params));
        ASSERT_TRUE(waitFor([&] {
            return Recorder::countContaining(recorder().logLines(), "W/Group: already transmitting") > refusals;
        }));
        ASSERT_EQ(ONDRIX_OK, ondrixEndGroupTx("talk"));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTxEnded", transmissions));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventEnded", transmissions));
        const std::vector<std::string> all = transmissionCallbacks();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before.size()), all.end()),
                  (std::vector<std::string>{begin.muteState, "onGroupTimelineEventStarted", "onGroupTxStarted",
                                            "onGroupTxEnded", "onGroupTimelineEventEnded"}));
    }
}

// A transmission cut short reports the cut first, then its end, then the
// sent spurt's timeline event ending, whether "maxTxSecs" or a talker of
// higher priority cut it: with the event stored (its file signed and its
// row written on the slow-I/O thread, so reported later), and with nothing
// to wait for (an unsigned file written at once, no database), its end
// reported as the transmission ends.
TEST_F(HostTimelineTest, ACutTransmissionReportsTheCutTheEndAndItsTimelineEventInTheirOrder) {
    const struct {
        const char* name;
        json timelines;
        const char* noDatabase;
    } cases[] = {
        {"stored", json::object(), "0"},
        {"nothing to wait for", {{"disableSigningAndVerification", true}}, "1"},
    };
    const auto ended = [](std::size_t transmissions) {
        return waitFor([&] {
            const std::vector<std::string> names = transmissionCallbacks();
            return countOf(names, "onGroupTxEnded") == transmissions &&
                   countOf(names, "onGroupTimelineEventEnded") == transmissions;
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
        }
        ::setenv("ONDRIX_DISABLE_DATABASE", c.noDatabase, 1);
        const int32_t microphone = start(c.timelines, {{"internals", {{"maxTxSecs", 1}}}});
        ::unsetenv("ONDRIX_DISABLE_DATABASE");
        ASSERT_GT(microphone, 0);
        const int rxPort = joinTalkGroup(microphone);

        ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced("talk", R"({"priority":3})"));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTxStarted", 1));
        // The limit is checked as captured audio arrives: 20 ms blocks until
        // it is reached.
        const std::vector<int16_t> block(320, 1000);
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        while (!recorder().waitForCallbacks("onGroupMaxTxTimeExceeded", 1, 20) &&
               std::chrono::steady_clock::now() < deadline) {
            ondrixAudioDeviceWriteBuffer(static_cast<uint16_t>(microphone), 0, block.data(), block.size());
        }
        ASSERT_TRUE(ended(1));
        const std::vector<std::string> cutByTime = transmissionCallbacks();
        EXPECT_EQ(cutByTime, (std::vector<std::string>{"onGroupTxUnmuted", "onGroupTimelineEventStarted",
                                                       "onGroupTxStarted", "onGroupMaxTxTimeExceeded",
                                                       "onGroupTxEnded", "onGroupTimelineEventEnded"}));

        // A talker of priority 2 takes the channel from a transmission of
        // priority 1.
        ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced("talk", R"({"priority":1})"));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTxStarted", 2));
        runShell("exec /usr/bin/python3 " + shellQuote(testpaths::kGroupPeerScript) + " talk --to 127.0.0.1 --port " +
                 std::to_string(rxPort) + " --script " + shellQuote(talkSpurtScript(0x2222, 100, 1000, 5).dump()));
        ASSERT_TRUE(ended(2));
        const std::vector<std::string> all = transmissionCallbacks();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(cutByTime.size()), all.end()),
                  (std::vector<std::string>{"onGroupTxUnmuted", "onGroupTimelineEventStarted", "onGroupTxStarted",
                                            "onGroupTxUsurpedByPriority", "onGroupTxEnded",
                                            "onGroupTimelineEventEnded"}));
        for (const Callback& callback : recorder().callbacksNamed("onGroupTimelineEventEnded")) {
            EXPECT_FALSE(jsonOf(callback).contains("failed")) << callback.args;
        }
    }
}

TEST_F(HostTimelineTest, AThirdPartyTalkSpurtBecomesAReceivedWaveEvent) {
    const int32_t microphone = start();
    ASSERT_GT(microphone, 0);
    const int rxPort = joinTalkGroup(microphone);
    // 25 packets of G.711 tone with the talker extension, then the end flag.
    json script = talkSpurtScript(0x1111, 100, 1000, 25);
    runShell("exec /usr/bin/python3 " + shellQuote(testpaths::kGroupPeerScript) +
             " talk --to 127.0.0.1 --port " + std::to_string(rxPort) + " --script " + shellQuote(script.dump()));

    const json event = endedEvent(1);
    EXPECT_EQ(event["direction"], 1);
    EXPECT_EQ(event["alias"], "alice");
    EXPECT_EQ(event["rxTxPriority"], 2);
    // Every decoded packet: 25 x 20 ms at the engine's 16000 Hz, less what
    // the 8 kHz to 16 kHz conversion holds back at first.
    const std::uint64_t samples = event["audio"]["samples"].get<std::uint64_t>();
    EXPECT_GT(samples, 24u * 320u);
    EXPECT_LE(samples, 25u * 320u);
    EXPECT_EQ(runShell("for o in -r -c -s; do soxi $o " + shellQuote(pathOf(event)) + "; done 2>&1"),
              "16000\n1\n" + std::to_string(samples) + "\n");
    EXPECT_EQ(rows("SELECT direction, alias, in_progress FROM timeline_events;"), "1|alice|0");
    // The end flags end the one event; no other follows.
    EXPECT_FALSE(recorder().waitForCallbacks("onGroupTimelineEventStarted", 2, 500));
}

TEST_F(HostTimelineTest, HostNotesAreSignedJsonEventsThatQueriesFind) {
    ASSERT_GT(start(), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes","name":"Notes"})"));
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"quiet","timeline":{"enabled":false}})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 2));
    const std::string bytes = "\x01\xAB";
    ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", R"({"text":"x' OR '1'='1"})",
                                                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const json note = endedEvent(1);
    const std::string file = pathOf(note);
    EXPECT_EQ(jq(file, "keys"), R"(["ondrixEvent","signature"])");
    EXPECT_EQ(jq(file, ".ondrixEvent | [.type, .direction, .groupId, .jsonAttachment.text, .blobAttachment]"),
              R"([3,0,"notes","x' OR '1'='1","01AB"])");
    // The signature covers the event object's bytes as written.
    const std::string covered = folder_.file("note.bin");
    const std::string signature = folder_.file("note.sig");
    runShell("jq -c -j .ondrixEvent " + shellQuote(file) + " > " + shellQuote(covered) +
             " && jq -r -j .signature.sig " + shellQuote(file) +
             " | python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' > " +
             shellQuote(signature));
    EXPECT_EQ(testsupport::readFile(file).find(testsupport::readFile(covered)),
              std::string("{\"ondrixEvent\":").size());
    EXPECT_EQ(verify(covered, signature), "Verified OK\n");
    EXPECT_EQ(rows("SELECT type, direction, metadata = CAST(readfile(" + shellQuote(file) +
                   ") AS TEXT) FROM timeline_events;"),
              "3|0|1");

    // Filters are values, never SQL.
    json found = report("notes", R"({"onlyAlias":"x' OR '1'='1","onlyCommitted":false})", 1);
    EXPECT_EQ(found["success"], true);
    EXPECT_EQ(found["count"], 0);
    found = report("notes", R"({"onlyNodeId":"","mostRecentFirst":true})", 2);
    EXPECT_EQ(found["count"], 1);
    EXPECT_EQ(found["events"][0]["id"], note["id"]);
    found = report("notes", R"({"sql":"SELECT event_id FROM timeline_events"})", 3);
    EXPECT_EQ(found["records"], json::array({{{"event_id", note["id"]}}}));

    // Raw SQL that would write or reach another database is refused.
    std::size_t n = 3;
    for (const char* sql : {"COMMIT; DELETE FROM timeline_events", "DELETE FROM timeline_events",
                            "ATTACH DATABASE ':memory:' AS other"}) {
        const json refused = report("notes", json{{"sql", sql}}.dump(), ++n);
        EXPECT_EQ(refused["success"], false) << sql;
        EXPECT_TRUE(refused.contains("errorMessage")) << sql;
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "1");

    // Without a timeline, or without the group: the report fails.
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("quiet", "{}"));
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("missing", "{}"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineReportFailed", 2));
    // The group's own report takes one hop more than the engine's: either
    // may come first.
    std::multiset<std::string> failed;
    for (const Callback& callback : recorder().callbacksNamed("onGroupTimelineReportFailed")) {
        failed.insert(callback.args);
    }
    EXPECT_EQ(failed, (std::multiset<std::string>{"missing|", "quiet|"}));
}

// A note nests at most 128 levels, as every JSON text the engine takes. The
// deepest notes it takes (arrays and objects of 128 levels) are stored and
// come back at the next start (the database in memory, rebuilt from the
// files at every start): a query's report gives each note as it was added.
// One level deeper is refused at once, with -1 and an error line, and
// leaves nothing.
TEST_F(HostTimelineTest, EveryNoteItTakesComesBackAtTheNextStartAndADeeperOneIsRefusedAtOnce) {
    ASSERT_GT(start({}, {{"database", {{"type", 0}}}}), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
    using testsupport::nestedArrays;
    using testsupport::nestedObjects;
    const std::vector<std::string> taken = {nestedArrays(128), nestedObjects(128), nestedArrays(127), R"({"n":1})"};
    for (const std::string& note : taken) {
        ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0));
    }
    const std::string bytes = "\x01\xAB";
    for (const std::string& note : {nestedArrays(129), nestedObjects(129)}) {
        EXPECT_EQ(ONDRIX_GENERAL_FAILURE,
                  ondrixAddGroupTimelineEvent("notes", note.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                              bytes.size()));
    }
    EXPECT_TRUE(recorder().waitForLogLine(
        "ondrixAddGroupTimelineEvent(notes): the note nests arrays and objects deeper than 128 levels - refused"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventEnded", taken.size()));
    std::map<std::string, json> added;
    for (const Callback& callback : recorder().callbacksNamed("onGroupTimelineEventEnded")) {
        const json event = jsonOf(callback);
        EXPECT_FALSE(event.contains("failed")) << callback.args.substr(0, 300);
        added[event.value("id", "")] = event["jsonAttachment"];
    }
    ASSERT_EQ(added.size(), taken.size());

    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 2));
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 2));
    const json found = report("notes", R"({"maxCount":0})", 1);
    ASSERT_EQ(found.value("success", false), true) << found.dump().substr(0, 300);
    std::map<std::string, json> back;
    for (const json& event : found["events"]) {
        back[event.value("id", "")] = event["jsonAttachment"];
    }
    EXPECT_TRUE(back == added);
    std::set<json> notes;
    for (const std::string& note : taken) {
        notes.insert(json::parse(note));
    }
    std::set<json> given;
    for (const auto& [id, note] : back) {
        given.insert(note);
    }
    EXPECT_TRUE(given == notes);
    EXPECT_EQ(recorder().callbacksNamed("onGroupTimelineEventEnded").size(), taken.size());
}

// Only the presence of the identity's certificate and key is required, so
// one that does not read leaves the initialise at 0; a warning then names
// the one that fails and where it came from, at initialise and once more
// when timelines start, and the events are filed unsigned without a line
// each.
TEST_F(HostTimelineTest, AnIdentityThatDoesNotReadIsNamedOnceAndEventsAreFiledUnsigned) {
    const std::string missing = folder_.file("missing.pem");
    const std::string otherKey = folder_.file("other.key");
    ASSERT_EQ(runShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + shellQuote(otherKey) +
                       " 2>&1 && echo made"),
              "made\n");
    struct Case {
        const char* name;
        json certificate;  // merged over the test identity
        std::string problem;
    };
    const Case cases[] = {
        {"missing certificate file",
         {{"certificate", "@file://" + missing}},
         "the certificate file '" + missing + "' cannot be read (No such file or directory)"},
        {"certificate text",
         {{"certificate", "not a certificate"}},
         "the certificate text holds no PEM certificate"},
        {"key text",
         {{"key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}},
         "the key text holds no readable PEM private key"},
        {"key of another certificate",
         {{"key", "@" + otherKey}},
         "the private key does not belong to the certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().clear();
        ASSERT_GT(start({}, {{"security", {{"certificate", c.certificate}}}}), 0);
        // Lines reach the host's callback on a thread of their own.
        const std::string warning = "W/Engine: the identity certificate and key cannot be used: " + c.problem;
        ASSERT_TRUE(recorder().waitForLogLine(warning));
        EXPECT_EQ(1u, Recorder::countContaining(recorder().logLines(), warning));
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
        ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", R"({"n":1})", nullptr, 0));
        ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", R"({"n":2})", nullptr, 0));
        for (const json& note : {endedEvent(1), endedEvent(2)}) {
            EXPECT_EQ(jq(pathOf(note), "keys"), R"(["ondrixEvent"])") << "unsigned";
        }
        // The shutdown hands every line the engine wrote to the callback.
        ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
        EXPECT_EQ(2u, Recorder::countContaining(recorder().logLines(),
                                                "W/Engine: timeline files will be left unsigned: " + c.problem));
        EXPECT_EQ(0u, Recorder::countContaining(recorder().logLines(), "cannot initialize signer"));
    }
}

// Under a umask that lets everyone read, everything the engine makes under
// its data folder (the database, recordings and notes, packet captures, PCM
// dumps, and the folders that hold them) is still its user's alone; a note's
// copy that a kill -9 left under its temporary name is removed at start.
TEST_F(HostTimelineTest, EverythingUnderTheDataFolderIsPrivateWhateverTheUmask) {
    const testsupport::ScopedUmask umask(022);
    ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root() + "/old").c_str(), 0700), 0);
    const std::string leftover = root() + "/old/.ondrix-tmp-Ab12Cd";
    testsupport::writeFile(leftover, R"({"ondrixEvent":{"id":"{old}","type":3,"started":1,"ended":1}})");
    ASSERT_EQ(::chmod(leftover.c_str(), 0600), 0);

    const int32_t microphone = start(json::object(), {{"audio", {{"saveInputPcm", true}}}});
    ASSERT_GT(microphone, 0);
    EXPECT_TRUE(recorder().waitForLogLine("removed '" + leftover + "' left by an interrupted write"));
    EXPECT_FALSE(std::filesystem::exists(leftover));

    joinTalkGroup(microphone, {{"rxCapture", {{"enabled", true}}}});
    ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTx("talk", 1, 0));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventStarted", 1));
    const std::vector<int16_t> block(320, 1000);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(ONDRIX_OK, ondrixAudioDeviceWriteBuffer(static_cast<uint16_t>(microphone), 0, block.data(), 320));
    }
    ASSERT_EQ(ONDRIX_OK, ondrixEndGroupTx("talk"));
    const json spurt = endedEvent(1);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", R"({"text":"private"})", nullptr, 0));
    const json note = endedEvent(2);

    const std::vector<std::string> made = {databaseFile(), pathOf(spurt), pathOf(note), folder_.file("capture/talk"),
                                           folder_.file("audio/input")};
    for (const std::string& path : made) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    EXPECT_FALSE(std::filesystem::is_empty(folder_.file("capture/talk")));
    EXPECT_FALSE(std::filesystem::is_empty(folder_.file("audio/input")));
    EXPECT_EQ(testsupport::entriesNotPrivate(folder_.path()), std::vector<std::string>());
}

// A host's query can neither stop the engine thread nor eat the process's
// memory: a value of gigabytes, a statement that would count for minutes and
// a report of tens of megabytes each end in a failed report giving the
// reason, while the engine thread goes on answering.
TEST_F(HostTimelineTest, QueriesRunOffTheEngineThreadWithinTheirBounds) {
    ASSERT_GT(start(), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"quiet","timeline":{"enabled":false}})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 2));

    json huge = report("notes", R"({"sql":"SELECT randomblob(900000000) AS b"})", 1);
    EXPECT_EQ(huge["success"], false);
    EXPECT_EQ(huge.value("errorMessage", ""), "string or blob too big [dberror=18]");

    // A count to a billion runs far beyond the time limit; the engine thread
    // answers another request meanwhile.
    const std::string count = countToABillion();
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("notes", count.c_str()));
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("quiet", "{}"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineReportFailed", 1));
    EXPECT_EQ(recorder().callbacksNamed("onGroupTimelineReport").size(), 1u);
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineReport", 2));
    json slow = jsonOf(recorder().callbacksNamed("onGroupTimelineReport")[1]);
    EXPECT_EQ(slow["success"], false);
    EXPECT_NE(slow.value("errorMessage", "").find("[dberror=9]"), std::string::npos) << slow.dump();
    EXPECT_TRUE(recorder().waitForLogLine("query ran longer than its limit"));

    // Seventeen notes of a megabyte: the newest two make a report; all of them
    // would be more than a report may hold, and reading them takes a while,
    // so the size or, on a slow machine, the time stops that query.
    const std::string note = json{{"text", std::string(1000000, 'n')}}.dump();
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0));
    }
    endedEvent(17);
    json some = report("notes", R"({"maxCount":2})", 3);
    if (some["success"] == true) {
        EXPECT_EQ(some["count"], 2);
    } else {
        // Sorting seventeen megabytes for the newest two can outlast the
        // time limit on a sanitizer build sharing a busy core; the size
        // limit may never stop it.
        EXPECT_NE(some.value("errorMessage", "").find("query ran longer than its limit of"), std::string::npos)
            << some.dump();
    }
    json all = report("notes", R"({"maxCount":0})", 4);
    EXPECT_EQ(all["success"], false);
    EXPECT_NE(all.value("errorMessage", "").find(" than its limit of "), std::string::npos) << all.dump();
}

TEST_F(HostTimelineTest, GroomingKeepsTheNewestMaxEvents) {
    ASSERT_GT(start({{"maxEvents", 3}}), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        const std::string text = "{\"n\":" + std::to_string(i) + "}";
        ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", text.c_str(), nullptr, 0));
        const json event = endedEvent(static_cast<std::size_t>(i) + 1);
        ids.push_back(event.value("id", ""));
        // File ages count in seconds: the first notes are made the oldest.
        std::filesystem::last_write_time(pathOf(event),
                                         std::filesystem::file_time_type::clock::now() - std::chrono::seconds(100 - i));
    }
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineGroomed", 1));
    const auto gone = [&](const std::string& id) {
        return !std::filesystem::exists(root() + "/notes/" + id + ".json");
    };
    ASSERT_TRUE(waitFor([&] { return gone(ids[0]) && gone(ids[1]); }));
    EXPECT_FALSE(gone(ids[2]) || gone(ids[3]) || gone(ids[4]));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "3");
    EXPECT_EQ(jsonOf(recorder().callbacksNamed("onGroupTimelineGroomed")[0])["events"][0], ids[0]);
}

// The default database, in memory, holds at most "maxMemMb": notes past it
// groom the oldest ones. Every note is reported ended once; what a query
// finds is exactly the notes reported ended as stored and not groomed since.
// A note larger than the whole bound is reported failed and found nowhere.
TEST_F(HostTimelineTest, NotesPastTheBoundOfTheDatabaseInMemoryGroomTheOldestAndNoneIsLostUntold) {
    ASSERT_GT(start({{"maxMemMb", 2}}, {{"database", {{"type", 0}}}}), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
    const std::string note = json{{"text", std::string(200000, 'n')}}.dump();
    const std::string tooLarge = json{{"text", std::string(2500000, 'n')}}.dump();
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", (i == 20 ? tooLarge : note).c_str(), nullptr, 0));
    }
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventEnded", 30));
    std::vector<std::string> stored;
    std::set<std::string> failed;
    for (const Callback& callback : recorder().callbacksNamed("onGroupTimelineEventEnded")) {
        const json event = jsonOf(callback);
        if (event.value("failed", false)) {
            failed.insert(event.value("id", ""));
            EXPECT_NE(event.value("errorMessage", "").find("bound of 2000000 bytes"), std::string::npos)
                << event.value("errorMessage", "");
            EXPECT_EQ(event["jsonAttachment"]["text"].get<std::string>().size(), 2500000u);
        } else {
            stored.push_back(event.value("id", ""));
        }
    }
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(stored.size(), 29u);
    std::set<std::string> groomed;
    for (const Callback& callback : recorder().callbacksNamed("onGroupTimelineGroomed")) {
        const json report = jsonOf(callback);
        for (const auto& id : report["events"]) {
            groomed.insert(id.get<std::string>());
        }
    }
    std::set<std::string> kept;
    for (const std::string& id : stored) {
        if (groomed.count(id) == 0) {
            kept.insert(id);
        }
    }
    EXPECT_GE(kept.size(), 5u);
    EXPECT_LE(kept.size(), 10u);
    const json found = report("notes", R"({"sql":"SELECT event_id FROM timeline_events"})", 1);
    ASSERT_EQ(found["success"], true) << found.dump().substr(0, 300);
    std::set<std::string> rows;
    for (const json& record : found["records"]) {
        rows.insert(record["event_id"].get<std::string>());
    }
    EXPECT_EQ(rows, kept);
    for (const std::string& id : failed) {
        EXPECT_FALSE(std::filesystem::exists(root() + "/notes/" + id + ".json"));
    }
}

// A stop right after notes were added still reports each of them, stored,
// before the engine's stop; a raw query running meanwhile is answered as
// stopped rather than waited for.
TEST_F(HostTimelineTest, AStopReportsEveryNoteAddedBeforeIt) {
    ASSERT_GT(start(), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", R"({"n":1})", nullptr, 0));
    }
    const std::string count = countToABillion();
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("notes", count.c_str()));
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));
    std::size_t ended = 0;
    for (const Callback& callback : recorder().callbacks()) {
        if (callback.name == "onEngineStopped") {
            break;
        }
        if (callback.name == "onGroupTimelineEventEnded") {
            ++ended;
            EXPECT_FALSE(jsonOf(callback).contains("failed")) << callback.args;
        }
    }
    EXPECT_EQ(ended, 40u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "40");
    EXPECT_TRUE(recorder().waitForLogLine("raw query stopped: the timelines are stopping"));
    EXPECT_FALSE(recorder().waitForLogLine("query ran longer than its limit", 0));
}

// A raw query that runs when the host stops the engine, and starts it again,
// is answered once: as stopped, though its group was deleted by the stop.
TEST_F(HostTimelineTest, ARawQueryAcrossAStopAndAStartIsAnsweredOnce) {
    ASSERT_GT(start(), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
    const std::string count = countToABillion();
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("notes", count.c_str()));
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 2));

    // A query of the started engine is answered after the first one, which
    // came once.
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"again"})"));
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("again", "{}"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineReport", 2));
    const auto reports = recorder().callbacksNamed("onGroupTimelineReport");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].args.substr(0, reports[0].args.find('|')), "notes");
    EXPECT_EQ(jsonOf(reports[0]).value("errorMessage", ""),
              "raw query stopped: the timelines are stopping [dberror=9]");
    EXPECT_EQ(reports[1].args.substr(0, reports[1].args.find('|')), "again");
    EXPECT_EQ(jsonOf(reports[1])["success"], true);
    EXPECT_TRUE(recorder().callbacksNamed("onGroupTimelineReportFailed").empty());
}

TEST_F(HostTimelineTest, AGroupIdThatIsNoFolderNameWritesNothing) {
    ASSERT_GT(start(), 0);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"../x"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
    ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("../x", R"({"n":1})", nullptr, 0));
    ASSERT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("../x", "{}"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineReportFailed", 1));
    EXPECT_EQ(recorder().callbacksNamed("onGroupTimelineEventEnded").size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder_.file("x")));
    EXPECT_TRUE(std::filesystem::is_empty(root()));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "0");
}

}  // namespace
}  // namespace testhost
