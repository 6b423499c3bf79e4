// Helpers for the microphone and speaker tests: a stand-in engine (a real
// "engineMainQ" executor, a real buffer pool, codecs from the codec table,
// core timers ticked by the test), a recording capture target and a
// scripted mixing source.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/CodecTable.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioEngine.h"
#include "audio/IAudioSource.h"
#include "audio/IEncoder.h"
#include "config/EnginePolicy.h"
#include "foundation/BufferPool.h"
#include "foundation/IHighResTimerNotification.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/TaskExecutor.h"

namespace audiotest {

// Codec ids the stand-in engine knows.
constexpr std::uint32_t kPcmId = 1;
constexpr std::uint32_t kUlawId = 2;

// Runs its executor for its whole lifetime: the constructor starts it and the destructor stops it
// before the members go away, so objects under test that keep a pointer to the engine must be let
// go first. Timers do not fire by themselves; tick() plays one expiry on the executor's thread.
// The timer table is shared between that thread and the test and is guarded by timerMutex_.
class FakeAudioEngine : public IAudioEngine {
public:
    explicit FakeAudioEngine(std::int32_t internalRate = 16000, std::int32_t internalChannels = 2) {
        policy_.audio.internalRate = internalRate;
        policy_.audio.internalChannels = internalChannels;
        // Each entry pairs the name looked up in CodecTable with the RTP payload type passed in
        // the setup, so a PCM target is told 77.
        codecs_[kPcmId] = {"ctPcm", 77};
        codecs_[kUlawId] = {"ctG711ulaw", 0};
        executor_.setName("engineMainQ");
        executor_.start();
    }
    ~FakeAudioEngine() override { executor_.stop(); }

    TaskExecutor* mainExecutor() const override { return const_cast<TaskExecutor*>(&executor_); }
    const ConfigurationObjects::EnginePolicy& policy() const override { return policy_; }
    ConfigurationObjects::EnginePolicy& mutablePolicy() { return policy_; }
    TaskExecutor& executor() { return executor_; }
    BufferPool& pool() { return pool_; }

    // count is in samples while the pool works in bytes, so 640 samples ask for 1280 bytes.
    ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::uint64_t count) override {
        return pool_.allocate(samples, count * sizeof(std::int16_t));
    }

    // An id missing from codecs_ gives null, which the caller must treat as a refusal; id 99 in
    // the capture tests takes this path. Rate and channels are read from the policy on each call,
    // so a change through mutablePolicy() affects the encoders made afterwards.
    std::unique_ptr<IEncoder> createEncoder(std::uint32_t encoderId, bool option) override {
        const auto it = codecs_.find(encoderId);
        if (it == codecs_.end()) {
            return nullptr;
        }
        CodecTable::Setup setup;
        setup.rtpPayloadType = it->second.second;
        setup.internalRate = policy_.audio.internalRate;
        setup.internalChannels = policy_.audio.internalChannels;
        return CodecTable::createEncoder(it->second.first, option, setup);
    }

    // Keeps one entry and one reference per registrant and interval. Registering the same pair
    // again changes nothing, so a single unregister undoes it.
    void registerCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) override {
        std::lock_guard<std::mutex> lock(timerMutex_);
        auto& list = registrants_[intervalNs];
        if (std::find(list.begin(), list.end(), registrant) == list.end()) {
            registrant->addRef();
            list.push_back(registrant);
        }
    }

    void unregisterCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) override {
        {
            std::lock_guard<std::mutex> lock(timerMutex_);
            auto& list = registrants_[intervalNs];
            const auto it = std::find(list.begin(), list.end(), registrant);
            if (it == list.end()) {
                return;
            }
            list.erase(it);
        }
        // Released after the lock is dropped, because this may destroy the registrant, and a
        // destructor calling back into the engine would block on the non-recursive timerMutex_. An
        // unknown registrant has already returned above, so no reference is released that was not
        // taken.
        registrant->releaseRef();
    }

    std::size_t registrantCount(std::uint64_t intervalNs) {
        std::lock_guard<std::mutex> lock(timerMutex_);
        return registrants_[intervalNs].size();
    }

    // One expiry of the interval's timer, fanned out on "engineMainQ" as the
    // engine does; returns when the registrants have run.
    void tick(std::uint64_t intervalNs, int times = 1) {
        for (int i = 0; i < times; ++i) {
            // A refused task fails the assertion, which leaves tick() and skips the remaining
            // expiries but does not end the calling test.
            ASSERT_TRUE(executor_.submitAndWait("notifyHighResTimerRegistrants", [this, intervalNs] {
                std::vector<IHighResTimerNotification*> snapshot;
                {
                    std::lock_guard<std::mutex> lock(timerMutex_);
                    // Callbacks run from this copy, without the lock, so they may register or
                    // unregister. A registrant added during the expiry waits for the next one; one
                    // removed during it still gets its remaining callbacks.
                    snapshot = registrants_[intervalNs];
                }
                // These references last through the three passes, so a registrant that unregisters
                // itself in a callback stays alive until the final loop.
                for (auto* registrant : snapshot) {
                    registrant->addRef();
                }
                // The passes are separate loops so that every pre-tick is finished before the
                // first tick, and every tick before the first post-tick.
                for (auto* registrant : snapshot) {
                    registrant->onHighResTimerPreTick(intervalNs, 1);
                }
                for (auto* registrant : snapshot) {
                    registrant->onHighResTimerTick(intervalNs, 0);
                }
                for (auto* registrant : snapshot) {
                    registrant->onHighResTimerPostTick(intervalNs, 1);
                }
                for (auto* registrant : snapshot) {
                    registrant->releaseRef();
                }
            }));
        }
    }

    // Runs `work` on "engineMainQ" and waits for it.
    void onMain(std::function<void()> work) {
        ASSERT_TRUE(executor_.submitAndWait("test", [&work] { work(); }));
    }

    // Waits until every task queued so far has run.
    void drain() { onMain([] {}); }

private:
    TaskExecutor executor_;
    BufferPool pool_;
    ConfigurationObjects::EnginePolicy policy_;
    std::map<std::uint32_t, std::pair<std::string, std::uint16_t>> codecs_;
    std::mutex timerMutex_;
    // Keyed by interval in nanoseconds. An entry owns one reference on its registrant, taken on
    // registration and released on removal.
    std::map<std::uint64_t, std::vector<IHighResTimerNotification*>> registrants_;
};

// A capture target that records what it is told. Called on "engineMainQ";
// read by the test after drain().
class RecordingTarget : public IAudioCapturedNotification {
public:
    RecordingTarget(std::uint32_t encoderId, int framingMs, int blockCount = 0)
        : encoderId_(encoderId), framingMs_(framingMs), blockCount_(blockCount) {}

    // Keeps the samples as they are before encoding and answers with wants, the test's switch for
    // whether this target asks for the block.
    bool onAudioCapturePreEncode(const std::int16_t* samples, std::uint64_t count, int vad) override {
        preEncoded.insert(preEncoded.end(), samples, samples + count);
        preEncodeCalls += 1;
        lastVad = vad;
        return wants;
    }
    void onAudioCaptureEncoded(const std::uint8_t* frame, std::uint64_t bytes, std::uint64_t samples,
                               int /*vad*/) override {
        frames.emplace_back(frame, frame + bytes);
        frameSamples.push_back(samples);
    }
    std::uint32_t getEncoderId() override { return encoderId_; }
    int getFramingMs() override { return framingMs_; }
    int getBlockCount() override { return blockCount_; }
    bool getEncoderOption() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t payloadType, std::uint16_t rtpTsMultiplier, std::uint16_t framingMs,
                                    std::uint16_t blockCount, double packetMs) override {
        infoCalls += 1;
        // Stored in parameter order, so {77, 8, 20, 0} reads as payload type 77, timestamp
        // multiplier 8, 20 ms framing and block count 0.
        info = {payloadType, rtpTsMultiplier, framingMs, blockCount};
        infoPacketMs = packetMs;
    }

    // The PCM payloads of every frame, joined.
    std::vector<std::int16_t> pcmOfFrames() const {
        std::vector<std::int16_t> out;
        for (const auto& frame : frames) {
            for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
                // Low byte first: 0x34, 0x12 gives 0x1234. The shift binds tighter than the or,
                // and the cast turns 0xFFFF into -1.
                out.push_back(static_cast<std::int16_t>(frame[i] | frame[i + 1] << 8));
            }
        }
        return out;
    }

    bool wants = true;
    int preEncodeCalls = 0;
    // -1 means that no block has arrived yet; the capture tests expect 0 without a voice detector.
    int lastVad = -1;
    int infoCalls = 0;
    std::vector<std::uint16_t> info;
    double infoPacketMs = 0.0;
    std::vector<std::int16_t> preEncoded;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint64_t> frameSamples;

private:
    std::uint32_t encoderId_;
    int framingMs_;
    int blockCount_;
};

// A mixing source that plays a fixed list of samples, with settable traits,
// and counts its polls. Thread-safe.
class ScriptedSource : public IAudioSource {
public:
    explicit ScriptedSource(std::vector<std::int16_t> samples = {}, bool loop = false)
        : samples_(std::move(samples)), loop_(loop) {}

    void setTraits(bool muted, int left, int right, int gain) {
        std::lock_guard<std::mutex> lock(mutex_);
        muted_ = muted;
        left_ = left;
        right_ = right;
        gain_ = gain;
    }

    void getMixTraits(bool& muted, int& left, int& right, int& gain) override {
        std::lock_guard<std::mutex> lock(mutex_);
        muted = muted_;
        left = left_;
        right = right_;
        gain = gain_;
    }

    // Writes up to maxSamples and returns how many it wrote; the rest of out stays untouched, so
    // filling it is up to the caller. With mixInto the samples are added to what out holds,
    // otherwise they replace it. The poll is counted even when nothing is written.
    std::uint64_t pollSourceAudio(std::int16_t* out, std::uint64_t maxSamples, bool mixInto) override {
        std::lock_guard<std::mutex> lock(mutex_);
        polls.fetch_add(1);
        lastAsked.store(maxSamples);
        std::uint64_t k = 0;
        // The empty check also guards a looping source: with no samples, position_ would wrap to 0
        // and the read would run past the end.
        while (k < maxSamples && !samples_.empty()) {
            if (position_ == samples_.size()) {
                if (!loop_) {
                    break;
                }
                position_ = 0;
            }
            const std::int32_t value = samples_[position_++];
            if (mixInto) {
                // The sum is formed in 32 bits and then limited, so 20000 + 20000 = 40000 is
                // stored as 32767 instead of wrapping.
                out[k] = static_cast<std::int16_t>(std::clamp(out[k] + value, -32768, 32767));
            } else {
                out[k] = static_cast<std::int16_t>(value);
            }
            ++k;
        }
        return k;
    }

    std::atomic<int> polls{0};
    std::atomic<std::uint64_t> lastAsked{0};

private:
    std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    bool loop_;
    std::size_t position_ = 0;
    bool muted_ = false;
    int left_ = 100;
    int right_ = 100;
    int gain_ = 0;
};

// "%p" of a pointer, as log lines print it.
inline std::string pointerText(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

// A ramp whose values never repeat within 65536 samples.
inline std::vector<std::int16_t> ramp(std::size_t n, int step = 97) {
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        // With step 97 the values start -32768, -32671, -32574 and wrap at i = 676, where 65572 %
        // 65536 = 36 gives -32732. The step must be odd for the values not to repeat; step 2 would
        // repeat after 32768 samples.
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i * static_cast<std::size_t>(step) % 65536) - 32768);
    }
    return samples;
}

}  // namespace audiotest

namespace audiotest {

// Holds one reference on a reference-counted audio object for a test's
// scope.
template <typename T>
class Held {
public:
    // object must not be null. For a freshly created object this is the reference that keeps it
    // alive until the scope ends.
    explicit Held(T* object) : object_(object) { object_->addRef(); }
    ~Held() { object_->release(); }
    // A copy would release a reference it had not taken, so copying is forbidden.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    T* get() const { return object_; }

private:
    T* object_;
};

}  // namespace audiotest
