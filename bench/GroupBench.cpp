// The group transmit and receive paths, group set-up and a call in an engine.
//
//   BM_TransmitFrame/sealed:<s>/smoothing:<m>
//                               one encoded 20 ms G.711 frame from the capture
//                               side's callback until the datagram is queued on
//                               a real UDP connection to loopback, plain (0) or
//                               AES-256-CBC sealed (1), sent at once (0) or
//                               through the smoothing queue at the next 20 ms
//                               tick (1, the default), in batches of 50 that
//                               the connection's sender puts on the wire before
//                               the next; counters: allocations per frame after
//                               warm-up (operator new and OpenSSL's allocator,
//                               every engine thread, the sender's sends
//                               included), the RTP packet pool's hit rate and
//                               the datagrams that reached the loopback sink
//   BM_RawAesCbcSeal            the cipher alone on a packet of the same size
//   BM_ReceiveDatagram/sealed:<s>
//                               a talker's G.711 datagrams from a loopback
//                               socket through a group's UDP connection until
//                               the group has processed them, in batches of 50;
//                               counters: allocations per datagram after
//                               warm-up (every engine thread), the warm-up's
//                               length and the datagrams the group took in
//   BM_WriteTalkerExtension     the 1912 extension with every optional field
//   BM_CreateAndJoinGroup       a raw group created and joined through a
//                               started Engine until its UDP connection reports
//                               connected, then deleted (deletion not timed)
//   BM_EngineCallSteadyState    a talker group and a listener group of one
//                               started Engine in a call over loopback (file
//                               microphone to null speaker); counter:
//                               allocations per second of the call after
//                               warm-up, every thread but the benchmark's (no
//                               process logger)
//
// The groups of the transmit and receive benchmarks run on the tests'
// stand-in engine (real executor, pools and payload manager) with
// UdpSocketConnection transports; no process logger, so no log output.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "BenchFolder.h"
#include "BenchIdentity.h"
#include "OpenSslAllocationCounter.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "engine/AudioDeviceRegistry.h"
#include "engine/Engine.h"
#include "foundation/IHighResTimerNotification.h"
#include "foundation/PoolStats.h"
#include "group/Group.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpPacket.h"
#include "group/WireBytes.h"
#include "net/UdpSocketConnection.h"
#include "support/FreePort.h"
#include "support/GroupEngineStandIn.h"
#include "BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t allocations() {
    return bench::allocationCountWithOpenSsl();
}

// Reads and drops what reaches a loopback port, so the sender never waits.
class Sink {
public:
    Sink() {
        socket_ = testsupport::boundLoopbackUdpSocket(port_);
        timeval wait{0, 100000};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        reader_ = std::thread([this] {
            char buffer[2048];
            while (!stop_.load()) {
                if (::recv(socket_, buffer, sizeof(buffer), 0) > 0) {
                    received_.fetch_add(1);
                }
            }
        });
    }
    ~Sink() {
        stop_ = true;
        reader_.join();
        ::close(socket_);
    }
    int port() const { return port_; }
    std::uint64_t received() const { return received_.load(); }

private:
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread reader_;
};

// The stand-in engine with real UDP transports.
class UdpStandIn : public testsupport::FakeGroupEngine {
public:
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, std::int32_t kind,
                                                              IPacketReceiver* owner, std::uint64_t context) override {
        return new UdpSocketConnection(name, kind, owner, context);
    }
};

// Waits up to `limit` for `done`; false when it never held.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// A group of `definition` joined until its UDP connection has its sockets
// (and sender) up; without them every frame would only pass through the
// outbound queue's overflow. Null, the benchmark skipped, when it cannot be.
Group* joinConnected(benchmark::State& state, UdpStandIn& engine, const nlohmann::json& definition) {
    Group* group = engine.makeGroup(definition.dump());
    if (group == nullptr) {
        state.SkipWithError("the group cannot be configured");
        return nullptr;
    }
    engine.run([&] { group->join(); });
    if (!waitUntil([&] { return !engine.events.named("onGroupConnected").empty(); }, std::chrono::seconds(10))) {
        state.SkipWithError("the group's UDP connection did not connect");
        engine.dispose(group);
        return nullptr;
    }
    return group;
}

void BM_TransmitFrame(benchmark::State& state) {
    const bool sealed = state.range(0) != 0;
    const bool smoothed = state.range(1) != 0;
    Sink sink;
    UdpStandIn engine;
    nlohmann::json definition = {
        {"type", 1},
        {"id", "bench"},
        {"alias", "Bench"},
        {"interfaceName", "lo"},
        {"rx", {{"address", "127.0.0.1"}, {"port", 0}}},
        {"tx", {{"address", "127.0.0.1"}, {"port", sink.port()}}},
        {"txAudio", {{"encoder", 1}, {"framingMs", 20}, {"enableSmoothing", smoothed}}},
        {"audio", {{"outputId", -1}}},
        {"timeline", {{"enabled", false}}},
    };
    if (sealed) {
        definition["cryptoPassword"] = "00112233445566778899aabbccddeeff";
    }
    Group* group = joinConnected(state, engine, definition);
    if (group == nullptr) {
        return;
    }
    bool begun = false;
    engine.run([&] {
        group->onAudioCaptureProvidedInfo(0, 8, 20, 0, 20.0);
        begun = group->beginTxAdvanced(R"({"priority":1,"alias":"Bench"})", false);
    });
    if (!begun) {
        state.SkipWithError("the transmission did not begin");
        engine.dispose(group);
        return;
    }
    // With smoothing the frame waits in the group's queue for the 20 ms
    // core-timer tick, given here by hand after every frame.
    constexpr std::uint64_t kTickNs = 20000000;
    IHighResTimerNotification* ticker = nullptr;
    for (const auto& [registrant, intervalNs] : engine.timers()) {
        if (intervalNs == kTickNs) {
            ticker = registrant;
        }
    }
    if (smoothed && ticker == nullptr) {
        state.SkipWithError("the transmission registered no 20 ms timer");
        engine.dispose(group);
        return;
    }
    const std::vector<std::uint8_t> frame(160, 0x55);
    constexpr int kBatch = 50;
    auto sendBatch = [&] {
        for (int i = 0; i < kBatch; ++i) {
            group->onAudioCaptureEncoded(frame.data(), frame.size(), 160, 0);
            if (smoothed) {
                ticker->onHighResTimerTick(kTickNs, 0);
            }
        }
    };
    // Until every packet is back in the pool and the sink has read every
    // frame: the sender has put the batch on the wire, as it does between
    // two frames of a real call.
    std::uint64_t sent = 0;
    const std::uint64_t receivedFirst = sink.received();
    auto awaitSent = [&] {
        sent += kBatch;
        waitUntil(
            [&] {
                PoolStats stats;
                engine.packets.rtpPool().getStats(stats);
                return stats.active == 0 && sink.received() - receivedFirst >= sent;
            },
            std::chrono::milliseconds(200));
    };
    // Warm-up. The pool first holds a batch's worth of packets that have
    // carried a frame: a sender that falls a whole batch behind finds no
    // empty pool, a burst no real call makes. Then the queues and buffers
    // reach their working size and the talker extension (every tenth
    // frame) lands on the pooled packets.
    {
        std::vector<RtpPacket*> held;
        for (int i = 0; i < kBatch; ++i) {
            if (RtpPacket* packet = engine.packets.allocateRtp()) {
                packet->buildSkeleton(0, frame.data(), frame.size());
                held.push_back(packet);
            }
        }
        for (RtpPacket* packet : held) {
            packet->release();
        }
    }
    for (int i = 0; i < 100; ++i) {
        engine.run(sendBatch);
        awaitSent();
    }
    const std::uint64_t receivedBefore = sink.received();
    PoolStats before;
    engine.packets.rtpPool().getStats(before);
    // This thread only drives the engine (its task records are the
    // harness's); every other thread, the executor and the connection's
    // sender and reader, is counted for the whole measurement.
    bench::countThisThread(false);
    const std::uint64_t allocationsBefore = allocations();
    for (auto _ : state) {
        double seconds = 0;
        engine.run([&] {
            const auto start = Clock::now();
            sendBatch();
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        });
        state.SetIterationTime(seconds / kBatch);
        awaitSent();
    }
    const std::uint64_t allocated = allocations() - allocationsBefore;
    bench::countThisThread(true);
    const auto frames = static_cast<double>(state.iterations()) * kBatch;
    PoolStats after;
    engine.packets.rtpPool().getStats(after);
    const double handedOut = static_cast<double>(after.allocations - before.allocations);
    state.counters["allocs_per_frame"] = frames > 0 ? static_cast<double>(allocated) / frames : 0;
    state.counters["pool_hit_pct"] =
        handedOut > 0 ? 100.0 * static_cast<double>(after.hits - before.hits) / handedOut : 0;
    state.counters["delivered_pct"] =
        frames > 0 ? 100.0 * static_cast<double>(sink.received() - receivedBefore) / frames : 0;
    engine.run([&] { group->endTx(2); });
    engine.dispose(group);
}
// Fixed iterations: each one is a batch with a pause for the sender, so
// letting the library grow the count until the manual time adds up would
// take minutes.
BENCHMARK(BM_TransmitFrame)
    ->ArgNames({"sealed", "smoothing"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(bench::iterations(2000))
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);

// The cipher alone: sealing the 172-byte RTP packet of one G.711 frame with
// AES-256-CBC (a fresh IV per packet), beside the sealed transmit path.
void BM_RawAesCbcSeal(benchmark::State& state) {
    std::uint8_t key[32];
    for (std::size_t i = 0; i < sizeof(key); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    auto encryptor = newEncryptor(Crypto::Transformer::kAes256Cbc, key, 256);
    const std::vector<std::uint8_t> packet(172, 0x55);
    std::vector<std::uint8_t> sealedBytes(packet.size() + Crypto::Transformer::kEncryptOverhead);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encryptor->process(packet.data(), packet.size(), 0, sealedBytes.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RawAesCbcSeal);

// A talker's G.711 datagrams, plain (0) or sealed (1), sent from this
// thread to a group's UDP connection on loopback in batches of 50, each
// processed before the next: the connection's reader, the buffer pool, the
// executor and the group's receive processing (no speaker, so decoded and
// not queued; at the stand-in's internal 16 kHz, resampled). The time is per
// batch, waits included.
void BM_ReceiveDatagram(benchmark::State& state) {
    const bool sealed = state.range(0) != 0;
    const int port = testsupport::freePort(SOCK_DGRAM);
    UdpStandIn engine;
    const std::string password = "00112233445566778899aabbccddeeff";
    nlohmann::json definition = {
        {"type", 1},
        {"id", "bench"},
        {"alias", "Bench"},
        {"interfaceName", "lo"},
        {"rx", {{"address", "127.0.0.1"}, {"port", port}}},
        {"tx", {{"address", "127.0.0.1"}, {"port", testsupport::freePort(SOCK_DGRAM)}}},
        {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
        {"audio", {{"outputId", -1}}},
        {"timeline", {{"enabled", false}}},
    };
    std::unique_ptr<Crypto::Transformer> encryptor;
    if (sealed) {
        definition["cryptoPassword"] = password;
        DerivedKey key;
        if (!deriveKeyFromHexPassword(password.c_str(), key)) {
            state.SkipWithError("the key cannot be derived");
            return;
        }
        encryptor = newEncryptor(Crypto::Transformer::kAes256Cbc, key.data(), key.size() * 8);
    }
    Group* group = port != 0 ? joinConnected(state, engine, definition) : nullptr;
    if (group == nullptr) {
        return;
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(port));

    constexpr int kBatch = 50;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t plain[12 + 160];
    std::memset(plain, 0x55, sizeof(plain));
    std::uint8_t sealedBytes[sizeof(plain) + Crypto::Transformer::kEncryptOverhead];
    std::uint64_t sent = 0;
    const auto stats = [&] {
        PoolStats out;
        engine.buffers.getStats(out);
        return out;
    };
    // Packets the group has taken in (read on its executor).
    const auto processed = [&] {
        std::uint64_t packets = 0;
        engine.run([&] { packets = group->rxTraffic().packets; });
        return packets;
    };
    const std::uint64_t processedFirst = processed();
    auto sendBatch = [&] {
        for (int i = 0; i < kBatch; ++i) {
            plain[0] = 0x80;
            plain[1] = 0;
            Wire::storeBe16(plain + 2, sequence++);
            Wire::storeBe32(plain + 4, timestamp);
            Wire::storeBe32(plain + 8, 0x1234);
            timestamp += 160;
            const std::uint8_t* bytes = plain;
            std::size_t length = sizeof(plain);
            if (encryptor != nullptr) {
                length = static_cast<std::size_t>(encryptor->process(plain, sizeof(plain), 0, sealedBytes));
                bytes = sealedBytes;
            }
            ::sendto(socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
        }
        sent += kBatch;
        // The group has taken in every datagram and given every buffer back.
        waitUntil([&] { return processed() - processedFirst >= sent && stats().active == 0; },
                  std::chrono::milliseconds(200));
    };
    // Warm-up. The buffer pool first holds the most buffers a batch can
    // need: a whole batch in flight (a burst no real call makes) beside the
    // executor's per-thread cache of up to 64 given-back buffers, which the
    // reader cannot take from. They are made as the reader fills them (a
    // datagram and a peer address) and given back on a thread that then
    // ends, which hands its cache to the pool's shared list.
    std::thread([&] {
        const std::uint8_t bytes[sizeof(sealedBytes)] = {};
        const sockaddr_storage peer{};
        std::vector<ReferencedBuffer*> held;
        for (int i = 0; i < 64 + 2 * kBatch; ++i) {
            if (ReferencedBuffer* buffer = engine.buffers.allocate(bytes, sizeof(bytes))) {
                buffer->peerAddress().assign(reinterpret_cast<const unsigned char*>(&peer), sizeof(peer));
                held.push_back(buffer);
            }
        }
        for (ReferencedBuffer* buffer : held) {
            buffer->release();
        }
    }).join();
    // Then until 100 batches in a row made no new pooled buffer or packet
    // (at most 2000 batches): the talker's processor, the pools and queues
    // reach their working size.
    const auto misses = [&] {
        PoolStats packets;
        engine.packets.rtpPool().getStats(packets);
        return stats().misses + packets.misses;
    };
    int warmBatches = 0;
    for (int quiet = 0; quiet < 100 && warmBatches < 2000; ++warmBatches) {
        const std::uint64_t missesBefore = misses();
        sendBatch();
        quiet = misses() == missesBefore ? quiet + 1 : 0;
    }
    const std::uint64_t processedBefore = processed();
    bench::countThisThread(false);
    const std::uint64_t allocationsBase = allocations();
    for (auto _ : state) {
        sendBatch();
    }
    const std::uint64_t allocated = allocations() - allocationsBase;
    bench::countThisThread(true);
    const auto datagrams = static_cast<double>(state.iterations()) * kBatch;
    state.counters["allocs_per_packet"] = datagrams > 0 ? static_cast<double>(allocated) / datagrams : 0;
    state.counters["warmup_batches"] = warmBatches;
    state.counters["processed_pct"] =
        datagrams > 0 ? 100.0 * static_cast<double>(processed() - processedBefore) / datagrams : 0;
    ::close(socket);
    engine.dispose(group);
}
BENCHMARK(BM_ReceiveDatagram)->ArgName("sealed")->Arg(0)->Arg(1)->Iterations(bench::iterations(2000))->Unit(benchmark::kMicrosecond);

void BM_WriteTalkerExtension(benchmark::State& state) {
    std::uint8_t alias[Rtp::kAliasLength];
    std::fill(alias, alias + sizeof(alias), 'A');
    std::uint8_t node[Rtp::kNodeIdLength];
    std::fill(node, node + sizeof(node), 0x5A);
    std::uint8_t out[Rtp::kHeaderExtensionBufferSize] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Rtp::writeHeaderExtension(Rtp::kFlagStart, 9, 0x0F, out, alias, node, 7, 99));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WriteTalkerExtension);

// Waits for group events of one name.
class Waiter : public testsupport::EventRecorder {
public:
    void onGroupCreated(const char* id, const char* extra) override {
        EventRecorder::onGroupCreated(id, extra);
        notify();
    }
    void onGroupConnected(const char* id, const char* extra) override {
        EventRecorder::onGroupConnected(id, extra);
        notify();
    }
    void onGroupDeleted(const char* id, const char* extra) override {
        EventRecorder::onGroupDeleted(id, extra);
        notify();
    }
    bool waitFor(const std::string& name, std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return named(name).size() >= count; });
    }

private:
    void notify() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Starts `engine` with a benchmark's policy: data in `folder`, loopback as
// the default interface, `audio` as the audio settings, no watchdog,
// timelines or database; `waiter` hears its group events.
void startEngine(Engine& engine, Waiter& waiter, const std::string& folder, const nlohmann::json& audio) {
    const bench::Identity& identity = bench::identity(false);
    const nlohmann::json policy = {
        {"dataDirectory", folder},
        {"security", {{"certificate", {{"certificate", identity.certificate}, {"key", identity.privateKey}}}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", audio},
        {"timelines", {{"enabled", false}}},
        {"database", {{"type", 0}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
    };
    engine.performInitialization();
    engine.setGroupNotificationSubscriber(&waiter);
    engine.setPolicy(policy.dump().c_str());
    engine.start();
}

void BM_CreateAndJoinGroup(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondrix-group-bench-XXXXXX").string();
    const std::string folder = mkdtemp(pattern.data()) != nullptr ? pattern : std::string("/tmp");
    Engine engine;
    Waiter waiter;
    startEngine(engine, waiter, folder, {{"enabled", false}});
    std::size_t round = 0;
    for (auto _ : state) {
        ++round;
        const std::string id = "g" + std::to_string(round);
        const std::string definition =
            nlohmann::json{{"type", 3}, {"id", id}, {"rx", {{"address", "127.0.0.1"}, {"port", 0}}}}.dump();
        const auto start = Clock::now();
        engine.createGroup(definition.c_str());
        engine.joinGroup(id.c_str());
        if (!waiter.waitFor("onGroupConnected", round)) {
            state.SkipWithError("the group did not connect");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        engine.deleteGroup(id.c_str());
        waiter.waitFor("onGroupDeleted", round);
    }
    engine.stop();
    engine.performCleanup();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CreateAndJoinGroup)->Iterations(bench::iterations(200))->UseManualTime()->Unit(benchmark::kMicrosecond);

// A call inside one started Engine: a talker group transmits a speech-like
// file over loopback to a listener group that plays it on the null speaker,
// through the engine's own executors, core timers, file microphone, capture
// chain, jitter queue and mixing. Counter:
// allocations per second of the call after a warm-up second, from every
// thread but this one.
void BM_EngineCallSteadyState(benchmark::State& state) {
    const std::string& folder = bench::folder("group-bench");
    // Eight seconds of a warbling tone at the internal format (16 kHz
    // stereo), loud enough for voice detection.
    const std::string speech = folder + "/speech.raw";
    {
        std::vector<std::int16_t> samples(8 * 16000 * 2);
        for (std::size_t i = 0; i < samples.size() / 2; ++i) {
            const double t = static_cast<double>(i) / 16000;
            const auto v =
                static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * (300 + 200 * std::sin(t * 3)) * t));
            samples[2 * i] = samples[2 * i + 1] = v;
        }
        std::ofstream(speech, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    const int listenerPort = testsupport::freePort(SOCK_DGRAM);
    const int talkerPort = testsupport::freePort(SOCK_DGRAM);
    const auto group = [&](const char* id, int rx, int tx, const nlohmann::json& audio) {
        return nlohmann::json{{"type", 1},
                              {"id", id},
                              {"rx", {{"address", "127.0.0.1"}, {"port", rx}}},
                              {"tx", {{"address", "127.0.0.1"}, {"port", tx}}},
                              {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                              {"audio", audio},
                              {"timeline", {{"enabled", false}}}}
            .dump();
    };
    Engine engine;
    Waiter waiter;
    startEngine(engine, waiter, folder, {{"enabled", true}, {"hardwareEnabled", false}});
    double perSecond = -1;
    for (auto _ : state) {
        engine.createGroup(
            group("listener", listenerPort, talkerPort, {{"outputHardwareId", AudioDeviceRegistry::kNullSpeakerId}})
                .c_str());
        engine.createGroup(group("talker", talkerPort, listenerPort, {{"inputId", -1}, {"outputId", -1}}).c_str());
        engine.joinGroup("listener");
        engine.joinGroup("talker");
        if (!waiter.waitFor("onGroupConnected", 2)) {
            state.SkipWithError("the groups did not connect");
            break;
        }
        const nlohmann::json params = {
            {"priority", 1}, {"alias", "Bench"}, {"audioUri", {{"uri", "file://" + speech}, {"repeatCount", 0}}}};
        engine.beginGroupTxAdvanced("talker", params.dump().c_str(), false);
        if (!waitUntil([&] { return !waiter.named("onGroupRxStarted").empty(); }, std::chrono::seconds(5))) {
            state.SkipWithError("the listener heard nothing");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bench::countThisThread(false);
        const std::uint64_t before = allocations();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const std::uint64_t allocated = allocations() - before;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        bench::countThisThread(true);
        perSecond = static_cast<double>(allocated) / seconds;
        if (!waiter.named("onGroupRxEnded").empty()) {
            state.SkipWithError("the call ended before the measurement did");
            break;
        }
        engine.endGroupTx("talker");
        engine.deleteGroup("talker");
        engine.deleteGroup("listener");
        waiter.waitFor("onGroupDeleted", 2);
    }
    state.counters["allocs_per_s"] = perSecond;
    engine.stop();
    engine.performCleanup();
}
BENCHMARK(BM_EngineCallSteadyState)->Iterations(bench::iterations(1))->Unit(benchmark::kMillisecond);

}  // namespace
