// One talker's receive processor driven alone through the test owner
// (InboundRtpTestOwner.h): real G.711 and Opus decoders, pooled packets and
// a test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/IDecoder.h"
#include "foundation/RecordingLogger.h"
#include "group/IInboundRtpOwner.h"
#include "group/InboundRtpProcessor.h"
#include "group/InboundRtpTestOwner.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "group/RtpPayloadManager.h"
#include "group/TalkerTable.h"
#include "support/WaitLimits.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/IQuotaManager.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

namespace {

using namespace inboundtest;
using Changes = InboundRtpProcessor::Changes;

struct ProcessorStep {
    enum Kind { kSend, kPoll } kind;
    std::uint16_t seq = 0;  // kSend
    std::int32_t result = 0;
    int blocks = 0;  // kPoll: 20 ms polls
};
ProcessorStep arrive(std::uint16_t seq, std::int32_t result = 0) { return ProcessorStep{ProcessorStep::kSend, seq, result, 0}; }
ProcessorStep poll(int blocks) { return ProcessorStep{ProcessorStep::kPoll, 0, 0, blocks}; }

struct JitterCase {
    const char* name;
    std::uint8_t payloadType;
    std::vector<ProcessorStep> steps;
    // Polls until the queue is dry; what each 20 ms block played (the marker
    // of a G.711 packet, 0 for concealment and Opus).
    std::vector<std::uint16_t> played;
    std::uint64_t received;
    std::uint64_t lost;
    std::uint64_t discarded;
};

class JitterTableTest : public ::testing::TestWithParam<JitterCase> {};

TEST_P(JitterTableTest, QueueOrderLossAndDiscards) {
    const JitterCase& c = GetParam();
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    InboundRtpProcessor processor(owner, kSsrc, profile);
    OpusFrames opus(owner.payloads);
    const std::uint32_t step = c.payloadType == kOpus ? 960 : 160;

    // What a G.711 block of each packet decodes to, to name what plays.
    std::unique_ptr<IDecoder> reference = owner.payloads.createDecoderForPayloadType(kUlaw);
    ASSERT_TRUE(reference->start());
    auto markerOf = [&](const std::int16_t* block) -> std::uint16_t {
        if (c.payloadType != kUlaw) {
            return 0;
        }
        for (std::uint16_t seq = 1; seq < 0x60; ++seq) {
            std::int16_t decoded = 0;
            const Bytes one = ulawPayload(seq, 1);
            reference->decode(one.data(), 1, &decoded, 1);
            if (decoded == block[0]) {
                return seq;
            }
        }
        return 0;
    };

    std::vector<std::uint16_t> played;
    auto pollBlock = [&]() -> std::uint64_t {
        std::int16_t out[kBlock] = {};
        const std::uint64_t n = processor.pollSourceAudio(out, kBlock, false);
        if (n == kBlock) {
            played.push_back(markerOf(out));
        }
        owner.clock += 20;
        return n;
    };

    for (const ProcessorStep& s : c.steps) {
        if (s.kind == ProcessorStep::kSend) {
            const Bytes payload = c.payloadType == kOpus ? opus.next() : ulawPayload(s.seq);
            const Bytes wire = rtp(c.payloadType, s.seq, 5000 + s.seq * step, payload);
            Changes changes;
            EXPECT_EQ(processor.process(wire.data(), wire.size(), changes), s.result) << "seq " << s.seq;
            EXPECT_EQ(changes.inserted, s.result == 0) << "seq " << s.seq;
            owner.clock += 20;
        } else {
            for (int i = 0; i < s.blocks; ++i) {
                EXPECT_EQ(pollBlock(), kBlock);
            }
        }
    }
    while (processor.stats().samplesInQueue > 0 && played.size() < 64) {
        pollBlock();
    }
    EXPECT_EQ(played, c.played);
    const auto stats = processor.stats();
    EXPECT_EQ(stats.packetsReceived, c.received);
    EXPECT_EQ(stats.packetsLost, c.lost);
    EXPECT_EQ(stats.packetsDiscarded, c.discarded);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, JitterTableTest,
    ::testing::Values(
        JitterCase{"reorder", kUlaw,
                   {arrive(1), arrive(2), arrive(4), arrive(3), arrive(5), arrive(6)},
                   {1, 2, 3, 4, 5, 6}, 6, 0, 0},
        JitterCase{"duplicate", kUlaw,
                   {arrive(1), arrive(2), arrive(2, 12), arrive(3), arrive(4), arrive(5)},
                   {1, 2, 3, 4, 5}, 5, 0, 1},
        JitterCase{"duplicateOfPlayed", kUlaw,
                   {arrive(1), arrive(2), arrive(3), arrive(4), arrive(5), poll(1), arrive(1, 12), arrive(6)},
                   {1, 2, 3, 4, 5, 6}, 6, 0, 1},
        JitterCase{"late", kUlaw,
                   {arrive(1), arrive(2), arrive(3), arrive(4), arrive(5), arrive(7), poll(4), arrive(2, 11), arrive(6)},
                   {1, 2, 3, 4, 5, 6, 7}, 7, 0, 1},
        // Without concealment a gap is counted when playout steps over it.
        JitterCase{"gapWithoutPlc", kUlaw,
                   {arrive(1), arrive(2), arrive(3), arrive(4), arrive(5), arrive(9)},
                   {1, 2, 3, 4, 5, 9}, 6, 3, 0},
        // Seq 8 is 3 ahead of 5: two concealment frames stand in for 6 and 7.
        JitterCase{"gapOf3Concealed", kOpus,
                   {arrive(1), arrive(2), arrive(3), arrive(4), arrive(5), arrive(8)},
                   {0, 0, 0, 0, 0, 0, 0, 0}, 6, 2, 0},
        // The real packet 7 arrives after its concealment was queued: it
        // takes its place and is no longer lost.
        JitterCase{"concealedThenArrived", kOpus,
                   {arrive(1), arrive(2), arrive(3), arrive(4), arrive(5), arrive(8), arrive(7)},
                   {0, 0, 0, 0, 0, 0, 0, 0}, 7, 1, 0},
        // Ten missing packets are concealed, eleven are not.
        JitterCase{"gapOf10Concealed", kOpus,
                   {arrive(1), arrive(2), arrive(3), arrive(4), arrive(5), arrive(16)},
                   std::vector<std::uint16_t>(16, 0), 6, 10, 0},
        JitterCase{"gapOf11NotConcealed", kOpus,
                   {arrive(1), arrive(2), arrive(3), arrive(4), arrive(5), arrive(17)},
                   std::vector<std::uint16_t>(6, 0), 6, 11, 0}),
    [](const ::testing::TestParamInfo<JitterCase>& info) { return std::string(info.param.name); });

TEST(InboundRtpProcessorTest, NothingPlaysBeforeTheReleaseThreshold) {
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;  // jitterMinMs 100: 800 samples
    InboundRtpProcessor processor(owner, kSsrc, profile);
    std::int16_t out[kBlock];
    for (std::uint16_t seq = 1; seq <= 4; ++seq) {
        const Bytes wire = rtp(kUlaw, seq, seq * 160, ulawPayload(seq));
        Changes changes;
        ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
        owner.clock += 20;
        EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), 0u) << "after " << seq << " packets";
    }
    EXPECT_FALSE(processor.stats().released);
    EXPECT_EQ(processor.stats().releaseThreshold, 800u);
    const Bytes fifth = rtp(kUlaw, 5, 5 * 160, ulawPayload(5));
    Changes changes;
    ASSERT_EQ(processor.process(fifth.data(), fifth.size(), changes), 0);
    EXPECT_TRUE(processor.stats().released);
    EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), kBlock);
}

TEST(InboundRtpProcessorTest, JitterFollowsArrivalAgainstTheCodecClock) {
    // Opus packets stamped 20 ms apart in its 48 kHz clock that arrive 20 ms
    // apart have no jitter; every other one arriving 10 ms late gives some.
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    InboundRtpProcessor steady(owner, kSsrc, profile);
    InboundRtpProcessor shaky(owner, kSsrc + 1, profile);
    OpusFrames opus(owner.payloads);
    for (std::uint16_t seq = 1; seq <= 20; ++seq) {
        const Bytes wire = rtp(kOpus, seq, seq * 960u, opus.next());
        Changes changes;
        ASSERT_EQ(steady.process(wire.data(), wire.size(), changes), 0);
        owner.clock += (seq % 2 == 0) ? 10 : 30;
        ASSERT_EQ(shaky.process(wire.data(), wire.size(), changes), 0);
        owner.clock -= (seq % 2 == 0) ? 10 : 30;
        owner.clock += 20;
    }
    EXPECT_DOUBLE_EQ(steady.stats().jitterMs, 0.0);
    EXPECT_GT(shaky.stats().jitterMs, 3.0);
    EXPECT_LT(shaky.stats().jitterMs, 20.0);
}

TEST(InboundRtpProcessorTest, RefusalsAndTheirResults) {
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    struct Case {
        const char* name;
        Bytes wire;
        std::uint16_t rxTag;
        std::int32_t result;
    };
    const std::vector<Case> cases = {
        {"payload type without a decoder", rtp(120, 1, 160, ulawPayload(1)), 0, InboundRtpProcessor::kNoDecoder},
        {"no payload", rtp(kUlaw, 1, 160, {}), 0, InboundRtpProcessor::kNoPayload},
        {"tag mismatch", rtp(kUlaw, 1, 160, ulawPayload(1), false, talkerExtension(0, 1, "a", 7)), 0,
         InboundRtpProcessor::kTagMismatch},
        {"tag match", rtp(kUlaw, 1, 160, ulawPayload(1), false, talkerExtension(0, 1, "a", 7)), 7, 0},
        {"untagged on a tagged processor", rtp(kUlaw, 1, 160, ulawPayload(1)), 7, InboundRtpProcessor::kTagMismatch},
        {"translated payload type", rtp(96, 1, 160, ulawPayload(1)), 0, 0},
        {"not RTP", Bytes{0x00, 0x01, 0x02}, 0, InboundRtpProcessor::kNotLoaded},
    };
    for (const Case& c : cases) {
        InboundRtpProcessor::Config config;
        config.rxTag = c.rxTag;
        InboundRtpProcessor processor(owner, kSsrc, profile, config);
        Changes changes;
        EXPECT_EQ(processor.process(c.wire.data(), c.wire.size(), changes), c.result) << c.name;
    }
    // A layout read from other bytes than those given is refused.
    {
        InboundRtpProcessor processor(owner, kSsrc, profile);
        const Bytes shorter = rtp(kUlaw, 1, 160, ulawPayload(1, 80));
        const Bytes longer = rtp(kUlaw, 1, 160, ulawPayload(1));
        Rtp::RtpLayout layout;
        ASSERT_TRUE(Rtp::parseRtpLayout(shorter.data(), shorter.size(), layout));
        Changes changes;
        EXPECT_EQ(processor.process(longer.data(), longer.size(), layout, changes), InboundRtpProcessor::kNotLoaded);
    }
    // An ignored talker stays ignored, whatever it sends next.
    owner.ignoredAlias = "bob             ";
    InboundRtpProcessor processor(owner, kSsrc, profile);
    Changes changes;
    Bytes wire = rtp(kUlaw, 1, 160, ulawPayload(1), false, talkerExtension(0, 1, "bob"));
    EXPECT_EQ(processor.process(wire.data(), wire.size(), changes), InboundRtpProcessor::kIgnored);
    wire = rtp(kUlaw, 2, 320, ulawPayload(2));
    EXPECT_EQ(processor.process(wire.data(), wire.size(), changes), InboundRtpProcessor::kIgnored);
}

TEST(InboundRtpProcessorTest, TalkerStartEndRestartAndAliases) {
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::jmReleaseOnTxEnd;
    InboundRtpProcessor::Config config;
    config.aliasMode = 1;
    config.reportToGroup = true;
    InboundRtpProcessor processor(owner, kSsrc, profile, config);
    Changes changes;

    // No extension yet: the alias is made from the SSRC.
    Bytes wire = rtp(kUlaw, 1, 160, ulawPayload(1));
    ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    EXPECT_TRUE(changes.aliasChanged);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(processor.talker().alias), 16), "SSRC00001234ABCD");
    EXPECT_EQ(processor.manufacturedAliasType(), 2);

    wire = rtp(kUlaw, 2, 320, ulawPayload(2), false, talkerExtension(Rtp::kFlagStart, 3, "alice"));
    ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    EXPECT_TRUE(changes.flagsChanged);
    EXPECT_TRUE(changes.priorityChanged);
    EXPECT_TRUE(changes.aliasChanged);
    EXPECT_TRUE(processor.isSignalled());
    EXPECT_EQ(processor.priority(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(processor.talker().alias), 16), "alice           ");
    EXPECT_EQ(owner.extensions.load(), 1);

    // Unchanged information changes nothing.
    wire = rtp(kUlaw, 3, 480, ulawPayload(3), false, talkerExtension(Rtp::kFlagStart, 3, "alice"));
    ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    EXPECT_FALSE(changes.flagsChanged || changes.priorityChanged || changes.aliasChanged);

    // The end: the queue is released at once and plays out; drained once.
    wire = rtp(kUlaw, 4, 640, ulawPayload(4), false, talkerExtension(Rtp::kFlagEnd, 3, "alice"));
    ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    EXPECT_TRUE(changes.txEnded);
    EXPECT_TRUE(processor.isTxEnded());
    EXPECT_TRUE(processor.stats().released);
    std::int16_t out[kBlock];
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), kBlock);
    }
    EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), 0u);
    EXPECT_EQ(owner.drained.load(), 1);
    EXPECT_EQ(owner.bridged.load(), 4 * kBlock);

    // Talking again after the end: a restart, the talker information taken
    // anew.
    wire = rtp(kUlaw, 5, 800, ulawPayload(5), true, talkerExtension(0, 2, "alice"));
    changes.txEnded = true;
    ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    EXPECT_TRUE(changes.rxRestarted);
    EXPECT_FALSE(changes.txEnded);
    EXPECT_EQ(processor.priority(), 2);

    // A forced priority wins over the talker's.
    config.forcedPriority = 9;
    processor.configure(config);
    wire = rtp(kUlaw, 6, 960, ulawPayload(6), false, talkerExtension(0, 2, "alice"));
    ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    EXPECT_TRUE(changes.priorityChanged);
    EXPECT_EQ(processor.priority(), 9);

    // An RTCP name replaces the alias and is reported once.
    processor.setRtcpAlias("carol@example.org-long-name");
    wire = rtp(kUlaw, 7, 1120, ulawPayload(7), false, talkerExtension(0, 2, "alice"));
    ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    EXPECT_TRUE(changes.aliasChanged);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(processor.talker().alias), 16), "carol@example.or");
}

// Reports of a timeline, in order.
class TimelineReports : public IGroupTimelineEventNotifier {
public:
    void onGroupTimelineEventStarted(const char*, const char* json, const char*) override { add("started", json); }
    void onGroupTimelineEventUpdated(const char*, const char* json, const char*) override { add("updated", json); }
    void onGroupTimelineEventEnded(const char*, const char* json, const char*) override { add("ended", json); }
    void onGroupTimelineGroomed(const char*, const char*, const char*) override {}
    std::vector<std::pair<std::string, nlohmann::json>> reports;

private:
    void add(const char* kind, const char* json) { reports.emplace_back(kind, nlohmann::json::parse(json)); }
};

TEST(InboundRtpProcessorTest, EachTalkSpurtIsOneTimelineEventWithItsAudio) {
    TestOwner owner;
    TimelineReports reports;
    owner.timeline = RefPtr<Timeline>(new Timeline("g", "G"));
    TimelineSettings settings;
    settings.notifier = &reports;
    owner.timeline->configure(settings);
    InboundRtpProcessor processor(owner, kSsrc, ConfigurationObjects::RtpProfile());
    processor.setQueueingEnabled(false);
    processor.setTimelineRecording(true);
    Changes changes;
    const auto send = [&](std::uint16_t seq, const Bytes& extension) {
        const Bytes wire = rtp(kUlaw, seq, 160u * seq, ulawPayload(seq), false, extension);
        changes.txEnded = processor.isTxEnded();
        return processor.process(wire.data(), wire.size(), changes);
    };

    ASSERT_EQ(send(1, talkerExtension(Rtp::kFlagStart, 3, "alice")), 0);
    ASSERT_EQ(send(2, talkerExtension(0, 3, "bob")), 0);
    // The end comes with audio of its own, which the event keeps; audio
    // after it is no new spurt.
    ASSERT_EQ(send(3, talkerExtension(Rtp::kFlagEnd, 3, "bob")), 0);
    ASSERT_EQ(send(4, talkerExtension(Rtp::kFlagEnd, 3, "bob")), 0);
    // Talking again: a second event, ended when recording stops.
    ASSERT_EQ(send(5, talkerExtension(0, 1, "bob")), 0);
    processor.setTimelineRecording(false);
    ASSERT_EQ(send(6, talkerExtension(Rtp::kFlagEnd, 1, "bob")), 0);

    std::vector<std::string> kinds;
    for (const auto& [kind, json] : reports.reports) {
        kinds.push_back(kind);
    }
    // Packets 2 and 3 change the flags (and 2 the alias): two updates.
    ASSERT_EQ(kinds, (std::vector<std::string>{"started", "updated", "updated", "ended", "started", "ended"}));
    const nlohmann::json& first = reports.reports[0].second;
    EXPECT_EQ(first["direction"], TimelineEvent::kDirectionReceived);
    EXPECT_EQ(first["alias"], "alice");
    EXPECT_EQ(first["rxTxPriority"], 3);
    EXPECT_EQ(first["rxTxFlags"], Rtp::kFlagStart);
    EXPECT_EQ(reports.reports[1].second["alias"], "bob");
    EXPECT_EQ(reports.reports[2].second["rxTxFlags"], Rtp::kFlagEnd);
    const nlohmann::json& ended = reports.reports[3].second;
    EXPECT_EQ(ended["id"], first["id"]);
    EXPECT_EQ(ended["audio"]["samples"], 3 * kBlock);
    EXPECT_EQ(reports.reports[5].second["rxTxPriority"], 1);
    EXPECT_EQ(owner.timeline->eventCount(), 0u);
}

// A memory budget that, at every grant, has a second thread poll the
// processor as the mixer would. A poll that cannot finish means the
// processor's lock is held while the timeline grows its buffer: the mixer
// would wait on the timeline manager.
class PollingQuota : public IQuotaManager {
public:
    std::size_t allocateQuotaBytes(std::size_t bytes) override {
        if (processor != nullptr) {
            auto poll = std::async(std::launch::async, [this] {
                std::int16_t out[kBlock];
                processor->pollSourceAudio(out, kBlock, false);
            });
            // Generous: only a poll blocked on the lock takes this long.
            if (poll.wait_for(testsupport::kHangLimit) == std::future_status::ready) {
                ++pollsFinished;
            } else {
                ++pollsBlocked;
                blocked.push_back(std::move(poll));
            }
        }
        return bytes;
    }
    void releaseQuotaBytes(std::size_t) override {}
    bool isSpent() const override { return false; }

    InboundRtpProcessor* processor = nullptr;
    int pollsFinished = 0;
    int pollsBlocked = 0;
    // Finish once the processor lets go of its lock.
    std::vector<std::future<void>> blocked;
};

TEST(InboundRtpProcessorTest, TimelineAudioIsWrittenOutsideTheProcessorLock) {
    TestOwner owner;
    PollingQuota quota;
    owner.timeline = RefPtr<Timeline>(new Timeline("g", "G"));
    TimelineSettings settings;
    settings.quotaManager = &quota;
    owner.timeline->configure(settings);
    InboundRtpProcessor processor(owner, kSsrc, ConfigurationObjects::RtpProfile());
    processor.setTimelineRecording(true);
    quota.processor = &processor;
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
        const Bytes wire = rtp(kUlaw, seq, 160u * seq, ulawPayload(seq), false, talkerExtension(0, 3, "alice"));
        Changes changes;
        ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    }
    for (auto& poll : quota.blocked) {
        poll.wait();
    }
    quota.processor = nullptr;
    EXPECT_GT(quota.pollsFinished, 0);
    EXPECT_EQ(quota.pollsBlocked, 0);
    processor.setTimelineRecording(false);
}

// A sender that sets the marker on every packet: only the first few marks
// start talk spurts, so its queue fills and plays; a clear marker lets the
// next mark start a spurt again.
TEST(InboundRtpProcessorTest, MarkerOnEveryPacketIsStillHeard) {
    TestOwner owner;
    InboundRtpProcessor processor(owner, kSsrc, ConfigurationObjects::RtpProfile());
    const auto send = [&](std::uint16_t seq, bool marker) {
        const Bytes wire = rtp(kUlaw, seq, 160u * seq, ulawPayload(seq), marker);
        Changes changes;
        EXPECT_EQ(processor.process(wire.data(), wire.size(), changes), 0) << seq;
        owner.clock += 20;
    };
    for (std::uint16_t seq = 1; seq <= 9; ++seq) {
        send(seq, true);
    }
    // Marks 1 to 4 each began a spurt (the 4th emptied the queue); 4 to 9
    // stay: 6 packets.
    EXPECT_EQ(processor.stats().samplesInQueue, 6 * kBlock);
    EXPECT_TRUE(processor.stats().released);
    std::int16_t out[kBlock];
    EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), kBlock);
    send(10, false);
    send(11, true);
    EXPECT_EQ(processor.stats().samplesInQueue, kBlock);
}

TEST(InboundRtpProcessorTest, OverflowTrimsAtMostThePerCallLimit) {
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;  // jitterMaxMs 10000: cap 80000
    profile.jitterTrimPercentage = 0;
    profile.jitterMaxExceededClipPerc = 0;
    profile.jitterMaxTrimMs = 250;  // 2000 samples per packet
    InboundRtpProcessor processor(owner, kSsrc, profile);
    const std::size_t samples = 5000;
    std::uint64_t lastTrimmed = 0;
    for (std::uint16_t seq = 1; seq <= 24; ++seq) {
        const Bytes wire = rtp(kUlaw, seq, seq * static_cast<std::uint32_t>(samples), ulawPayload(seq, samples));
        Changes changes;
        ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
        owner.clock += samples / 8;
        const auto stats = processor.stats();
        EXPECT_LE(stats.samplesTrimmed - lastTrimmed, 2000u);
        lastTrimmed = stats.samplesTrimmed;
        if (seq * samples < 80000) {
            EXPECT_EQ(stats.overflows, 0u) << seq;
        }
    }
    const auto stats = processor.stats();
    EXPECT_TRUE(stats.released);
    // 16 packets reach the cap; each of the 9 at or above it trims 2000.
    EXPECT_EQ(stats.overflows, 9u);
    EXPECT_EQ(stats.samplesTrimmed, 8u * 2000u);
    EXPECT_EQ(stats.samplesInQueue, 24u * samples - 8u * 2000u);
}

// A queue that has grown to twice jitterMaxMs (the trim, 1 ms per packet
// here, falls behind) takes no more packets: each is refused before it is
// loaded or decoded. A new talk spurt still resets it and is kept.
TEST(InboundRtpProcessorTest, AnOverfullQueueRefusesPacketsBeforeDecodingThem) {
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    profile.jitterMaxMs = 100;  // cap 800 samples, overfull from 1600
    profile.jitterTrimPercentage = 0;
    profile.jitterMaxExceededClipPerc = 0;
    profile.jitterMaxTrimMs = 1;
    InboundRtpProcessor processor(owner, kSsrc, profile);
    std::uint16_t seq = 1;
    const auto send = [&](bool marker = false) {
        const Bytes wire = rtp(kUlaw, seq, seq * 160u, ulawPayload(seq), marker);
        ++seq;
        owner.clock += 20;
        Changes changes;
        return processor.process(wire.data(), wire.size(), changes);
    };
    while (processor.stats().samplesInQueue < 1600) {
        ASSERT_EQ(send(), InboundRtpProcessor::kHandled);
        ASSERT_LT(seq, 100);
    }
    const int loaded = owner.allocated.load();
    const auto held = processor.stats();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(send(), InboundRtpProcessor::kNotInserted);
    }
    EXPECT_EQ(owner.allocated.load(), loaded);
    EXPECT_EQ(processor.stats().samplesInQueue, held.samplesInQueue);
    EXPECT_EQ(processor.stats().packetsDiscarded, held.packetsDiscarded + 50);

    EXPECT_EQ(send(true), InboundRtpProcessor::kHandled);
    EXPECT_EQ(processor.stats().samplesInQueue, kBlock);
}

// The lines a talker provokes with every packet (its queue overflowing, its
// codec switching) go out once per 30 s per owner and kind, however many
// talkers provoke them; the next one says how many were held back.
TEST(InboundRtpProcessorTest, PerPacketWarningsGoOutOncePerIntervalPerOwner) {
    struct Case {
        const char* line;
        ConfigurationObjects::RtpProfile profile;
        // The packet `seq` of a talker.
        Bytes (*packet)(std::uint16_t seq);
    };
    ConfigurationObjects::RtpProfile small;
    small.jitterMinMs = 10;  // released by the first packet
    small.jitterMaxMs = 20;  // every packet overflows
    small.jitterMaxTrimMs = 0;  // and is trimmed back at once
    const Case cases[] = {
        {"jitter buffer overflow detected - forcing trim & release", small,
         [](std::uint16_t seq) { return rtp(kUlaw, seq, seq * 160u, ulawPayload(seq)); }},
        {"transmitter has switched codecs, compensating", ConfigurationObjects::RtpProfile(),
         [](std::uint16_t seq) { return rtp(seq % 2 == 0 ? kUlaw : 8, seq, seq * 160u, ulawPayload(seq)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::RecordingLogger log;
        TestOwner owner;
        InboundRtpProcessor first(owner, kSsrc, c.profile);
        InboundRtpProcessor second(owner, kSsrc + 1, c.profile);
        std::uint16_t seq = 1;
        const auto both = [&] {
            for (InboundRtpProcessor* processor : {&first, &second}) {
                const Bytes wire = c.packet(seq);
                Changes changes;
                processor->process(wire.data(), wire.size(), changes);
            }
            ++seq;
        };
        for (int i = 0; i < 20; ++i) {
            both();
        }
        EXPECT_EQ(log.count(c.line), 1u);
        owner.clock += 29999;
        both();
        EXPECT_EQ(log.count(c.line), 1u);
        owner.clock += 1;
        both();
        EXPECT_EQ(log.count(c.line), 2u);
        EXPECT_TRUE(log.mentions(" more suppressed)"));
    }
}

// A talker that leaves a gap before every packet while the pool has no
// packet to stand in for the missing one: one line per 30 s, not one per gap.
TEST(InboundRtpProcessorTest, GapsThatCannotBeConcealedWriteOneLinePerInterval) {
    testsupport::RecordingLogger log;
    TestOwner owner;
    // After the first packet, each arrival asks for its own packet and then
    // for one to conceal the gap before it: every second one is refused.
    owner.refuses = [](int asked) { return asked > 1 && asked % 2 == 1; };
    ConfigurationObjects::RtpProfile profile;
    InboundRtpProcessor processor(owner, kSsrc, profile);
    OpusFrames opus(owner.payloads);
    std::uint16_t seq = 1;
    const auto arrive = [&] {
        const Bytes wire = rtp(kOpus, seq, seq * 960u, opus.next());
        Changes changes;
        processor.process(wire.data(), wire.size(), changes);
        seq += 2;
    };
    const std::string line = "cannot allocate RTP packet for PLC seq";
    for (int i = 0; i < 50; ++i) {
        arrive();
    }
    EXPECT_EQ(log.count(line), 1u);
    owner.clock += 30000;
    arrive();
    EXPECT_EQ(log.count(line), 2u);
    EXPECT_TRUE(log.mentions(" (48 more suppressed)"));
}

TEST(InboundRtpProcessorTest, UnderrunReturnsToBufferingAndInactivityRules) {
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    InboundRtpProcessor processor(owner, kSsrc, profile);
    std::int16_t out[kBlock];
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
        const Bytes wire = rtp(kUlaw, seq, seq * 160, ulawPayload(seq));
        Changes changes;
        ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), kBlock);
    }
    EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), 0u);
    EXPECT_EQ(processor.stats().underruns, 1u);
    EXPECT_FALSE(processor.stats().released);
    // Polling nothing changes nothing but the poll statistics.
    EXPECT_EQ(processor.pollSourceAudio(out, 0, false), 0u);

    // Unsignalled: inactive after inboundProcessorInactivityMs (500).
    const std::uint64_t last = owner.clock.load();
    EXPECT_FALSE(processor.isInactive(last + 500));
    EXPECT_TRUE(processor.isInactive(last + 501));
}

TEST(InboundRtpProcessorTest, SystemFlagBitZeroWritesQueueSummaries) {
    for (const std::uint64_t flags : {0x0u, 0x1u, 0x2u}) {
        SCOPED_TRACE(flags);
        testsupport::RecordingLogger log;
        TestOwner owner;
        owner.flags = flags;
        ConfigurationObjects::RtpProfile profile;
        {
            InboundRtpProcessor processor(owner, kSsrc, profile);
            std::int16_t out[kBlock];
            EXPECT_EQ(processor.pollSourceAudio(out, kBlock, false), 0u);
            for (std::uint16_t seq = 1; seq <= 5; ++seq) {
                const Bytes wire = rtp(kUlaw, seq, seq * 160, ulawPayload(seq));
                Changes changes;
                ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0);
            }
            for (int i = 0; i < 6; ++i) {
                processor.pollSourceAudio(out, kBlock, false);
            }
            processor.onTransitionedToZombieState();
        }
        const bool on = (flags & 1) != 0;
        // Every summary is one line of the same layout.
        EXPECT_EQ(log.count("#JBSI#: process -  "), on ? 5u : 0u);
        for (const char* label : {"process - releasing queue (threshold met)", "pollSourceAudio - queue is buffering",
                                  "pollSourceAudio - queue has run dry, return to buffering",
                                  "onTransitionedToZombieState"}) {
            EXPECT_EQ(log.count(std::string("#JBSI#: ") + label), on ? 1u : 0u) << label;
        }
        if (on) {
            EXPECT_TRUE(log.mentions("#JBSI#: process - releasing queue (threshold met)  rlsd=1, jit="));
            EXPECT_TRUE(log.mentions("#JBSI#: pollSourceAudio - queue is buffering       rlsd=0, jit=0.000, siq=0,"));
        }
    }
}

TEST(InboundRtpProcessorTest, PollingWhilePacketsArrive) {
    // The engine thread processes while a mixing thread polls and another
    // reads the traits.
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    InboundRtpProcessor processor(owner, kSsrc, profile);
    std::atomic<bool> done{false};
    std::thread mixer([&] {
        std::int16_t out[kBlock];
        while (!done) {
            processor.pollSourceAudio(out, kBlock, true);
            bool muted = false;
            int l = 0, r = 0, g = 0;
            processor.getMixTraits(muted, l, r, g);
            std::this_thread::yield();
        }
    });
    for (std::uint16_t seq = 1; seq <= 400; ++seq) {
        const Bytes wire = rtp(kUlaw, seq, seq * 160u, ulawPayload(seq), false,
                               talkerExtension(seq % 50 == 0 ? Rtp::kFlagEnd : 0, 1, seq % 2 ? "a" : "b"));
        Changes changes;
        processor.process(wire.data(), wire.size(), changes);
        processor.setSilenced(seq % 7 == 0);
        owner.clock += 1;
    }
    done = true;
    mixer.join();
    EXPECT_GT(processor.stats().packetsReceived, 0u);
}

// MELPe packets of one and of two coded frames of each rate (22.5, 67.5 or
// 90 ms; timestamps 180, 540 or 720 apart per frame) arrive steadily for a
// minute while the mixer pulls 20 ms at a time: after the first second every
// pull is served, nothing is trimmed, concealed or dropped, and the queue ends
// no deeper than it was early on. (The release threshold follows the pull
// interval and the jitter, not the packet's duration: packets that outlast
// several pulls, 135 ms ones, run the queue dry a few times at first, until
// the underrun count has raised its limits.) 600 bit/s once the vocoder
// codes it.
TEST(InboundRtpProcessorTest, SteadyMelpePacketsPlayForAMinuteWithoutGrowingDelay) {
    const struct {
        std::int32_t bitsPerSecond;
        const char* name;
        std::uint8_t payloadType;
        std::uint64_t frameSamples;  // at 8 kHz
        std::uint64_t frameBytes;
        std::uint16_t frames;
    } cases[] = {
        {2400, "ctMelpe2400", 77, 180, 7, 1},  {2400, "ctMelpe2400", 77, 180, 7, 2},
        {1200, "ctMelpe1200", 78, 540, 11, 1}, {1200, "ctMelpe1200", 78, 540, 11, 2},
        {600, "ctMelpe600", 79, 720, 7, 1},
    };
    for (const auto& c : cases) {
        const std::uint16_t frames = c.frames;
        SCOPED_TRACE(testing::Message() << c.name << ", " << frames << " frames per packet");
        TestOwner owner;
        ConfigurationObjects::RtpProfile profile;
        InboundRtpProcessor processor(owner, kSsrc, profile);

        // A few packets of a tone, sent over and over.
        std::unique_ptr<IEncoder> encoder =
            owner.payloads.createEncoder(owner.payloads.findEncoderIdByName(c.name), false);
        ASSERT_NE(encoder, nullptr);
        encoder->setBlockCount(frames);
        ASSERT_TRUE(encoder->start());
        std::vector<Bytes> payloads;
        std::vector<std::int16_t> pcm(frames * c.frameSamples);
        for (int p = 0; p < 8; ++p) {
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                pcm[i] = static_cast<std::int16_t>(6000 * ((i / 20) % 2 == 0 ? 1 : -1));
            }
            encoder->appendPcm(pcm.data(), pcm.size(), 0);
            Bytes out(IEncoder::kMaxPacketBytes);
            std::uint64_t samples = 0;
            out.resize(encoder->encode(out.data(), samples));
            ASSERT_EQ(out.size(), frames * c.frameBytes);
            payloads.push_back(out);
        }

        const std::uint64_t packetUs = frames * c.frameSamples * 125;
        const std::uint64_t minuteUs = 60'000'000;
        std::uint64_t nextPacketUs = 0;
        std::uint64_t nextPollUs = 0;
        std::uint16_t seq = 1;
        std::uint32_t ts = 5000;
        std::uint64_t sent = 0, played = 0, shortPulls = 0, earlyDepth = 0;
        bool releasedOnce = false;
        while (nextPacketUs < minuteUs || nextPollUs < minuteUs) {
            if (nextPacketUs <= nextPollUs && nextPacketUs < minuteUs) {
                owner.clock = 1000 + nextPacketUs / 1000;
                const Bytes wire = rtp(c.payloadType, seq, ts, payloads[seq % payloads.size()]);
                Changes changes;
                ASSERT_EQ(processor.process(wire.data(), wire.size(), changes), 0) << "seq " << seq;
                ++seq;
                ts += static_cast<std::uint32_t>(frames * c.frameSamples);
                sent += frames * c.frameSamples;
                nextPacketUs += packetUs;
                continue;
            }
            owner.clock = 1000 + nextPollUs / 1000;
            std::int16_t out[kBlock];
            const std::uint64_t n = processor.pollSourceAudio(out, kBlock, false);
            played += n;
            releasedOnce = releasedOnce || n > 0;
            if (releasedOnce && n < kBlock && nextPollUs >= 1'000'000) {
                ++shortPulls;
            }
            const std::uint64_t depth = processor.stats().samplesInQueue;
            if (nextPollUs >= 5'000'000 && nextPollUs < 15'000'000) {
                earlyDepth = std::max(earlyDepth, depth);
            }
            nextPollUs += 20000;
        }
        const auto stats = processor.stats();
        EXPECT_TRUE(releasedOnce);
        EXPECT_EQ(shortPulls, 0u);
        EXPECT_EQ(stats.samplesTrimmed, 0u);
        EXPECT_EQ(stats.packetsLost, 0u);
        EXPECT_EQ(stats.packetsDiscarded, 0u);
        EXPECT_EQ(stats.overflows, 0u);
        // The arrival clock counts whole ms: 22.5 ms spacings read as 22 and
        // 23 (67.5 ms ones as 67 and 68), whole-ms ones exactly.
        EXPECT_LT(stats.jitterMs, packetUs % 1000 != 0 ? 0.6 : 0.1);
        // Every decoded sample was played or still waits; the wait has not grown.
        EXPECT_LE(played + stats.samplesInQueue, sent);
        EXPECT_GE(played + stats.samplesInQueue + frames * c.frameSamples, sent);
        EXPECT_LE(stats.samplesInQueue, earlyDepth + frames * c.frameSamples);
    }
}

// A talker's processor lives on as a zombie: revived, it is the same
// processor, its talker state cleared and the group's settings of now applied.
// A removed processor is never found again, even right after a look-up.
TEST(TalkerTableTest, ARevivedTalkerKeepsItsProcessorAndTakesTheCurrentConfig) {
    TestOwner owner;
    ConfigurationObjects::RtpProfile profile;
    TalkerTable table(owner);
    InboundRtpProcessor::Config config;
    InboundRtpProcessor* processor = table.add(kSsrc, profile, config);
    const Bytes tagged = rtp(kUlaw, 1, 160, ulawPayload(1), false, talkerExtension(0, 1, "alice", 7));
    Changes changes;
    EXPECT_EQ(processor->process(tagged.data(), tagged.size(), changes), InboundRtpProcessor::kTagMismatch);

    ASSERT_EQ(table.find(kSsrc), processor);
    std::unique_ptr<InboundRtpProcessor> retired = table.remove(processor);
    ASSERT_EQ(retired.get(), processor);
    EXPECT_EQ(table.find(kSsrc), nullptr);
    EXPECT_EQ(table.remove(processor), nullptr);
    table.bury(std::move(retired), 1000);
    EXPECT_EQ(table.activeCount(), 0u);
    EXPECT_EQ(table.zombieCount(), 1u);

    config.rxTag = 7;
    config.forcedPriority = 9;
    EXPECT_EQ(table.revive(kSsrc + 1, config), nullptr);
    ASSERT_EQ(table.revive(kSsrc, config), processor);
    EXPECT_EQ(table.find(kSsrc), processor);
    EXPECT_EQ(processor->zombieExpiryMs(), 0u);
    const Bytes next = rtp(kUlaw, 2, 320, ulawPayload(2), false, talkerExtension(0, 1, "alice", 7));
    EXPECT_EQ(processor->process(next.data(), next.size(), changes), InboundRtpProcessor::kHandled);
    EXPECT_EQ(processor->priority(), 9);

    // Expired zombies go at most `limit` at a time; 0 for the time takes all.
    for (std::uint32_t ssrc = 1; ssrc <= 5; ++ssrc) {
        table.add(ssrc, profile, config);
        table.bury(table.remove(table.find(ssrc)), ssrc <= 3 ? 100 : 5000);
    }
    EXPECT_EQ(table.removeExpiredZombies(200, 2), 1u);
    EXPECT_EQ(table.zombieCount(), 3u);
    EXPECT_EQ(table.removeExpiredZombies(0, SIZE_MAX), 0u);
    EXPECT_EQ(table.zombieCount(), 0u);
    EXPECT_EQ(table.find(kSsrc), processor);
}

}  // namespace
