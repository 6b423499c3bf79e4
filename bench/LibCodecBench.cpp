// Library-backed codecs and audio processing: cost per 20 ms frame of each
// codec class beside the bare library calls it wraps (same settings, same
// signal, same run), at the codec's own format (so the class adds no
// resampling); the classes again at the default internal format (16 kHz
// stereo: codec plus resampling); and the processing utilities per 10 ms.
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus/opus.h>
#include <speex/speex.h>
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "audio/Agc.h"
#include "audio/AmrNbCodec.h"
#include "audio/Denoiser.h"
#include "audio/G729Codec.h"
#include "audio/GsmCodec.h"
#include "audio/OpusCodec.h"
#include "audio/Resampler.h"
#include "audio/SpeexNbCodec.h"
#include "audio/Vad.h"

namespace {

using Samples = std::vector<std::int16_t>;
using Packet = std::vector<std::uint8_t>;

// classEncode divides the signal's total sample count by this to get one frame over all channels:
// 16 kHz stereo holds 32000 samples, so a frame is 640; 8 kHz mono holds 8000, so a frame is 160.
constexpr std::size_t kFramesInSignal = 50;  // one second of 20 ms frames

// One second of speech-band tones and a little noise at (rate, channels).
Samples signal(std::int32_t rate, std::int32_t channels) {
    // A fixed seed makes every call with the same format return the same samples, so the raw and
    // the class benchmarks of a codec work on equal input.
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 300.0);
    const std::size_t frames = static_cast<std::size_t>(rate);
    Samples samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The tones peak at 9000 together and the noise has a deviation of 300, so the sum stays
        // far inside the 16-bit range and the cast below needs no clamp.
        const double v = 6000.0 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                         3000.0 * std::sin(2 * std::numbers::pi * 1250.0 * t) + noise(rng);
        // Samples are interleaved. The noise was drawn once for the frame, so stereo carries two
        // identical channels.
        for (std::int32_t c = 0; c < channels; ++c) {
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(v);
        }
    }
    return samples;
}

// One codec under test. The entry holds factories, not instances, so each benchmark run builds a
// codec with fresh state.
struct CodecEntry {
    std::string name;
    std::int32_t codecRate;  // the class's own format for the raw comparison
    std::function<std::unique_ptr<IEncoder>()> makeEncoder;
    std::function<std::unique_ptr<IDecoder>()> makeDecoder;
};

// Position in this table matters: the raw decoders pick their codec by fixed index (0 for gsm up
// to 4 for g729a), and registerBenchmarks pairs entry i with the raw functions at i. A new entry
// belongs at the end, with its raw functions added there too. The table is static because the
// registered lambdas keep references to its entries until they run.
const std::vector<CodecEntry>& codecTable() {
    static const std::vector<CodecEntry> table = {
        {"gsm", 8000, [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); }},
        {"opus24000", 16000, [] { return std::make_unique<OpusCodecEncoder>(24000); },
         [] { return std::make_unique<OpusCodecDecoder>(); }},
        {"amrnb12200", 8000, [] { return std::make_unique<AmrNbEncoder>(false, 7); },
         [] { return std::make_unique<AmrNbDecoder>(); }},
        {"spxnb15000", 8000, [] { return std::make_unique<SpeexNbEncoder>(false, false, 15000); },
         [] { return std::make_unique<SpeexNbDecoder>(); }},
        {"g729a", 8000, [] { return std::make_unique<G729Encoder>(); }, [] { return std::make_unique<G729Decoder>(); }},
    };
    return table;
}

// Gives the outer and the internal side the same format. With the codec's own rate and one channel
// nothing is left to convert; with 16 kHz stereo the codec class has to convert to and from its
// own format. A template serves both encoders and decoders, which share these four setters.
template <typename Entity>
void configure(Entity& entity, std::int32_t rate, std::int32_t channels) {
    entity.setSamplingRate(rate);
    entity.setChannels(channels);
    entity.setInternalRate(rate);
    entity.setInternalChannels(channels);
}

// One iteration appends one 20 ms frame and takes out whatever packets it yields. Creation,
// configuration and start happen before the timed loop.
void classEncode(benchmark::State& state, const CodecEntry& codec, std::int32_t rate, std::int32_t channels) {
    auto encoder = codec.makeEncoder();
    configure(*encoder, rate, channels);
    encoder->setFramingMs(20);
    if (!encoder->start()) {
        state.SkipWithError("encoder did not start");
        return;
    }
    const Samples input = signal(rate, channels);
    // Counts samples across the channels, which is also the unit passed to appendPcm.
    const std::size_t frame = input.size() / kFramesInSignal;
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    std::size_t at = 0;
    for (auto _ : state) {
        encoder->appendPcm(input.data() + at, frame, 0);
        std::uint64_t samples = 0;
        // Encodes until no packet comes back, so the code does not rely on one packet per append.
        // The last call, which returns nothing, is part of the measured cost.
        while (encoder->encode(out, samples) > 0) {
        }
        benchmark::DoNotOptimize(out);
        // The frame divides the signal exactly into 50 parts, so the position returns to 0 after
        // the last one and a read never crosses the end.
        at = (at + frame) % input.size();
    }
    state.SetItemsProcessed(state.iterations());
}

// Packets of the signal from the class encoder, for the decode benchmarks.
std::vector<Packet> packetsOf(const CodecEntry& codec, std::int32_t rate, std::int32_t channels) {
    auto encoder = codec.makeEncoder();
    configure(*encoder, rate, channels);
    encoder->setFramingMs(20);
    std::vector<Packet> packets;
    // An encoder that does not start gives an empty list, which classDecode checks for before it
    // decodes.
    if (!encoder->start()) {
        return packets;
    }
    const Samples input = signal(rate, channels);
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    // Two passes send two seconds through one encoder, so the second pass starts from the state
    // the first one left. Each pass appends the whole second at once and then drains it.
    for (int pass = 0; pass < 2; ++pass) {
        encoder->appendPcm(input.data(), input.size(), 0);
        std::uint64_t samples = 0;
        // A length of zero ends the loop. Each packet is copied out because the next call
        // overwrites the buffer.
        while (const std::uint64_t bytes = encoder->encode(out, samples)) {
            packets.emplace_back(out, out + bytes);
        }
    }
    return packets;
}

void classDecode(benchmark::State& state, const CodecEntry& codec, std::int32_t rate, std::int32_t channels) {
    const std::vector<Packet> packets = packetsOf(codec, rate, channels);
    auto decoder = codec.makeDecoder();
    configure(*decoder, rate, channels);
    // The packet check comes first, so the decoder is started only when there is something to
    // decode.
    if (packets.empty() || !decoder->start()) {
        state.SkipWithError("no packets or decoder did not start");
        return;
    }
    // Ample room: 20 ms of 16 kHz stereo takes only 640 samples.
    Samples out(40000);
    std::size_t next = 0;
    for (auto _ : state) {
        const Packet& packet = packets[next];
        benchmark::DoNotOptimize(decoder->decode(packet.data(), packet.size(), out.data(), out.size()));
        // After the last packet the stream begins again at the first, while the decoder keeps its
        // state across the jump.
        next = (next + 1) % packets.size();
    }
    state.SetItemsProcessed(state.iterations());
}

// The bare library calls, one 20 ms frame per iteration at the codec's own
// format, with the settings the classes use.

void rawGsmEncode(benchmark::State& state) {
    const Samples input = signal(8000, 1);
    gsm g = gsm_create();
    // GSM full rate turns 160 samples into a frame of 33 bytes.
    gsm_byte out[33];
    std::size_t at = 0;
    for (auto _ : state) {
        // The library's signature takes a non-const pointer although it only reads the samples,
        // hence the cast.
        gsm_encode(g, const_cast<gsm_signal*>(input.data() + at), out);
        benchmark::DoNotOptimize(out);
        at = (at + 160) % input.size();
    }
    gsm_destroy(g);
    state.SetItemsProcessed(state.iterations());
}

void rawGsmDecode(benchmark::State& state) {
    // The packets come from the class encoder at the codec's own format, so the raw and the class
    // decoder work on the same bytes. The other raw decode benchmarks do likewise.
    const std::vector<Packet> packets = packetsOf(codecTable()[0], 8000, 1);
    gsm g = gsm_create();
    gsm_signal out[160];
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gsm_decode(g, const_cast<gsm_byte*>(packets[next].data()), out));
        next = (next + 1) % packets.size();
    }
    gsm_destroy(g);
    state.SetItemsProcessed(state.iterations());
}

void rawOpusEncode(benchmark::State& state) {
    const Samples input = signal(16000, 1);
    int error = 0;
    // Restricted low delay leaves out Opus's speech-optimised mode, which changes both the cost
    // and the output; an encoder made for VoIP would not be comparable.
    OpusEncoder* opus = opus_encoder_create(16000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    opus_encoder_ctl(opus, OPUS_SET_BITRATE(24000));
    // The fixed duration has to agree with the 320 samples passed to each opus_encode call: 16000
    // * 0.02 = 320.
    opus_encoder_ctl(opus, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
    opus_encoder_ctl(opus, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    std::uint8_t out[2048];
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(opus_encode(opus, input.data() + at, 320, out, sizeof(out)));
        at = (at + 320) % input.size();
    }
    opus_encoder_destroy(opus);
    state.SetItemsProcessed(state.iterations());
}

void rawOpusDecode(benchmark::State& state) {
    const std::vector<Packet> packets = packetsOf(codecTable()[1], 16000, 1);
    int error = 0;
    OpusDecoder* opus = opus_decoder_create(16000, 1, &error);
    Samples out(40000);
    std::size_t next = 0;
    for (auto _ : state) {
        const Packet& p = packets[next];
        // The 40000 is the room in samples per channel, not the expected length. The final 0 asks
        // for normal decoding, without forward error correction data.
        benchmark::DoNotOptimize(opus_decode(opus, p.data(), static_cast<opus_int32>(p.size()), out.data(), 40000, 0));
        next = (next + 1) % packets.size();
    }
    opus_decoder_destroy(opus);
    state.SetItemsProcessed(state.iterations());
}

void rawAmrEncode(benchmark::State& state) {
    const Samples input = signal(8000, 1);
    // The argument turns discontinuous transmission off, so every iteration encodes a full speech
    // frame.
    void* amr = Encoder_Interface_init(0);
    std::uint8_t out[64];
    std::size_t at = 0;
    for (auto _ : state) {
        // One byte precedes the codec's output, which starts at out + 1. rawAmrDecode skips the
        // same single byte in the class encoder's packets.
        out[0] = 0xF0;
        benchmark::DoNotOptimize(Encoder_Interface_Encode(amr, MR122, input.data() + at, out + 1, 0));
        at = (at + 160) % input.size();
    }
    Encoder_Interface_exit(amr);
    state.SetItemsProcessed(state.iterations());
}

void rawAmrDecode(benchmark::State& state) {
    const std::vector<Packet> packets = packetsOf(codecTable()[2], 8000, 1);
    void* amr = Decoder_Interface_init();
    std::int16_t out[160];
    std::size_t next = 0;
    for (auto _ : state) {
        // The final 0 marks the frame as good, so the decoder decodes it and does not conceal a
        // loss.
        Decoder_Interface_Decode(amr, packets[next].data() + 1, out, 0);
        benchmark::DoNotOptimize(out);
        next = (next + 1) % packets.size();
    }
    Decoder_Interface_exit(amr);
    state.SetItemsProcessed(state.iterations());
}

void rawSpeexEncode(benchmark::State& state) {
    const Samples input = signal(8000, 1);
    void* speex = speex_encoder_init(&speex_nb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    // Speex works out bitrates from the sampling rate, so the rate is set first. Both calls read
    // the value through the pointer at once, which lets one variable serve twice.
    spx_int32_t value = 8000;
    speex_encoder_ctl(speex, SPEEX_SET_SAMPLING_RATE, &value);
    value = 15000;
    // Speex takes the closest rate it has that does not exceed the request, so the real bitrate
    // may be below 15000.
    speex_encoder_ctl(speex, SPEEX_SET_BITRATE, &value);
    char out[512];
    std::size_t at = 0;
    for (auto _ : state) {
        // Without the reset each frame's bits would be added behind those of the frames before it.
        speex_bits_reset(&bits);
        speex_encode_int(speex, const_cast<spx_int16_t*>(input.data() + at), &bits);
        benchmark::DoNotOptimize(speex_bits_write(&bits, out, sizeof(out)));
        at = (at + 160) % input.size();
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(speex);
    state.SetItemsProcessed(state.iterations());
}

void rawSpeexDecode(benchmark::State& state) {
    const std::vector<Packet> packets = packetsOf(codecTable()[3], 8000, 1);
    void* speex = speex_decoder_init(&speex_nb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    spx_int32_t value = 8000;
    speex_decoder_ctl(speex, SPEEX_SET_SAMPLING_RATE, &value);
    value = 1;
    // Turns on the decoder's perceptual enhancement, which adds to the decode cost.
    speex_decoder_ctl(speex, SPEEX_SET_ENH, &value);
    std::int16_t out[160];
    std::size_t next = 0;
    for (auto _ : state) {
        const Packet& p = packets[next];
        // Reading a packet replaces the former content of the bit buffer, so the decode loop needs
        // no reset.
        speex_bits_read_from(&bits, reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()));
        benchmark::DoNotOptimize(speex_decode_int(speex, &bits, out));
        next = (next + 1) % packets.size();
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(speex);
    state.SetItemsProcessed(state.iterations());
}

void rawG729Encode(benchmark::State& state) {
    const Samples input = signal(8000, 1);
    // The 0 disables voice activity detection, so every frame is coded as 10 bytes of speech. The
    // fixed offset of the second frame below depends on that.
    bcg729EncoderChannelContextStruct* g729 = initBcg729EncoderChannel(0);
    std::uint8_t out[20];
    std::size_t at = 0;
    for (auto _ : state) {
        std::uint8_t length = 0;
        bcg729Encoder(g729, input.data() + at, out, &length);
        // A G.729 frame lasts 10 ms: 80 samples become 10 bytes. Two calls make up the 20 ms that
        // the other codecs handle per iteration.
        bcg729Encoder(g729, input.data() + at + 80, out + 10, &length);
        benchmark::DoNotOptimize(out);
        at = (at + 160) % input.size();
    }
    closeBcg729EncoderChannel(g729);
    state.SetItemsProcessed(state.iterations());
}

void rawG729Decode(benchmark::State& state) {
    const std::vector<Packet> packets = packetsOf(codecTable()[4], 8000, 1);
    bcg729DecoderChannelContextStruct* g729 = initBcg729DecoderChannel();
    std::int16_t out[160];
    std::size_t next = 0;
    for (auto _ : state) {
        // The three zeros say that the frame is neither erased nor a silence descriptor nor an RFC
        // 3389 payload. The packet's 20 bytes are decoded as two halves of 10, giving 80 samples
        // each.
        bcg729Decoder(g729, packets[next].data(), 10, 0, 0, 0, out);
        bcg729Decoder(g729, packets[next].data() + 10, 10, 0, 0, 0, out + 80);
        benchmark::DoNotOptimize(out);
        next = (next + 1) % packets.size();
    }
    closeBcg729DecoderChannel(g729);
    state.SetItemsProcessed(state.iterations());
}

// Processing utilities, one 10 ms block of 16 kHz stereo per iteration.

void resample16kStereoTo8kMono(benchmark::State& state) {
    AudioUtils::Resampler resampler(16000, 2, 8000, 1);
    const Samples input = signal(16000, 2);
    Samples out(1000);
    std::size_t at = 0;
    for (auto _ : state) {
        // 320 interleaved samples are 10 ms of 16 kHz stereo and come down to about 80 samples of
        // 8 kHz mono, well within the output buffer.
        benchmark::DoNotOptimize(resampler.process(input.data() + at, 320, out.data(), out.size()));
        at = (at + 320) % input.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void agc16kStereo(benchmark::State& state) {
    AudioUtils::Agc agc;
    agc.configure(16000, 2, 2, 0, 255, 25, false, 3);
    Samples block = signal(16000, 2);
    // Only the first 10 ms are kept, so every iteration writes the same block and then reads back
    // up to the same amount.
    block.resize(320);
    Samples out(320);
    for (auto _ : state) {
        agc.write(block.data(), block.size());
        benchmark::DoNotOptimize(agc.read(out.data(), out.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

void vad16k(benchmark::State& state) {
    auto* vad = new AudioUtils::Vad;
    // The object is held by reference count: this reference is given up by release after the loop,
    // and nothing here deletes it directly.
    vad->addRef();
    vad->configure(16000, 2);
    // The input is mono, so 160 samples are 10 ms.
    const Samples input = signal(16000, 1);
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad->process(input.data() + at, 160));
        at = (at + 160) % input.size();
    }
    vad->release();
    state.SetItemsProcessed(state.iterations());
}

void denoise16kStereo(benchmark::State& state) {
    AudioUtils::Denoiser denoiser(16000, 2, 1.0f, nullptr, 0.0f);
    const Samples input = signal(16000, 2);
    Samples block(320);
    std::size_t at = 0;
    for (auto _ : state) {
        // process gets one writable buffer and no separate output, so each iteration works on a
        // fresh copy and the signal stays unchanged. The copy is inside the timed loop and counts
        // towards the result.
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(at + 320), block.begin());
        benchmark::DoNotOptimize(denoiser.process(block.data(), block.size()));
        at = (at + 320) % input.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void registerBenchmarks() {
    using Raw = void (*)(benchmark::State&);
    // Both arrays follow the order of codecTable, and the loop below indexes them up to the
    // table's size. A codec added to the table needs an entry in each.
    const Raw rawEncode[] = {rawGsmEncode, rawOpusEncode, rawAmrEncode, rawSpeexEncode, rawG729Encode};
    const Raw rawDecode[] = {rawGsmDecode, rawOpusDecode, rawAmrDecode, rawSpeexDecode, rawG729Decode};
    const auto& table = codecTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CodecEntry& codec = table[i];
        // The rate in whole kHz names the codec's own format: 8000 gives "8k_mono", 16000 gives
        // "16k_mono".
        const std::string own = std::to_string(codec.codecRate / 1000) + "k_mono";
        benchmark::RegisterBenchmark(("encode/" + codec.name + "/raw/" + own).c_str(), rawEncode[i]);
        // The lambda runs long after this loop has ended. Its reference stays valid because it
        // refers to an entry of the static table.
        benchmark::RegisterBenchmark(("encode/" + codec.name + "/class/" + own).c_str(),
                                     [&codec](benchmark::State& s) { classEncode(s, codec, codec.codecRate, 1); });
        benchmark::RegisterBenchmark(("encode/" + codec.name + "/class/16k_stereo").c_str(),
                                     [&codec](benchmark::State& s) { classEncode(s, codec, 16000, 2); });
        benchmark::RegisterBenchmark(("decode/" + codec.name + "/raw/" + own).c_str(), rawDecode[i]);
        benchmark::RegisterBenchmark(("decode/" + codec.name + "/class/" + own).c_str(),
                                     [&codec](benchmark::State& s) { classDecode(s, codec, codec.codecRate, 1); });
        benchmark::RegisterBenchmark(("decode/" + codec.name + "/class/16k_stereo").c_str(),
                                     [&codec](benchmark::State& s) { classDecode(s, codec, 16000, 2); });
    }
    benchmark::RegisterBenchmark("utils/resample_16k_stereo_to_8k_mono/10ms", resample16kStereoTo8kMono);
    benchmark::RegisterBenchmark("utils/agc_16k_stereo/10ms", agc16kStereo);
    benchmark::RegisterBenchmark("utils/vad_16k/10ms", vad16k);
    benchmark::RegisterBenchmark("utils/denoise_16k_stereo/10ms", denoise16kStereo);
}

}  // namespace

int main(int argc, char** argv) {
    // These benchmarks are registered at run time, not by macros, so this must come before the run
    // or there would be nothing to execute.
    registerBenchmarks();
    return bench::runBenchmarks(argc, argv);
}
