// MELPe encoder cost: the analysis of one coded frame (pre-processor,
// high-pass filter, frame analyses, low-rate smoothing, Fourier magnitudes
// of the voiced frames) at each rate with and without the noise
// pre-processor, and the pre-processor alone per 180-sample block; at 2400
// bit/s the whole frame (analysis, quantisation with the trained codebooks,
// error protection and packing into seven bytes) and the two codebook
// searches alone. The codec's entries, melpe_encode and melpe_decode at each
// rate, beside Debian's codec2 at 2400, 1200 and 700C on the same signal
// (when the build found libcodec2), with their allocations per coded frame. The "x_realtime"
// counter is seconds of speech coded per second of CPU (the real-time factor
// of one channel on one core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "AllocationCounter.h"
#include "codecs/melpe/analysis.h"
#include "codecs/melpe/fourier_vq.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/noise_preprocessor.h"
#include "codecs/melpe/quantiser_2400.h"

#ifdef ONDRIX_BENCH_CODEC2
#include <codec2/codec2.h>
#endif

namespace {

// Four seconds of speech-like signal: a harmonic voice whose pitch glides
// between 90 and 180 Hz, in syllables, with pauses and a little noise.
const std::vector<int16_t>& speechLike() {
    static const std::vector<int16_t> signal = [] {
        // Four seconds at 8000 samples per second.
        std::vector<int16_t> x(32000);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0, 60);
        double phase = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double t = i / 8000.0;
            const double f0 = 135 + 45 * std::sin(2 * std::numbers::pi * 0.7 * t);
            // The phase is summed from sample to sample because the pitch moves; computing it as
            // pitch times time would make it jump as the pitch glides.
            phase += 2 * std::numbers::pi * f0 / 8000.0;
            // Only the positive half of the 2.5 Hz sine is kept: 0.2 s of voice, then 0.2 s in
            // which only the noise remains.
            const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
            double v = 0;
            // Harmonics stop below 3800 Hz, under the 4000 Hz limit of this sampling rate, so none
            // folds back. A pitch of 90 Hz gets 42 of them, 180 Hz gets 21.
            for (int h = 1; h * f0 < 3800; ++h) v += 2500.0 / h * std::sin(h * phase);
            // Clamping comes before the conversion because a sum of many harmonics could leave the
            // 16-bit range.
            x[i] = static_cast<int16_t>(std::lround(std::clamp(envelope * v + noise(rng), -32768.0, 32767.0)));
        }
        return x;
    }();
    return signal;
}

// Storage for an encoder state whose size is known only in bytes. 64-bit words give it 8-byte
// alignment, and the extra word covers a size that is not a multiple of 8. The words start as
// zero, but each user calls melpe_encoder_init before anything else. The pointer from state() is
// good only while the block lives.
struct Block {
    std::vector<uint64_t> words = std::vector<uint64_t>(kMelpeEncoderStateBytes / 8 + 1);
    melpe_encoder_state* state() { return reinterpret_cast<melpe_encoder_state*>(words.data()); }
};

void BM_MelpeAnalysis(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const bool preprocess = state.range(1) != 0;
    Block block;
    melpe_encoder_init(block.state());
    const std::vector<int16_t>& signal = speechLike();
    // The frame length depends on the rate, so an iteration covers a different stretch of speech
    // at each rate. Compare rates by x_realtime, not by time per iteration.
    const size_t n = static_cast<size_t>(melpe_frame_samples(rate));
    std::vector<int16_t> frame(n);
    size_t at = 0;
    for (auto _ : state) {
        // Starts over when less than a whole frame is left. With 180 samples, 177 frames fit and
        // the last 140 samples are not used.
        if (at + n > signal.size()) at = 0;
        std::copy(signal.begin() + at, signal.begin() + at + n, frame.begin());
        at += n;
        int16_t lpc[4][10];
        // The argument is inverted: 0 runs the noise pre-processor and 1 skips it.
        encode_front_end(block.state(), frame.data(), preprocess ? 0 : 1, rate, lpc);
        for (int j = 0; j < melpe_base_frames(rate); ++j) {
            melpe_frame_params& p = block.state()->par[j];
            // The magnitudes are computed only for base frames whose first bpvc value reaches this
            // threshold, so the cost depends on how much of the signal is voiced. The pauses in
            // the signal keep that share realistic.
            if (p.bpvc[0] >= 9831) {
                frame_fourier_magnitudes(frame_window(block.state(), j), p.lsf, p.pitch, p.fs_mag);
            }
        }
        // Comes after the magnitudes, which still read this frame's window from the state, and
        // prepares the state for the next frame.
        encode_shift_history(block.state(), rate);
        benchmark::DoNotOptimize(block.state()->par[0].pitch);
    }
    const double seconds = static_cast<double>(n) / 8000.0;
    // The rate counter divides the speech covered by the CPU time: a 180-sample frame is 22.5 ms,
    // so a cost of 22.5 microseconds shows as 1000.
    state.counters["x_realtime"] = benchmark::Counter(seconds * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["base_frames"] = benchmark::Counter(melpe_base_frames(rate) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelpeAnalysis)
    ->ArgNames({"rate", "preprocess"})
    ->Args({2400, 1})->Args({2400, 0})->Args({1200, 1})->Args({1200, 0})->Args({600, 1})->Args({600, 0});

void BM_MelpeNoisePreprocessorBlock(benchmark::State& state) {
    Block block;
    melpe_encoder_init(block.state());
    const std::vector<int16_t>& signal = speechLike();
    std::vector<int16_t> out(180);
    size_t at = 0;
    for (auto _ : state) {
        if (at + 180 > signal.size()) at = 0;
        // The result goes to a separate buffer, so the shared signal stays as it was for the next
        // round and for the other benchmarks.
        melpe_noise_preprocess(block.state(), &signal[at], out.data(), 2400);
        at += 180;
        benchmark::DoNotOptimize(out[0]);
    }
    state.counters["x_realtime"] = benchmark::Counter(180.0 / 8000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelpeNoisePreprocessorBlock);

void BM_Melpe2400EncodeFrame(benchmark::State& state) {
    Block block;
    melpe_encoder_init(block.state());
    const std::vector<int16_t>& signal = speechLike();
    int16_t frame[180];
    uint8_t bytes[kFrameBytes2400];
    size_t at = 0;
    for (auto _ : state) {
        if (at + 180 > signal.size()) at = 0;
        std::copy(signal.begin() + static_cast<long>(at), signal.begin() + static_cast<long>(at) + 180, frame);
        at += 180;
        int16_t lpc[4][10];
        // At 2400 bit/s a coded frame has a single set of parameters, so only lpc[0] is handed on.
        encode_front_end(block.state(), frame, 0, 2400, lpc);
        // The null pointer means that the weighted magnitudes are not wanted; searchInputs passes
        // a buffer here to collect them.
        quantise_frame_2400(block.state(), lpc[0], &kTables2400, nullptr);
        // Error protection works on the indices in place, so it has to run after quantisation has
        // set them and before they are packed.
        fec_2400(&block.state()->indices);
        pack_2400(block.state(), &block.state()->indices, bytes);
        encode_shift_history(block.state(), 2400);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["x_realtime"] = benchmark::Counter(180.0 / 8000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Melpe2400EncodeFrame);

// What the searches see in speech: each frame's LSFs with their weights,
// and its weighted Fourier magnitudes.
struct SearchInputs {
    // Ten LSFs in the first half and their ten weights in the second, so one pointer and an offset
    // of 10 reach both.
    std::vector<std::array<int16_t, 20>> lsfAndWeights;
    std::vector<std::array<int16_t, 10>> magnitudes;
};

// Runs the encoder over the whole signal once and keeps the result for both search benchmarks.
// They call this before their loops, so the preparation is not timed. One entry per frame gives
// 177 of each kind.
const SearchInputs& searchInputs() {
    static const SearchInputs inputs = [] {
        SearchInputs in;
        Block block;
        melpe_encoder_init(block.state());
        const std::vector<int16_t>& signal = speechLike();
        int16_t frame[180];
        for (size_t at = 0; at + 180 <= signal.size(); at += 180) {
            std::copy(signal.begin() + static_cast<long>(at), signal.begin() + static_cast<long>(at) + 180, frame);
            int16_t lpc[4][10];
            encode_front_end(block.state(), frame, 0, 2400, lpc);
            std::array<int16_t, 20> lw;
            // The LSFs are copied out and weighted before the quantiser runs on the same state, so
            // they are the values from the analysis.
            std::copy(block.state()->par[0].lsf, block.state()->par[0].lsf + 10, lw.begin());
            lsf_weights(lw.data() + 10, lw.data(), lpc[0]);
            in.lsfAndWeights.push_back(lw);
            std::array<int16_t, 10> weighted;
            quantise_frame_2400(block.state(), lpc[0], &kTables2400, weighted.data());
            in.magnitudes.push_back(weighted);
            // Keeps the encoder moving through the signal as in real use; each frame's analysis
            // builds on the history left by the one before.
            encode_shift_history(block.state(), 2400);
        }
        return in;
    }();
    return inputs;
}

void BM_MelpeLsfSearch2400(benchmark::State& state) {
    const SearchInputs& in = searchInputs();
    size_t k = 0;
    for (auto _ : state) {
        // Cycles through the frames, so the time is an average over voice and pauses and not the
        // cost of one input.
        const std::array<int16_t, 20>& lw = in.lsfAndWeights[k++ % in.lsfAndWeights.size()];
        int16_t lsfQ[10], index[4];
        benchmark::DoNotOptimize(msvq_search(lw.data(), lw.data() + 10, lsfQ, index));
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_MelpeLsfSearch2400);

void BM_MelpeFourierSearch2400(benchmark::State& state) {
    const SearchInputs& in = searchInputs();
    size_t k = 0;
    for (auto _ : state) {
        int16_t magQ[10], index = 0;
        fs_vq_2400(in.magnitudes[k++ % in.magnitudes.size()].data(), magQ, &index);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_MelpeFourierSearch2400);

// The decoder's counterpart of Block, with the same alignment and rounding; melpe_decoder_init
// must run before the first decode.
struct DecoderBlock {
    std::vector<uint64_t> words = std::vector<uint64_t>(kMelpeDecoderStateBytes / 8 + 1);
    melpe_decoder_state* state() { return reinterpret_cast<melpe_decoder_state*>(words.data()); }
};

// Allocations of `frame` per call over 100 calls, counted outside the timed
// loop (whose own bookkeeping allocates now and then).
template <typename Frame>
double allocationsPerFrame(Frame frame) {
    // The calls are real ones and advance the codec state and the signal position, so the timed
    // loop that follows starts 100 frames in, with any first-use allocations already made.
    const std::uint64_t before = bench::allocationCount();
    for (int i = 0; i < 100; ++i) frame();
    return static_cast<double>(bench::allocationCount() - before) / 100.0;
}

void setRealTime(benchmark::State& state, double samplesPerIteration, double allocations) {
    // All signals here are at 8000 samples per second, so 320 samples count as 0.04 s of speech.
    state.counters["x_realtime"] =
        benchmark::Counter(samplesPerIteration / 8000.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["allocs_per_frame"] = allocations;
}

// The signal's coded frames at a rate, as melpe_encode writes them.
const std::vector<uint8_t>& melpeFrames(int rate) {
    static std::array<std::vector<uint8_t>, 3> byRate;
    // Each rate has its own slot. Whatever is not 2400 or 1200 lands in the third, so 600 is the
    // only other rate that may be asked for.
    std::vector<uint8_t>& frames = byRate[rate == 2400 ? 0 : (rate == 1200 ? 1 : 2)];
    // An empty slot means not yet encoded; later calls for that rate return the stored frames.
    if (frames.empty()) {
        Block block;
        melpe_encoder_init(block.state());
        // A copy, because the encoder is given a writable pointer and the shared signal must not
        // change.
        std::vector<int16_t> signal = speechLike();
        // Only whole frames count. At 2400 that is 177 frames of 7 bytes, 1239 bytes in all.
        frames.resize(signal.size() / static_cast<size_t>(melpe_frame_samples(rate)) *
                      static_cast<size_t>(melpe_frame_bytes(rate)));
        melpe_encode_frames(block.state(), signal.data(), static_cast<int>(signal.size()), 0, rate, frames.data(),
                            static_cast<int>(frames.size()));
    }
    return frames;
}

void BM_MelpeEncode(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(melpe_frame_samples(rate));
    Block block;
    melpe_encoder_init(block.state());
    const std::vector<int16_t>& signal = speechLike();
    std::vector<int16_t> frame(n);
    // Must hold melpe_frame_bytes(rate) bytes for every rate registered below.
    uint8_t bytes[11];
    size_t at = 0;
    // The same lambda serves the allocation count and the timed loop, so both measure identical
    // work and share the codec state and position. The copy into the frame is part of the measured
    // time.
    const auto encode = [&] {
        if (at + n > signal.size()) at = 0;
        std::copy(signal.begin() + static_cast<long>(at), signal.begin() + static_cast<long>(at + n), frame.begin());
        at += n;
        benchmark::DoNotOptimize(melpe_encode(block.state(), frame.data(), 0, rate, bytes));
        benchmark::DoNotOptimize(bytes);
    };
    const double allocations = allocationsPerFrame(encode);
    for (auto _ : state) {
        encode();
    }
    setRealTime(state, static_cast<double>(n), allocations);
}
BENCHMARK(BM_MelpeEncode)->ArgName("rate")->Arg(2400)->Arg(1200)->Arg(600);

void BM_MelpeDecode(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const bool postfilter = state.range(1) != 0;
    const size_t n = static_cast<size_t>(melpe_frame_samples(rate));
    const size_t b = static_cast<size_t>(melpe_frame_bytes(rate));
    DecoderBlock block;
    melpe_decoder_init(block.state());
    const std::vector<uint8_t>& frames = melpeFrames(rate);
    std::vector<int16_t> out(n);
    size_t at = 0;
    const auto decode = [&] {
        // The position moves in coded bytes, not samples. On wrapping, the decoder keeps its state
        // and goes straight on with the first frame.
        if (at + b > frames.size()) at = 0;
        benchmark::DoNotOptimize(
            melpe_decode(block.state(), out.data(), postfilter ? 0 : 1, static_cast<int>(n), rate, &frames[at]));
        at += b;
        benchmark::DoNotOptimize(out.data());
    };
    const double allocations = allocationsPerFrame(decode);
    for (auto _ : state) {
        decode();
    }
    setRealTime(state, static_cast<double>(n), allocations);
}
// Only 2400 is also measured without the postfilter, which shows that filter's share of the
// decoding cost.
BENCHMARK(BM_MelpeDecode)
    ->ArgNames({"rate", "postfilter"})
    ->Args({2400, 1})->Args({2400, 0})->Args({1200, 1})->Args({600, 1});

#ifdef ONDRIX_BENCH_CODEC2
// codec2 in the mode named by the argument: 2400 (20 ms frames of 48 bits),
// 1200 (40 ms of 48 bits) and 700 for 700C (40 ms of 28 bits).
struct Codec2 {
    // A mode other than 2400 and 1200 selects 700C.
    explicit Codec2(int mode)
        : codec(codec2_create(mode == 2400 ? CODEC2_MODE_2400
                                           : (mode == 1200 ? CODEC2_MODE_1200 : CODEC2_MODE_700C))) {}
    // The object owns the codec from construction on. Keep it a local that is not copied, since
    // each copy would destroy the same codec.
    ~Codec2() { codec2_destroy(codec); }
    int samples() const { return codec2_samples_per_frame(codec); }
    int bytes() const { return codec2_bytes_per_frame(codec); }
    CODEC2* codec;
};

void BM_Codec2Encode(benchmark::State& state) {
    Codec2 c2(static_cast<int>(state.range(0)));
    const std::vector<int16_t>& signal = speechLike();
    // The library reports the sizes for the mode: 160 samples and 6 bytes at 2400, 320 samples and
    // 4 bytes at 700C, whose 28 bits are rounded up to whole bytes.
    std::vector<int16_t> frame(static_cast<size_t>(c2.samples()));
    std::vector<unsigned char> bytes(static_cast<size_t>(c2.bytes()));
    size_t at = 0;
    const auto encode = [&] {
        if (at + frame.size() > signal.size()) at = 0;
        const auto from = signal.begin() + static_cast<long>(at);
        std::copy(from, from + static_cast<long>(frame.size()), frame.begin());
        at += frame.size();
        codec2_encode(c2.codec, bytes.data(), frame.data());
        benchmark::DoNotOptimize(bytes.data());
    };
    const double allocations = allocationsPerFrame(encode);
    for (auto _ : state) {
        encode();
    }
    setRealTime(state, static_cast<double>(frame.size()), allocations);
}
BENCHMARK(BM_Codec2Encode)->ArgName("mode")->Arg(2400)->Arg(1200)->Arg(700);

void BM_Codec2Decode(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    Codec2 c2(mode);
    const std::vector<int16_t>& signal = speechLike();
    const size_t n = static_cast<size_t>(c2.samples()), b = static_cast<size_t>(c2.bytes());
    // The whole signal is encoded before timing starts: at 2400, 200 frames of 6 bytes. The size
    // is a multiple of b, so wrapping never meets part of a frame.
    std::vector<unsigned char> frames(signal.size() / n * b);
    std::vector<int16_t> frame(n);
    for (size_t f = 0; f < signal.size() / n; ++f) {
        const auto from = signal.begin() + static_cast<long>(f * n);
        std::copy(from, from + static_cast<long>(n), frame.begin());
        codec2_encode(c2.codec, &frames[f * b], frame.data());
    }
    // Decoding uses its own instance, so it starts from a fresh state and not from the one that
    // encoding left behind.
    Codec2 decoder(mode);
    size_t at = 0;
    const auto decode = [&] {
        if (at + b > frames.size()) at = 0;
        // The frame buffer that fed the encoder is reused for the output; its old content is no
        // longer needed.
        codec2_decode(decoder.codec, frame.data(), &frames[at]);
        at += b;
        benchmark::DoNotOptimize(frame.data());
    };
    const double allocations = allocationsPerFrame(decode);
    for (auto _ : state) {
        decode();
    }
    setRealTime(state, static_cast<double>(n), allocations);
}
// The argument names the mode, so 700 stands for 700C. Its frames, like those of 1200, last twice
// as long as at 2400, so x_realtime is the figure to compare.
BENCHMARK(BM_Codec2Decode)->ArgName("mode")->Arg(2400)->Arg(1200)->Arg(700);
#endif

}  // namespace
BENCHMARK_MAIN();
