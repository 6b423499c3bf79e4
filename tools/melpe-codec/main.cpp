// melpe-codec: encodes headerless 8000 Hz 16-bit little-endian mono speech
// with the MELPe encoder and decodes the bitstream again, through the run
// entries melpe_encode_frames and melpe_decode_frames.
//
//   melpe-codec [--rate 2400|1200|600] [--no-preprocess] [--no-postfilter] [--bits FILE] IN OUT
//   melpe-codec --help
//
// IN and OUT may be "-" (standard input, standard output). A partial frame at
// the end of IN is padded with silence so that every input sample is coded;
// OUT therefore holds a whole number of frames, at least as many samples as
// IN, delayed by the codec's own delay. --bits also writes the coded frames.
// Exit status 0 on success (and for --help), 2 on bad usage, an unreadable
// input or an unwritable output (with a line on standard error).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "codecs/melpe/melpe.h"
#include "common/ReadInput.h"

namespace {

constexpr const char* kUsage =
    "usage: melpe-codec [--rate 2400|1200|600] [--no-preprocess] [--no-postfilter] [--bits FILE] IN OUT\n"
    "  Encodes and decodes IN (headerless 16-bit little-endian mono at 8000 Hz) into OUT.\n"
    "  IN, OUT          file names, or - for standard input / output\n"
    "  --rate R         bit rate: 2400 (default), 1200 or 600; any other rate is refused\n"
    "  --no-preprocess  skip the encoder's noise pre-processor\n"
    "  --no-postfilter  skip the decoder's postfilter\n"
    "  --bits FILE      also write the coded frames to FILE\n"
    "  --help           print this and exit\n";

int fail(const std::string& reason) {
    std::cerr << "melpe-codec: " << reason << "\n";
    return 2;
}

int usage(const std::string& reason) {
    std::cerr << "melpe-codec: " << reason << "\n" << kUsage;
    return 2;
}

bool writeAll(const std::string& path, const void* data, size_t bytes) {
    FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes;
    ok = (f == stdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int rate = 2400;
    int preprocessOff = 0;
    int postfilterOff = 0;
    std::string bitsPath;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::atoi(argv[++i]);
        } else if (arg == "--no-preprocess") {
            preprocessOff = 1;
        } else if (arg == "--no-postfilter") {
            postfilterOff = 1;
        } else if (arg == "--bits" && i + 1 < argc) {
            bitsPath = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option " + arg);
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2) {
        return usage("give one input and one output");
    }
    // Only the exact rates: the vocoder reads a rate as 16 bits.
    const int frameSamples = rate == 2400 || rate == 1200 || rate == 600 ? melpe_frame_samples(rate) : 0;
    const int frameBytes = melpe_frame_bytes(rate);
    if (frameSamples == 0) {
        return usage("the rate " + std::to_string(rate) + " is not coded");
    }

    std::vector<uint8_t> bytes;
    if (!toolinput::readAll(paths[0], &bytes)) {
        return fail("cannot read " + paths[0]);
    }
    if (bytes.size() % 2 != 0) {
        return fail(paths[0] + ": an odd number of bytes is not 16-bit samples");
    }
    const size_t frames = (bytes.size() / 2 + frameSamples - 1) / frameSamples;
    if (frames * static_cast<size_t>(frameSamples) > static_cast<size_t>(INT32_MAX / 2)) {
        return fail(paths[0] + ": too long for one run");
    }
    const int count = static_cast<int>(frames) * frameSamples;
    std::vector<int16_t> samples(static_cast<size_t>(count), 0);
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }

    // The encoder's block points into itself, so it lives in one place for
    // the whole run; uint64_t storage gives it the alignment of its fields.
    std::vector<uint64_t> encoderBlock(kMelpeEncoderStateBytes / 8 + 1);
    std::vector<uint64_t> decoderBlock(kMelpeDecoderStateBytes / 8 + 1);
    auto* encoder = reinterpret_cast<melpe_encoder_state*>(encoderBlock.data());
    auto* decoder = reinterpret_cast<melpe_decoder_state*>(decoderBlock.data());
    melpe_encoder_init(encoder);
    melpe_decoder_init(decoder);

    std::vector<uint8_t> coded(frames * static_cast<size_t>(frameBytes));
    const int codedBytes = melpe_encode_frames(encoder, samples.data(), count, preprocessOff, rate, coded.data(),
                                               static_cast<int>(coded.size()));
    std::vector<int16_t> decoded(static_cast<size_t>(count));
    const int decodedSamples =
        melpe_decode_frames(decoder, coded.data(), codedBytes, postfilterOff, rate, decoded.data(), count);
    if (codedBytes == 0 && count > 0) {
        return usage("the rate " + std::to_string(rate) + " is not coded");
    }
    if (codedBytes != static_cast<int>(coded.size()) || decodedSamples != count) {
        return fail("the codec coded " + std::to_string(codedBytes) + " bytes and decoded " +
                    std::to_string(decodedSamples) + " samples of " + std::to_string(count));
    }

    std::vector<uint8_t> out(decoded.size() * 2);
    for (size_t i = 0; i < decoded.size(); ++i) {
        const auto v = static_cast<uint16_t>(decoded[i]);
        out[2 * i] = static_cast<uint8_t>(v & 0xff);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    if (!bitsPath.empty() && !writeAll(bitsPath, coded.data(), coded.size())) {
        return fail("cannot write " + bitsPath);
    }
    if (!writeAll(paths[1], out.data(), out.size())) {
        return fail("cannot write " + paths[1]);
    }
    return 0;
}
