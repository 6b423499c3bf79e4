// The relay link against a local peer: its stream transport with 200-byte
// relay frames (10-byte header + 190 bytes: a stream token, a sequence
// number, the sender's monotonic time, filler), and the whole link (Leaf).
//
// The peer is written here directly on OpenSSL and POSIX sockets (nothing of
// the link's own code): one thread, non-blocking, 127.0.0.1, a self-signed
// P-256 identity, TCP_NODELAY on its side. Over TLS it takes relay frames
// back to back; over WSS it takes masked client WebSocket binary frames
// (payload: the relay frame complemented) and answers with unmasked server
// frames carrying the same complemented payload. It echoes, keeps (sink) or
// answers round trip requests (relay).
//
//   BM_RawTls/window/nodelay  a plain blocking OpenSSL client: one SSL_write
//                         per frame, the echo read on the same thread, with
//                         or without TCP_NODELAY: the baselines of the ratios
//   BM_LinkTls/window/nodelay  TlsStreamConnection (connect with or without
//                         TCP_NODELAY, attachTls, handshake)
//                         + TcpSslSocketWriter fed with pooled frames from
//                         this thread + a reader thread (pending / waitForIo
//                         / read into the RelayFrameAssembler, each frame
//                         copied into a pooled buffer)
//   BM_LinkWss/window/nodelay  the same with WebSocket framing: the writer masks
//                         and complements, the reader reads 1 KiB chunks into
//                         the WebSocketFrameReader, complements each binary
//                         message back and checks it whole
//   .../bulk:1            the reader reads up to 16 KiB at once (TLS: fed to
//                         the assembler whole; WSS: straight into the frame
//                         reader), as the link reads now; bulk:0 reads as
//                         it used to (the assembler's parts, 1 KiB chunks)
//   BM_Paced/...          one frame every 20 ms one way, timed to its arrival
//                         at the peer (raw and link, with and without
//                         TCP_NODELAY)
//   BM_LeafFootprint, BM_LeafRoundTrip, BM_LeafStream  the whole link (see
//                         there)
//   BM_FailbackProbeGap   the downlink's largest gap while a failback probe
//                         runs (see there)
//   BM_Handshake/tls|quic, BM_LeafStreamOver/tls|quic  TLS over TCP beside
//                         QUIC in one run: the handshake (connect, handshake,
//                         keying material, close) and the whole link's
//                         stream blobs, QUIC against quic_peer (tests/net,
//                         ngtcp2 and GnuTLS, relay mode) in a process of its
//                         own, TLS against the peer here (see there)
//   BM_OutboundMessageStreamFrame, BM_WriterWebSocketFrame, BM_MaskKey
//                         pieces of the path alone
//
// window 32: frames kept in flight (frames/s); window 1: one frame at a time
// (the round trip's p50/p99). The latency of a frame runs from its hand-over
// (SSL_write / enqueue) to the moment its echo is whole on the reading thread.
//
// Counters: "frames/s", "p50_us", "p99_us"; for the link "raw_fps_ratio"
// (raw frames/s over the link's) and "p99_vs_raw" (its p99 over the raw p99)
// against the median of the BM_RawTls repetitions of the same window and
// nodelay in this run (0 when the filter left them out);
// "to_writer_p50_us"/"to_writer_p99_us" (enqueue to the writer's write call);
// "allocs/frame" (operator new and OpenSSL's allocator on every thread of the
// client side: the sending thread, the writer and the reader, after warm-up),
// "new/frame" (operator new alone; the peer's thread is not counted in
// either); "waits/frame" (voluntary context switches of the whole process,
// the peer's thread included).
// Register order matters: the raw baseline runs first.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AllocationCounter.h"
#include "BenchIdentity.h"
#include "OpenSslAllocationCounter.h"
#include "config/Veskapoint.h"
#include "crypto/CryptoErrors.h"
#include "crypto/CryptoRandom.h"
#include "foundation/BufferPool.h"
#include "foundation/Clock.h"
#include "foundation/Encoding.h"
#include "group/ILeafNotifications.h"
#include "group/IRelayLink.h"
#include "net/QuicStreamConnection.h"
#include "net/StreamConnection.h"
#include "relay/IReferencedBufferQueue.h"
#include "relay/ProtocolUtils.h"
#include "relay/RelayFrameAssembler.h"
#include "relay/RelayLinkFactory.h"
#include "relay/TcpSslSocketWriter.h"
#include "relay/WebSocketFrameReader.h"
#include "BenchSmoke.h"

namespace {

constexpr std::size_t kFrameSize = 200;
constexpr std::size_t kHeaderSize = 10;
constexpr std::uint16_t kPayloadLength = kFrameSize - kHeaderSize;
constexpr std::uint16_t kStreamOp = 9;
constexpr std::uint16_t kStreamToken = 0x1234;
constexpr std::uint8_t kRegisterOp = 1;
constexpr std::uint8_t kRegisterResponseOp = 2;
constexpr std::uint8_t kRoundtripOp = 10;
constexpr std::uint8_t kRoundtripResponseOp = 11;
// Payload layout after the header: token (2), sequence number (4), send time
// in monotonic ns (8), filler.
constexpr std::size_t kSeqOffset = kHeaderSize + 2;
constexpr std::size_t kTimeOffset = kSeqOffset + 4;
constexpr std::uint32_t kWarmUpFrames = 3000;

std::uint64_t nowNs() {
    return Utils::monotonicNs();
}

void storeBe16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

// A write to a connection whose other end has gone fails with EPIPE instead
// of ending the process. Called on the benchmark's thread before it makes
// any other: the peer's, the writer and the reader inherit the mask.
void blockBrokenPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// ---------------------------------------------------------------------------
// The peer

// A server TLS context presenting the bench identity.
SSL_CTX* peerContext() {
    const bench::Identity& id = bench::identity(false);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, id.x509) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("peer TLS context");
    }
    return ctx;
}

class LoopbackPeer {
public:
    // tls: relay frames back to back; webSocket: an HTTP upgrade first (when
    // asked for one), then one relay frame per binary message, its bytes
    // complemented.
    enum class Transport { tls, webSocket };
    // echo: every frame goes back as it came; sink: frames are kept, each
    // arrival timed against the send time it carries; relay: a round trip
    // request (op 10) is answered by op 11 with the same transaction id and
    // body, a stream registration (op 1) by an acceptance (op 2), a stream
    // message (op 9) goes back as it came, every other frame is dropped.
    enum class Role { echo, sink, relay };

    LoopbackPeer(Transport transport, Role role) : transport_(transport), role_(role) {
        blockBrokenPipeSignal();
        ctx_ = peerContext();
        SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_, 256) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("peer socket");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~LoopbackPeer() {
        stopping_.store(true);
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
        thread_.join();
        for (auto& client : clients_) {
            SSL_free(client->tls);
            ::close(client->fd);
        }
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return port_; }

    // Sink: frames whole so far, and their one-way times (ns, arrival order);
    // read the times once arrived() has reached the count sent.
    std::uint32_t arrived() const { return arrived_.load(std::memory_order_acquire); }
    const std::vector<std::uint32_t>& arrivalTimes() const { return arrivals_; }

private:
    struct Client {
        int fd = -1;
        SSL* tls = nullptr;
        bool upgraded = false;
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> out;
        std::size_t outSent = 0;
        bool wantsWrite = false;
    };

    void run() {
        bench::countThisThread(false);
        std::vector<pollfd> polls;
        while (!stopping_.load()) {
            polls.clear();
            polls.push_back({wake_[0], POLLIN, 0});
            polls.push_back({listen_, POLLIN, 0});
            for (auto& client : clients_) {
                polls.push_back({client->fd, static_cast<short>(POLLIN | (client->wantsWrite ? POLLOUT : 0)), 0});
            }
            if (::poll(polls.data(), polls.size(), -1) < 0) {
                continue;
            }
            if (polls[1].revents != 0) {
                accept();
            }
            // Clients accepted just now have no entry yet: served next round.
            std::size_t index = 2;
            for (auto it = clients_.begin(); it != clients_.end() && index < polls.size(); ++index) {
                if (polls[index].revents != 0 && !serve(**it)) {
                    SSL_free((*it)->tls);
                    ::close((*it)->fd);
                    it = clients_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void accept() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                return;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            auto client = std::make_unique<Client>();
            client->fd = fd;
            client->tls = SSL_new(ctx_);
            SSL_set_fd(client->tls, fd);
            SSL_set_accept_state(client->tls);
            client->in.reserve(1 << 16);
            client->out.reserve(1 << 16);
            clients_.push_back(std::move(client));
        }
    }

    // False when the connection ended.
    bool serve(Client& client) {
        std::uint8_t chunk[16384];
        for (;;) {
            const int n = SSL_read(client.tls, chunk, sizeof(chunk));
            if (n > 0) {
                client.in.insert(client.in.end(), chunk, chunk + n);
                if (!take(client)) {
                    return false;
                }
                continue;
            }
            const int error = SSL_get_error(client.tls, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                break;
            }
            ERR_clear_error();
            return false;
        }
        return flush(client);
    }

    // Takes the whole frames `client.in` holds; false when the connection
    // must end.
    bool take(Client& client) {
        if (transport_ == Transport::webSocket && !client.upgraded && !upgrade(client)) {
            return false;
        }
        std::size_t at = 0;
        bool open = true;
        while (open) {
            const std::uint8_t* bytes = client.in.data() + at;
            const std::size_t left = client.in.size() - at;
            const std::size_t used = transport_ == Transport::tls ? takeRelayFrame(client, bytes, left)
                                                                  : takeWebSocketFrame(client, bytes, left, open);
            if (used == 0) {
                break;
            }
            at += used;
        }
        client.in.erase(client.in.begin(), client.in.begin() + static_cast<std::ptrdiff_t>(at));
        return open;
    }

    // Bytes of the relay frame at the front, 0 while it is not whole.
    std::size_t takeRelayFrame(Client& client, const std::uint8_t* bytes, std::size_t left) {
        if (left < kHeaderSize) {
            return 0;
        }
        const std::size_t size = kHeaderSize + (static_cast<std::size_t>(bytes[8]) << 8 | bytes[9]);
        if (left < size) {
            return 0;
        }
        handleFrame(client, bytes, size);
        return size;
    }

    // Bytes of the WebSocket frame at the front, 0 while it is not whole or
    // when it ends the connection (`open` false).
    std::size_t takeWebSocketFrame(Client& client, const std::uint8_t* head, std::size_t left, bool& open) {
        if (left < 2) {
            return 0;
        }
        const std::uint8_t opcode = head[0] & 0x0F;
        std::uint64_t length = head[1] & 0x7F;
        std::size_t headSize = length == 126 ? 4 : length == 127 ? 10 : 2;
        const bool masked = (head[1] & 0x80) != 0;
        if (left < headSize + (masked ? 4 : 0)) {
            return 0;
        }
        if (headSize > 2) {
            length = 0;
            for (std::size_t i = 2; i < headSize; ++i) {
                length = length << 8 | head[i];
            }
        }
        const std::uint8_t* key = head + headSize;
        headSize += masked ? 4 : 0;
        if (length > 65535 || opcode == 0x8) {
            open = false;
            return 0;
        }
        if (left < headSize + length) {
            return 0;
        }
        scratch_.resize(length);
        for (std::size_t i = 0; i < length; ++i) {
            scratch_[i] = masked ? static_cast<std::uint8_t>(head[headSize + i] ^ key[i & 3]) : head[headSize + i];
        }
        if (opcode == 0x9) {
            appendWebSocketHead(client, 0x8A, length);
            client.out.insert(client.out.end(), scratch_.begin(), scratch_.end());
        } else if (opcode == 0x2 && length >= kHeaderSize) {
            for (std::uint8_t& byte : scratch_) {
                byte = static_cast<std::uint8_t>(~byte);
            }
            handleFrame(client, scratch_.data(), scratch_.size());
        }
        return headSize + length;
    }

    // One relay frame (header in network order) by the peer's role.
    void handleFrame(Client& client, const std::uint8_t* frame, std::size_t size) {
        switch (role_) {
            case Role::echo:
                reply(client, frame, size);
                break;
            case Role::sink:
                if (size >= kTimeOffset + 8) {
                    std::uint64_t sent = 0;
                    std::memcpy(&sent, frame + kTimeOffset, 8);
                    arrivals_.push_back(
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(nowNs() - sent, UINT32_MAX)));
                }
                arrived_.fetch_add(1, std::memory_order_release);
                break;
            case Role::relay:
                switch (frame[2] << 8 | frame[3]) {
                    case kRoundtripOp:
                        answer_.assign(frame, frame + size);
                        answer_[2] = 0;
                        answer_[3] = kRoundtripResponseOp;
                        reply(client, answer_.data(), answer_.size());
                        break;
                    case kRegisterOp:
                        answerRegistration(client, frame, size);
                        break;
                    case kStreamOp:
                        reply(client, frame, size);
                        break;
                    default:
                        break;
                }
                break;
        }
    }

    // A stream registration is accepted with the server token kStreamToken
    // for the client token it names.
    void answerRegistration(Client& client, const std::uint8_t* frame, std::size_t size) {
        const std::string body(frame + kHeaderSize, frame + size);
        static constexpr char kKey[] = "\"clientToken\":";
        const std::size_t at = body.find(kKey);
        const unsigned long clientToken =
            at == std::string::npos ? 0 : std::strtoul(body.c_str() + at + sizeof(kKey) - 1, nullptr, 10);
        const std::string json = "{\"result\":\"OK\",\"clientToken\":" + std::to_string(clientToken) +
                                 ",\"serverToken\":" + std::to_string(kStreamToken) + "}";
        answer_.assign(frame, frame + kHeaderSize);
        answer_[2] = 0;
        answer_[3] = kRegisterResponseOp;
        storeBe16(answer_.data() + 8, static_cast<std::uint16_t>(json.size()));
        answer_.insert(answer_.end(), json.begin(), json.end());
        reply(client, answer_.data(), answer_.size());
    }

    void reply(Client& client, const std::uint8_t* frame, std::size_t size) {
        if (transport_ == Transport::tls) {
            client.out.insert(client.out.end(), frame, frame + size);
            return;
        }
        appendWebSocketHead(client, 0x82, size);
        for (std::size_t i = 0; i < size; ++i) {
            client.out.push_back(static_cast<std::uint8_t>(~frame[i]));
        }
    }

    static void appendWebSocketHead(Client& client, std::uint8_t first, std::size_t length) {
        client.out.push_back(first);
        if (length <= 125) {
            client.out.push_back(static_cast<std::uint8_t>(length));
        } else {
            client.out.push_back(126);
            client.out.push_back(static_cast<std::uint8_t>(length >> 8));
            client.out.push_back(static_cast<std::uint8_t>(length));
        }
    }

    // An upgrade request (the link's) is answered once its head is whole;
    // bytes that do not start with one mean the client frames at once (the
    // transport benchmarks). False on a request without a key.
    bool upgrade(Client& client) {
        static constexpr char kGet[] = "GET ";
        if (client.in.size() < 4) {
            return true;
        }
        if (std::memcmp(client.in.data(), kGet, 4) != 0) {
            client.upgraded = true;
            return true;
        }
        const std::string text(client.in.begin(), client.in.end());
        const std::size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) {
            return true;
        }
        static constexpr char kKeyField[] = "Sec-WebSocket-Key: ";
        const std::size_t keyAt = text.find(kKeyField);
        if (keyAt == std::string::npos || keyAt > end) {
            return false;
        }
        const std::size_t keyStart = keyAt + sizeof(kKeyField) - 1;
        const std::string key = text.substr(keyStart, text.find("\r\n", keyStart) - keyStart);
        const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
        unsigned char accept[32] = {};
        EVP_EncodeBlock(accept, digest, sizeof(digest));
        const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                   reinterpret_cast<const char*>(accept) +
                                   "\r\nSec-WebSocket-Protocol: vkl-veskapoint-v1\r\n\r\n";
        client.out.insert(client.out.end(), answer.begin(), answer.end());
        client.in.erase(client.in.begin(), client.in.begin() + static_cast<std::ptrdiff_t>(end + 4));
        client.upgraded = true;
        return true;
    }

    bool flush(Client& client) {
        client.wantsWrite = false;
        while (client.outSent < client.out.size()) {
            const int n = SSL_write(client.tls, client.out.data() + client.outSent,
                                    static_cast<int>(client.out.size() - client.outSent));
            if (n > 0) {
                client.outSent += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(client.tls, n);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                client.wantsWrite = error == SSL_ERROR_WANT_WRITE;
                return true;
            }
            ERR_clear_error();
            return false;
        }
        client.out.clear();
        client.outSent = 0;
        return true;
    }

    const Transport transport_;
    const Role role_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    // Peer thread.
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> answer_;
    // Written by the peer thread, read after arrived() reached the count.
    std::vector<std::uint32_t> arrivals_;
    std::atomic<std::uint32_t> arrived_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// What every client shares: frames, latencies, the window

// Times of the measured frames by sequence number (ns), each slot written
// once, by the one thread that sees that frame.
class Latencies {
public:
    void begin(std::uint32_t firstSeq, std::uint32_t count) {
        first_ = firstSeq;
        samples_.assign(count, 0);
    }
    void record(std::uint32_t seq, std::uint64_t sentNs, std::uint64_t nowNs) {
        const std::uint32_t index = seq - first_;
        if (index < samples_.size()) {
            samples_[index] = static_cast<std::uint32_t>(std::min<std::uint64_t>(nowNs - sentNs, UINT32_MAX));
        }
    }
    // Sorts the samples.
    void percentiles(double& p50Us, double& p99Us) {
        std::sort(samples_.begin(), samples_.end());
        p50Us = samples_.empty() ? 0 : samples_[samples_.size() / 2] / 1000.0;
        p99Us = samples_.empty() ? 0 : samples_[samples_.size() * 99 / 100] / 1000.0;
    }

private:
    std::uint32_t first_ = 0;
    std::vector<std::uint32_t> samples_;
};

// A frame in host order, as the link queues it (the writer turns the header
// around on the wire).
void fillFrame(std::uint8_t* frame, std::uint32_t seq) {
    frame[0] = 1;
    frame[1] = 0;
    std::memcpy(frame + 2, &kStreamOp, 2);
    const std::uint32_t transactionId = 0;
    std::memcpy(frame + 4, &transactionId, 4);
    std::memcpy(frame + 8, &kPayloadLength, 2);
    storeBe16(frame + kHeaderSize, kStreamToken);
    std::memcpy(frame + kSeqOffset, &seq, 4);
    const std::uint64_t sent = nowNs();
    std::memcpy(frame + kTimeOffset, &sent, 8);
}

// Checks a returned frame (header in network order, as received) and records
// its time. False when it is not the frame that was sent.
bool takeEcho(const std::uint8_t* frame, std::size_t size, std::uint32_t expectedSeq, Latencies& latencies) {
    const ProtocolUtils::FrameHeader header = ProtocolUtils::FrameHeader::readNetworkOrder(frame);
    std::uint32_t seq = 0;
    std::uint64_t sent = 0;
    if (size != kFrameSize || header.op != kStreamOp || header.payloadLength != kPayloadLength) {
        return false;
    }
    std::memcpy(&seq, frame + kSeqOffset, 4);
    std::memcpy(&sent, frame + kTimeOffset, 8);
    latencies.record(seq, sent, nowNs());
    return seq == expectedSeq;
}

// The client side under measurement.
class FrameClient {
public:
    virtual ~FrameClient() = default;
    // Hands frame `seq` over.
    virtual void send(std::uint32_t seq) = 0;
    // Returns once `count` echoes are in.
    virtual void awaitReceived(std::uint32_t count) = 0;
    // Echoes that were not the frame expected next.
    virtual std::uint32_t mismatches() const = 0;
    // The measured frames are `count` from `firstSeq`.
    virtual void begin(std::uint32_t firstSeq, std::uint32_t count) { latencies.begin(firstSeq, count); }
    // Counters of the client's own.
    virtual void report(benchmark::State&) {}
    Latencies latencies;
};

// Sends frame `seq` of a run that began at `firstSeq` once fewer than
// `window` frames are in flight.
void sendInWindow(FrameClient& client, std::uint32_t seq, std::uint32_t firstSeq, std::uint32_t window) {
    if (seq - firstSeq >= window) {
        client.awaitReceived(seq - window + 1);
    }
    client.send(seq);
}

// By window and nodelay, every repetition in this run.
std::map<std::pair<std::int64_t, std::int64_t>, std::vector<double>> gRawFps;
std::map<std::pair<std::int64_t, std::int64_t>, std::vector<double>> gRawP99;

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times any thread of the process (the peer's too) gave up its processor to
// wait: for the hand-offs between threads a frame costs.
long voluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Warm-up, then the measured frames (one per iteration), then the counters.
// Returns frames/s and p99 (us) through the out parameters.
void measure(benchmark::State& state, FrameClient& client, double& fps, double& p99Us) {
    const auto window = static_cast<std::uint32_t>(state.range(0));
    for (std::uint32_t seq = 0; seq < kWarmUpFrames; ++seq) {
        sendInWindow(client, seq, 0, window);
    }
    client.awaitReceived(kWarmUpFrames);
    const auto count = static_cast<std::uint32_t>(state.max_iterations);
    client.begin(kWarmUpFrames, count);
    const std::uint64_t newBefore = bench::allocationCount();
    const std::uint64_t allBefore = bench::allocationCountWithOpenSsl();
    const long switchesBefore = voluntarySwitches();
    const std::uint64_t start = nowNs();
    std::uint32_t seq = kWarmUpFrames;
    for (auto _ : state) {
        sendInWindow(client, seq++, kWarmUpFrames, window);
    }
    client.awaitReceived(seq);
    const double seconds = static_cast<double>(nowNs() - start) / 1e9;
    const double frames = static_cast<double>(seq - kWarmUpFrames);
    const std::uint64_t newAllocations = bench::allocationCount() - newBefore;
    const std::uint64_t allAllocations = bench::allocationCountWithOpenSsl() - allBefore;
    fps = frames / seconds;
    double p50Us = 0;
    client.latencies.percentiles(p50Us, p99Us);
    state.counters["p50_us"] = p50Us;
    state.counters["p99_us"] = p99Us;
    state.counters["frames/s"] = fps;
    client.report(state);
    state.counters["allocs/frame"] = static_cast<double>(allAllocations) / frames;
    state.counters["new/frame"] = static_cast<double>(newAllocations) / frames;
    state.counters["waits/frame"] = static_cast<double>(voluntarySwitches() - switchesBefore) / frames;
    if (client.mismatches() != 0) {
        state.SkipWithError("echoes out of order or damaged");
    }
}

void reportAgainstRaw(benchmark::State& state, double fps, double p99Us) {
    const double rawFps = median(gRawFps[{state.range(0), state.range(1)}]);
    const double rawP99 = median(gRawP99[{state.range(0), state.range(1)}]);
    state.counters["raw_fps_ratio"] = rawFps > 0 && fps > 0 ? rawFps / fps : 0;
    state.counters["p99_vs_raw"] = rawP99 > 0 ? p99Us / rawP99 : 0;
}

SSL_CTX* clientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// ---------------------------------------------------------------------------
// Raw: a plain blocking OpenSSL client on this thread

class RawTlsClient final : public FrameClient {
public:
    RawTlsClient(std::uint16_t port, bool noDelay) : ctx_(clientContext()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (noDelay) {
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        const sockaddr_in address = loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("raw connect");
        }
        tls_ = SSL_new(ctx_);
        SSL_set_fd(tls_, fd_);
        if (SSL_connect(tls_) != 1) {
            throw std::runtime_error("raw handshake");
        }
    }
    ~RawTlsClient() override {
        SSL_shutdown(tls_);
        SSL_free(tls_);
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }

    // The header goes out in network order, as the link's writer sends it.
    void send(std::uint32_t seq) override {
        fillFrame(frame_, seq);
        ProtocolUtils::FrameHeader::toNetworkOrder(frame_);
        if (SSL_write(tls_, frame_, kFrameSize) != static_cast<int>(kFrameSize)) {
            ++mismatches_;
        }
    }
    void awaitReceived(std::uint32_t count) override {
        while (received_ < count) {
            std::size_t have = 0;
            while (have < kFrameSize) {
                const int n = SSL_read(tls_, echo_ + have, static_cast<int>(kFrameSize - have));
                if (n <= 0) {
                    ++mismatches_;
                    received_ = count;
                    return;
                }
                have += static_cast<std::size_t>(n);
            }
            if (!takeEcho(echo_, kFrameSize, received_, latencies)) {
                ++mismatches_;
            }
            ++received_;
        }
    }
    std::uint32_t mismatches() const override { return mismatches_; }

private:
    SSL_CTX* ctx_;
    int fd_ = -1;
    SSL* tls_ = nullptr;
    std::uint8_t frame_[kFrameSize] = {};
    std::uint8_t echo_[kFrameSize] = {};
    std::uint32_t received_ = 0;
    std::uint32_t mismatches_ = 0;
};

void BM_RawTls(benchmark::State& state) {
    LoopbackPeer peer(LoopbackPeer::Transport::tls, LoopbackPeer::Role::echo);
    RawTlsClient client(peer.port(), state.range(1) != 0);
    double fps = 0;
    double p99Us = 0;
    measure(state, client, fps, p99Us);
    gRawFps[{state.range(0), state.range(1)}].push_back(fps);
    gRawP99[{state.range(0), state.range(1)}].push_back(p99Us);
}

// ---------------------------------------------------------------------------
// The link's transport path

// The connection as the writer sees it: every call goes on to the link's
// connection, and the first write of each frame is timed from the frame's
// hand-over (enqueue), so the writer thread's own delay shows apart.
class TimedConnection final : public StreamConnection {
public:
    TimedConnection(TlsStreamConnection& connection, bool webSocket) : connection_(connection), webSocket_(webSocket) {}

    Latencies handOver;

    IoResult read(void* data, std::size_t size) override { return connection_.read(data, size); }
    IoResult write(const void* data, std::size_t size) override {
        timeHandOver(static_cast<const std::uint8_t*>(data), size);
        return connection_.write(data, size);
    }
    std::size_t pending() override { return connection_.pending(); }
    bool isHandshakeFinished() override { return connection_.isHandshakeFinished(); }
    void handleEvents() override { connection_.handleEvents(); }
    int eventTimeoutMs() override { return connection_.eventTimeoutMs(); }
    int waitForIo(bool writable, int timeoutMs) override { return connection_.waitForIo(writable, timeoutMs); }
    bool exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) override {
        return connection_.exportKeyingMaterial(label, out, size);
    }
    void shutdown() override { connection_.shutdown(); }
    int socket() const override { return connection_.socket(); }

private:
    // The frames of one write as the writer puts them on the wire: bare, or
    // masked client WebSocket frames (4-byte head for 126..65535 bytes, mask
    // key, complemented payload), one or a batch of them back to back. A
    // write retried after want-write is not timed again.
    void timeHandOver(const std::uint8_t* data, std::size_t size) {
        constexpr std::size_t kWebSocketHead = 8;
        const std::size_t step = webSocket_ ? kWebSocketHead + kFrameSize : kFrameSize;
        const std::uint64_t now = nowNs();
        for (std::size_t at = 0; at + step <= size; at += step) {
            const std::uint8_t* wire = data + at;
            std::uint8_t frame[kTimeOffset + 8];
            if (!webSocket_) {
                std::memcpy(frame, wire, sizeof(frame));
            } else {
                const std::uint8_t* key = wire + 4;
                for (std::size_t i = 0; i < sizeof(frame); ++i) {
                    frame[i] = static_cast<std::uint8_t>(~(wire[kWebSocketHead + i] ^ key[i & 3]));
                }
            }
            std::uint32_t seq = 0;
            std::uint64_t sent = 0;
            std::memcpy(&seq, frame + kSeqOffset, 4);
            std::memcpy(&sent, frame + kTimeOffset, 8);
            if (timedAny_ && static_cast<std::int32_t>(seq - lastTimed_) <= 0) {
                continue;
            }
            timedAny_ = true;
            lastTimed_ = seq;
            handOver.record(seq, sent, now);
        }
    }

    TlsStreamConnection& connection_;
    const bool webSocket_;
    // Writer thread.
    bool timedAny_ = false;
    std::uint32_t lastTimed_ = 0;
};

class LinkClient final : public FrameClient {
public:
    // bulkReads: the reader takes everything the connection holds (up to
    // kBulkRead) per read, as the link does, instead of a part at a time.
    LinkClient(std::uint16_t port, bool webSocket, bool noDelay, bool bulkReads = false)
        : ctx_(clientContext()), webSocket_(webSocket), bulkReads_(bulkReads) {
        sockaddr_storage address{};
        const sockaddr_in v4 = loopback(port);
        std::memcpy(&address, &v4, sizeof(v4));
        std::uint64_t connectMs = 0;
        int errnoValue = 0;
        const auto keepGoing = [] { return true; };
        TlsStreamConnection::SocketOptions options;
        options.noDelay = noDelay;
        if (connection_.connect(address, options, 5000, keepGoing, connectMs, errnoValue) !=
            TlsStreamConnection::ConnectResult::connected) {
            throw std::runtime_error("link connect");
        }
        std::string errorText;
        int rc = 0;
        int sslError = 0;
        if (connection_.attachTls(ctx_, "", "", errorText) != TlsStreamConnection::TlsStep::ok ||
            connection_.handshake(5000, keepGoing, rc, sslError, errorText) !=
                TlsStreamConnection::HandshakeResult::done) {
            throw std::runtime_error("link handshake: " + errorText);
        }
        prefillPool();
        writer_.setWebSocket(webSocket);
        writer_.start(&timed_);
        reader_ = std::thread([this] { webSocket_ ? readWebSocketFrames() : readRelayFrames(); });
    }
    ~LinkClient() override {
        stopping_.store(true);
        connection_.shutdown();
        writer_.stop();
        reader_.join();
        connection_.close();
        SSL_CTX_free(ctx_);
    }

    void send(std::uint32_t seq) override {
        ReferencedBuffer* buffer = pool_.allocate(nullptr, kFrameSize);
        if (buffer == nullptr) {
            return;
        }
        fillFrame(buffer->data().data(), seq);
        writer_.enqueue(buffer);
        buffer->release();
    }
    void awaitReceived(std::uint32_t count) override {
        for (std::uint32_t now = received_.load(std::memory_order_acquire);
             static_cast<std::int32_t>(count - now) > 0 && !readerEnded_.load();
             now = received_.load(std::memory_order_acquire)) {
            received_.wait(now, std::memory_order_acquire);
        }
    }
    // A reader that ended before the client did counts as one.
    std::uint32_t mismatches() const override {
        return mismatches_.load() + (readerEnded_.load() && !stopping_.load() ? 1 : 0);
    }
    void begin(std::uint32_t firstSeq, std::uint32_t count) override {
        latencies.begin(firstSeq, count);
        timed_.handOver.begin(firstSeq, count);
    }
    // "to_writer_*_us": from enqueue to the writer's write call.
    void report(benchmark::State& state) override {
        double p50Us = 0;
        double p99Us = 0;
        timed_.handOver.percentiles(p50Us, p99Us);
        state.counters["to_writer_p50_us"] = p50Us;
        state.counters["to_writer_p99_us"] = p99Us;
    }

private:
    // The pool keeps up to 64 buffers per thread and trades them 32 at a
    // time: while frames are in flight, the sending thread's share drains
    // into the writer's, and the pool makes buffers until it holds the
    // window plus what both threads may keep. Made here, so the run shows
    // the steady state.
    void prefillPool() {
        std::vector<ReferencedBuffer*> made;
        for (int i = 0; i < 256; ++i) {
            made.push_back(pool_.allocate(nullptr, kFrameSize));
        }
        for (ReferencedBuffer* buffer : made) {
            if (buffer != nullptr) {
                buffer->release();
            }
        }
    }

    // A whole frame (header in network order) in a pooled buffer, as the link
    // hands frames on: checked, timed, released.
    void deliver(ReferencedBuffer* frame) {
        if (frame == nullptr ||
            !takeEcho(frame->data().data(), static_cast<std::size_t>(frame->data().length()), nextSeq_, latencies)) {
            mismatches_.fetch_add(1);
        }
        if (frame != nullptr) {
            frame->release();
        }
        ++nextSeq_;
        received_.fetch_add(1, std::memory_order_release);
        received_.notify_one();
    }

    // The count moves so that a waiter wakes; it then sees readerEnded_.
    void end() {
        readerEnded_.store(true);
        received_.fetch_add(1, std::memory_order_release);
        received_.notify_one();
    }

    // Readable now (TLS already holds bytes, or the socket has some); false
    // when the connection is shut.
    bool waitReadable(bool& ready) {
        ready = true;
        if (connection_.pending() == 0) {
            const int result = connection_.waitForIo(false, 1000);
            ready = result > 0;
            return result >= 0;
        }
        return true;
    }

    // Each read asks the assembler for exactly the bytes its current part
    // lacks (a header, then its payload). Bulk, the link's way: one read
    // takes what the connection holds and the assembler is fed from it.
    void readRelayFrames() {
        RelayFrameAssembler assembler;
        std::vector<std::uint8_t> chunk(bulkReads_ ? kBulkRead : 0);
        const auto take = [&](std::size_t n) {
            const RelayFrameAssembler::Step step = assembler.commit(n);
            if (step == RelayFrameAssembler::Step::frame) {
                deliver(pool_.allocate(assembler.frameData(), assembler.frameSize()));
            }
            return step != RelayFrameAssembler::Step::badHeader;
        };
        while (!stopping_.load()) {
            bool ready = false;
            if (!waitReadable(ready)) {
                break;
            }
            if (!ready) {
                continue;
            }
            getCryptoErrors();
            const StreamConnection::IoResult io = bulkReads_
                                                      ? connection_.read(chunk.data(), chunk.size())
                                                      : connection_.read(assembler.writePosition(), assembler.wanted());
            if (io.status == StreamConnection::Io::done) {
                bool ok = true;
                if (!bulkReads_) {
                    ok = take(io.bytes);
                }
                for (std::size_t at = 0; bulkReads_ && ok && at < io.bytes;) {
                    std::size_t used = 0;
                    const RelayFrameAssembler::Step step = assembler.feed(chunk.data() + at, io.bytes - at, used);
                    at += used;
                    if (step == RelayFrameAssembler::Step::frame) {
                        deliver(pool_.allocate(assembler.frameData(), assembler.frameSize()));
                    }
                    ok = step != RelayFrameAssembler::Step::badHeader;
                }
                if (!ok) {
                    mismatches_.fetch_add(1);
                    break;
                }
            } else if (io.status != StreamConnection::Io::wantRead && io.status != StreamConnection::Io::wantWrite) {
                break;
            }
        }
        end();
    }

    // 1 KiB reads appended to the frame reader. Bulk, the link's way: reads
    // of up to kBulkRead straight into the frame reader.
    void readWebSocketFrames() {
        WebSocketFrameReader reader;
        std::uint8_t chunk[1024];
        std::string error;
        while (!stopping_.load()) {
            bool ready = false;
            if (!waitReadable(ready)) {
                break;
            }
            if (!ready) {
                continue;
            }
            getCryptoErrors();
            const StreamConnection::IoResult io = bulkReads_
                                                      ? connection_.read(reader.writePosition(kBulkRead), kBulkRead)
                                                      : connection_.read(chunk, sizeof(chunk));
            if (io.status == StreamConnection::Io::done) {
                if (bulkReads_) {
                    reader.commit(io.bytes);
                } else {
                    reader.append(chunk, io.bytes);
                }
                WebSocketFrameReader::Frame frame;
                WebSocketFrameReader::Error frameError = WebSocketFrameReader::Error::none;
                WebSocketFrameReader::Result result;
                while ((result = reader.next(frame, frameError)) == WebSocketFrameReader::Result::frame) {
                    ReferencedBuffer* buffer =
                        frame.opcode == 0x2 ? pool_.allocate(frame.payload, frame.size) : nullptr;
                    if (buffer != nullptr) {
                        std::uint8_t* bytes = buffer->data().data();
                        Utils::invertBits(bytes, frame.size);
                        if (!ProtocolUtils::checkWholeFrame(bytes, frame.size, error)) {
                            buffer->release();
                            buffer = nullptr;
                        }
                    }
                    deliver(buffer);
                }
                if (result == WebSocketFrameReader::Result::error) {
                    mismatches_.fetch_add(1);
                    break;
                }
            } else if (io.status != StreamConnection::Io::wantRead && io.status != StreamConnection::Io::wantWrite) {
                break;
            }
        }
        end();
    }

    static constexpr std::size_t kBulkRead = 16384;

    SSL_CTX* ctx_;
    const bool webSocket_;
    const bool bulkReads_;
    BufferPool pool_;
    TlsStreamConnection connection_;
    TimedConnection timed_{connection_, webSocket_};
    TcpSslSocketWriter writer_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> readerEnded_{false};
    std::atomic<std::uint32_t> received_{0};
    std::atomic<std::uint32_t> mismatches_{0};
    std::uint32_t nextSeq_ = 0;  // reader thread
};

void BM_Link(benchmark::State& state, bool webSocket) {
    LoopbackPeer peer(webSocket ? LoopbackPeer::Transport::webSocket : LoopbackPeer::Transport::tls,
                      LoopbackPeer::Role::echo);
    LinkClient client(peer.port(), webSocket, state.range(1) != 0, state.range(2) != 0);
    double fps = 0;
    double p99Us = 0;
    measure(state, client, fps, p99Us);
    reportAgainstRaw(state, fps, p99Us);
}

void BM_LinkTls(benchmark::State& state) {
    BM_Link(state, false);
}
void BM_LinkWss(benchmark::State& state) {
    BM_Link(state, true);
}

// Fixed frame counts: each call opens its own connection and warms it up,
// so letting the library grow the count would repeat that many times.
constexpr int kWindowFrames = 40000;
constexpr int kRoundTripFrames = 10000;

BENCHMARK(BM_RawTls)->ArgNames({"window", "nodelay"})->Args({32, 0})->Iterations(bench::iterations(kWindowFrames))->UseRealTime();
BENCHMARK(BM_RawTls)->ArgNames({"window", "nodelay"})->Args({1, 0})->Iterations(bench::iterations(kRoundTripFrames))->UseRealTime();
BENCHMARK(BM_RawTls)->ArgNames({"window", "nodelay"})->Args({32, 1})->Iterations(bench::iterations(kWindowFrames))->UseRealTime();
BENCHMARK(BM_RawTls)->ArgNames({"window", "nodelay"})->Args({1, 1})->Iterations(bench::iterations(kRoundTripFrames))->UseRealTime();
// As the link runs (TCP_NODELAY), without TCP_NODELAY, then what the reader
// would gain from reading everything at hand at once; TLS and WSS, window 32
// and 1 each. Registered in this order, after the raw baselines.
const bool gLinkRegistered = [] {
    const std::pair<std::int64_t, std::int64_t> variants[] = {{1, 0}, {0, 0}, {1, 1}};  // nodelay, bulk
    for (const auto& [noDelay, bulk] : variants) {
        for (const bool webSocket : {false, true}) {
            for (const std::int64_t window : {32, 1}) {
                benchmark::RegisterBenchmark(webSocket ? "BM_LinkWss" : "BM_LinkTls",
                                             webSocket ? BM_LinkWss : BM_LinkTls)
                    ->ArgNames({"window", "nodelay", "bulk"})
                    ->Args({window, noDelay, bulk})
                    ->Iterations(bench::iterations(window == 32 ? kWindowFrames : kRoundTripFrames))
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

// ---------------------------------------------------------------------------
// Paced one way: a voice-like flow (one frame every 20 ms, nothing coming
// back but the peer's acknowledgements), timed from hand-over to arrival at
// the peer. Shows whether a small write waits for the acknowledgement of the
// one before it (Nagle's algorithm meeting delayed acknowledgements) on a
// socket without TCP_NODELAY. Counters "p50_us", "p99_us", "max_us".
constexpr std::uint32_t kPacedFrames = 150;
constexpr auto kPacedInterval = std::chrono::milliseconds(20);

enum class PacedClient { raw, rawNoDelay, link, linkWithoutNoDelay };

void BM_Paced(benchmark::State& state, PacedClient kind) {
    LoopbackPeer peer(LoopbackPeer::Transport::tls, LoopbackPeer::Role::sink);
    std::unique_ptr<FrameClient> client;
    if (kind == PacedClient::link || kind == PacedClient::linkWithoutNoDelay) {
        client = std::make_unique<LinkClient>(peer.port(), false, kind == PacedClient::link);
    } else {
        client = std::make_unique<RawTlsClient>(peer.port(), kind == PacedClient::rawNoDelay);
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < kPacedFrames; ++i) {
            std::this_thread::sleep_until(start + i * kPacedInterval);
            client->send(i);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (peer.arrived() < kPacedFrames && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (peer.arrived() < kPacedFrames) {
        state.SkipWithError("frames did not arrive");
        return;
    }
    std::vector<std::uint32_t> times = peer.arrivalTimes();
    std::sort(times.begin(), times.end());
    state.counters["p50_us"] = times[times.size() / 2] / 1000.0;
    state.counters["p99_us"] = times[times.size() * 99 / 100] / 1000.0;
    state.counters["max_us"] = times.back() / 1000.0;
}
BENCHMARK_CAPTURE(BM_Paced, raw_tls, PacedClient::raw)->Iterations(bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paced, raw_tls_nodelay, PacedClient::rawNoDelay)
    ->Iterations(bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paced, link_tls, PacedClient::link)->Iterations(bench::iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paced, link_tls_without_nodelay, PacedClient::linkWithoutNoDelay)
    ->Iterations(bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The whole link: engine-less Leafs against a relay peer that answers round
// trip requests
//
//   BM_LeafFootprint/links/wss  N links started and established, one round
//                         trip each; "threads/link" (from /proc/self/task)
//                         and "rss_kib/link" (VmRSS) against the process
//                         before the first link. The peer runs in a child
//                         process, so both figures are the links' alone.
//   BM_LeafRoundTrip/wss/window  round trip requests (op 10, built by the
//                         link on "leafQ") answered by op 11, timed from
//                         sendRoundtripRequest to the link's round trip
//                         report on its event sink: "roundtrips/s", p50/p99
//                         and "allocs/roundtrip" (every thread but the peer's)

// Counts the link's round trip reports and times each against its request.
// Reports must come in the order of the requests: one link, or one request
// at a time.
class LeafEvents final : public ILeafNotifications {
public:
    static constexpr std::uint32_t kSlots = 1024;  // above every window

    void onLeafConnecting(IRelayLink*, void*, const LeafDetail&) override {}
    void onLeafPausingConnectionAttempt(IRelayLink*, void*, const LeafDetail&) override {}
    // On the link's "leafReader", once its connection is established.
    void onLeafConnected(IRelayLink*, void*, const LeafDetail&) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connected_;
        }
        reported_.notify_one();
    }
    void onLeafDisconnected(IRelayLink*, void*, const LeafDetail&) override {}
    // On the link's "leafQ".
    void onLeafRoundtripReport(IRelayLink*, void*, const LeafDetail&) override {
        const std::uint64_t now = nowNs();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            latencies.record(reports_, sentNs_[reports_ % kSlots], now);
            ++reports_;
        }
        reported_.notify_one();
    }

    // Sending thread: request `seq` is about to go.
    void sending(std::uint32_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        sentNs_[seq % kSlots] = nowNs();
    }
    // False when `count` connected events did not come within `timeoutMs`.
    bool awaitConnected(std::size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return reported_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connected_ >= count; });
    }
    // False when `count` reports did not come within `timeoutMs`.
    bool awaitReports(std::uint32_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return reported_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reports_ >= count; });
    }

    // Read while no request is outstanding.
    Latencies latencies;

private:
    std::mutex mutex_;
    std::condition_variable reported_;
    std::uint64_t sentNs_[kSlots] = {};
    std::uint32_t reports_ = 0;
    std::size_t connected_ = 0;
};

bool alwaysOnline() {
    return true;
}

// A member at 127.0.0.1:`port` presenting the bench identity, not verifying
// the peer.
ConfigurationObjects::Veskapoint benchMember(std::uint16_t port, bool webSocket) {
    const bench::Identity& id = bench::identity(false);
    ConfigurationObjects::Veskapoint member;
    member.host.address = "127.0.0.1";
    member.host.port = port;
    member.protocol = webSocket ? ConfigurationObjects::vppWebSocket : ConfigurationObjects::vppTcp;
    member.path = "/relay";
    member.certificate = id.certificate;
    member.certificateKey = id.privateKey;
    member.verifyPeer = false;
    member.connectionTimeoutSecs = 5;
    member.transactionTimeoutMs = 10000;
    return member;
}

// A started link on `cluster` telling `events`; null when it would not start.
std::unique_ptr<IRelayLink> startLeafOn(ILeafNotifications& events,
                                        const ConfigurationObjects::VeskapointCluster& cluster) {
    RelayLinkContext context;
    context.sink = &events;
    context.deviceId = "bench-device";
    context.nodeId = "{bench-node}";
    context.ipResolutionPolicy = 4;
    context.networkOnline = &alwaysOnline;
    std::unique_ptr<IRelayLink> link = createRelayLink(context);
    if (!link->setCluster(cluster) || !link->start()) {
        return nullptr;
    }
    return link;
}

std::unique_ptr<IRelayLink> startLeaf(LeafEvents& events, std::uint16_t port, bool webSocket) {
    ConfigurationObjects::VeskapointCluster cluster;
    cluster.veskapoints = {benchMember(port, webSocket)};
    return startLeafOn(events, cluster);
}

std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count;
}

long rssKib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Bytes the allocator has handed out and not taken back, every arena.
long heapKib() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// A relay peer in a child process of its own (made before any link of the
// benchmark exists), answering until this object goes.
class ForkedPeer {
public:
    explicit ForkedPeer(LoopbackPeer::Transport transport) {
        int toChild[2];
        int toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipes");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            // The child never returns into the benchmark.
            try {
                LoopbackPeer peer(transport, LoopbackPeer::Role::relay);
                const std::uint16_t port = peer.port();
                [[maybe_unused]] ssize_t n = ::write(toParent[1], &port, sizeof(port));
                char byte = 0;
                n = ::read(toChild[0], &byte, 1);  // returns once the parent closes its end
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        release_ = toChild[1];
        if (pid_ < 0 || ::read(toParent[0], &port_, sizeof(port_)) != sizeof(port_)) {
            ::close(toParent[0]);
            throw std::runtime_error("peer process");
        }
        ::close(toParent[0]);
    }
    ~ForkedPeer() {
        ::close(release_);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::uint16_t port_ = 0;
};

// Starts links until `links` holds `count`, waits until all are
// established, then makes one round trip on each new one, so every thread of
// every link has done its work once. False when that did not happen.
bool addLeafs(std::vector<std::unique_ptr<IRelayLink>>& links, std::size_t count, LeafEvents& events,
              std::uint16_t port, bool webSocket) {
    const std::size_t first = links.size();
    while (links.size() < count) {
        links.push_back(startLeaf(events, port, webSocket));
        if (links.back() == nullptr) {
            return false;
        }
    }
    if (!events.awaitConnected(count, 30000)) {
        return false;
    }
    for (std::size_t i = first; i < count; ++i) {
        events.sending(static_cast<std::uint32_t>(i));
        links[i]->sendRoundtripRequest();
        if (!events.awaitReports(static_cast<std::uint32_t>(i + 1), 10000)) {
            return false;
        }
    }
    return true;
}

// The first link also pays what the process sets up once (the TLS library's
// tables, allocator arenas): "first_link_kib", "first_link_threads". Every
// further link: "rss_kib/link", "heap_kib/link" (allocated and not freed),
// "threads/link". Resident memory freed by earlier benchmarks of the process
// is reused without showing: for "rss_kib/link" run this benchmark alone, in
// a process of its own.
void BM_LeafFootprint(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool webSocket = state.range(1) != 0;
    bench::identity(false);  // made once, before the peer process inherits it
    ForkedPeer peer(webSocket ? LoopbackPeer::Transport::webSocket : LoopbackPeer::Transport::tls);
    LeafEvents events;
    events.latencies.begin(0, static_cast<std::uint32_t>(count));
    std::vector<std::unique_ptr<IRelayLink>> links;
    const std::size_t threadsBefore = threadCount();
    const long rssBefore = rssKib();
    bool ready = addLeafs(links, 1, events, peer.port(), webSocket);
    const std::size_t threadsFirst = threadCount();
    const long rssFirst = rssKib();
    const long heapFirst = heapKib();
    for (auto _ : state) {
        ready = ready && addLeafs(links, count, events, peer.port(), webSocket);
    }
    if (!ready) {
        state.SkipWithError("links did not come up");
    } else {
        const auto further = static_cast<double>(count - 1);
        state.counters["first_link_threads"] = static_cast<double>(threadsFirst - threadsBefore);
        state.counters["first_link_kib"] = static_cast<double>(rssFirst - rssBefore);
        state.counters["threads/link"] = static_cast<double>(threadCount() - threadsFirst) / further;
        state.counters["rss_kib/link"] = static_cast<double>(rssKib() - rssFirst) / further;
        state.counters["heap_kib/link"] = static_cast<double>(heapKib() - heapFirst) / further;
    }
    for (auto& link : links) {
        link->stop();
    }
}
// The time is that of starting the further links until each has made its
// round trip.
BENCHMARK(BM_LeafFootprint)
    ->ArgNames({"links", "wss"})
    ->Args({17, 0})
    ->Args({65, 0})
    ->Args({17, 1})
    ->Iterations(bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LeafRoundTrip(benchmark::State& state) {
    const bool webSocket = state.range(0) != 0;
    const auto window = static_cast<std::uint32_t>(state.range(1));
    LoopbackPeer peer(webSocket ? LoopbackPeer::Transport::webSocket : LoopbackPeer::Transport::tls,
                      LoopbackPeer::Role::relay);
    LeafEvents events;
    std::vector<std::unique_ptr<IRelayLink>> links;
    links.push_back(startLeaf(events, peer.port(), webSocket));
    if (links.back() == nullptr || !events.awaitConnected(1, 10000)) {
        state.SkipWithError("link did not come up");
        return;
    }
    IRelayLink& link = *links.back();
    std::uint32_t seq = 0;
    const auto request = [&] {
        if (seq >= window && !events.awaitReports(seq - window + 1, 10000)) {
            return false;
        }
        events.sending(seq++);
        link.sendRoundtripRequest();
        return true;
    };
    bool ok = true;
    for (std::uint32_t i = 0; ok && i < 1000; ++i) {
        ok = request();
    }
    ok = ok && events.awaitReports(seq, 10000);
    const std::uint32_t first = seq;
    events.latencies.begin(first, static_cast<std::uint32_t>(state.max_iterations));
    const std::uint64_t allBefore = bench::allocationCountWithOpenSsl();
    const std::uint64_t newBefore = bench::allocationCount();
    const std::uint64_t start = nowNs();
    for (auto _ : state) {
        ok = ok && request();
    }
    ok = ok && events.awaitReports(seq, 10000);
    const double seconds = static_cast<double>(nowNs() - start) / 1e9;
    const double measured = static_cast<double>(seq - first);
    if (!ok) {
        state.SkipWithError("round trips were not answered");
    } else {
        double p50Us = 0;
        double p99Us = 0;
        events.latencies.percentiles(p50Us, p99Us);
        state.counters["roundtrips/s"] = measured / seconds;
        state.counters["p50_us"] = p50Us;
        state.counters["p99_us"] = p99Us;
        state.counters["allocs/roundtrip"] =
            static_cast<double>(bench::allocationCountWithOpenSsl() - allBefore) / measured;
        state.counters["new/roundtrip"] = static_cast<double>(bench::allocationCount() - newBefore) / measured;
    }
    link.stop();
}
BENCHMARK(BM_LeafRoundTrip)->ArgNames({"wss", "window"})->Args({0, 32})->Iterations(bench::iterations(20000))->UseRealTime();
BENCHMARK(BM_LeafRoundTrip)->ArgNames({"wss", "window"})->Args({0, 1})->Iterations(bench::iterations(5000))->UseRealTime();
BENCHMARK(BM_LeafRoundTrip)->ArgNames({"wss", "window"})->Args({1, 32})->Iterations(bench::iterations(20000))->UseRealTime();
BENCHMARK(BM_LeafRoundTrip)->ArgNames({"wss", "window"})->Args({1, 1})->Iterations(bench::iterations(5000))->UseRealTime();

// ---------------------------------------------------------------------------
// quic_peer

// quic_peer (tests/net) in relay mode in a process of its own, serving
// `connections` connections one after the other, presenting the bench
// identity and accepting it from the client (its own trust anchor). Its
// output is drained so that it never blocks on a full pipe. port() is 0 when
// the program is not built in or did not start.
class QuicPeerProcess {
public:
    explicit QuicPeerProcess(long connections) {
#ifdef ONDRIX_QUIC_PEER
        char folder[] = "/tmp/quic-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            return;
        }
        folder_ = folder;
        const bench::Identity& id = bench::identity(false);
        if (!writeFile(folder_ + "/id.pem", id.certificate) || !writeFile(folder_ + "/id.key", id.privateKey)) {
            return;
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        const std::string pem = folder_ + "/id.pem";
        const std::string key = folder_ + "/id.key";
        const std::string count = std::to_string(connections);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(ONDRIX_QUIC_PEER, "quic_peer", "--cert", pem.c_str(), "--key", key.c_str(), "--ca", pem.c_str(),
                    "--mode", "relay", "--connections", count.c_str(), "--lifetime-ms", "3600000",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
        char line[512];
        while (pid_ > 0 && output_ != nullptr && std::fgets(line, sizeof(line), output_) != nullptr) {
            if (std::strncmp(line, "ready ", 6) == 0) {
                port_ = static_cast<std::uint16_t>(std::atoi(line + 6));
                break;
            }
        }
        if (output_ != nullptr) {
            drain_ = std::thread([this] {
                char rest[512];
                while (std::fgets(rest, sizeof(rest), output_) != nullptr) {
                }
            });
        }
#else
        (void)connections;
#endif
    }
    ~QuicPeerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) {
            drain_.join();
        }
        if (output_ != nullptr) {
            std::fclose(output_);
        }
        if (!folder_.empty()) {
            std::remove((folder_ + "/id.pem").c_str());
            std::remove((folder_ + "/id.key").c_str());
            ::rmdir(folder_.c_str());
        }
    }
    QuicPeerProcess(const QuicPeerProcess&) = delete;
    QuicPeerProcess& operator=(const QuicPeerProcess&) = delete;

    std::uint16_t port() const {
        return port_;
    }

private:
    static bool writeFile(const std::string& path, const std::string& text) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            return false;
        }
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        return std::fclose(file) == 0 && written;
    }

    std::string folder_;
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
    std::thread drain_;
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// Stream data through the whole link

// The blob a stream carries: sequence number (4), send time in monotonic ns
// (8), filler; the link adds the stream token and the header around it.
constexpr std::size_t kBlobSize = kPayloadLength - 2;

// A group's stream as the link serves it: arrivals counted and timed by the
// sequence number and send time their blob carries. Calls come on "leafQ".
class StreamSink final : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink*, std::uint16_t) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
        }
        changed_.notify_one();
    }
    void onStreamDisconnected(IRelayLink*, std::uint16_t, std::int32_t) override {}
    void onStreamMessage(const std::uint8_t* data, std::size_t length) override {
        const std::uint64_t now = nowNs();
        if (length != kBlobSize) {
            return;
        }
        std::uint32_t seq = 0;
        std::uint64_t sent = 0;
        std::memcpy(&seq, data, 4);
        std::memcpy(&sent, data + 4, 8);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            latencies.record(seq, sent, now);
            ++arrived_;
        }
        changed_.notify_one();
    }

    bool awaitConnected(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connected_; });
    }
    // False when `count` blobs did not come back within `timeoutMs`.
    bool awaitArrived(std::uint32_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return arrived_ >= count; });
    }

    // Read while no blob is outstanding.
    Latencies latencies;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::uint32_t arrived_ = 0;
};

// Stream blobs handed to Leaf::sendStreamBlob (from this thread, each in a
// pooled buffer, stream data not allowed on UDP), carried to the relay peer
// in op 9 frames by the writer, echoed, read by the connection thread and
// delivered on "leafQ" to the stream's sink: blobs/s with `window` in
// flight, and the latency from hand-over to delivery (p50, p99).
// "allocs/blob" counts operator new and OpenSSL's allocator on the link's
// threads and this one after warm-up, "new/blob" operator new alone; the
// peer's thread is not counted.
enum class LinkTransport { tls, webSocket, quic };

void leafStream(benchmark::State& state, LinkTransport transport, std::uint32_t window) {
    const bool webSocket = transport == LinkTransport::webSocket;
    std::unique_ptr<LoopbackPeer> loopbackPeer;
    std::unique_ptr<QuicPeerProcess> quicPeer;
    std::uint16_t port = 0;
    if (transport == LinkTransport::quic) {
        quicPeer = std::make_unique<QuicPeerProcess>(1);
        port = quicPeer->port();
    } else {
        loopbackPeer = std::make_unique<LoopbackPeer>(
            webSocket ? LoopbackPeer::Transport::webSocket : LoopbackPeer::Transport::tls, LoopbackPeer::Role::relay);
        port = loopbackPeer->port();
    }
    if (port == 0) {
        state.SkipWithError("no quic_peer");
        return;
    }
    LeafEvents events;
    StreamSink sink;
    std::vector<std::unique_ptr<IRelayLink>> links;
    ConfigurationObjects::VeskapointCluster cluster;
    cluster.veskapoints = {benchMember(port, webSocket)};
    if (transport == LinkTransport::quic) {
        cluster.veskapoints[0].protocol = ConfigurationObjects::vppQuic;
    }
    links.push_back(startLeafOn(events, cluster));
    if (links.back() == nullptr || !events.awaitConnected(1, 10000)) {
        state.SkipWithError("link did not come up");
        return;
    }
    IRelayLink& link = *links.back();
    RelayStreamRegistration registration;
    registration.sink = &sink;
    registration.streamKey = "bench-stream";
    registration.label = "bench-group";
    const std::uint16_t token = link.registerStream(registration);
    if (token == 0 || !sink.awaitConnected(10000)) {
        state.SkipWithError("stream was not accepted");
        link.stop();
        return;
    }
    BufferPool pool;
    std::uint32_t seq = 0;
    const auto send = [&] {
        if (seq >= window && !sink.awaitArrived(seq - window + 1, 10000)) {
            return false;
        }
        ReferencedBuffer* blob = pool.allocate(nullptr, kBlobSize);
        if (blob == nullptr) {
            return false;
        }
        std::uint8_t* bytes = blob->data().data();
        std::memset(bytes + 12, 0x5A, kBlobSize - 12);
        std::memcpy(bytes, &seq, 4);
        const std::uint64_t sent = nowNs();
        std::memcpy(bytes + 4, &sent, 8);
        ++seq;
        link.sendStreamBlob(token, blob, false);
        blob->release();
        return true;
    };
    bool ok = true;
    for (std::uint32_t i = 0; ok && i < kWarmUpFrames; ++i) {
        ok = send();
    }
    ok = ok && sink.awaitArrived(seq, 10000);
    const std::uint32_t first = seq;
    sink.latencies.begin(first, static_cast<std::uint32_t>(state.max_iterations));
    const std::uint64_t allBefore = bench::allocationCountWithOpenSsl();
    const std::uint64_t newBefore = bench::allocationCount();
    const std::uint64_t start = nowNs();
    for (auto _ : state) {
        ok = ok && send();
    }
    ok = ok && sink.awaitArrived(seq, 10000);
    const double seconds = static_cast<double>(nowNs() - start) / 1e9;
    const double measured = static_cast<double>(seq - first);
    if (!ok) {
        state.SkipWithError("stream blobs did not come back");
    } else {
        double p50Us = 0;
        double p99Us = 0;
        sink.latencies.percentiles(p50Us, p99Us);
        state.counters["blobs/s"] = measured / seconds;
        state.counters["p50_us"] = p50Us;
        state.counters["p99_us"] = p99Us;
        state.counters["allocs/blob"] = static_cast<double>(bench::allocationCountWithOpenSsl() - allBefore) / measured;
        state.counters["new/blob"] = static_cast<double>(bench::allocationCount() - newBefore) / measured;
    }
    link.unregisterStream(token);
    link.stop();
}
void BM_LeafStream(benchmark::State& state) {
    leafStream(state, state.range(0) != 0 ? LinkTransport::webSocket : LinkTransport::tls,
               static_cast<std::uint32_t>(state.range(1)));
}

void BM_LeafStreamOver(benchmark::State& state, LinkTransport transport) {
    leafStream(state, transport, static_cast<std::uint32_t>(state.range(0)));
}

BENCHMARK(BM_LeafStream)->ArgNames({"wss", "window"})->Args({0, 32})->Iterations(bench::iterations(50000))->UseRealTime();
BENCHMARK(BM_LeafStream)->ArgNames({"wss", "window"})->Args({0, 1})->Iterations(bench::iterations(5000))->UseRealTime();
BENCHMARK(BM_LeafStream)->ArgNames({"wss", "window"})->Args({1, 32})->Iterations(bench::iterations(50000))->UseRealTime();
BENCHMARK(BM_LeafStream)->ArgNames({"wss", "window"})->Args({1, 1})->Iterations(bench::iterations(5000))->UseRealTime();
BENCHMARK_CAPTURE(BM_LeafStreamOver, tls, LinkTransport::tls)
    ->ArgName("window")
    ->Arg(32)
    ->Iterations(bench::iterations(50000))
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LeafStreamOver, quic, LinkTransport::quic)
    ->ArgName("window")
    ->Arg(32)
    ->Iterations(bench::iterations(50000))
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LeafStreamOver, tls, LinkTransport::tls)
    ->ArgName("window")
    ->Arg(1)
    ->Iterations(bench::iterations(5000))
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LeafStreamOver, quic, LinkTransport::quic)
    ->ArgName("window")
    ->Arg(1)
    ->Iterations(bench::iterations(5000))
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Handshakes: TLS over TCP beside QUIC

// One client connection per iteration, from a context presenting the bench
// identity (the peers do not ask the client to prove more): TLS over TCP
// (connect, handshake) to the peer here, or QUIC (UDP socket, handshake) to
// quic_peer, each followed by the keying material and the close.
// "handshake_p50_ms"/"handshake_p99_ms": per connection, close excluded.
void BM_Handshake(benchmark::State& state, LinkTransport transport) {
    const bool quic = transport == LinkTransport::quic;
    const auto count = static_cast<long>(state.max_iterations);
    std::unique_ptr<LoopbackPeer> loopbackPeer;
    std::unique_ptr<QuicPeerProcess> quicPeer;
    std::uint16_t port = 0;
    if (quic) {
        quicPeer = std::make_unique<QuicPeerProcess>(count + 1);
        port = quicPeer->port();
    } else {
        loopbackPeer = std::make_unique<LoopbackPeer>(LoopbackPeer::Transport::tls, LoopbackPeer::Role::echo);
        port = loopbackPeer->port();
    }
    if (port == 0) {
        state.SkipWithError("no quic_peer");
        return;
    }
    const bench::Identity& id = bench::identity(false);
    SSL_CTX* ctx = clientContext();
    SSL_CTX_use_certificate(ctx, id.x509);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    sockaddr_storage address{};
    const sockaddr_in v4 = loopback(port);
    std::memcpy(&address, &v4, sizeof(v4));
    const auto keepGoing = [] { return true; };
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(count));
    bool ok = true;
    for (auto _ : state) {
        const std::uint64_t start = nowNs();
        std::uint8_t material[32];
        int rc = 0;
        int sslError = 0;
        int errnoValue = 0;
        std::string errorText;
        if (quic) {
            QuicStreamConnection connection;
            QuicStreamConnection::Settings settings;
            settings.handshakeTimeoutMs = 5000;
            ok = ok && connection.open(ctx, address, settings, errnoValue) == QuicStreamConnection::OpenStep::ok &&
                 connection.handshake(keepGoing, rc, sslError, errorText) ==
                     QuicStreamConnection::HandshakeResult::done &&
                 connection.exportKeyingMaterial("EXPORTER-ondrix-relay-v1", material, sizeof(material));
            ms.push_back(static_cast<double>(nowNs() - start) / 1e6);
            connection.close();
        } else {
            TlsStreamConnection connection;
            std::uint64_t connectMs = 0;
            ok = ok &&
                 connection.connect(address, TlsStreamConnection::SocketOptions(), 5000, keepGoing, connectMs,
                                    errnoValue) == TlsStreamConnection::ConnectResult::connected &&
                 connection.attachTls(ctx, "", "", errorText) == TlsStreamConnection::TlsStep::ok &&
                 connection.handshake(5000, keepGoing, rc, sslError, errorText) ==
                     TlsStreamConnection::HandshakeResult::done &&
                 connection.exportKeyingMaterial("EXPORTER-ondrix-relay-v1", material, sizeof(material));
            ms.push_back(static_cast<double>(nowNs() - start) / 1e6);
            connection.sendCloseNotify();
            connection.close();
        }
        ERR_clear_error();
    }
    SSL_CTX_free(ctx);
    if (!ok) {
        state.SkipWithError("a handshake failed");
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["handshake_p50_ms"] = ms[ms.size() / 2];
    state.counters["handshake_p99_ms"] = ms[ms.size() * 99 / 100];
}
BENCHMARK_CAPTURE(BM_Handshake, tls, LinkTransport::tls)->Iterations(bench::iterations(300))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handshake, quic, LinkTransport::quic)
    ->Iterations(bench::iterations(300))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The downlink while a failback probe runs
//
//   BM_FailbackProbeGap/probe:N  one link, two members on 127.0.0.1: member 1
//                         a StreamingPeer sending one stream frame every
//                         20 ms, member 0 unreachable. rolloverSecs 1, so a
//                         link with failback probes member 0 five seconds
//                         after it connected to member 1. probe 0: plain
//                         rollover, no probe (the baseline); 1: failback,
//                         member 0 refuses connections; 2: failback, member
//                         0 accepts TCP and never answers TLS (its time-out
//                         1 s).
// Counters over the 7 s from the first frame: "max_gap_ms" (the largest time
// between two frames handed to the stream), "frames", "late_frames" (frames
// that came more than 40 ms after the one before), "stayed" (1 when the link
// made no new connection attempt: it stayed on member 1).

// A relay peer for one link at a time, on a thread of its own (non-blocking
// OpenSSL): answers a stream registration (op 1 -> op 2, server token
// kStreamToken) and from then on sends one stream frame (op 9) to that token
// every 20 ms; every other frame is read and dropped.
class StreamingPeer {
public:
    static constexpr std::uint64_t kPeriodNs = 20'000'000;

    StreamingPeer() {
        blockBrokenPipeSignal();
        ctx_ = peerContext();
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("peer socket");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StreamingPeer() {
        stopping_.store(true);
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        while (!stopping_.load()) {
            pollfd wait{listen_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                serve(fd);
                ::close(fd);
            }
        }
    }

    // One connection, until it ends or the peer stops.
    void serve(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* tls = SSL_new(ctx_);
        SSL_set_fd(tls, fd);
        SSL_set_accept_state(tls);
        std::vector<std::uint8_t> in;
        bool open = true;
        bool streaming = false;
        std::uint64_t nextSendNs = 0;
        std::uint32_t seq = 0;
        while (open && !stopping_.load()) {
            int waitMs = 50;
            if (streaming) {
                const std::uint64_t now = nowNs();
                waitMs = nextSendNs > now ? static_cast<int>((nextSendNs - now) / 1'000'000) : 0;
            }
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, waitMs);
            std::uint8_t chunk[4096];
            for (;;) {
                const int n = SSL_read(tls, chunk, sizeof(chunk));
                if (n > 0) {
                    in.insert(in.end(), chunk, chunk + n);
                    continue;
                }
                const int error = SSL_get_error(tls, n);
                open = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
                ERR_clear_error();
                break;
            }
            std::size_t at = 0;
            while (open && in.size() - at >= kHeaderSize) {
                const std::uint8_t* frame = in.data() + at;
                const std::size_t size = kHeaderSize + (static_cast<std::size_t>(frame[8]) << 8 | frame[9]);
                if (in.size() - at < size) {
                    break;
                }
                if ((frame[2] << 8 | frame[3]) == 1) {
                    open = answerRegistration(tls, fd, frame, size);
                    streaming = true;
                    nextSendNs = nowNs();
                }
                at += size;
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
            if (open && streaming && nowNs() >= nextSendNs) {
                std::uint8_t frame[kHeaderSize + 2 + 12] = {1, 0, 0, kStreamOp, 0, 0, 0, 0};
                storeBe16(frame + 8, sizeof(frame) - kHeaderSize);
                storeBe16(frame + kHeaderSize, kStreamToken);
                std::memcpy(frame + kHeaderSize + 2, &seq, 4);
                const std::uint64_t sent = nowNs();
                std::memcpy(frame + kHeaderSize + 6, &sent, 8);
                ++seq;
                open = writeAll(tls, fd, frame, sizeof(frame));
                nextSendNs += kPeriodNs;
            }
        }
        SSL_free(tls);
    }

    // Op 2 for the registration `request` (wire order), with its transaction.
    bool answerRegistration(SSL* tls, int fd, const std::uint8_t* request, std::size_t size) {
        const std::string body(reinterpret_cast<const char*>(request) + kHeaderSize, size - kHeaderSize);
        const std::size_t key = body.find("\"clientToken\":");
        const long clientToken = key == std::string::npos ? 0 : std::strtol(body.c_str() + key + 14, nullptr, 10);
        const std::string json = "{\"result\":\"OK\",\"clientToken\":" + std::to_string(clientToken) +
                                 ",\"serverToken\":" + std::to_string(kStreamToken) + "}";
        std::vector<std::uint8_t> answer(kHeaderSize + json.size());
        std::memcpy(answer.data(), request, 8);
        answer[3] = 2;
        storeBe16(answer.data() + 8, static_cast<std::uint16_t>(json.size()));
        std::memcpy(answer.data() + kHeaderSize, json.data(), json.size());
        return writeAll(tls, fd, answer.data(), answer.size());
    }

    bool writeAll(SSL* tls, int fd, const std::uint8_t* data, std::size_t size) {
        while (!stopping_.load()) {
            const int n = SSL_write(tls, data, static_cast<int>(size));
            if (n > 0) {
                return true;
            }
            const int error = SSL_get_error(tls, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return false;
            }
            pollfd wait{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&wait, 1, 10);
        }
        return false;
    }

    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Arrival times of the stream's frames (on the link's "leafQ").
class ArrivalSink final : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink*, std::uint16_t) override {}
    void onStreamDisconnected(IRelayLink*, std::uint16_t, std::int32_t) override {}
    void onStreamMessage(const std::uint8_t*, std::size_t) override {
        const std::uint64_t now = nowNs();
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(now);
        arrived_.notify_all();
    }
    // The first arrival, 0 when none came within `timeoutMs`.
    std::uint64_t awaitFirst(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !arrivals_.empty(); });
        return arrivals_.empty() ? 0 : arrivals_.front();
    }
    std::vector<std::uint64_t> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::uint64_t> arrivals_;
};

// Counts connection attempts, to tell whether the link left member 1.
class AttemptCounter final : public ILeafNotifications {
public:
    void onLeafConnecting(IRelayLink*, void*, const LeafDetail&) override { attempts.fetch_add(1); }
    void onLeafPausingConnectionAttempt(IRelayLink*, void*, const LeafDetail&) override {}
    void onLeafConnected(IRelayLink*, void*, const LeafDetail&) override {}
    void onLeafDisconnected(IRelayLink*, void*, const LeafDetail&) override {}
    void onLeafRoundtripReport(IRelayLink*, void*, const LeafDetail&) override {}
    std::atomic<int> attempts{0};
};

void BM_FailbackProbeGap(benchmark::State& state) {
    const auto probe = state.range(0);
    constexpr std::uint64_t kWindowNs = 7'000'000'000;
    StreamingPeer peer;
    // Member 0: a port nobody listens on, or a listener that never accepts
    // (the kernel completes the TCP handshake; no TLS ever answers).
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port0 = ntohs(address.sin_port);
    if (probe == 2) {
        ::listen(listener, 64);
    } else {
        ::close(listener);
    }

    AttemptCounter events;
    ConfigurationObjects::VeskapointCluster cluster;
    cluster.veskapoints = {benchMember(port0, false), benchMember(peer.port(), false)};
    cluster.veskapoints[0].connectionTimeoutSecs = 1;
    cluster.rolloverSecs = 1;
    cluster.connectionStrategy =
        probe == 0 ? ConfigurationObjects::ccsRollover : ConfigurationObjects::ccsRolloverWithFailback;
    std::unique_ptr<IRelayLink> link = startLeafOn(events, cluster);
    ArrivalSink sink;
    RelayStreamRegistration registration;
    registration.sink = &sink;
    registration.streamKey = "bench-stream";
    registration.label = "bench";
    const bool started = link != nullptr && link->registerStream(registration) != 0;
    const std::uint64_t first = started ? sink.awaitFirst(15000) : 0;
    const int attemptsBefore = events.attempts.load();
    for (auto _ : state) {
        while (first != 0 && nowNs() < first + kWindowNs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const bool stayed = started && events.attempts.load() == attemptsBefore &&
                        link->getCurrentServerAddress() == "127.0.0.1:" + std::to_string(peer.port());
    if (link != nullptr) {
        link->stop();
    }
    if (probe == 2) {
        ::close(listener);
    }
    if (first == 0) {
        state.SkipWithError("no stream frame arrived");
        return;
    }
    std::uint64_t maxGap = 0;
    std::uint64_t previous = first;
    double frames = 0;
    double late = 0;
    for (const std::uint64_t at : sink.arrivals()) {
        if (at > first + kWindowNs) {
            break;
        }
        maxGap = std::max(maxGap, at - previous);
        late += at - previous > 40'000'000 ? 1 : 0;
        frames += 1;
        previous = at;
    }
    state.counters["max_gap_ms"] = static_cast<double>(maxGap) / 1e6;
    state.counters["frames"] = frames;
    state.counters["late_frames"] = late;
    state.counters["stayed"] = stayed ? 1 : 0;
}
BENCHMARK(BM_FailbackProbeGap)
    ->ArgName("probe")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The message builder alone

class DroppingQueue final : public IReferencedBufferQueue {
public:
    void enqueue(ReferencedBuffer*) override {}
    bool isEmpty() override { return true; }
};

void BM_OutboundMessageStreamFrame(benchmark::State& state) {
    BufferPool pool;
    DroppingQueue queue;
    std::uint8_t data[kPayloadLength - 2] = {};
    for (int i = 0; i < 100; ++i) {
        ProtocolUtils::OutboundMessage(&pool, &queue, kStreamOp).send(0, data, sizeof(data), kStreamToken);
    }
    const std::uint64_t before = bench::allocationCountWithOpenSsl();
    for (auto _ : state) {
        ProtocolUtils::OutboundMessage message(&pool, &queue, kStreamOp);
        benchmark::DoNotOptimize(message.send(0, data, sizeof(data), kStreamToken));
    }
    state.counters["allocs/frame"] = static_cast<double>(bench::allocationCountWithOpenSsl() - before) /
                                     static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_OutboundMessageStreamFrame);

// The writer's own work for one WebSocket data frame: a mask key (drawn as
// the writer draws them), then the frame built (complemented and masked)
// into a reused vector.
void BM_WriterWebSocketFrame(benchmark::State& state) {
    std::vector<std::uint8_t> frame;
    std::uint8_t data[kFrameSize] = {};
    TcpSslSocketWriter::MaskKeys keys;
    TcpSslSocketWriter::buildWebSocketFrame(frame, data, sizeof(data), false, keys.next());
    const std::uint64_t before = bench::allocationCountWithOpenSsl();
    for (auto _ : state) {
        TcpSslSocketWriter::buildWebSocketFrame(frame, data, sizeof(data), false, keys.next());
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["allocs/frame"] = static_cast<double>(bench::allocationCountWithOpenSsl() - before) /
                                     static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_WriterWebSocketFrame);

// The mask key alone: drawn a block at a time as the writer does, and one
// generator call per key for comparison.
void BM_MaskKey(benchmark::State& state) {
    TcpSslSocketWriter::MaskKeys keys;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keys.next());
    }
}
BENCHMARK(BM_MaskKey);

void BM_MaskKeyPerCall(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(randomUint32());
    }
}
BENCHMARK(BM_MaskKeyPerCall);

}  // namespace
