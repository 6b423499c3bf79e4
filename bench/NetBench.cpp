// The network transport on loopback.
//
// Datagrams are 172-byte payloads (a 20 ms voice packet with its headers);
// the first 8 bytes carry the monotonic time at which the sender handed the
// datagram over, so the receiving thread (recvmmsg, 64 at a time) measures
// enqueue-to-wire latency as enqueue-to-delivery on loopback.
//
//   BM_RawSendmmsg         the kernel's own pace: sendmmsg batches of 64
//   BM_UdpConnection       one UdpSocketConnection, enqueued as fast as the
//                          1024-item queue allows; "vs_raw" is its rate over
//                          the raw rate of the same run
//   BM_RawPaced16          16 sockets, 50 datagrams/s each, sendto
//   BM_UdpConnectionsPaced16  16 connections, 50 datagrams/s each: latency
//                          p50/p99 (us) and the process CPU share, with
//                          "p99_vs_raw" against BM_RawPaced16
//   BM_HttpFetch           UrlRetriever GET of a 1 KiB document from an
//                          in-process HTTP/1.1 server, start to completion
// Register order matters: each raw baseline runs before what compares to it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BufferPool.h"
#include "foundation/Clock.h"
#include "group/IPacketReceiver.h"
#include "net/UdpSocketConnection.h"
#include "net/UrlRetriever.h"
#include "BenchSmoke.h"

namespace {

// Has to stay at least 8, the bytes stamp() writes, and at most 2048, the size of one receive slot
// in Sink::run().
constexpr std::size_t kPayloadBytes = 172;
constexpr int kBatch = 64;

// Stays 0 when BM_RawSendmmsg has not run, for instance when it is filtered out; "vs_raw" is then
// left out. Google Benchmark may call a function several times to settle its iteration count, and
// each call overwrites the value, so the last one counts.
double gRawRate = 0;      // datagrams/s of BM_RawSendmmsg in this run
double gRawPacedP99 = 0;  // us, of BM_RawPaced16 in this run

// Port and address are both stored in network byte order, hence htons and htonl.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// With port 0 the kernel picks a free port, which the caller then reads back through portOf().
int boundSocket(std::uint16_t port = 0) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
}

std::uint16_t portOf(int socket) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// The raw 64-bit value goes in host byte order. Sink::run() reads it back in the same process and
// against the same clock, so no conversion is needed.
void stamp(unsigned char* payload) {
    const std::uint64_t now = Utils::monotonicNs();
    std::memcpy(payload, &now, sizeof(now));
}

// Receives on one loopback port with recvmmsg on a thread of its own,
// counting datagrams and keeping each one's latency.
class Sink {
public:
    Sink() : socket_(boundSocket()) {
        // 8 << 20 is 8388608 bytes, room for bursts that arrive while the receiving thread is
        // busy. SO_RCVBUFFORCE goes past the system's limit but needs CAP_NET_ADMIN; without it
        // the call fails and the socket keeps its default buffer.
        const int size = 8 << 20;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        // Started in the body, not the initializer list, so that every member run() uses is
        // already constructed.
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        // run() sees the flag after at most one 50 ms poll. The join comes before the close so
        // that the thread never polls a closed descriptor.
        stop_.store(true);
        thread_.join();
        ::close(socket_);
    }

    std::uint16_t port() const { return portOf(socket_); }
    // The acquire pairs with the release in run(): whoever reads a count here also finds the
    // latencies of those datagrams stored.
    std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

    // Waits until `count` datagrams have arrived in all; false after 2 s.
    bool waitFor(std::uint64_t count) const {
        // The count is a running total since construction, so callers pass their own running
        // total, not the size of the last round. The 2 s start anew with each call.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Yields instead of sleeping, because this wait is part of the timed loops and a sleep
            // would add its own length to the result.
            std::this_thread::yield();
        }
        return true;
    }

    // Latencies in microseconds since the last call, sorted.
    std::vector<double> takeLatencies() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> out;
        // The swap leaves the member empty, so a second call returns only what arrived in between.
        // Sorting is what percentile() relies on.
        out.swap(latenciesUs_);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    void run() {
        // One slot of 2048 bytes for each message of a batch, 131072 bytes in all; slot i begins
        // at i * 2048.
        std::vector<unsigned char> buffers(kBatch * 2048);
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        pollfd wait{socket_, POLLIN, 0};
        while (!stop_.load()) {
            // The timeout bounds how long a silent socket can keep the loop from looking at stop_.
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            // The headers are rebuilt before each call because recvmmsg writes its results into
            // them.
            for (int i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers.data() + i * 2048, 2048};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // MSG_DONTWAIT takes whatever is queued, up to 64. Without it, and with no timeout,
            // the call would block until the batch was full and inflate the latencies.
            const int n = ::recvmmsg(socket_, messages, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                continue;
            }
            // One reading serves the whole batch, taken before the lock so that waiting for the
            // mutex does not count as latency.
            const std::uint64_t now = Utils::monotonicNs();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (int i = 0; i < n; ++i) {
                    std::uint64_t sent;
                    std::memcpy(&sent, buffers.data() + i * 2048, sizeof(sent));
                    // Nanoseconds to microseconds: a difference of 2500 becomes 2.5.
                    latenciesUs_.push_back(static_cast<double>(now - sent) / 1000.0);
                }
            }
            // Comes after the latencies are stored. In the other order waitFor() could return
            // while takeLatencies() still missed the last batch.
            received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
        }
    }

    int socket_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::mutex mutex_;
    std::vector<double> latenciesUs_;
    std::thread thread_;
};

// Takes the element at index p * size, rounded down, without interpolating. For 200 values p =
// 0.99 gives index 198, the second largest; for 5 values p = 0.5 gives index 2, the middle one.
// The min keeps p = 1 inside the vector, and an empty vector gives 0.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User plus system time of all threads of the process, so the sink's receiving thread is included
// as well as the senders.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The owner side of a connection: nothing arrives on its RX port.
class NullReceiver : public IPacketReceiver {
public:
    void onPacketReceiverConnected(std::uint64_t) override { connected.fetch_add(1); }
    void onPacketReceiverConnectFailed(std::uint64_t) override {}
    void onPacketReceiverDisconnected(std::uint64_t) override {}
    void onPacketReceived(std::uint64_t, RefPtr<ReferencedBuffer>) override {}
    ReferencedBuffer* allocateBuffer(std::uint64_t, const void*, std::size_t) override { return nullptr; }
    // startedConnection() polls this to learn that the connection is up. It is never reset.
    std::atomic<int> connected{0};
};

// Returns null when start() fails. The connection is given a bare pointer to the receiver, so
// callers declare the receiver first and it is destroyed last. Each connection needs a fresh
// receiver: with a reused one the count would already be above 0 and the wait below would end at
// once.
std::unique_ptr<UdpSocketConnection> startedConnection(NullReceiver& receiver, std::uint16_t txPort) {
    auto c = std::make_unique<UdpSocketConnection>("bench", 1, &receiver, 0);
    c->setNicName("lo");
    c->setRxAddress("127.0.0.1");
    // Binds a throwaway socket to learn a free port, then closes it so that the connection can
    // bind that port itself.
    const int rx = boundSocket();
    const std::uint16_t rxPort = portOf(rx);
    ::close(rx);
    c->setRxPort(rxPort);
    c->setTxAddress("127.0.0.1");
    c->setTxPort(txPort);
    c->setTxPriority(2);
    if (!c->start()) {
        return nullptr;
    }
    while (receiver.connected.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the sender starts after the receiver hears
    return c;
}

// Each iteration sends 4 batches of 64, 256 datagrams, and waits for all of them before the next.
// BM_UdpConnection uses the same round size, so the two rates compare like with like.
void BM_RawSendmmsg(benchmark::State& state) {
    Sink sink;
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(sink.port());
    ::connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    unsigned char payloads[kBatch][kPayloadBytes] = {};
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    std::uint64_t expected = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < kBatch; ++i) {
                // Stamped while the batch is being filled, so a datagram's latency includes the
                // time spent preparing those after it.
                stamp(payloads[i]);
                vectors[i] = {payloads[i], kPayloadBytes};
                messages[i] = {};
                // No destination is set per message, because the socket was connected to the sink
                // above.
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            expected += static_cast<std::uint64_t>(::sendmmsg(sender, messages, kBatch, 0));
        }
        if (!sink.waitFor(expected)) {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    ::close(sender);
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
    const auto latencies = sink.takeLatencies();
    const double rate = static_cast<double>(expected) / secondsSince(start);
    state.counters["per_s"] = rate;
    state.counters["p50_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    gRawRate = rate;
}

void BM_UdpConnection(benchmark::State& state) {
    Sink sink;
    NullReceiver receiver;
    auto connection = startedConnection(receiver, sink.port());
    if (connection == nullptr) {
        state.SkipWithError("start failed");
        return;
    }
    BufferPool pool;
    unsigned char payload[kPayloadBytes] = {};
    std::uint64_t expected = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // 256 per round stays well inside the 1024-item queue.
        for (int i = 0; i < 4 * kBatch; ++i) {
            stamp(payload);
            ReferencedBuffer* b = pool.allocate(payload, kPayloadBytes);
            connection->enqueue(b);
            // Gives up this function's own reference; b is not touched after this.
            b->release();
        }
        // Counts what was enqueued. A datagram dropped anywhere on the way therefore shows up as
        // waitFor() timing out, which ends the run with an error.
        expected += 4 * kBatch;
        if (!sink.waitFor(expected)) {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    // Taken before stop() and before the latencies are sorted, so neither lowers the rate.
    const double rate = static_cast<double>(expected) / secondsSince(start);
    connection->stop();
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
    const auto latencies = sink.takeLatencies();
    state.counters["per_s"] = rate;
    state.counters["p50_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    // Guards the division for runs without the raw baseline. 300000/s against a raw 400000/s gives
    // 0.75.
    if (gRawRate > 0) {
        state.counters["vs_raw"] = rate / gRawRate;
    }
}

// Paced traffic: 16 senders, one datagram each every 20 ms, for the
// iteration's second. `send(i, payload)` sends through sender i.
template <typename Send>
void pacedSecond(Send send, unsigned char* payload) {
    // Callers index their own sockets or connections with i, so they must create exactly this
    // many. One call sends 16 * 50 = 800 datagrams.
    constexpr int kSenders = 16;
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 50; ++tick) {
        // Each tick is measured from the start, not from the previous tick, so delays do not add
        // up: tick 49 is due at 980 ms however late tick 48 ran. A tick already overdue runs at
        // once.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * tick));
        for (int i = 0; i < kSenders; ++i) {
            // Stamped anew for each sender, so the time spent on earlier senders in the tick is
            // not charged to later ones.
            stamp(payload);
            send(i, payload);
        }
    }
    // The last tick begins at 980 ms; waiting out the second keeps the pace even across iterations
    // and gives the CPU share a full second to relate to.
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
}

// Loss is not an error here: it shows as "received" below "datagrams". The CPU share is relative
// to one core, so 0.06 s of CPU over 3 s of wall time gives 2, and several busy threads can exceed
// 100.
void reportPaced(benchmark::State& state, Sink& sink, std::uint64_t sent, double cpuSeconds, double wallSeconds) {
    const auto latencies = sink.takeLatencies();
    state.counters["datagrams"] = static_cast<double>(sent);
    state.counters["received"] = static_cast<double>(sink.received());
    state.counters["p50_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["cpu_pct"] = wallSeconds > 0 ? 100.0 * cpuSeconds / wallSeconds : 0;
}

void BM_RawPaced16(benchmark::State& state) {
    Sink sink;
    sockaddr_in to = loopback(sink.port());
    std::vector<int> senders;
    for (int i = 0; i < 16; ++i) {
        senders.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    unsigned char payload[kPayloadBytes] = {};
    std::uint64_t sent = 0;
    const double cpuStart = processCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pacedSecond(
            [&](int i, unsigned char* p) {
                // The comparison adds 1 only when the whole payload was accepted, so a failed
                // sendto is not counted as sent.
                sent += ::sendto(senders[static_cast<std::size_t>(i)], p, kPayloadBytes, MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&to), sizeof(to)) == static_cast<ssize_t>(kPayloadBytes);
            },
            payload);
    }
    sink.waitFor(sent);
    reportPaced(state, sink, sent, processCpuSeconds() - cpuStart, secondsSince(wallStart));
    gRawPacedP99 = state.counters["p99_us"];
    for (int s : senders) {
        ::close(s);
    }
}

void BM_UdpConnectionsPaced16(benchmark::State& state) {
    Sink sink;
    // Held by pointer so that a receiver's address stays valid when the vector grows. Declared
    // before the connections, so it is destroyed after them.
    std::vector<std::unique_ptr<NullReceiver>> receivers;
    std::vector<std::unique_ptr<UdpSocketConnection>> connections;
    for (int i = 0; i < 16; ++i) {
        receivers.push_back(std::make_unique<NullReceiver>());
        connections.push_back(startedConnection(*receivers.back(), sink.port()));
        if (connections.back() == nullptr) {
            state.SkipWithError("start failed");
            return;
        }
    }
    BufferPool pool;
    unsigned char payload[kPayloadBytes] = {};
    std::uint64_t sent = 0;
    const double cpuStart = processCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pacedSecond(
            [&](int i, unsigned char* p) {
                ReferencedBuffer* b = pool.allocate(p, kPayloadBytes);
                connections[static_cast<std::size_t>(i)]->enqueue(b);
                b->release();
                // Counts datagrams handed to a queue, whereas BM_RawPaced16 counts those the
                // kernel accepted.
                ++sent;
            },
            payload);
    }
    sink.waitFor(sent);
    reportPaced(state, sink, sent, processCpuSeconds() - cpuStart, secondsSince(wallStart));
    if (gRawPacedP99 > 0) {
        state.counters["p99_vs_raw"] = state.counters["p99_us"] / gRawPacedP99;
    }
    for (auto& c : connections) {
        c->stop();
    }
}

// A minimal HTTP/1.1 server: answers every request head with a 1 KiB body
// and keeps nothing.
class DocumentServer {
public:
    DocumentServer() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a = loopback(0);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(socket_, 16);
        // Content-Length must match the length of the body appended here; change both together.
        response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1024\r\n\r\n" +
                    std::string(1024, 'd');
        thread_ = std::thread([this] { run(); });
    }
    ~DocumentServer() {
        stop_.store(true);
        thread_.join();
        ::close(socket_);
    }
    std::uint16_t port() const { return portOf(socket_); }

private:
    void run() {
        pollfd wait{socket_, POLLIN, 0};
        while (!stop_.load()) {
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            // Clients are served one after another on this thread, one request per connection, and
            // the connection is closed after the answer.
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string request;
            char chunk[2048];
            // Searches all that has been read so far, since the blank line ending the head may be
            // split between two reads.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
                // A peer that closes or fails ends the reading, but the response is still sent;
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
                // would end the process.
                if (n <= 0) {
                    break;
                }
                request.append(chunk, static_cast<std::size_t>(n));
            }
            ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int socket_;
    std::string response_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_HttpFetch(benchmark::State& state) {
    DocumentServer server;
    std::mutex mutex;
    std::condition_variable done;
    for (auto _ : state) {
        bool completed = false;
        std::int32_t status = 0;
        // A new retriever for each fetch, so its construction and destruction are part of the
        // measured time.
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setPort(server.port());
        retriever.setPath("/raw/tww/configuration");
        // The callback refers to this iteration's locals, which is why the loop body must not end
        // before completed is set.
        retriever.setCompletionCallback([&](UrlRetriever& r) {
            std::lock_guard<std::mutex> lock(mutex);
            status = r.getStatusCode();
            completed = true;
            done.notify_all();
        });
        retriever.get();
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a fetch that finishes before the wait begins: completed is already
        // true and the wait returns at once.
        done.wait(lock, [&] { return completed; });
        // Still 0 unless the callback stored a status, so a fetch that ended without a response
        // counts as failed too.
        if (status != 200) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
}

}  // namespace

// Real time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_RawSendmmsg)->UseRealTime()->MinTime(bench::minTime(1.0));
BENCHMARK(BM_UdpConnection)->UseRealTime()->MinTime(bench::minTime(1.0));
// Each iteration lasts a second by design, so the length of the run is set by an iteration count
// instead of a minimum time.
BENCHMARK(BM_RawPaced16)->UseRealTime()->Iterations(bench::iterations(3));
BENCHMARK(BM_UdpConnectionsPaced16)->UseRealTime()->Iterations(bench::iterations(3));
BENCHMARK(BM_HttpFetch)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
