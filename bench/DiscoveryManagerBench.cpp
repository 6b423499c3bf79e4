// Discovery: the cost of reading one SAP/SDP advert (accepted, with 1 to 40
// groups, and refused at the digest) and of one SSDP NOTIFY through the
// manager (known device, new device, refused, other devices); and the
// manager under floods of adverts that each name a new group and of NOTIFYs
// that each name a new device, sent over loopback UDP as fast as one sender
// can: datagrams read per second, and the threads, resident memory and table
// size it ends with (all bounded: the tables by their caps, the datagrams in
// flight by the manager's buffer pool); and the time a device that answers
// is first fetched behind addresses whose fetches never answer, or alone
// with a slow response head.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSmoke.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/IDiscoveryListener.h"
#include "discovery/SapAdvert.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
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
    void onAssetDiscovered(const char*, const char*) override { ++discovered; }
    void onAssetRediscovered(const char*, const char*) override {}
    void onAssetUndiscovered(const char*, const char*) override {}
    void onGroupDiscovered(const char*, const char*) override { ++discovered; }
    void onGroupRediscovered(const char*, const char*) override {}
    void onGroupUndiscovered(const char*, const char*) override {}
    void onForwardKoravelQueryToActiveDiscoveryManager(const char*, const char*) override {}
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*, const char*) override {}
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

// Floods a manager on real UDP connections from loopback, once per iteration
// and as fast as one sender can, with 20000 datagrams made before the clock
// runs: datagram(i) is the i-th. `reader` is the reader of the configuration
// (&DiscoveryConfiguration::sap, ::ssdp) that listens on 127.0.0.1 for them;
// `table` is the size of the table the flood fills. Reports the datagrams
// read per second and the threads, resident memory and table size it ends
// with.
template <typename Reader>
void floodManager(benchmark::State& state, const std::function<std::vector<std::uint8_t>(int i)>& datagram,
                  Reader ConfigurationObjects::DiscoveryConfiguration::*reader,
                  std::size_t (DiscoveryManager::*table)() const) {
    constexpr int kDatagrams = 20000;
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (int i = 0; i < kDatagrams; ++i) {
        datagrams.push_back(datagram(i));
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
    Reader& listening = c.*reader;
    listening.enabled = true;
    listening.interfaceName = "lo";
    listening.address.address = "127.0.0.1";
    listening.address.port = port;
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
        for (const auto& datagram : datagrams) {
            ::sendto(flood, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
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
        tableSize = (manager.get()->*table)();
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

// Each advert names a new group.
void BM_SapFloodOfNewGroupIds(benchmark::State& state) {
    floodManager(
        state, [](int i) { return advertOf(1, i); }, &ConfigurationObjects::DiscoveryConfiguration::sap,
        &DiscoveryManager::discoveredGroupCount);
}
BENCHMARK(BM_SapFloodOfNewGroupIds)->UseRealTime()->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

// A Koravel NOTIFY as a device sends it, from loopback (where its document
// would be fetched from: nobody listens on port 9). `pathPadding` more
// characters lengthen the LOCATION path.
std::vector<std::uint8_t> notifyOf(const std::string& id, int version, const char* host = "127.0.0.1",
                                   std::size_t pathPadding = 0) {
    std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n";
    text += "LOCATION: http://" + std::string(host) + ":9/koravel/v1/talkgroups" + std::string(pathPadding, 'p');
    text += "\r\nNT: urn:koravel-com:device:core:1\r\nNTS: ssdp:alive\r\n";
    text += "SERVER: Linux/5.10 UPnP/1.1 KoravelCore/4.2\r\n";
    text += "USN: uuid:" + id + "::urn:koravel-com:device:core:1\r\n";
    text += "X-KORAVEL-ID: " + id + "\r\nX-KORAVEL-CV: " + std::to_string(version) + "\r\n\r\n";
    return {text.begin(), text.end()};
}

std::string deviceId(int i) {
    char id[40];
    std::snprintf(id, sizeof(id), "2f9c1c40-8d8e-4c1e-9a43-%012d", i);
    return id;
}

// Each NOTIFY names a new device: the service table stops at its cap, and
// what each new device asks for (an interrogation) must stay bounded too.
// The argument lengthens each LOCATION (3500: datagrams near the 4096 bytes
// a connection receives, the most a service entry can hold).
void BM_SsdpFloodOfNewDeviceIds(benchmark::State& state) {
    const auto padding = static_cast<std::size_t>(state.range(0));
    floodManager(
        state, [padding](int i) { return notifyOf(deviceId(i), 1, "127.0.0.1", padding); },
        &ConfigurationObjects::DiscoveryConfiguration::ssdp, &DiscoveryManager::serviceCount);
}
BENCHMARK(BM_SsdpFloodOfNewDeviceIds)->Arg(0)->Arg(3500)->UseRealTime()->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

// The cost of one NOTIFY through the manager, without sockets: handed over
// as a connection's reader does, read on the executor, in batches of 128.
//   0 a known device at its version (the steady state: its expiry moves)
//   1 a new device (entered, interrogation asked for; the table is emptied
//     outside the clock before it fills)
//   2 a Koravel NOTIFY whose LOCATION is on another host (refused)
//   3 the NOTIFY of some other SSDP device (no Koravel headers)
//   4 the hand-over alone (a datagram for no reader)
void BM_SsdpNotifyThroughManager(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    constexpr int kBatch = 128;
    TaskExecutor executor;
    executor.setName("engineMainQ");
    executor.start();
    CountingListener listener;
    RefPtr<DiscoveryManager> manager(new DiscoveryManager);
    manager->setExecutor(&executor);
    manager->setListener(&listener);
    const ConfigurationObjects::DiscoveryConfiguration none;
    executor.submitAndWait("start", [&] { manager->configure(&none) && manager->start(); });

    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(1900);
    sockaddr_storage record{};
    std::memcpy(&record, &from, sizeof(from));

    const std::vector<std::uint8_t> known = notifyOf(deviceId(0), 17);
    const std::vector<std::uint8_t> elsewhere = notifyOf(deviceId(1), 17, "10.0.0.9");
    const std::string other =
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
        "LOCATION: http://127.0.0.1:49152/description.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
        "SERVER: Linux/5.10 UPnP/1.0 MediaServer/1.0\r\n"
        "USN: uuid:0c7a3b2e-1111-2222-3333-444455556666::upnp:rootdevice\r\n\r\n";
    std::vector<std::vector<std::uint8_t>> fresh;
    for (int i = 0; i < 1024; ++i) {
        fresh.push_back(notifyOf(deviceId(1000 + i), 1));
    }
    auto hand = [&](const void* bytes, std::size_t size, std::uint64_t context) {
        RefPtr<ReferencedBuffer> buffer =
            RefPtr<ReferencedBuffer>::adopt(manager->allocateBuffer(context, bytes, size));
        buffer->peerAddress().assign(reinterpret_cast<const unsigned char*>(&record), sizeof(record));
        manager->onPacketReceived(context, std::move(buffer));
    };
    if (kind == 0) {
        hand(known.data(), known.size(), DiscoveryManager::kSsdpContext);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        if (kind == 1 && next == fresh.size()) {
            state.PauseTiming();
            executor.submitAndWait("reset", [&] { manager->stop() && manager->start(); });
            next = 0;
            state.ResumeTiming();
        }
        for (int i = 0; i < kBatch; ++i) {
            switch (kind) {
                case 0:
                    hand(known.data(), known.size(), DiscoveryManager::kSsdpContext);
                    break;
                case 1:
                    hand(fresh[next].data(), fresh[next].size(), DiscoveryManager::kSsdpContext);
                    ++next;
                    break;
                case 2:
                    hand(elsewhere.data(), elsewhere.size(), DiscoveryManager::kSsdpContext);
                    break;
                case 3:
                    hand(other.data(), other.size(), DiscoveryManager::kSsdpContext);
                    break;
                default:
                    hand(other.data(), other.size(), 99);
                    break;
            }
        }
        executor.submitAndWait("drain", [] {});
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
    state.counters["time_per_notify"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    executor.submitAndWait("stop", [&] { manager->stop(); });
    manager.reset();
    executor.stop();
}
BENCHMARK(BM_SsdpNotifyThroughManager)->DenseRange(0, 4)->UseRealTime();

// A manager that hears NOTIFYs from the test (stand-in datagrams, each
// from the address it names) and notes when the device "answering" has its
// document in hand.
class DocumentListener final : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char*, const char*) override {}
    void onAssetRediscovered(const char*, const char*) override {}
    void onAssetUndiscovered(const char*, const char*) override {}
    void onGroupDiscovered(const char*, const char*) override {}
    void onGroupRediscovered(const char*, const char*) override {}
    void onGroupUndiscovered(const char*, const char*) override {}
    void onForwardKoravelQueryToActiveDiscoveryManager(const char*, const char* serviceId) override {
        if (std::string(serviceId) == "answering") {
            fetched = true;
        }
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*, const char*) override {}
    std::atomic<bool> fetched{false};
};

class NotifiedManager {
public:
    NotifiedManager() {
        executor_.setName("engineMainQ");
        executor_.start();
        manager_->setExecutor(&executor_);
        manager_->setListener(&listener);
        const ConfigurationObjects::DiscoveryConfiguration none;
        executor_.submitAndWait("start", [&] { manager_->configure(&none) && manager_->start(); });
    }
    ~NotifiedManager() {
        executor_.submitAndWait("stop", [&] { manager_->stop(); });
        manager_.reset();
        executor_.stop();
    }
    // A NOTIFY of device `id` from `address`, its document at `port` there.
    void announce(const std::string& id, const std::string& address, int port) {
        const std::string text =
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
            "LOCATION: http://" +
            address + ":" + std::to_string(port) + "/talkgroups\r\nX-KORAVEL-ID: " + id + "\r\nX-KORAVEL-CV: 1\r\n\r\n";
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(1900);
        ::inet_pton(AF_INET, address.c_str(), &from.sin_addr);
        sockaddr_storage record{};
        std::memcpy(&record, &from, sizeof(from));
        RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(
            manager_->allocateBuffer(DiscoveryManager::kSsdpContext, text.data(), text.size()));
        buffer->peerAddress().assign(reinterpret_cast<const unsigned char*>(&record), sizeof(record));
        manager_->onPacketReceived(DiscoveryManager::kSsdpContext, std::move(buffer));
    }
    // Every datagram handed over so far has been read.
    void drain() {
        executor_.submitAndWait("drain", [] {});
    }

    DocumentListener listener;

private:
    TaskExecutor executor_;
    RefPtr<DiscoveryManager> manager_{new DiscoveryManager};
};

int listenOn(const std::string& address, int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t n = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The answering device's document, as its server sends it.
std::string answeringResponse() {
    const std::string document =
        R"({"talkGroups":[{"type":1,"id":"tg-answering","name":"TG","rx":{"address":"239.2.2.2","port":6000},)"
        R"("tx":{"address":"239.2.2.2","port":6000}}],"thingInfo":{"id":"answering"}})";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" + document;
}

// Addresses whose document servers never answer a fetch, each announcing
// one device, then an answering device on an address of its own: the time
// from the answering device's first NOTIFY to its document in hand. The
// never-answering kinds (the first argument): 0 connections never answered
// (a listener whose backlog is full drops the SYNs), 1 accepted and left
// silent, 2 answered a byte a second, 3 the head (of a 100,000-byte body)
// at once and the body a byte a second. The second argument: the addresses
// (loopback 127.2.x.y; a smoke run takes 16). Everyone announces again every
// 5 s, as devices do; the answering device every second.
void BM_AnsweringDeviceBesideNeverAnsweringAddresses(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int count = bench::smokeRun() ? 16 : static_cast<int>(state.range(1));
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::vector<int> fds;
    std::vector<std::string> addresses;
    std::vector<int> ports;
    for (int a = 0; a < count; ++a) {
        addresses.push_back("127.2." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1));
        int port = 0;
        fds.push_back(listenOn(addresses.back(), kind == 0 ? 0 : 16, port));
        ports.push_back(port);
        if (kind == 0) {
            // Fills the backlog: later SYNs are dropped.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, addresses.back().c_str(), &to.sin_addr);
            ::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            fds.push_back(filler);
        }
    }
    int answeringPort = 0;
    const int answering = listenOn("127.3.0.1", 64, answeringPort);
    std::atomic<bool> serving{true};
    std::thread peers([&] {
        const std::string response = answeringResponse();
        const std::string slowHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        // Each trickled connection and the bytes it has been sent; a byte of
        // the head (kind 2) or of the body (kind 3) a second.
        std::vector<std::pair<int, std::size_t>> trickled;
        auto nextByte = std::chrono::steady_clock::now();
        std::vector<pollfd> polled{{answering, POLLIN, 0}};
        if (kind >= 2) {
            for (int a = 0; a < count; ++a) {
                polled.push_back({fds[static_cast<std::size_t>(a)], POLLIN, 0});
            }
        }
        while (serving) {
            if (::poll(polled.data(), polled.size(), 20) > 0) {
                for (const pollfd& p : polled) {
                    if ((p.revents & POLLIN) == 0) {
                        continue;
                    }
                    const int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) {
                        continue;
                    }
                    if (p.fd == answering) {
                        ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
                        ::close(c);
                    } else if (kind == 3) {
                        ::send(c, slowHead.data(), slowHead.size(), MSG_NOSIGNAL);
                        trickled.emplace_back(c, slowHead.size());
                    } else {
                        trickled.emplace_back(c, 0);
                    }
                }
            }
            if (std::chrono::steady_clock::now() >= nextByte) {
                nextByte += std::chrono::seconds(1);
                for (auto& [c, sent] : trickled) {
                    const char byte = sent < slowHead.size() ? slowHead[sent] : 'x';
                    if ((kind == 3 || sent < slowHead.size()) && ::send(c, &byte, 1, MSG_NOSIGNAL) == 1) {
                        ++sent;
                    }
                }
            }
        }
        for (const auto& t : trickled) {
            ::close(t.first);
        }
    });

    NotifiedManager m;
    auto announceAll = [&] {
        for (int a = 0; a < count; ++a) {
            m.announce("never-" + std::to_string(a), addresses[static_cast<std::size_t>(a)],
                       ports[static_cast<std::size_t>(a)]);
            if (a % 128 == 127) {
                m.drain();  // the manager holds 256 datagrams at most
            }
        }
        m.drain();
    };
    double seconds = 0;
    double peakThreads = 0;
    for (auto _ : state) {
        announceAll();
        const auto first = std::chrono::steady_clock::now();
        auto nextAll = first + std::chrono::seconds(5);
        auto nextOwn = first;
        while (!m.listener.fetched && std::chrono::steady_clock::now() - first < std::chrono::seconds(600)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextOwn) {
                m.announce("answering", "127.3.0.1", answeringPort);
                nextOwn += std::chrono::seconds(1);
            }
            if (now >= nextAll) {
                announceAll();
                nextAll += std::chrono::seconds(5);
            }
            peakThreads = std::max(peakThreads, statusKb("Threads:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    }
    state.counters["addresses"] = count;
    state.counters["fetched"] = m.listener.fetched ? 1 : 0;
    state.counters["fetch_s"] = seconds;
    state.counters["threads_peak"] = peakThreads;
    state.counters["rss_peak_kb"] = statusKb("VmHWM:");
    serving = false;
    peers.join();
    ::close(answering);
    for (const int fd : fds) {
        ::close(fd);
    }
}
BENCHMARK(BM_AnsweringDeviceBesideNeverAnsweringAddresses)
    ->Args({0, 1023})
    ->Args({1, 1023})
    ->Args({2, 1023})
    ->Args({3, 1023})
    ->Args({1, 200})
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A device alone whose response head comes the argument's milliseconds
// after its fetch connects (a loaded gateway; a smoke run takes 100), the
// document right after: the time from its first NOTIFY to its document in
// hand, and how many times it was asked. With the slots free, its first
// ask waits for the head.
void BM_SlowHeadDeviceAlone(benchmark::State& state) {
    const auto headDelay = std::chrono::milliseconds(bench::smokeRun() ? 100 : state.range(0));
    int port = 0;
    const int listening = listenOn("127.3.0.1", 16, port);
    std::atomic<bool> serving{true};
    std::atomic<int> asked{0};
    std::thread device([&] {
        const std::string response = answeringResponse();
        // Each connection and when its answer is due.
        std::vector<std::pair<int, std::chrono::steady_clock::time_point>> due;
        pollfd p{listening, POLLIN, 0};
        while (serving) {
            if (::poll(&p, 1, 10) > 0) {
                const int c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ++asked;
                    due.emplace_back(c, std::chrono::steady_clock::now() + headDelay);
                }
            }
            for (auto it = due.begin(); it != due.end();) {
                if (std::chrono::steady_clock::now() < it->second) {
                    ++it;
                    continue;
                }
                ::send(it->first, response.data(), response.size(), MSG_NOSIGNAL);
                ::close(it->first);
                it = due.erase(it);
            }
        }
        for (const auto& d : due) {
            ::close(d.first);
        }
    });
    double seconds = 0;
    bool fetched = false;
    for (auto _ : state) {
        NotifiedManager m;
        asked = 0;
        const auto first = std::chrono::steady_clock::now();
        auto nextOwn = first;
        while (!m.listener.fetched && std::chrono::steady_clock::now() - first < std::chrono::seconds(120)) {
            if (std::chrono::steady_clock::now() >= nextOwn) {
                m.announce("answering", "127.3.0.1", port);
                nextOwn += std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        fetched = m.listener.fetched;
    }
    state.counters["head_delay_s"] = std::chrono::duration<double>(headDelay).count();
    state.counters["fetched"] = fetched ? 1 : 0;
    state.counters["fetch_s"] = seconds;
    state.counters["asked"] = asked.load();
    serving = false;
    device.join();
    ::close(listening);
}
BENCHMARK(BM_SlowHeadDeviceAlone)->Arg(3000)->Arg(4500)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
