// AudioEntity: the common base of every audio object of the engine: codecs
// (IEncoder, IDecoder), microphones and speakers.
//
// An entity carries its device description and own format (descriptor), the
// engine's internal processing format it converts to and from, a use count,
// buffering parameters and optional owned attachments: a resampler, a noise
// suppressor, an automatic gain control, a PCM dump file and a power tracker.
// The base does no audio work apart from power tracking; subclasses decide
// when the attachments run.
//
// Subclasses override the life cycle (start, stop) and the mute, unmute and
// reset steps; the settings, attachments and power tracking are the base's
// alone.
//
// Threads: configured and driven on the engine's main executor ("engineMainQ")
// or on the one thread that owns the entity (a codec's user). The base takes
// no locks. Device threads touch only faultTimeMs_ (atomic) and what their own
// class says.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "config/AudioDeviceDescriptor.h"

namespace AudioUtils {
class Agc;
class Denoiser;
class Resampler;
}  // namespace AudioUtils

class IAudioEntityNotification;
class PowerTracker;

class AudioEntity {
public:
    AudioEntity();
    // Deletes the attachments and closes the capture file. Subclasses
    // release their own members first.
    virtual ~AudioEntity();

    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;

    // Users. The engine stops and releases an entity whose count reaches 0.
    // Changed on the engine's executor only.
    void addUse();
    void releaseUse();
    std::int32_t getUseCount() const;

    virtual bool start() = 0;
    virtual void stop() = 0;
    // Takes the device back after the host's audio session was interrupted.
    // No device kind of this platform loses its device that way.
    virtual void recapture() {}

    // Do nothing here: speakers refuse muting, encoders drop pending PCM on
    // reset.
    virtual void mute();
    virtual void unmute();
    virtual void reset();

    // What setBufferCount / setBufferMs store for values out of range.
    std::int64_t getDefaultBufferCount() const;
    std::int64_t getDefaultBufferMs() const;

    // The entity's own format and identity, kept in the descriptor.
    void setBoostPercentage(std::int32_t percent);
    std::int32_t getBoostPercentage() const;
    void setChannels(std::int32_t channels);
    std::int32_t getChannels() const;
    void setSamplingRate(std::int32_t rate);
    std::int32_t getSamplingRate() const;

    // A value <= 0 stores getDefaultBufferMs().
    void setBufferMs(std::int64_t ms);
    std::int64_t getBufferMs() const;
    // A value < 1 stores getDefaultBufferCount().
    void setBufferCount(std::int64_t count);
    std::int64_t getBufferCount() const;

    // 1 input, 2 output.
    void setDirection(std::int32_t direction);
    std::int32_t getDirection() const;
    void setUniqueKey(std::uint64_t key);
    std::uint64_t getUniqueKey() const;
    void setDeviceId(std::int32_t deviceId);
    std::int32_t getDeviceId() const;
    // For host-implemented devices: the number the host gave the instance.
    void setInstanceId(std::int32_t instanceId);
    std::int32_t getInstanceId() const;
    // Copies the text; null clears it.
    void setHardwareId(const char* hardwareId);
    const std::string& getHardwareId() const;

    // Whether a denoiser is made when the entity starts, and its settings: a
    // null or empty model means the denoiser's built-in one.
    void setDenoise(bool denoise);
    bool getDenoise() const;
    void setDenoiserOptions(float mix, const char* model, float vadGate);

    // Replaces the resampler with one from (inRate, inChannels) to (outRate,
    // outChannels) and sizes the resample buffer for one buffer of
    // getBufferMs() at the output format (room for twice that). Leaves no
    // resampler when it cannot be made.
    void createResampler(std::int32_t inRate, std::int32_t inChannels, std::int32_t outRate, std::int32_t outChannels);
    void destroyResampler();

    // Replaces the denoiser with one for (rate, channels) and the stored
    // options; none when it cannot be made.
    void createDenoiser(std::int32_t rate, std::int32_t channels);
    void destroyDenoiser();

    // Replaces the gain control with one configured from the arguments.
    // False, and no gain control, when configuration fails.
    bool createAgc(std::int32_t rate, std::int32_t channels, std::int32_t mode, std::int32_t minLevel,
                   std::int32_t maxLevel, std::int32_t compressionGainDb, bool enableLimiter,
                   std::int32_t targetLevelDb);
    void destroyAgc();

    // Opens (truncating) a file that receives raw PCM, readable by its owner
    // alone (0600). False, and no file, when it cannot be opened.
    bool openCaptureFile(const char* path);
    // Takes over `file`, opened for writing (null: false, no file).
    bool takeCaptureFile(std::FILE* file);
    void closeCaptureFile();

    // Power over the last `window` samples fed to trackPower. A window of 0
    // ends tracking.
    void beginPowerTracking(std::uint64_t window);
    void endPowerTracking();
    void resetPowerTracking();
    void trackPower(const std::int16_t* samples, std::uint64_t count);
    // Mean square of the tracked samples; 0.0 without a tracker or samples.
    double getPowerLevel() const;
    bool isTrackingPower() const { return powerTracker_ != nullptr; }

    // The engine's processing format, set by the entity's creator.
    void setInternalRate(std::int32_t rate) { internalRate_ = rate; }
    std::int32_t getInternalRate() const { return internalRate_; }
    void setInternalChannels(std::int32_t channels) { internalChannels_ = channels; }
    std::int32_t getInternalChannels() const { return internalChannels_; }

    // Receiver of the entity's events; not owned.
    void setEntityNotification(IAudioEntityNotification* target) { entityNotification_ = target; }
    IAudioEntityNotification* getEntityNotification() const { return entityNotification_; }

    const ConfigurationObjects::AudioDeviceDescriptor& descriptor() const { return descriptor_; }
    float getDenoiseMix() const { return denoiseMix_; }
    const std::string& getDenoiseModel() const { return denoiseModel_; }
    float getDenoiseVadGate() const { return denoiseVadGate_; }

    AudioUtils::Resampler* resampler() const { return resampler_.get(); }
    AudioUtils::Denoiser* denoiser() const { return denoiser_.get(); }
    AudioUtils::Agc* agc() const { return agc_.get(); }
    bool hasCaptureFile() const { return captureFile_ != nullptr; }

    // The resample buffer: resampleBufferSamples() is the capacity handed to
    // the resampler; the area holds twice that.
    std::int16_t* resampleBuffer() const { return resampleBuffer_.get(); }
    std::uint64_t resampleBufferSamples() const { return resampleBufferSamples_; }

protected:
    // Replaces the resample buffer by one of capacity `samples` (room for
    // twice that), for codecs whose packets need another size than one
    // buffer of getBufferMs().
    void setResampleBufferSamples(std::uint64_t samples);

    // Appends raw PCM to the capture file, when one is open.
    void writeCaptureFile(const std::int16_t* samples, std::uint64_t count);

    // Device-side state: samples per buffer on the engine side and on the
    // device side, whether the device runs, and when it last faulted
    // (monotonic ms, 0 when it has not; written by device threads).
    std::uint64_t internalBufferSamples_ = 0;
    std::uint64_t deviceBufferSamples_ = 0;
    bool running_ = false;
    std::atomic<std::int64_t> faultTimeMs_{0};

private:
    struct FileCloser {
        void operator()(std::FILE* file) const;
    };

    ConfigurationObjects::AudioDeviceDescriptor descriptor_;
    std::int32_t instanceId_ = 0;
    std::unique_ptr<AudioUtils::Resampler> resampler_;
    std::unique_ptr<std::int16_t[]> resampleBuffer_;
    std::uint64_t resampleBufferSamples_ = 0;
    std::int64_t bufferMs_ = 0;
    std::int64_t bufferCount_ = 0;
    std::int32_t internalRate_ = 0;
    std::int32_t internalChannels_ = 0;
    std::int32_t useCount_ = 0;
    std::unique_ptr<AudioUtils::Denoiser> denoiser_;
    std::unique_ptr<AudioUtils::Agc> agc_;
    bool denoise_ = false;
    float denoiseMix_ = 1.0f;
    std::string denoiseModel_;
    float denoiseVadGate_ = 0.0f;
    std::uint64_t uniqueKey_ = 0;
    IAudioEntityNotification* entityNotification_ = nullptr;
    std::unique_ptr<std::FILE, FileCloser> captureFile_;
    std::unique_ptr<PowerTracker> powerTracker_;
};
