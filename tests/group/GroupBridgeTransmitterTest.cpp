// The transmitters of bridged audio: the frame output (RTP state, held
// extensions, the PCM ring), the multistream transmitters that re-send each
// bridged talker with its extensions, the mixed stream with its synthetic
// extension, and stale transmitters.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/RecordingLogger.h"
#include "group/GroupTestSupport.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/WireBytes.h"

namespace {

using grouptest::Bytes;
using grouptest::FakeGroupEngine;
using nlohmann::json;

// A G.711 group at the engine's internal 8 kHz mono, 20 ms frames.
std::string bridged(int mode, const json& patch = json::object()) {
    json record = {
        {"type", 1},
        {"id", "target"},
        {"rx", {{"address", "127.0.0.1"}, {"port", 7200}}},
        {"tx", {{"address", "127.0.0.1"}, {"port", 7200}}},
        {"timeline", {{"enabled", false}}},
        {"audio", {{"outputId", -1}}},
        {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
        {"bridgeTargetOutputDetail",
         {{"mode", mode}, {"mixedStreamTxParams", {{"alias", "Bridge"}, {"priority", 4}, {"flags", 0x0100}}}}},
    };
    // A merge patch works key by key through nested objects, so a test that patches only txAudio's
    // header bursts keeps encoder 1 and the 20 ms framing.
    record.merge_patch(patch);
    return record.dump();
}

class GroupBridgeTransmitterTest : public ::testing::Test {
protected:
    GroupBridgeTransmitterTest() : engine_(8000, 1) {}

    void TearDown() override { engine_.dispose(group_); }

    void joinConnected(int mode, const json& patch = json::object()) {
        group_ = engine_.makeGroup(bridged(mode, patch));
        ASSERT_NE(group_, nullptr);
        engine_.run([&] { group_->join(); });
        // Joining only makes the connection; this report is what marks it as connected. The drain
        // lets the report be handled before the test queues audio.
        group_->onPacketReceiverConnected(Group::ckMain);
        engine_.drain();
    }

    // The caller receives a reference to the buffer, and queue gives it up after handing the
    // buffer over.
    ReferencedBuffer* pcm(std::size_t samples, std::int16_t value) {
        std::vector<std::int16_t> block(samples, value);
        return engine_.allocateAudioBuffer(block.data(), block.size());
    }

    ReferencedBuffer* extension(std::uint16_t flags) {
        std::uint8_t bytes[Rtp::kHeaderExtensionBufferSize] = {};
        std::uint8_t alias[16];
        std::fill(alias, alias + 16, 'T');
        // Only the length actually written goes into the packet buffer, not the whole scratch
        // array.
        const std::size_t length = Rtp::writeHeaderExtension(flags, 2, Rtp::kXtnAlias, bytes, alias, nullptr, 0, 0);
        return engine_.allocatePacketBuffer(bytes, length);
    }

    // Either buffer may be null: an extension can arrive without audio and audio without an
    // extension. The test's own references are released once the group has been handed the
    // buffers, so the group must hold its own for whatever it keeps.
    void queue(std::uint32_t ssrc, ReferencedBuffer* ext, ReferencedBuffer* audio) {
        engine_.run([&] { group_->queueToTransmitter(ssrc, ext, audio); });
        if (ext != nullptr) {
            ext->release();
        }
        if (audio != nullptr) {
            audio->release();
        }
    }

    void ticks(int count) {
        // All ticks run back to back in one task, so fifty of them stand for a second of sending
        // without waiting a second.
        engine_.run([&] {
            for (int i = 0; i < count; ++i) {
                group_->onTxSmoothingTick();
            }
        });
    }

    // Draining first lets pending sends reach the connection. The list holds everything sent since
    // the connection was made, not just what is new since the last call.
    std::vector<Bytes> sent() {
        engine_.drain();
        return engine_.mainConnection()->datagrams();
    }

    testsupport::RecordingLogger log_;
    FakeGroupEngine engine_;
    Group* group_ = nullptr;
};

TEST_F(GroupBridgeTransmitterTest, FrameOutputAdvancesTheStateAndTheRingKeepsTheNewestSecond) {
    joinConnected(1);
    GroupTransmitter transmitter;
    transmitter.ssrc = 77;
    transmitter.sequence = 100;
    transmitter.timestamp = 1000;
    transmitter.marker = 1;
    const Bytes payload(160, 0xAA);
    engine_.run([&] {
        // Starts as true so that the check proves the call clears it when no extension is given.
        bool used = true;
        EXPECT_TRUE(group_->sendTransmitterFrame(transmitter, nullptr, payload.data(), payload.size(), 160, used));
        EXPECT_FALSE(used);
        EXPECT_TRUE(group_->sendTransmitterFrame(transmitter, nullptr, payload.data(), payload.size(), 160, used));
    });
    std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 2u);
    Rtp::RtpLayout a, b;
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[0].data(), datagrams[0].size(), a));
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[1].data(), datagrams[1].size(), b));
    EXPECT_TRUE(a.marker);
    EXPECT_FALSE(b.marker);
    EXPECT_EQ(a.sequence, 100);
    EXPECT_EQ(b.timestamp, 1160u);
    // Two frames of 160 samples move the sequence from 100 to 102 and the timestamp from 1000 to
    // 1320. The state always holds the values for the next frame, so the second packet carries 101
    // and 1160.
    EXPECT_EQ(transmitter.sequence, 102);
    EXPECT_EQ(transmitter.timestamp, 1320u);

    // Writing 1000 samples into a ring of 7500 keeps 8000: the oldest 500 go.
    transmitter.ring = std::make_unique<SafeRingBuffer>();
    std::vector<std::int16_t> older(7500), newer(1000);
    for (std::size_t i = 0; i < older.size(); ++i) {
        // Each sample holds its own index, so the first one read back tells how many were dropped:
        // 7500 + 1000 - 8000 = 500. The newer block is all -1, a value the older one does not
        // contain.
        older[i] = static_cast<std::int16_t>(i);
    }
    std::fill(newer.begin(), newer.end(), -1);
    engine_.run([&] {
        group_->writeTransmitterPcm(transmitter, older.data(), older.size());
        group_->writeTransmitterPcm(transmitter, newer.data(), newer.size());
    });
    // The ring is its own lock, held here across both the count and the read.
    std::lock_guard<SafeRingBuffer> lock(*transmitter.ring);
    EXPECT_EQ(transmitter.ring->count(), 8000u);
    std::int16_t first = 0;
    ASSERT_TRUE(transmitter.ring->read(&first, 1));
    EXPECT_EQ(first, 500);
}

TEST_F(GroupBridgeTransmitterTest, AMultistreamTalkerIsReSentWithItsExtensionsAndEnds) {
    joinConnected(1, {{"txAudio", {{"initialHeaderBurst", 2}, {"trailingHeaderBurst", 2}}}});
    // A talker starts: its start extension, then one second of audio in
    // 100 ms blocks.
    queue(555, extension(Rtp::kFlagStart), nullptr);
    // Ten blocks of 800 samples are 8000, exactly what the transmitter's ring holds, so nothing is
    // pushed out. They divide into 50 frames of 160.
    for (int i = 0; i < 10; ++i) {
        queue(555, nullptr, pcm(800, 1000));
    }
    EXPECT_EQ(engine_.timers().size(), 1u) << "the transmitter uses the smoothing timer";
    ticks(50);
    std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 50u) << "one 20 ms frame per tick for a second of audio";
    Rtp::RtpLayout first;
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[0].data(), datagrams[0].size(), first));
    EXPECT_TRUE(first.marker);
    EXPECT_EQ(first.payloadType, 0);
    Rtp::ParsedHeaderExtension talker;
    ASSERT_EQ(Rtp::readHeaderExtension(datagrams[0].data(), datagrams[0].size(), talker), 1);
    // The start extension came without audio, so the transmitter must have held it until the first
    // frame. Only the start bit is compared, which leaves other flags free.
    EXPECT_EQ(talker.flags & Rtp::kFlagStart, Rtp::kFlagStart);
    EXPECT_EQ(std::string(talker.alias, talker.alias + 16), std::string(16, 'T'));
    for (std::size_t i = 1; i < datagrams.size(); ++i) {
        Rtp::RtpLayout layout;
        ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[i].data(), datagrams[i].size(), layout));
        EXPECT_EQ(layout.ssrc, first.ssrc);
        // Compared with the first packet because the starting values are not known in advance. The
        // cast follows the 16-bit wrap: after 65535 comes 0.
        EXPECT_EQ(layout.sequence, static_cast<std::uint16_t>(first.sequence + i));
        EXPECT_EQ(layout.timestamp, first.timestamp + 160u * static_cast<std::uint32_t>(i));
        EXPECT_EQ(layout.payloadLength, 160u);
    }

    // The talker falls silent: after at least 500 ms the transmitter sends
    // end extensions without audio and is finished.
    engine_.run([&] { group_->performHousekeeping(Utils::monotonicMs()); });
    // Silence is measured on the real clock, so the test has to wait a little beyond the 500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(520));
    ticks(2);
    datagrams = sent();
    ASSERT_GE(datagrams.size(), 52u);
    int ends = 0;
    // Starts after the 50 audio packets, so only those sent in the silence are searched. The two
    // ends expected match the trailingHeaderBurst of 2.
    for (std::size_t i = 50; i < datagrams.size(); ++i) {
        Rtp::ParsedHeaderExtension extension;
        if (Rtp::readHeaderExtension(datagrams[i].data(), datagrams[i].size(), extension) == 1 &&
            (extension.flags & Rtp::kFlagEnd) != 0) {
            ++ends;
        }
    }
    EXPECT_EQ(ends, 2);
    // An ended transmitter goes 2 s after its last activity.
    engine_.run([&] { group_->performHousekeeping(Utils::monotonicMs() + 2001); });
    engine_.run([&] { EXPECT_EQ(group_->multistreamTransmitterCount(), 0u); });
    // The log names the talker's ssrc, the one audio was queued under.
    EXPECT_TRUE(log_.mentions("removing stale transmitter for ssrc 555"));
    // With its last transmitter gone, the group must also give up the smoothing timer.
    EXPECT_TRUE(engine_.timers().empty());
}

TEST_F(GroupBridgeTransmitterTest, MixedTalkersBecomeOneStreamWithTheSyntheticExtension) {
    joinConnected(2, {{"txAudio", {{"extensionSendInterval", 3}}}});
    // Each talker gets 3200 samples, enough for 20 frames, so neither runs dry during the 12
    // ticks.
    for (int i = 0; i < 4; ++i) {
        queue(1, nullptr, pcm(800, 1000));
        queue(2, nullptr, pcm(800, 30000));
    }
    ticks(12);
    const std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 12u);
    std::vector<int> withExtension;
    std::uint32_t ssrc = 0;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        Rtp::RtpLayout layout;
        ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[i].data(), datagrams[i].size(), layout));
        // The first packet sets the ssrc that the rest must share.
        ssrc = i == 0 ? layout.ssrc : ssrc;
        EXPECT_EQ(layout.ssrc, ssrc) << "one stream";
        Rtp::ParsedHeaderExtension extension;
        if (Rtp::readHeaderExtension(datagrams[i].data(), datagrams[i].size(), extension) == 1) {
            withExtension.push_back(static_cast<int>(i));
            EXPECT_EQ(extension.priority, 4);
            EXPECT_EQ(extension.flags, 0x0100);
            // Only the first six characters are compared, as the alias field is wider than the
            // configured name.
            EXPECT_EQ(std::string(extension.alias, extension.alias + 6), "Bridge");
        }
        // 1000 + 30000 saturates: every u-law byte codes the top level.
        const std::uint8_t* payload = datagrams[i].data() + layout.headerLength;
        // Both talkers hold a constant level, so a frame mixed from both throughout begins and
        // ends with the same byte. If one talker dropped out partway, the two would differ.
        EXPECT_EQ(payload[0], payload[layout.payloadLength - 1]);
    }
    // On the first packet, then after every three without it.
    EXPECT_EQ(withExtension, (std::vector<int>{0, 4, 8}));
}

}  // namespace
