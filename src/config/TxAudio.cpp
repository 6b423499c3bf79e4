/*
 * Maps the audio records of a group and of a transmission to and from JSON. Each record has one
 * constexpr table that ties a key to a member, a reader default where one is stated, and a text
 * for the documentation. The same table serves three uses: from_json reads through it, to_json
 * writes through it, and describeTxAudioRecords hands it to the catalog, so a key added to a table
 * reaches all three. A member without an entry, such as internalEncoderId, has no JSON key. No
 * entry is a required field, so a missing key falls back instead of failing the read.
 */
#include "config/TxAudio.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kTxAudioSchema = recordSchema<TxAudio>(
    optionalField("enabled", &TxAudio::enabled, true)
        .means("false: the group only listens; it refuses every speech transmission, from the microphone or "
               "a file (status -8). Its blobs and RTP payloads still go out. Read at creation: "
               "ondrixReconfigureGroup does not change it."),
    optionalField("encoder", &TxAudio::encoder, ctOpus8000)
        .means("The codec type number of the codec table in docs/host-guide.md (for example 21 Opus 8 "
               "kbit/s, 1 G.711 mu-law)."),
    optionalField("encoderName", &TxAudio::encoderName)
        .means("The codec by name (for example \"ctG711ulaw\"), read only when \"encoder\" names no codec: give "
               "\"encoder\": 0 with it (without \"encoder\" the codec is 21)."),
    optionalField("framingMs", &TxAudio::framingMs, 60)
        .means("Audio per packet, ms; a codec that does not take it uses a framing of its own (see the "
               "codec table)."),
    optionalField("blockCount", &TxAudio::blockCount, 0)
        .means("Handed to the encoder with the framing."),
    optionalField("fdx", &TxAudio::fdx, false)
        .means("Full duplex: a received talker of the same priority neither keeps this node from "
               "transmitting nor ends its transmission."),
    optionalField("noHdrExt", &TxAudio::noHdrExt, false)
        .means("Transmitted RTP carries no header extension, so no subchannel tag: receivers take the group's "
               "transmissions as untagged."),
    optionalField("maxTxSecs", &TxAudio::maxTxSecs, 0)
        .means("Longest transmission, s; 0: no limit of the group's own."),
    optionalField("extensionSendInterval", &TxAudio::extensionSendInterval, 10)
        .means("After the initial burst, one packet in this many carries the extension."),
    optionalField("initialHeaderBurst", &TxAudio::initialHeaderBurst, 5)
        .means("First packets of a transmission that carry the header extension, with the transmission's "
               "flags (only the transmission-start notifications carry the start flag). Audio carries the "
               "extension only for a transmission with an alias, includeNodeId, a subchannelTag or a txId; with "
               "a subchannelTag every packet carries it, and only receivers whose receive tag equals it hear the "
               "transmission (AdvancedTxParams)."),
    optionalField("trailingHeaderBurst", &TxAudio::trailingHeaderBurst, 5)
        .means("Packets with the end flag sent when a transmission ends."),
    optionalField("startTxNotifications", &TxAudio::startTxNotifications, 5)
        .means("Transmission-start notifications sent as a transmission begins (none with noHdrExt)."),
    optionalField("customRtpPayloadType", &TxAudio::customRtpPayloadType, -1)
        .means("-1: the codec's own payload type; otherwise this one."),
    optionalField("resetRtpOnTx", &TxAudio::resetRtpOnTx, true)
        .means("RTP sequence and timestamp start afresh with each transmission."),
    optionalField("enableSmoothing", &TxAudio::enableSmoothing, true)
        .means("Transmitted packets are paced by the group's smoothing timer."),
    optionalField("dtx", &TxAudio::dtx, false)
        .means("Discontinuous transmission, handed to the encoder."),
    optionalField("smoothedHangTimeMs", &TxAudio::smoothedHangTimeMs, 0)
        .means("Handed to the group's smoothing timer, ms."),
    optionalField("hdrExtType", &TxAudio::hdrExtType)
        .means("Type of the RTP header extension."));

// Device ids and levels use different neutral values. Id 0 opens the default device and only -1
// means none, so "audio": {} selects the default microphone and speaker. outputGain is a
// percentage added to the level, with 0 changing nothing and 50 giving one and a half times the
// level, while outputLevelLeft and outputLevelRight are the percentage itself and start at 100.
constexpr auto kAudioSchema = recordSchema<Audio>(
    optionalField("enabled", &Audio::enabled, true)
        .means("false: the group neither captures nor plays audio."),
    optionalField("inputId", &Audio::inputId, 0)
        .means("The microphone: 0 the default input, -1 none (a group that only listens, or transmits "
               "files), otherwise a device id from ondrixGetAudioDevices or ondrixAudioDeviceRegister."),
    optionalField("inputHardwareId", &Audio::inputHardwareId)
        .means("The microphone's hardware id; carried."),
    optionalField("inputGain", &Audio::inputGain, 0)
        .means("Gain of the microphone."),
    optionalField("outputId", &Audio::outputId, 0)
        .means("The speaker: 0 the default output, -1 none, otherwise a device id from "
               "ondrixGetAudioDevices or ondrixAudioDeviceRegister."),
    optionalField("outputHardwareId", &Audio::outputHardwareId)
        .means("The speaker's hardware id; carried."),
    optionalField("outputGain", &Audio::outputGain, 0)
        .means("Percent added to the level of what the group plays (100 doubles it, -100 silences it). Read "
               "at creation only."),
    optionalField("outputLevelLeft", &Audio::outputLevelLeft, 100)
        .means("Volume of the left channel, percent. Read at creation; later ondrixSetGroupRxVolume sets it."),
    optionalField("outputLevelRight", &Audio::outputLevelRight, 100)
        .means("Volume of the right channel, percent. Read at creation; later ondrixSetGroupRxVolume sets it."),
    optionalField("outputMuted", &Audio::outputMuted, false)
        .means("The group's received audio is muted. Read at creation; later ondrixMuteGroupRx and "
               "ondrixUnmuteGroupRx set it."));

// The defaults repeat the member initializers in the header, so a gate read from {} equals a
// constructed one; change both places together. The u suffix gives the three time and window
// defaults the unsigned type of their members. With "enabled" false by default, a "gateIn" that
// only sets "useVad" leaves the gate off.
constexpr auto kAudioGateSchema = recordSchema<AudioGate>(
    optionalField("enabled", &AudioGate::enabled, false)
        .means("Gate the microphone: only audio above the gate is sent."),
    optionalField("useVad", &AudioGate::useVad, false)
        .means("Gate on voice-activity detection."),
    optionalField("hangMs", &AudioGate::hangMs, 1500u)
        .means("How long the gate stays open, ms."),
    optionalField("windowMin", &AudioGate::windowMin, 25u)
        .means("Handed to the gate."),
    optionalField("windowMax", &AudioGate::windowMax, 125u)
        .means("Handed to the gate."),
    optionalField("coefficient", &AudioGate::coefficient, 1.75)
        .means("Handed to the gate."));

// Unlike the other three tables, this one belongs to the parameters of a single transmission, not
// to the group definition. An empty uri is a meaningful value, since it selects the microphone; a
// repeatCount given without a uri therefore names no file to repeat.
constexpr auto kTxAudioUriSchema = recordSchema<TxAudioUri>(
    optionalField("uri", &TxAudioUri::uri)
        .means("Empty: the microphone. The player drops a leading \"file://\" (any case). A RIFF/WAVE file "
               "of 16-bit PCM, or headerless 16-bit PCM at the internal format in a file named .raw or .pcm; "
               "any other file fails the transmission."),
    optionalField("repeatCount", &TxAudioUri::repeatCount, 0)
        .means("Handed to the file's player; negative repeats without end."));
// clang-format on

}  // namespace

// Restores the values of the header's member initializers, not the reader defaults of the table,
// and the two differ for the encoder. After clear() encoder is 0, so an encoderName set in code
// takes effect; after reading {} it is 21, and the name is ignored.
void TxAudio::clear() {
    resetToConstructed(*this);
}

// nlohmann::json finds this overload and its siblings by argument-dependent lookup, so they must
// stay in the namespace of the records and keep this signature.
void from_json(const nlohmann::json& source, TxAudio& record) {
    kTxAudioSchema.read(source, record);
}
// The text carries encoder and encoderName but not internalEncoderId, so whoever reads it back has
// to resolve the codec again before using that member.
void to_json(nlohmann::json& target, const TxAudio& record) {
    kTxAudioSchema.write(target, record);
}

// Every default stated in the table matches the member's initializer, so {} leaves those members
// as in a constructed Audio. A default changed on one side only would make a group without "audio"
// behave differently from one with an empty "audio".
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

// Adds the four records to the catalog under names given as plain strings. They are not derived
// from the C++ types, so renaming a class does not rename its entry, and a new record needs a
// describeTo call of its own here.
void describeTxAudioRecords(RecordCatalog& catalog) {
    kTxAudioUriSchema.describeTo(
        catalog, "TxAudioUri",
        "An audio file a transmission plays instead of the microphone (\"audioUri\" of the transmit "
        "parameters).");
    kAudioGateSchema.describeTo(catalog, "AudioGate", "A voice gate on the group's microphone (group key \"gateIn\").");
    // The limit "0 or more" means that reconfiguring can move a group to another device or back to
    // the default one, but cannot take a device away with -1; that has to be chosen at creation.
    kAudioSchema.describeTo(catalog, "Audio",
                            "The group's audio devices and levels (group key \"audio\"). ondrixReconfigureGroup "
                            "changes only \"inputId\" and \"outputId\" (0 or more); the levels and the mute "
                            "change live through the functions each key names, and per talker through "
                            "ondrixSetGroupRules (its \"rxAudio\" rules: see the header and docs/host-guide.md).");
    kTxAudioSchema.describeTo(
        catalog, "TxAudio",
        "How an audio group encodes and sends speech (group key \"txAudio\"). Every key is optional.");
}

}  // namespace ConfigurationObjects
