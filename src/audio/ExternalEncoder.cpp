/*
 * Feeds PCM to a loaded module and collects the packets it produces. appendPcm() hands samples
 * over, and encodePacket() asks the module for output without looking at its Packet argument, so
 * buffering and packet boundaries are the module's business. Both depend on the handle that
 * startCodec() creates and stopCodec() destroys; the function table itself is read once, in the
 * constructor.
 */
#include "audio/ExternalEncoder.h"

#include "audio/LoadableModule.h"
#include "config/ExternalCodecDescriptor.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "ExternalEncoder";
constexpr const char* kEncoderParameters = "{\"type\":\"encoder\"}";

}  // namespace

ExternalEncoder::ExternalEncoder(LoadableModule* module)
    : IEncoder(kTag, PacketRule::kCodecFramed), module_(module), table_(CodecModuleTable::read(module)) {}

ExternalEncoder::~ExternalEncoder() {
    ExternalEncoder::stopCodec();
}

bool ExternalEncoder::startCodec() {
    if (handle_ != nullptr) {
        return true;
    }
    // These four entries are indispensable; start, reset and setFramingMs may be absent and are
    // tested before each use.
    if (table_.create == nullptr || table_.destroy == nullptr || table_.appendPcm == nullptr ||
        table_.encode == nullptr) {
        return false;
    }
    handle_ = table_.create(kEncoderParameters);
    if (handle_ == nullptr) {
        return false;
    }
    LOGD(kTag, "{%p} created encoder '%s'", this, moduleName());
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor = module_->descriptor();
    // The range check comes before the narrowing cast, which would turn 65536 into 0. A value
    // outside 1 to 65535 leaves the current multiplier in force.
    if (descriptor != nullptr && descriptor->rtpTsMultiplier > 0 && descriptor->rtpTsMultiplier <= 0xFFFF) {
        setRtpTsMultiplier(static_cast<std::uint16_t>(descriptor->rtpTsMultiplier));
    }
    // The module is told the framing before it is started. This happens only on creation: a
    // startCodec() call that finds a handle returns earlier and does not pass the framing again.
    if (table_.setFramingMs != nullptr) {
        table_.setFramingMs(handle_, getFramingMs());
    }
    if (table_.start != nullptr) {
        table_.start(handle_);
    }
    return true;
}

void ExternalEncoder::stopCodec() {
    if (handle_ == nullptr) {
        return;
    }
    LOGD(kTag, "{%p} destroyed encoder '%s'", this, moduleName());
    table_.destroy(handle_);
    handle_ = nullptr;
}

void ExternalEncoder::resetCodec() {
    if (handle_ != nullptr && table_.reset != nullptr) {
        table_.reset(handle_);
    }
}

void ExternalEncoder::appendPcm(const std::int16_t* samples, std::uint64_t count, int vad) {
    // Samples that arrive while there is no handle are dropped, not kept for a later start.
    if (handle_ != nullptr && samples != nullptr && count > 0) {
        table_.appendPcm(handle_, samples, count, vad);
    }
}

std::uint64_t ExternalEncoder::encodePacket(const Packet& /*packet*/, std::uint8_t* out, std::uint64_t& outSamples) {
    // Collected in a local so that outSamples changes only for an accepted packet; when an
    // oversized one is dropped, the caller's value stays as it was.
    std::uint64_t samples = 0;
    const std::uint64_t bytes = table_.encode(handle_, out, &samples);
    if (bytes > kMaxPacketBytes) {
        LOGE(kTag, "{%p} module '%s' produced a packet of %llu bytes, more than %llu; packet dropped", this,
             moduleName(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(kMaxPacketBytes));
        return 0;
    }
    outSamples = samples;
    return bytes;
}

std::int32_t ExternalEncoder::getCodecSamplingRate() const {
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor =
        module_ != nullptr ? module_->descriptor() : nullptr;
    // Rate and channel count fall back separately, so a descriptor may state one and leave the
    // other to the internal format.
    return descriptor != nullptr && descriptor->samplingRate > 0 ? descriptor->samplingRate : getInternalRate();
}

std::int32_t ExternalEncoder::getCodecChannels() const {
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor =
        module_ != nullptr ? module_->descriptor() : nullptr;
    return descriptor != nullptr && descriptor->channels > 0 ? descriptor->channels : getInternalChannels();
}

double ExternalEncoder::getPacketMs() const {
    // No fixed duration can be given here, because the module reports the sample count of each
    // packet as it encodes it.
    return 0.0;
}

const char* ExternalEncoder::moduleName() const {
    return module_ != nullptr ? module_->entry().name.c_str() : "";
}
