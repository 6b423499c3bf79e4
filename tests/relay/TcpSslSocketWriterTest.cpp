// The relay stream writer: its WebSocket frames byte for byte, the order and
// byte order of what arrives over a real TLS connection (read back by
// tls_peer.py, python3 ssl, which decodes frames on its own), and its life
// cycle around failed writes with a stand-in connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "foundation/ReferencedBuffer.h"
#include "net/NetTestSupport.h"
#include "net/TlsTestSupport.h"
#include "relay/TcpSslSocketWriter.h"
#include "support/ProcessThreads.h"
#include "support/WaitLimits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nettest::certificate;
using nettest::PeerProcess;
using nettest::pythonCommand;

std::string hexOf(const std::uint8_t* data, std::size_t size) {
    return nettest::hex(std::string(reinterpret_cast<const char*>(data), size));
}

std::string hexOf(const Bytes& bytes) {
    return hexOf(bytes.data(), bytes.size());
}

// A buffer holding the caller's one reference.
ReferencedBuffer* newBuffer(const Bytes& bytes, std::uint32_t flags = 0) {
    auto* buffer = new ReferencedBuffer(nullptr);
    buffer->addRef();
    buffer->assign(bytes.data(), bytes.size());
    buffer->setKind(flags);
    return buffer;
}

// A relay frame as the link builds it: header fields in host byte order.
Bytes relayFrame(std::uint16_t op, std::uint32_t transactionId, const Bytes& payload) {
    Bytes frame(10);
    frame[0] = 1;
    const auto length = static_cast<std::uint16_t>(payload.size());
    std::memcpy(frame.data() + 2, &op, 2);
    std::memcpy(frame.data() + 4, &transactionId, 4);
    std::memcpy(frame.data() + 8, &length, 2);
    frame.reserve(frame.size() + payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// ---------------------------------------------------------------------------
// Frames

TEST(TcpSslSocketWriterFrameTest, LengthEncodings) {
    struct Case {
        std::size_t size;
        const char* head;  // before the key
    } cases[] = {
        {0, "8280"},           {125, "82fd"},           {126, "82fe007e"},
        {65535, "82feffff"}, {65536, "82ff0000000000010000"},
    };
    Bytes out(7, 0x55);  // left from an earlier frame
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes data(c.size, 0x00);
        ASSERT_TRUE(TcpSslSocketWriter::buildWebSocketFrame(out, data.data(), data.size(), false, 0x11223344));
        const std::size_t headSize = std::strlen(c.head) / 2;
        ASSERT_EQ(out.size(), headSize + 4 + c.size);
        EXPECT_EQ(hexOf(out.data(), headSize), c.head);
        EXPECT_EQ(hexOf(out.data() + headSize, 4), "11223344");
    }
}

TEST(TcpSslSocketWriterFrameTest, DataIsComplementedThenMaskedAndPongOnlyMasked) {
    const Bytes zeros(8, 0x00);
    Bytes out;
    ASSERT_TRUE(TcpSslSocketWriter::buildWebSocketFrame(out, zeros.data(), zeros.size(), false, 0x11223344));
    EXPECT_EQ(hexOf(Bytes(out.begin() + 6, out.end())), "eeddccbbeeddccbb");
    ASSERT_TRUE(TcpSslSocketWriter::buildWebSocketFrame(out, zeros.data(), zeros.size(), true, 0x11223344));
    EXPECT_EQ(hexOf(out), "8a88" "11223344" "1122334411223344");

    const Bytes longest(125, 0x00);
    const Bytes tooLong(126, 0x00);
    EXPECT_TRUE(TcpSslSocketWriter::buildWebSocketFrame(out, longest.data(), longest.size(), true, 1));
    EXPECT_FALSE(TcpSslSocketWriter::buildWebSocketFrame(out, tooLong.data(), tooLong.size(), true, 1));
}

// ---------------------------------------------------------------------------
// Over TLS, judged by tls_peer.py

class TcpSslSocketWriterTlsTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_FALSE(nettest::certificateFolder().empty()) << "python3-cryptography could not make certificates";
    }
};

// Everything is queued before the handshake finishes, so the writer sends in
// batches: many frames per write, yet each with its own header turn, its own
// WebSocket frame and its own mask key.
TEST_P(TcpSslSocketWriterTlsTest, FramesArriveInOrderWithTheirHeadersInNetworkOrder) {
    const bool webSocket = GetParam();
    // The peer reads only after a pause.
    PeerProcess peer(pythonCommand("tls_peer.py", "record --pause 0.3 --timeout " +
                                                      std::to_string(testsupport::kHangLimitSeconds) + " --cert " +
                                                      certificate("server.pem") + " --key " +
                                                      certificate("server.key") + (webSocket ? " --websocket" : "")));
    ASSERT_TRUE(peer.ready());
    nettest::ClientContext context;
    TlsStreamConnection connection;
    ASSERT_TRUE(nettest::connectWithTls(connection, peer.port(), context.get()));
    // A small send buffer: the writer meets want-write long before the end.
    platform::setSendBufferSize(connection.socket(), 4096);

    // What the peer must print, in order.
    std::vector<nlohmann::json> expected;
    std::vector<ReferencedBuffer*> buffers;
    const auto add = [&](const Bytes& bytes, std::uint32_t flags, nlohmann::json record) {
        buffers.push_back(newBuffer(bytes, flags));
        expected.push_back(std::move(record));
    };
    const Bytes twelve = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    add(relayFrame(0x13, 7, twelve), 0,
        {{"header", "01000013000000070" "00c"}, {"op", 0x13}, {"txid", 7}, {"length", 12},
         {"payload", hexOf(twelve)}});
    for (std::uint32_t i = 1; i <= 200; ++i) {
        // Mostly small frames, every tenth up to the largest payload.
        Bytes payload(i % 10 == 0 ? (i * 7919u) % 31745u : i, static_cast<std::uint8_t>(i));
        const auto op = static_cast<std::uint16_t>(0x100 + i);
        const std::uint32_t transactionId = 0x01020300u + i;
        add(relayFrame(op, transactionId, payload), 0,
            {{"op", op}, {"txid", transactionId}, {"length", payload.size()}, {"payload", hexOf(payload)}});
        if (i == 50) {
            // Raw: already in network order, sent as it is.
            add({1, 0, 0x0a, 0x0b, 0, 0, 0, 9, 0, 1, 0xcc}, TcpSslSocketWriter::kFlagRaw,
                {{"op", 0x0a0b}, {"txid", 9}, {"length", 1}, {"payload", "cc"}});
        }
        if (i == 100 && webSocket) {
            // A Pong as the reader queues it: never swapped, never complemented.
            add({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a},
                TcpSslSocketWriter::kFlagRaw | TcpSslSocketWriter::kFlagPong, {{"pong", "0102030405060708090a"}});
        }
    }
    // Many small buffers: hundreds per batch, Pongs and raw frames among
    // them, and a relay frame shorter than its header, which is not sent.
    for (std::uint32_t i = 0; i < 1500; ++i) {
        const Bytes payload(i % 24, static_cast<std::uint8_t>(0xA0 + i));
        const std::uint32_t transactionId = 0x0A000000u + i;
        add(relayFrame(9, transactionId, payload), 0,
            {{"op", 9}, {"txid", transactionId}, {"length", payload.size()}, {"payload", hexOf(payload)}});
        if (i % 97 == 0 && webSocket) {
            const Bytes ping(i % 126, static_cast<std::uint8_t>(i));
            add(ping, TcpSslSocketWriter::kFlagRaw | TcpSslSocketWriter::kFlagPong, {{"pong", hexOf(ping)}});
        }
        if (i % 61 == 0) {
            add({1, 0, 0, 0x0b, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 0}, TcpSslSocketWriter::kFlagRaw,
                {{"op", 0x0b}, {"txid", i & 0xFF}, {"length", 0}});
        }
        if (i == 700) {
            buffers.push_back(newBuffer({1, 0, 9, 0}));
        }
    }

    TcpSslSocketWriter writer;
    writer.setWebSocket(webSocket);
    writer.start(&connection);  // before the handshake: the writer waits for it
    EXPECT_TRUE(testsupport::waitFor([] { return testsupport::threadNames().count("tcpSslWriter") == 1; }));
    for (ReferencedBuffer* buffer : buffers) {
        writer.enqueue(buffer);
        buffer->release();
    }
    ASSERT_EQ(nettest::shakeHands(connection, testsupport::kHangLimitMs), TlsStreamConnection::HandshakeResult::done);
    EXPECT_TRUE(testsupport::waitFor([&] { return writer.isEmpty(); }));
    // The end of the stream lets the peer finish; closing before it read
    // everything would reset the connection under its feet.
    connection.shutdown();
    const std::vector<std::string>& lines = peer.lines();
    writer.stop();
    connection.close();

    ASSERT_EQ(lines.size(), expected.size());
    std::set<std::string> masks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json record = nlohmann::json::parse(lines[i], nullptr, false);
        for (const auto& [key, value] : expected[i].items()) {
            ASSERT_EQ(record.value(key, nlohmann::json()), value) << "frame " << i << " " << key << ": " << lines[i];
        }
        masks.insert(record.value("mask", std::string()));
    }
    if (webSocket) {
        // Random 32-bit keys: even one repeat among these few thousand comes
        // about once in a thousand runs; more than two means keys are reused.
        EXPECT_GE(masks.size() + 2, lines.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, TcpSslSocketWriterTlsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WebSocket" : "Tls");
                         });

// ---------------------------------------------------------------------------
// Life cycle, with a stand-in connection

class StandInConnection : public StreamConnection {
public:
    std::atomic<bool> handshakeFinished{true};
    std::atomic<bool> failWrites{false};
    // Bytes writes take before they fail (with failWrites).
    std::atomic<std::size_t> acceptBeforeFailing{0};
    std::atomic<std::size_t> written{0};
    std::atomic<bool> shut{false};

    IoResult read(void*, std::size_t) override { return IoResult{Io::wantRead, 0, 0, 0}; }
    IoResult write(const void*, std::size_t size) override {
        if (failWrites) {
            const std::size_t taken = std::min(size, acceptBeforeFailing.load());
            acceptBeforeFailing -= taken;
            if (taken == 0) {
                return IoResult{Io::tlsError, 0, 1, 0};
            }
            size = taken;
        }
        written += size;
        return IoResult{Io::done, size, 0, 0};
    }
    std::size_t pending() override { return 0; }
    bool isHandshakeFinished() override { return handshakeFinished; }
    int waitForIo(bool, int) override { return 1; }
    bool exportKeyingMaterial(const char*, std::uint8_t*, std::size_t) override { return false; }
    void shutdown() override { shut = true; }
    int socket() const override { return -1; }
};

TEST(TcpSslSocketWriterTest, NeverStartedWriterIsEmptyAndTakesNoReference) {
    TcpSslSocketWriter writer;
    ReferencedBuffer* buffer = newBuffer({1, 2, 3});
    EXPECT_TRUE(writer.isEmpty());
    writer.enqueue(buffer);
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_TRUE(writer.isEmpty());
    writer.stop();
    buffer->release();
}

// A failed write (the connection's, or a Pong too long for a control frame)
// shuts the connection down and ends the thread; buffers queued afterwards
// wait for stop, which returns at once and releases them.
TEST(TcpSslSocketWriterTest, FailedWriteEndsTheThreadAndStopReleasesWhatCameAfter) {
    struct Case {
        const char* name;
        bool webSocket;
        bool failWrites;
        Bytes bytes;
        std::uint32_t flags;
    } cases[] = {
        {"connection fails", false, true, relayFrame(1, 1, {}), 0},
        {"Pong of 126 bytes", true, false, Bytes(126, 0), TcpSslSocketWriter::kFlagRaw | TcpSslSocketWriter::kFlagPong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInConnection connection;
        connection.failWrites = c.failWrites;
        TcpSslSocketWriter writer;
        writer.setWebSocket(c.webSocket);
        writer.start(&connection);
        ReferencedBuffer* failing = newBuffer(c.bytes, c.flags);
        writer.enqueue(failing);
        EXPECT_TRUE(testsupport::waitFor([&] { return connection.shut.load(); }));
        EXPECT_TRUE(testsupport::waitFor([] { return testsupport::threadNames().count("tcpSslWriter") == 0; }));
        EXPECT_EQ(failing->getReferenceCount(), 1);

        ReferencedBuffer* later = newBuffer(relayFrame(2, 2, {}));
        writer.enqueue(later);
        EXPECT_EQ(later->getReferenceCount(), 2);
        EXPECT_FALSE(writer.isEmpty());
        writer.stop();
        EXPECT_EQ(later->getReferenceCount(), 1);
        EXPECT_TRUE(writer.isEmpty());
        writer.stop();
        failing->release();
        later->release();
    }
}

// A batch that fails (its write, at once or part way, or a Pong too long for
// a control frame among its buffers) releases every buffer taken into it;
// what the failure left queued waits for stop. Buffers framed before a
// refused Pong are still written.
TEST(TcpSslSocketWriterTest, FailureInsideABatchReleasesEveryBufferOfIt) {
    constexpr std::size_t kBuffers = 100;
    constexpr std::size_t kPayload = 290;  // frames of 300 bytes: the queue spans two batches
    constexpr std::size_t kPongAt = 5;
    struct Case {
        const char* name;
        bool webSocket;
        bool failWrites;
        std::size_t acceptBeforeFailing;
        bool pong;
        std::size_t written;
    } cases[] = {
        {"write fails", false, true, 0, false, 0},
        {"write fails part way", false, true, 1000, false, 1000},
        {"Pong of 126 bytes", true, false, 0, true, kPongAt * (kPayload + 10 + 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInConnection connection;
        connection.handshakeFinished = false;
        connection.failWrites = c.failWrites;
        connection.acceptBeforeFailing = c.acceptBeforeFailing;
        TcpSslSocketWriter writer;
        writer.setWebSocket(c.webSocket);
        writer.start(&connection);
        std::vector<ReferencedBuffer*> buffers;
        for (std::size_t i = 0; i < kBuffers; ++i) {
            buffers.push_back(c.pong && i == kPongAt ? newBuffer(Bytes(126, 0), TcpSslSocketWriter::kFlagRaw |
                                                                                     TcpSslSocketWriter::kFlagPong)
                                                     : newBuffer(relayFrame(9, i, Bytes(kPayload, 1))));
            writer.enqueue(buffers.back());
        }
        connection.handshakeFinished = true;
        EXPECT_TRUE(testsupport::waitFor([&] { return connection.shut.load(); }));
        EXPECT_TRUE(testsupport::waitFor([] { return testsupport::threadNames().count("tcpSslWriter") == 0; }));
        EXPECT_EQ(connection.written.load(), c.written);

        // Released: a leading run of several buffers (one batch); the rest
        // still queued.
        std::size_t released = 0;
        while (released < kBuffers && buffers[released]->getReferenceCount() == 1) {
            ++released;
        }
        EXPECT_GT(released, kPongAt + 1);
        EXPECT_LT(released, kBuffers);
        for (std::size_t i = released; i < kBuffers; ++i) {
            EXPECT_EQ(buffers[i]->getReferenceCount(), 2) << "buffer " << i;
        }
        EXPECT_FALSE(writer.isEmpty());
        writer.stop();
        for (ReferencedBuffer* buffer : buffers) {
            EXPECT_EQ(buffer->getReferenceCount(), 1);
            buffer->release();
        }
    }
}

TEST(TcpSslSocketWriterTest, StopBeforeTheHandshakeFinishedReleasesTheQueue) {
    StandInConnection connection;
    connection.handshakeFinished = false;
    TcpSslSocketWriter writer;
    writer.start(&connection);
    ReferencedBuffer* buffer = newBuffer(relayFrame(1, 1, {}));
    writer.enqueue(buffer);
    EXPECT_EQ(buffer->getReferenceCount(), 2);
    writer.stop();
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_FALSE(connection.shut);
    buffer->release();
}

}  // namespace
