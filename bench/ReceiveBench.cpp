// The receive hot path of one talker: a datagram (sealed or plain) opened,
// parsed, decoded and queued by its receive processor, with the playout that
// keeps the queue at its working depth, at an internal format of 8 kHz mono
// (nothing resampled) and at the engine's default of 16 kHz stereo (every
// 8 kHz codec's output goes through the sample-rate converter); beside it the
// raw decoder and the raw AES-256-CBC opening of the same packets in the same
// run. Then the playout
// poll and mix over 1, 8 and 32 talkers, insertion into a deep queue with 10 %
// of the packets reordered, and the delay from a talker's first packet to its
// first played sample per jitter mode (a test clock: packets every 20 ms).
//
// Counters: "packets/s" (per core, the benchmark thread only), "allocs/pkt"
// (operator new calls and OpenSSL allocations per packet after warm-up),
// "latency_ms".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "OpenSslAllocationCounter.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"
#include "audio/Resampler.h"
#include "config/EnginePolicyNetworking.h"
#include "config/RtpProfile.h"
#include "crypto/Transformer.h"
#include "foundation/RateLimitedLog.h"
#include "group/IInboundRtpOwner.h"
#include "group/InboundRtpProcessor.h"
#include "group/PacketAllocator.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "group/RtpPayloadManager.h"
#include "timeline/TimelineEvent.h"

namespace {

constexpr std::uint8_t kUlaw = 0;
constexpr std::uint8_t kOpus = 118;
constexpr std::size_t kBlock = 160;  // 20 ms at the internal 8 kHz mono

class BenchOwner : public IInboundRtpOwner {
public:
    explicit BenchOwner(std::int32_t internalRate = 8000, std::int32_t internalChannels = 1)
        : payloads(internalRate, internalChannels), samplesPerMs(internalRate / 1000 * internalChannels) {
        payloads.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap());
    }
    std::uint64_t nowMs() const override { return clock; }
    std::uint32_t internalSamplesPerMs() const override { return samplesPerMs; }
    std::uint64_t systemFlags() const override { return 0; }
    std::uint8_t translatePayloadType(std::uint8_t pt) const override { return pt; }
    bool isSourceIgnored(const Rtp::ParsedHeaderExtension&) const override { return false; }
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
    std::uint32_t samplesPerMs;
    std::uint64_t clock = 1000;
};

// 20 ms payloads of a codec, from its own encoder (a tone).
std::vector<std::vector<std::uint8_t>> payloads(RtpPayloadManager& manager, std::uint8_t pt, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> out;
    if (pt == kUlaw) {
        for (std::size_t i = 0; i < count; ++i) {
            out.emplace_back(kBlock, static_cast<std::uint8_t>(0x20 + i % 64));
        }
        return out;
    }
    std::unique_ptr<IEncoder> encoder = manager.createEncoder(manager.findEncoderIdByName("ctOpus16000"), false);
    encoder->setFramingMs(20);
    encoder->start();
    std::int16_t pcm[kBlock];
    std::vector<std::uint8_t> frame(IEncoder::kMaxPacketBytes);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < kBlock; ++j) {
            pcm[j] = static_cast<std::int16_t>(((i * kBlock + j) / 8) % 2 == 0 ? 6000 : -6000);
        }
        encoder->appendPcm(pcm, kBlock, 0);
        std::uint64_t samples = 0;
        const std::uint64_t n = encoder->encode(frame.data(), samples);
        out.emplace_back(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    }
    encoder->stop();
    return out;
}

std::vector<std::uint8_t> wire(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                               const std::vector<std::uint8_t>& payload) {
    RtpPacket packet;
    packet.buildSkeleton(0, payload.data(), payload.size());
    packet.buildHeader(pt, false, ssrc, seq, ts, nullptr, 0, 0);
    return std::vector<std::uint8_t>(packet.data(), packet.data() + packet.size());
}

const std::uint8_t* benchKey() {
    static std::uint8_t key[32];
    for (std::size_t i = 0; i < sizeof(key); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return key;
}

// A stream of `count` datagrams, sealed when `sealed`, encoded from 8 kHz
// mono whatever the receiver's internal format.
std::vector<std::vector<std::uint8_t>> stream(std::uint8_t pt, std::size_t count, bool sealed) {
    BenchOwner sender;
    const auto frames = payloads(sender.payloads, pt, 50);
    const std::uint32_t step = pt == kOpus ? 960 : 160;
    auto encryptor = newEncryptor(Crypto::Transformer::kAes256Cbc, benchKey(), 256);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> plain =
            wire(pt, static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * step), 0x1234, frames[i % 50]);
        if (sealed) {
            std::vector<std::uint8_t> sealedBytes(plain.size() + Crypto::Transformer::kEncryptOverhead);
            sealedBytes.resize(encryptor->process(plain.data(), plain.size(), 0, sealedBytes.data()));
            plain.swap(sealedBytes);
        }
        out.push_back(std::move(plain));
    }
    return out;
}

// Datagram to decoded audio queued; the queue is played every 8 packets so
// it stays at a working depth.
void BM_ReceiveHotPath(benchmark::State& state) {
    const auto pt = static_cast<std::uint8_t>(state.range(0));
    const bool sealed = state.range(1) != 0;
    const bool defaultFormat = state.range(2) != 0;
    BenchOwner owner(defaultFormat ? 16000 : 8000, defaultFormat ? 2 : 1);
    ConfigurationObjects::RtpProfile profile;
    InboundRtpProcessor processor(owner, 0x1234, profile);
    const std::size_t count = 4096;
    const auto datagrams = stream(pt, count, sealed);
    auto decryptor = newDecryptor(Crypto::Transformer::kAes256Cbc, benchKey(), 256);
    std::vector<std::uint8_t> opened(2048);
    std::vector<std::int16_t> out(8 * 20 * owner.samplesPerMs);
    std::size_t i = 0;
    std::uint64_t packets = 0;
    std::uint64_t allocsBefore = 0;
    std::uint64_t warm = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t>& datagram = datagrams[i];
        const std::uint8_t* bytes = datagram.data();
        std::size_t length = datagram.size();
        if (sealed) {
            length = static_cast<std::size_t>(decryptor->process(bytes, length, 0, opened.data()));
            bytes = opened.data();
        }
        InboundRtpProcessor::Changes changes;
        benchmark::DoNotOptimize(processor.process(bytes, length, changes));
        owner.clock += 20;
        if (++i % 8 == 0) {
            processor.pollSourceAudio(out.data(), out.size(), false);
        }
        if (i == count) {
            // The stream starts again: its first packet opens a new spurt.
            i = 0;
        }
        ++packets;
        if (packets == 1024) {
            allocsBefore = bench::allocationCountWithOpenSsl();
            warm = packets;
        }
    }
    // Read before the counters are stored: storing one allocates.
    const std::uint64_t allocated = bench::allocationCountWithOpenSsl() - allocsBefore;
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    if (warm != 0 && packets > warm) {
        state.counters["allocs/pkt"] = static_cast<double>(allocated) / static_cast<double>(packets - warm);
    }
}
BENCHMARK(BM_ReceiveHotPath)
    ->ArgNames({"pt", "sealed", "16k_stereo"})
    ->Args({kUlaw, 0, 0})
    ->Args({kUlaw, 1, 0})
    ->Args({kOpus, 0, 0})
    ->Args({kOpus, 1, 0})
    ->Args({kUlaw, 0, 1})
    ->Args({kOpus, 0, 1});

// The decoder alone on the same payloads.
void BM_RawDecode(benchmark::State& state) {
    const auto pt = static_cast<std::uint8_t>(state.range(0));
    BenchOwner owner;
    const auto frames = payloads(owner.payloads, pt, 50);
    auto decoder = owner.payloads.createDecoderForPayloadType(pt);
    decoder->start();
    std::vector<std::int16_t> out(RtpPacket::kDecodeScratchSamples);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& frame = frames[i++ % frames.size()];
        benchmark::DoNotOptimize(decoder->decode(frame.data(), frame.size(), out.data(), out.size()));
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    decoder->stop();
}
BENCHMARK(BM_RawDecode)->ArgName("pt")->Arg(kUlaw)->Arg(kOpus);

// AES-256-CBC opening alone on sealed G.711 packets.
void BM_RawAesCbcOpen(benchmark::State& state) {
    const auto datagrams = stream(kUlaw, 64, true);
    auto decryptor = newDecryptor(Crypto::Transformer::kAes256Cbc, benchKey(), 256);
    std::vector<std::uint8_t> opened(2048);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& datagram = datagrams[i++ % datagrams.size()];
        benchmark::DoNotOptimize(decryptor->process(datagram.data(), datagram.size(), 0, opened.data()));
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawAesCbcOpen);

// The sample-rate converter alone on one 20 ms block, 8 kHz mono to 16 kHz stereo:
// what a G.711 packet's decode adds at the default internal format.
void BM_RawResample8kTo16kStereo(benchmark::State& state) {
    AudioUtils::Resampler resampler(8000, 1, 16000, 2);
    std::vector<std::int16_t> in(kBlock);
    for (std::size_t j = 0; j < kBlock; ++j) {
        in[j] = static_cast<std::int16_t>((j / 8) % 2 == 0 ? 6000 : -6000);
    }
    std::vector<std::int16_t> out(8 * kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampler.process(in.data(), in.size(), out.data(), out.size()));
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawResample8kTo16kStereo);

// One 20 ms mix over `talkers` released queues (the first copied, the others
// mixed in), refilled outside the timing.
void BM_PlayoutPollAndMix(benchmark::State& state) {
    const auto talkers = static_cast<std::size_t>(state.range(0));
    BenchOwner owner;
    ConfigurationObjects::RtpProfile profile;
    std::vector<std::unique_ptr<InboundRtpProcessor>> processors;
    for (std::size_t t = 0; t < talkers; ++t) {
        processors.push_back(std::make_unique<InboundRtpProcessor>(owner, static_cast<std::uint32_t>(t + 1), profile));
    }
    const auto frames = payloads(owner.payloads, kUlaw, 50);
    std::vector<std::uint16_t> seq(talkers, 0);
    auto fill = [&](std::size_t packetsEach) {
        for (std::size_t t = 0; t < talkers; ++t) {
            for (std::size_t k = 0; k < packetsEach; ++k) {
                const auto bytes = wire(kUlaw, seq[t], seq[t] * 160u, static_cast<std::uint32_t>(t + 1),
                                        frames[seq[t] % 50]);
                ++seq[t];
                InboundRtpProcessor::Changes changes;
                processors[t]->process(bytes.data(), bytes.size(), changes);
            }
        }
    };
    fill(10);
    std::vector<std::int16_t> out(kBlock);
    std::size_t polls = 0;
    for (auto _ : state) {
        for (std::size_t t = 0; t < talkers; ++t) {
            benchmark::DoNotOptimize(processors[t]->pollSourceAudio(out.data(), kBlock, t != 0));
        }
        if (++polls % 5 == 0) {
            state.PauseTiming();
            fill(5);
            state.ResumeTiming();
        }
    }
    state.counters["mixes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlayoutPollAndMix)->ArgName("talkers")->Arg(1)->Arg(8)->Arg(32);

// Insertion with every tenth packet swapped with its successor, into a queue
// kept about 400 packets (8 s) deep.
void BM_DeepQueueInsertion(benchmark::State& state) {
    BenchOwner owner;
    ConfigurationObjects::RtpProfile profile;
    profile.jitterTrimPercentage = 0;
    profile.jitterMaxExceededClipPerc = 0;
    InboundRtpProcessor processor(owner, 0x1234, profile);
    const auto frames = payloads(owner.payloads, kUlaw, 50);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::uint16_t s = 0; s < 4000; ++s) {
        const std::uint16_t seq = (s % 10 == 8) ? s + 1 : (s % 10 == 9) ? s - 1 : s;
        datagrams.push_back(wire(kUlaw, seq, seq * 160u, 0x1234, frames[seq % 50]));
    }
    std::vector<std::int16_t> out(kBlock);
    std::size_t i = 0;
    for (auto _ : state) {
        InboundRtpProcessor::Changes changes;
        benchmark::DoNotOptimize(processor.process(datagrams[i].data(), datagrams[i].size(), changes));
        owner.clock += 20;
        if (++i >= 400) {
            processor.pollSourceAudio(out.data(), kBlock, false);
        }
        if (i == datagrams.size()) {
            // The stream starts again: its first packet opens a new spurt.
            i = 0;
        }
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeepQueueInsertion);

// Packets every 20 ms, a poll every 20 ms: the test clock's time from the
// first packet to the first sample played, per jitter mode.
void BM_FirstPacketToFirstSample(benchmark::State& state) {
    ConfigurationObjects::RtpProfile profile;
    profile.mode = static_cast<ConfigurationObjects::JitterMode>(state.range(0));
    BenchOwner owner;
    const auto frames = payloads(owner.payloads, kUlaw, 50);
    std::vector<std::int16_t> out(kBlock);
    double latency = 0;
    for (auto _ : state) {
        InboundRtpProcessor processor(owner, 0x1234, profile);
        const std::uint64_t start = owner.clock;
        for (std::uint16_t seq = 0; seq < 200; ++seq) {
            const auto bytes = wire(kUlaw, seq, seq * 160u, 0x1234, frames[seq % 50]);
            InboundRtpProcessor::Changes changes;
            processor.process(bytes.data(), bytes.size(), changes);
            if (processor.pollSourceAudio(out.data(), kBlock, false) > 0) {
                latency = static_cast<double>(owner.clock - start);
                break;
            }
            owner.clock += 20;
        }
    }
    state.counters["latency_ms"] = latency;
}
BENCHMARK(BM_FirstPacketToFirstSample)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
