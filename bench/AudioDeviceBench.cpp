// Microphones and speakers: the capture chain per 10 ms block at 16 kHz
// stereo with denoising, voice detection and gain control on, per codec (as
// a real-time factor); the mix per 100 ms tick with 1 to 64 sources;
// allocations per block or tick once warm (target zero); and the latency
// from a file microphone's block to the null speaker's mix through a real
// engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/CodecTable.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioEngine.h"
#include "audio/IAudioEntityNotification.h"
#include "audio/IAudioSource.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"
#include "audio/Vad.h"
#include "engine/Engine.h"
#include "foundation/BufferPool.h"
#include "foundation/TaskExecutor.h"
#include "group/RtpPayloadManager.h"
#include "BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;

// Samples are counted across both channels throughout: 16000 frames times 2 channels times 0.010 s
// gives the 320 of a block, which is 160 frames. A batch of 100 blocks is one second of audio.
constexpr std::int32_t kRate = 16000;
constexpr std::int32_t kChannels = 2;
constexpr std::uint64_t kBlockSamples = 320;  // 10 ms
constexpr int kBlocksPerBatch = 100;

// A 220 Hz tone whose loudness swings between 0.2 and 1.0 three times a second, plus noise from a
// fixed seed, so each run feeds the chain the same samples.
std::vector<std::int16_t> speechLike(std::size_t n) {
    std::vector<std::int16_t> samples(n);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1103515245u + 12345u;
        // i / 2 is the frame index, so the left and right samples of a frame share one tone value;
        // this holds for interleaved stereo only.
        const double t = static_cast<double>(i / 2) / kRate;
        // The tone peaks at 6000 and the noise adds -300 to 299, so the cast to 16 bits below
        // cannot overflow.
        const double v = 6000.0 * std::sin(2 * 3.14159265 * 220.0 * t) * (0.6 + 0.4 * std::sin(2 * 3.14159265 * 3 * t)) +
                         static_cast<double>((noise >> 16) % 600) - 300.0;
        samples[i] = static_cast<std::int16_t>(v);
    }
    return samples;
}

// What the capture chain uses of an engine: a real executor and pool, codecs
// by name.
class BenchAudioEngine : public IAudioEngine {
public:
    explicit BenchAudioEngine(std::string codec) : codec_(std::move(codec)) {
        policy_.audio.internalRate = kRate;
        policy_.audio.internalChannels = kChannels;
        pool_.setMaxActive(4096);
        pool_.setMaxPooledBytes(16u << 20);
        pool_.setMaxPooled(4096);
        executor_.setName("engineMainQ");
        executor_.start();
    }
    // Members are destroyed in reverse order, pool_ before executor_, so the executor is stopped
    // here while the pool its tasks may use still exists.
    ~BenchAudioEngine() override { executor_.stop(); }
    TaskExecutor* mainExecutor() const override { return const_cast<TaskExecutor*>(&executor_); }
    const ConfigurationObjects::EnginePolicy& policy() const override { return policy_; }
    // count is in samples and the pool takes bytes: a block of 320 samples asks for 640.
    ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::uint64_t count) override {
        return pool_.allocate(samples, count * 2);
    }
    // Ignores the encoder id and option it is asked for and builds the codec named in the
    // constructor, so one engine object measures one codec.
    std::unique_ptr<IEncoder> createEncoder(std::uint32_t, bool) override {
        return CodecTable::createEncoder(codec_, false, CodecTable::Setup{96, kRate, kChannels});
    }
    // No timer drives this engine: the benchmark pushes the blocks itself, so registrations are
    // dropped.
    void registerCoreTimerNotification(IHighResTimerNotification*, std::uint64_t) override {}
    void unregisterCoreTimerNotification(IHighResTimerNotification*, std::uint64_t) override {}
    TaskExecutor& executor() { return executor_; }

private:
    std::string codec_;
    TaskExecutor executor_;
    BufferPool pool_;
    ConfigurationObjects::EnginePolicy policy_;
};

class BenchMicrophone : public AudioInput {};

// The least a capture target can be: it accepts each block and adds up the encoded bytes. Its
// encoder id can be an arbitrary number because BenchAudioEngine::createEncoder does not look at
// it. The 20 ms framing spans two of the 10 ms blocks.
class CountingTarget : public IAudioCapturedNotification {
public:
    bool onAudioCapturePreEncode(const std::int16_t*, std::uint64_t, int) override { return true; }
    void onAudioCaptureEncoded(const std::uint8_t*, std::uint64_t bytes, std::uint64_t, int) override {
        bytes_ += bytes;
    }
    std::uint32_t getEncoderId() override { return 1; }
    int getFramingMs() override { return 20; }
    int getBlockCount() override { return 0; }
    bool getEncoderOption() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}
    std::uint64_t bytes_ = 0;
};

// Pushes blocks into a microphone by hand, a batch at a time, and waits for the engine's executor
// after each batch. The time per block comes from its own clock around the whole loop, and the
// allocations from the global counter with the cost of the waiting taken off.
void BM_CaptureChainPerBlock(benchmark::State& state, const char* codec) {
    BenchAudioEngine engine(codec);
    auto* microphone = new BenchMicrophone;
    microphone->addRef();
    microphone->setEngine(&engine);
    microphone->setInternalRate(kRate);
    microphone->setInternalChannels(kChannels);
    // The device format equals the internal one, so the figures hold no rate or channel
    // conversion.
    microphone->setSamplingRate(kRate);
    microphone->setChannels(kChannels);
    microphone->setBufferMs(0);
    microphone->setDenoise(true);
    auto* vad = new AudioUtils::Vad;
    vad->addRef();
    vad->configure(kRate, 2);
    microphone->setVad(vad);
    // Drops the reference taken by addRef above; the benchmark does not touch the detector again.
    vad->release();
    microphone->createAgc(kRate, kChannels, 2, 0, 255, 9, true, 3);
    CountingTarget target;
    // Start and registration run as a task on the executor. The lambda may capture locals by
    // reference because submitAndWait returns only after it has run.
    engine.executor().submitAndWait("setup", [&] {
        microphone->start();
        bool added = false;
        bool failed = false;
        microphone->registerNotificationTarget(&target, added, failed);
    });
    // Two seconds, 64000 samples, which is exactly 200 blocks. position therefore wraps to 0 on a
    // block boundary and no block reads past the end; another length must stay a multiple of
    // kBlockSamples.
    const auto signal = speechLike(kRate * kChannels * 2);
    std::size_t position = 0;
    auto batch = [&] {
        for (int i = 0; i < kBlocksPerBatch; ++i) {
            microphone->notifyTargets(signal.data() + position, kBlockSamples);
            position = (position + kBlockSamples) % signal.size();
        }
        // An empty task submitted behind the blocks: waiting for it brings the work they queued on
        // the executor into the measured time, and keeps the queue from growing from batch to
        // batch.
        engine.executor().submitAndWait("drain", [] {});
    };
    for (int i = 0; i < 5; ++i) {
        batch();  // warm: pools, FIFOs and codec state reach their working size
    }
    // What the benchmark's own "drain" marker costs, taken off below.
    const std::uint64_t drainsBefore = bench::allocationCount();
    for (int i = 0; i < 10; ++i) {
        engine.executor().submitAndWait("drain", [] {});
    }
    // Averaged over ten drains, since one batch contains one drain and the total is corrected by
    // this figure times the number of batches.
    const double allocationsPerDrain = static_cast<double>(bench::allocationCount() - drainsBefore) / 10.0;
    const std::uint64_t allocationsBefore = bench::allocationCount();
    std::uint64_t batches = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        batch();
        ++batches;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double perBlock = seconds / static_cast<double>(batches * kBlocksPerBatch);
    state.counters["us_per_block"] = perBlock * 1e6;
    // Processing time over the 10 ms a block lasts: 100 us per block gives 0.01, and a value above
    // 1 would mean slower than real time.
    state.counters["rtf"] = perBlock / 0.010;
    const double allocations = static_cast<double>(bench::allocationCount() - allocationsBefore) -
                               allocationsPerDrain * static_cast<double>(batches);
    // The drain cost is an average, so the corrected count can fall slightly below zero; it is
    // held at 0.
    state.counters["allocs_per_block"] = std::max(allocations, 0.0) / static_cast<double>(batches * kBlocksPerBatch);
    // target lives on this function's stack, so the microphone must let go of it before the
    // function returns, and does so on the executor, where it was registered.
    engine.executor().submitAndWait("teardown", [&] { microphone->clearNotificationTargets(); });
    microphone->release();
}
// Wall time decides how long each codec runs: this thread spends part of a batch waiting for the
// executor, and its own CPU time would leave that work out.
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, pcm, "ctPcm")->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, g711, "ctG711ulaw")->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, gsm, "ctGsm610")->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, amrnb, "ctAmrNb12200")->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, opus, "ctOpus16000")->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, speex, "ctSpxNb11000")->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, g729, "ctG729a")->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureChainPerBlock, cvsd, "ctCvsd16")->UseRealTime();

// A source playing a looped signal, neutral or with a gain and levels.
class LoopSource : public IAudioSource {
public:
    // Keeps a reference to the signal, not a copy: the vector must outlive the source and must not
    // be empty. Sources share the samples, but each has its own position.
    LoopSource(const std::vector<std::int16_t>& signal, bool traited) : signal_(signal), traited_(traited) {}
    void getMixTraits(bool& muted, int& left, int& right, int& gain) override {
        muted = false;
        left = traited_ ? 80 : 100;
        right = 100;
        gain = traited_ ? -20 : 0;
    }
    // Never runs dry: it wraps around the signal and returns the full n. With mixInto it adds to
    // what out holds, in int and clamped to 16 bits, so 30000 plus 5000 becomes 32767 instead of
    // wrapping to a negative value.
    std::uint64_t pollSourceAudio(std::int16_t* out, std::uint64_t n, bool mixInto) override {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int16_t s = signal_[position_];
            position_ = (position_ + 1) % signal_.size();
            out[i] = mixInto ? static_cast<std::int16_t>(std::clamp(out[i] + s, -32768, 32767)) : s;
        }
        return n;
    }

private:
    const std::vector<std::int16_t>& signal_;
    bool traited_;
    std::size_t position_ = 0;
};

// A speaker without a device: the benchmark calls mix() directly, so stopping and the polled
// notification have nothing to do.
class MixSpeaker : public AudioOutput {
public:
    bool startDevice() override { return start(); }
    void stopDevice() override {}
    void onAudioPolled(std::uint64_t, std::uint64_t, std::uint64_t) override {}
};

void BM_MixPerTick(benchmark::State& state) {
    const auto signal = speechLike(kRate * kChannels);
    auto* speaker = new MixSpeaker;
    speaker->addRef();
    speaker->setInternalRate(kRate);
    speaker->setInternalChannels(kChannels);
    std::vector<std::unique_ptr<LoopSource>> sources;
    // With one source only the neutral kind is measured; with 8, 32 or 64, half of them carry
    // traits.
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // Every other source needs the scratch pass of its traits.
        sources.push_back(std::make_unique<LoopSource>(signal, i % 2 == 1));
        speaker->addSource(sources.back().get());
    }
    // 3200 samples are 100 ms of 16 kHz stereo, one tick. The first mix runs before the counter is
    // read, so buffers that grow on first use are not charged to the ticks.
    std::vector<std::int16_t> block(3200);
    speaker->mix(block.data(), block.size(), 0, 0);
    const std::uint64_t allocationsBefore = bench::allocationCount();
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(speaker->mix(block.data(), block.size(), 0, 0));
        ++ticks;
    }
    state.counters["allocs_per_tick"] =
        static_cast<double>(bench::allocationCount() - allocationsBefore) / static_cast<double>(ticks);
    // Inverting the rate gives seconds spent per second of audio mixed: 1000 ticks in 0.05 s are
    // 100 s of audio, so the counter shows 0.0005.
    state.counters["tick_share_of_100ms"] =
        benchmark::Counter(static_cast<double>(ticks) * 0.1, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The speaker holds plain pointers to the sources, so they are taken out while the vector
    // still owns them.
    speaker->removeAllSources();
    speaker->release();
}
BENCHMARK(BM_MixPerTick)->Arg(1)->Arg(8)->Arg(32)->Arg(64);

// Latency through the engine's own devices: a file microphone with a click
// every half second, PCM packets decoded at once and played by a source of
// the null speaker. Measured from the capture task that sees a click to the
// speaker mix that plays it.
class ClickReceiver : public IAudioCapturedNotification, public IAudioSource, public IAudioEntityNotification {
public:
    ClickReceiver(std::uint32_t codec, std::unique_ptr<IDecoder> decoder) : codec_(codec), decoder_(std::move(decoder)) {
        decoder_->start();
    }
    ~ClickReceiver() override { decoder_->stop(); }
    // Records one time per block that holds a click, however many samples exceed the threshold.
    // The file has only silence and clicks of 30000, so 20000 separates the two.
    bool onAudioCapturePreEncode(const std::int16_t* samples, std::uint64_t count, int) override {
        if (std::any_of(samples, samples + count, [](std::int16_t s) { return s > 20000; })) {
            std::lock_guard<std::mutex> lock(mutex_);
            heardAt_.push_back(Clock::now());
        }
        return true;
    }
    void onAudioCaptureEncoded(const std::uint8_t* frame, std::uint64_t bytes, std::uint64_t, int) override {
        std::vector<std::int16_t> pcm(4000);
        const std::int32_t n = decoder_->decode(frame, bytes, pcm.data(), pcm.size());
        std::lock_guard<std::mutex> lock(mutex_);
        // A negative result from the decoder counts as no samples, so a failed packet adds nothing
        // to the FIFO.
        fifo_.insert(fifo_.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
    }
    std::uint32_t getEncoderId() override { return codec_; }
    int getFramingMs() override { return 20; }
    int getBlockCount() override { return 0; }
    bool getEncoderOption() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}
    void getMixTraits(bool& muted, int& left, int& right, int& gain) override {
        muted = false;
        left = right = 100;
        gain = 0;
    }
    // Hands out what has been decoded so far, possibly fewer samples than asked for or none. The
    // play time is taken when the mix fetches the click; the mutex guards the FIFO and both time
    // lists, which the capture and mix callbacks share.
    std::uint64_t pollSourceAudio(std::int16_t* out, std::uint64_t maxSamples, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t n = std::min<std::uint64_t>(maxSamples, fifo_.size());
        std::copy_n(fifo_.begin(), n, out);
        if (std::any_of(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(n),
                        [](std::int16_t s) { return s > 20000; })) {
            playedAt_.push_back(Clock::now());
        }
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    void onAudioEntityNotification(AudioEntity*, Event event) override {
        if (event == nePlaybackCompleted) {
            done_.store(true);
        }
    }
    // Pairs the clicks by order, first heard with first played, which holds as long as none is
    // lost in between. Clicks heard but not yet played are left out by taking the shorter list.
    std::vector<double> latenciesMs() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> out;
        for (std::size_t i = 0; i < std::min(heardAt_.size(), playedAt_.size()); ++i) {
            out.push_back(std::chrono::duration<double, std::milli>(playedAt_[i] - heardAt_[i]).count());
        }
        return out;
    }
    std::atomic<bool> done_{false};

private:
    std::uint32_t codec_;
    std::unique_ptr<IDecoder> decoder_;
    std::mutex mutex_;
    std::vector<std::int16_t> fifo_;
    std::vector<Clock::time_point> heardAt_;
    std::vector<Clock::time_point> playedAt_;
};

// Each iteration builds a whole engine, plays the click file through it once, and takes it down
// again; the figures are drawn from the clicks of all iterations together.
void BM_FileMicrophoneToNullSpeakerLatency(benchmark::State& state) {
    std::string folder = (std::filesystem::temp_directory_path() / "ondrix-audio-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string file = folder + "/clicks.raw";
    {
        std::vector<std::int16_t> samples(kRate * kChannels * 3, 0);
        // Three seconds of stereo are 96000 samples. The first click is at 0.25 s and one follows
        // every 16000 samples, so there are six; i is even, so i and i + 1 are the left and right
        // samples of one frame.
        for (std::size_t i = 8000; i < samples.size(); i += kRate * kChannels / 2) {
            samples[i] = samples[i + 1] = 30000;
        }
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before an engine opens it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    const nlohmann::json policy = {
        {"dataDirectory", folder},
        {"security", {{"certificate", {{"certificate", "bench-certificate"}, {"key", "bench-key"}}}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", {{"enabled", true}, {"hardwareEnabled", false}}},
        {"timelines", {{"enabled", false}}},
        {"database", {{"type", 0}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
    };
    std::vector<double> all;
    for (auto _ : state) {
        auto engine = std::make_unique<Engine>();
        engine->performInitialization();
        engine->setPolicy(policy.dump().c_str());
        engine->start();
        // The same id selects the encoder, through getEncoderId, and the decoder, so the receiver
        // can decode what the microphone encodes.
        const std::uint32_t pcm = engine->rtpPayloadManager()->findEncoderIdByType(5);
        ClickReceiver receiver(pcm, engine->rtpPayloadManager()->createDecoder(pcm));
        AudioInput* microphone = nullptr;
        AudioOutput* speaker = nullptr;
        // The speaker already has its source, and the microphone its entity notification, before
        // the subscription is made, so neither an early click nor the end of the file is missed.
        engine->mainExecutor()->submitAndWait("bench", [&] {
            speaker = engine->createAudioOutput(1);
            speaker->addSource(&receiver);
            microphone = engine->createFileAudioInput(file.c_str(), 0);
            microphone->setEntityNotification(&receiver);
            engine->subscribeToAudioInput(microphone, &receiver);
        });
        // The 20 ms polling step does not touch the results, which come from times taken inside
        // the receiver's callbacks.
        while (!receiver.done_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The file has ended, but its last samples may still wait in the FIFO; 300 ms leaves room
        // for three 100 ms mixes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The receiver is a local of this iteration, so both devices must be detached from it, on
        // the executor, before it is destroyed and before the engine stops.
        engine->mainExecutor()->submitAndWait("bench", [&] {
            engine->unsubscribeFromAudioInput(microphone, &receiver);
            engine->releaseAudioInput(microphone);
            speaker->removeSource(&receiver);
            engine->releaseAudioOutput(speaker);
        });
        const auto latencies = receiver.latenciesMs();
        all.insert(all.end(), latencies.begin(), latencies.end());
        engine->stop();
        engine->performCleanup();
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        // For an even count this is the upper of the two middle values: index 6 of 12.
        state.counters["latency_ms_median"] = all[all.size() / 2];
        state.counters["latency_ms_max"] = all.back();
        state.counters["clicks"] = static_cast<double>(all.size());
    }
    std::filesystem::remove_all(folder);
}
// An iteration lasts seconds and this thread mostly sleeps, so the count is fixed and wall time is
// reported.
BENCHMARK(BM_FileMicrophoneToNullSpeakerLatency)->Iterations(bench::iterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
