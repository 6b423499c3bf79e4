// The engine's audio devices: the devices the platform lists (or the policy's
// "registry" names instead), the policy's named devices, the built-in null
// speaker, and the devices the host registers and implements itself
// ("application-defined", reached through their device-control function).
// Each is filed under a 16-bit device id from one counter shared by every
// kind, which never goes back and skips 0 and ids in use.
//
// Threads: registration and removal come from host threads, refreshes from
// "engineMainQ" and policy set-up, look-ups and the list from
// "engineMainQ"; one recursive lock guards the map and the counter. Log tag
// "Engine".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/AudioDeviceControlFunction.h"
#include "config/AudioDeviceDescriptor.h"
#include "config/EnginePolicyAudio.h"
#include "foundation/ReferenceCountedObject.h"

// One device: its descriptor (deviceId set to the assigned id) and, for a
// device the host implements, its device-control function.
class RegistryAudioDevice : public ReferenceCountedObject {
public:
    ConfigurationObjects::AudioDeviceDescriptor descriptor;
    AudioDeviceControlFunction deviceControl = nullptr;
};

class AudioDeviceRegistry {
public:
    // The null speaker's name and hardware id.
    static constexpr const char* kNullSpeakerId = "76964560-4910-4523-9F06-0CA9ADCB7490";
    // Its manufacturer text.
    static constexpr const char* kNullSpeakerManufacturer = "Ondrix";

    AudioDeviceRegistry() = default;
    // Releases every entry.
    ~AudioDeviceRegistry();
    AudioDeviceRegistry(const AudioDeviceRegistry&) = delete;
    AudioDeviceRegistry& operator=(const AudioDeviceRegistry&) = delete;

    // Files a device the host implements, described by AudioDeviceDescriptor
    // JSON (any id in it is ignored): the new id, or -2 with an error line
    // for a text that does not parse, a rate other than 8000 and 16000,
    // channels other than 1 and 2, a direction other than 1 and 2, a null
    // control function, or no free id.
    std::int32_t add(const char* descriptorJson, AudioDeviceControlFunction deviceControl);
    // Removes a host-implemented device; another device stays, with an error
    // line; an unknown id is ignored. 0.
    std::int32_t remove(std::uint16_t deviceId);

    // Records the devices to be filed: (direction, the record's texts).
    struct Record {
        std::int32_t direction = 0;
        ConfigurationObjects::AudioRegistryDevice device;
    };
    // Empties the registry first when `clear` is set; then marks every entry
    // absent and merges `records`: an entry of the same direction and the
    // same texts (name, manufacturer, model, hardware id, serial number,
    // type, extra) is marked present; any other record is filed under a new
    // id at the internal format.
    void merge(const std::vector<Record>& records, bool clear, std::int32_t internalRate,
               std::int32_t internalChannels);
    // Releases every entry.
    void clear();

    // The device a microphone (direction 1) or speaker (direction 2) is made
    // for: the requested id when it is a device of that direction, else the
    // first default device of that direction, with the lines of `operation`
    // ("createAudioInput" or "createAudioOutput") naming `owner`. A
    // reference for the caller, or null.
    RegistryAudioDevice* resolve(std::int32_t requestedId, std::int32_t direction, const char* operation,
                                 const void* owner);
    // Whether resolve would find a device now; no lines.
    bool canResolve(std::int32_t requestedId, std::int32_t direction) const;

    // The id of the first device (in id order) of `direction` whose hardware
    // id equals `hardwareId`, or -1.
    std::int32_t findByHardwareId(const std::string& hardwareId, std::int32_t direction) const;

    // The ListOfAudioDeviceDescriptor JSON of every device in id order,
    // compact.
    std::string listJson() const;
    std::size_t size() const;

private:
    // The next free id (never 0), or -1. Caller holds mutex_.
    std::int32_t nextIdLocked();

    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_; one reference per entry.
    std::map<std::uint16_t, RegistryAudioDevice*> devices_;
    std::int32_t counter_ = 0;
};
