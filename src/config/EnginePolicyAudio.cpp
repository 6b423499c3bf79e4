/*
 * Each audio record of the policy has one constant table here that ties its JSON keys to its
 * members and their defaults. The from_json and to_json overloads and the catalogue description
 * all work from that table, so a member without an entry is neither read, written nor described. A
 * container such as the audio section holds other records, which have tables and overloads of
 * their own. The defaults stand both here and in the header's member initialisers, which the clear
 * methods go back to. The two must stay equal, or a cleared record would differ from one read from
 * an empty object.
 */
#include "config/EnginePolicyAudio.h"

#include <cstdio>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using RegistryDevice = AudioRegistryDevice;
using NamedDevice = NamedAudioDevice;
using NamedDevices = EnginePolicyNamedAudioDevices;

// clang-format off
constexpr auto kAecSchema = recordSchema<Aec>(
    optionalField("enabled", &Aec::enabled, false),
    optionalField("mode", &Aec::mode)
        .means("Carried."),
    optionalField("speakerTailMs", &Aec::speakerTailMs, 60)
        .means("Length of the speaker echo tail, ms."),
    optionalField("cng", &Aec::cng, true)
        .means("Comfort noise generation."));

// The mode is kept as a number, without a check against the four named values: a text with 7
// leaves 7 in the record, and the code that uses the mode has to cope with it.
constexpr auto kVadSchema = recordSchema<Vad>(
    optionalField("enabled", &Vad::enabled, false),
    optionalField("mode", &Vad::mode, vmQuality)
        .means("0 quality, 1 low bitrate, 2 aggressive, 3 very aggressive."));

// The numbers are Android's own constants, so a default may change only to another value that
// Android defines for the same setting.
constexpr auto kAndroidSchema = recordSchema<AndroidAudio>(
    optionalField("api", &AndroidAudio::api, 0),
    optionalField("sharingMode", &AndroidAudio::sharingMode, 0),
    optionalField("performanceMode", &AndroidAudio::performanceMode, 12)
        .means("Low latency."),
    optionalField("usage", &AndroidAudio::usage, 2)
        .means("Voice communication."),
    optionalField("contentType", &AndroidAudio::contentType, 1)
        .means("Speech."),
    optionalField("inputPreset", &AndroidAudio::inputPreset, 7)
        .means("Voice communication."),
    optionalField("sessionId", &AndroidAudio::sessionId, -9999),
    optionalField("engineMode", &AndroidAudio::engineMode, 0));

// One table serves both directions, so microphones and speakers start from the same defaults. The
// target counts downwards from full scale: 3 means a level of -3 dB, and a larger number gives a
// quieter target.
constexpr auto kAgcSchema = recordSchema<Agc>(
    optionalField("enabled", &Agc::enabled, false),
    optionalField("minLevel", &Agc::minLevel, 0)
        .means("The controller's level range."),
    optionalField("maxLevel", &Agc::maxLevel, 255),
    optionalField("compressionGainDb", &Agc::compressionGainDb, 25),
    optionalField("enableLimiter", &Agc::enableLimiter, false),
    optionalField("targetLevelDb", &Agc::targetLevelDb, 3)
        .means("Target level, dB below full scale."));

// With mix 0.8 and vadGate 0.5, a frame with voice probability 0.25 gets a share of 0.8 x 0.25 /
// 0.5 = 0.4; at probability 0.75 the result would be 1.2, so the cap keeps it at 0.8. The default
// gate of 0 turns this weighting off, which leaves the share at mix.
constexpr auto kDenoiserSchema = recordSchema<Denoiser>(
    optionalField("mix", &Denoiser::mix, 1.0f)
        .means("Share of the suppressed signal in each output sample."),
    optionalField("model", &Denoiser::model)
        .means("Path of a suppression model file; empty: the built-in model."),
    optionalField("vadGate", &Denoiser::vadGate, 0.0f)
        .means("Above 0: a frame's share is mix x voice probability / vadGate, at most mix."));

// The record doesn't say whether the device is an input or an output; only the list that holds it
// does. The default flag therefore counts within that list.
constexpr auto kRegistryDeviceSchema = recordSchema<RegistryDevice>(
    optionalField("hardwareId", &RegistryDevice::hardwareId),
    optionalField("isDefault", &RegistryDevice::isDefault, false)
        .means("The default device of its direction."),
    ifPresentField("name", &RegistryDevice::name),
    ifPresentField("manufacturer", &RegistryDevice::manufacturer),
    ifPresentField("model", &RegistryDevice::model),
    ifPresentField("serialNumber", &RegistryDevice::serialNumber),
    ifPresentField("type", &RegistryDevice::type)
        .means("Free texts."),
    ifPresentField("extra", &RegistryDevice::extra));

// The two lists stand alone: filling only the inputs replaces the operating system's answer for
// inputs, while outputs are still asked for.
constexpr auto kRegistrySchema = recordSchema<AudioRegistry>(
    ifPresentField("inputs", &AudioRegistry::inputs),
    ifPresentField("outputs", &AudioRegistry::outputs));

// The internal format applies to both directions at once: the defaults give 16000 x 2 = 32000
// samples a second for each microphone or speaker. Gain control has a record per direction, but
// noise suppression has two switches and a single shared record, so a change to its mix affects
// input and output alike.
constexpr auto kEnginePolicyAudioSchema = recordSchema<EnginePolicyAudio>(
    optionalField("enabled", &EnginePolicyAudio::enabled, true)
        .means("False: no audio devices are registered and no microphones or speakers created."),
    optionalField("hardwareEnabled", &EnginePolicyAudio::hardwareEnabled, true)
        .means("False: no hardware devices are registered."),
    optionalField("internalRate", &EnginePolicyAudio::internalRate, 16000)
        .means("The format every microphone's and speaker's audio is converted to inside the engine, "
               "Hz and channels."),
    optionalField("internalChannels", &EnginePolicyAudio::internalChannels, 2),
    optionalField("muteTxOnTx", &EnginePolicyAudio::muteTxOnTx, false)
        .means("The \"muted\" of a transmission begun with only a priority and flags."),
    ifPresentField("aec", &EnginePolicyAudio::aec),
    ifPresentField("vad", &EnginePolicyAudio::vad),
    ifPresentField("android", &EnginePolicyAudio::android),
    ifPresentField("inputAgc", &EnginePolicyAudio::inputAgc),
    ifPresentField("outputAgc", &EnginePolicyAudio::outputAgc),
    optionalField("denoiseInput", &EnginePolicyAudio::denoiseInput, false),
    optionalField("denoiseOutput", &EnginePolicyAudio::denoiseOutput, false),
    ifPresentField("denoiser", &EnginePolicyAudio::denoiser),
    optionalField("saveInputPcm", &EnginePolicyAudio::saveInputPcm, false)
        .means("Every microphone (speaker) also writes raw PCM below the data directory, in "
               "audio/input (audio/output)."),
    optionalField("saveOutputPcm", &EnginePolicyAudio::saveOutputPcm, false),
    ifPresentField("registry", &EnginePolicyAudio::registry));

// The hardware identifier has the key "id" here but "hardwareId" in the registry's devices. An
// entry copied from one section to the other needs that key renamed, or its identifier stays
// empty.
constexpr auto kNamedDeviceSchema = recordSchema<NamedDevice>(
    optionalField("name", &NamedDevice::name),
    optionalField("manufacturer", &NamedDevice::manufacturer),
    optionalField("model", &NamedDevice::model),
    optionalField("id", &NamedDevice::id)
        .means("The hardware identifier the device is registered with."),
    optionalField("serialNumber", &NamedDevice::serialNumber),
    optionalField("type", &NamedDevice::type)
        .means("Free texts."),
    optionalField("extra", &NamedDevice::extra),
    optionalField("isDefault", &NamedDevice::isDefault, false));

// Uses the same two keys as the registry, but the elements are of another type with a table of its
// own, so a new device key has to be added to each table separately.
constexpr auto kNamedDevicesSchema = recordSchema<NamedDevices>(
    ifPresentField("inputs", &NamedDevices::inputs),
    ifPresentField("outputs", &NamedDevices::outputs));
// clang-format on

}  // namespace

void AudioRegistryDevice::clear() {
    resetToConstructed(*this);
}

// Builds the line in a fixed buffer, so device texts of any length need no size calculation first.
// The arguments must stay in the order of the format's placeholders, and the flag is passed as 1
// or 0 to match its %d.
std::string AudioRegistryDevice::toString() const {
    char text[2048];
    const int length = std::snprintf(
        text, sizeof(text),
        "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, serialNumber=%s, type=%s, extra=%s",
        hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(), serialNumber.c_str(),
        type.c_str(), extra.c_str());
    // The length is what the whole text would have needed, not what was stored: 3000 still leaves
    // the first 2047 bytes and a terminator in the buffer, so a long text comes back cut short.
    // Only a negative length, a formatting error, gives an empty string, because the buffer's
    // content can't be relied on then.
    return length < 0 ? std::string() : std::string(text);
}

// Goes back to the header's initialisers, not to the table's defaults, and takes the nested
// records with it.
void EnginePolicyAudio::clear() {
    resetToConstructed(*this);
}

void NamedAudioDevice::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, Aec& record) {
    kAecSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Aec& record) {
    kAecSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Vad& record) {
    kVadSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Vad& record) {
    kVadSchema.write(target, record);
}

void from_json(const nlohmann::json& source, AndroidAudio& record) {
    kAndroidSchema.read(source, record);
}
void to_json(nlohmann::json& target, const AndroidAudio& record) {
    kAndroidSchema.write(target, record);
}

// Called for "inputAgc" and "outputAgc" alike, so a rule added here would apply to both
// directions.
void from_json(const nlohmann::json& source, Agc& record) {
    kAgcSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Agc& record) {
    kAgcSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Denoiser& record) {
    kDenoiserSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Denoiser& record) {
    kDenoiserSchema.write(target, record);
}

// nlohmann::json finds these overloads by argument-dependent lookup, also for the elements of a
// vector, so they have to stay in the namespace of the record types.
void from_json(const nlohmann::json& source, AudioRegistryDevice& record) {
    kRegistryDeviceSchema.read(source, record);
}
void to_json(nlohmann::json& target, const AudioRegistryDevice& record) {
    kRegistryDeviceSchema.write(target, record);
}

void from_json(const nlohmann::json& source, AudioRegistry& record) {
    kRegistrySchema.read(source, record);
}
void to_json(nlohmann::json& target, const AudioRegistry& record) {
    kRegistrySchema.write(target, record);
}

// Nothing is checked across members here: a rate or channel count passes through as the table
// reads it, and its users must be ready for odd values.
void from_json(const nlohmann::json& source, EnginePolicyAudio& record) {
    kEnginePolicyAudioSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicyAudio& record) {
    kEnginePolicyAudioSchema.write(target, record);
}

void from_json(const nlohmann::json& source, NamedAudioDevice& record) {
    kNamedDeviceSchema.read(source, record);
}
void to_json(nlohmann::json& target, const NamedAudioDevice& record) {
    kNamedDeviceSchema.write(target, record);
}

void from_json(const nlohmann::json& source, EnginePolicyNamedAudioDevices& record) {
    kNamedDevicesSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicyNamedAudioDevices& record) {
    kNamedDevicesSchema.write(target, record);
}

// Goes through the tables in the reverse of their order above, so a container comes before the
// records it holds. The record names are plain strings that the compiler doesn't compare with the
// classes, so renaming a class means changing its string here too.
void describeEnginePolicyAudioRecords(RecordCatalog& catalog) {
    kNamedDevicesSchema.describeTo(catalog, "EnginePolicyNamedAudioDevices",
                                   "Devices the engine adds to its audio device registry by name.");
    kNamedDeviceSchema.describeTo(catalog, "NamedAudioDevice",
                                  "One device the engine adds to its audio device registry by name.");
    kEnginePolicyAudioSchema.describeTo(
        catalog, "EnginePolicyAudio",
        "Audio (policy key \"audio\"): devices, the internal format and the processing of every microphone "
        "and speaker.");
    kRegistrySchema.describeTo(catalog, "AudioRegistry",
                               "Hardware devices the engine registers, per direction, instead of asking the "
                               "operating system (when that direction's list is not empty). A list whose JSON value "
                               "is not an array of devices reads as empty.");
    kRegistryDeviceSchema.describeTo(catalog, "AudioRegistryDevice",
                                     "One hardware audio device of the policy's \"registry\".");
    kDenoiserSchema.describeTo(catalog, "Denoiser",
        "Noise suppression, one setting for both directions; \"mix\" and \"vadGate\" are used within 0 to 1.");
    kAgcSchema.describeTo(catalog, "Agc",
                          "Automatic gain control of every microphone (\"inputAgc\") or speaker (\"outputAgc\") "
                          "the engine creates, at the internal rate and channel count.");
    kAndroidSchema.describeTo(catalog, "AndroidAudio",
                              "Android audio stream settings, numbered as Android numbers them: carried and "
                              "written back, not acted upon.");
    kVadSchema.describeTo(catalog, "Vad", "Voice-activity detection on every microphone the engine creates.");
    kAecSchema.describeTo(catalog, "Aec",
                          "Acoustic echo cancellation settings: carried and written back, not acted upon.");
}

}  // namespace ConfigurationObjects
