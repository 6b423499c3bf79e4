// The receive task of an audio group driven through its packet entry: talker
// processors with their reports, the usurping of a local transmission by
// priority and SSRC, echoes of the own stream, TX-start notifications, RTCP
// names, expiry to zombies and revival, and the rules' traits per talker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (g++ ships no header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "audio/AudioOutput.h"
#include "config/EnginePolicy.h"
#include "foundation/Clock.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "group/GroupTestSupport.h"
#include "group/InboundRtpProcessor.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "group/WireBytes.h"
#include "support/ScopedTempDir.h"
#include "support/TestPolicy.h"
#include "support/TestSigningKey.h"
#include "timeline/PendingEventSaves.h"
#include "timeline/Timeline.h"

namespace {

using grouptest::audioGroup;
using grouptest::Bytes;
using grouptest::FakeGroupEngine;
using nlohmann::json;

Bytes talkerExtension(std::uint16_t flags, std::uint8_t priority, const char* alias) {
    std::uint8_t field[16];
    std::memset(field, ' ', sizeof(field));
    std::memcpy(field, alias, std::min<std::size_t>(16, std::strlen(alias)));
    std::uint8_t out[Rtp::kHeaderExtensionBufferSize] = {};
    const std::size_t n = Rtp::writeHeaderExtension(flags, priority, Rtp::kXtnAlias, out, field, nullptr, 0, 0);
    return Bytes(out, out + n);
}

// A 20 ms G.711 packet of talker `ssrc`.
Bytes talkerPacket(std::uint32_t ssrc, std::uint16_t seq, std::uint8_t priority, const char* alias,
                   std::uint16_t flags = 0, std::size_t payloadBytes = 160) {
    const Bytes extension = talkerExtension(flags, priority, alias);
    const Bytes payload(payloadBytes, 0x55);
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(extension.size(), payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(0, seq == 1, ssrc, seq, 160u * seq, extension.data(), extension.size(),
                                   Rtp::kTalkerProfile));
    return Bytes(packet.data(), packet.data() + packet.size());
}

// A 20 ms G.711 packet of a third-party sender (no talker extension).
Bytes plainPacket(std::uint32_t ssrc, std::uint16_t seq) {
    const Bytes payload(160, 0x55);
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(0, payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(0, seq == 1, ssrc, seq, 160u * seq, nullptr, 0, 0));
    return Bytes(packet.data(), packet.data() + packet.size());
}

// A packet of talker `ssrc` asking receivers whose affinities hold
// `specializer` to mute it: its alias field is "x", a 0 byte and the
// specializer.
Bytes specializerPacket(std::uint32_t ssrc, std::uint16_t specializer) {
    std::uint8_t field[16];
    std::memset(field, ' ', sizeof(field));
    field[0] = 'x';
    field[1] = 0;
    Wire::storeBe16(field + 2, specializer);
    std::uint8_t out[Rtp::kHeaderExtensionBufferSize] = {};
    const std::size_t n =
        Rtp::writeHeaderExtension(Rtp::kFlagRxMuteSpecializer, 1, Rtp::kXtnAlias, out, field, nullptr, 0, 0);
    const Bytes payload(160, 0x55);
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(n, payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(0, true, ssrc, 1, 160, out, n, Rtp::kTalkerProfile));
    return Bytes(packet.data(), packet.data() + packet.size());
}

// An RTCP source description of `ssrc` whose first item is the CNAME `cname`.
Bytes sdesPacket(std::uint32_t ssrc, const std::string& cname) {
    Bytes sdes = {0x81, 202, 0, 0, 0, 0, 0, 0, 1, static_cast<std::uint8_t>(cname.size())};
    Wire::storeBe32(sdes.data() + 4, ssrc);
    sdes.reserve(sdes.size() + cname.size());
    sdes.insert(sdes.end(), cname.begin(), cname.end());
    while (sdes.size() % 4 != 0) {
        sdes.push_back(0);
    }
    Wire::storeBe16(sdes.data() + 2, static_cast<std::uint16_t>(sdes.size() / 4 - 1));
    return sdes;
}

// The aliases of the talker list reported last.
std::vector<std::string> reportedAliases(const FakeGroupEngine& engine) {
    std::vector<std::string> aliases;
    const auto reports = engine.events.named("onGroupRxSpeakersChanged");
    if (!reports.empty() && !reports.back().json.empty()) {
        const json report = json::parse(reports.back().json);
        for (const json& talker : report["list"]) {
            aliases.push_back(talker["alias"]);
        }
    }
    return aliases;
}

// A speaker without a device: only its source list is looked at.
class ListeningSpeaker : public AudioOutput {
public:
    ListeningSpeaker() {
        setInternalRate(16000);
        setInternalChannels(1);
        setSamplingRate(16000);
        setChannels(1);
    }
    bool startDevice() override { return AudioOutput::start(); }
    void stopDevice() override {}
};

// The stand-in engine with two speakers, output devices 0 and 1.
class SpeakerEngine : public FakeGroupEngine {
public:
    SpeakerEngine() {
        for (ListeningSpeaker* speaker : speakers) {
            speaker->addRef();
        }
    }
    ~SpeakerEngine() override {
        for (ListeningSpeaker* speaker : speakers) {
            speaker->release();
        }
    }
    AudioOutput* createAudioOutput(std::int32_t deviceId) override {
        return deviceId >= 0 && deviceId < 2 ? speakers[deviceId] : nullptr;
    }
    ListeningSpeaker* speakers[2] = {new ListeningSpeaker, new ListeningSpeaker};
};

class GroupReceiveTest : public ::testing::Test {
public:
    void TearDown() override { drop(); }

    void joinConnected(const json& patch = json::object()) {
        group_ = engine_.makeGroup(audioGroup(patch));
        ASSERT_NE(group_, nullptr);
        engine_.run([&] { group_->join(); });
        group_->onPacketReceiverConnected(Group::ckMain);
        engine_.drain();
        engine_.run([&] { group_->onAudioCaptureProvidedInfo(0, 8, 20, 0, 20.0); });
    }
    void drop() {
        engine_.dispose(group_);
        group_ = nullptr;
    }

    void receive(const Bytes& datagram, std::uint64_t kind = Group::ckMain) {
        group_->onPacketReceived(
            kind, RefPtr<ReferencedBuffer>::adopt(engine_.allocatePacketBuffer(datagram.data(), datagram.size())));
        engine_.drain();
    }

    // The own stream's SSRC, from the first packet sent.
    std::uint32_t ownSsrc() {
        engine_.drain();
        for (const Bytes& datagram : engine_.mainConnection()->datagrams()) {
            Rtp::RtpLayout layout;
            if (Rtp::parseRtpLayout(datagram.data(), datagram.size(), layout) && layout.payloadType == 0) {
                return layout.ssrc;
            }
        }
        ADD_FAILURE() << "no audio sent";
        return 0;
    }

    void transmit(int priority) {
        bool begun = false;
        const std::string params = json{{"priority", priority}}.dump();
        engine_.run([&] { begun = group_->beginTxAdvanced(params.c_str(), false); });
        ASSERT_TRUE(begun);
        engine_.run([&] {
            const Bytes frame(160, 0x11);
            group_->onAudioCaptureEncoded(frame.data(), frame.size(), 160, 0);
        });
    }

    // A begin at `priority` without re-begin; whether it went ahead.
    bool beginAt(int priority) {
        bool begun = false;
        const std::string params = json{{"priority", priority}}.dump();
        engine_.run([&] { begun = group_->beginTxAdvanced(params.c_str(), false); });
        return begun;
    }

    // Fires the group's processor expiry timer once.
    void expiryTick() {
        for (const auto& [registrant, interval] : engine_.timers()) {
            if (interval == 250u * 1000000u) {
                registrant->onHighResTimerTick(0, 0);
            }
        }
        engine_.drain();
    }

    testsupport::RecordingLogger log_;
    SpeakerEngine engine_;
    Group* group_ = nullptr;
};

TEST_F(GroupReceiveTest, ATalkerOutranksALocalTransmissionByPriorityOrSsrc) {
    struct Case {
        const char* name;
        bool fdx;
        int theirPriority;
        // 0: the smallest SSRC, 1: the largest.
        int ssrcRank;
        bool usurped;
        int local;
        int remote;
    };
    const std::vector<Case> cases = {
        {"higher priority", false, 6, 0, true, 5, 6},
        {"equal priority, larger SSRC", false, 5, 1, true, 0, 0},
        {"equal priority, smaller SSRC", false, 5, 0, false, 0, 0},
        {"lower priority", false, 4, 1, false, 0, 0},
        {"fdx, equal priority", true, 5, 1, false, 0, 0},
        {"fdx, higher priority", true, 6, 0, true, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.events.clear();
        joinConnected({{"txAudio", {{"fdx", c.fdx}}}});
        transmit(5);
        const std::uint32_t own = ownSsrc();
        ASSERT_TRUE(own != 0 && own != 0xFFFFFFFFu);
        receive(talkerPacket(c.ssrcRank == 0 ? 1u : 0xFFFFFFFFu, 1, static_cast<std::uint8_t>(c.theirPriority), "x"));
        const auto usurped = engine_.events.named("onGroupTxUsurpedByPriority");
        ASSERT_EQ(usurped.size(), c.usurped ? 1u : 0u);
        engine_.run([&] { EXPECT_EQ(group_->isTransmitting(), !c.usurped); });
        if (c.usurped) {
            const json detail = json::parse(usurped[0].json)["groupTxDetail"];
            EXPECT_EQ(detail["status"], -6);
            EXPECT_EQ(detail.value("localPriority", 0), c.local);
            EXPECT_EQ(detail.value("remotePriority", 0), c.remote);
            // The end that follows is an ordinary one: the usurping event
            // just before it is what tells the host its transmission was cut.
            const std::vector<std::string> names = engine_.events.names();
            const auto at = std::find(names.begin(), names.end(), "onGroupTxUsurpedByPriority");
            ASSERT_TRUE(at + 1 < names.end());
            EXPECT_EQ(*(at + 1), "onGroupTxEnded");
            EXPECT_EQ(json::parse(engine_.events.named("onGroupTxEnded").back().json)["groupTxDetail"]["status"], 2);
        }
        drop();
    }
}

// A local begin right after a talker's audio (priority 5) that ended: without
// full duplex the receive side holds the floor for 750 ms against lower and
// equal priorities; with it, only a higher received priority refuses. Past
// the hang time an equal priority begins.
TEST_F(GroupReceiveTest, ReceivedAudioHoldsTheFloorForItsHangTime) {
    struct Case {
        const char* name;
        bool fdx;
        int ownPriority;
        int status;  // 0: begins
        int remote;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"lower priority", false, 4, -6, 5, "non-fdx and tx priority is too low for now"},
        {"equal priority", false, 5, -7, 0, "non-fdx and rx is in hang time"},
        {"higher priority", false, 6, 0, 0, nullptr},
        {"fdx, equal priority", true, 5, 0, 0, nullptr},
        {"fdx, lower priority", true, 4, -6, 5, "tx priority is too low compared to an existing transmitter"},
    };
    const auto talkAndEnd = [&] {
        receive(talkerPacket(77, 1, 5, "x"));
        receive(talkerPacket(77, 2, 5, "x", Rtp::kFlagEnd));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.events.clear();
        joinConnected({{"txAudio", {{"fdx", c.fdx}}}});
        talkAndEnd();
        EXPECT_EQ(beginAt(c.ownPriority), c.status == 0);
        const auto failed = engine_.events.named("onGroupTxFailed");
        ASSERT_EQ(failed.size(), c.status == 0 ? 0u : 1u);
        if (c.status != 0) {
            const json detail = json::parse(failed[0].json)["groupTxDetail"];
            EXPECT_EQ(detail["status"], c.status);
            EXPECT_EQ(detail.value("remotePriority", 0), c.remote);
            const int remaining = detail.value("nonFdxMsHangRemaining", 0);
            if (c.status == -7) {
                EXPECT_GT(remaining, 0);
                EXPECT_LE(remaining, 750);
            } else {
                EXPECT_EQ(remaining, 0);
            }
            EXPECT_TRUE(log_.mentions(c.line));
        }
        drop();
    }
    // The hang time over, an equal priority takes the floor.
    joinConnected();
    talkAndEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(beginAt(5));
}

// A talker that has not announced its end holds the floor, hang time or not:
// one still talking, one whose start notifications came ahead of its audio,
// and a sender without talker extensions (until it is retired). A begin goes
// on past a talker of lower priority (or of equal priority, with full
// duplex); a refusal has no hang time left to wait for. An ignored source
// holds nothing.
TEST_F(GroupReceiveTest, ATalkerThatHasNotEndedHoldsTheFloor) {
    struct Case {
        const char* name;
        bool fdx;
        int ownPriority;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"lower priority", false, 4, true},
        {"equal priority", false, 5, true},
        {"higher priority", false, 6, false},
        {"fdx, equal priority", true, 5, false},
        {"fdx, lower priority", true, 4, true},
    };
    const std::vector<std::pair<const char*, Bytes>> talkers = {
        {"talking", talkerPacket(77, 1, 5, "x")},
        {"announced", talkerPacket(77, 1, 5, "x", Rtp::kFlagStart, 0)},
    };
    constexpr const char* kLine = "failed to begin tx - others are or soon will be active";
    std::size_t lines = 0;
    const auto expectRefusal = [&] {
        const auto failed = engine_.events.named("onGroupTxFailed");
        ASSERT_EQ(failed.size(), 1u);
        const json detail = json::parse(failed[0].json)["groupTxDetail"];
        EXPECT_EQ(detail["status"], -7);
        EXPECT_EQ(detail.value("nonFdxMsHangRemaining", -1), 0);
        EXPECT_FALSE(detail.contains("remotePriority"));
        EXPECT_EQ(log_.count(kLine), ++lines);
    };
    for (const auto& [talker, packet] : talkers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(talker) + ", " + c.name);
            engine_.events.clear();
            joinConnected({{"txAudio", {{"fdx", c.fdx}}}});
            receive(packet);
            EXPECT_EQ(beginAt(c.ownPriority), !c.refused);
            if (c.refused) {
                expectRefusal();
            } else {
                EXPECT_TRUE(engine_.events.named("onGroupTxFailed").empty());
            }
            drop();
        }
    }
    {
        SCOPED_TRACE("without talker extensions");
        engine_.events.clear();
        joinConnected();
        receive(plainPacket(78, 1));
        EXPECT_FALSE(beginAt(0));
        expectRefusal();
        drop();
    }
    {
        SCOPED_TRACE("ignored source");
        engine_.events.clear();
        joinConnected({{"ignoreSources", json::array({{{"alias", "x"}}})}});
        receive(talkerPacket(77, 1, 5, "x"));
        EXPECT_TRUE(beginAt(5));
        drop();
    }
}

TEST_F(GroupReceiveTest, OwnEchoesAreDroppedUnlessLoopbackIsAllowed) {
    for (const bool loopback : {false, true}) {
        joinConnected({{"allowLoopback", loopback}});
        transmit(1);
        receive(talkerPacket(ownSsrc(), 1, 1, "me"));
        engine_.run([&] { EXPECT_EQ(group_->activeInboundCount(), loopback ? 1u : 0u); });
        drop();
    }
}

TEST_F(GroupReceiveTest, TalkersAreReportedOnChangeAndReceptionEndsAfterTheEnd) {
    joinConnected();
    receive(talkerPacket(0x100, 1, 3, "alice", Rtp::kFlagStart));
    receive(talkerPacket(0x100, 2, 3, "alice", Rtp::kFlagStart));
    EXPECT_EQ(engine_.events.named("onGroupRxStarted").size(), 1u);
    auto reports = engine_.events.named("onGroupRxSpeakersChanged");
    ASSERT_EQ(reports.size(), 1u);
    const json list = json::parse(reports[0].json)["list"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["alias"], "alice");
    EXPECT_EQ(list[0]["txPriority"], 3);
    EXPECT_EQ(list[0]["ssrc"], 0x100);

    // A second talker joins the list; the first one's end leaves it.
    const std::uint64_t quietFrom = Utils::monotonicMs();
    receive(talkerPacket(0x200, 1, 1, "bob"));
    receive(talkerPacket(0x100, 3, 3, "alice", Rtp::kFlagEnd));
    reports = engine_.events.named("onGroupRxSpeakersChanged");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(json::parse(reports[1].json)["list"].size(), 2u);
    EXPECT_EQ(json::parse(reports[2].json)["list"][0]["alias"], "bob");
    // The lower talker is left out of the mix while the higher one talks.
    engine_.run([&] {
        EXPECT_TRUE(group_->findInboundProcessor(0x200)->isSilenced());
        EXPECT_FALSE(group_->findInboundProcessor(0x100)->isSilenced());
    });

    // Both go quiet: once idle for the limit of talkers that signal
    // themselves (2 s), the expiry retires them, the list empties and
    // reception ends; a packet of a retired talker revives its processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    expiryTick();
    if (Utils::monotonicMs() - quietFrom < 2000) {  // else a loaded machine let the limit pass
        engine_.run([&] { EXPECT_EQ(group_->activeInboundCount(), 2u); });
        EXPECT_TRUE(engine_.events.named("onGroupRxEnded").empty());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    expiryTick();
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount(), 0u);
        EXPECT_EQ(group_->zombieInboundCount(), 2u);
    });
    EXPECT_EQ(engine_.events.named("onGroupRxEnded").size(), 1u);
    reports = engine_.events.named("onGroupRxSpeakersChanged");
    EXPECT_TRUE(reports.back().json.empty());
    receive(talkerPacket(0x200, 2, 1, "bob"));
    EXPECT_TRUE(log_.mentions("resurrected inbound zombie processor for 512"));
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount(), 1u);
        EXPECT_EQ(group_->zombieInboundCount(), 1u);
    });
}

TEST_F(GroupReceiveTest, ATxStartNotificationAndAnRtcpNameIntroduceATalker) {
    joinConnected({{"inboundAliasGenerationPolicy", 1}});
    receive(sdesPacket(0x300, "carol@host"), Group::ckRtcpPresence);
    EXPECT_TRUE(log_.mentions("rtcp caused cname to change to [carol@host] for ssrc 768"));
    receive(plainPacket(0x300, 1));
    auto reports = engine_.events.named("onGroupRxSpeakersChanged");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(json::parse(reports.back().json)["list"][0]["alias"], "carol@host");

    // A TX-start notification of talker 0x400 (payload type 66, blob
    // extension, payload type 42) stands for its first packet.
    const Bytes extension = talkerExtension(Rtp::kFlagStart, 4, "dave");
    Bytes payload(10);
    Wire::storeBe16(payload.data(), 1);
    Wire::storeBe32(payload.data() + 4, 0x400);
    Wire::storeBe16(payload.data() + 8, 0);
    payload.insert(payload.end(), extension.begin(), extension.end());
    std::uint8_t blob[Rtp::kBlobHeaderLength];
    Rtp::writeBlobHeader(42, engine_.nodeIdBytes(), nullptr, blob);
    RtpPacket packet;
    ASSERT_TRUE(packet.buildSkeleton(Rtp::kBlobHeaderLength, payload.data(), payload.size()));
    ASSERT_TRUE(packet.buildHeader(66, false, 0x401, 9, 9, blob, Rtp::kBlobHeaderLength, Rtp::kBlobProfile));
    receive(Bytes(packet.data(), packet.data() + packet.size()));
    reports = engine_.events.named("onGroupRxSpeakersChanged");
    const json list = json::parse(reports.back().json)["list"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["alias"], "dave");
    EXPECT_EQ(list[1]["ssrc"], 0x400);
    EXPECT_EQ(list[1]["rxFlags"], Rtp::kFlagStart);
}

TEST_F(GroupReceiveTest, RulesGiveTraitsByAliasOrSsrcAndTheGroupsOtherwise) {
    joinConnected();
    receive(talkerPacket(0x500, 1, 1, "loud"));
    receive(talkerPacket(0x600, 1, 1, "soft"));
    engine_.run([&] {
        group_->setRules(R"({"rxAudio":[{"alias":"loud","muted":true},{"ssrc":1536,"leftPerc":30,"rightPerc":40}]})");
        group_->setRxVolume(80, 90);
    });
    bool muted = false;
    int left = 0, right = 0, gain = 0;
    group_->findInboundProcessor(0x500)->getMixTraits(muted, left, right, gain);
    EXPECT_TRUE(muted);
    group_->findInboundProcessor(0x600)->getMixTraits(muted, left, right, gain);
    EXPECT_FALSE(muted);
    EXPECT_EQ(left, 30);
    EXPECT_EQ(right, 40);
    // While the group transmits without full duplex every talker is muted,
    // also one whose rule says otherwise.
    transmit(5);
    group_->findInboundProcessor(0x600)->getMixTraits(muted, left, right, gain);
    EXPECT_TRUE(muted);
    engine_.run([&] { group_->endTx(0); });
    engine_.run([&] { group_->setRules("{}"); });
    group_->findInboundProcessor(0x600)->getMixTraits(muted, left, right, gain);
    EXPECT_FALSE(muted);
    EXPECT_EQ(left, 80);
    EXPECT_EQ(right, 90);

    // A text that is not JSON leaves no rules either, with a warning naming
    // the group and the fault; an empty one clears them quietly.
    const std::string rule = R"({"rxAudio":[{"ssrc":1536,"leftPerc":30}]})";
    for (const std::string& text : {std::string("{\"rxAudio\": [oops"), std::string()}) {
        SCOPED_TRACE(text);
        engine_.run([&] { group_->setRules(rule.c_str()); });
        group_->findInboundProcessor(0x600)->getMixTraits(muted, left, right, gain);
        EXPECT_EQ(left, 30);
        engine_.run([&] { group_->setRules(text.c_str()); });
        group_->findInboundProcessor(0x600)->getMixTraits(muted, left, right, gain);
        EXPECT_EQ(left, 80);
    }
    EXPECT_EQ(log_.count("setGroupRules on group"), 1u);
    EXPECT_TRUE(log_.has(ILogger::kWarning, "Group",
                         "setGroupRules on group '" + group_->id() +
                             "': the rules are not JSON (17 bytes, syntax error at byte offset 13) - the group has "
                             "no rules now"));

    // A receive tag reaches both talkers: their untagged packets are dropped.
    engine_.run([&] { group_->setRxTag(5); });
    receive(talkerPacket(0x500, 2, 1, "loud"));
    receive(talkerPacket(0x600, 2, 1, "soft"));
    engine_.run([&] {
        EXPECT_EQ(group_->findInboundProcessor(0x500)->stats().packetsReceived, 1u);
        EXPECT_EQ(group_->findInboundProcessor(0x600)->stats().packetsReceived, 1u);
    });
}

TEST_F(GroupReceiveTest, ATalkerOnABridgedGroupIsHeardOnItsPeer) {
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(mode == 1 ? "multistream" : "mixed");
        joinConnected();
        Group* peer = engine_.makeGroup(audioGroup(
            {{"id", "peer"},
             {"rx", {{"port", 5006}}},
             {"tx", {{"port", 5006}}},
             {"bridgeTargetOutputDetail",
              {{"mode", mode}, {"mixedStreamTxParams", {{"alias", "Bridge"}, {"priority", 4}}}}}}));
        ASSERT_NE(peer, nullptr);
        engine_.run([&] { peer->join(); });
        peer->onPacketReceiverConnected(Group::ckMain);
        engine_.run([&] { group_->addBridgedGroup(peer); });
        for (std::uint16_t seq = 1; seq <= 10; ++seq) {
            receive(talkerPacket(0x700, seq, 2, "alice", seq == 1 ? Rtp::kFlagStart : 0));
        }
        // Two 100 ms pulls of the speakerless bridge, then the peer's ticks.
        for (int pull = 0; pull < 2; ++pull) {
            for (const auto& [registrant, interval] : engine_.timers()) {
                if (interval == 100u * 1000000u) {
                    engine_.run([&] { registrant->onHighResTimerTick(0, 0); });
                }
            }
        }
        engine_.run([&] {
            for (int i = 0; i < 12; ++i) {
                peer->onTxSmoothingTick();
            }
        });
        std::vector<Bytes> sent;
        for (grouptest::FakeConnection* connection : engine_.connections()) {
            if (connection->owner() == peer) {
                sent = connection->datagrams();
            }
        }
        ASSERT_GE(sent.size(), 8u);
        std::set<std::uint32_t> ssrcs;
        std::set<std::string> aliases;
        for (const Bytes& datagram : sent) {
            Rtp::RtpLayout layout;
            ASSERT_TRUE(Rtp::parseRtpLayout(datagram.data(), datagram.size(), layout));
            ssrcs.insert(layout.ssrc);
            Rtp::ParsedHeaderExtension extension;
            if (Rtp::readHeaderExtension(datagram.data(), datagram.size(), extension) == 1) {
                aliases.insert(std::string(extension.alias, extension.alias + 16));
            }
        }
        EXPECT_EQ(ssrcs.size(), 1u);
        const std::string expected = mode == 1 ? "alice           " : "Bridge          ";
        EXPECT_EQ(aliases, std::set<std::string>{expected});
        engine_.run([&] { group_->clearBridgedGroups(); });
        drop();
        engine_.dispose(peer);
    }
}

TEST_F(GroupReceiveTest, ReconfiguringTheSpeakerMovesTheTalkersBeingHeard) {
    struct Case {
        const char* name;
        int firstOutput;
    };
    for (const Case& c : {Case{"from a speaker", 0}, Case{"from none", -1}}) {
        SCOPED_TRACE(c.name);
        joinConnected({{"audio", {{"enabled", true}, {"outputId", c.firstOutput}}}});
        receive(talkerPacket(0x800, 1, 1, "alice", Rtp::kFlagStart));
        receive(talkerPacket(0x800, 2, 1, "alice"));
        ConfigurationObjects::Group next;
        ASSERT_TRUE(next.deserialize(audioGroup({{"audio", {{"enabled", true}, {"outputId", 1}}},
                                                 {"txAudio", {{"enabled", false}}}})
                                         .c_str()));
        std::int32_t code = 0;
        bool moved = false;
        engine_.run([&] { moved = group_->reconfigure(next, code); });
        ASSERT_TRUE(moved);
        EXPECT_EQ(engine_.speakers[0]->getSourceCount(), 0u);
        EXPECT_EQ(engine_.speakers[1]->getSourceCount(), 1u);
        // The moved talker's audio is queued for the new speaker.
        receive(talkerPacket(0x800, 3, 1, "alice"));
        engine_.run([&] { EXPECT_GT(group_->findInboundProcessor(0x800)->stats().samplesInQueue, 0u); });
        drop();
        EXPECT_EQ(engine_.speakers[1]->getSourceCount(), 0u);
    }
}

// Junk SSRCs take every processor a capped engine allows, yet a real talker
// gets one at once: the slot of the junk SSRC heard least recently. Once the
// junk has gone quiet and been retired, its zombies give up their slots
// first; past their lifetime the housekeeping deletes them.
TEST_F(GroupReceiveTest, AtTheCapATalkerTakesAQuietSlotAndExpiredZombiesFreeTheirs) {
    engine_.mutablePolicy().internals.tuning.maxActiveRtpProcessors = 64;
    joinConnected();
    engine_.freezeClock();
    for (std::uint32_t ssrc = 0x1000; ssrc < 0x1000 + 100; ++ssrc) {
        receive(plainPacket(ssrc, 1));
        engine_.advanceClock(1);
    }
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount(), 64u);
        EXPECT_EQ(group_->findInboundProcessor(0x1000 + 35), nullptr);
        EXPECT_NE(group_->findInboundProcessor(0x1000 + 36), nullptr);
    });
    const auto talker = [&](std::uint32_t ssrc, const char* alias) {
        receive(talkerPacket(ssrc, 1, 3, alias, Rtp::kFlagStart));
        engine_.run([&] { EXPECT_NE(group_->findInboundProcessor(ssrc), nullptr) << alias; });
    };
    talker(0x77, "alice");
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount(), 64u);
        EXPECT_EQ(group_->findInboundProcessor(0x1000 + 36), nullptr);
    });

    // Quiet past the inactivity limits: retired, and a zombie makes room.
    engine_.advanceClock(2100);
    expiryTick();
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount(), 0u);
        EXPECT_EQ(group_->zombieInboundCount(), 64u);
    });
    talker(0x88, "bob");
    engine_.run([&] { EXPECT_EQ(group_->zombieInboundCount(), 63u); });

    // Past the zombie lifetime (15 s) the housekeeping deletes them.
    const std::uint64_t later = engine_.advanceClock(15000);
    engine_.run([&] { group_->performHousekeeping(later); });
    engine_.run([&] { EXPECT_EQ(group_->zombieInboundCount(), 0u); });
    talker(0x99, "carol");
    engine_.run([&] { EXPECT_EQ(group_->activeInboundCount(), 2u); });
    EXPECT_EQ(reportedAliases(engine_), (std::vector<std::string>{"bob", "carol"}));
}

// At the cap a new talker's first packet evicts, in this order: a zombie,
// then talkers heard once, least recently heard first, then the others that
// are not playing (an ended talker). A talker in a transmission is never
// evicted: when everything plays the new SSRC is refused, counted, and the
// line goes out once per 30 s with the count held back.
TEST_F(GroupReceiveTest, AtTheCapANewTalkerEvictsTheQuietestButNeverAPlayingTalker) {
    engine_.mutablePolicy().internals.tuning.maxActiveRtpProcessors = 20;
    joinConnected();
    engine_.freezeClock();
    const auto step = [&] { engine_.advanceClock(10); };
    // Heard in this order: 0xA1 once; 0xB0 twice, then its end; 0xA2 once;
    // 16 talkers in a transmission; 0xD0 once, then retired to a zombie.
    receive(plainPacket(0xA1, 1));
    step();
    receive(talkerPacket(0xB0, 1, 1, "ended", Rtp::kFlagStart));
    receive(talkerPacket(0xB0, 2, 1, "ended", Rtp::kFlagEnd));
    step();
    receive(plainPacket(0xA2, 1));
    step();
    const auto playing = [&](std::uint32_t ssrc) {
        receive(talkerPacket(ssrc, 1, 1, "on", Rtp::kFlagStart));
        receive(talkerPacket(ssrc, 2, 1, "on"));
        step();
    };
    for (std::uint32_t ssrc = 0xC00; ssrc < 0xC00 + 16; ++ssrc) {
        playing(ssrc);
    }
    receive(plainPacket(0xD0, 1));
    engine_.run([&] {
        group_->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(group_->findInboundProcessor(0xD0));
        EXPECT_EQ(group_->activeInboundCount(), 19u);
        EXPECT_EQ(group_->zombieInboundCount(), 1u);
    });
    step();

    struct Case {
        std::uint32_t ssrc;
        std::uint32_t evicted;
    };
    for (const Case& c : {Case{0xE1, 0xD0}, Case{0xE2, 0xA1}, Case{0xE3, 0xA2}, Case{0xE4, 0xB0}}) {
        SCOPED_TRACE(c.evicted);
        playing(c.ssrc);
        engine_.run([&] {
            EXPECT_NE(group_->findInboundProcessor(c.ssrc), nullptr);
            EXPECT_EQ(group_->findInboundProcessor(c.evicted), nullptr);
            EXPECT_EQ(group_->activeInboundCount() + group_->zombieInboundCount(), 20u);
        });
    }
    engine_.run([&] { EXPECT_EQ(group_->zombieInboundCount(), 0u); });

    const std::string refused = "no inbound processor for ssrc";
    for (std::uint32_t ssrc = 0xF00; ssrc < 0xF00 + 5; ++ssrc) {
        receive(plainPacket(ssrc, 1));
    }
    EXPECT_EQ(log_.count(refused), 1u);
    engine_.advanceClock(30000);
    receive(plainPacket(0xF05, 1));
    EXPECT_EQ(log_.count(refused), 2u);
    EXPECT_TRUE(log_.mentions("(4 more suppressed)"));
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount(), 20u);
        EXPECT_EQ(group_->findInboundProcessor(0xF00), nullptr);
        for (std::uint32_t ssrc = 0xC00; ssrc < 0xC00 + 16; ++ssrc) {
            EXPECT_NE(group_->findInboundProcessor(ssrc), nullptr);
        }
        group_->requestHealthReport();
    });
    const json health = json::parse(engine_.events.named("onGroupHealthReport").back().json)["groupHealthReport"];
    EXPECT_EQ(health["inboundRtpProcessorAllocationFailures"], 6u);
}

// A flood of new SSRCs on one group takes every processor of the cap; a new
// talker on another group is still heard at once, with the slot of the
// flood's quietest SSRC. As the second group's talkers come the flooded
// group is taken down to its share (the cap over the two groups), and keeps
// to it however long the flood goes on.
TEST_F(GroupReceiveTest, AFloodOnOneGroupLeavesAnotherGroupItsShare) {
    engine_.mutablePolicy().internals.tuning.maxActiveRtpProcessors = 64;
    joinConnected();
    Group* other = engine_.makeGroup(audioGroup({{"id", "other"},
                                                 {"rx", {{"port", 5008}}},
                                                 {"tx", {{"port", 5008}}},
                                                 {"audio", {{"enabled", true}, {"outputId", 0}}}}));
    ASSERT_NE(other, nullptr);
    engine_.run([&] { other->join(); });
    other->onPacketReceiverConnected(Group::ckMain);
    engine_.drain();
    engine_.freezeClock();
    const auto flood = [&](std::uint32_t first) {
        for (std::uint32_t ssrc = first; ssrc < first + 200; ++ssrc) {
            receive(plainPacket(ssrc, 1));
            engine_.advanceClock(1);
        }
    };
    const auto talkOnOther = [&](std::uint32_t ssrc) {
        const Bytes datagram = talkerPacket(ssrc, 1, 1, "bob", Rtp::kFlagStart);
        other->onPacketReceived(Group::ckMain, RefPtr<ReferencedBuffer>::adopt(
                                                   engine_.allocatePacketBuffer(datagram.data(), datagram.size())));
        engine_.drain();
    };
    flood(0x1000);
    engine_.run([&] { EXPECT_EQ(group_->activeInboundCount(), 64u); });

    talkOnOther(0xB00);
    engine_.run([&] {
        InboundRtpProcessor* bob = other->findInboundProcessor(0xB00);
        ASSERT_NE(bob, nullptr);
        EXPECT_GT(bob->stats().samplesInQueue, 0u);
        EXPECT_EQ(group_->activeInboundCount(), 63u);
    });
    EXPECT_EQ(engine_.speakers[0]->getSourceCount(), 1u);

    for (std::uint32_t ssrc = 0xB01; ssrc < 0xB00 + 32; ++ssrc) {
        talkOnOther(ssrc);
    }
    flood(0x2000);
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount() + group_->zombieInboundCount(), 32u);
        EXPECT_EQ(other->activeInboundCount(), 32u);
        for (std::uint32_t ssrc = 0xB00; ssrc < 0xB00 + 32; ++ssrc) {
            EXPECT_NE(other->findInboundProcessor(ssrc), nullptr);
        }
    });
    EXPECT_TRUE(log_.mentions("took the slot of a quiet talker of another group"));
    engine_.dispose(other);
}

// A burst of new talkers queued together changes the talker list once: one
// list is built and reported for the burst, not one per talker with every
// talker before it (the square of the burst in bytes).
TEST_F(GroupReceiveTest, ABurstOfNewTalkersIsReportedOnceWithTheWholeList) {
    // Above the built-in ceiling: every talker of both bursts gets a processor.
    engine_.mutablePolicy().internals.tuning.maxActiveRtpProcessors = 100000;
    joinConnected();
    for (const std::uint32_t burst : {500u, 1000u}) {
        const std::uint32_t first = burst * 0x10;
        const std::size_t before = engine_.events.named("onGroupRxSpeakersChanged").size();
        testsupport::Gate gate;
        engine_.mainExecutor()->submit("hold", [&] { gate.pass(); });
        ASSERT_TRUE(gate.waitArrived());
        for (std::uint32_t ssrc = first; ssrc < first + burst; ++ssrc) {
            const Bytes datagram = plainPacket(ssrc, 1);
            group_->onPacketReceived(Group::ckMain, RefPtr<ReferencedBuffer>::adopt(engine_.allocatePacketBuffer(
                                                        datagram.data(), datagram.size())));
        }
        gate.open();
        engine_.drain();
        const auto reports = engine_.events.named("onGroupRxSpeakersChanged");
        ASSERT_GT(reports.size(), before);
        std::size_t bytes = 0;
        for (std::size_t i = before; i < reports.size(); ++i) {
            bytes += reports[i].json.size();
        }
        const std::string& last = reports.back().json;
        EXPECT_GE(json::parse(last)["list"].size(), burst);
        EXPECT_EQ(reports.size() - before, 1u) << burst << " talkers";
        EXPECT_EQ(bytes, last.size()) << burst << " talkers";
    }
}

// Processors are retired, and zombies deleted, at most 64 per pass; the
// rest wait for the next pass.
TEST_F(GroupReceiveTest, ProcessorsRetireAndZombiesGoInBoundedBatches) {
    joinConnected();
    engine_.freezeClock();
    for (std::uint32_t ssrc = 0x2000; ssrc < 0x2000 + 150; ++ssrc) {
        receive(plainPacket(ssrc, 1));
    }
    engine_.advanceClock(1000);
    for (const auto& [active, zombies] :
         std::vector<std::pair<std::size_t, std::size_t>>{{86, 64}, {22, 128}, {0, 150}}) {
        expiryTick();
        engine_.run([&] {
            EXPECT_EQ(group_->activeInboundCount(), active);
            EXPECT_EQ(group_->zombieInboundCount(), zombies);
        });
    }
    EXPECT_TRUE(log_.mentions("retired 64 inactive inbound processors, 86 wait for the next check"));
    const std::uint64_t later = engine_.advanceClock(15000);
    for (const std::size_t zombies : {86, 22, 0}) {
        engine_.run([&] {
            group_->performHousekeeping(later);
            EXPECT_EQ(group_->zombieInboundCount(), zombies);
        });
    }
    EXPECT_TRUE(log_.mentions("removed 64 expired zombie inbound processors, 86 wait for the next pass"));
}

// A name learnt from RTCP lasts "rtcpPresenceTimeoutMs" (45 s) after its
// last report: then it leaves the map and its talker loses it.
TEST_F(GroupReceiveTest, RtcpNamesExpireWithoutAFreshReport) {
    joinConnected({{"inboundAliasGenerationPolicy", 1}});
    engine_.freezeClock();
    receive(sdesPacket(0x300, "carol@host"), Group::ckRtcpPresence);
    receive(sdesPacket(0x500, "erin@host"), Group::ckRtcpPresence);
    receive(plainPacket(0x300, 1));
    EXPECT_EQ(reportedAliases(engine_), std::vector<std::string>{"carol@host"});

    const auto housekeeping = [&](std::uint64_t advanceMs, std::size_t names) {
        const std::uint64_t now = engine_.advanceClock(advanceMs);
        engine_.run([&] {
            group_->performHousekeeping(now);
            EXPECT_EQ(group_->rtcpNameCount(), names);
        });
    };
    housekeeping(30000, 2);
    receive(sdesPacket(0x500, "erin@host"), Group::ckRtcpPresence);
    housekeeping(15000, 1);
    // Carol's talker shows its manufactured alias from its next packet on.
    receive(plainPacket(0x300, 2));
    EXPECT_EQ(reportedAliases(engine_), std::vector<std::string>{"SSRC000000000300"});
    housekeeping(30000, 0);
}

// Lines any talker can provoke with every packet go out once per 30 s per
// group and kind; the next one says how many were held back.
TEST(GroupReceiveLogLimits, LinesATalkerProvokesGoOutOncePerIntervalWithTheCountHeldBack) {
    struct Case {
        const char* line;
        Bytes (*packet)(std::uint32_t ssrc);
        const char* group = "{}";
    };
    const Case cases[] = {
        {"received indication of specializer-based RX mute but no specializer is present or indicated",
         [](std::uint32_t ssrc) { return talkerPacket(ssrc, 1, 1, "x", Rtp::kFlagRxMuteSpecializer); }},
        // At 48 kHz stereo, 4000 bytes of G.711 decode to more than the
        // 40000 samples a packet holds; every talker has its own decoder.
        {"payload of 4000 bytes holds 4000 samples, more than the 3333 that fit the output; the rest is dropped",
         [](std::uint32_t ssrc) { return talkerPacket(ssrc, 1, 1, "x", 0, 4000); }},
        {"received specializer of 7 which requires local rx mute",
         [](std::uint32_t ssrc) { return specializerPacket(ssrc, 7); }, R"({"specializerAffinities":[7]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::RecordingLogger log;
        FakeGroupEngine engine(48000, 2);
        Group* group = engine.makeGroup(audioGroup(json::parse(c.group)));
        ASSERT_NE(group, nullptr);
        engine.run([&] { group->join(); });
        group->onPacketReceiverConnected(Group::ckMain);
        engine.freezeClock();
        const auto receive = [&](std::uint32_t ssrc) {
            const Bytes datagram = c.packet(ssrc);
            group->onPacketReceived(Group::ckMain, RefPtr<ReferencedBuffer>::adopt(
                                                       engine.allocatePacketBuffer(datagram.data(), datagram.size())));
            engine.drain();
        };
        for (std::uint32_t ssrc = 1; ssrc <= 100; ++ssrc) {
            receive(ssrc);
        }
        EXPECT_EQ(log.count(c.line), 1u);
        engine.advanceClock(29999);
        receive(101);
        EXPECT_EQ(log.count(c.line), 1u);
        engine.advanceClock(1);
        receive(102);
        EXPECT_EQ(log.count(c.line), 2u);
        EXPECT_EQ(log.count(std::string(c.line) + " (100 more suppressed)"), 1u);
        engine.dispose(group);
    }
}


// Heap bytes the process holds now: the sanitizer's count under ASan or
// TSan, else the C library's.
std::uint64_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A flood of SSRCs meets the built-in ceiling when the policy leaves it at 0:
// from there each new SSRC takes the slot of the one heard least recently, so
// the group holds the newest and refuses none. The line saying so goes out
// once per 30 s with the count held back.
TEST_F(GroupReceiveTest, JunkSsrcsStayWithinTheBuiltInProcessorCeiling) {
    ASSERT_EQ(engine_.policy().internals.tuning.maxActiveRtpProcessors, 0u);
    const std::uint32_t ceiling = ConfigurationObjects::TuningSettings::kBuiltInMaxActiveRtpProcessors;
    joinConnected();
    engine_.freezeClock();
    // One burst: the talker list is reported once for it.
    const std::uint32_t flood = 600;
    const std::uint32_t first = 0x10000;
    testsupport::Gate gate;
    engine_.mainExecutor()->submit("hold", [&] { gate.pass(); });
    ASSERT_TRUE(gate.waitArrived());
    for (std::uint32_t ssrc = first; ssrc < first + flood; ++ssrc) {
        const Bytes datagram = plainPacket(ssrc, 1);
        group_->onPacketReceived(Group::ckMain, RefPtr<ReferencedBuffer>::adopt(
                                                    engine_.allocatePacketBuffer(datagram.data(), datagram.size())));
    }
    gate.open();
    engine_.drain();
    engine_.run([&] {
        EXPECT_EQ(group_->activeInboundCount(), ceiling);
        EXPECT_EQ(group_->findInboundProcessor(first + flood - ceiling - 1), nullptr);
        EXPECT_NE(group_->findInboundProcessor(first + flood - ceiling), nullptr);
    });
    const std::string evicted = "took the slot of a quiet talker";
    EXPECT_EQ(log_.count(evicted), 1u);
    engine_.advanceClock(30000);
    receive(plainPacket(first + flood, 1));
    EXPECT_EQ(log_.count(evicted), 2u);
    EXPECT_TRUE(log_.mentions(std::to_string(flood - ceiling - 1) + " more suppressed"));
    EXPECT_EQ(log_.count("no inbound processor for ssrc"), 0u);

    engine_.run([&] { group_->requestHealthReport(); });
    const json health = json::parse(engine_.events.named("onGroupHealthReport").back().json)["groupHealthReport"];
    EXPECT_EQ(health.value("inboundRtpProcessorAllocationFailures", 0u), 0u);
}

// A talker's processor holds little until audio queues in it: junk SSRCs
// cost a few kB each (the decoder's state, the lines logged about them).
TEST_F(GroupReceiveTest, AProcessorCostsLittleUntilItsQueueFills) {
    engine_.mutablePolicy().internals.tuning.maxActiveRtpProcessors = 100000;
    joinConnected();
    engine_.freezeClock();
    // The pools and the group's own structures reach their working size.
    for (std::uint32_t ssrc = 0x20000; ssrc < 0x20000 + 64; ++ssrc) {
        receive(plainPacket(ssrc, 1));
    }
    engine_.events.clear();
    const std::uint32_t talkers = 300;
    const std::uint64_t before = heapBytesInUse();
    for (std::uint32_t ssrc = 0x30000; ssrc < 0x30000 + talkers; ++ssrc) {
        receive(plainPacket(ssrc, 1));
        // Not the processors' memory: each new talker's report lists them all.
        engine_.events.clear();
    }
    const std::uint64_t after = heapBytesInUse();
    engine_.run([&] { EXPECT_EQ(group_->activeInboundCount(), talkers + 64); });
    const std::uint64_t perProcessor = after > before ? (after - before) / talkers : 0;
    std::printf("heap per receive processor: %llu bytes\n", static_cast<unsigned long long>(perProcessor));
    EXPECT_LT(perProcessor, 16u * 1024u);
}

// A sender flooding faster than "engineMainQ" works pays for it: beyond the
// group's backlog its datagrams are dropped on the reader's thread, counted
// in the health report and logged once.
TEST_F(GroupReceiveTest, AFloodBeyondTheBacklogIsDroppedAndCounted) {
    joinConnected();
    engine_.freezeClock();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(engine_.mainExecutor()->submit("busy", [released] { released.wait(); }));
    const std::uint32_t flood = Group::kMaxRxBacklog + 500;
    for (std::uint16_t seq = 1; seq <= flood; ++seq) {
        const Bytes datagram = plainPacket(0x4000, seq);
        group_->onPacketReceived(Group::ckMain, RefPtr<ReferencedBuffer>::adopt(
                                                    engine_.allocatePacketBuffer(datagram.data(), datagram.size())));
    }
    release.set_value();
    engine_.drain();
    EXPECT_EQ(log_.count("received datagrams wait for processing - dropping the newest"), 1u);
    engine_.run([&] {
        group_->requestHealthReport();
        group_->requestStatsReport();
    });
    const json health = json::parse(engine_.events.named("onGroupHealthReport").back().json)["groupHealthReport"];
    EXPECT_EQ(health["inboundPacketsDroppedBacklog"], 500u);
    const json stats = json::parse(engine_.events.named("onGroupStatsReport").back().json)["groupStats"];
    EXPECT_EQ(stats["rxTraffic"]["packets"], Group::kMaxRxBacklog);

    // Once worked off, the group takes datagrams again.
    receive(plainPacket(0x4000, static_cast<std::uint16_t>(flood + 1)));
    engine_.run([&] { group_->requestStatsReport(); });
    const json later = json::parse(engine_.events.named("onGroupStatsReport").back().json)["groupStats"];
    EXPECT_EQ(later["rxTraffic"]["packets"], Group::kMaxRxBacklog + 1);
}

// Spurts from new sources while the timeline's disk stalls: the group saves
// them as talkers heard from the network, so the backlog stops at its bound
// whatever their rate; the group's own transmission is saved beside them.
TEST_F(GroupReceiveTest, SpurtsFromNewSourcesWaitInABoundedBacklogOfSaves) {
    testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    TaskExecutor slowIo;
    slowIo.setName("slowIo");
    slowIo.start();
    PendingEventSaves pending(16);
    engine_.timeline = RefPtr<Timeline>(new Timeline("talk", "talk"));
    TimelineSettings settings;
    settings.executor = &slowIo;
    settings.pendingSaves = &pending;
    settings.storageDirectory = folder.file("talk");
    settings.signingKey = testsupport::testSigningKey();
    engine_.timeline->configure(std::move(settings));
    joinConnected({{"timeline", {{"enabled", true}}}});

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(slowIo.submit("stall", [released] { released.wait(); }));
    // Below the transmission's priority: the spurts do not take its floor.
    transmit(1);
    for (std::uint32_t ssrc = 0x5000; ssrc < 0x5000 + 100; ++ssrc) {
        receive(talkerPacket(ssrc, 1, 0, "spurt", Rtp::kFlagStart));
        receive(talkerPacket(ssrc, 2, 0, "spurt", Rtp::kFlagEnd));
    }
    EXPECT_EQ(pending.size(), 16u);
    engine_.run([&] { group_->endTx(0); });
    EXPECT_EQ(pending.size(), 17u);

    release.set_value();
    ASSERT_TRUE(testsupport::waitUntil([&] { return slowIo.isIdle(); }));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("talk"))) {
        files += entry.path().extension() == ".wav" ? 1 : 0;
    }
    EXPECT_EQ(files, 16u + 1);
    drop();
    engine_.timeline.reset();
    slowIo.stop();
}

}  // namespace
