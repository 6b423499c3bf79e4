// One audio device (microphone or speaker): registered by the host, kept in
// the engine's audio device registry, carried by every audio object; and the
// list of them the engine reports to the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Values other than the named ones are kept as read; registration refuses
// them.
enum AudioDeviceDirection : std::int32_t {
    // Not filled in.
    adNone = 0,
    // Captures: a microphone.
    adInput = 1,
    // Plays: a speaker.
    adOutput = 2,
};

class AudioDeviceDescriptor : public ConfigurationObjectBase {
public:
    // Numbers 0, booleans false, texts empty.
    void clear();
    // Reads `text` after clear(). False for a null, empty or unparsable text.
    bool deserialize(const char* text);

    // "deviceId=%d, samplingRate=%d, ..., present=%d, extra=%s" with booleans as
    // 0 or 1, cut after 2047 bytes. For log lines.
    std::string toString() const override;

    // Assigned by the registry on registration, whatever the text held.
    std::int32_t deviceId = 0;
    // A host-registered device gives 8000 or 16000.
    std::int32_t samplingRate = 0;
    // A host-registered device gives 1 or 2.
    std::int32_t channels = 0;
    AudioDeviceDirection direction = adNone;
    std::int32_t boostPercentage = 0;
    // An application-defined device: the host supplies its audio. Set by the
    // engine on every host-registered device; only those can be unregistered.
    bool isAdad = false;
    std::string name;
    std::string manufacturer;
    std::string model;
    // The platform's identifier of the device.
    std::string hardwareId;
    std::string serialNumber;
    // The platform's default device of its direction.
    bool isDefault = false;
    // Free text.
    std::string type;
    // Free text.
    std::string extra;
    bool isPresent = false;
};

// The engine's audio devices, in ascending order of deviceId. Written only.
class ListOfAudioDeviceDescriptor : public ConfigurationObjectBase {
public:
    // Compact text (indent -1) or multi-line; "{}" when writing fails.
    std::string serialize(int indent) const;

    std::vector<AudioDeviceDescriptor> list;
};

void from_json(const nlohmann::json& source, AudioDeviceDescriptor& record);
void to_json(nlohmann::json& target, const AudioDeviceDescriptor& record);
void to_json(nlohmann::json& target, const ListOfAudioDeviceDescriptor& record);

}  // namespace ConfigurationObjects
