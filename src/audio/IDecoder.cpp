/*
 * Drives a codec's decoding steps and brings their output to the internal format. start readies
 * the codec first and the resampler second. decode and conceal then follow one path: clear the
 * status, let the codec write into the caller's buffer, and convert the samples there in
 * convertOutput. Because codec samples and their converted form share that one buffer, decodeRoom
 * tells a codec beforehand how much it may write.
 */
#include "audio/IDecoder.h"

#include <algorithm>
#include <limits>

#include "audio/Resampler.h"
#include "foundation/Logger.h"

namespace {

// Results are int32 sample counts: larger capacities are treated as this.
constexpr std::uint64_t kMaxCapacity = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

IDecoder::IDecoder(const char* logTag, OutputFormat output) : logTag_(logTag), output_(output) {}

// The codec's part of the object is already destroyed here, so a stopCodec call from this
// destructor could not reach its override.
IDecoder::~IDecoder() = default;

bool IDecoder::start() {
    if (!startCodec() || !prepareResampler()) {
        // stop also runs when startCodec itself failed, so a codec's stopCodec must cope with
        // state that was never made.
        stop();
        return false;
    }
    return true;
}

void IDecoder::stop() {
    stopCodec();
}

void IDecoder::reset() {
    resetCodec();
}

std::int32_t IDecoder::decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) {
    // Cleared before the argument check, so a null argument returns 0 with status 0 and not the
    // failure of an earlier call.
    decodeStatus_ = kDecodeOk;
    if (payload == nullptr || out == nullptr) {
        return 0;
    }
    const std::int32_t n = decodePacket(payload, length, out, capacity);
    // Zero and negative counts go back unchanged, with the status the codec set, and so never
    // reach the unsigned cast below.
    if (n <= 0) {
        return n;
    }
    return convertOutput(out, static_cast<std::uint64_t>(n), capacity);
}

bool IDecoder::hasPlc() const {
    return false;
}

std::uint64_t IDecoder::conceal(std::int16_t* out, std::uint64_t capacity) {
    decodeStatus_ = kDecodeOk;
    if (out == nullptr) {
        return 0;
    }
    const std::uint64_t n = concealPacket(out, capacity);
    if (n == 0) {
        return 0;
    }
    const std::int32_t written = convertOutput(out, n, capacity);
    return written > 0 ? static_cast<std::uint64_t>(written) : 0;
}

std::uint64_t IDecoder::concealPacket(std::int16_t* /*out*/, std::uint64_t /*capacity*/) {
    return 0;
}

bool IDecoder::startCodec() {
    return true;
}

void IDecoder::stopCodec() {}

void IDecoder::resetCodec() {}

std::uint64_t IDecoder::decodeRoom(std::uint64_t capacity, std::uint64_t wanted, std::uint64_t payloadBytes) {
    capacity = std::min(capacity, kMaxCapacity);
    std::uint64_t fits = capacity;
    if (resampler() != nullptr) {
        // Codec samples whose conversion fits the capacity, and that fit it
        // themselves, as they are converted in place. Rates and channel
        // counts are positive: start refuses any other format.
        const auto codecRate = static_cast<std::uint64_t>(getCodecSamplingRate());
        const auto codecChannels = static_cast<std::uint64_t>(getCodecChannels());
        const auto rate = static_cast<std::uint64_t>(getInternalRate());
        const auto channels = static_cast<std::uint64_t>(getInternalChannels());
        // With 48000 Hz x 2 internal, 8000 Hz x 1 codec and capacity 1920: 1920 / 2 = 960 sample
        // frames, x 8000 / 48000 = 160, x 1 = 160 codec samples. When the codec rate is the higher
        // one the product exceeds the buffer, and the outer min holds it to the capacity.
        fits = std::min(capacity, capacity / channels * codecRate / rate * codecChannels);
    }
    const std::uint64_t room = std::min(wanted, fits);
    if (room < wanted) {
        payloadLog_->write(ILogger::kError, logTag_,
                           "{%p} payload of %zu bytes holds %zu samples, more than the %zu that fit the output; "
                           "the rest is dropped",
                           static_cast<void*>(this), static_cast<std::size_t>(payloadBytes),
                           static_cast<std::size_t>(wanted), static_cast<std::size_t>(room));
    }
    return room;
}

std::int32_t IDecoder::convertOutput(std::int16_t* out, std::uint64_t n, std::uint64_t capacity) {
    capacity = std::min(capacity, kMaxCapacity);
    // Keeps an oversized count away from the resampler and the caller; keeping the write itself in
    // bounds is up to the codec, through decodeRoom.
    if (n > capacity) {
        LOGE(logTag_, "{%p} codec wrote %zu samples into a room of %zu; output dropped", this,
             static_cast<std::size_t>(n), static_cast<std::size_t>(capacity));
        return 0;
    }
    if (resampler() == nullptr || output_ == OutputFormat::kInternal) {
        return static_cast<std::int32_t>(n);
    }
    // Input and output are the same memory, so the codec samples are gone after this call.
    const std::uint64_t produced = resampler()->process(out, n, out, capacity);
    if (produced == 0) {
        decodeStatus_ = kDecodeResampledNothing;
        return 0;
    }
    return static_cast<std::int32_t>(std::min(produced, capacity));
}

bool IDecoder::prepareResampler() {
    const std::int32_t codecRate = getCodecSamplingRate();
    const std::int32_t codecChannels = getCodecChannels();
    const std::int32_t rate = getInternalRate();
    const std::int32_t channels = getInternalChannels();
    if (codecRate <= 0 || codecChannels <= 0 || rate <= 0 || channels <= 0) {
        LOGE(logTag_, "{%p} cannot start with codec format %d Hz x %d and internal format %d Hz x %d", this, codecRate,
             codecChannels, rate, channels);
        return false;
    }
    if (codecRate == rate && codecChannels == channels) {
        return true;
    }
    createResampler(codecRate, codecChannels, rate, channels);
    if (resampler() == nullptr) {
        LOGE(logTag_, "{%p} cannot create a resampler from %d Hz x %d to %d Hz x %d", this, codecRate, codecChannels,
             rate, channels);
        return false;
    }
    return true;
}
