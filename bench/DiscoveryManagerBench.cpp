// Discovery: the cost of reading one SAP/SDP advert (accepted, with 1 to 40
// groups, and refused at the digest), and the manager under a flood of
// adverts that each name a new group, sent over loopback UDP as fast as one
// sender can: datagrams read per second, and the threads, resident memory
// and table size it ends with (all bounded: the table by its cap, the
// datagrams in flight by the manager's buffer pool).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/DiscoveryManager.h"
#include "discovery/IDiscoveryListener.h"
#include "discovery/SapAdvert.h"
#include "foundation/RefPtr.h"
#include "foundation/TaskExecutor.h"
#include "group/IDatagramFactory.h"
#include "group/PacketAllocator.h"
#include "net/UdpSocketConnection.h"

namespace {

const std::string kShared = Discovery::kBuiltInSapSharedText;

std::vector<std::uint8_t> advertOf(int groups, int firstId) {
    std::vector<std::string> lines;
    for (int i = 0; i < groups; ++i) {
        lines.push_back(Discovery::formatSapGroupLine(
            {"GROUP-" + std::to_string(firstId + i), 1, "239.1.1.1", 5000 + i, "239.1.1.2", 6000}));
    }
    return Discovery::buildSapAdverts(lines, "{NODE}", "bench", kShared, "224.2.127.254").front().bytes;
}

void BM_ReadSapAdvert(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = advertOf(static_cast<int>(state.range(0)), 0);
    for (auto _ : state) {
        const Discovery::SapReading reading = Discovery::readSapAdvert(bytes.data(), bytes.size(), kShared);
        benchmark::DoNotOptimize(reading.groups.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadSapAdvert)->Arg(1)->Arg(10)->Arg(40);

void BM_ReadAlteredSapAdvert(benchmark::State& state) {
    std::vector<std::uint8_t> bytes = advertOf(10, 0);
    bytes[Discovery::kSapTextOffset + 20] ^= 1;
    for (auto _ : state) {
        const Discovery::SapReading reading = Discovery::readSapAdvert(bytes.data(), bytes.size(), kShared);
        benchmark::DoNotOptimize(reading.result);
    }
}
BENCHMARK(BM_ReadAlteredSapAdvert);

class UdpFactory final : public IDatagramFactory {
public:
    IPooledPacket* allocatePacket(std::int32_t kind) override { return packets.allocate(kind); }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, std::int32_t kind,
                                                              IPacketReceiver* owner, std::uint64_t context) override {
        return new UdpSocketConnection(name, kind, owner, context);
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override {
        connection->stop();
        delete connection;
    }
    PacketAllocator packets;
};

class CountingListener final : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char*, const char*) override {}
    void onAssetRediscovered(const char*, const char*) override {}
    void onAssetUndiscovered(const char*, const char*) override {}
    void onGroupDiscovered(const char*, const char*) override { ++discovered; }
    void onGroupRediscovered(const char*, const char*) override {}
    void onGroupUndiscovered(const char*, const char*) override {}
    void onForwardKoravelQueryToActiveDiscoveryManager(const char*) override {}
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*) override {}
    std::uint64_t discovered = 0;  // "engineMainQ"
};

// A field of /proc/self/status in kB.
double statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(std::string(field).size() + 1));
        }
    }
    return 0;
}

void BM_SapFloodOfNewGroupIds(benchmark::State& state) {
    // The adverts, each naming new groups, made before the clock runs.
    constexpr int kDatagrams = 20000;
    std::vector<std::vector<std::uint8_t>> adverts;
    for (int i = 0; i < kDatagrams; ++i) {
        adverts.push_back(advertOf(1, i));
    }
    TaskExecutor executor;
    executor.setName("engineMainQ");
    executor.start();
    UdpFactory factory;
    CountingListener listener;
    RefPtr<DiscoveryManager> manager(new DiscoveryManager);
    manager->setExecutor(&executor);
    manager->setDatagramFactory(&factory);
    manager->setListener(&listener);

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sender, reinterpret_cast<sockaddr*>(&self), sizeof(self));
    socklen_t length = sizeof(self);
    ::getsockname(sender, reinterpret_cast<sockaddr*>(&self), &length);
    // The manager listens on loopback at a port nobody else has: the port
    // the sender held, once it moves.
    const int port = ntohs(self.sin_port);
    ::close(sender);
    const int flood = ::socket(AF_INET, SOCK_DGRAM, 0);

    ConfigurationObjects::DiscoveryConfiguration c;
    c.sap.enabled = true;
    c.sap.interfaceName = "lo";
    c.sap.address.address = "127.0.0.1";
    c.sap.address.port = port;
    executor.submitAndWait("start", [&] { manager->configure(&c) && manager->start(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader binds
    const double threadsBefore = statusKb("Threads:");
    const double rssBefore = statusKb("VmRSS:");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(port));

    double peakThreads = threadsBefore;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (const auto& advert : adverts) {
            ::sendto(flood, advert.data(), advert.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
            if (++sent % 1000 == 0) {
                peakThreads = std::max(peakThreads, statusKb("Threads:"));
            }
        }
        executor.submitAndWait("drain", [] {});
    }
    TaskExecutor::Statistics stats;
    executor.getStats(stats);
    std::uint64_t discovered = 0;
    std::size_t tableSize = 0;
    executor.submitAndWait("read", [&] {
        discovered = listener.discovered;
        tableSize = manager->discoveredGroupCount();
    });
    state.counters["sent"] = static_cast<double>(sent);
    // Every datagram read is one task on the executor (plus a drain per
    // iteration); datagrams the socket or the buffer pool dropped never got
    // one.
    const double read = static_cast<double>(stats.opsExecuted) - static_cast<double>(state.iterations()) - 1;
    state.counters["read"] = read;
    state.counters["read_per_s"] = benchmark::Counter(read, benchmark::Counter::kIsRate);
    state.counters["avg_task_us"] = static_cast<double>(stats.avgExecNs) / 1000.0;
    state.counters["max_queue"] = static_cast<double>(stats.maxMainQueueDepth + stats.maxSecondQueueDepth);
    state.counters["discovered"] = static_cast<double>(discovered);
    state.counters["table"] = static_cast<double>(tableSize);
    state.counters["threads_before"] = threadsBefore;
    state.counters["threads_peak"] = peakThreads;
    state.counters["rss_before_kb"] = rssBefore;
    state.counters["rss_after_kb"] = statusKb("VmRSS:");
    state.counters["rss_peak_kb"] = statusKb("VmHWM:");
    ::close(flood);
    executor.submitAndWait("stop", [&] { manager->stop(); });
    manager.reset();
    executor.stop();
}
BENCHMARK(BM_SapFloodOfNewGroupIds)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace


