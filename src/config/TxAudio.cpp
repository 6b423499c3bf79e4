#include "config/TxAudio.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kTxAudioSchema = recordSchema<TxAudio>(
    optionalField("enabled", &TxAudio::enabled, true),
    optionalField("encoder", &TxAudio::encoder, ctOpus8000),
    optionalField("encoderName", &TxAudio::encoderName),
    optionalField("framingMs", &TxAudio::framingMs, 60),
    optionalField("blockCount", &TxAudio::blockCount, 0),
    optionalField("fdx", &TxAudio::fdx, false),
    optionalField("noHdrExt", &TxAudio::noHdrExt, false),
    optionalField("maxTxSecs", &TxAudio::maxTxSecs, 0),
    optionalField("extensionSendInterval", &TxAudio::extensionSendInterval, 10),
    optionalField("initialHeaderBurst", &TxAudio::initialHeaderBurst, 5),
    optionalField("trailingHeaderBurst", &TxAudio::trailingHeaderBurst, 5),
    optionalField("startTxNotifications", &TxAudio::startTxNotifications, 5),
    optionalField("customRtpPayloadType", &TxAudio::customRtpPayloadType, -1),
    optionalField("resetRtpOnTx", &TxAudio::resetRtpOnTx, true),
    optionalField("enableSmoothing", &TxAudio::enableSmoothing, true),
    optionalField("dtx", &TxAudio::dtx, false),
    optionalField("smoothedHangTimeMs", &TxAudio::smoothedHangTimeMs, 0),
    optionalField("hdrExtType", &TxAudio::hdrExtType));

constexpr auto kAudioSchema = recordSchema<Audio>(
    optionalField("enabled", &Audio::enabled, true),
    optionalField("inputId", &Audio::inputId, 0),
    optionalField("inputHardwareId", &Audio::inputHardwareId),
    optionalField("inputGain", &Audio::inputGain, 0),
    optionalField("outputId", &Audio::outputId, 0),
    optionalField("outputHardwareId", &Audio::outputHardwareId),
    optionalField("outputGain", &Audio::outputGain, 0),
    optionalField("outputLevelLeft", &Audio::outputLevelLeft, 100),
    optionalField("outputLevelRight", &Audio::outputLevelRight, 100),
    optionalField("outputMuted", &Audio::outputMuted, false));

constexpr auto kAudioGateSchema = recordSchema<AudioGate>(
    optionalField("enabled", &AudioGate::enabled, false),
    optionalField("useVad", &AudioGate::useVad, false),
    optionalField("hangMs", &AudioGate::hangMs, 1500u),
    optionalField("windowMin", &AudioGate::windowMin, 25u),
    optionalField("windowMax", &AudioGate::windowMax, 125u),
    optionalField("coefficient", &AudioGate::coefficient, 1.75));

constexpr auto kTxAudioUriSchema = recordSchema<TxAudioUri>(
    optionalField("uri", &TxAudioUri::uri),
    optionalField("repeatCount", &TxAudioUri::repeatCount, 0));
// clang-format on

}  // namespace

void TxAudio::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, TxAudio& record) {
    kTxAudioSchema.read(source, record);
}
void to_json(nlohmann::json& target, const TxAudio& record) {
    kTxAudioSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Audio& record) {
    kAudioSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Audio& record) {
    kAudioSchema.write(target, record);
}

void from_json(const nlohmann::json& source, AudioGate& record) {
    kAudioGateSchema.read(source, record);
}
void to_json(nlohmann::json& target, const AudioGate& record) {
    kAudioGateSchema.write(target, record);
}

void from_json(const nlohmann::json& source, TxAudioUri& record) {
    kTxAudioUriSchema.read(source, record);
}
void to_json(nlohmann::json& target, const TxAudioUri& record) {
    kTxAudioUriSchema.write(target, record);
}

}  // namespace ConfigurationObjects
