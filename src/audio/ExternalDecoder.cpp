/*
 * Passes decoding on to the functions of a loaded module, whose table is read once in the
 * constructor. startCodec() obtains a handle, decodePacket() and resetCodec() work on it, and
 * stopCodec() gives it back; a null handle_ marks the stopped state throughout. The codec format
 * comes from the module's descriptor where it states one.
 */
#include "audio/ExternalDecoder.h"

#include <limits>

#include "audio/LoadableModule.h"
#include "config/ExternalCodecDescriptor.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "ExternalDecoder";
constexpr const char* kDecoderParameters = "{\"type\":\"decoder\"}";

}  // namespace

ExternalDecoder::ExternalDecoder(LoadableModule* module)
    : IDecoder(kTag, OutputFormat::kInternal), module_(module), table_(CodecModuleTable::read(module)) {}

ExternalDecoder::~ExternalDecoder() {
    // Must happen here, since the base destructor can no longer reach this override. It does
    // nothing if the codec was already stopped.
    ExternalDecoder::stopCodec();
}

bool ExternalDecoder::startCodec() {
    if (handle_ != nullptr) {
        return true;
    }
    // Requiring destroy before calling create ensures that a handle, once obtained, can be
    // released. start and reset are optional and tested where they are used.
    if (table_.create == nullptr || table_.destroy == nullptr || table_.decode == nullptr) {
        return false;
    }
    handle_ = table_.create(kDecoderParameters);
    if (handle_ == nullptr) {
        return false;
    }
    LOGD(kTag, "{%p} created decoder '%s'", this, moduleName());
    if (table_.start != nullptr) {
        table_.start(handle_);
    }
    return true;
}

void ExternalDecoder::stopCodec() {
    if (handle_ == nullptr) {
        return;
    }
    LOGD(kTag, "{%p} destroyed decoder '%s'", this, moduleName());
    table_.destroy(handle_);
    // Lets a later startCodec() create a fresh handle and keeps a second stop from destroying this
    // one twice.
    handle_ = nullptr;
}

void ExternalDecoder::resetCodec() {
    if (handle_ != nullptr && table_.reset != nullptr) {
        table_.reset(handle_);
    }
}

std::int32_t ExternalDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                           std::uint64_t capacity) {
    if (handle_ == nullptr) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    if (capacity == 0) {
        return 0;
    }
    const std::uint64_t samples = table_.decode(handle_, payload, length, out, capacity);
    // The second limit protects the cast below: a count above 2147483647 does not fit the return
    // type, even if the room were that large.
    if (samples > capacity || samples > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        LOGE(kTag, "{%p} module '%s' reported %llu samples for a room of %llu; output dropped", this, moduleName(),
             static_cast<unsigned long long>(samples), static_cast<unsigned long long>(capacity));
        return 0;
    }
    return static_cast<std::int32_t>(samples);
}

std::int32_t ExternalDecoder::getCodecSamplingRate() const {
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor =
        module_ != nullptr ? module_->descriptor() : nullptr;
    // A missing descriptor or a rate of 0 or less means the module names no rate of its own, so
    // the internal one applies.
    return descriptor != nullptr && descriptor->samplingRate > 0 ? descriptor->samplingRate : getInternalRate();
}

std::int32_t ExternalDecoder::getCodecChannels() const {
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor =
        module_ != nullptr ? module_->descriptor() : nullptr;
    return descriptor != nullptr && descriptor->channels > 0 ? descriptor->channels : getInternalChannels();
}

const char* ExternalDecoder::moduleName() const {
    // The empty string keeps the %s of the log lines from receiving a null pointer.
    return module_ != nullptr ? module_->entry().name.c_str() : "";
}
