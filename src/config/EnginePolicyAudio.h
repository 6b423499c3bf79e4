// The engine policy's audio sections: "audio" (EnginePolicyAudio: audio on or
// off, the internal processing format, conditioning of microphones and
// speakers, diagnostic PCM capture, hardware devices to register) and
// "namedAudioDevices" (EnginePolicyNamedAudioDevices). None of these records is
// exchanged as a text of its own, and no member is limited to a range when it
// is read or written: the users of a value clamp it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Acoustic echo canceller mode; no value is named. Carried, not acted upon.
enum AecMode : std::int32_t {};

// Acoustic echo cancellation settings: carried and written back, not acted
// upon.
class Aec : public ConfigurationObjectBase {
public:
    bool enabled = false;
    AecMode mode{};
    // Length of the speaker echo tail, ms.
    std::int32_t speakerTailMs = 60;
    // Comfort noise generation.
    bool cng = true;
};

// Aggressiveness of the voice-activity detector (the libfvad modes). Values
// outside the named ones are kept as they are read.
enum VadMode : std::int32_t {
    vmQuality = 0,
    vmLowBitrate = 1,
    vmAggressive = 2,
    vmVeryAggressive = 3,
};

// Voice-activity detection on every microphone the engine creates.
class Vad : public ConfigurationObjectBase {
public:
    bool enabled = false;
    VadMode mode = vmQuality;
};

// Android audio stream settings, numbered as Android numbers them: carried
// and written back, not acted upon.
class AndroidAudio : public ConfigurationObjectBase {
public:
    std::int32_t api = 0;
    std::int32_t sharingMode = 0;
    // Low latency.
    std::int32_t performanceMode = 12;
    // Voice communication.
    std::int32_t usage = 2;
    // Speech.
    std::int32_t contentType = 1;
    // Voice communication.
    std::int32_t inputPreset = 7;
    std::int32_t sessionId = -9999;
    std::int32_t engineMode = 0;
};

// Automatic gain control of every microphone ("inputAgc") or speaker
// ("outputAgc") the engine creates, at the internal rate and channel count.
class Agc : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // The controller's level range.
    std::int32_t minLevel = 0;
    std::int32_t maxLevel = 255;
    std::int32_t compressionGainDb = 25;
    bool enableLimiter = false;
    // Target level, dB below full scale.
    std::int32_t targetLevelDb = 3;
};

// Noise suppression settings, one record for both directions. The suppressor
// clamps "mix" and "vadGate" to [0, 1]; the record keeps what was read.
class Denoiser : public ConfigurationObjectBase {
public:
    // Share of the suppressed signal in each output sample.
    float mix = 1.0f;
    // Path of a suppression model file; empty: the built-in model.
    std::string model;
    // Above 0: a frame's share is mix x voice probability / vadGate, at most mix.
    float vadGate = 0.0f;
};

// One hardware audio device of the policy's "registry".
class AudioRegistryDevice : public ConfigurationObjectBase {
public:
    // Empty texts, not the default device.
    void clear();
    // "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s,
    // serialNumber=%s, type=%s, extra=%s", at most 2047 bytes.
    std::string toString() const override;

    std::string hardwareId;
    // The default device of its direction.
    bool isDefault = false;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    // Free texts.
    std::string type;
    std::string extra;
};

// Hardware devices the engine registers, per direction, instead of asking
// the operating system (when that direction's list is not empty). A list
// whose JSON value is not an array of devices reads as empty.
class AudioRegistry : public ConfigurationObjectBase {
public:
    std::vector<AudioRegistryDevice> inputs;
    std::vector<AudioRegistryDevice> outputs;
};

class EnginePolicyAudio : public ConfigurationObjectBase {
public:
    // Every member, nested records included, back to its constructed value;
    // both registry lists emptied.
    void clear();

    // False: no audio devices are registered and no microphones or speakers
    // created.
    bool enabled = true;
    // False: no hardware devices are registered.
    bool hardwareEnabled = true;
    // The format every microphone's and speaker's audio is converted to inside
    // the engine, Hz and channels.
    std::int32_t internalRate = 16000;
    std::int32_t internalChannels = 2;
    // The "muted" of a transmission begun with only a priority and flags.
    bool muteTxOnTx = false;
    Aec aec;
    Vad vad;
    AndroidAudio android;
    Agc inputAgc;
    Agc outputAgc;
    bool denoiseInput = false;
    bool denoiseOutput = false;
    Denoiser denoiser;
    // Every microphone (speaker) also writes raw PCM below the data directory,
    // in audio/input (audio/output).
    bool saveInputPcm = false;
    bool saveOutputPcm = false;
    AudioRegistry registry;
};

// One device the engine adds to its audio device registry by name.
class NamedAudioDevice : public ConfigurationObjectBase {
public:
    // Empty texts, not the default device.
    void clear();

    std::string name;
    std::string manufacturer;
    std::string model;
    // The hardware identifier the device is registered with.
    std::string id;
    std::string serialNumber;
    // Free texts.
    std::string type;
    std::string extra;
    bool isDefault = false;
};

// A list whose JSON value is not an array of devices reads as empty.
class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase {
public:
    std::vector<NamedAudioDevice> inputs;
    std::vector<NamedAudioDevice> outputs;
};

void from_json(const nlohmann::json& source, Aec& record);
void to_json(nlohmann::json& target, const Aec& record);
void from_json(const nlohmann::json& source, Vad& record);
void to_json(nlohmann::json& target, const Vad& record);
void from_json(const nlohmann::json& source, AndroidAudio& record);
void to_json(nlohmann::json& target, const AndroidAudio& record);
void from_json(const nlohmann::json& source, Agc& record);
void to_json(nlohmann::json& target, const Agc& record);
void from_json(const nlohmann::json& source, Denoiser& record);
void to_json(nlohmann::json& target, const Denoiser& record);
void from_json(const nlohmann::json& source, AudioRegistryDevice& record);
void to_json(nlohmann::json& target, const AudioRegistryDevice& record);
void from_json(const nlohmann::json& source, AudioRegistry& record);
void to_json(nlohmann::json& target, const AudioRegistry& record);
void from_json(const nlohmann::json& source, EnginePolicyAudio& record);
void to_json(nlohmann::json& target, const EnginePolicyAudio& record);
void from_json(const nlohmann::json& source, NamedAudioDevice& record);
void to_json(nlohmann::json& target, const NamedAudioDevice& record);
void from_json(const nlohmann::json& source, EnginePolicyNamedAudioDevices& record);
void to_json(nlohmann::json& target, const EnginePolicyNamedAudioDevices& record);

}  // namespace ConfigurationObjects
