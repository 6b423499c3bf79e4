// Groups as a host drives them through libondrix.so, with a python3 peer
// (group_peer.py, written from the wire formats) at the far end: raw
// payloads both ways, encryption opened by python3-cryptography, blobs and
// presence descriptors of a presence group on multicast in a network
// namespace, creation failures, the transmission refusals a host sees, and
// a talker carried across a bridge.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/AudioSamples.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace testhost {
namespace {

using nlohmann::json;

// The fixed salt of every password-derived key, as every node knows it.
constexpr const char* kKeySalt = "0434541e-578b-4796-b270-3dc9befcb765";

std::string peerCommand(const std::string& arguments) {
    return "exec /usr/bin/python3 " + shellQuote(testpaths::kGroupPeerScript) + " " + arguments;
}

// A far end that prints the next `count` datagrams to arrive; `options` add
// to "listen". It ends at the last one, or when a hung test gives up.
std::string listenCommand(int count, const std::string& options = "") {
    return peerCommand("listen --count " + std::to_string(count) + " --timeout " +
                       std::to_string(testsupport::kHangLimitSeconds) + (options.empty() ? "" : " " + options));
}

std::vector<json> records(testsupport::PeerProcess& peer) {
    std::vector<json> out;
    for (const std::string& line : peer.lines()) {
        out.push_back(json::parse(line, nullptr, false));
    }
    return out;
}

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The JSON text a callback carried after its id ("id|json" or
// "id|json|extra").
json detailOf(const Callback& callback) {
    std::string text = callback.args.substr(callback.args.find('|') + 1);
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        parsed = json::parse(text.substr(0, text.rfind('|')), nullptr, false);
    }
    return parsed;
}

// ITU-T G.711 mu-law to a linear sample.
std::int16_t ulawSample(std::uint8_t code) {
    code = static_cast<std::uint8_t>(~code);
    const int magnitude = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return static_cast<std::int16_t>((code & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

// The text of an audio group without devices, receiving on `rxPort` and
// sending to `txPort` on loopback.
std::string audioGroup(const std::string& id, const json& txAudio, int rxPort, int txPort) {
    return json{{"type", 1},
                {"id", id},
                {"txAudio", txAudio},
                {"audio", {{"inputId", -1}, {"outputId", -1}}},
                {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                {"tx", {{"address", "127.0.0.1"}, {"port", txPort}}}}
        .dump();
}

class HostGroupsTest : public HostFixture {
protected:
    // A started engine and the group of `definition`, joined and connected.
    void startWithGroup(const json& definition) {
        ASSERT_EQ(ONDRIX_OK, initialize());
        ASSERT_EQ(ONDRIX_OK, ondrixStart());
        const std::string text = definition.dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(text.c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1)) << "created";
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(definition["id"].get<std::string>().c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 1)) << "connected";
    }
};

TEST_F(HostGroupsTest, RawPayloadsTravelBothWaysAndEncryptedOnesOpenWithTheGroupKey) {
    const int rxPort = testsupport::freePort(SOCK_DGRAM);
    testsupport::PeerProcess peer(listenCommand(2));
    ASSERT_TRUE(peer.ready());
    startWithGroup({{"type", 3},
                    {"id", "raw"},
                    {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                    {"tx", {{"address", "127.0.0.1"}, {"port", peer.port()}}}});
    const std::string payload = "raw payload one";
    ASSERT_EQ(ONDRIX_OK, ondrixSendGroupRaw("raw", reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                            R"({"tag":1})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRawSent", 1));
    EXPECT_EQ(recorder().callbacksNamed("onGroupRawSent")[0].args, R"(raw|{"params":{"tag":1}})");

    // From the far end into the group.
    testsupport::runShell(peerCommand("send --to 127.0.0.1 --port " + std::to_string(rxPort) + " --data " +
                                      hex("from the peer")));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRawReceived", 1));
    EXPECT_EQ(recorder().callbacksNamed("onGroupRawReceived")[0].args, "raw|<data>|13|");

    // The same group again, encrypted.
    ASSERT_EQ(ONDRIX_OK, ondrixDeleteGroup("raw"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupDeleted", 1));
    const std::string password = "000102030405060708090a0b0c0d0e0f";
    const std::string group = json{{"type", 3},
                                   {"id", "sealed"},
                                   {"cryptoPassword", password},
                                   {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                                   {"tx", {{"address", "127.0.0.1"}, {"port", peer.port()}}}}
                                  .dump();
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(group.c_str()));
    ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup("sealed"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 2));
    const std::string secret = "sealed payload";
    ASSERT_EQ(ONDRIX_OK,
              ondrixSendGroupRaw("sealed", reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), nullptr));
    const std::vector<json> got = records(peer);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["data"], hex(payload));
    EXPECT_NE(got[1]["data"], hex(secret));

    testsupport::PeerProcess opener(listenCommand(1, "--password " + password + " --salt " + kKeySalt));
    ASSERT_TRUE(opener.ready());
    ASSERT_EQ(ONDRIX_OK, ondrixDeleteGroup("sealed"));
    const std::string toOpener = json{{"type", 3},
                                      {"id", "sealed"},
                                      {"cryptoPassword", password},
                                      {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                                      {"tx", {{"address", "127.0.0.1"}, {"port", opener.port()}}}}
                                     .dump();
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(toOpener.c_str()));
    ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup("sealed"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 3));
    ASSERT_EQ(ONDRIX_OK,
              ondrixSendGroupRaw("sealed", reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), nullptr));
    const std::vector<json> opened = records(opener);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["plain"], hex(secret));
}

TEST_F(HostGroupsTest, CreationFailuresAndTransmissionRefusalsReachTheHost) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"bad","cryptoPassword":"xyz"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreateFailed", 1));
    EXPECT_EQ(detailOf(recorder().callbacksNamed("onGroupCreateFailed")[0]),
              json::parse(R"({"groupCreationDetail":{"id":"bad","status":-6}})"));
    EXPECT_TRUE(recorder().waitForLogLine("crypto password invalid"));

    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"raw"})"));
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(
                             R"({"type":1,"id":"talk","txAudio":{"encoder":1},"audio":{"outputId":-1}})"));
    ASSERT_EQ(ONDRIX_OK,
              ondrixCreateGroup(R"({"type":1,"id":"listen","txAudio":{"enabled":false},"audio":{"outputId":-1}})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 3));
    struct Refusal {
        const char* group;
        const char* params;
        int status;
    };
    const std::vector<Refusal> refusals = {
        {"raw", "{}", -1},
        {"missing", "{}", -9},
        {"talk", R"({"reBegin":true})", -13},
        {"talk", R"({"alias":"a","receiverRxMuteForAliasSpecializer":true})", -5},
        // No microphone is registered with this engine.
        {"talk", R"({"priority":2})", -8},
        // A listen-only group transmits nothing.
        {"listen", "{}", -8},
    };
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(refusals[i].params);
        ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced(refusals[i].group, refusals[i].params));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTxFailed", i + 1));
        const json detail = detailOf(recorder().callbacksNamed("onGroupTxFailed")[i])["groupTxDetail"];
        EXPECT_EQ(detail["status"], refusals[i].status);
        EXPECT_EQ(detail["id"], refusals[i].group);
    }
    EXPECT_TRUE(recorder().waitForLogLine("failed to begin tx - the group has no transmit audio"));
    EXPECT_EQ(ONDRIX_REQUEST_FAILED, ondrixBeginGroupTxAdvanced("talk", "{"));
}

// A third-party talker (python3, G.711 with the talker extension) into an
// audio group without a speaker: the host hears that reception started, who
// talks (with its alias), the talker's end and the end of reception; RFC 4733
// events arrive as a blob; two datagrams that are not RTP give one health
// report.
//
// A talker list still waiting for a host that is behind is replaced by a
// newer one, so each change of the talker is sent only once the host holds
// the list before it. Until the end flag the talker stays listed however long
// the peer takes to start again under load.
TEST_F(HostGroupsTest, AThirdPartyTalkerIsReportedFromStartToEnd) {
    const int rxPort = testsupport::freePort(SOCK_DGRAM);
    const int txPort = testsupport::freePort(SOCK_DGRAM);
    startWithGroup(
        {{"type", 1},
         {"id", "talk"},
         {"rfc4733RtpPayloadId", 101},
         {"txAudio", {{"encoder", 1}}},
         {"audio", {{"outputId", -1}}},
         // A signalled talker stays for 8 s between packets: the peer's
         // next run, a new python3 process, may take seconds to start on a
         // loaded machine, and the talker must still be there for it.
         {"rtpProfile", {{"inboundProcessorInactivityMs", 60000}, {"signalledInboundProcessorInactivityMs", 8000}}},
         {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
         {"tx", {{"address", "127.0.0.1"}, {"port", txPort}}}});
    const json spurt = talkSpurtScript(0x1111, 100, 1000, 10);
    const auto talk = [&](const json& script) {
        testsupport::runShell(peerCommand("talk --to 127.0.0.1 --port " + std::to_string(rxPort) + " --script " +
                                          shellQuote(script.dump())));
    };
    const auto spurtPackets = [&](std::size_t from, std::size_t to) {
        return json(std::vector<json>(spurt.begin() + static_cast<std::ptrdiff_t>(from),
                                      spurt.begin() + static_cast<std::ptrdiff_t>(to)));
    };

    // The first packet, with the start flag.
    talk(spurtPackets(0, 1));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRxStarted", 1));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRxSpeakersChanged", 1));
    const Callback started = recorder().callbacksNamed("onGroupRxSpeakersChanged")[0];
    const json first = detailOf(started);
    ASSERT_TRUE(first.is_object()) << started.args;
    const json talkers = first.begin().value();
    ASSERT_TRUE(talkers.is_array()) << first.dump();
    ASSERT_EQ(talkers.size(), 1u);
    EXPECT_EQ(talkers[0]["alias"], "alice");
    EXPECT_EQ(talkers[0]["ssrc"], 0x1111);
    EXPECT_EQ(talkers[0]["txPriority"], 2);
    EXPECT_EQ(talkers[0]["rxFlags"], 0x40);

    // The rest of the spurt, the flags cleared.
    talk(spurtPackets(1, spurt.size() - 3));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRxSpeakersChanged", 2));
    EXPECT_EQ(detailOf(recorder().callbacksNamed("onGroupRxSpeakersChanged")[1]).begin().value()[0]["rxFlags"], 0);

    // The end flag takes the talker off the list: no text (empty across the
    // relay).
    json rest = spurtPackets(spurt.size() - 3, spurt.size());
    rest.push_back({{"ssrc", 0x2222}, {"seq", 1}, {"ts", 500}, {"pt", 101}, {"payload", "050a00a00b8a0140"}});
    rest.push_back({{"raw", hex("no")}});
    rest.push_back({{"raw", hex("no!")}});
    talk(rest);
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRxSpeakersChanged", 3));
    const auto speakers = recorder().callbacksNamed("onGroupRxSpeakersChanged");
    ASSERT_EQ(speakers.size(), 3u);
    EXPECT_EQ(speakers[2].args, "talk||");

    ASSERT_TRUE(recorder().waitForCallbacks("onGroupBlobReceived", 1));
    const std::string blobArgs = recorder().callbacksNamed("onGroupBlobReceived")[0].args;
    const std::size_t jsonStart = blobArgs.find('|') + 1;
    const json blob = json::parse(blobArgs.substr(jsonStart, blobArgs.find("|<data>") - jsonStart), nullptr, false);
    ASSERT_TRUE(blob.is_object()) << blobArgs;
    EXPECT_EQ(blob["payloadType"], 6) << blob.dump();
    EXPECT_EQ(blob["rtpHeader"]["pt"], 101);
    EXPECT_EQ(blob["rtpHeader"]["ssrc"], 0x2222);
    const json events = json::array({{{"id", 5}, {"end", false}, {"reserved", 0}, {"volume", 10}, {"duration", 160}},
                                     {{"id", 11}, {"end", true}, {"reserved", 0}, {"volume", 10}, {"duration", 320}}});
    EXPECT_EQ(blob["size"], events.dump().size());

    // Reception ends once the ended talker has been idle for its limit.
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRxEnded", 1));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupHealthReport", 1));
    EXPECT_FALSE(recorder().waitForCallbacks("onGroupHealthReport", 2, 500));
    const json health = detailOf(recorder().callbacksNamed("onGroupHealthReport")[0]);
    EXPECT_EQ(health.begin().value()["notRtpErrors"], 1) << health.dump();
}

// A transmission of this engine as another node hears it: a group plays a
// file to another group of the same engine on loopback. Its
// transmission-start notifications make the talker known (start flag) before
// its first audio brings onGroupRxStarted. The listed flags are those of the
// talker's last header extension: a transmission with an alias sends one
// with its audio, and the list comes again without the flag; one without an
// alias (nor node id, subchannel tag or txId) sends its audio bare, so its
// talker keeps the flag in the list, and its received spurt's timeline event
// keeps it too, until the end. The listening group, which transmits no
// speech, still sends a blob (with the blob payload type 66).
TEST_F(HostGroupsTest, ATalkerOfThisEngineIsListedBeforeItsFirstAudioAndAListenOnlyGroupSendsBlobs) {
    ASSERT_EQ(ONDRIX_OK, initialize({{"audio", {{"enabled", true}, {"hardwareEnabled", false}}},
                                     {"timelines", {{"enabled", true}, {"storageRoot", folder_.file("tl")}}}}));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    const std::string tone = folder_.file("tone.wav");
    ASSERT_EQ(
        testsupport::runShell("sox -n -r 16000 -c 1 -b 16 " + shellQuote(tone) + " synth 0.5 sine 1000 vol 0.3").exitCode,
        0);
    constexpr int kStartFlag = 0x40;
    const struct {
        const char* name;
        json params;
        bool flagGoes;
    } cases[] = {
        {"with an alias", {{"alias", "sayer"}}, true},
        {"without an alias", json::object(), false},
    };
    std::size_t pairs = 0;
    for (const auto& [name, params, flagGoes] : cases) {
        SCOPED_TRACE(name);
        // A pair of groups for each case, so each talker is the first its
        // listener hears.
        const std::string n = std::to_string(++pairs);
        const std::string hear = "hear" + n;
        const std::string say = "say" + n;
        const int hearPort = testsupport::freePort(SOCK_DGRAM);
        const int sayPort = testsupport::freePort(SOCK_DGRAM);
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(audioGroup(hear, {{"enabled", false}}, hearPort, sayPort).c_str()));
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(audioGroup(say, {{"encoder", 1}}, sayPort, hearPort).c_str()));
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(hear.c_str()));
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(say.c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 2 * pairs));
        json begin = params;
        begin["audioUri"] = {{"uri", "file://" + tone}};
        ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced(say.c_str(), begin.dump().c_str()));

        // The talker's end takes it off the list again; its received spurt
        // is stored.
        const auto heardEvent = [&] {
            for (const Callback& callback : recorder().callbacksNamed("onGroupTimelineEventEnded")) {
                if (callback.args.rfind(hear + "|", 0) == 0) {
                    return detailOf(callback);
                }
            }
            return json();
        };
        ASSERT_TRUE(waitFor([&] {
            const auto lists = recorder().callbacksNamed("onGroupRxSpeakersChanged");
            return !lists.empty() && lists.back().args == hear + "||" && !heardEvent().is_null();
        }));
        std::vector<Callback> heard;
        for (const Callback& callback : recorder().callbacks()) {
            if ((callback.name == "onGroupRxStarted" || callback.name == "onGroupRxSpeakersChanged") &&
                callback.args.rfind(hear + "|", 0) == 0) {
                heard.push_back(callback);
            }
        }
        ASSERT_GE(heard.size(), 3u);
        EXPECT_EQ(heard[0].name, "onGroupRxSpeakersChanged");
        EXPECT_EQ(heard[1].name, "onGroupRxStarted");
        EXPECT_EQ(heard.back().name, "onGroupRxSpeakersChanged");
        const json first = detailOf(heard[0]).begin().value();
        ASSERT_TRUE(first.is_array()) << heard[0].args;
        EXPECT_EQ(first[0]["alias"], params.value("alias", ""));
        const int eventFlags = heardEvent().value("rxTxFlags", 0);
        if (flagGoes) {
            // A list still waiting for a host that is behind gives way to
            // the next one: only then does the host miss the list with the
            // start flag.
            if ((first[0]["rxFlags"].get<int>() & kStartFlag) != 0) {
                ASSERT_EQ(heard[2].name, "onGroupRxSpeakersChanged");
                const json again = detailOf(heard[2]).begin().value();
                ASSERT_TRUE(again.is_array()) << heard[2].args;
                EXPECT_EQ(again[0]["rxFlags"].get<int>() & kStartFlag, 0);
            }
            EXPECT_EQ(eventFlags & kStartFlag, 0);
        } else {
            // Every list that names the talker still carries the flag.
            for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
                if (heard[i].name == "onGroupRxSpeakersChanged") {
                    EXPECT_EQ(detailOf(heard[i]).begin().value()[0]["rxFlags"], kStartFlag) << heard[i].args;
                }
            }
            EXPECT_EQ(eventFlags, kStartFlag);
        }
    }

    const std::string blob = "from a listen-only group";
    ASSERT_EQ(ONDRIX_OK, ondrixSendGroupBlob("hear1", reinterpret_cast<const uint8_t*>(blob.data()), blob.size(),
                                             R"({"payloadType":7,"rtpHeader":{"pt":66}})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupBlobReceived", 1));
    EXPECT_EQ(recorder().callbacksNamed("onGroupBlobSent").size(), 1u);
    const Callback received = recorder().callbacksNamed("onGroupBlobReceived")[0];
    EXPECT_EQ(received.args.rfind("say1|", 0), 0u) << received.args;
    EXPECT_NE(received.args.find("\"payloadType\":7"), std::string::npos) << received.args;
}

// The power of what a talker says reaches the host every 100 ms while the
// group is tracked: a 1 kHz tone of amplitude 12000 (G.711) has a mean
// square of 12000^2 / 2; nothing is sent, so the outbound level stays 0.
TEST_F(HostGroupsTest, PcmPowerTrackingReportsTheInboundLevelOfATalker) {
    const int rxPort = testsupport::freePort(SOCK_DGRAM);
    const int txPort = testsupport::freePort(SOCK_DGRAM);
    startWithGroup({{"type", 1},
                    {"id", "talk"},
                    {"txAudio", {{"encoder", 1}}},
                    {"audio", {{"outputId", -1}}},
                    {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                    {"tx", {{"address", "127.0.0.1"}, {"port", txPort}}}});
    ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupPcmPowerTracking("talk"));
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineGroupByGroupPcmPowerLevels", 1));
    EXPECT_EQ(json::parse(recorder().callbacksNamed("onEngineGroupByGroupPcmPowerLevels")[0].args),
              json::parse(R"([{"id":"talk","in":0.0,"out":0.0}])"));
    json script = json::array();
    for (int i = 0; i < 25; ++i) {
        script.push_back({{"ssrc", 0x3333}, {"seq", 7 + i}, {"ts", 160 * i}, {"marker", i == 0 ? 1 : 0},
                          {"tone", 1000}});
    }
    testsupport::runShell(peerCommand("talk --to 127.0.0.1 --port " + std::to_string(rxPort) + " --script " +
                                      shellQuote(script.dump())));
    double level = 0;
    ASSERT_TRUE(waitFor([&] {
        for (const Callback& report : recorder().callbacksNamed("onEngineGroupByGroupPcmPowerLevels")) {
            const json levels = json::parse(report.args, nullptr, false);
            if (levels.is_array() && levels.size() == 1 && levels[0]["in"].get<double>() > 0) {
                level = levels[0]["in"].get<double>();
                EXPECT_EQ(levels[0]["out"].get<double>(), 0.0);
            }
        }
        return level > 0;
    }));
    const double expected = 12000.0 * 12000.0 / 2;
    EXPECT_NEAR(level, expected, expected * 0.1);

    // Ended: the reports stop.
    ASSERT_EQ(ONDRIX_OK, ondrixEndGroupPcmPowerTracking("talk"));
    ASSERT_TRUE(recorder().waitForLogLine("endGroupPcmPowerTracking/no more pcm power tracking, stopping timer"));
    // A report of a tick before the end may still be on its way through the
    // engine's thread, which has no tick to run after it.
    ASSERT_TRUE(drainEngineThread(1));
    const std::size_t reports = recorder().callbacksNamed("onEngineGroupByGroupPcmPowerLevels").size();
    EXPECT_FALSE(recorder().waitForCallbacks("onEngineGroupByGroupPcmPowerLevels", reports + 1, 400));
}

// Three audio groups bridged A-B and B-C (C-A would close a loop and is
// refused); a third-party talker on A is sent on by B, whose far end (the
// python3 peer) sees one stream: the talker's own alias in multistream mode,
// the bridge's alias in mixed mode.
TEST_F(HostGroupsTest, ATalkerOnABridgedGroupIsSentOnByItsPeer) {
    ASSERT_EQ(ONDRIX_OK, initialize({{"audio", {{"enabled", true}, {"hardwareEnabled", false}}}}));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    std::size_t groups = 0;
    std::size_t bridges = 0;
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(mode == 1 ? "multistream" : "mixed");
        const std::string n = std::to_string(mode);
        testsupport::PeerProcess farEnd(listenCommand(30));
        ASSERT_TRUE(farEnd.ready());
        const int talkerPort = testsupport::freePort(SOCK_DGRAM);
        const auto group = [&](const std::string& id, int rxPort, int txPort) {
            const std::string text =
                json{{"type", 1},
                     {"id", id},
                     {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                     {"tx", {{"address", "127.0.0.1"}, {"port", txPort}}},
                     {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                     {"audio", {{"inputId", -1}, {"outputId", -1}}},
                     {"timeline", {{"enabled", false}}},
                     {"bridgeTargetOutputDetail",
                      {{"mode", mode}, {"mixedStreamTxParams", {{"alias", "Bridge"}, {"priority", 4}}}}}}
                    .dump();
            ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(text.c_str()));
            ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", ++groups));
            ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(id.c_str()));
            ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", groups));
        };
        group("a" + n, talkerPort, testsupport::freePort(SOCK_DGRAM));
        group("b" + n, testsupport::freePort(SOCK_DGRAM), farEnd.port());
        group("c" + n, testsupport::freePort(SOCK_DGRAM), testsupport::freePort(SOCK_DGRAM));
        for (const auto& [id, first, second] : {std::tuple{"ab", "a", "b"}, {"bc", "b", "c"}}) {
            const std::string bridge = json{{"id", id + n}, {"groups", {first + n, second + n}}}.dump();
            ASSERT_EQ(ONDRIX_OK, ondrixCreateBridge(bridge.c_str()));
            ASSERT_TRUE(recorder().waitForCallbacks("onBridgeCreated", ++bridges));
        }
        const std::string loop = json{{"id", "ca" + n}, {"groups", {"c" + n, "a" + n}}}.dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateBridge(loop.c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onBridgeCreateFailed", static_cast<std::size_t>(mode)));
        EXPECT_EQ(detailOf(recorder().callbacksNamed("onBridgeCreateFailed").back())["bridgeCreationDetail"]["status"],
                  -9);

        // A second of a 1 kHz talker on A, then its end.
        json script = talkSpurtScript(0x4242, 1, 0, 50);
        testsupport::runShell(peerCommand("talk --to 127.0.0.1 --port " + std::to_string(talkerPort) + " --script " +
                                          shellQuote(script.dump())));

        // B's G.711 packets: their senders and the aliases of their talker
        // extensions (the alias comes first when announced).
        std::set<std::uint32_t> ssrcs;
        std::set<std::string> aliases;
        std::size_t audio = 0;
        std::vector<std::int16_t> heard;
        for (const json& record : records(farEnd)) {
            const json& rtp = record["rtp"];
            if (!rtp.is_object() || rtp["pt"] != 0) {
                continue;
            }
            ++audio;
            ssrcs.insert(rtp["ssrc"].get<std::uint32_t>());
            const std::string payload = rtp["payload"];
            for (std::size_t at = 0; at + 1 < payload.size(); at += 2) {
                heard.push_back(ulawSample(static_cast<std::uint8_t>(std::stoi(payload.substr(at, 2), nullptr, 16))));
            }
            const std::string extension = rtp.value("extension", "");
            if (rtp.value("profile", 0) == 1912 && extension.size() >= 40 &&
                (std::stoi(extension.substr(6, 2), nullptr, 16) & 0x01) != 0) {
                std::string alias;
                for (std::size_t at = 8; at < 40; at += 2) {
                    const char c = static_cast<char>(std::stoi(extension.substr(at, 2), nullptr, 16));
                    if (c != '\0') {
                        alias += c;
                    }
                }
                aliases.insert(alias);
            }
        }
        EXPECT_GE(audio, 20u);
        EXPECT_NEAR(libaudiotest::dominantFrequency(heard, 8000), 1000.0, 10.0);
        EXPECT_EQ(ssrcs.size(), 1u);
        EXPECT_EQ(aliases, std::set<std::string>{mode == 1 ? "alice" : "Bridge"});
    }
}

// A presence group on multicast, in a network namespace of the test's own
// (a veth pair, v0 = 10.7.0.1): the node announces itself, is found by the
// far end, and finds the far end's node.
TEST_F(HostGroupsTest, APresenceGroupAnnouncesItselfAndDiscoversAPeerOnMulticast) {
    const std::string setup =
        "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
        "ip addr add 10.7.0.1/24 dev v0 && ip route add 239.0.0.0/8 dev v0";
    const std::string failure = testsupport::runInNetworkNamespace(setup, [&] {
        const std::string group = "239.7.7.7";
        testsupport::PeerProcess peer(
            listenCommand(2, "--port 5700 --group " + group + " --ifaddr 10.7.0.1"));
        ASSERT_TRUE(peer.ready());
        startWithGroup({{"type", 2},
                        {"id", "presence"},
                        {"interfaceName", "v0"},
                        {"presence", {{"intervalSecs", 30}}},
                        {"rx", {{"address", group}, {"port", 5700}}},
                        {"tx", {{"address", group}, {"port", 5700}}}});
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupNodeDiscovered", 1));
        const Callback self = recorder().callbacksNamed("onGroupNodeDiscovered")[0];
        const json own = detailOf(self);
        EXPECT_EQ(own["self"], true);
        const std::string nodeId = own["identity"]["nodeId"];

        // A blob for every node, from this node.
        const std::string payload = "blob bytes";
        ASSERT_EQ(ONDRIX_OK, ondrixSendGroupBlob("presence", reinterpret_cast<const uint8_t*>(payload.data()),
                                                 payload.size(), R"({"payloadType":7})"));
        const std::vector<json> got = records(peer);
        ASSERT_EQ(got.size(), 2u);
        const json& descriptor = got[0]["presence"];
        ASSERT_TRUE(descriptor.is_object()) << got[0];
        EXPECT_EQ(descriptor["identity"]["nodeId"], nodeId);
        EXPECT_GT(descriptor["nextUpdate"].get<long>(), descriptor["ts"].get<long>());
        EXPECT_EQ(descriptor["announceOnReceive"], true);
        const json& blob = got[1]["blob"];
        ASSERT_TRUE(blob.is_object()) << got[1];
        EXPECT_EQ(blob["payloadType"], 7);
        EXPECT_EQ("{" + blob["source"].get<std::string>() + "}", nodeId);
        EXPECT_EQ(blob["target"], "00000000-0000-0000-0000-000000000000");
        EXPECT_EQ(blob["payload"], hex(payload));

        // The far end's node arrives, then departs.
        const std::string peerNode = "{0a0b0c0d-0000-4000-8000-000000000001}";
        json announce = {{"identity", {{"nodeId", peerNode}, {"displayName", "Far"}}}, {"ts", 100}, {"nextUpdate", 130}};
        testsupport::runShell(peerCommand("send --to " + group + " --port 5700 --ifaddr 10.7.0.1 --data " +
                                          hex(announce.dump())));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupNodeDiscovered", 2));
        EXPECT_EQ(detailOf(recorder().callbacksNamed("onGroupNodeDiscovered")[1])["identity"]["nodeId"], peerNode);
        announce["nextUpdate"] = 100;
        testsupport::runShell(peerCommand("send --to " + group + " --port 5700 --ifaddr 10.7.0.1 --data " +
                                          hex(announce.dump())));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupNodeUndiscovered", 1));
        ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

// Subchannel tags between groups of one engine on loopback: three groups
// transmit to one receiver, two at a time. On tag 7 it hears the transmission
// tagged 7; the ones tagged 3 and untagged are nothing to it: never listed, no
// onGroupRxStarted, no received timeline event, no decoded audio and no line
// about a talker, however long they last (past a signalled talker's 2 s of
// inactivity a processor made for them was retired and made again for each
// packet, some ten lines a packet). Back on tag 0 it hears the untagged one.
TEST_F(HostGroupsTest, AReceiverOnAnotherSubchannelTagMakesNothingOfATransmission) {
    ASSERT_EQ(ONDRIX_OK, initialize({{"audio", {{"enabled", true}, {"hardwareEnabled", false}}},
                                     {"timelines", {{"enabled", true}, {"storageRoot", folder_.file("tl")}}}}));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    const int hearPort = testsupport::freePort(SOCK_DGRAM);
    const int nobody = testsupport::freePort(SOCK_DGRAM);
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(audioGroup("hear", {{"enabled", false}}, hearPort, nobody).c_str()));
    // The transmitting groups, each named after the tag it sends.
    const std::map<std::string, int> tags = {{"seven", 7}, {"three", 3}, {"zero", 0}};
    for (const auto& entry : tags) {
        const int port = testsupport::freePort(SOCK_DGRAM);
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(audioGroup(entry.first, {{"encoder", 1}}, port, hearPort).c_str()));
    }
    for (const char* id : {"hear", "seven", "three", "zero"}) {
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(id));
    }
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 4));
    ASSERT_EQ(ONDRIX_OK, ondrixSetGroupRxTag("hear", 7));
    ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupPcmPowerTracking("hear"));
    ASSERT_TRUE(drainEngineThread(1));

    const auto tone = [&](double seconds) {
        const std::string path = folder_.file("tone" + std::to_string(seconds) + ".wav");
        EXPECT_EQ(testsupport::runShell("sox -n -r 16000 -c 1 -b 16 " + shellQuote(path) + " synth " +
                                        std::to_string(seconds) + " sine 1000 vol 0.3")
                      .exitCode,
                  0);
        return path;
    };
    std::size_t ended = 0;
    std::size_t fences = 0;
    // The groups named transmit a tone of `seconds` at once, each with its
    // name as alias and its tag; once they have ended, a blob of each is
    // received after the last of their packets.
    const auto transmit = [&](const std::vector<std::string>& names, double seconds) {
        const std::string path = tone(seconds);
        for (const std::string& name : names) {
            json begin = {{"alias", name}, {"audioUri", {{"uri", "file://" + path}}}};
            if (tags.at(name) != 0) {
                begin["subchannelTag"] = tags.at(name);
            }
            ASSERT_EQ(ONDRIX_OK, ondrixBeginGroupTxAdvanced(name.c_str(), begin.dump().c_str()));
        }
        ended += names.size();
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupTxEnded", ended));
        const std::string fence = "after the transmission";
        for (const std::string& name : names) {
            ASSERT_EQ(ONDRIX_OK, ondrixSendGroupBlob(name.c_str(), reinterpret_cast<const uint8_t*>(fence.data()),
                                                     fence.size(), R"({"payloadType":7,"rtpHeader":{"pt":66}})"));
        }
        fences += names.size();
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupBlobReceived", fences));
    };
    const auto heard = [&](std::size_t from) {
        std::vector<Callback> out;
        const auto all = recorder().callbacks();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].args.rfind("hear|", 0) == 0 && all[i].name != "onGroupBlobReceived") {
                out.push_back(all[i]);
            }
        }
        return out;
    };
    const auto heardLevel = [&](std::size_t from) {
        double level = 0;
        const auto all = recorder().callbacks();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].name == "onEngineGroupByGroupPcmPowerLevels") {
                const json levels = json::parse(all[i].args, nullptr, false);
                if (levels.is_array() && levels.size() == 1) {
                    level = std::max(level, levels[0].value("in", 0.0));
                }
            }
        }
        return level;
    };
    // The received spurts stored for the receiver, by alias, with their
    // recorded audio in ms.
    const auto heardSpurts = [&](std::size_t from) {
        std::map<std::string, double> spurts;
        for (const Callback& callback : heard(from)) {
            if (callback.name == "onGroupTimelineEventEnded") {
                const json event = detailOf(callback);
                spurts[event.value("alias", "")] = event["audio"].value("ms", 0.0);
            }
        }
        return spurts;
    };
    // The aliases of every talker list the receiver was given.
    const auto listed = [&](std::size_t from) {
        std::set<std::string> aliases;
        for (const Callback& callback : heard(from)) {
            if (callback.name == "onGroupRxSpeakersChanged" && callback.args != "hear||") {
                const json list = detailOf(callback);
                for (const json& talker : list.begin().value()) {
                    aliases.insert(talker.value("alias", ""));
                }
            }
        }
        return aliases;
    };
    // Lines about a received talker: its receive processor's own, and the
    // group's about making, keeping and retiring processors.
    const auto talkerLines = [&](std::size_t from) {
        std::size_t count = 0;
        const auto lines = recorder().logLines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            const std::string& message = lines[i].message;
            if (lines[i].tag.rfind("IRP:", 0) == 0 || message.find("inbound") != std::string::npos ||
                message.find("cleanup starting") != std::string::npos) {
                ++count;
            }
        }
        return count;
    };

    // Tagged 3 and untagged, for 2.5 s: nothing at all.
    {
        SCOPED_TRACE("other tags only");
        const std::size_t callbacks = recorder().callbacks().size();
        const std::size_t lines = recorder().logLines().size();
        transmit({"three", "zero"}, 2.5);
        ASSERT_TRUE(drainEngineThread(1));
        for (const Callback& callback : heard(callbacks)) {
            ADD_FAILURE() << callback.name << " " << callback.args;
        }
        EXPECT_EQ(heardLevel(callbacks), 0.0);
        EXPECT_EQ(talkerLines(lines), 0u);
    }

    // Tagged 7 beside tagged 3: the one on the receiver's tag, whole.
    {
        SCOPED_TRACE("the receiver's tag beside another");
        const std::size_t callbacks = recorder().callbacks().size();
        transmit({"three", "seven"}, 1.0);
        ASSERT_TRUE(waitFor([&] {
            const auto lists = recorder().callbacksNamed("onGroupRxSpeakersChanged");
            return !lists.empty() && lists.back().args == "hear||" && heardSpurts(callbacks).count("seven") == 1 &&
                   !recorder().callbacksNamed("onGroupRxEnded").empty();
        }));
        EXPECT_EQ(listed(callbacks), std::set<std::string>{"seven"});
        const auto spurts = heardSpurts(callbacks);
        EXPECT_EQ(spurts.size(), 1u);
        EXPECT_GE(spurts.at("seven"), 800.0);
        EXPECT_EQ(recorder().callbacksNamed("onGroupRxStarted").size(), 1u);
        EXPECT_GT(heardLevel(callbacks), 0.0);
    }

    // Back on tag 0: the untagged one is heard.
    {
        SCOPED_TRACE("untagged to untagged");
        ASSERT_EQ(ONDRIX_OK, ondrixSetGroupRxTag("hear", 0));
        ASSERT_TRUE(drainEngineThread(1));
        const std::size_t callbacks = recorder().callbacks().size();
        transmit({"zero"}, 1.0);
        ASSERT_TRUE(waitFor([&] {
            const auto lists = recorder().callbacksNamed("onGroupRxSpeakersChanged");
            return lists.back().args == "hear||" && heardSpurts(callbacks).count("zero") == 1 &&
                   recorder().callbacksNamed("onGroupRxEnded").size() == 2;
        }));
        EXPECT_EQ(listed(callbacks), std::set<std::string>{"zero"});
        EXPECT_GE(heardSpurts(callbacks).at("zero"), 800.0);
        EXPECT_EQ(recorder().callbacksNamed("onGroupRxStarted").size(), 2u);
    }
}

}  // namespace
}  // namespace testhost
