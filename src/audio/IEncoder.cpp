/*
 * Cuts pending PCM into packets, converts each to the codec format and hands it to the codec.
 * appendPcm fills the pending buffer; encode takes one packet through takePacket, has encodePacket
 * code it, and only then consumes the input. The packet rule decides whether input that gives no
 * packet is dropped or kept, and a codec that frames its own packets bypasses the buffer. encode
 * works only after a successful start, which runs the codec, packet-size and resampler steps in
 * that order.
 */
#include "audio/IEncoder.h"

#include "audio/Resampler.h"
#include "foundation/Logger.h"

namespace {

// Room reserved for pending PCM at construction, in samples.
constexpr std::uint64_t kInitialPendingSamples = 4000;

}  // namespace

IEncoder::IEncoder(const char* logTag, PacketRule rule) : logTag_(logTag), rule_(rule) {
    pending_.reserve(kInitialPendingSamples);
}

IEncoder::~IEncoder() = default;

bool IEncoder::start() {
    started_ = false;
    if (!startCodec() || !packetsFitOutput() || !prepareResampler()) {
        stop();
        return false;
    }
    started_ = true;
    return true;
}

// Leaves the pending PCM in place: the next encode drops it while the encoder is stopped, but if
// start succeeds before that, it is coded with the new audio.
void IEncoder::stop() {
    started_ = false;
    stopCodec();
}

void IEncoder::reset() {
    resetCodec();
    pending_.setLength(0);
}

void IEncoder::appendPcm(const std::int16_t* samples, std::uint64_t count, int /*vad*/) {
    pending_.append(samples, count);
}

std::uint64_t IEncoder::encode(std::uint8_t* out, std::uint64_t& outSamples) {
    outSamples = 0;
    if (!started_) {
        reset();  // appended PCM is never coded
        return 0;
    }
    if (out == nullptr) {
        return 0;
    }
    Packet packet;
    if (rule_ != PacketRule::kCodecFramed && !takePacket(packet)) {
        return 0;
    }
    outSamples = packet.codecSamples;
    const std::uint64_t bytes = encodePacket(packet, out, outSamples);
    if (bytes == 0) {
        outSamples = 0;
        // Returning before the consume keeps the input for another try; under the other rules a
        // packet coded into nothing is still used up.
        if (rule_ == PacketRule::kHoldShort) {
            return 0;
        }
    }
    // Must follow encodePacket, as packet.samples may point straight into the pending buffer. A
    // codec-framed packet is empty, so this consumes 0.
    pending_.consume(packet.inputSamples);
    return bytes;
}

void IEncoder::setFramingMs(std::uint16_t ms) {
    // The accepted value, not the requested one, drives the packet arithmetic and the buffer ms.
    framingMs_ = acceptFramingMs(ms);
    setBufferMs(framingMs_);
}

void IEncoder::consume(std::uint64_t n) {
    pending_.consume(n);
}

double IEncoder::getPacketMs() const {
    return static_cast<double>(framingMs_);
}

bool IEncoder::startCodec() {
    return true;
}

void IEncoder::stopCodec() {}

void IEncoder::resetCodec() {}

std::uint16_t IEncoder::acceptFramingMs(std::uint16_t ms) const {
    return ms;
}

std::optional<std::uint64_t> IEncoder::largestPacketBytes() const {
    return std::nullopt;
}

std::uint64_t IEncoder::inputSamplesPerPacket() const {
    const std::int64_t rate = getSamplingRate();
    const std::int64_t channels = getChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    // Divisions come first and truncate: 48000 Hz x 2 at 20 ms gives 480 x 2 x 2 = 1920 samples,
    // and a framing of 25 ms counts as 20.
    return static_cast<std::uint64_t>(rate / 100) * static_cast<std::uint64_t>(channels) * (framingMs_ / 10);
}

std::uint64_t IEncoder::codecSamplesPerPacket() const {
    const std::int64_t rate = getCodecSamplingRate();
    const std::int64_t channels = getCodecChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    return (framingMs_ / 10) * static_cast<std::uint64_t>(rate / 100) * static_cast<std::uint64_t>(channels);
}

// Leaves the input pending when it returns a packet, since encode consumes it after coding. On
// false, the input is either untouched (too little PCM, or a short conversion under kHoldShort) or
// already dropped here.
bool IEncoder::takePacket(Packet& packet) {
    const std::uint64_t n = inputSamplesPerPacket();
    const std::uint64_t c = codecSamplesPerPacket();
    if (n == 0 || c == 0) {
        // A framing below 10 ms makes no packets: keep nothing, so the
        // pending PCM cannot grow without bound.
        pending_.setLength(0);
        return false;
    }
    if (pending_.length() < n) {
        return false;
    }
    // The framing may have changed since start checked it.
    if (const std::optional<std::uint64_t> bytes = largestPacketBytes(); bytes && *bytes > kMaxPacketBytes) {
        LOGD(logTag_, "{%p} abandoned a packet of %zu samples: larger than the output area", this,
             static_cast<std::size_t>(c));
        pending_.consume(n);
        return false;
    }
    std::int16_t* samples = pending_.data();
    std::uint64_t produced = n;
    if (resampler() != nullptr) {
        if (resampleBufferSamples() < c) {
            setResampleBufferSamples(c);
        }
        if (rule_ == PacketRule::kHoldShort) {
            // At most one packet: what the resampler yields short of it is
            // made up by converting the same input again.
            produced = resampler()->process(pending_.data(), n, resampleBuffer(), c);
            if (produced < c) {
                return false;
            }
        } else {
            // Offers the whole resample buffer rather than c samples, so that a surplus can show
            // up as a mismatch below.
            produced = resampler()->process(pending_.data(), n, resampleBuffer(), resampleBufferSamples());
        }
        samples = resampleBuffer();
    }
    // Without a resampler produced is still n, so this also drops a packet whose input and codec
    // sample counts differ.
    if (produced != c) {
        LOGD(logTag_, "abandoned %zu samples due to resampling", static_cast<std::size_t>(produced));
        pending_.consume(n);
        return false;
    }
    packet.samples = samples;
    packet.codecSamples = c;
    packet.inputSamples = n;
    return true;
}

// No value means the codec bounds its own packets, while 0 means the framing yields none and start
// must fail. At 33 bytes per 20 ms, 2480 ms makes 124 x 33 = 4092 bytes and passes; 2500 ms makes
// 4125 and is refused.
bool IEncoder::packetsFitOutput() const {
    const std::optional<std::uint64_t> bytes = largestPacketBytes();
    if (!bytes) {
        return true;
    }
    if (*bytes == 0) {
        LOGE(logTag_, "{%p} framing of %u ms makes no packets", this, static_cast<unsigned>(framingMs_));
        return false;
    }
    if (*bytes <= kMaxPacketBytes) {
        return true;
    }
    LOGE(logTag_, "{%p} framing of %u ms makes packets of %zu bytes, more than the %zu-byte output area", this,
         static_cast<unsigned>(framingMs_), static_cast<std::size_t>(*bytes),
         static_cast<std::size_t>(kMaxPacketBytes));
    return false;
}

bool IEncoder::prepareResampler() {
    // Once a resampler exists, the formats are not compared again on a restart.
    if (resampler() != nullptr) {
        return true;
    }
    const std::int32_t codecRate = getCodecSamplingRate();
    const std::int32_t codecChannels = getCodecChannels();
    const std::int32_t rate = getInternalRate();
    const std::int32_t channels = getInternalChannels();
    if (codecRate <= 0 || codecChannels <= 0 || rate <= 0 || channels <= 0) {
        LOGE(logTag_, "{%p} cannot start with internal format %d Hz x %d and codec format %d Hz x %d", this, rate,
             channels, codecRate, codecChannels);
        return false;
    }
    if (codecRate == rate && codecChannels == channels) {
        return true;
    }
    // Converts from internal to codec format, the reverse of the decoder's direction.
    createResampler(rate, channels, codecRate, codecChannels);
    if (resampler() == nullptr) {
        LOGE(logTag_, "{%p} cannot create a resampler from %d Hz x %d to %d Hz x %d", this, rate, channels, codecRate,
             codecChannels);
        return false;
    }
    return true;
}
