// The transmit path of an audio group fed with encoded frames: begin and
// its refusals, the start blobs, the RTP cadence and talker extensions read
// back by tshark, the trailing end packets, encryption opened by
// python3-cryptography, smoothing, rangers, RTP renewal and the limits of a
// transmission.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/IEncoder.h"
#include "crypto/KeyDerivation.h"
#include "foundation/Clock.h"
#include "foundation/Encoding.h"
#include "foundation/RecordingLogger.h"
#include "group/GroupTestSupport.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/RtpPayloadManager.h"
#include "group/WireBytes.h"
#include "support/PcapFile.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

namespace {

using grouptest::audioGroup;
using grouptest::Bytes;
using grouptest::FakeGroupEngine;
using nlohmann::json;

// The capture and the tshark command in dissect must agree on this port, since tshark is told to
// decode it as RTP. It matches the port in audioGroup.
constexpr std::uint16_t kPort = 5004;

// One encoded 20 ms G.711 frame (160 samples at 8 kHz).
Bytes frame(std::uint8_t fill) {
    // At 8 kHz, 20 ms is 8000 * 0.02 = 160 samples, and G.711 codes each sample in one byte, so
    // the count of bytes equals the count of samples that sendFrames reports.
    return Bytes(160, fill);
}

class GroupTransmitTest : public ::testing::Test {
public:
    // A test may leave group_ null, either by never filling it or by resetting it after its own
    // dispose, so dispose is also called here with a null pointer.
    void TearDown() override {
        engine_.dispose(group_);
        group_ = nullptr;
    }

    // Creates the group, joins it and lets its connection report connected;
    // with `captureInfo`, a microphone's 20 ms G.711 encoder reports itself.
    void joinConnected(const json& patch = json::object(), bool captureInfo = true) {
        // This overwrites group_ without disposing the group it held. A test that joins a second
        // time must dispose the first group itself, or TearDown can no longer reach it.
        group_ = engine_.makeGroup(audioGroup(patch));
        ASSERT_NE(group_, nullptr) << logText();
        engine_.run([&] { group_->join(); });
        // The connection's report is delivered by hand and outside run, so drain follows it to let
        // queued work finish before isConnected is checked.
        group_->onPacketReceiverConnected(Group::ckMain);
        engine_.drain();
        engine_.run([&] {
            ASSERT_TRUE(group_->isConnected());
            // The MELPe test passes false, because it reports the values of a real encoder instead
            // of these fixed ones.
            if (captureInfo) {
                // In order: payload type 0, 8 timestamp units per millisecond, 20 ms framing, no
                // block count and 20.0 ms per packet. One packet therefore stands for 20 * 8 = 160
                // timestamp units.
                group_->onAudioCaptureProvidedInfo(0, 8, 20, 0, 20.0);
            }
        });
    }

    // The lambda writes the result by reference and reads params, so this relies on run returning
    // only after the lambda has executed.
    bool begin(const std::string& params, bool reBegin = false) {
        bool result = false;
        engine_.run([&] { result = group_->beginTxAdvanced(params.c_str(), reBegin); });
        return result;
    }

    // All frames go in back to back within one run, without waiting 20 ms between them. Timestamps
    // expected inside a transmission therefore follow the 160 samples passed with each frame, not
    // the time that passed.
    void sendFrames(int count, std::uint8_t fill = 0x55) {
        engine_.run([&] {
            const Bytes bytes = frame(fill);
            for (int i = 0; i < count; ++i) {
                group_->onAudioCaptureEncoded(bytes.data(), bytes.size(), 160, 0);
            }
        });
    }

    // The list is cumulative: it holds what the connection has recorded so far, not just what is
    // new since the last call. Tests that call this repeatedly must offset their indexes and
    // counts by the earlier datagrams. Draining first lets pending sends arrive.
    std::vector<Bytes> sent() {
        engine_.drain();
        return engine_.mainConnection() != nullptr ? engine_.mainConnection()->datagrams() : std::vector<Bytes>{};
    }

    // The statuses of the onGroupTxFailed events so far.
    std::vector<int> failedStatuses() {
        // Events count from the last clear, so a test that expects exactly one status has to clear
        // engine_.events before the begin it checks.
        std::vector<int> statuses;
        for (const auto& event : engine_.events.named("onGroupTxFailed")) {
            statuses.push_back(json::parse(event.json)["groupTxDetail"]["status"].get<int>());
        }
        return statuses;
    }

    // The log so far, for failure messages.
    std::string logText() const {
        std::string text;
        for (const auto& line : log_.lines()) {
            text += line.tag + ": " + line.message + "\n";
        }
        return text;
    }

    // Declared before engine_, so it is constructed first and destroyed last, and remains in place
    // while the engine is torn down.
    testsupport::RecordingLogger log_;
    FakeGroupEngine engine_;
    // A plain handle from makeGroup. It is given back through engine_.dispose and is not deleted
    // here.
    Group* group_ = nullptr;
};

// tshark's fields of every datagram, split at '|'.
std::vector<std::vector<std::string>> dissect(const std::vector<Bytes>& datagrams, const std::string& folder) {
    // The capture stays in the caller's folder under this name, because the cadence test runs
    // tshark on the same file a second time. The folder must outlive both runs.
    const std::string pcap = folder + "/tx.pcap";
    testsupport::writePcap(pcap, datagrams, kPort);
    // The order of the -e options fixes the column indexes used by the tests: 0 payload type, 1
    // marker, 2 sequence, 3 timestamp, 4 SSRC, 5 extension profile, 6 extension length, 7
    // extension data, 8 payload. The -d option is needed because nothing in the capture announces
    // the stream as RTP.
    const std::string command =
        "tshark -r " + pcap + " -d udp.port==" + std::to_string(kPort) +
        ",rtp -T fields -E separator='|' -E aggregator=';' -e rtp.p_type -e rtp.marker -e rtp.seq -e rtp.timestamp"
        " -e rtp.ssrc -e rtp.ext.profile -e rtp.ext.len -e rtp.hdr_ext -e rtp.payload 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : testsupport::commandLines(command)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '|')) {
            fields.push_back(field);
        }
        // getline yields no field after a final separator, so a packet without payload gives only
        // eight fields. Padding to nine makes row[8] an empty string instead of an access past the
        // end.
        fields.resize(9);
        rows.push_back(fields);
    }
    return rows;
}

bool haveTshark() {
    return std::filesystem::exists("/usr/bin/tshark");
}

// The expected 50 datagrams fall into fixed index ranges that the loops below rely on: 0 to 4 are
// start blobs, 5 to 44 audio and 45 to 49 end packets.
TEST_F(GroupTransmitTest, ATransmissionIsStartBlobsThenAudioWithTheExtensionCadenceThenEndPackets) {
    if (!haveTshark()) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    joinConnected();
    ASSERT_TRUE(begin(R"({"priority":3,"alias":"Alice","flags":3})"));
    sendFrames(40);
    engine_.run([&] { group_->endTx(2); });
    const std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 5u + 40u + 5u);

    const testsupport::ScopedTempDir folder;
    const auto rows = dissect(datagrams, folder.path());
    ASSERT_EQ(rows.size(), datagrams.size());

    // Five TX-begin notifications: blobs on payload type 66 with the blob
    // extension, carrying {1, n + 6, SSRC, 0} and the start extension.
    Rtp::RtpLayout first;
    // The first audio packet supplies the SSRC that the blobs must announce in their payload. The
    // blobs' own RTP header cannot supply it, as they travel as a separate stream.
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[5].data(), datagrams[5].size(), first));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][0], "66");
        EXPECT_EQ(rows[i][5], "0x0779");
        EXPECT_EQ(rows[i][6], "9");
        const Bytes payload = grouptest::fromHex(rows[i][8]);
        // Ten fixed bytes are followed by n = 20 bytes of talker data. The length field checked
        // below is 20 + 6 = 26, which is the 30 payload bytes without the 4 bytes of the type and
        // length fields themselves.
        ASSERT_EQ(payload.size(), 10u + 20u);
        EXPECT_EQ(Wire::loadBe16(payload.data()), 1);
        EXPECT_EQ(Wire::loadBe16(payload.data() + 2), 26);
        EXPECT_EQ(Wire::loadBe32(payload.data() + 4), first.ssrc);
        // Worked out, 0x0003 loses the end bit 0x0002 and gains the start bit 0x0040, giving
        // 0x0041. The same begin shows up as 0x0001 on the audio packets and as 0x0003 on the end
        // packets.
        EXPECT_EQ(Wire::loadBe16(payload.data() + 8), 0);
        // flags 3 without the end flag, with the start flag; priority 3; alias.
        EXPECT_EQ(Wire::loadBe16(payload.data() + 10), 0x0041);
        EXPECT_EQ(payload[12], 3);
        EXPECT_EQ(payload[13], Rtp::kXtnAlias);
    }

    // The starting sequence and timestamp are taken from the stream, not assumed, and everything
    // after is checked relative to them.
    const std::uint32_t firstSeq = static_cast<std::uint32_t>(std::stoul(rows[5][2]));
    const std::uint32_t firstTs = static_cast<std::uint32_t>(std::stoul(rows[5][3]));
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const auto& row = rows[5 + i];
        EXPECT_EQ(row[0], "0");
        EXPECT_EQ(row[1], i == 0 ? "1" : "0");
        // The mask follows the 16-bit wrap of RTP sequence numbers: from a first sequence of
        // 65530, packet 6 is expected to carry 0. The timestamp check masks to 32 bits for the
        // same reason.
        EXPECT_EQ(std::stoul(row[2]), (firstSeq + i) & 0xFFFF);
        EXPECT_EQ(std::stoul(row[3]), (firstTs + 160u * i) & 0xFFFFFFFFu);
        // The extension rides on packets 0 to 4 and then on every tenth: i = 14, 24 and 34, where
        // i + 1 ends in 5. That makes 8 of the 40 packets.
        const bool carries = i < 5 || (i + 1) % 10 == 5;
        EXPECT_EQ(row[5], carries ? "0x0778" : "");
        if (carries) {
            // Extension length counts 32-bit words, so 5 means 20 bytes, the same size as the
            // talker data in the start blobs.
            EXPECT_EQ(row[6], "5");
            // Ten characters are the 0x prefix and the first four bytes: flags 0x0001, priority 3
            // and the type byte of the first entry. Neither the start bit nor the end bit is set
            // on audio.
            EXPECT_EQ(row[7].substr(0, 10), "0x00010301");
        }
        EXPECT_EQ(grouptest::fromHex(row[8]), frame(0x55));
    }
    // The end flag on five packets without audio, the timestamp unchanged.
    for (int j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        const auto& row = rows[45 + j];
        // End packets continue the audio's numbering, so a receiver sees them as part of the same
        // stream. Their timestamp stays at firstTs + 6400, the position just after the last of the
        // 40 frames.
        EXPECT_EQ(std::stoul(row[2]), (firstSeq + 40 + j) & 0xFFFF);
        EXPECT_EQ(std::stoul(row[3]), (firstTs + 160u * 40) & 0xFFFFFFFFu);
        EXPECT_EQ(row[7].substr(0, 10), "0x00030301");
        EXPECT_EQ(row[8], "");
    }

    // tshark's stream analysis of the audio: no loss, no sequence errors. (The
    // begin notifications, blobs without RTP state, form a stream of their
    // own.)
    const std::string command = "tshark -r " + folder.path() + "/tx.pcap -q -d udp.port==" + std::to_string(kPort) +
                                ",rtp -z rtp,streams 2>/dev/null";
    // Without this flag the test would pass if tshark listed no stream for the audio SSRC, since
    // the loop would then check nothing.
    bool found = false;
    char ssrc[16];
    // The text must match the way tshark prints an SSRC in its stream table: 0x and eight
    // uppercase hex digits.
    std::snprintf(ssrc, sizeof(ssrc), "0x%08X", first.ssrc);
    const auto streams = testsupport::commandLines(command);
    for (const std::string& line : streams) {
        if (line.find(ssrc) == std::string::npos) {
            continue;
        }
        found = true;
        // 45 is the 40 audio packets plus the 5 end packets, which share the SSRC. The start blobs
        // are not counted here.
        EXPECT_NE(line.find(" 45 "), std::string::npos) << line;
        EXPECT_NE(line.find("0 (0.0%)"), std::string::npos) << line;
        // tshark puts an X in the last column of a stream in which it found a problem.
        EXPECT_EQ(line.find(" X"), std::string::npos) << line;
    }
    EXPECT_TRUE(found);

    const auto names = engine_.events.names();
    EXPECT_EQ(engine_.events.named("onGroupTxStarted").size(), 1u);
    // The status of the ended event is the reason that was handed to endTx.
    EXPECT_EQ(json::parse(engine_.events.named("onGroupTxEnded")[0].json)["groupTxDetail"]["status"], 2);
}

TEST_F(GroupTransmitTest, ASubchannelTagPutsTheExtensionOnEveryPacketAndNoHdrExtOnNone) {
    joinConnected();
    ASSERT_TRUE(begin(R"({"priority":1,"subchannelTag":9})"));
    // Twelve frames are enough to tell the two behaviours apart: by the normal cadence, audio
    // packets 5 to 11 would carry no extension.
    sendFrames(12);
    engine_.run([&] { group_->endTx(2); });
    std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 5u + 12u + 5u);
    // The start notifications carry it in their talker data (after the
    // notification's 10 fixed bytes), their own extension being the blob's.
    for (std::size_t i = 0; i < 5; ++i) {
        Rtp::RtpLayout layout;
        ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[i].data(), datagrams[i].size(), layout));
        // The six bytes of talker data are two of flags, one of priority, one of entry type and
        // two of the tag. There is no alias, so the tag is the first entry.
        ASSERT_EQ(layout.payloadLength, 10u + 6u) << i;
        const std::uint8_t* talker = datagrams[i].data() + layout.headerLength + 10;
        EXPECT_EQ(Wire::loadBe16(talker), Rtp::kFlagStart) << i;
        EXPECT_EQ(talker[3], Rtp::kXtnSubchannelTag) << i;
        EXPECT_EQ(Wire::loadBe16(talker + 4), 9) << i;
    }
    // The range covers the 12 audio packets and the 5 end packets, so the tag must be on both
    // kinds.
    for (std::size_t i = 5; i < 22; ++i) {
        Rtp::ParsedHeaderExtension extension;
        EXPECT_EQ(Rtp::readHeaderExtension(datagrams[i].data(), datagrams[i].size(), extension), 1) << i;
        EXPECT_EQ(extension.subchannelTag, 9);
    }
    // The first group has to go before joinConnected replaces the pointer to it.
    engine_.dispose(group_);

    // This time alias and tag are both given, and noHdrExt still has to win over them.
    joinConnected({{"txAudio", {{"noHdrExt", true}}}});
    ASSERT_TRUE(begin(R"({"priority":1,"alias":"Bob","subchannelTag":9})"));
    sendFrames(12);
    engine_.run([&] { group_->endTx(2); });
    datagrams = sent();
    ASSERT_EQ(datagrams.size(), 12u) << "no start blobs, no trailing packets";
    for (const Bytes& datagram : datagrams) {
        Rtp::RtpLayout layout;
        ASSERT_TRUE(Rtp::parseRtpLayout(datagram.data(), datagram.size(), layout));
        EXPECT_FALSE(layout.hasExtension);
    }
}

// Begin refusals in their check order, with their texts.
TEST_F(GroupTransmitTest, RefusedBeginsReportTheirStatus) {
    // One refused begin: arrange prepares the group and the engine, params and reBegin go to
    // begin, and status and line are the expected event status and log text. Several cases share a
    // status, -5 or -8, so the text tells which check refused.
    struct Case {
        const char* name;
        std::function<void(GroupTransmitTest&)> arrange;
        std::string params;
        bool reBegin;
        int status;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"rebegin", [](GroupTransmitTest& t) { t.joinConnected(); }, "{}", true, -13,
         "failed to rebegin tx - not already transmitting"},
        {"json", [](GroupTransmitTest& t) { t.joinConnected(); }, "{", false, -5,
         "failed to begin tx - invalid json data"},
        {"specializer", [](GroupTransmitTest& t) { t.joinConnected(); },
         R"({"alias":"a","receiverRxMuteForAliasSpecializer":true})", false, -5,
         "failed to begin tx - parameters require rx mute alias specializer but no specializer is present"},
        {"alias", [](GroupTransmitTest& t) { t.joinConnected(); },
         R"({"aliasSpecializer":7,"receiverRxMuteForAliasSpecializer":true})", false, -5,
         "failed to begin tx - parameters require rx mute alias specializer but no alias is present"},
        {"microphone",
         [](GroupTransmitTest& t) {
             // Availability is switched off before the group is made. The loop turns it back on
             // ahead of the next case.
             t.engine_.microphoneAvailable = false;
             t.joinConnected();
         },
         "{}", false, -8, "failed to begin tx - cannot subscribe to microphone"},
        {"file", [](GroupTransmitTest& t) {
             t.engine_.fileInputAvailable = false;
             t.joinConnected();
         },
         R"({"audioUri":{"uri":"file:///x.wav"}})", false, -8, "failed to begin tx - cannot subscribe to audio uri"},
        // A listen-only group sends neither its microphone nor a file.
        {"listen-only microphone",
         [](GroupTransmitTest& t) { t.joinConnected({{"txAudio", {{"enabled", false}}}}); }, "{}", false, -8,
         "failed to begin tx - the group has no transmit audio"},
        {"listen-only file",
         [](GroupTransmitTest& t) { t.joinConnected({{"txAudio", {{"enabled", false}}}}); },
         R"({"audioUri":{"uri":"file:///x.wav"}})", false, -8, "failed to begin tx - the group has no transmit audio"},
        {"joined",
         [](GroupTransmitTest& t) { t.group_ = t.engine_.makeGroup(audioGroup()); }, "{}", false, -2,
         "failed to begin tx - not joined/connected"},
        {"connected",
         [](GroupTransmitTest& t) {
             // The group is joined here, but no connection report follows, which is what separates
             // this case (-3) from the one before it (-2).
             t.group_ = t.engine_.makeGroup(audioGroup());
             t.engine_.run([&] { t.group_->join(); });
         },
         "{}", false, -3, "failed to begin tx - not joined/connected"},
        {"subscription",
         [](GroupTransmitTest& t) {
             t.engine_.subscribeSucceeds = false;
             t.joinConnected();
         },
         "{}", false, -8, "failed to begin tx - cannot subscribe to microphone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is shared by all cases and arrange may switch one of these off, so each case
        // starts with all three on.
        engine_.microphoneAvailable = true;
        engine_.fileInputAvailable = true;
        engine_.subscribeSucceeds = true;
        c.arrange(*this);
        // An ASSERT inside joinConnected returns only from that helper, not from this test, so the
        // pointer is checked again before it is used.
        ASSERT_NE(group_, nullptr);
        // Clearing after arrange keeps events from joining or from earlier cases out of the single
        // status expected below.
        engine_.events.clear();
        EXPECT_FALSE(begin(c.params, c.reBegin));
        EXPECT_EQ(failedStatuses(), std::vector<int>{c.status});
        EXPECT_TRUE(log_.mentions(c.line));
        engine_.dispose(group_);
        // Reset so that a case which fails to make a group is caught by the null check, and
        // TearDown does not meet a disposed group.
        group_ = nullptr;
    }
    // The last case leaves subscriptions failing, and the begins below need them to succeed.
    engine_.subscribeSucceeds = true;

    // Not an audio group.
    group_ = engine_.makeGroup(R"({"type":3,"id":"raw","timeline":{"enabled":false}})");
    engine_.events.clear();
    // This group was never joined either, yet the status is -1 and not -2, so the check for an
    // audio group comes before the check for having joined.
    EXPECT_FALSE(begin("{}"));
    EXPECT_EQ(failedStatuses(), std::vector<int>{-1});

    // A second begin while transmitting: status -4 on the started event.
    engine_.dispose(group_);
    joinConnected();
    ASSERT_TRUE(begin(R"({"priority":4,"txId":77})"));
    engine_.events.clear();
    // The second begin counts as successful and its parameters are dropped: the event still
    // reports priority 4 and txId 77 from the first one, not priority 9.
    EXPECT_TRUE(begin(R"({"priority":9})"));
    const auto started = engine_.events.named("onGroupTxStarted");
    ASSERT_EQ(started.size(), 1u);
    const json detail = json::parse(started[0].json)["groupTxDetail"];
    EXPECT_EQ(detail["status"], -4);
    EXPECT_EQ(detail["localPriority"], 4);
    EXPECT_EQ(detail["txId"], 77);

    // A bridged group that is not in multistream mode.
    engine_.dispose(group_);
    joinConnected({{"bridgeTargetOutputDetail", {{"mode", 2}}}});
    Group* peer = engine_.makeGroup(audioGroup({{"id", "peer"}}));
    engine_.run([&] { group_->addBridgedGroup(peer); });
    engine_.events.clear();
    EXPECT_FALSE(begin("{}"));
    EXPECT_EQ(failedStatuses(), std::vector<int>{-11});
    // The bridge is dissolved before the peer is disposed, so that group_ keeps no link to a group
    // that is gone.
    engine_.run([&] { group_->clearBridgedGroups(); });
    engine_.dispose(peer);
}

TEST_F(GroupTransmitTest, EndReasonsOfAFileThatFailsAndOfAGroupThatBecomesBridged) {
    joinConnected({{"bridgeTargetOutputDetail", {{"mode", 2}}}});
    ASSERT_TRUE(begin(R"({"audioUri":{"uri":"tone.wav","repeatCount":2}})"));
    EXPECT_EQ(engine_.lastFileUri, "tone.wav");
    ASSERT_NE(engine_.fileTarget, nullptr);
    // The failure is reported by hand and outside run, as a file reader would do it, so drain has
    // to come before the events are read.
    engine_.fileTarget->onAudioEntityNotification(nullptr, IAudioEntityNotification::neStartFailed);
    engine_.drain();
    auto ended = engine_.events.named("onGroupTxEnded");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(json::parse(ended[0].json)["groupTxDetail"]["status"], -10);

    // The failed file has ended the first transmission, so this begin starts a new one. Bridging
    // the group while it transmits then ends it with -12, whereas a begin on an already bridged
    // group is refused with -11.
    ASSERT_TRUE(begin("{}"));
    Group* peer = engine_.makeGroup(audioGroup({{"id", "peer"}}));
    engine_.run([&] { group_->addBridgedGroup(peer); });
    ended = engine_.events.named("onGroupTxEnded");
    // The events were not cleared in between, so the file's end is still at index 0 and the new
    // one is at index 1.
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(json::parse(ended[1].json)["groupTxDetail"]["status"], -12);
    engine_.run([&] { group_->clearBridgedGroups(); });
    engine_.dispose(peer);
}

// python3-cryptography opens what the group sealed: PBKDF2-HMAC-SHA1 of the
// password bytes (15000 iterations) and AES-256-CBC behind a 16-byte IV.
TEST_F(GroupTransmitTest, EncryptedDatagramsOpenWithPbkdf2AndAesCbc) {
    const std::string password = "0a:1b:2c:3d:4e:5f:60:71";
    joinConnected({{"cryptoPassword", password}});
    ASSERT_TRUE(begin(R"({"priority":2,"alias":"Carol"})"));
    sendFrames(3, 0x21);
    engine_.run([&] { group_->endTx(2); });
    const std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 5u + 3u + 5u);

    const testsupport::ScopedTempDir folder;
    {
        // The inner block closes the stream, so the whole file is on disk before python reads it.
        // The script below is written through a temporary that closes at the end of its statement.
        std::ofstream input(folder.file("sealed.txt"));
        for (const Bytes& datagram : datagrams) {
            input << Utils::bytesToHex(datagram.data(), datagram.size()) << "\n";
        }
    }
    std::ofstream(folder.file("open.py")) << R"(
import sys
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
password = bytes.fromhex(sys.argv[2].replace(":", ""))
key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=sys.argv[3].encode(), iterations=15000).derive(password)
for line in open(sys.argv[1]):
    sealed = bytes.fromhex(line.strip())
    decryptor = Cipher(algorithms.AES(key), modes.CBC(sealed[:16])).decryptor()
    padded = decryptor.update(sealed[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    print((unpadder.update(padded) + unpadder.finalize()).hex())
)";
    // The arguments match the script's argv: the sealed datagrams, the password with its colons,
    // which the script strips, and the salt. Salt and password are not quoted, so each must be a
    // single shell word.
    const auto lines = testsupport::commandLines("/usr/bin/python3 " + folder.file("open.py") + " " +
                                                 folder.file("sealed.txt") + " " + password + " " +
                                                 std::string(kKeyDerivationSalt));
    // The script stops at the first datagram whose padding does not check out, so a wrong key or
    // mode would show up as too few lines.
    ASSERT_EQ(lines.size(), datagrams.size());
    std::uint16_t previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Bytes plain = grouptest::fromHex(lines[i]);
        Rtp::RtpLayout layout;
        ASSERT_TRUE(Rtp::parseRtpLayout(plain.data(), plain.size(), layout)) << i;
        // Datagrams 5 to 7 are the three audio packets. Start blobs and end packets are only
        // required to decrypt to a valid RTP layout.
        if (i >= 5 && i < 8) {
            EXPECT_EQ(layout.payloadType, 0);
            // The comparison runs from the end of the header to the end of the plain text, so
            // leftover padding bytes would make it fail.
            EXPECT_EQ(Bytes(plain.begin() + static_cast<long>(layout.headerLength), plain.end()), frame(0x21));
            if (i > 5) {
                EXPECT_EQ(layout.sequence, static_cast<std::uint16_t>(previous + 1));
            }
            previous = layout.sequence;
        }
    }
}

TEST_F(GroupTransmitTest, AWrongPasswordFailsConfigurationWithItsLine) {
    std::int32_t code = 0;
    // The first has a character that is not a hex digit, and the second has an odd number of
    // digits.
    for (const char* password : {"0g11", "abc", ""}) {
        SCOPED_TRACE(password);
        Group* group = engine_.makeGroup(audioGroup({{"cryptoPassword", password}}), &code);
        if (std::string(password).empty()) {
            ASSERT_NE(group, nullptr);
            engine_.run([&] { EXPECT_FALSE(group->hasEncryptor()); });
            engine_.dispose(group);
            continue;
        }
        EXPECT_EQ(group, nullptr);
        EXPECT_EQ(code, -6);
    }
    // One line for each of the two refused passwords.
    EXPECT_EQ(log_.count("crypto password invalid"), 2u);

    // The large-block mode draws its IVs from key material of 8192 plus four
    // key bytes: the sealed header is a 2-byte pool offset.
    Group* group = engine_.makeGroup(audioGroup({{"cryptoPassword", "00112233"}, {"lbCrypto", true}}), &code);
    ASSERT_NE(group, nullptr);
    engine_.run([&] {
        // Four bytes of 0 to 255 add between 0 and 1020, so the size depends on the key and lies
        // between 8192 and 9212.
        EXPECT_GE(group->keyMaterial().size(), 8192u);
        EXPECT_LE(group->keyMaterial().size(), 8192u + 4 * 255);
    });
    engine_.dispose(group);
}

TEST_F(GroupTransmitTest, SmoothingSendsOnePacketPerTickAndTheEndFlushesTheRest) {
    joinConnected({{"txAudio", {{"enableSmoothing", true}}}});
    ASSERT_TRUE(begin(R"({"priority":1,"alias":"Dan"})"));
    const auto timers = engine_.timers();
    ASSERT_EQ(timers.size(), 1u);
    // The interval equals the 20 ms framing set in audioGroup: 20 * 1,000,000 ns.
    EXPECT_EQ(timers.begin()->second, 20000000u) << "the smoothing interval, in ns";
    const std::size_t blobs = sent().size();
    EXPECT_EQ(blobs, 5u) << "start blobs are not smoothed";
    // With smoothing on, the four frames only enter the queue, which is why the count of sent
    // datagrams stays the same until a tick.
    sendFrames(4);
    EXPECT_EQ(sent().size(), blobs);
    // The test delivers the ticks itself, so the result does not depend on real time.
    engine_.run([&] { group_->onTxSmoothingTick(); });
    EXPECT_EQ(sent().size(), blobs + 1);
    engine_.run([&] { group_->onTxSmoothingTick(); });
    EXPECT_EQ(sent().size(), blobs + 2);
    engine_.run([&] { group_->endTx(2); });
    // Two ticks sent two of the four frames. Ending sends the two left in the queue and the 5 end
    // packets, which are the 7 packets named in the log line below.
    EXPECT_EQ(sent().size(), blobs + 4 + 5) << "the queue and the trailing packets are flushed";
    EXPECT_TRUE(engine_.timers().empty());
    EXPECT_TRUE(log_.mentions("flushed 7 packets to the network"));
}

TEST_F(GroupTransmitTest, RangersPrecedeAPacketThatFollowsASilence) {
    // noHdrExt removes start blobs and end packets, so only rangers and audio remain to be
    // counted.
    joinConnected({{"rangerPackets", {{"count", 3}, {"hangTimerSecs", 1}}}, {"txAudio", {{"noHdrExt", true}}}});
    ASSERT_TRUE(begin("{}"));
    sendFrames(2);
    std::vector<Bytes> datagrams = sent();
    // The start of a transmission counts as following a silence too: three rangers come before the
    // first frame, and none between the first and the second.
    ASSERT_EQ(datagrams.size(), 3u + 2u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(datagrams[i].begin(), datagrams[i].end()), "275RR");
    }
    // Just longer than the hang time of 1 second, so the next frame needs rangers again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    sendFrames(1);
    datagrams = sent();
    // The five earlier datagrams are still in the list, so the new rangers are at 5 to 7 and the
    // new frame is at 8.
    ASSERT_EQ(datagrams.size(), 5u + 3u + 1u);
    EXPECT_EQ(std::string(datagrams[5].begin(), datagrams[5].end()), "275RR");
    EXPECT_TRUE(log_.mentions("sending 3 ranger packets"));
}

TEST_F(GroupTransmitTest, AnUnresetTransmissionContinuesItsStreamAfterAGap) {
    // With resetRtpOnTx off, the second transmission has to keep the SSRC and carry on the
    // sequence and timestamp of the first.
    joinConnected({{"txAudio", {{"resetRtpOnTx", false}, {"noHdrExt", true}}},
                   {"rtpProfile", {{"latePacketSequenceRange", 5}}}});
    ASSERT_TRUE(begin("{}"));
    sendFrames(2);
    // Four clock readings bracket the end and the begin, because the group takes its own times
    // somewhere inside those calls and the test can only bound them.
    const std::uint64_t beforeEnd = Utils::monotonicMs();
    engine_.run([&] { group_->endTx(2); });
    const std::uint64_t afterEnd = Utils::monotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t beforeBegin = Utils::monotonicMs();
    ASSERT_TRUE(begin("{}"));
    const std::uint64_t afterBegin = Utils::monotonicMs();
    sendFrames(1);
    const std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 3u);
    Rtp::RtpLayout a, b;
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[1].data(), datagrams[1].size(), a));
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[2].data(), datagrams[2].size(), b));
    EXPECT_EQ(a.ssrc, b.ssrc);
    EXPECT_TRUE(b.marker);
    // The sequence skips 6 numbers, one more than the late-packet range of 5. If the last packet
    // was 100, the next is 107, not 101.
    EXPECT_EQ(b.sequence, static_cast<std::uint16_t>(a.sequence + 1 + 6));
    // The gap in the 8 kHz clock, after the second packet: at least the
    // 200 ms slept, and no more than passed from the end's start to the
    // begin's return (however long a loaded machine took).
    const std::uint32_t advance = b.timestamp - (a.timestamp + 160);
    // One millisecond is 8 timestamp units, so a gap of 200 ms advances the timestamp by at least
    // 1600.
    EXPECT_GE(advance, std::max<std::uint64_t>(200, beforeBegin - afterEnd) * 8);
    EXPECT_LE(advance, (afterBegin - beforeEnd) * 8);
}

TEST_F(GroupTransmitTest, MutedAndOverlongTransmissionsSendNothing) {
    joinConnected({{"txAudio", {{"maxTxSecs", 1}, {"noHdrExt", true}}}});
    ASSERT_TRUE(begin(R"({"muted":true})"));
    EXPECT_EQ(engine_.events.named("onGroupTxMuted").size(), 1u);
    // A false result tells the capture side not to encode the buffer. This is how muting keeps
    // audio off the wire while the transmission itself goes on.
    engine_.run([&] { EXPECT_FALSE(group_->onAudioCapturePreEncode(nullptr, 0, 0)); });
    engine_.run([&] { group_->unmuteTx(); });
    engine_.run([&] { EXPECT_TRUE(group_->onAudioCapturePreEncode(nullptr, 0, 0)); });
    // Goes past the maxTxSecs limit of 1 second. The accepted call just before it shows that the
    // later refusal comes from the limit and not from the mute.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    engine_.run([&] { EXPECT_FALSE(group_->onAudioCapturePreEncode(nullptr, 0, 0)); });
    EXPECT_EQ(engine_.events.named("onGroupMaxTxTimeExceeded").size(), 1u);
    // Reaching the limit shows up as a request to the engine to end the transmission, recorded
    // under the group's id from audioGroup.
    EXPECT_EQ(engine_.endTxRequests, std::vector<std::string>{"talk"});
    EXPECT_TRUE(log_.mentions("onAudioCapturePreEncode: maximum allowed transmit time reached"));
}

// MELPe at each rate with one and with more coded frames per packet, as a
// microphone's encoder hands them over at the 16 kHz internal format:
// payloads of the rate's payload type with its bytes per frame, whose
// timestamps advance by the frames' 8 kHz samples (180, 540 or 720 per
// frame: 22.5, 67.5 or 90 ms, not whole ms). 600 bit/s once the vocoder
// codes it.
TEST_F(GroupTransmitTest, MelpePacketsAdvanceTheirTimestampsByTheirFrames) {
    const struct {
        std::int32_t bitsPerSecond;
        std::int32_t type;
        std::uint8_t payloadType;
        std::uint32_t frameSamples;  // at 8 kHz
        std::uint32_t frameBytes;
        std::uint16_t frames;
    } cases[] = {
        {2400, 52, 77, 180, 7, 1},  {2400, 52, 77, 180, 7, 3}, {1200, 51, 78, 540, 11, 1},
        {1200, 51, 78, 540, 11, 2}, {600, 50, 79, 720, 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitsPerSecond << " bit/s, " << c.frames << " frames per packet");
        // No capture info is reported on joining, since the encoder made below reports its own.
        joinConnected({{"txAudio", {{"encoder", c.type}, {"blockCount", c.frames}, {"noHdrExt", true}}}}, false);
        RtpPayloadManager& payloads = engine_.payloadManager();
        std::unique_ptr<IEncoder> encoder = payloads.createEncoder(payloads.findEncoderIdByType(c.type), false);
        ASSERT_NE(encoder, nullptr);
        // A MELPe frame is not a whole number of milliseconds, so the packet size is set by the
        // block count and the framing is left at 0.
        encoder->setFramingMs(0);
        encoder->setBlockCount(c.frames);
        ASSERT_TRUE(encoder->start());
        engine_.run([&] {
            group_->onAudioCaptureProvidedInfo(encoder->getRtpPayloadType(), encoder->getRtpTsMultiplier(),
                                               encoder->getFramingMs(), encoder->getBlockCount(),
                                               encoder->getPacketMs());
        });
        ASSERT_TRUE(begin("{}"));
        // The encoder takes 16 kHz input, twice the 8 kHz samples in the table. Three frames at
        // 2400 bit/s need 2 * 180 * 3 = 1080 samples, which is 67.5 ms.
        const std::uint64_t inputPerPacket = 2u * c.frameSamples * c.frames;
        // Exactly ten packets of input, so no partial packet remains and ten audio packets are
        // expected below.
        std::vector<std::int16_t> pcm(inputPerPacket * 10);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 200.0 * static_cast<double>(i) / 16000));
        }
        encoder->appendPcm(pcm.data(), pcm.size(), 0);
        engine_.run([&] {
            std::uint8_t out[IEncoder::kMaxPacketBytes];
            std::uint64_t samples = 0;
            // The loop ends when encode returns 0 bytes, which means there is no input left for
            // another packet.
            while (const std::uint64_t bytes = encoder->encode(out, samples)) {
                EXPECT_EQ(samples, inputPerPacket);
                // The sample count is passed at the 16 kHz input rate, while the timestamps must
                // advance at 8 kHz: 1080 samples here become a step of 540.
                group_->onAudioCaptureEncoded(out, bytes, samples, 0);
            }
        });
        std::vector<Rtp::RtpLayout> audio;
        for (const Bytes& datagram : sent()) {
            Rtp::RtpLayout layout;
            // Only datagrams that parse as RTP and carry the rate's payload type are kept, so a
            // packet sent under a wrong type shows up as a missing one.
            if (Rtp::parseRtpLayout(datagram.data(), datagram.size(), layout) && layout.payloadType == c.payloadType) {
                audio.push_back(layout);
            }
        }
        ASSERT_EQ(audio.size(), 10u);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            SCOPED_TRACE(i);
            // For three frames at 2400 bit/s this is 7 * 3 = 21 bytes.
            EXPECT_EQ(audio[i].payloadLength, c.frameBytes * c.frames);
            EXPECT_EQ(audio[i].sequence, static_cast<std::uint16_t>(audio[0].sequence + i));
            EXPECT_EQ(audio[i].timestamp, audio[0].timestamp + c.frameSamples * c.frames * i);
        }
        // The next case joins a new group with another encoder, so this one is released first.
        engine_.dispose(group_);
        group_ = nullptr;
    }
}

}  // namespace
