// An audio group's audio settings: how it encodes and transmits speech
// (TxAudio, group key "txAudio"), its audio devices and levels (Audio, "audio"),
// the voice gate on its input (AudioGate, "gateIn"), and the audio file a
// transmission may play instead of the microphone (TxAudioUri, "audioUri" of
// the transmit parameters). Read and written only inside their owners.
//
// Every key is optional: a value of the wrong kind gives that member its
// reader default, and no key can make a read fail.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// The codec identifiers of the engine's codec table. 0 chooses no codec;
// values outside the named ones are kept as they are read.
enum CodecType : std::int32_t {
    ctG711ulaw = 1,
    ctG711alaw = 2,
    ctGsm610 = 3,
    ctG729a = 4,
    ctPcm = 5,
    ctAmrNb4750 = 10,
    ctAmrNb5150 = 11,
    ctAmrNb5900 = 12,
    ctAmrNb6700 = 13,
    ctAmrNb7400 = 14,
    ctAmrNb7950 = 15,
    ctAmrNb10200 = 16,
    ctAmrNb12200 = 17,
    ctOpus6000 = 20,
    ctOpus8000 = 21,
    ctOpus10000 = 22,
    ctOpus12000 = 23,
    ctOpus14000 = 24,
    ctOpus16000 = 25,
    ctOpus18000 = 26,
    ctOpus20000 = 27,
    ctOpus22000 = 28,
    ctOpus24000 = 29,
    ctSpxNb2150 = 30,
    ctSpxNb3950 = 31,
    ctSpxNb5950 = 32,
    ctSpxNb8000 = 33,
    ctSpxNb11000 = 34,
    ctSpxNb15000 = 35,
    ctSpxNb18200 = 36,
    ctSpxNb24600 = 37,
    ctMelpe600 = 50,
    ctMelpe1200 = 51,
    ctMelpe2400 = 52,
    ctCvsd = 60,
};

// Type of the RTP header extension; no value is named. An enumeration so that
// a JSON boolean is refused.
enum HeaderExtensionType : std::int32_t {};

// Transmit audio. The constructed (and cleared) encoder is 0, but the reader's
// default is ctOpus8000: a group definition without "txAudio" has no codec,
// while "txAudio": {} chooses Opus at 8 kbit/s.
class TxAudio : public ConfigurationObjectBase {
public:
    // Every member to its constructed value, internalEncoderId included.
    void clear();

    bool enabled = true;
    CodecType encoder{};
    // Codec chosen by name, used when `encoder` names no codec (0, -1, or a
    // number the codec table lacks).
    std::string encoderName;
    // Frame length handed to the encoder, ms.
    std::int32_t framingMs = 60;
    std::int32_t blockCount = 0;
    // Full duplex: a received talker of the same priority neither keeps this
    // node's transmission from beginning nor ends it.
    bool fdx = false;
    // Transmitted RTP carries no header extension.
    bool noHdrExt = false;
    HeaderExtensionType hdrExtType{};
    // Longest transmission, s; 0: no limit of the group's own.
    std::int32_t maxTxSecs = 0;
    // After the initial burst, one packet in this many carries the extension.
    std::int32_t extensionSendInterval = 10;
    // First packets of a transmission carrying the extension (with the
    // transmission's flags: only the start notifications carry the start
    // flag), and packets with the end flag sent when it ends.
    std::int32_t initialHeaderBurst = 5;
    std::int32_t trailingHeaderBurst = 5;
    // Transmission-start notifications sent as a transmission begins (none
    // with noHdrExt).
    std::int32_t startTxNotifications = 5;
    // -1: the codec's own payload type; otherwise this one.
    std::int32_t customRtpPayloadType = -1;
    // Not JSON. Set by the engine core when it creates an audio group: the
    // encoder the RTP payload manager resolved from `encoder` and
    // `encoderName`. Copied with the record.
    std::int32_t internalEncoderId = 0;
    // RTP sequence and timestamp start afresh with each transmission.
    bool resetRtpOnTx = true;
    // Transmitted packets are paced by the group's smoothing timer.
    bool enableSmoothing = true;
    // Discontinuous transmission, handed to the encoder.
    bool dtx = false;
    std::int32_t smoothedHangTimeMs = 0;
};

// The group's audio input and output: device identifiers in the engine's
// audio device registry, hardware identifiers, gains and levels.
class Audio : public ConfigurationObjectBase {
public:
    bool enabled = true;
    std::int32_t inputId = 0;
    std::string inputHardwareId;
    std::int32_t inputGain = 0;
    std::int32_t outputId = 0;
    std::string outputHardwareId;
    std::int32_t outputGain = 0;
    std::int32_t outputLevelLeft = 100;
    std::int32_t outputLevelRight = 100;
    bool outputMuted = false;
};

// Voice gate on the group's audio input.
class AudioGate : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Gate on voice-activity detection.
    bool useVad = false;
    std::uint32_t hangMs = 1500;
    std::uint32_t windowMin = 25;
    std::uint32_t windowMax = 125;
    double coefficient = 1.75;
};

// An audio file played by a transmission instead of the microphone.
class TxAudioUri : public ConfigurationObjectBase {
public:
    // No sample values; the record does not enter documenting mode either.
    void initForDocumenting() override {}

    // Empty: the microphone. The player drops a leading "file://" (any case).
    // A RIFF/WAVE file of 16-bit PCM, or headerless 16-bit PCM at the
    // internal format in a file named .raw or .pcm; any other file fails the
    // transmission.
    std::string uri;
    // Handed to the file's player; negative repeats without end.
    std::int32_t repeatCount = 0;
};

void from_json(const nlohmann::json& source, TxAudio& record);
void to_json(nlohmann::json& target, const TxAudio& record);
void from_json(const nlohmann::json& source, Audio& record);
void to_json(nlohmann::json& target, const Audio& record);
void from_json(const nlohmann::json& source, AudioGate& record);
void to_json(nlohmann::json& target, const AudioGate& record);
void from_json(const nlohmann::json& source, TxAudioUri& record);
void to_json(nlohmann::json& target, const TxAudioUri& record);

}  // namespace ConfigurationObjects
