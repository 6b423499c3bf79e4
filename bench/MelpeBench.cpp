// MELPe encoder cost: the analysis of one coded frame (pre-processor,
// high-pass filter, frame analyses, low-rate smoothing, Fourier magnitudes
// of the voiced frames) at each rate with and without the noise
// pre-processor, and the pre-processor alone per 180-sample block; at 2400
// bit/s the whole frame (analysis, quantisation with the trained codebooks,
// error protection and packing into seven bytes) and the two codebook
// searches alone. The "x_realtime" counter is seconds of speech coded per
// second of CPU (the real-time factor of one channel on one core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "codecs/melpe/analysis.h"
#include "codecs/melpe/fourier_vq.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/noise_preprocessor.h"
#include "codecs/melpe/quantiser_2400.h"

namespace {

// Four seconds of speech-like signal: a harmonic voice whose pitch glides
// between 90 and 180 Hz, in syllables, with pauses and a little noise.
const std::vector<int16_t>& speechLike() {
    static const std::vector<int16_t> signal = [] {
        std::vector<int16_t> x(32000);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0, 60);
        double phase = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double t = i / 8000.0;
            const double f0 = 135 + 45 * std::sin(2 * std::numbers::pi * 0.7 * t);
            phase += 2 * std::numbers::pi * f0 / 8000.0;
            const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
            double v = 0;
            for (int h = 1; h * f0 < 3800; ++h) v += 2500.0 / h * std::sin(h * phase);
            x[i] = static_cast<int16_t>(std::lround(std::clamp(envelope * v + noise(rng), -32768.0, 32767.0)));
        }
        return x;
    }();
    return signal;
}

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
    const size_t n = static_cast<size_t>(melpe_frame_samples(rate));
    std::vector<int16_t> frame(n);
    size_t at = 0;
    for (auto _ : state) {
        if (at + n > signal.size()) at = 0;
        std::copy(signal.begin() + at, signal.begin() + at + n, frame.begin());
        at += n;
        int16_t lpc[4][10];
        encode_front_end(block.state(), frame.data(), preprocess ? 0 : 1, rate, lpc);
        for (int j = 0; j < melpe_base_frames(rate); ++j) {
            melpe_frame_params& p = block.state()->par[j];
            if (p.bpvc[0] >= 9831) {
                frame_fourier_magnitudes(frame_window(block.state(), j), p.lsf, p.pitch, p.fs_mag);
            }
        }
        encode_shift_history(block.state(), rate);
        benchmark::DoNotOptimize(block.state()->par[0].pitch);
    }
    const double seconds = static_cast<double>(n) / 8000.0;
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
        encode_front_end(block.state(), frame, 0, 2400, lpc);
        quantise_frame_2400(block.state(), lpc[0], &kTables2400, nullptr);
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
    std::vector<std::array<int16_t, 20>> lsfAndWeights;
    std::vector<std::array<int16_t, 10>> magnitudes;
};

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
            std::copy(block.state()->par[0].lsf, block.state()->par[0].lsf + 10, lw.begin());
            lsf_weights(lw.data() + 10, lw.data(), lpc[0]);
            in.lsfAndWeights.push_back(lw);
            std::array<int16_t, 10> weighted;
            quantise_frame_2400(block.state(), lpc[0], &kTables2400, weighted.data());
            in.magnitudes.push_back(weighted);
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

}  // namespace
BENCHMARK_MAIN();
