// A group's capture files and the shared impairment table on its real
// traffic: a group on UDP loopback receives from and sends to a plain socket
// of the test, while the test edits the impairment table in place as the
// outside tool does. The capture files are read back by a python3 reader of
// the pcap format, independent of the writer.
//
// The impairment table is mapped once per process, so this program has one
// table, made by the test suite before any group looks at it; every test
// uses an entry of its own group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/RecordingLogger.h"
#include "group/Group.h"
#include "group/PCapper.h"
#include "group/TransportImpairment.h"
#include "net/NetTestSupport.h"
#include "net/UdpSocketConnection.h"
#include "support/FileContents.h"
#include "support/FreePort.h"
#include "support/GroupEngineStandIn.h"
#include "support/PcapFile.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"

namespace {

using testsupport::Bytes;
using testsupport::waitFor;

constexpr char kRxLossLine[] = "enforced rx loss impairment - dropping packet";
constexpr char kRxJitterLine[] = "enforced rx jitter impairment - delay for";
constexpr char kTxLossLine[] = "enforced tx loss impairment - dropping packet";

// The stand-in engine with real UDP transports.
class UdpEngine : public testsupport::FakeGroupEngine {
public:
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, std::int32_t kind,
                                                              IPacketReceiver* owner, std::uint64_t context) override {
        return new UdpSocketConnection(name, kind, owner, context);
    }
};

// The group's far end: one loopback socket that sends to the group and
// keeps what the group sends to it.
class Peer {
public:
    Peer() { socket_ = testsupport::boundLoopbackUdpSocket(port_); }
    ~Peer() {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }

    void sendTo(int port, const Bytes& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(datagram.size()));
    }

    // Everything received so far, in order.
    const std::vector<Bytes>& received() {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            received_.emplace_back(buffer, buffer + n);
        }
        return received_;
    }

private:
    int socket_ = -1;
    int port_ = 0;
    std::vector<Bytes> received_;
};

// The table as the outside tool keeps it: a file of mode 0600 with the
// header and 64 entries, written in place while the engine has it mapped.
class ImpairmentTable {
public:
    explicit ImpairmentTable(std::string path) : path_(std::move(path)) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        std::vector<std::uint8_t> image(TransportImpairment::kTableSize, 0);
        const char header[] = {'M', 'I', 'K', 'V', 1, 0, 0, 0, 64, 0, 0, 0};
        std::copy(header, header + sizeof(header), image.begin());
        EXPECT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        ::close(fd);
    }

    const std::string& path() const { return path_; }

    // Entry `index`: its name and receive loss (%), transmit loss (%) and
    // receive jitter (ms).
    void set(int index, const std::string& name, std::int32_t rxLoss, std::int32_t txLoss, std::int32_t rxJitter) {
        std::vector<std::uint8_t> entry(80, 0);
        std::copy(name.begin(), name.end(), entry.begin());
        const std::int32_t values[] = {rxLoss, txLoss, rxJitter};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t b = 0; b < 4; ++b) {
                entry[48 + i * 4 + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(values[i]) >> (8 * b));
            }
        }
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, entry.data(), entry.size(), static_cast<off_t>(16 + index * 80)), 80);
        ::close(fd);
    }

private:
    std::string path_;
};

// The payload of every record of a capture file, as hex, read by python3.
std::vector<std::string> capturedPayloads(const std::string& pcap, const std::string& folder) {
    const std::string reader = folder + "/pcap_reader.py";
    std::ofstream(reader) << R"(
import struct, sys
data = open(sys.argv[1], "rb").read()
magic, major, minor, _, _, snaplen, link = struct.unpack("<IHHiIII", data[:24])
assert (magic, major, minor, link) == (0xA1B2C3D4, 2, 4, 1), "not an Ethernet pcap"
at = 24
while at < len(data):
    _, _, caplen, wirelen = struct.unpack("<IIII", data[at:at + 16])
    frame = data[at + 16:at + 16 + caplen]
    assert caplen == wirelen == len(frame) <= snaplen, "a truncated record"
    assert frame[12:14] == b"\x08\x00" and frame[23] == 17, "not UDP over IPv4"
    udp_length = struct.unpack(">H", frame[38:40])[0]
    assert udp_length == caplen - 34, "the UDP length disagrees"
    print(frame[42:].hex())
    at += 16 + caplen
print("end")
)";
    std::vector<std::string> lines =
        testsupport::commandLines(std::string(nettest::kPython) + " " + reader + " " + pcap + " 2>&1");
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "end") << "the reader failed on " << pcap;
    if (!lines.empty() && lines.back() == "end") {
        lines.pop_back();
    }
    return lines;
}

std::string hexOf(const Bytes& bytes) {
    return nettest::hex(std::string(bytes.begin(), bytes.end()));
}

// A 20 ms G.711 packet of a third-party talker.
Bytes talkerPacket(std::uint16_t seq) {
    // Version 2, payload type 0, timestamp 160 x seq, SSRC 0x400; the
    // payload repeats `seq`.
    Bytes packet(12 + 160, static_cast<std::uint8_t>(seq));
    const std::uint32_t words[] = {0x80000000u | seq, 160u * seq, 0x400u};
    for (std::size_t i = 0; i < 12; ++i) {
        packet[i] = static_cast<std::uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
    }
    return packet;
}

constexpr std::size_t kTalkerPacketSize = 12 + 160;

class GroupTrafficDiagnosticsTest : public ::testing::Test {
public:
    // The process maps the first table it meets for good, so the suite
    // makes one for the whole run, before any group looks for it.
    static void SetUpTestSuite() {
        static testsupport::ScopedTempDir folder;
        static ImpairmentTable table(folder.file("impair"));
        table_ = &table;
        ::setenv("VKL_IMPAIR_PATH", table_->path().c_str(), 1);
    }

    void SetUp() override { engine_.mutablePolicy().dataDirectory = folder_.path(); }
    void TearDown() override { engine_.dispose(group_); }

    // Group `id`, receiving on `rxPort` and sending to the peer (or to
    // `txPort` when given), with both capture files, joined until its
    // connection is up.
    void joinConnected(const std::string& id, int rxPort, int txPort = 0) {
        const nlohmann::json definition = {
            {"type", 1},
            {"id", id},
            {"alias", "Diag"},
            {"interfaceName", "lo"},
            {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
            {"tx", {{"address", "127.0.0.1"}, {"port", txPort != 0 ? txPort : peer_.port()}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}, {"enableSmoothing", false}}},
            {"audio", {{"outputId", -1}}},
            {"timeline", {{"enabled", false}}},
            {"rxCapture", {{"enabled", true}}},
            {"txCapture", {{"enabled", true}}},
        };
        group_ = engine_.makeGroup(definition.dump());
        ASSERT_NE(group_, nullptr);
        engine_.run([&] { group_->join(); });
        ASSERT_TRUE(waitFor([&] { return !engine_.events.named("onGroupConnected").empty(); }));
    }

    std::string capture(const std::string& id, const char* file) const {
        return folder_.path() + "/capture/" + id + "/" + file;
    }
    std::size_t rxRecords(const std::string& id) const {
        const auto size = std::filesystem::file_size(capture(id, "rx.pcap"));
        return (size - 24) / (PCapper::kRecordPrefixLength + kTalkerPacketSize);
    }
    std::size_t lines(const char* text) const { return nettest::countLines(log_, text); }

    // The group's sent-traffic counters as its stats report gives them.
    nlohmann::json sentTraffic() {
        engine_.run([&] { group_->requestStatsReport(); });
        const auto reports = engine_.events.named("onGroupStatsReport");
        return nlohmann::json::parse(reports.back().json)["groupStats"]["txTraffic"];
    }

    // Each packet of a transmission of `frames` frames of `fill` bytes, and
    // its end.
    void transmit(int frames, std::uint8_t fill) {
        bool begun = false;
        engine_.run([&] {
            group_->onAudioCaptureProvidedInfo(0, 8, 20, 0, 20.0);
            begun = group_->beginTxAdvanced(R"({"priority":1})", false);
            const Bytes frame(160, fill);
            for (int i = 0; i < frames; ++i) {
                group_->onAudioCaptureEncoded(frame.data(), frame.size(), 160, 0);
            }
            group_->endTx(2);
        });
        ASSERT_TRUE(begun);
    }

    static ImpairmentTable* table_;

    testsupport::RecordingLogger log_;
    testsupport::ScopedTempDir folder_;
    Peer peer_;
    UdpEngine engine_;
    Group* group_ = nullptr;
};

ImpairmentTable* GroupTrafficDiagnosticsTest::table_ = nullptr;

TEST_F(GroupTrafficDiagnosticsTest, ReceivedDatagramsAreCapturedUnlessTheTableDropsThem) {
    const int rxPort = nettest::freeUdpPort();
    ASSERT_NE(rxPort, 0);
    table_->set(0, "group:listener", 0, 0, 0);
    joinConnected("listener", rxPort);
    std::vector<std::string> expected;

    // Unimpaired: every datagram is captured as it came and heard.
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
        peer_.sendTo(rxPort, talkerPacket(seq));
        expected.push_back(hexOf(talkerPacket(seq)));
    }
    ASSERT_TRUE(waitFor([&] { return rxRecords("listener") == 5; }));
    EXPECT_EQ(capturedPayloads(capture("listener", "rx.pcap"), folder_.path()), expected);
    EXPECT_TRUE(waitFor([&] { return !engine_.events.named("onGroupRxStarted").empty(); }));

    // Receive loss 100 %: each datagram is dropped before the capture file.
    table_->set(0, "group:listener", 100, 0, 0);
    for (std::uint16_t seq = 6; seq <= 10; ++seq) {
        peer_.sendTo(rxPort, talkerPacket(seq));
    }
    ASSERT_TRUE(waitFor([&] { return lines(kRxLossLine) == 5; }));
    EXPECT_EQ(rxRecords("listener"), 5u);

    // Receive jitter instead: delayed, none lost.
    table_->set(0, "group:listener", 0, 0, 40);
    for (std::uint16_t seq = 11; seq <= 15; ++seq) {
        peer_.sendTo(rxPort, talkerPacket(seq));
        expected.push_back(hexOf(talkerPacket(seq)));
    }
    ASSERT_TRUE(waitFor([&] { return rxRecords("listener") == 10; }));
    EXPECT_EQ(capturedPayloads(capture("listener", "rx.pcap"), folder_.path()), expected);
    EXPECT_GE(lines(kRxJitterLine), 1u);
    EXPECT_EQ(lines(kRxLossLine), 5u);
}

// Capture files are reached without following a symbolic link: one planted
// as the data folder's "capture" folder refuses the group's capture with a
// line naming it, one planted as a capture file refuses that file; nothing
// is written where a link points.
TEST_F(GroupTrafficDiagnosticsTest, CapturesAreNeverWrittenThroughASymbolicLink) {
    const std::string elsewhere = folder_.file("elsewhere");
    ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    std::ofstream(elsewhere + "/victim") << "kept";
    const std::string captures = folder_.path() + "/capture";
    const struct {
        const char* id;
        std::string link;  // planted before the group joins
        std::string target;
        std::string line;
    } cases[] = {
        {"planted-folder", captures, elsewhere,
         "cannot capture packets of group 'planted-folder' - the folder '" + captures + "' is a symbolic link"},
        {"planted-file", capture("planted-file", "rx.pcap"), elsewhere + "/victim",
         "cannot open rx packet capture file '" + capture("planted-file", "rx.pcap") + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::filesystem::create_directories(std::filesystem::path(c.link).parent_path());
        std::filesystem::create_symlink(c.target, c.link);
        const int rxPort = nettest::freeUdpPort();
        ASSERT_NE(rxPort, 0);
        joinConnected(c.id, rxPort);
        peer_.sendTo(rxPort, talkerPacket(1));
        EXPECT_TRUE(waitFor([&] { return !engine_.events.named("onGroupRxStarted").empty(); }));
        EXPECT_TRUE(log_.mentions(c.line));
        engine_.dispose(group_);
        group_ = nullptr;
        engine_.events.clear();
        std::filesystem::remove(c.link);
    }
    EXPECT_EQ(testsupport::folderEntries(elsewhere), std::vector<std::string>{"victim"});
    EXPECT_EQ(testsupport::readFile(elsewhere + "/victim"), "kept");
}

TEST_F(GroupTrafficDiagnosticsTest, SentDatagramsAreCapturedAndReachThePeerUnlessTheTableDropsThem) {
    table_->set(1, "group:talker", 0, 100, 0);
    joinConnected("talker", 0);

    // Transmit loss 100 %: nothing is captured and nothing leaves.
    transmit(5, 0x11);
    EXPECT_GE(lines(kTxLossLine), 5u);
    EXPECT_TRUE(capturedPayloads(capture("talker", "tx.pcap"), folder_.path()).empty());

    // Unimpaired: what the peer receives is exactly what was captured, in
    // order (so none of the dropped transmission), the frames among it.
    table_->set(1, "group:talker", 0, 0, 0);
    const std::size_t dropped = lines(kTxLossLine);
    transmit(5, 0x22);
    EXPECT_EQ(lines(kTxLossLine), dropped);
    const std::vector<std::string> captured = capturedPayloads(capture("talker", "tx.pcap"), folder_.path());
    ASSERT_TRUE(waitFor([&] { return peer_.received().size() >= captured.size(); }));
    std::vector<std::string> received;
    for (const Bytes& datagram : peer_.received()) {
        received.push_back(hexOf(datagram));
    }
    EXPECT_EQ(received, captured);
    const std::string frame = hexOf(Bytes(160, 0x22));
    std::size_t frames = 0;
    for (const std::string& payload : captured) {
        if (payload.size() > frame.size() && payload.compare(payload.size() - frame.size(), frame.size(), frame) == 0) {
            ++frames;
        }
        EXPECT_EQ(payload.find(hexOf(Bytes(160, 0x11))), std::string::npos);
    }
    EXPECT_EQ(frames, 5u);
}

// A far end where nothing listens refuses what the group sends (each refusal
// comes back to the next send). The group stays connected, but the refused
// packets count as errors of the sent traffic, and the reason is logged with
// both ends.
TEST_F(GroupTrafficDiagnosticsTest, RefusedSendsCountAsSentErrorsAndAreLoggedWithTheirReason) {
    const int closedPort = nettest::freeUdpPort();
    ASSERT_NE(closedPort, 0);
    joinConnected("refused", 0, closedPort);
    EXPECT_EQ(sentTraffic()["errors"], 0u);

    std::size_t transmissions = 0;
    ASSERT_TRUE(waitFor([&] {
        transmit(5, 0x33);
        ++transmissions;
        return sentTraffic()["errors"].get<std::uint64_t>() >= 2;
    }));
    const nlohmann::json traffic = sentTraffic();
    EXPECT_LE(traffic["errors"].get<std::uint64_t>(), traffic["packets"].get<std::uint64_t>());
    const std::string refused = "to 127.0.0.1:" + std::to_string(closedPort) + " failed: Connection refused";
    EXPECT_GE(lines(refused.c_str()), 1u) << "after " << transmissions << " transmissions";
    EXPECT_FALSE(engine_.events.named("onGroupConnected").empty());
}

}  // namespace
