// The receive processor's test owner: real decoders from the payload
// manager, real pooled packets, a test clock, and a record of what the
// processor tells its group. Beside it, builders of a talker's packets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/IDecoder.h"
#include "audio/IEncoder.h"
#include "config/EnginePolicyNetworking.h"
#include "foundation/RateLimitedLog.h"
#include "group/IInboundRtpOwner.h"
#include "group/PacketAllocator.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpPacket.h"
#include "group/RtpPayloadManager.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

namespace inboundtest {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kUlaw = 0;
constexpr std::uint8_t kOpus = 118;
constexpr std::uint32_t kSsrc = 0x1234ABCD;
constexpr std::size_t kBlock = 160;  // 20 ms at 8 kHz mono

class TestOwner : public IInboundRtpOwner {
public:
    TestOwner() : payloads(8000, 1) { payloads.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap()); }

    std::uint64_t nowMs() const override { return clock.load(); }
    std::uint32_t internalSamplesPerMs() const override { return 8; }
    std::uint64_t systemFlags() const override { return flags; }
    std::uint8_t translatePayloadType(std::uint8_t pt) const override { return pt == 96 ? kUlaw : pt; }
    bool isSourceIgnored(const Rtp::ParsedHeaderExtension& info) const override {
        return !ignoredAlias.empty() && std::memcmp(info.alias, ignoredAlias.data(), 16) == 0;
    }
    std::unique_ptr<IDecoder> createDecoder(std::uint8_t pt, std::uint16_t& tsPerMs) override {
        tsPerMs = payloads.rtpTsMultiplierForPayloadType(pt);
        return payloads.createDecoderForPayloadType(pt);
    }
    RtpPacket* allocateRtpPacket() override {
        const int asked = ++allocated;
        return refuses && refuses(asked) ? nullptr : packets.allocateRtp();
    }
    void onTalkerDecoded(std::uint32_t, const std::int16_t*, std::size_t) override {}
    void onTalkerExtension(std::uint32_t, const std::uint8_t*, std::size_t) override { ++extensions; }
    void onTalkerAudio(std::uint32_t, const std::int16_t*, std::size_t count) override { bridged += count; }
    bool talkerTraits(std::uint32_t, const std::uint8_t*, const std::uint8_t*, bool&, int&, int&, int&) const override {
        return false;
    }
    void groupTraits(bool& muted, int& l, int& r, int& g) const override {
        muted = false;
        l = r = 100;
        g = 0;
    }
    void onProcessorDrained(std::uint32_t) override { ++drained; }
    // Spurts go to `timeline` (when set) at 8000 Hz mono.
    RefPtr<TimelineEvent> beginReceivedTalkSpurt(const TalkSpurtInfo& talker) override {
        if (timeline.get() == nullptr) {
            return {};
        }
        TalkSpurtInfo info = talker;
        info.sampleRate = 8000;
        info.channels = 1;
        return timeline->beginTalkSpurt(info);
    }
    RateLimitedLog& talkerLineLog(TalkerLine line) override {
        switch (line) {
            case TalkerLine::kQueueOverflow:
                return overflowLog;
            case TalkerLine::kCodecSwitch:
                return codecSwitchLog;
            case TalkerLine::kConcealment:
                break;
        }
        return concealmentLog;
    }

    RtpPayloadManager payloads;
    RefPtr<Timeline> timeline;
    PacketAllocator packets;
    std::atomic<std::uint64_t> clock{1000};
    // On the test clock, one per kind of line as a group keeps them.
    RateLimitedLog overflowLog{[this] { return clock.load(); }};
    RateLimitedLog codecSwitchLog{[this] { return clock.load(); }};
    RateLimitedLog concealmentLog{[this] { return clock.load(); }};
    std::atomic<std::uint64_t> flags{0};
    std::string ignoredAlias;
    std::atomic<int> extensions{0};
    std::atomic<std::size_t> bridged{0};
    std::atomic<int> drained{0};
    // Packets asked of the pool: one per packet that reaches decoding, one
    // per concealment frame.
    std::atomic<int> allocated{0};
    // When set, the pool refuses the packets for which it answers true
    // (given the count of packets asked for, this one included).
    std::function<bool(int)> refuses;
};

// A talker's packet: header, optional 1912 extension data, payload.
inline Bytes rtp(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, const Bytes& payload, bool marker = false,
          const Bytes& extension = {}) {
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(extension.size(), payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(pt, marker, kSsrc, seq, ts, extension.empty() ? nullptr : extension.data(),
                                   extension.size(), Rtp::kTalkerProfile));
    return Bytes(packet.data(), packet.data() + packet.size());
}

inline Bytes talkerExtension(std::uint16_t flags, std::uint8_t priority, const char* alias, std::uint16_t tag = 0) {
    std::uint8_t field[16];
    std::memset(field, ' ', sizeof(field));
    std::memcpy(field, alias, std::min<std::size_t>(16, std::strlen(alias)));
    std::uint8_t out[Rtp::kHeaderExtensionBufferSize] = {};
    const std::uint8_t xtn = Rtp::kXtnAlias | (tag != 0 ? Rtp::kXtnSubchannelTag : 0);
    const std::size_t n = Rtp::writeHeaderExtension(flags, priority, xtn, out, field, nullptr, tag, 0);
    return Bytes(out, out + n);
}

// A G.711 payload whose every byte marks its packet.
inline Bytes ulawPayload(std::uint16_t seq, std::size_t bytes = kBlock) {
    return Bytes(bytes, static_cast<std::uint8_t>(0x10 + (seq % 0x60)));
}

class OpusFrames {
public:
    explicit OpusFrames(RtpPayloadManager& payloads)
        : encoder_(payloads.createEncoder(payloads.findEncoderIdByName("ctOpus16000"), false)) {
        EXPECT_TRUE(encoder_ != nullptr);
        encoder_->setFramingMs(20);
        EXPECT_TRUE(encoder_->start());
    }
    ~OpusFrames() {
        if (encoder_) {
            encoder_->stop();
        }
    }
    // One 20 ms frame of a tone.
    Bytes next() {
        std::int16_t pcm[kBlock];
        for (std::size_t i = 0; i < kBlock; ++i, ++phase_) {
            pcm[i] = static_cast<std::int16_t>(8000 * ((phase_ / 8) % 2 == 0 ? 1 : -1));
        }
        encoder_->appendPcm(pcm, kBlock, 0);
        std::vector<std::uint8_t> out(IEncoder::kMaxPacketBytes);
        std::uint64_t samples = 0;
        const std::uint64_t n = encoder_->encode(out.data(), samples);
        EXPECT_GT(n, 0u);
        out.resize(n);
        return out;
    }

private:
    std::unique_ptr<IEncoder> encoder_;
    std::uint64_t phase_ = 0;
};

}  // namespace inboundtest
