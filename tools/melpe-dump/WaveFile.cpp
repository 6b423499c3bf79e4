/*
 * Walks the chunks of a RIFF/WAVE image in order, takes the format from the fmt chunk and returns
 * as soon as a data chunk has been copied out. Each refusal goes through fail, so the caller gets
 * an empty optional and, if it passed a string, the reason. The fmt checks guard the data branch,
 * which divides by a frame size built from the channel count.
 */
#include "WaveFile.h"

namespace {

// The bytes are widened before shifting because a plain byte promotes to int, where a top byte of
// 0x80 or more shifted by 24 would reach the sign bit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool tagIs(const uint8_t* p, const char* tag) {
    return p[0] == tag[0] && p[1] == tag[1] && p[2] == tag[2] && p[3] == tag[3];
}

std::nullopt_t fail(std::string* error, const char* reason) {
    if (error != nullptr) {
        *error = reason;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WaveFile> WaveFile::parse(std::span<const uint8_t> bytes, std::string* error) {
    if (bytes.size() < 12 || !tagIs(bytes.data(), "RIFF") || !tagIs(bytes.data() + 8, "WAVE")) {
        return fail(error, "not a RIFF/WAVE file");
    }
    WaveFile wave;
    bool haveFormat = false;
    size_t at = 12;
    while (bytes.size() - at >= 8) {
        const uint8_t* head = bytes.data() + at;
        const uint32_t declared = le32(head + 4);
        const size_t available = bytes.size() - at - 8;
        const uint8_t* body = head + 8;
        if (tagIs(head, "fmt ")) {
            if (declared < 16 || declared > available) {
                return fail(error, "malformed fmt chunk");
            }
            uint16_t format = le16(body);
            wave.channels_ = le16(body + 2);
            wave.sampleRate_ = le32(body + 4);
            const uint16_t bits = le16(body + 14);
            if (format == 0xFFFE) {
                // The sub-format code sits at offset 24, beyond the 16 bytes checked so far, so
                // the longer layout must be present before it is read.
                if (declared < 40 || le16(body + 16) < 22) {
                    return fail(error, "malformed extensible fmt chunk");
                }
                format = le16(body + 24);  // first two bytes of the sub-format GUID
            }
            if (format != 1) {
                return fail(error, "not PCM audio");
            }
            if (bits != 16) {
                return fail(error, "not 16-bit samples");
            }
            if (wave.channels_ == 0 || wave.sampleRate_ == 0) {
                return fail(error, "no channels or no sample rate");
            }
            haveFormat = true;
        } else if (tagIs(head, "data")) {
            if (!haveFormat) {
                return fail(error, "data chunk before the fmt chunk");
            }
            const size_t length = declared < available ? declared : available;
            const size_t frameBytes = 2u * wave.channels_;
            // Drops a trailing partial frame: 10 bytes of stereo at 4 bytes a frame give 8 usable
            // bytes, hence 4 samples.
            const size_t usable = length / frameBytes * frameBytes;
            wave.samples_.resize(usable / 2);
            for (size_t i = 0; i < wave.samples_.size(); ++i) {
                wave.samples_[i] = static_cast<int16_t>(le16(body + 2 * i));
            }
            return wave;
        }
        if (declared > available) {
            break;
        }
        at += 8 + static_cast<size_t>(declared) + (declared & 1u);
    }
    return fail(error, haveFormat ? "no data chunk" : "no fmt chunk");
}

std::vector<int16_t> WaveFile::firstChannel() const {
    std::vector<int16_t> mono;
    // A default-constructed object has zero channels, which would divide by zero below and never
    // advance the loop.
    if (channels_ == 0) {
        return mono;
    }
    mono.reserve(samples_.size() / channels_);
    for (size_t i = 0; i < samples_.size(); i += channels_) {
        mono.push_back(samples_[i]);
    }
    return mono;
}
