// The jitter queue of a talker as its packets arrive: a table of arrival
// patterns for each frame length, with the queue depth, late drops,
// concealment frames, losses and underruns each must end with. PCM packets
// carry 20, 22.5, 67.5 and 90 ms of 8 kHz samples (160, 180, 540 and 720);
// Opus 20 ms frames are the codec that conceals. The real processor runs
// through the test owner and its clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "group/InboundRtpProcessor.h"
#include "group/InboundRtpTestOwner.h"

namespace {

using namespace inboundtest;

constexpr std::uint8_t kPcm = 99;

// A talker's frames: codec and length.
struct Stream {
    const char* name;
    std::uint8_t payloadType;
    double frameMs;
    // Samples of one frame at the internal 8 kHz mono.
    std::uint32_t samples;
    // RTP timestamp units of one frame in the codec's clock.
    std::uint32_t timestampStep;
};

const Stream kPcm20{"pcm20", kPcm, 20, 160, 160};
const Stream kPcm22_5{"pcm22_5", kPcm, 22.5, 180, 180};
const Stream kPcm67_5{"pcm67_5", kPcm, 67.5, 540, 540};
const Stream kPcm90{"pcm90", kPcm, 90, 720, 720};
const Stream kOpus20{"opus20", kOpus, 20, 160, 960};

// One step of a pattern. Arrival times count frame lengths from the first
// packet (rounded down to the clock's ms) plus some ms.
struct Step {
    enum Kind {
        kSend,
        // One pull of `count` frames' worth of samples, at the last arrival.
        kPullFrames,
        // `count` pulls of 20 ms, 20 ms apart, after the last arrival: a
        // mixer running while nothing arrives.
        kMixer,
    } kind;
    std::uint16_t seq = 0;
    double atFrames = 0;
    int plusMs = 0;
    int count = 0;
};

Step send(std::uint16_t seq, double atFrames, int plusMs = 0) { return Step{Step::kSend, seq, atFrames, plusMs, 0}; }
Step pullFrames(int frames) { return Step{Step::kPullFrames, 0, 0, 0, frames}; }
Step mixer(int pulls) { return Step{Step::kMixer, 0, 0, 0, pulls}; }

// Packets 1 to 8, each on time.
std::vector<Step> steady() {
    std::vector<Step> steps;
    for (std::uint16_t seq = 1; seq <= 8; ++seq) {
        steps.push_back(send(seq, seq - 1));
    }
    return steps;
}

// Every other packet 15 ms late, still in order.
std::vector<Step> jittered() {
    std::vector<Step> steps;
    for (std::uint16_t seq = 1; seq <= 8; ++seq) {
        steps.push_back(send(seq, seq - 1, seq % 2 == 0 ? 15 : 0));
    }
    return steps;
}

// Pairs swapped: 1 2 4 3 6 5 8 7, one per frame time.
std::vector<Step> reordered() {
    const std::uint16_t order[] = {1, 2, 4, 3, 6, 5, 8, 7};
    std::vector<Step> steps;
    for (int slot = 0; slot < 8; ++slot) {
        steps.push_back(send(order[slot], slot));
    }
    return steps;
}

// Three packets, 300 ms of silence while the mixer pulls, then 4 to 8 at
// once.
std::vector<Step> burstAfterGap() {
    std::vector<Step> steps = {send(1, 0), send(2, 1), send(3, 2), mixer(15)};
    for (std::uint16_t seq = 4; seq <= 8; ++seq) {
        steps.push_back(send(seq, 2, 300));
    }
    return steps;
}

// Packet 4 never comes; four frames are then played.
std::vector<Step> lost() {
    std::vector<Step> steps;
    for (std::uint16_t seq : {1, 2, 3, 5, 6, 7, 8}) {
        steps.push_back(send(seq, seq - 1));
    }
    steps.push_back(pullFrames(4));
    return steps;
}

// Packet 4 is missing while five frames play; then 4 and 2 come, both
// behind what was played.
std::vector<Step> late() {
    std::vector<Step> steps;
    for (std::uint16_t seq : {1, 2, 3, 5, 6, 7}) {
        steps.push_back(send(seq, seq - 1));
    }
    steps.push_back(pullFrames(5));
    steps.push_back(send(4, 6, 10));
    steps.push_back(send(2, 6, 20));
    return steps;
}

struct Expected {
    // Queue depth in frames (samples / the stream's frame samples) and in
    // packets.
    std::uint64_t depthFrames;
    std::uint64_t packetsInQueue;
    // Sends refused as late, and all discards.
    int late;
    std::uint64_t discarded;
    // Concealment frames made, and packets counted as lost.
    int concealed;
    std::uint64_t lost;
    std::uint64_t underruns;
    // Checked within 0.5 ms when not negative.
    double jitterMs;
};

struct Case {
    const Stream* stream;
    const char* pattern;
    std::vector<Step> (*steps)();
    Expected expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.stream->name << " " << c.pattern; }

class ArrivalPatternTest : public ::testing::TestWithParam<Case> {};

TEST_P(ArrivalPatternTest, DepthLateDropsConcealmentAndLoss) {
    const Case& c = GetParam();
    const Stream& stream = *c.stream;
    TestOwner owner;
    InboundRtpProcessor processor(owner, kSsrc, ConfigurationObjects::RtpProfile());
    OpusFrames opus(owner.payloads);
    std::vector<Bytes> opusFrames(9);
    for (Bytes& frame : opusFrames) {
        frame = opus.next();
    }
    const std::uint64_t start = owner.clock.load();
    std::vector<std::int16_t> out(8 * stream.samples);

    int sends = 0;
    int late = 0;
    for (const Step& step : c.steps()) {
        if (step.kind == Step::kSend) {
            owner.clock = start + static_cast<std::uint64_t>(std::floor(step.atFrames * stream.frameMs)) +
                          static_cast<std::uint64_t>(step.plusMs);
            Bytes payload = opusFrames[step.seq];
            if (stream.payloadType == kPcm) {
                // Little-endian samples that name their packet.
                payload.assign(2 * stream.samples, 0);
                for (std::size_t i = 0; i < payload.size(); i += 2) {
                    payload[i] = static_cast<std::uint8_t>(step.seq);
                }
            }
            const Bytes wire = rtp(stream.payloadType, step.seq, 1000 + step.seq * stream.timestampStep, payload);
            InboundRtpProcessor::Changes changes;
            const std::int32_t result = processor.process(wire.data(), wire.size(), changes);
            ++sends;
            if (result == InboundRtpProcessor::kLate) {
                ++late;
            } else {
                EXPECT_EQ(result, InboundRtpProcessor::kHandled) << "seq " << step.seq;
            }
        } else if (step.kind == Step::kPullFrames) {
            const std::uint64_t samples = static_cast<std::uint64_t>(step.count) * stream.samples;
            EXPECT_EQ(processor.pollSourceAudio(out.data(), samples, false), samples);
        } else {
            for (int i = 0; i < step.count; ++i) {
                owner.clock += 20;
                processor.pollSourceAudio(out.data(), kBlock, false);
            }
        }
    }

    const Expected& e = c.expected;
    const auto stats = processor.stats();
    EXPECT_EQ(stats.samplesInQueue, e.depthFrames * stream.samples);
    EXPECT_EQ(stats.packetsInQueue, e.packetsInQueue);
    EXPECT_EQ(late, e.late);
    EXPECT_EQ(stats.packetsDiscarded, e.discarded);
    EXPECT_EQ(owner.allocated.load() - sends, e.concealed);
    EXPECT_EQ(stats.packetsLost, e.lost);
    EXPECT_EQ(stats.underruns, e.underruns);
    if (e.jitterMs >= 0) {
        EXPECT_NEAR(stats.jitterMs, e.jitterMs, 0.5);
    }
}

// Jitter of a 15 ms swing after seven arrivals: 15 x (1 - (15/16)^7).
constexpr double kSwing = 5.45;

// depth, packets, late, discarded, concealed, lost, underruns, jitter
INSTANTIATE_TEST_SUITE_P(
    JitterQueue, ArrivalPatternTest,
    ::testing::Values(
        Case{&kPcm20, "steady", steady, {8, 8, 0, 0, 0, 0, 0, 0}},
        Case{&kPcm22_5, "steady", steady, {8, 8, 0, 0, 0, 0, 0, 0}},
        Case{&kPcm67_5, "steady", steady, {8, 8, 0, 0, 0, 0, 0, 0}},
        Case{&kPcm90, "steady", steady, {8, 8, 0, 0, 0, 0, 0, 0}},
        Case{&kOpus20, "steady", steady, {8, 8, 0, 0, 0, 0, 0, 0}},

        Case{&kPcm20, "jittered", jittered, {8, 8, 0, 0, 0, 0, 0, kSwing}},
        Case{&kPcm22_5, "jittered", jittered, {8, 8, 0, 0, 0, 0, 0, kSwing}},
        Case{&kPcm67_5, "jittered", jittered, {8, 8, 0, 0, 0, 0, 0, kSwing}},
        Case{&kPcm90, "jittered", jittered, {8, 8, 0, 0, 0, 0, 0, kSwing}},
        Case{&kOpus20, "jittered", jittered, {8, 8, 0, 0, 0, 0, 0, kSwing}},

        // A swapped packet is put back in its place; with concealment, the
        // frame made for it when its successor came first gives way to it.
        Case{&kPcm20, "reordered", reordered, {8, 8, 0, 0, 0, 0, 0, -1}},
        Case{&kPcm22_5, "reordered", reordered, {8, 8, 0, 0, 0, 0, 0, -1}},
        Case{&kPcm67_5, "reordered", reordered, {8, 8, 0, 0, 0, 0, 0, -1}},
        Case{&kPcm90, "reordered", reordered, {8, 8, 0, 0, 0, 0, 0, -1}},
        Case{&kOpus20, "reordered", reordered, {8, 8, 0, 0, 3, 0, 0, -1}},

        // Three short frames stay under the 100 ms release threshold and
        // wait; three long ones are released, play out during the gap and
        // run dry once, so the burst refills an empty queue.
        Case{&kPcm20, "burstAfterGap", burstAfterGap, {8, 8, 0, 0, 0, 0, 0, -1}},
        Case{&kPcm22_5, "burstAfterGap", burstAfterGap, {8, 8, 0, 0, 0, 0, 0, -1}},
        Case{&kPcm67_5, "burstAfterGap", burstAfterGap, {5, 5, 0, 0, 0, 0, 1, -1}},
        Case{&kPcm90, "burstAfterGap", burstAfterGap, {5, 5, 0, 0, 0, 0, 1, -1}},
        Case{&kOpus20, "burstAfterGap", burstAfterGap, {8, 8, 0, 0, 0, 0, 0, -1}},

        // Without concealment the gap is counted when playout steps over it
        // (1 2 3 5 played); with it, a frame stands in at once (1 2 3 c4).
        Case{&kPcm20, "lost", lost, {3, 3, 0, 0, 0, 1, 0, -1}},
        Case{&kPcm22_5, "lost", lost, {3, 3, 0, 0, 0, 1, 0, -1}},
        Case{&kPcm67_5, "lost", lost, {3, 3, 0, 0, 0, 1, 0, -1}},
        Case{&kPcm90, "lost", lost, {3, 3, 0, 0, 0, 1, 0, -1}},
        Case{&kOpus20, "lost", lost, {4, 4, 0, 0, 1, 1, 0, -1}},

        // Played up to 6 (1 2 3 5 6) or, concealed, up to 5 (1 2 3 c4 5):
        // 4 and 2 are behind it and dropped.
        Case{&kPcm20, "late", late, {1, 1, 2, 2, 0, 1, 0, -1}},
        Case{&kPcm22_5, "late", late, {1, 1, 2, 2, 0, 1, 0, -1}},
        Case{&kPcm67_5, "late", late, {1, 1, 2, 2, 0, 1, 0, -1}},
        Case{&kPcm90, "late", late, {1, 1, 2, 2, 0, 1, 0, -1}},
        Case{&kOpus20, "late", late, {2, 2, 2, 2, 1, 1, 0, -1}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.stream->name) + "_" + info.param.pattern;
    });

}  // namespace
