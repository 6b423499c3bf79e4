// Datagram reception on loopback: recvWithDestination (recvmsg with packet
// information, sender and destination addresses) against plain recvfrom, in
// the same run. Each iteration receives a batch of datagrams that were sent
// with timing paused, so only the receive side is measured; items/s is
// datagrams per second. The argument is the payload size in bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/SocketAddress.h"
#include "foundation/SocketUtils.h"

namespace {

// Small enough that a batch always fits the default receive buffer.
constexpr int kBatch = 64;

// Two UDP sockets on loopback, both closed by the destructor. The sender is connected to the
// receiver's address, so a plain send() reaches it without naming a destination.
class LoopbackPair {
public:
    explicit LoopbackPair(bool packetInfo) {
        receiver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        // Port 0 lets the kernel pick a free port at bind; getsockname then writes the chosen port
        // back into the same variable, which connect needs, so the order of these calls matters.
        Utils::makeSocketAddress("127.0.0.1", 0, &address, 0);
        ::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
        socklen_t length = sizeof(address);
        ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length);
        ::connect(sender_, reinterpret_cast<sockaddr*>(&address), length);
        Utils::setReceiveBufferSize(receiver_, 1 << 20);
        // Packet information is switched on only for the run that reads it, so the recvfrom run
        // does not pay for the extra control data.
        if (packetInfo) {
            Utils::setReceivePacketInfo(receiver_, true);
        }
    }
    ~LoopbackPair() {
        ::close(receiver_);
        ::close(sender_);
    }

    bool sendBatch(const char* payload, std::size_t size) const {
        for (int i = 0; i < kBatch; ++i) {
            // One short or failed send fails the whole batch, because the receive loop waits on a
            // blocking socket for exactly kBatch datagrams.
            if (::send(sender_, payload, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
                return false;
            }
        }
        return true;
    }

    int receiver() const { return receiver_; }

private:
    int receiver_ = -1;
    int sender_ = -1;
};

// `receive` takes the socket, a buffer and its size, and returns the datagram's length.
template <typename Receive>
void runBatches(benchmark::State& state, bool packetInfo, Receive receive) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    LoopbackPair pair(packetInfo);
    // Bounds the benchmark argument: sendBatch reads `size` bytes from here, so a registered size
    // may not exceed 2048.
    char payload[2048];
    std::memset(payload, 0x5A, sizeof(payload));
    char buffer[4096];
    for (auto _ : state) {
        state.PauseTiming();
        const bool sent = pair.sendBatch(payload, size);
        state.ResumeTiming();
        if (!sent) {
            state.SkipWithError("send failed");
            break;
        }
        for (int i = 0; i < kBatch; ++i) {
            // Catches a -1 as well as a wrong length.
            if (receive(pair.receiver(), buffer, sizeof(buffer)) != static_cast<int>(size)) {
                state.SkipWithError("short or failed receive");
                return;
            }
        }
    }
    // One iteration counts as 64 datagrams: at 172 bytes that is 11,008 bytes.
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}

void BM_RecvWithDestination(benchmark::State& state) {
    runBatches(state, true, [](int socket, char* buffer, std::size_t size) {
        sockaddr_storage sender, destination;
        const int n = Utils::recvWithDestination(socket, buffer, size, 0, &sender, &destination);
        benchmark::DoNotOptimize(destination);
        return n;
    });
}

void BM_Recvfrom(benchmark::State& state) {
    runBatches(state, false, [](int socket, char* buffer, std::size_t size) {
        sockaddr_storage sender;
        // recvfrom overwrites the length, so it is set afresh for each call.
        socklen_t length = sizeof(sender);
        const ssize_t n = ::recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        benchmark::DoNotOptimize(sender);
        return static_cast<int>(n);
    });
}

// Both variants take the same sizes, so their rates can be compared pair by pair.
BENCHMARK(BM_RecvWithDestination)->Arg(172)->Arg(1200);
BENCHMARK(BM_Recvfrom)->Arg(172)->Arg(1200);

}  // namespace

BENCHMARK_MAIN();
