// The engine's audio devices: the registry, the microphones and speakers
// made for its devices, the host's PCM exchange and the delayed closing of
// microphones.
#include <strings.h>

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/AbstractedSpeaker.h"
#include "audio/AlsaMicrophone.h"
#include "audio/AlsaSpeaker.h"
#include "audio/ApplicationMicrophone.h"
#include "audio/ApplicationSpeaker.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/FileMicrophone.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/IEncoder.h"
#include "audio/NullSpeaker.h"
#include "audio/Vad.h"
#include "engine/AudioDeviceRegistry.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "foundation/Clock.h"
#include "foundation/Environment.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/TaskExecutor.h"
#include "group/RtpPayloadManager.h"
#include "platform/AudioDevices.h"

namespace {

constexpr const char* kFileUriPrefix = "file://";

// The platform's devices of one direction as registry records.
void appendPlatformDevices(bool outputs, std::vector<AudioDeviceRegistry::Record>& records) {
    std::vector<platform::AudioDeviceInfo> devices;
    platform::enumerateAudioDevices(outputs, devices);
    for (const platform::AudioDeviceInfo& info : devices) {
        AudioDeviceRegistry::Record record;
        record.direction = outputs ? ConfigurationObjects::adOutput : ConfigurationObjects::adInput;
        record.device.hardwareId = info.hardwareId;
        record.device.name = info.name;
        record.device.isDefault = info.isDefault;
        records.push_back(std::move(record));
    }
}

// These devices come with a complete descriptor, so it is taken over whole and the direction is
// added beside it.
void appendPolicyDevices(std::int32_t direction, const std::vector<ConfigurationObjects::AudioRegistryDevice>& devices,
                         std::vector<AudioDeviceRegistry::Record>& records) {
    for (const auto& device : devices) {
        records.push_back(AudioDeviceRegistry::Record{direction, device});
    }
}

// Named devices have a type of their own, so their fields are carried over one at a time, with
// `id` becoming the hardware id. Descriptor fields not listed here keep their defaults.
void appendNamedDevices(std::int32_t direction, const std::vector<ConfigurationObjects::NamedAudioDevice>& devices,
                        std::vector<AudioDeviceRegistry::Record>& records) {
    for (const auto& named : devices) {
        AudioDeviceRegistry::Record record;
        record.direction = direction;
        record.device.name = named.name;
        record.device.manufacturer = named.manufacturer;
        record.device.model = named.model;
        record.device.hardwareId = named.id;
        record.device.serialNumber = named.serialNumber;
        record.device.type = named.type;
        record.device.extra = named.extra;
        record.device.isDefault = named.isDefault;
        records.push_back(std::move(record));
    }
}

// The device already opened for `deviceId` in `entities` (microphones or
// speakers), with one more use taken, or null. Caller holds the maps' mutex.
template <typename Entity>
Entity* reuseOpenedDevice(const std::map<std::uint64_t, Entity*>& entities, std::int32_t deviceId, const char* kind,
                          const void* engine) {
    // A scan rather than a lookup: the key also holds the instance id, which a caller asking by
    // device id does not know.
    for (const auto& [key, entity] : entities) {
        if (entity->getDeviceId() == deviceId) {
            LOGD(kEngineTag, "{%p} using already-created %s for device id %d", engine, kind, deviceId);
            entity->addUse();
            return entity;
        }
    }
    return nullptr;
}

}  // namespace

// Packs three numbers into 64 bits: the unique key from bit 32 up, the low 16 bits of the device
// id in bits 16 to 31, and the low 16 bits of the instance id below. Device 7 with instance 1 and
// unique key 0 gives 7 * 65536 + 1 = 458753. The PCM exchange functions build the same value from
// the host's two ids, so the layout must change in all three places together.
std::uint64_t Engine::audioKey(const AudioEntity& entity) {
    // File microphones' running numbers sit above the 32 bits of device and
    // instance, so no number can pass for another device's key.
    return entity.getUniqueKey() << 32 | (static_cast<std::uint64_t>(entity.getDeviceId()) & 0xffff) << 16 |
           (static_cast<std::uint64_t>(entity.getInstanceId()) & 0xffff);
}

// The registry keeps the control function with the device's entry; openAudioDevice later calls it
// with kCreate to get an instance number from the host.
std::int32_t Engine::audioDeviceRegister(const char* descriptorJson, AudioDeviceControlFunction deviceControl) {
    return audioDevices_->add(descriptorJson, deviceControl);
}

std::int32_t Engine::audioDeviceUnregister(std::uint16_t deviceId) {
    return audioDevices_->remove(deviceId);
}

// Collects input and output records separately, joins them with the inputs first and gives them to
// the registry in one merge. `clear` is passed on to that merge. With audio disabled by policy the
// registry is left as it was.
void Engine::refreshAudioDeviceRegistry(bool clear) {
    const auto& audio = policy_.audio;
    if (!audio.enabled) {
        return;
    }
    std::vector<AudioDeviceRegistry::Record> inputs;
    std::vector<AudioDeviceRegistry::Record> outputs;
    if (audio.hardwareEnabled) {
        // A device list in the policy replaces the platform's enumeration for its direction, and
        // the two directions are decided independently: a policy that lists inputs but no outputs
        // still gets the platform's outputs.
        if (!audio.registry.inputs.empty()) {
            appendPolicyDevices(ConfigurationObjects::adInput, audio.registry.inputs, inputs);
        } else {
            appendPlatformDevices(false, inputs);
        }
        if (!audio.registry.outputs.empty()) {
            appendPolicyDevices(ConfigurationObjects::adOutput, audio.registry.outputs, outputs);
        } else {
            appendPlatformDevices(true, outputs);
        }
    } else {
        LOGI(kEngineTag, "hardware audio disabled");
    }
    // Added even when hardware audio is disabled, so an enabled audio system has an output to
    // offer. openAudioDevice recognises it by this name, so the name must stay the same constant
    // in both places.
    AudioDeviceRegistry::Record nullSpeaker;
    nullSpeaker.direction = ConfigurationObjects::adOutput;
    nullSpeaker.device.name = AudioDeviceRegistry::kNullSpeakerId;
    nullSpeaker.device.hardwareId = AudioDeviceRegistry::kNullSpeakerId;
    nullSpeaker.device.manufacturer = AudioDeviceRegistry::kNullSpeakerManufacturer;
    outputs.push_back(std::move(nullSpeaker));

    std::vector<AudioDeviceRegistry::Record> records = std::move(inputs);
    appendNamedDevices(ConfigurationObjects::adInput, policy_.namedAudioDevices.inputs, records);
    records.insert(records.end(), outputs.begin(), outputs.end());
    appendNamedDevices(ConfigurationObjects::adOutput, policy_.namedAudioDevices.outputs, records);
    audioDevices_->merge(records, clear, audio.internalRate, audio.internalChannels);
}

// True means that the refresh was queued, not that it has run. The new list reaches the host
// through onEngineAudioDevicesRefreshed, called on the engine's executor after the merge.
bool Engine::refreshAudioDevices() {
    TaskExecutor* executor = engineMainQ_.get();
    return executor != nullptr && executor->submit("refreshAudioDevices", [this] {
        LOGD(kEngineTag, "refreshAudioDevices");
        refreshAudioDeviceRegistry(false);
        onEngineAudioDevicesRefreshed(audioDevices_->listJson().c_str());
    });
}

std::string Engine::getAudioDevicesJson() {
    LOGD(kEngineTag, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    std::string json;
    TaskExecutor* executor = engineMainQ_.get();
    // The wait is skipped when the caller is already on the executor, because a task waiting there
    // for another task of the same queue would block itself. The lambda may capture `json` by
    // reference since submitAndWait returns after the task is done.
    if (executor == nullptr || TaskExecutor::current() == executor ||
        !executor->submitAndWait("getAudioDevicesJson", [this, &json] { json = audioDevices_->listJson(); })) {
        // A stopped engine's executor takes no task; the registry has its
        // own lock.
        json = audioDevices_->listJson();
    }
    return json;
}

// `count` is in samples while the pool is asked in bytes: 160 samples make a request for 320.
// Callers must be ready for null and must release the buffer they get.
ReferencedBuffer* Engine::allocateAudioBuffer(const std::int16_t* samples, std::uint64_t count) {
    return inputAudioBufferPool_.allocate(samples, count * sizeof(std::int16_t));
}

std::unique_ptr<IEncoder> Engine::createEncoder(std::uint32_t encoderId, bool option) {
    return rtpPayloadManager_ != nullptr ? rtpPayloadManager_->createEncoder(encoderId, option) : nullptr;
}

// Shared by hardware, host, wrapper and file entities, so they agree on the internal format. The
// internal rate and channels come from the policy, while the sampling rate and channels come from
// the descriptor and describe the device's own side.
void Engine::configureAudioEntity(AudioEntity& entity, std::int32_t deviceId,
                                  const ConfigurationObjects::AudioDeviceDescriptor& device, bool denoise) {
    const auto& audio = policy_.audio;
    entity.setDeviceId(deviceId);
    entity.setInternalRate(audio.internalRate);
    entity.setInternalChannels(audio.internalChannels);
    entity.setHardwareId(device.hardwareId.c_str());
    entity.setSamplingRate(device.samplingRate);
    entity.setChannels(device.channels);
    entity.setBoostPercentage(device.boostPercentage);
    entity.setBufferMs(0);
    entity.setBufferCount(0);
    entity.setDenoise(denoise);
    entity.setDenoiserOptions(audio.denoiser.mix, audio.denoiser.model.c_str(), audio.denoiser.vadGate);
}

// Saving is an extra: a failure here is logged and the entity goes on without a capture file.
// `deviceText` serves the log lines alone, which is why a file microphone can pass its quoted path
// instead of a number.
void Engine::openPcmSaveFile(AudioEntity& entity, bool input, const std::string& deviceText) {
    // Reached without following a symbolic link: nothing planted in the data
    // folder redirects the dump.
    const Utils::OwnFolder folder = openDataFolder().child("audio", true).child(input ? "input" : "output", true);
    // The environment may fix the file name; otherwise the current time in milliseconds is used,
    // which gives separate runs separate names.
    std::string name = Utils::getEnvString(input ? "ONDRIX_SAVEINPUTPCM_FILE" : "ONDRIX_SAVEOUTPUTPCM_FILE", "");
    if (name.empty()) {
        name = std::to_string(Utils::epochMs()) + ".pcm";
    }
    const std::string path = folder.path() + "/" + name;
    const char* operation = input ? "createAudioInput" : "createAudioOutput";
    const char* direction = input ? "input" : "output";
    if (!folder.ok()) {
        LOGE(kEngineTag, "{%p} %s could not create %s file for device id %s: the folder '%s' %s",
             static_cast<void*>(this), operation, direction, deviceText.c_str(), folder.path().c_str(),
             folder.problem().c_str());
    } else if (Utils::isSafePathComponent(name) && entity.takeCaptureFile(folder.openFile(name, "wb"))) {
        LOGW(kEngineTag, "{%p} %s is saving %s audio for device id %s to '%s'", static_cast<void*>(this), operation,
             direction, deviceText.c_str(), path.c_str());
    } else {
        LOGE(kEngineTag, "{%p} %s could not create %s file '%s' for device id %s", static_cast<void*>(this), operation,
             direction, path.c_str(), deviceText.c_str());
    }
}

// Opens a microphone or a speaker, with the differences settled at compile time by the entity
// type. The result carries one use for the caller, to be given back through releaseAudioInput or
// releaseAudioOutput. The reference taken here belongs to the map, not to the caller. Null means
// that audio is disabled, the id does not resolve or the host made no instance.
template <typename Entity>
Entity* Engine::openAudioDevice(std::int32_t deviceId, std::map<std::uint64_t, Entity*>& opened) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    constexpr bool kInput = std::is_same_v<Entity, AudioInput>;
    const char* const operation = kInput ? "createAudioInput" : "createAudioOutput";
    const auto& audio = policy_.audio;
    if (!audio.enabled) {
        return nullptr;
    }
    void* const self = this;
    {
        // The mutex is held for the lookup and again for the insertion, but not while the device
        // is built, so the host's control function is not called under it. Running on engineMainQ_
        // keeps a second open of the same device from slipping in between.
        std::lock_guard<std::mutex> lock(audioMapsMutex_);
        if (auto* reused = reuseOpenedDevice(opened, deviceId, kInput ? "microphone" : "speaker", self)) {
            return reused;
        }
    }
    // The entry comes with a reference that must be released on every way out from here. `device`
    // below refers into the entry, so it must not be used after that release.
    RegistryAudioDevice* entry = audioDevices_->resolve(
        deviceId, kInput ? ConfigurationObjects::adInput : ConfigurationObjects::adOutput, operation, self);
    if (entry == nullptr) {
        return nullptr;
    }
    const auto& device = entry->descriptor;
    LOGD(kEngineTag, "{%p} %s using device id %d, h/w=\"%s\"", self, operation, device.deviceId,
         device.hardwareId.c_str());
    Entity* entity = nullptr;
    if constexpr (!kInput) {
        if (device.name == AudioDeviceRegistry::kNullSpeakerId) {
            entity = new NullSpeaker;
        }
    }
    if (entity == nullptr && device.isAdad) {
        // The host answers kCreate with an instance number, and anything below 1 counts as
        // failure. The number becomes part of the map key, so the host must pass the same one when
        // it exchanges PCM for this device.
        const std::int32_t instance = entry->deviceControl(static_cast<std::uint16_t>(deviceId), 0,
                                                           AudioDeviceControl::kCreate, 0);
        if (instance < 1) {
            LOGE(kEngineTag, "{%p} %s %s device id %d could not create an instance", self, operation,
                 kInput ? "using" : "registered", device.deviceId);
            entry->release();
            return nullptr;
        }
        auto* hostDevice = new std::conditional_t<kInput, ApplicationMicrophone, ApplicationSpeaker>;
        hostDevice->setInstanceId(instance);
        hostDevice->setDeviceCtlFunc(entry->deviceControl);
        entity = hostDevice;
    } else if (entity == nullptr) {
        entity = new std::conditional_t<kInput, AlsaMicrophone, AlsaSpeaker>;
    }
    const bool denoise = kInput ? audio.denoiseInput : audio.denoiseOutput;
    entity->addRef();
    entity->setEngine(this);
    configureAudioEntity(*entity, deviceId, device, denoise);
    if constexpr (!kInput) {
        // Host speakers are read by the host directly and stay unwrapped. For the others `entity`
        // changes its meaning here: from now on it is the wrapper, so the gain control, the PCM
        // file, the use count and the map slot all belong to the wrapper and not to the device
        // beneath it.
        if (!device.isAdad) {
            // The wrapper mixes and the device plays what it queued.
            auto* wrapper = new AbstractedSpeaker;
            wrapper->addRef();
            wrapper->setEngine(this);
            configureAudioEntity(*wrapper, deviceId, device, denoise);
            entity->setQueuedMode(true);
            wrapper->setWrappedSpeaker(entity);
            // Gives up the reference taken when the device was made, now that the wrapper has been
            // handed the device. The wrapper's own reference, taken above, takes its place as the
            // one the map will hold.
            entity->release();
            entity = wrapper;
        }
    }
    // The last point where the descriptor was needed; the code below uses `deviceId` and the
    // policy instead of `device`.
    entry->release();

    if constexpr (kInput) {
        if (audio.vad.enabled) {
            LOGD(kEngineTag, "{%p} createAudioInput using VAD for device id %d mode=%d", self, deviceId,
                 static_cast<int>(audio.vad.mode));
            // The local reference covers the configuration and the handover to the microphone, and
            // is dropped once setVad has been called. Detection runs on the internal rate, not on
            // the device's own.
            auto* vad = new AudioUtils::Vad;
            vad->addRef();
            vad->configure(audio.internalRate, static_cast<std::int32_t>(audio.vad.mode));
            entity->setVad(vad);
            vad->release();
        } else {
            LOGD(kEngineTag, "{%p} createAudioInput not using VAD for device id %d", self, deviceId);
        }
    }
    // On a speaker, the one that mixes: a wrapped device only plays its queue.
    const auto& agc = kInput ? audio.inputAgc : audio.outputAgc;
    if (agc.enabled) {
        LOGD(kEngineTag, "{%p} %s using AGC for device id %d", self, operation, deviceId);
        entity->createAgc(audio.internalRate, audio.internalChannels, 2, agc.minLevel, agc.maxLevel,
                          agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    } else {
        LOGD(kEngineTag, "{%p} %s not using AGC for device id %d", self, operation, deviceId);
    }
    if (kInput ? audio.saveInputPcm : audio.saveOutputPcm) {
        openPcmSaveFile(*entity, kInput, std::to_string(deviceId));
    }
    // The first use is counted before the entity appears in the map, so it is not seen there with
    // a count of zero.
    entity->addUse();
    std::lock_guard<std::mutex> lock(audioMapsMutex_);
    // The key can be formed only now, after the device and instance ids were set. If the slot is
    // already taken, the map's reference to the former occupant is dropped before the slot is
    // overwritten.
    Entity*& slot = opened[audioKey(*entity)];
    if (slot != nullptr) {
        slot->release();
    }
    slot = entity;
    return entity;
}

AudioInput* Engine::createAudioInput(std::int32_t deviceId) {
    return openAudioDevice(deviceId, microphones_);
}

// Makes a new microphone on each call, even for a path that is already open, because the running
// number gives each its own key. With running number 1, device id 0 and instance id 0 the key is 1
// << 32 = 4294967296, beyond anything a 16-bit device id and instance id can form. A null URI is
// treated as an empty path.
AudioInput* Engine::createFileAudioInput(const char* uri, std::int32_t repeatCount) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    const auto& audio = policy_.audio;
    if (!audio.enabled) {
        return nullptr;
    }
    std::string path = uri != nullptr ? uri : "";
    if (strncasecmp(path.c_str(), kFileUriPrefix, std::char_traits<char>::length(kFileUriPrefix)) == 0) {
        path.erase(0, std::char_traits<char>::length(kFileUriPrefix));
    }
    auto* microphone = new FileMicrophone;
    microphone->addRef();
    microphone->setEngine(this);
    microphone->setUniqueKey(++fileInputCounter_);
    // A file has no registry entry, so a descriptor is made up for it with the device side set to
    // the internal rate and channels. The device id is 0.
    ConfigurationObjects::AudioDeviceDescriptor format;
    format.samplingRate = audio.internalRate;
    format.channels = audio.internalChannels;
    configureAudioEntity(*microphone, 0, format, audio.denoiseInput);
    microphone->setFilePath(path);
    microphone->setRepeatCount(repeatCount);
    if (audio.saveInputPcm) {
        openPcmSaveFile(*microphone, true, "'" + path + "'");
    }
    microphone->addUse();
    std::lock_guard<std::mutex> lock(audioMapsMutex_);
    microphones_[audioKey(*microphone)] = microphone;
    return microphone;
}

AudioOutput* Engine::createAudioOutput(std::int32_t deviceId) {
    return openAudioDevice(deviceId, speakers_);
}

// Takes back one use and closes the microphone when none is left. After two createAudioInput calls
// for one device the count is 2, so the first release changes nothing else and the second one
// stops it. The caller must not touch the pointer afterwards, as the map's reference may have been
// the last.
void Engine::releaseAudioInput(AudioInput* input) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (input == nullptr) {
        return;
    }
    input->releaseUse();
    if (input->getUseCount() > 0) {
        return;
    }
    input->stop();
    input->setCaptureProcessor(nullptr);
    input->setVad(nullptr);
    const auto delayed = std::find_if(delayedAudioInputs_.begin(), delayedAudioInputs_.end(),
                                      [input](const DelayedAudioInput& entry) { return entry.input == input; });
    // A pending delayed closure holds its own reference. It is removed here because the microphone
    // has just been stopped, and a leftover entry would keep it alive and stop it again later.
    if (delayed != delayedAudioInputs_.end()) {
        delayedAudioInputs_.erase(delayed);
        input->release();
    }
    std::lock_guard<std::mutex> lock(audioMapsMutex_);
    // Entries are matched by pointer, not by key. The entry is erased before the release, and
    // `input` is not dereferenced again after the map's reference is gone.
    for (auto it = microphones_.begin(); it != microphones_.end();) {
        if (it->second == input) {
            it = microphones_.erase(it);
            input->release();
        } else {
            ++it;
        }
    }
}

// The counterpart for speakers, which have no delayed closing. It looks the speaker up by key and
// then compares the pointer, because openAudioDevice can put another speaker into the same slot;
// that one must keep its reference.
void Engine::releaseAudioOutput(AudioOutput* output) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (output == nullptr) {
        return;
    }
    output->releaseUse();
    if (output->getUseCount() > 0) {
        return;
    }
    output->stop();
    std::lock_guard<std::mutex> lock(audioMapsMutex_);
    const auto it = speakers_.find(audioKey(*output));
    if (it != speakers_.end() && it->second == output) {
        speakers_.erase(it);
        output->release();
    }
}

// Registers the target and starts the microphone if it is the first one. False means that the
// target is not subscribed: bad arguments, a missing encoder id, a failed registration or a failed
// start.
bool Engine::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (input == nullptr || target == nullptr) {
        return false;
    }
    if (target->getEncoderId() == 0) {
        LOGE(kEngineTag, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }
    bool added = false;
    bool failed = false;
    const std::uint64_t targets = input->registerNotificationTarget(target, added, failed);
    if (failed) {
        LOGE(kEngineTag, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }
    // A target that was already registered counts as success, and with more than one target an
    // earlier subscription has already started the microphone.
    if (!added || targets > 1) {
        return true;
    }
    // The microphone is wanted again, so its pending closure is cancelled; otherwise
    // checkOnDelayedAudioInputs would stop it under the new subscriber. The released reference is
    // the one the entry held.
    const auto delayed = std::find_if(delayedAudioInputs_.begin(), delayedAudioInputs_.end(),
                                      [input](const DelayedAudioInput& entry) { return entry.input == input; });
    if (delayed != delayedAudioInputs_.end()) {
        delayedAudioInputs_.erase(delayed);
        input->release();
    }
    if (input->start()) {
        return true;
    }
    bool found = false;
    // Without the rollback the target would stay counted, and the next subscriber would be taken
    // for a second one and never trigger a start.
    input->unregisterNotificationTarget(target, found);
    LOGE(kEngineTag, "subscribeToAudioInput: failed to start input, subscription rolled back");
    return false;
}

// Removes the target and closes the microphone once no target is left, at once or after the
// policy's delay. The delay lets a quick resubscription go on with a device that was not stopped
// in between.
void Engine::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (input == nullptr || target == nullptr) {
        return;
    }
    bool found = false;
    if (input->unregisterNotificationTarget(target, found) > 0) {
        return;
    }
    const std::int32_t delaySecs = policy_.internals.delayedMicrophoneClosureSecs;
    if (delaySecs <= 0) {
        LOGD(kEngineTag, "unsubscribeFromAudioInput closing microphone");
        input->stop();
        return;
    }
    // Widened to 64 bits before the multiplication, so a long delay does not overflow. With a
    // delay of 5 seconds at monotonic time 100000 the closure is due at 105000.
    const std::uint64_t due = Utils::monotonicMs() + static_cast<std::uint64_t>(delaySecs) * 1000;
    const auto delayed = std::find_if(delayedAudioInputs_.begin(), delayedAudioInputs_.end(),
                                      [input](const DelayedAudioInput& entry) { return entry.input == input; });
    if (delayed != delayedAudioInputs_.end()) {
        // A microphone has at most one entry: a repeated request moves the due time and takes no
        // further reference.
        delayed->dueMs = due;
        LOGD(kEngineTag, "%s delaying microphone closure of %p for %d seconds (already previously delayed)",
             "unsubscribeFromAudioInput", static_cast<void*>(input), delaySecs);
        return;
    }
    input->addRef();
    delayedAudioInputs_.push_back(DelayedAudioInput{input, due});
    LOGD(kEngineTag, "%s delaying microphone closure of %p for %d seconds", "unsubscribeFromAudioInput",
         static_cast<void*>(input), delaySecs);
}

// `nowMs` must come from the same monotonic clock as the due times. An entry due at 105000 stays
// at 104999 and is closed at 105000. The entry's reference keeps the microphone alive through stop
// and is released after it.
void Engine::checkOnDelayedAudioInputs(std::uint64_t nowMs) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    for (auto it = delayedAudioInputs_.begin(); it != delayedAudioInputs_.end();) {
        if (it->dueMs > nowMs) {
            ++it;
            continue;
        }
        AudioInput* input = it->input;
        it = delayedAudioInputs_.erase(it);
        LOGD(kEngineTag, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(input));
        input->stop();
        input->release();
    }
}

void Engine::stopAllDelayedAudioInputs() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    std::vector<DelayedAudioInput> delayed;
    // The member list is emptied before the first stop, so the loop walks a private copy and no
    // closure remains for a later check.
    delayed.swap(delayedAudioInputs_);
    for (const DelayedAudioInput& entry : delayed) {
        LOGD(kEngineTag, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(entry.input));
        entry.input->stop();
        entry.input->release();
    }
}

void Engine::checkSpeakersForInactivity(std::uint64_t nowMs) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // A member is used as scratch space so that its storage is reused from one check to the next.
    // It must be empty between calls, hence the clear at the end.
    std::vector<AudioOutput*>& speakers = inactivityChecked_;
    {
        std::lock_guard<std::mutex> lock(audioMapsMutex_);
        // References are taken under the mutex so that the checks can run without it while the
        // speakers stay alive.
        for (auto& [key, speaker] : speakers_) {
            speaker->addRef();
            speakers.push_back(speaker);
        }
    }
    for (AudioOutput* speaker : speakers) {
        speaker->checkForInactivity(static_cast<std::int64_t>(nowMs));
        speaker->release();
    }
    speakers.clear();
}

// Stops the devices, speakers first, but leaves them in the maps; the references released here are
// the temporary ones taken for the loops. The maps let go of theirs in releaseAllAudioDevices.
void Engine::audioSystemShutdown() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (!policy_.audio.enabled) {
        return;
    }
    void* const self = this;
    std::vector<AudioOutput*> speakers;
    std::vector<AudioInput*> microphones;
    {
        std::lock_guard<std::mutex> lock(audioMapsMutex_);
        for (auto& [key, speaker] : speakers_) {
            speaker->addRef();
            speakers.push_back(speaker);
        }
        for (auto& [key, microphone] : microphones_) {
            microphone->addRef();
            microphones.push_back(microphone);
        }
    }
    LOGD(kEngineTag, "audioSystemShutdown starting");
    LOGD(kEngineTag, "shutting down speakers ..........");
    for (AudioOutput* speaker : speakers) {
        LOGD(kEngineTag, "{%p} shutting down speaker device %d", self, speaker->getDeviceId());
        speaker->stop();
        speaker->release();
    }
    LOGD(kEngineTag, "shutting down microphones ..........");
    for (AudioInput* microphone : microphones) {
        LOGD(kEngineTag, "{%p} shutting down microphone device %d", self, microphone->getDeviceId());
        microphone->stop();
        microphone->release();
    }
    LOGD(kEngineTag, "audioSystemShutdown done");
}

void Engine::releaseAllAudioDevices() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    std::map<std::uint64_t, AudioInput*> microphones;
    std::map<std::uint64_t, AudioOutput*> speakers;
    {
        std::lock_guard<std::mutex> lock(audioMapsMutex_);
        // Swapped out under the mutex, so lookups from the PCM functions find nothing from here
        // on, and the releases below run without holding it.
        microphones.swap(microphones_);
        speakers.swap(speakers_);
    }
    if (!speakers.empty()) {
        LOGW(kEngineTag, "speakers are still active during deinitialize");
    }
    if (!microphones.empty()) {
        LOGW(kEngineTag, "microphones are still active during deinitialize");
    }
    // Stopped by the engine's stop; the engine lets go of them here so none
    // outlives it.
    for (auto& [key, speaker] : speakers) {
        speaker->release();
    }
    for (auto& [key, microphone] : microphones) {
        microphone->release();
    }
    audioDevices_->clear();
}

// Takes samples from the host and passes them to the microphone on the engine's executor. Returns
// -1 when no buffer could be allocated and 0 otherwise, so 0 does not tell whether a microphone
// received the samples.
std::int32_t Engine::audioDeviceWriteBuffer(std::uint16_t deviceId, std::uint16_t instanceId,
                                            const std::int16_t* samples, std::int32_t sampleCount) {
    if (samples == nullptr || sampleCount <= 0) {
        return 0;
    }
    ReferencedBuffer* buffer = allocateAudioBuffer(samples, static_cast<std::uint64_t>(sampleCount));
    if (buffer == nullptr) {
        return -1;
    }
    TaskExecutor* executor = engineMainQ_.get();
    if (executor == nullptr) {
        buffer->release();
        return 0;
    }
    // Owns the buffer's reference on behalf of the task. A move leaves null behind, so the
    // reference is released exactly once, whether the task runs or is destroyed without running.
    // Copying is forbidden because it would release twice.
    struct Held {
        ReferencedBuffer* buffer;
        explicit Held(ReferencedBuffer* b) : buffer(b) {}
        Held(Held&& other) noexcept : buffer(std::exchange(other.buffer, nullptr)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (buffer != nullptr) {
                buffer->release();
            }
        }
    };
    executor->submit("audioDeviceWriteBuffer", [this, deviceId, instanceId, held = Held(buffer)] {
        AudioInput* microphone = nullptr;
        {
            std::lock_guard<std::mutex> lock(audioMapsMutex_);
            const auto it = microphones_.find(static_cast<std::uint64_t>(deviceId) << 16 | instanceId);
            if (it != microphones_.end()) {
                microphone = it->second;
            } else if (deviceId != 0) {
                // With no exact match, the first open microphone of the same device is taken
                // whatever its instance. Device id 0 is left out, since file microphones carry it.
                for (auto& [key, candidate] : microphones_) {
                    if (candidate->getDeviceId() == deviceId) {
                        microphone = candidate;
                        break;
                    }
                }
            }
        }
        // The cast gives null both for a microphone that was not found and for one the host does
        // not feed. No reference is needed here: microphones are released on this same executor,
        // so none can go away during the task.
        auto* hostMicrophone = dynamic_cast<ApplicationMicrophone*>(microphone);
        if (hostMicrophone == nullptr) {
            return;
        }
        const auto& bytes = held.buffer->data();
        hostMicrophone->writeBuffer(reinterpret_cast<const std::int16_t*>(bytes.data()),
                                    static_cast<std::int32_t>(bytes.length() / sizeof(std::int16_t)));
    });
    return 0;
}

// Unlike the write side this runs directly on the caller's thread, because the host needs the
// samples on return. The instance must match exactly; without a host speaker under that key the
// result is -5.
std::int32_t Engine::audioDeviceReadBuffer(std::uint16_t deviceId, std::uint16_t instanceId, std::int16_t* samples,
                                           std::int32_t sampleCount) {
    ApplicationSpeaker* speaker = nullptr;
    {
        std::lock_guard<std::mutex> lock(audioMapsMutex_);
        const auto it = speakers_.find(static_cast<std::uint64_t>(deviceId) << 16 | instanceId);
        if (it != speakers_.end()) {
            speaker = dynamic_cast<ApplicationSpeaker*>(it->second);
        }
        if (speaker != nullptr) {
            // Taken while the mutex still protects the map entry: the engine may release the
            // speaker on its executor while readBuffer runs here.
            speaker->addRef();
        }
    }
    if (speaker == nullptr) {
        return -5;
    }
    const std::int32_t delivered = speaker->readBuffer(samples, sampleCount);
    speaker->release();
    return delivered;
}
