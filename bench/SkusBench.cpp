// The shared-key UDP path, one datagram at a time: a relay frame of 200 bytes
// (as the link queues stream data) handed to a running SharedKeyUdpStreamer,
// which takes the next counter, writes the datagram header, seals header and
// frame, queues the datagram and wakes its sender thread, which sends it on
// its connected socket to a loopback UDP socket drained by a thread of the
// benchmark (nothing answers: the streamer stays unconnected, which changes
// nothing on its sending side).
//
//   BM_SkusDatagram/type/ivPool  crypto type 1 (AES-256-CBC) or 3 (ChaCha20),
//                         with a full random IV per datagram (ivPool:0) or an
//                         index into a 64-byte IV pool (ivPool:1)
//
// Frames are handed over in bursts of 128, and each burst is let drain
// before the next, so the queue (1024 datagrams) never overflows.
//
// Counters, per datagram:
//   "cost_us"    the whole cost: CPU time of the handing-over thread inside
//                enqueue, plus CPU time of the sender thread ("enqueue_us",
//                "send_us" apart)
//   "evp_us"     the same 215 bytes (header and frame) encrypted by EVP
//                directly, in this run: a reused context given a new IV,
//                update, final (the IV copied from the pool, in both forms)
//   "seal_us"    the streamer's cipher transformer alone on the same bytes
//   "raw_send_us"  CPU time of one send() of a datagram of that size on a
//                plain connected socket to the same drain, in the same
//                bursts: what the kernel charges the sending thread on
//                loopback (the drain's wake-up included)
//   "allocs"     operator new and OpenSSL allocations on every thread of the
//                streamer after warm-up (the drain thread is not counted)
//   "delivered"  datagrams the drain read, over those handed over (loopback
//                drops when the drain falls behind)
//
//   BM_SkusCounterWindow/forged  the receiving side's counter window
//                (Skus::CounterWindow::check and apply) over 100,000 of the
//                relay's counters, with one in 20 of them lost; forged:1
//                adds a forged pair sent back to back (far ahead, each pair
//                2^16 from the last, so every pair needs a range of its own
//                and the record keeps closing gaps) after every 5th of the
//                relay's, forged:2 a lone copy 48 ahead instead (held, then
//                dropped by the relay's next), forged:3 a copy at the
//                relay's next counter instead (taken; the relay's own is
//                refused and found displaced by its bytes)
//
// Counters, per datagram of the relay's: "window_ns" the window's CPU time,
// "print_ns" that of the fingerprint the receiving side takes of each
// datagram besides (over 215 bytes),
// "ranges" the record's ranges at the end, "taken" the relay's datagrams
// taken over those that came.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "OpenSslAllocationCounter.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "foundation/BufferPool.h"
#include "foundation/Clock.h"
#include "foundation/ReferencedBuffer.h"
#include "group/IPacketReceiver.h"
#include "relay/ProtocolUtils.h"
#include "relay/SharedKeyUdpStreamer.h"
#include "relay/SkusDatagram.h"
#include "BenchSmoke.h"

namespace {

constexpr std::size_t kFrameBytes = 200;
constexpr std::size_t kBurst = 128;
constexpr std::uint64_t kSession = 0x1122334455667788ull;
constexpr const char* kPassword = "00112233445566778899aabbccddeeff";
constexpr std::uint16_t kPoolBytes = 64;

// Nothing comes back to a streamer no peer answers; a stray datagram is
// dropped.
class NullReceiver final : public IPacketReceiver {
public:
    void onPacketReceiverConnected(std::uint64_t) override {}
    void onPacketReceiverConnectFailed(std::uint64_t) override {}
    void onPacketReceiverDisconnected(std::uint64_t) override {}
    void onPacketReceived(std::uint64_t, RefPtr<ReferencedBuffer>) override {}
    ReferencedBuffer* allocateBuffer(std::uint64_t, const void*, std::size_t) override { return nullptr; }
};

// A loopback UDP socket and the thread that reads it empty.
class UdpDrain {
public:
    UdpDrain() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int bytes = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        timeval wait{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] {
            bench::countThisThread(false);
            std::uint8_t datagram[2048];
            while (!stopping_.load()) {
                if (::recv(fd_, datagram, sizeof(datagram), 0) > 0) {
                    received_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    ~UdpDrain() {
        stopping_.store(true);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

std::uint64_t threadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// CPU time so far of this process's thread named `name` (the first one), ns;
// 0 when there is none.
std::uint64_t namedThreadCpuNs(const char* name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    std::uint64_t ns = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        char comm[32] = {};
        if (std::FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
            if (std::fgets(comm, sizeof(comm), f) == nullptr) {
                comm[0] = 0;
            }
            std::fclose(f);
        }
        comm[std::strcspn(comm, "\n")] = 0;
        if (std::strcmp(comm, name) != 0) {
            continue;
        }
        if (std::FILE* f = std::fopen((dir + "/schedstat").c_str(), "r")) {
            unsigned long long onCpu = 0;
            if (std::fscanf(f, "%llu", &onCpu) == 1) {
                ns = onCpu;
            }
            std::fclose(f);
        }
        break;
    }
    ::closedir(tasks);
    return ns;
}

bool waitFor(const auto& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // Asleep, not spinning: the waiting must not compete with the
        // threads it waits for (for the queue's lock, for a core).
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// The header and frame of one datagram, as the streamer seals them.
std::vector<std::uint8_t> clearDatagram(const std::uint8_t* frame) {
    std::vector<std::uint8_t> clear(Skus::kEncryptedHeaderSize + kFrameBytes);
    Skus::writeHeader(clear.data(), Skus::kOpMedia, kSession, true, 1);
    std::memcpy(clear.data() + Skus::kEncryptedHeaderSize, frame, kFrameBytes);
    return clear;
}

// ns per encryption of `clear` by EVP alone, with the streamer's key and an
// IV taken from the pool.
double rawEvpNs(bool chacha, const std::vector<std::uint8_t>& clear, const DerivedKey& key,
                const std::vector<std::uint8_t>& pool) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = chacha ? EVP_chacha20() : EVP_aes_256_cbc();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    std::vector<std::uint8_t> out(clear.size() + 32);
    std::uint8_t iv[16] = {};
    constexpr int kRuns = 20000;
    std::uint64_t sink = 0;
    const std::uint64_t start = Utils::monotonicNs();
    for (int i = 0; i < kRuns; ++i) {
        std::memcpy(iv, pool.data() + (i % 32), sizeof(iv));
        int n = 0;
        int last = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, clear.data(), static_cast<int>(clear.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
        sink += static_cast<std::uint64_t>(n + last);
    }
    const std::uint64_t ns = Utils::monotonicNs() - start;
    benchmark::DoNotOptimize(sink);
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<double>(ns) / kRuns;
}

// ns per sealing of `clear` by a transformer like the streamer's.
double transformerNs(bool chacha, bool pooled, const std::vector<std::uint8_t>& clear, const DerivedKey& key,
                     const std::vector<std::uint8_t>& pool) {
    std::unique_ptr<Crypto::Transformer> encryptor = newEncryptor(
        chacha ? Crypto::Transformer::kChaCha20 : Crypto::Transformer::kAes256Cbc, key.data(), kDerivedKeyLength * 8);
    if (pooled) {
        encryptor->setIvPool(pool.data(), kPoolBytes / 2);
    }
    std::vector<std::uint8_t> out(clear.size() + Skus::kSealOverhead);
    const Crypto::Transformer::Source source{clear.data(), static_cast<std::int32_t>(clear.size())};
    constexpr int kRuns = 20000;
    std::uint64_t sink = 0;
    const std::uint64_t start = Utils::monotonicNs();
    for (int i = 0; i < kRuns; ++i) {
        sink += encryptor->encryptSources(&source, 1, out.data());
    }
    const std::uint64_t ns = Utils::monotonicNs() - start;
    benchmark::DoNotOptimize(sink);
    return static_cast<double>(ns) / kRuns;
}

// Thread CPU ns per send() of a `size`-byte datagram on a plain connected
// socket to `port`, in the same bursts as the streamer's.
double rawSendNs(std::uint16_t port, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 0;
    }
    std::vector<std::uint8_t> datagram(size, 0x5A);
    constexpr int kBursts = 150;
    const std::uint64_t before = threadCpuNs();
    for (int b = 0; b < kBursts; ++b) {
        for (std::size_t i = 0; i < kBurst; ++i) {
            benchmark::DoNotOptimize(::send(fd, datagram.data(), datagram.size(), 0));
        }
    }
    const std::uint64_t ns = threadCpuNs() - before;
    ::close(fd);
    return static_cast<double>(ns) / (kBursts * kBurst);
}

void BM_SkusDatagram(benchmark::State& state) {
    const auto cryptoType = static_cast<std::int32_t>(state.range(0));
    const bool pooled = state.range(1) != 0;
    const bool chacha = cryptoType >= 3;
    UdpDrain drain;
    NullReceiver receiver;
    SharedKeyUdpStreamer streamer("bench", &receiver, 0);
    SharedKeyUdpStreamer::Settings settings;
    settings.cryptoType = cryptoType;
    settings.password = kPassword;
    settings.bytesInIvField = pooled ? kPoolBytes : 0;
    settings.peerAddress = "127.0.0.1";
    settings.peerPort = drain.port();
    settings.family = 2;
    settings.localPort = 0;
    settings.sessionId = kSession;
    settings.transmitCounter = 100;
    streamer.configure(settings);
    // The start-up probes show that the sender runs.
    if (drain.port() == 0 || !streamer.start() ||
        !waitFor([&] { return drain.received() >= static_cast<std::uint64_t>(SharedKeyUdpStreamer::kStartupProbes); },
                 5000)) {
        state.SkipWithError("the streamer did not start");
        return;
    }

    BufferPool pool;
    ReferencedBuffer* frame = pool.allocate(nullptr, kFrameBytes);
    std::uint8_t* bytes = frame->data().data();
    for (std::size_t i = 0; i < kFrameBytes; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    // A stream frame as the link queues it: header in host order.
    const std::uint16_t op = ProtocolUtils::opForwardStreamMessage;
    const auto payloadLength = static_cast<std::uint16_t>(kFrameBytes - ProtocolUtils::kHeaderSize);
    bytes[0] = 1;
    bytes[1] = 0;
    std::memcpy(bytes + 2, &op, 2);
    std::memset(bytes + 4, 0, 4);
    std::memcpy(bytes + 8, &payloadLength, 2);

    const auto burst = [&](std::size_t count, std::uint64_t& callerNs) {
        const std::uint64_t before = threadCpuNs();
        for (std::size_t i = 0; i < count; ++i) {
            streamer.enqueue(frame);
        }
        callerNs += threadCpuNs() - before;
        return waitFor([&] { return streamer.isEmpty(); }, 5000);
    };
    std::uint64_t warmUpNs = 0;
    bool ok = true;
    for (int i = 0; ok && i < 40; ++i) {
        ok = burst(kBurst, warmUpNs);
    }

    const std::uint64_t senderBefore = namedThreadCpuNs("udpSocketSender");
    const std::uint64_t allocsBefore = bench::allocationCountWithOpenSsl();
    const std::uint64_t receivedBefore = drain.received();
    std::uint64_t callerNs = 0;
    std::size_t inBurst = 0;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        ++inBurst;
        if (inBurst == kBurst) {
            ok = ok && burst(kBurst, callerNs);
            sent += kBurst;
            inBurst = 0;
        }
    }
    ok = ok && burst(inBurst, callerNs);
    sent += inBurst;
    // The last sendto has returned once the drain saw the datagram (or
    // shortly after, when loopback dropped it).
    waitFor([&] { return drain.received() - receivedBefore >= sent; }, 200);
    const std::uint64_t allocs = bench::allocationCountWithOpenSsl() - allocsBefore;
    const std::uint64_t senderNs = namedThreadCpuNs("udpSocketSender") - senderBefore;
    const std::uint64_t delivered = drain.received() - receivedBefore;
    streamer.stop();
    frame->release();
    if (!ok || sent == 0) {
        state.SkipWithError("the streamer did not drain its queue");
        return;
    }

    DerivedKey key{};
    std::vector<std::uint8_t> ivPool;
    deriveKeyFromHexPassword(kPassword, key);
    generateKeyMaterial(key.data(), key.size(), kPoolBytes, ivPool, "", "");
    const std::vector<std::uint8_t> clear = clearDatagram(bytes);
    const double evpNs = rawEvpNs(chacha, clear, key, ivPool);
    const double sealNs = transformerNs(chacha, pooled, clear, key, ivPool);
    const double sendNs = rawSendNs(drain.port(), clear.size() + Crypto::Transformer::kIvLength);

    const auto n = static_cast<double>(sent);
    state.counters["enqueue_us"] = static_cast<double>(callerNs) / n / 1000.0;
    state.counters["send_us"] = static_cast<double>(senderNs) / n / 1000.0;
    state.counters["cost_us"] = static_cast<double>(callerNs + senderNs) / n / 1000.0;
    state.counters["evp_us"] = evpNs / 1000.0;
    state.counters["seal_us"] = sealNs / 1000.0;
    state.counters["raw_send_us"] = sendNs / 1000.0;
    state.counters["allocs"] = static_cast<double>(allocs) / n;
    state.counters["delivered"] = static_cast<double>(delivered) / n;
}
BENCHMARK(BM_SkusDatagram)
    ->ArgNames({"type", "ivPool"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Iterations(bench::iterations(200000))
    ->UseRealTime();

void BM_SkusCounterWindow(benchmark::State& state) {
    using Check = Skus::CounterWindow::Check;
    const auto forged = state.range(0);
    constexpr std::uint32_t kRelayDatagrams = 100000;
    std::uint64_t windowNs = 0;
    std::uint64_t printNs = 0;
    std::uint64_t printed = 0;
    std::uint64_t came = 0;
    std::uint64_t taken = 0;
    std::size_t ranges = 0;
    for (auto _ : state) {
        Skus::CounterWindow window;
        // A forged datagram's fingerprint differs from the relay's with the
        // same counter; what taking one costs is measured apart, below.
        const auto feed = [&window](std::uint32_t counter, std::uint8_t sender = 0) {
            const std::uint32_t print = (counter * 2654435761u) ^ sender;
            const Check check = window.check(counter);
            if (Skus::CounterWindow::refuses(check)) {
                benchmark::DoNotOptimize(window.displaced(counter, print));
            }
            window.apply(counter, check, print);
            return check;
        };
        std::uint32_t pair = 1u << 30;
        const std::uint64_t started = threadCpuNs();
        for (std::uint32_t counter = 100; counter < 100 + kRelayDatagrams; ++counter) {
            if (counter % 20 == 0) {
                continue;  // lost on the way
            }
            ++came;
            const Check check = feed(counter);
            taken += Skus::CounterWindow::refuses(check) || check == Check::kHold ? 0 : 1;
            if (counter % 5 == 1 && forged == 1) {
                feed(pair, 1);
                feed(pair + 1, 1);
                pair += 1u << 16;
            } else if (counter % 5 == 1 && forged == 2) {
                feed(counter + 48, 1);
            } else if (counter % 5 == 1 && forged == 3) {
                feed(counter + 1, 1);
            }
        }
        windowNs += threadCpuNs() - started;
        ranges = window.ranges();
        benchmark::DoNotOptimize(window.last());
        // The fingerprint the receiving side takes of each datagram it
        // reads: over 215 bytes (a 200-byte frame and its header).
        std::uint8_t bytes[215] = {};
        const std::uint64_t printStarted = threadCpuNs();
        for (std::uint32_t counter = 100; counter < 100 + kRelayDatagrams; ++counter) {
            std::memcpy(bytes, &counter, sizeof(counter));
            benchmark::DoNotOptimize(Skus::fingerprint(bytes, sizeof(bytes)));
        }
        printNs += threadCpuNs() - printStarted;
        printed += kRelayDatagrams;
    }
    state.counters["window_ns"] = static_cast<double>(windowNs) / static_cast<double>(came);
    state.counters["print_ns"] = static_cast<double>(printNs) / static_cast<double>(printed);
    state.counters["ranges"] = static_cast<double>(ranges);
    state.counters["taken"] = static_cast<double>(taken) / static_cast<double>(came);
}

BENCHMARK(BM_SkusCounterWindow)
    ->ArgName("forged")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(bench::iterations(20))
    ->Unit(benchmark::kMillisecond);

}  // namespace
