/*
 * Keeps reference-counted audio devices in a map ordered by id and picks one when an input or
 * output is to be created. Entries arrive by two routes: add files a device with a control
 * function after checking its JSON, and merge files or re-marks devices from a list of records.
 * The isAdad flag tells the two apart, and remove takes out only the first kind. The map owns one
 * reference per entry and resolve hands out another, so a device in use outlives its removal from
 * the map. Both routes draw their ids from nextIdLocked, which needs the lock held until the entry
 * is stored.
 */
#include "engine/AudioDeviceRegistry.h"

#include <algorithm>

#include "engine/EngineTag.h"
#include "foundation/Logger.h"

namespace {

// Decides whether a record names a device already filed. The id, format and flags are not
// compared, so a change in one of those does not make a new device, while a change in any text
// does. Direction is checked by the caller.
bool sameTexts(const ConfigurationObjects::AudioDeviceDescriptor& entry,
               const ConfigurationObjects::AudioRegistryDevice& record) {
    return entry.name == record.name && entry.manufacturer == record.manufacturer && entry.model == record.model &&
           entry.hardwareId == record.hardwareId && entry.serialNumber == record.serialNumber &&
           entry.type == record.type && entry.extra == record.extra;
}

}  // namespace

AudioDeviceRegistry::~AudioDeviceRegistry() {
    clear();
}

void AudioDeviceRegistry::clear() {
    std::map<std::uint16_t, RegistryAudioDevice*> released;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The swap empties the map under the lock and leaves the releases for after it, so a
        // device destroyed by its last release is no longer reachable through the map. The counter
        // is not reset, so ids continue from where they were.
        released.swap(devices_);
    }
    for (auto& [id, device] : released) {
        device->release();
    }
}

std::int32_t AudioDeviceRegistry::nextIdLocked() {
    // At most one pass over the whole id space: a full registry ends.
    for (std::uint32_t attempt = 0; attempt <= 0x10000u; ++attempt) {
        if (++counter_ <= 0) {
            counter_ = 1;
        }
        // Only the low 16 bits become the id, while the counter itself runs on beyond them. After
        // 65535 the counter is 65536, whose low bits are 0 and are skipped; 65537 then gives id 1
        // if that is free.
        const auto candidate = static_cast<std::uint16_t>(counter_ & 0xffff);
        if (candidate != 0 && devices_.count(candidate) == 0) {
            return candidate;
        }
    }
    return -1;
}

std::int32_t AudioDeviceRegistry::add(const char* descriptorJson, AudioDeviceControlFunction deviceControl) {
    auto* device = new RegistryAudioDevice;
    // This reference becomes the map's when the device is filed. On each refusal path the lambda
    // below gives it back instead, so a refused device is not leaked.
    device->addRef();
    auto refuse = [device](const char* line) {
        device->release();
        LOGE(kEngineTag, "%s", line);
        return -2;
    };
    auto& descriptor = device->descriptor;
    if (!descriptor.deserialize(descriptorJson)) {
        return refuse("cannot parse audio device descriptor JSON configuration");
    }
    if (descriptor.samplingRate != 8000 && descriptor.samplingRate != 16000) {
        return refuse("audio device descriptor has an invalid sampling rate");
    }
    if (descriptor.channels != 1 && descriptor.channels != 2) {
        return refuse("audio device descriptor has an invalid channel count");
    }
    if (descriptor.direction != ConfigurationObjects::adInput && descriptor.direction != ConfigurationObjects::adOutput) {
        return refuse("audio device descriptor has an invalid direction");
    }
    // Every instance of the device would be created and driven through it.
    if (deviceControl == nullptr) {
        return refuse("cannot register an audio device without a device-control function");
    }
    std::int32_t id = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Choosing the id and storing the entry share one lock, otherwise two threads could be
        // given the same free id.
        id = nextIdLocked();
        if (id > 0) {
            // Overwrites whatever the JSON said about these two fields. They are set before the
            // device enters the map, so no look-up sees it half filled.
            descriptor.deviceId = id;
            descriptor.isAdad = true;
            device->deviceControl = deviceControl;
            devices_[static_cast<std::uint16_t>(id)] = device;
        }
    }
    if (id < 0) {
        return refuse("no free audio device id");
    }
    // Uses the local id and not the device, which another thread may already have removed once the
    // lock was released.
    LOGD(kEngineTag, "audioDeviceRegister returning an id of %d", id);
    return id;
}

std::int32_t AudioDeviceRegistry::remove(std::uint16_t deviceId) {
    RegistryAudioDevice* device = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto it = devices_.find(deviceId);
        if (it == devices_.end()) {
            return 0;
        }
        // Entries filed by merge have isAdad false and stay. The return value is 0 on every path,
        // so the caller cannot tell a removal from a refusal.
        if (!it->second->descriptor.isAdad) {
            LOGE(kEngineTag, "audioDeviceUnregister attempted to unregister a non-adad device %d",
                 static_cast<int>(deviceId));
            return 0;
        }
        device = it->second;
        devices_.erase(it);
    }
    // Drops the map's reference outside the lock. A caller that got the device from resolve still
    // holds its own, so the object lives on until that is released too.
    device->release();
    return 0;
}

void AudioDeviceRegistry::merge(const std::vector<Record>& records, bool clearFirst, std::int32_t internalRate,
                                std::int32_t internalChannels) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (clearFirst) {
        // clear locks mutex_ again on this thread, which works because the mutex is recursive.
        clear();
    }
    for (auto& [id, device] : devices_) {
        // Everything starts as absent and matching records set the flag again. An entry without a
        // matching record keeps its id and its place in the map.
        device->descriptor.isPresent = false;
    }
    for (const Record& record : records) {
        RegistryAudioDevice* match = nullptr;
        // The search also covers entries filed earlier in this same call, so two identical records
        // end up as one device with one id.
        for (auto& [id, device] : devices_) {
            if (device->descriptor.direction == record.direction && sameTexts(device->descriptor, record.device)) {
                match = device;
                break;
            }
        }
        if (match != nullptr) {
            match->descriptor.isPresent = true;
            continue;
        }
        const std::int32_t id = nextIdLocked();
        if (id < 0) {
            LOGE(kEngineTag, "no free audio device id");
            // Ends the whole merge: devices filed so far stay, and the remaining records are not
            // looked at.
            return;
        }
        auto* device = new RegistryAudioDevice;
        device->addRef();
        auto& descriptor = device->descriptor;
        descriptor.deviceId = id;
        descriptor.direction = static_cast<ConfigurationObjects::AudioDeviceDirection>(record.direction);
        descriptor.name = record.device.name;
        descriptor.manufacturer = record.device.manufacturer;
        descriptor.model = record.device.model;
        descriptor.hardwareId = record.device.hardwareId;
        descriptor.serialNumber = record.device.serialNumber;
        descriptor.type = record.device.type;
        descriptor.extra = record.device.extra;
        descriptor.isDefault = record.device.isDefault;
        descriptor.isPresent = true;
        // A record brings no format of its own into the entry; the rate and channel count are the
        // ones passed by the caller.
        descriptor.channels = internalChannels;
        descriptor.samplingRate = internalRate;
        descriptor.isAdad = false;
        devices_[static_cast<std::uint16_t>(id)] = device;
    }
}

std::int32_t AudioDeviceRegistry::findByHardwareId(const std::string& hardwareId, std::int32_t direction) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& [id, device] : devices_) {
        if (device->descriptor.direction == direction && device->descriptor.hardwareId == hardwareId) {
            return id;
        }
    }
    return -1;
}

bool AudioDeviceRegistry::canResolve(std::int32_t requestedId, std::int32_t direction) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The range is checked before the cast, since 65537 would otherwise be cut to 1 and match an
    // unrelated device. Both tests here have to stay in step with resolve, whose outcome this
    // method predicts.
    if (requestedId > 0 && requestedId <= 0xffff) {
        const auto it = devices_.find(static_cast<std::uint16_t>(requestedId));
        if (it != devices_.end() && it->second->descriptor.direction == direction) {
            return true;
        }
    }
    return std::any_of(devices_.begin(), devices_.end(), [direction](const auto& entry) {
        return entry.second->descriptor.direction == direction && entry.second->descriptor.isDefault;
    });
}

RegistryAudioDevice* AudioDeviceRegistry::resolve(std::int32_t requestedId, std::int32_t direction,
                                                  const char* operation, const void* owner) {
    const char* kind = direction == ConfigurationObjects::adInput ? "an input" : "an output";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An id of 0 asks for the default directly and skips the error lines. Any other id that is
    // unknown, out of range or of the wrong direction is logged and then falls through to the
    // default search.
    if (requestedId != 0) {
        const auto it = requestedId > 0 && requestedId <= 0xffff
                            ? devices_.find(static_cast<std::uint16_t>(requestedId))
                            : devices_.end();
        if (it == devices_.end()) {
            LOGE(kEngineTag, "{%p} %s could not find device id of %d in the registry, trying default", owner,
                 operation, requestedId);
        } else if (it->second->descriptor.direction != direction) {
            LOGE(kEngineTag, "{%p} deviceId %d passed to %s is not %s device, trying default", owner, requestedId,
                 operation, kind);
        } else {
            LOGD(kEngineTag, "{%p} %s using requested device id %d", owner, operation, requestedId);
            // The reference is added while the lock is held, so a remove on another thread cannot
            // release the last one before the caller has its own.
            it->second->addRef();
            return it->second;
        }
    }
    // The map is ordered by id, so with several defaults of one direction the lowest id wins.
    for (auto& [id, device] : devices_) {
        if (device->descriptor.direction == direction && device->descriptor.isDefault) {
            LOGD(kEngineTag, "{%p} %s defaulting to device id %d", owner, operation, static_cast<int>(id));
            device->addRef();
            return device;
        }
    }
    LOGE(kEngineTag, "{%p} %s could not find a device id of %d in the registry", owner, operation, requestedId);
    return nullptr;
}

std::string AudioDeviceRegistry::listJson() const {
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const auto& [id, device] : devices_) {
            // Copies the descriptors under the lock, so that the JSON is built afterwards without
            // holding up other threads.
            list.list.push_back(device->descriptor);
        }
    }
    return list.serialize(-1);
}

std::size_t AudioDeviceRegistry::size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return devices_.size();
}
