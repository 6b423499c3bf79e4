// melpe-dump: runs the MELPe encoder front end over 8000 Hz speech and
// writes the per-frame parameters as CSV, one row per base frame (22.5 ms),
// in the codec's own fixed-point formats (the column names say which).
//
//   melpe-dump [--rate 2400|1200|600] [--raw] [--no-preprocess] FILE
//   melpe-dump --help
//
// FILE is a 16-bit PCM WAVE file at 8000 Hz (the first channel is used) or,
// with --raw, headerless 16-bit little-endian mono samples at 8000 Hz; "-"
// reads standard input. Fourier magnitudes are computed for voiced frames
// from the unquantised LSFs. At 2400 bit/s the LSFs as the encoder's vector
// quantiser sends them (qlsf columns) follow the unquantised ones. Exit status
// 0 on success (and for --help, which prints the usage), 2 on bad usage or an
// unreadable input (with a line on standard error).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/melpe/analysis.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "common/ReadInput.h"
#include "timeline/RiffUtils.h"

namespace {

constexpr const char* kUsage =
    "usage: melpe-dump [--rate 2400|1200|600] [--raw] [--no-preprocess] FILE\n"
    "  Writes the MELPe encoder's parameters of each 22.5 ms frame of FILE as CSV.\n"
    "  FILE  16-bit PCM WAVE at 8000 Hz (first channel), or - for standard input\n"
    "  --rate R          2400 (default), 1200 or 600 bit/s analysis\n"
    "  --raw             FILE is headerless 16-bit little-endian mono at 8000 Hz\n"
    "  --no-preprocess   skip the noise pre-processor\n"
    "  --help            print this and exit\n"
    "  At 2400 bit/s the quantised LSFs (qlsf columns) follow the unquantised ones.\n";

int usage(const char* reason) {
    std::cerr << "melpe-dump: " << reason << "\n" << kUsage;
    return 2;
}

void header(bool quantised) {
    std::printf("frame,pitch_q7");
    for (int k = 0; k < 10; ++k) std::printf(",lsf%d_q15", k);
    for (int k = 0; quantised && k < 10; ++k) std::printf(",qlsf%d_q15", k);
    std::printf(",gain0_q8,gain1_q8,jitter_q15");
    for (int k = 0; k < 5; ++k) std::printf(",bpvc%d_q14", k);
    std::printf(",uv");
    for (int k = 0; k < 10; ++k) std::printf(",fs%d_q13", k);
    for (int k = 0; k < 10; ++k) std::printf(",lpc%d_q12", k);
    std::printf("\n");
}

/* lsf_q: the quantised LSFs, or null. */
void row(long frame, const melpe_frame_params& p, const int16_t* lpc, const int16_t* lsf_q) {
    std::printf("%ld,%d", frame, p.pitch);
    for (int k = 0; k < 10; ++k) std::printf(",%d", p.lsf[k]);
    for (int k = 0; lsf_q != nullptr && k < 10; ++k) std::printf(",%d", lsf_q[k]);
    std::printf(",%d,%d,%d", p.gain[0], p.gain[1], p.jitter);
    for (int k = 0; k < 5; ++k) std::printf(",%d", p.bpvc[k]);
    std::printf(",%d", p.uv_flag);
    for (int k = 0; k < 10; ++k) std::printf(",%d", p.fs_mag[k]);
    for (int k = 0; k < 10; ++k) std::printf(",%d", lpc[k]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int rate = 2400;
    bool raw = false;
    bool preprocess = true;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::atoi(argv[++i]);
            if (rate != 2400 && rate != 1200 && rate != 600) {
                return usage("the rate is 2400, 1200 or 600");
            }
        } else if (arg == "--raw") {
            raw = true;
        } else if (arg == "--no-preprocess") {
            preprocess = false;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage(("unknown option " + arg).c_str());
        } else if (path.empty()) {
            path = arg;
        } else {
            return usage("one input file only");
        }
    }
    if (path.empty()) {
        return usage("no input file");
    }
    std::vector<uint8_t> bytes;
    if (!toolinput::readAll(path, &bytes)) {
        return usage(("cannot read " + path).c_str());
    }
    std::vector<int16_t> samples;
    if (raw) {
        samples.resize(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        }
    } else {
        int channels = 0;
        uint32_t sampleRate = 0;
        std::vector<int16_t> interleaved;
        RiffUtils::WaveOutputs outputs;
        outputs.channels = &channels;
        outputs.sampleRate = &sampleRate;
        outputs.samples = &interleaved;
        if (!RiffUtils::readWaveImage(bytes.data(), bytes.size(), path.c_str(), outputs, nullptr) || channels < 1) {
            return usage((path + ": not a RIFF/WAVE file of 16-bit PCM samples").c_str());
        }
        if (sampleRate != 8000) {
            return usage((path + ": the sample rate is " + std::to_string(sampleRate) +
                          " Hz, not 8000 (convert it first, e.g. with sox -r 8000)").c_str());
        }
        for (size_t i = 0; i + static_cast<size_t>(channels) <= interleaved.size(); i += static_cast<size_t>(channels)) {
            samples.push_back(interleaved[i]);
        }
    }

    std::vector<uint64_t> block(kMelpeEncoderStateBytes / 8 + 1);
    melpe_encoder_state* state = reinterpret_cast<melpe_encoder_state*>(block.data());
    melpe_encoder_init(state);
    const int n = melpe_frame_samples(rate);
    const int frames = melpe_base_frames(rate);
    const bool quantised = rate == 2400;
    header(quantised);
    long frame = 0;
    for (size_t at = 0; at + static_cast<size_t>(n) <= samples.size(); at += static_cast<size_t>(n)) {
        int16_t lpc[4][10];
        encode_front_end(state, &samples[at], preprocess ? 0 : 1, rate, lpc);
        for (int j = 0; j < frames; ++j) {
            melpe_frame_params& p = state->par[j];
            const bool voiced = rate == 2400 ? p.bpvc[0] >= 9831 : p.uv_flag == 0;
            if (voiced) {
                frame_fourier_magnitudes(frame_window(state, j), p.lsf, p.pitch, p.fs_mag);
            }
            int16_t lsf_q[10];
            if (quantised) {
                int16_t w[10], index[4];
                lsf_weights(w, p.lsf, lpc[j]);
                msvq_search(p.lsf, w, lsf_q, index);
            }
            row(frame++, p, lpc[j], quantised ? lsf_q : nullptr);
        }
        encode_shift_history(state, rate);
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
}
