// Codec cost per 20 ms frame: every codec class encoding and decoding at the
// codec's own format (8 kHz mono: the codec alone) and at the engine's
// default internal format (16 kHz stereo: codec plus resampling), beside the
// bare coding routine the class wraps.
//
// To measure another codec, add a line to codecTable(); for its bare
// library call, add a benchmark next to the "raw" ones below.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "audio/CvsdCodec.h"
#include "audio/G711Codec.h"
#include "audio/G711Tables.h"
#include "audio/PcmCodec.h"

namespace {

// Measures audio codecs one 20 ms frame at a time, through the codec classes and through the bare
// routines. main() first registers an encode and a decode benchmark for each pairing of
// codecTable() and kFormats, then hands over to the shared runner; the raw benchmarks register
// themselves through macros. Encoding feeds a looping synthetic signal to a started encoder, while
// decoding first encodes that signal into packets and then times only the decoder. Codecs are held
// as factories, so each run starts with fresh codec state.
struct CodecEntry {
    const char* name;
    std::function<std::unique_ptr<IEncoder>()> makeEncoder;
    std::function<std::unique_ptr<IDecoder>()> makeDecoder;
};

// The codecs measured, made as the payload manager makes them.
const std::vector<CodecEntry>& codecTable() {
    // Static because the registered benchmarks keep references to these entries and run after
    // registration has returned.
    static const std::vector<CodecEntry> table = {
        {"pcm", [] { return std::make_unique<PcmEncoder>(); }, [] { return std::make_unique<PcmDecoder>(); }},
        {"g711ulaw", [] { return std::make_unique<G711Encoder>(G711Law::kUlaw); },
         [] { return std::make_unique<G711Decoder>(G711Law::kUlaw); }},
        {"g711alaw", [] { return std::make_unique<G711Encoder>(G711Law::kAlaw); },
         [] { return std::make_unique<G711Decoder>(G711Law::kAlaw); }},
        {"cvsd", [] { return std::make_unique<CVSDEncoder>(); }, [] { return std::make_unique<CVSDDecoder>(); }},
    };
    return table;
}

struct Format {
    const char* name;
    std::int32_t rate;
    std::int32_t channels;
};

constexpr Format kFormats[] = {{"8k_mono", 8000, 1}, {"16k_stereo", 16000, 2}};
constexpr std::size_t kFrameMs = 20;
// 50 frames of 20 ms make one second of signal, a whole number of frames, so the encoding loops
// can wrap without a partial frame.
constexpr std::size_t kFramesInSignal = 50;

// Gives the entity's own and internal settings the same rate and channel count. Both callers apply
// it before start().
void configure(AudioEntity& entity, const Format& format) {
    entity.setSamplingRate(format.rate);
    entity.setChannels(format.channels);
    entity.setInternalRate(format.rate);
    entity.setInternalChannels(format.channels);
}

// One second of speech-band tones at `format`, interleaved.
std::vector<std::int16_t> signal(const Format& format) {
    // Multiplying before dividing keeps this exact: 8000 * 50 * 20 / 1000 = 8000 sample frames,
    // and 16000 at 16 kHz, which is 32000 samples in stereo.
    const std::size_t frames = static_cast<std::size_t>(format.rate) * kFramesInSignal * kFrameMs / 1000;
    std::vector<std::int16_t> samples(frames * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / format.rate;
        // The two amplitudes add up to at most 9000, well inside the 16-bit range, so the cast
        // below cannot overflow.
        const double v =
            6000.0 * std::sin(2 * std::numbers::pi * 440.0 * t) + 3000.0 * std::sin(2 * std::numbers::pi * 1250.0 * t);
        // Each channel gets the same value.
        for (std::int32_t c = 0; c < format.channels; ++c) {
            samples[i * static_cast<std::size_t>(format.channels) + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(v);
        }
    }
    return samples;
}

// Counts interleaved samples over the channels: 8 * 20 * 1 = 160 for 8 kHz mono and 16 * 20 * 2 =
// 640 for 16 kHz stereo. The rate is divided first, so it must be a multiple of 1000 for an exact
// result.
std::size_t samplesPerFrame(const Format& format) {
    return static_cast<std::size_t>(format.rate) / 1000 * kFrameMs * static_cast<std::size_t>(format.channels);
}

// Every run reports the coded bytes of one 20 ms frame: the CSV reporter
// needs the same counters in each row.
void reportFrameBytes(benchmark::State& state, double bytes) {
    state.counters["bytes_per_frame"] = bytes;
}

// Each iteration appends one frame and asks for one packet, so the encoder's input is supplied at
// the pace it is taken. Setup and signal generation stay outside the timed loop.
void encodeFrames(benchmark::State& state, const CodecEntry& codec, const Format& format) {
    auto encoder = codec.makeEncoder();
    configure(*encoder, format);
    encoder->setFramingMs(kFrameMs);
    if (!encoder->start()) {
        state.SkipWithError("encoder did not start");
        return;
    }
    const std::vector<std::int16_t> input = signal(format);
    const std::size_t frame = samplesPerFrame(format);
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    std::size_t at = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        encoder->appendPcm(input.data() + at, frame, 0);
        std::uint64_t samples = 0;
        bytes += encoder->encode(out, samples);
        benchmark::DoNotOptimize(out);
        // The signal holds exactly 50 frames, so the offset returns to 0 after the last one and a
        // read never passes the end.
        at = (at + frame) % input.size();
    }
    state.SetItemsProcessed(state.iterations());
    // An average over the iterations, so a call that yields no bytes lowers the figure.
    reportFrameBytes(state, static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

// Packets are prepared before timing and then replayed in a circle through one decoder, so the
// loop holds no encoding work.
void decodeFrames(benchmark::State& state, const CodecEntry& codec, const Format& format) {
    std::vector<std::vector<std::uint8_t>> packets;
    {
        // The inner scope destroys the encoder and its signal before the decoder is made.
        auto encoder = codec.makeEncoder();
        configure(*encoder, format);
        encoder->setFramingMs(kFrameMs);
        if (!encoder->start()) {
            state.SkipWithError("encoder did not start");
            return;
        }
        const std::vector<std::int16_t> input = signal(format);
        std::uint8_t out[IEncoder::kMaxPacketBytes];
        // Two passes through the same encoder give two seconds of input, and its state carries
        // over from the first to the second.
        for (int pass = 0; pass < 2; ++pass) {
            encoder->appendPcm(input.data(), input.size(), 0);
            std::uint64_t samples = 0;
            // A return of 0 ends the draining; until then each packet is copied out, because the
            // next call reuses the buffer.
            while (const std::uint64_t bytes = encoder->encode(out, samples)) {
                packets.emplace_back(out, out + bytes);
            }
        }
    }
    auto decoder = codec.makeDecoder();
    configure(*decoder, format);
    // An empty list must stop here: the loop takes a remainder by packets.size(), and the average
    // below divides by it.
    if (packets.empty() || !decoder->start()) {
        state.SkipWithError("no packets or decoder did not start");
        return;
    }
    // Room for more than a second of 16 kHz stereo (32000 samples), against 640 for one frame.
    std::vector<std::int16_t> out(40000);
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& packet = packets[next];
        benchmark::DoNotOptimize(decoder->decode(packet.data(), packet.size(), out.data(), out.size()));
        next = (next + 1) % packets.size();
    }
    state.SetItemsProcessed(state.iterations());
    // Averaged over the prepared packets, each counted once, so the figure does not depend on the
    // number of iterations.
    std::size_t packetBytes = 0;
    for (const auto& packet : packets) {
        packetBytes += packet.size();
    }
    reportFrameBytes(state, static_cast<double>(packetBytes) / static_cast<double>(packets.size()));
}

// Must run before the benchmarks are started. The lambdas capture by reference, which holds
// because the table and kFormats both have static storage.
void registerCodecBenchmarks() {
    for (const CodecEntry& codec : codecTable()) {
        for (const Format& format : kFormats) {
            benchmark::RegisterBenchmark(
                ("encode/" + std::string(codec.name) + "/" + format.name).c_str(),
                [&codec, &format](benchmark::State& state) { encodeFrames(state, codec, format); });
            benchmark::RegisterBenchmark(
                ("decode/" + std::string(codec.name) + "/" + format.name).c_str(),
                [&codec, &format](benchmark::State& state) { decodeFrames(state, codec, format); });
        }
    }
}

// The bare routines the classes wrap, on one 20 ms frame at 8 kHz mono.

constexpr std::size_t kRawFrame = 160;

// Codes sample by sample into a local buffer, without an encoder object or its buffering.
void rawG711Encode(benchmark::State& state) {
    const std::vector<std::int16_t> input = signal(kFormats[0]);
    std::uint8_t out[kRawFrame];
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kRawFrame; ++i) {
            out[i] = G711::encodeUlaw(input[at + i]);
        }
        benchmark::DoNotOptimize(out);
        at = (at + kRawFrame) % input.size();
    }
    state.SetItemsProcessed(state.iterations());
    reportFrameBytes(state, kRawFrame);
}
BENCHMARK(rawG711Encode)->Name("raw/g711ulaw_table_encode/8k_mono");

void rawG711Decode(benchmark::State& state) {
    std::uint8_t codes[kRawFrame];
    for (std::size_t i = 0; i < kRawFrame; ++i) {
        // The cast keeps the low byte, so i = 7 gives 259 - 256 = 3. Since 37 is odd, the 160
        // codes are all different and the reads are scattered over the table.
        codes[i] = static_cast<std::uint8_t>(i * 37);
    }
    std::int16_t out[kRawFrame];
    for (auto _ : state) {
        for (std::size_t i = 0; i < kRawFrame; ++i) {
            out[i] = G711::kUlawDecode[codes[i]];
        }
        benchmark::DoNotOptimize(out);
        // The codes never change, so without this barrier the compiler could drop or hoist the
        // repeated stores.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    reportFrameBytes(state, kRawFrame);
}
BENCHMARK(rawG711Decode)->Name("raw/g711ulaw_table_decode/8k_mono");

void rawCvsdEncode(benchmark::State& state) {
    const std::vector<std::int16_t> input = signal(kFormats[0]);
    // Kept across iterations, so the coder adapts along the signal instead of restarting at each
    // frame.
    CvsdState cvsd;
    // One bit per sample: 160 samples fit in 20 bytes.
    std::uint8_t out[kRawFrame / 8];
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cvsd.encode(input.data() + at, kRawFrame, out));
        at = (at + kRawFrame) % input.size();
    }
    state.SetItemsProcessed(state.iterations());
    reportFrameBytes(state, kRawFrame / 8);
}
BENCHMARK(rawCvsdEncode)->Name("raw/cvsd_state_encode/8k_mono");

void rawCvsdDecode(benchmark::State& state) {
    std::uint8_t bits[kRawFrame / 8];
    for (std::size_t i = 0; i < sizeof(bits); ++i) {
        // A fixed, varied bit pattern: i = 1 gives 0x5A ^ 0x0B = 0x51. The largest product is 19 *
        // 11 = 209, so nothing is cut off.
        bits[i] = static_cast<std::uint8_t>(0x5A ^ (i * 11));
    }
    CvsdState cvsd;
    std::int16_t out[kRawFrame];
    for (auto _ : state) {
        // The count is 160, one per bit, not the 20 bytes of the buffer.
        cvsd.decode(bits, kRawFrame, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    reportFrameBytes(state, kRawFrame / 8);
}
BENCHMARK(rawCvsdDecode)->Name("raw/cvsd_state_decode/8k_mono");

}  // namespace

int main(int argc, char** argv) {
    registerCodecBenchmarks();
    return bench::runBenchmarks(argc, argv);
}
