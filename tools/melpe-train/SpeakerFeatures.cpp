/*
 * Turns one speaker's recordings into per-frame encoder features. Files become 8000 Hz samples
 * joined in list order, and that stream runs frame by frame through one encoder state, so later
 * frames depend on the history left by earlier ones. Activity is a separate last step, because its
 * threshold needs the gains of the whole speaker: until markActive has run, the active flags are
 * zero.
 */
#include "SpeakerFeatures.h"

#include <algorithm>
#include <utility>

#include "Decimator.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "timeline/RiffUtils.h"

namespace {

// Builds each sample from two bytes, low byte first, so the result does not depend on the host's
// byte order. The casts to uint8_t stop a negative char from sign-extending into the high byte. An
// odd last byte is dropped.
std::vector<int16_t> littleEndianSamples(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

}  // namespace

std::optional<std::vector<int16_t>> loadSpeaker(const CorpusSpeaker& speaker, std::string* error) {
    std::vector<int16_t> stream;
    for (const CorpusFile& file : speaker.files) {
        const std::optional<std::string> bytes = readFile(file.path);
        if (!bytes) {
            *error = "cannot read " + file.path;
            return std::nullopt;
        }
        std::vector<int16_t> samples;
        uint32_t rate = 0;
        if (file.format == "wav") {
            int channels = 0;
            std::vector<int16_t> interleaved;
            RiffUtils::WaveOutputs outputs;
            outputs.channels = &channels;
            outputs.sampleRate = &rate;
            outputs.samples = &interleaved;
            if (!RiffUtils::readWaveImage(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                                          file.path.c_str(), outputs, nullptr) ||
                channels < 1) {
                *error = file.path + ": not a RIFF/WAVE file of 16-bit PCM samples";
                return std::nullopt;
            }
            // Keeps the first channel only. A trailing group with fewer values than channels is
            // dropped: five values in stereo give samples 0 and 2.
            for (size_t i = 0; i + static_cast<size_t>(channels) <= interleaved.size(); i += static_cast<size_t>(channels)) {
                samples.push_back(interleaved[i]);
            }
        } else {
            samples = littleEndianSamples(*bytes);
            rate = file.format == "raw8k" ? 8000 : 16000;
        }
        const std::optional<std::vector<int16_t>> converted = Decimator::to8k(samples, rate);
        if (!converted) {
            *error = file.path + ": sample rate " + std::to_string(rate) + " Hz (8000 and 16000 Hz are taken)";
            return std::nullopt;
        }
        // Each file is converted before it is appended, so files of different rates can be mixed
        // within one speaker.
        stream.insert(stream.end(), converted->begin(), converted->end());
    }
    return stream;
}

std::vector<FrameFeatures> analyseStream(const std::vector<int16_t>& samples, const melpe_tables_2400* tables) {
    // The state lives in 64-bit words to be aligned for its members; the extra word covers a byte
    // count that is not a multiple of eight.
    std::vector<uint64_t> block(kMelpeEncoderStateBytes / 8 + 1);
    melpe_encoder_state* state = reinterpret_cast<melpe_encoder_state*>(block.data());
    melpe_encoder_init(state);

    std::vector<FrameFeatures> frames;
    frames.reserve(samples.size() / kMelpeBaseFrame);
    int16_t input[kMelpeBaseFrame];
    for (size_t at = 0; at + kMelpeBaseFrame <= samples.size(); at += kMelpeBaseFrame) {
        std::copy(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + kMelpeBaseFrame), input);
        int16_t lpc[4][10];
        encode_front_end(state, input, 0, 2400, lpc);
        const melpe_frame_params& par = state->par[0];

        FrameFeatures f = {};
        // The unquantised LSFs must be copied here, since the quantiser below overwrites par.lsf
        // in place and lsfQ is then read from the same field.
        std::copy(par.lsf, par.lsf + 10, f.lsf);
        lsf_weights(f.weight, par.lsf, lpc[0]);
        f.gain = par.gain[1];
        f.voiced = par.bpvc[0] >= 9831 ? 1 : 0;
        if (tables != nullptr) {
            quantise_frame_2400(state, lpc[0], tables, f.fsTarget);
            std::copy(par.lsf, par.lsf + 10, f.lsfQ);
            std::copy(par.fs_mag, par.fs_mag + 10, f.fsQ);
        }
        frames.push_back(f);
        // Must come last in the loop: the frame's parameters are read out of the state before the
        // history moves on.
        encode_shift_history(state, 2400);
    }
    return frames;
}

int32_t activeThreshold(std::vector<int16_t> gains) {
    if (gains.empty()) {
        return 20 * 256;
    }
    std::sort(gains.begin(), gains.end());
    // With 200 gains this picks sorted index 190. A value of 17920 (70 dB) gives a threshold of
    // 10240 (40 dB), while 11520 (45 dB) would give 15 dB and is raised to the 20 dB floor.
    const int32_t loud = gains[gains.size() * 95 / 100];
    return std::max<int32_t>(loud - 30 * 256, 20 * 256);
}

void markActive(std::vector<FrameFeatures>& frames) {
    std::vector<int16_t> gains;
    gains.reserve(frames.size());
    for (const FrameFeatures& f : frames) gains.push_back(f.gain);
    const int32_t threshold = activeThreshold(std::move(gains));
    for (FrameFeatures& f : frames) f.active = f.gain >= threshold ? 1 : 0;
}
