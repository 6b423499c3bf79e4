#include "audio/IEncoder.h"

#include "audio/Resampler.h"
#include "foundation/Logger.h"

namespace {

// Room reserved for pending PCM at construction, in samples.
constexpr std::uint64_t kInitialPendingSamples = 4000;

}  // namespace

IEncoder::IEncoder(const char* logTag) : logTag_(logTag) {
    pending_.reserve(kInitialPendingSamples);
}

IEncoder::~IEncoder() = default;

bool IEncoder::start() {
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
    createResampler(rate, channels, codecRate, codecChannels);
    if (resampler() == nullptr) {
        LOGE(logTag_, "{%p} cannot create a resampler from %d Hz x %d to %d Hz x %d", this, rate, channels, codecRate,
             codecChannels);
        return false;
    }
    return true;
}

void IEncoder::stop() {}

void IEncoder::reset() {
    pending_.setLength(0);
}

void IEncoder::appendPcm(const std::int16_t* samples, std::uint64_t count, int /*vad*/) {
    pending_.append(samples, count);
}

void IEncoder::setFramingMs(std::uint16_t ms) {
    framingMs_ = ms;
    setBufferMs(ms);
}

std::uint16_t IEncoder::getFramingMs() const {
    return framingMs_;
}

void IEncoder::setBlockCount(std::uint16_t count) {
    blockCount_ = count;
}

std::uint16_t IEncoder::getBlockCount() const {
    return blockCount_;
}

void IEncoder::setRtpTsMultiplier(std::uint16_t multiplier) {
    rtpTsMultiplier_ = multiplier;
}

std::uint16_t IEncoder::getRtpTsMultiplier() const {
    return rtpTsMultiplier_;
}

void IEncoder::consume(std::uint64_t n) {
    pending_.consume(n);
}

double IEncoder::getPacketMs() const {
    return static_cast<double>(framingMs_);
}

std::uint64_t IEncoder::inputSamplesPerPacket() const {
    const std::int64_t rate = getSamplingRate();
    const std::int64_t channels = getChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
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

const std::int16_t* IEncoder::takePacket(std::uint64_t maxCodecSamples, std::uint64_t& inputSamples) {
    inputSamples = 0;
    const std::uint64_t n = inputSamplesPerPacket();
    const std::uint64_t c = codecSamplesPerPacket();
    if (n == 0 || c == 0) {
        // A framing below 10 ms makes no packets: keep nothing, so the
        // pending PCM cannot grow without bound.
        pending_.setLength(0);
        return nullptr;
    }
    if (pending_.length() < n) {
        return nullptr;
    }
    if (c > maxCodecSamples) {
        LOGD(logTag_, "{%p} abandoned a packet of %zu samples: larger than the output area", this,
             static_cast<std::size_t>(c));
        pending_.consume(n);
        return nullptr;
    }
    const std::int16_t* samples = pending_.data();
    std::uint64_t produced = n;
    if (resampler() != nullptr) {
        if (resampleBufferSamples() < c) {
            setResampleBufferSamples(c);
        }
        produced = resampler()->process(pending_.data(), n, resampleBuffer(), resampleBufferSamples());
        samples = resampleBuffer();
    }
    if (produced != c) {
        LOGD(logTag_, "abandoned %zu samples due to resampling", static_cast<std::size_t>(produced));
        pending_.consume(n);
        return nullptr;
    }
    inputSamples = n;
    return samples;
}

const std::int16_t* IEncoder::holdPacket(std::uint64_t& inputSamples) {
    inputSamples = 0;
    const std::uint64_t n = inputSamplesPerPacket();
    const std::uint64_t c = codecSamplesPerPacket();
    if (n == 0 || c == 0 || pending_.length() < n) {
        return nullptr;
    }
    const std::int16_t* samples = pending_.data();
    if (resampler() != nullptr) {
        if (resampleBufferSamples() < c) {
            setResampleBufferSamples(c);
        }
        if (resampler()->process(pending_.data(), n, resampleBuffer(), c) < c) {
            return nullptr;
        }
        samples = resampleBuffer();
    }
    inputSamples = n;
    return samples;
}

bool IEncoder::finishStart() {
    if (!IEncoder::start()) {
        stop();
        return false;
    }
    return true;
}

bool IEncoder::finishStart(std::uint64_t packetBytes) {
    if (!packetFitsOutput(packetBytes)) {
        stop();
        return false;
    }
    return finishStart();
}

bool IEncoder::packetFitsOutput(std::uint64_t packetBytes) const {
    if (packetBytes == 0) {
        LOGE(logTag_, "{%p} framing of %u ms makes no packets", this, static_cast<unsigned>(framingMs_));
        return false;
    }
    if (packetBytes <= kMaxPacketBytes) {
        return true;
    }
    LOGE(logTag_, "{%p} framing of %u ms makes packets of %zu bytes, more than the %zu-byte output area", this,
         static_cast<unsigned>(framingMs_), static_cast<std::size_t>(packetBytes),
         static_cast<std::size_t>(kMaxPacketBytes));
    return false;
}
