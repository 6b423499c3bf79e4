// A talker's received packets through its receive processor, with playout
// polls between them: talker extensions, decoding, concealment, ordering,
// late and duplicate discards, trimming and the queue's sample accounting.
//
// Input: byte 0 sets up the processor (low two bits: jitter mode 0 to 2,
// 3 read as 0; bit 2: queueing off; bit 3: aliases made from the SSRC;
// bit 4: a small maximum depth, so that overflows and trims happen). Then
// records until the input ends: one byte op, a big-endian u16 n, then for a
// packet (op bit 0 clear) n bytes of datagram; a poll (op bit 0 set) asks for
// n % 4001 samples, mixed when op bit 1 is set. The clock moves on by
// op >> 2 ms after each record.
//
// Checks: a poll never produces more than it was asked for; queued samples
// mean queued packets; results are the processor's codes; every pooled packet
// comes back (the pool's count of handed-out packets returns to zero).
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "audio/IDecoder.h"
#include "config/EnginePolicyNetworking.h"
#include "config/RtpProfile.h"
#include "foundation/PoolStats.h"
#include "foundation/RateLimitedLog.h"
#include "group/IInboundRtpOwner.h"
#include "group/InboundRtpProcessor.h"
#include "group/PacketAllocator.h"
#include "group/RtpPacket.h"
#include "group/RtpPayloadManager.h"
#include "timeline/TimelineEvent.h"

namespace {

class Owner : public IInboundRtpOwner {
public:
    Owner() : payloads(8000, 1) { payloads.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap()); }

    std::uint64_t nowMs() const override { return clock; }
    std::uint32_t internalSamplesPerMs() const override { return 8; }
    std::uint64_t systemFlags() const override { return 0; }
    std::uint8_t translatePayloadType(std::uint8_t pt) const override { return pt; }
    bool isSourceIgnored(const Rtp::ParsedHeaderExtension& info) const override { return info.priority == 0xEE; }
    std::unique_ptr<IDecoder> createDecoder(std::uint8_t pt, std::uint16_t& tsPerMs) override {
        tsPerMs = payloads.rtpTsMultiplierForPayloadType(pt);
        return payloads.createDecoderForPayloadType(pt);
    }
    RtpPacket* allocateRtpPacket() override { return packets.allocateRtp(); }
    void onTalkerDecoded(std::uint32_t, const std::int16_t*, std::size_t) override {}
    void onTalkerExtension(std::uint32_t, const std::uint8_t*, std::size_t) override {}
    void onTalkerAudio(std::uint32_t, const std::int16_t*, std::size_t) override {}
    bool talkerTraits(std::uint32_t, const std::uint8_t*, const std::uint8_t*, bool&, int&, int&, int&) const override {
        return false;
    }
    void groupTraits(bool& muted, int& l, int& r, int& g) const override {
        muted = false;
        l = r = 100;
        g = 0;
    }
    void onProcessorDrained(std::uint32_t) override {}
    RefPtr<TimelineEvent> beginReceivedTalkSpurt(const TalkSpurtInfo&) override { return {}; }
    RateLimitedLog& talkerLineLog(TalkerLine) override { return lines; }
    RateLimitedLog lines;

    RtpPayloadManager payloads;
    PacketAllocator packets;
    std::uint64_t clock = 1000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    static Owner owner;
    fuzz::InputReader input(data, size);
    const std::uint8_t setup = input.byte();
    ConfigurationObjects::RtpProfile profile;
    profile.mode = static_cast<ConfigurationObjects::JitterMode>((setup & 3) == 3 ? 0 : (setup & 3));
    if ((setup & 0x10) != 0) {
        profile.jitterMaxMs = 300;
        profile.jitterMinMs = 40;
        profile.jitterMaxTrimMs = 20;
    }
    {
        InboundRtpProcessor::Config config;
        config.queueing = (setup & 4) == 0;
        config.aliasMode = (setup & 8) != 0 ? 1 : 0;
        InboundRtpProcessor processor(owner, 0x1234, profile, config);
        std::vector<std::int16_t> out(4000);
        while (input.remaining() > 0) {
            const std::uint8_t op = input.byte();
            const std::uint16_t n = input.u16();
            if ((op & 1) == 0) {
                const std::vector<std::uint8_t> datagram = input.bytes(n);
                InboundRtpProcessor::Changes changes;
                const std::int32_t result = processor.process(datagram.data(), datagram.size(), changes);
                FUZZ_CHECK(result == 0 || (result >= 4 && result <= 12) || result == 16, "a processor result");
                FUZZ_CHECK(!changes.inserted || result == 0, "only a handled packet is inserted");
            } else {
                const std::uint64_t want = n % 4001;
                const std::uint64_t got = processor.pollSourceAudio(out.data(), want, (op & 2) != 0);
                FUZZ_CHECK(got <= want, "a poll produces at most what it was asked for");
            }
            const auto stats = processor.stats();
            FUZZ_CHECK(stats.samplesInQueue == 0 || stats.packetsInQueue > 0, "queued samples lie in packets");
            owner.clock += op >> 2;
        }
    }
    PoolStats pool;
    owner.packets.rtpPool().getStats(pool);
    FUZZ_CHECK(pool.active == 0, "every packet returns to its pool");
    return 0;
}
