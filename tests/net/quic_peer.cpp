// quic_peer: a QUIC relay server for the tests, on ngtcp2's server API with
// GnuTLS. It serves --connections connections (default 1) on 127.0.0.1 (::1
// with --family 6), port --port (default: any free one), each client address
// its own connection and several at once, and speaks relay framing:
// each frame is a 10-byte header (version 1, a byte, a 16-bit op, a 32-bit
// transaction id and a 16-bit payload length, all big-endian) and its
// payload, on the client's one bidirectional stream.
//
//   quic_peer --cert C --key K --ca CA [--mode M] [--lifetime-ms N] [--gnutls-keylog on] [--family 6]
//             [--port P] [--connections N] [--idle-timeout-ms N] [--end HOW] [--end-after N]
//             [--then-silent on] [--offer-udp JSON] [--times on] [--commands on]
//
// It offers only the ALPN "vkl-veskapoint-v1", requires a client certificate
// issued by CA, and prints, one per line:
//   ready <port>                    listening (the first line)
//   alpn <protocol>                 the protocol chosen, after the handshake
//   client-cert <subject DN>        the verified client certificate
//   exporter <hex>                  32 bytes of keying material, label EXPORTER-ondrix-relay-v1, no context
//   cipher <name> <hash>            the TLS 1.3 suite's cipher and hash
//   client-params <name>=<value>... the client's transport parameters (durations in ms)
//   client-flight-datagrams <n>     datagrams of the client that carried a Handshake packet, up to the one
//                                   that completed the handshake (1 when the client answered the server's
//                                   flight at once, its certificate and Finished beside its acknowledgement)
//   server-stream <bidi|uni> <text> the result of opening a stream of its own
//   frame <op> <transactionId> <payload text>  relay mode: each frame but op 9 as it came
//   frames <n> bytes <m>            relay frames echoed (relay mode: received), when the connection ends
//   bridged <n>                     bridge mode: op 9 frames forwarded from the connection, when it ends
//   stream-drop <token>             bridge mode: op 9 for a token that names no stream (once per token)
//   bad-frame <text>                a header that is not a relay header
//   strict <text>                   relay and bridge modes: a frame of the link that docs/relay-protocol.md
//                                   does not let a link send (an op other than 1, 3, 9, 10, 17, 18, 19 and
//                                   25; a request, op 1, 3, 10 or 25, without a transaction id; another
//                                   frame with one)
//   end <text>                      how the connection ended
// Modes: echo (default: every frame goes back as it came), silent (reads
// datagrams and never answers), server-stream (tries to open a stream of its
// own after the handshake, then echoes), close (closes the connection with
// NO_ERROR after echoing the first frame), relay (answers the link's
// requests as a relay does: op 1 -> 2 {"result":"OK","clientToken",
// "serverToken" 1, 2, ...}, 3 -> 4, 10 -> 11 {"clientTs" echoed,
// "serverIoRxTsNs", "serverIoTxTsNs"}, 19 -> 19 {"capabilities":[]}, 25 ->
// 25, 17 -> 17, 18 -> 18; op 9 goes back as it came; others are only
// printed), bridge (relay, except that the server token an op 2 answer
// gives names the stream of the op 1's missionId and streamId, the group,
// until an op 3 for it or the connection's end; an op 9 from one connection
// goes, as op 9 with transaction id 0, to the stream of that group on every
// other connection, with the receiver's server token). In both, it sends a
// link only frames that document names. The program ends
// when its --connections-th connection ends or after
// --lifetime-ms (default 60000: a limit for a hung test). With
// --gnutls-keylog on it leaves GnuTLS' own key log in place, which writes
// the session's secrets to the file SSLKEYLOGFILE names; otherwise it writes
// none, whatever its environment says. In relay and bridge modes,
// --offer-udp JSON sends op 16 with that payload right after the answer to
// the link's hello.
//
// --times on prints "upload <conn> <ns>" for each op 9 of the link as it
// comes in (relay and bridge modes; <conn> the connection's number from 1,
// <ns> the time the kernel received the datagram that completed the frame,
// on the CLOCK_MONOTONIC scale), so a measurement can line the link's
// uploads up with its own, whatever holds this program up. --commands on reads commands from standard
// input, one a line, carried out between two passes of the loop:
//   offer <JSON>                    op 16 with that payload to every
//                                   connection whose stream is open; prints
//                                   "offered <conn> <ns>" for each
// Either way, input that ends or cannot be read ends no connection.
//
// --idle-timeout-ms sets its max_idle_timeout transport parameter (default
// 30000; 0: none). --end ends each connection its own way once the
// --end-after-th frame of the link (default 1) came and everything queued
// for the link was sent (--end-after 0: as soon as the link's first stream
// bytes came, before anything is answered):
//   app:CODE[:REASON]        application CONNECTION_CLOSE with that code and reason phrase
//   transport:CODE[:REASON]  transport CONNECTION_CLOSE
//   reset                    a stateless reset, then nothing more on the connection
//   reset-new-cid            the same with the token of the connection id it gave in NEW_CONNECTION_ID,
//                            which the link has not used
//   mute                     nothing more on the connection: its datagrams go unread
//   fin                      FIN on the stream; the connection stays up
//   reset-stream:CODE        RESET_STREAM on the stream; the connection stays up
//   stop-sending:CODE        STOP_SENDING on the stream; the connection stays up
// and prints "ended <HOW>" when it did. With --then-silent on, the last three
// leave the connection as mute does, right after their frame went out.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char kProtocol[] = "vkl-veskapoint-v1";
const char kLabel[] = "EXPORTER-ondrix-relay-v1";
constexpr std::size_t kEchoCapacity = 32 * 1024 * 1024;

ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// One client's connection.
struct Connection {
    ~Connection() {
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (session != nullptr) {
            gnutls_deinit(session);
        }
    }

    long number = 0;  // from 1, in the order of their first datagrams
    sockaddr_storage clientAddress{};
    socklen_t clientLength = 0;
    ngtcp2_path path{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref reference{};
    bool handshakeReported = false;
    long flightDatagrams = 0;
    bool done = false;
    bool closeAfterFirstFrame = false;
    bool endDue = false;   // --end: the frames it waits for came
    bool endDone = false;  // --end carried out
    bool finPending = false;
    std::uint8_t resetToken[NGTCP2_STATELESS_RESET_TOKENLEN]{};
    std::uint8_t newCidResetToken[NGTCP2_STATELESS_RESET_TOKENLEN]{};
    std::string endText = "lifetime over";

    // The client's stream: bytes not yet cut into frames, and everything
    // sent back (never moved: the engine points into it until acknowledged).
    std::int64_t stream = -1;
    std::vector<std::uint8_t> incoming;
    std::vector<std::uint8_t> echo;
    std::size_t echoSent = 0;
    std::size_t consumed = 0;
    long frames = 0;
    long long frameBytes = 0;
    long bridged = 0;
    unsigned nextServerToken = 1;
    // Bridge mode: the group (missionId, streamId) of each server token.
    std::map<unsigned, std::pair<std::string, std::string>> streams;
    std::set<unsigned> dropped;
};

struct Server {
    std::string mode = "echo";
    std::string end;  // --end
    std::string offerUdp;  // --offer-udp
    long endAfter = 1;
    long idleTimeoutMs = 30000;
    bool thenSilent = false;
    bool gnutlsKeylog = false;
    bool times = false;     // --times
    bool commands = false;  // --commands
    long accepted = 0;
    int fd = -1;
    sockaddr_storage localAddress{};
    socklen_t localLength = 0;
    gnutls_certificate_credentials_t credentials = nullptr;
    std::vector<std::unique_ptr<Connection>> connections;
};

Server server;
// --times: when the datagram being read was received (CLOCK_MONOTONIC ns).
std::uint64_t receivedNs = 0;

void randomFill(std::uint8_t* out, std::size_t size) {
    gnutls_rnd(GNUTLS_RND_RANDOM, out, size);
}

// Room kept in the outgoing buffer for one answer.
constexpr std::size_t kAnswerRoom = 512;

// The number after "key": in a compact JSON text, 0 when absent.
unsigned long long numberOf(const std::string& text, const char* key) {
    const std::string wanted = std::string("\"") + key + "\":";
    const std::size_t at = text.find(wanted);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + wanted.size(), nullptr, 10);
}

// The value after "key": in a compact JSON text as it stands (a string's
// text between its quotes, escapes kept), "" when absent.
std::string valueOf(const std::string& text, const char* key) {
    const std::string wanted = std::string("\"") + key + "\":";
    std::size_t at = text.find(wanted);
    if (at == std::string::npos) {
        return "";
    }
    at += wanted.size();
    if (at < text.size() && text[at] == '"') {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '"') {
            end += text[end] == '\\' ? 2 : 1;
        }
        return text.substr(at + 1, std::min(end, text.size()) - at - 1);
    }
    const std::size_t end = text.find_first_of(",}", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void queueFrame(Connection& c, unsigned op, const std::uint8_t* transactionId, const std::uint8_t* payload,
                std::size_t size) {
    const std::uint8_t header[10] = {1,
                                     0,
                                     static_cast<std::uint8_t>(op >> 8),
                                     static_cast<std::uint8_t>(op),
                                     transactionId[0],
                                     transactionId[1],
                                     transactionId[2],
                                     transactionId[3],
                                     static_cast<std::uint8_t>(size >> 8),
                                     static_cast<std::uint8_t>(size)};
    c.echo.insert(c.echo.end(), header, header + 10);
    c.echo.insert(c.echo.end(), payload, payload + size);
}

void queueFrame(Connection& c, unsigned op, const std::uint8_t* transactionId, const std::string& payload) {
    queueFrame(c, op, transactionId, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

// Bridge mode: an op 9 payload (stream token, data) of `from` to the other
// members of its stream's group.
void bridge(Connection& from, const std::uint8_t* payload, std::size_t size) {
    const unsigned token = size >= 2 ? static_cast<unsigned>(payload[0] << 8 | payload[1]) : 0;
    const auto group = from.streams.find(token);
    if (group == from.streams.end()) {
        if (from.dropped.insert(token).second) {
            std::printf("stream-drop %u\n", token);
        }
        return;
    }
    static const std::uint8_t noTransaction[4] = {0, 0, 0, 0};
    std::vector<std::uint8_t> frame(payload, payload + size);
    for (const std::unique_ptr<Connection>& to : server.connections) {
        if (to.get() == &from || to->done || to->stream < 0) {
            continue;
        }
        for (const auto& [theirToken, theirGroup] : to->streams) {
            if (theirGroup != group->second || to->echo.size() + 10 + size + kAnswerRoom > kEchoCapacity) {
                continue;
            }
            frame[0] = static_cast<std::uint8_t>(theirToken >> 8);
            frame[1] = static_cast<std::uint8_t>(theirToken);
            queueFrame(*to, 9, noTransaction, frame.data(), frame.size());
        }
    }
    ++from.bridged;
}

// Relay and bridge modes: a "strict" line when the link's frame breaks what
// the relay protocol lets a link send.
void checkLinkFrame(unsigned op, unsigned long transaction) {
    const bool request = op == 1 || op == 3 || op == 10 || op == 25;
    const bool other = op == 9 || op == 17 || op == 18 || op == 19;
    if (!request && !other) {
        std::printf("strict op %u is not sent by a link\n", op);
    } else if (request && transaction == 0) {
        std::printf("strict op %u without a transaction id\n", op);
    } else if (other && transaction != 0) {
        std::printf("strict op %u with transaction id %lu\n", op, transaction);
    }
}

// Relay and bridge modes: prints a request and answers it as a relay would.
void answer(Connection& c, const std::uint8_t* header, const std::string& payload) {
    const unsigned op = static_cast<unsigned>(header[2] << 8 | header[3]);
    const unsigned long transaction =
        static_cast<unsigned long>(header[4]) << 24 | header[5] << 16 | header[6] << 8 | header[7];
    checkLinkFrame(op, transaction);
    std::printf("frame %u %lu %.300s\n", op, transaction, payload.c_str());
    const std::uint8_t* id = header + 4;
    switch (op) {
        case 1: {
            const unsigned token = c.nextServerToken++ & 0xFFFF;
            if (server.mode == "bridge") {
                c.streams[token] = {valueOf(payload, "missionId"), valueOf(payload, "streamId")};
            }
            queueFrame(c, 2, id,
                       "{\"result\":\"OK\",\"clientToken\":" + std::to_string(numberOf(payload, "clientToken")) +
                           ",\"serverToken\":" + std::to_string(token) + "}");
            break;
        }
        case 3:
            c.streams.erase(static_cast<unsigned>(numberOf(payload, "serverToken")));
            queueFrame(c, 4, id,
                       "{\"result\":\"OK\",\"serverToken\":" + std::to_string(numberOf(payload, "serverToken")) + "}");
            break;
        case 10: {
            const unsigned long long received = timestamp();
            queueFrame(c, 11, id,
                       "{\"clientTs\":" + std::to_string(numberOf(payload, "clientTs")) + ",\"serverIoRxTsNs\":" +
                           std::to_string(received) + ",\"serverIoTxTsNs\":" + std::to_string(timestamp()) + "}");
            break;
        }
        case 19: {
            queueFrame(c, 19, id, "{\"capabilities\":[]}");
            static const std::uint8_t noTransaction[4] = {0, 0, 0, 0};
            if (!server.offerUdp.empty()) {
                queueFrame(c, 16, noTransaction, server.offerUdp);
            }
            break;
        }
        case 25:
            queueFrame(c, 25, id, "{\"result\":\"OK\"}");
            break;
        case 17:
        case 18:
            queueFrame(c, op, id, "");
            break;
        default:
            break;
    }
}

void onStreamBytes(Connection& c, std::int64_t stream, const std::uint8_t* data, std::size_t size) {
    if (c.stream < 0) {
        c.stream = stream;
    }
    if (stream != c.stream) {
        return;
    }
    c.incoming.insert(c.incoming.end(), data, data + size);
    c.consumed += size;
    if (!server.end.empty() && server.endAfter == 0) {
        c.endDue = true;  // before any frame is answered
        return;
    }
    const bool relay = server.mode == "relay" || server.mode == "bridge";
    for (;;) {
        if (c.incoming.size() < 10) {
            return;
        }
        const std::uint8_t* h = c.incoming.data();
        const std::size_t payload = static_cast<std::size_t>(h[8] << 8 | h[9]);
        if (h[0] != 1 || payload > 31744) {
            std::printf("bad-frame version %d length %zu\n", h[0], payload);
            c.incoming.clear();
            return;
        }
        if (c.incoming.size() < 10 + payload) {
            return;
        }
        if (c.echo.size() + 10 + payload + kAnswerRoom > kEchoCapacity) {
            std::printf("bad-frame echo capacity exceeded\n");
            return;
        }
        const unsigned op = static_cast<unsigned>(h[2] << 8 | h[3]);
        if (relay && op == 9 && server.times) {
            std::printf("upload %ld %llu\n", c.number, static_cast<unsigned long long>(receivedNs));
        }
        if (relay && op != 9) {
            answer(c, h, std::string(reinterpret_cast<const char*>(h) + 10, payload));
        } else if (server.mode == "bridge") {
            checkLinkFrame(op, static_cast<unsigned long>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7]);
            bridge(c, h + 10, payload);
        } else {
            c.echo.insert(c.echo.end(), c.incoming.begin(), c.incoming.begin() + 10 + payload);
        }
        c.incoming.erase(c.incoming.begin(), c.incoming.begin() + 10 + payload);
        ++c.frames;
        c.frameBytes += static_cast<long long>(10 + payload);
        if (server.mode == "close") {
            c.closeAfterFirstFrame = true;
        }
        if (!server.end.empty() && c.frames >= server.endAfter) {
            c.endDue = true;
        }
    }
}

// A QUIC variable-length integer at data[at], at moved past it; false when
// it does not fit in `size`.
// The kernel's receive time of a datagram (CLOCK_REALTIME in `message`'s
// SO_TIMESTAMPNS) on the CLOCK_MONOTONIC scale; now when it has none.
std::uint64_t receiveTime(const msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec when{};
            std::memcpy(&when, CMSG_DATA(c), sizeof(when));
            timespec real{};
            timespec mono{};
            clock_gettime(CLOCK_REALTIME, &real);
            clock_gettime(CLOCK_MONOTONIC, &mono);
            const auto ns = [](const timespec& t) {
                return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
            };
            return static_cast<std::uint64_t>(ns(when) - ns(real) + ns(mono));
        }
    }
    return timestamp();
}

bool readVarint(const std::uint8_t* data, std::size_t size, std::size_t& at, std::uint64_t& value) {
    if (at >= size) {
        return false;
    }
    const std::size_t length = std::size_t{1} << (data[at] >> 6);
    if (size - at < length) {
        return false;
    }
    value = data[at] & 0x3F;
    for (std::size_t i = 1; i < length; ++i) {
        value = value << 8 | data[at + i];
    }
    at += length;
    return true;
}

// Whether a datagram holds a (version 1) Handshake packet among its
// coalesced long-header packets; the type bits and lengths are not
// protected.
bool holdsHandshakePacket(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at + 6 < size && (data[at] & 0x80) != 0) {
        const unsigned type = (data[at] >> 4) & 3;
        if (type == 2) {
            return true;
        }
        at += 5;  // first byte, version
        for (int id = 0; id < 2 && at < size; ++id) {
            at += 1 + std::size_t{data[at]};  // connection id length and id
        }
        std::uint64_t length = 0;
        if (type == 0) {  // an Initial's token
            if (!readVarint(data, size, at, length) || size - at < length) {
                return false;
            }
            at += static_cast<std::size_t>(length);
        }
        if (!readVarint(data, size, at, length) || size - at < length) {
            return false;
        }
        at += static_cast<std::size_t>(length);
    }
    return false;
}

std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

void reportHandshake(Connection& c) {
    c.handshakeReported = true;
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(c.session, &chosen) == 0) {
        std::printf("alpn %.*s\n", static_cast<int>(chosen.size), chosen.data);
    } else {
        std::printf("alpn none\n");
    }
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(c.session, &count);
    gnutls_x509_crt_t certificate;
    if (count > 0 && gnutls_x509_crt_init(&certificate) == 0) {
        if (gnutls_x509_crt_import(certificate, &list[0], GNUTLS_X509_FMT_DER) == 0) {
            char dn[512];
            std::size_t dnSize = sizeof(dn);
            if (gnutls_x509_crt_get_dn(certificate, dn, &dnSize) == 0) {
                std::printf("client-cert %s\n", dn);
            }
        }
        gnutls_x509_crt_deinit(certificate);
    } else {
        std::printf("client-cert none\n");
    }
    unsigned char material[32];
    if (gnutls_prf_rfc5705(c.session, std::strlen(kLabel), kLabel, 0, nullptr, sizeof(material),
                           reinterpret_cast<char*>(material)) == 0) {
        std::printf("exporter %s\n", hex(material, sizeof(material)).c_str());
    }
    const gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(c.session);
    const gnutls_digest_algorithm_t hash = gnutls_prf_hash_get(c.session);
    std::printf("cipher %s %s\n", gnutls_cipher_get_name(cipher), gnutls_digest_get_name(hash));
    if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn); p != nullptr) {
        std::printf("client-params initial_max_data=%llu initial_max_stream_data_bidi_local=%llu "
                    "initial_max_stream_data_bidi_remote=%llu initial_max_stream_data_uni=%llu "
                    "initial_max_streams_bidi=%llu initial_max_streams_uni=%llu max_idle_timeout=%llu "
                    "max_udp_payload_size=%llu ack_delay_exponent=%llu max_ack_delay=%llu "
                    "active_connection_id_limit=%llu disable_active_migration=%d max_datagram_frame_size=%llu\n",
                    static_cast<unsigned long long>(p->initial_max_data),
                    static_cast<unsigned long long>(p->initial_max_stream_data_bidi_local),
                    static_cast<unsigned long long>(p->initial_max_stream_data_bidi_remote),
                    static_cast<unsigned long long>(p->initial_max_stream_data_uni),
                    static_cast<unsigned long long>(p->initial_max_streams_bidi),
                    static_cast<unsigned long long>(p->initial_max_streams_uni),
                    static_cast<unsigned long long>(p->max_idle_timeout / NGTCP2_MILLISECONDS),
                    static_cast<unsigned long long>(p->max_udp_payload_size),
                    static_cast<unsigned long long>(p->ack_delay_exponent),
                    static_cast<unsigned long long>(p->max_ack_delay / NGTCP2_MILLISECONDS),
                    static_cast<unsigned long long>(p->active_connection_id_limit),
                    p->disable_active_migration ? 1 : 0,
                    static_cast<unsigned long long>(p->max_datagram_frame_size));
    }
    std::printf("client-flight-datagrams %ld\n", c.flightDatagrams);
    if (server.mode == "server-stream") {
        std::int64_t id = -1;
        int rc = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
        std::printf("server-stream bidi %s\n", rc == 0 ? "opened" : ngtcp2_strerror(rc));
        rc = ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
        std::printf("server-stream uni %s\n", rc == 0 ? "opened" : ngtcp2_strerror(rc));
    }
}

int writeNoKeylog(gnutls_session_t, const char*, const gnutls_datum_t*) {
    return 0;
}

int verifyClient(gnutls_session_t session) {
    unsigned status = 0;
    if (gnutls_certificate_verify_peers2(session, &status) != 0 || status != 0) {
        gnutls_datum_t text{};
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
        std::printf("client-cert refused %s\n", text.data != nullptr ? reinterpret_cast<char*>(text.data) : "");
        gnutls_free(text.data);
        return -1;
    }
    return 0;
}

ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* reference) {
    return static_cast<Connection*>(reference->user_data)->conn;
}

bool makeCredentials(const char* cert, const char* key, const char* ca) {
    if (gnutls_certificate_allocate_credentials(&server.credentials) != 0 ||
        gnutls_certificate_set_x509_key_file(server.credentials, cert, key, GNUTLS_X509_FMT_PEM) != 0 ||
        gnutls_certificate_set_x509_trust_file(server.credentials, ca, GNUTLS_X509_FMT_PEM) <= 0) {
        std::printf("end cannot load the certificates\n");
        return false;
    }
    gnutls_certificate_set_verify_function(server.credentials, verifyClient);
    return true;
}

bool makeSession(Connection& c) {
    if (gnutls_init(&c.session, GNUTLS_SERVER) != 0) {
        c.session = nullptr;
        return false;
    }
    if (!server.gnutlsKeylog) {
        gnutls_session_set_keylog_function(c.session, writeNoKeylog);
    }
    if (gnutls_priority_set_direct(c.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c.session) != 0 ||
        gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, server.credentials) != 0) {
        return false;
    }
    gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kProtocol)),
                            static_cast<unsigned>(std::strlen(kProtocol))};
    gnutls_alpn_set_protocols(c.session, &protocol, 1, GNUTLS_ALPN_MANDATORY);
    c.reference.get_conn = connectionOf;
    c.reference.user_data = &c;
    gnutls_session_set_ptr(c.session, &c.reference);
    return true;
}

// A new connection for the client at `from`, whose first datagram is `data`;
// null when the datagram is no client Initial or the connection cannot be made.
std::unique_ptr<Connection> accept(const sockaddr_storage& from, socklen_t fromLength, const std::uint8_t* data,
                                   std::size_t size) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, data, size) != 0) {
        return nullptr;
    }
    auto c = std::make_unique<Connection>();
    c->number = ++server.accepted;
    c->clientAddress = from;
    c->clientLength = fromLength;
    c->echo.reserve(kEchoCapacity);
    if (!makeSession(*c)) {
        return nullptr;
    }
    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = [](std::uint8_t* out, std::size_t length, const ngtcp2_rand_ctx*) { randomFill(out, length); };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                         void* user) {
        std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
        randomFill(bytes, length);
        ngtcp2_cid_init(cid, bytes, length);
        randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        std::memcpy(static_cast<Connection*>(user)->newCidResetToken, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t,
                                    const std::uint8_t* bytes, std::size_t length, void* user, void*) {
        onStreamBytes(*static_cast<Connection*>(user), stream, bytes, length);
        return 0;
    };
    callbacks.handshake_completed = [](ngtcp2_conn*, void*) { return 0; };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.original_dcid = header.dcid;
    params.initial_max_streams_bidi = 1;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(server.idleTimeoutMs) * NGTCP2_MILLISECONDS;
    params.stateless_reset_token_present = 1;
    randomFill(params.stateless_reset_token, sizeof(params.stateless_reset_token));
    std::memcpy(c->resetToken, params.stateless_reset_token, sizeof(c->resetToken));

    std::uint8_t ownId[16];
    randomFill(ownId, sizeof(ownId));
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, ownId, sizeof(ownId));
    c->path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&server.localAddress);
    c->path.local.addrlen = server.localLength;
    c->path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->clientAddress);
    c->path.remote.addrlen = c->clientLength;
    if (ngtcp2_conn_server_new(&c->conn, &header.scid, &scid, &c->path, header.version, &callbacks, &settings,
                               &params, nullptr, c.get()) != 0) {
        c->conn = nullptr;
        return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    return c;
}

void sendPacket(const Connection& c, const std::uint8_t* data, std::size_t size) {
    sendto(server.fd, data, size, 0, reinterpret_cast<const sockaddr*>(&c.clientAddress), c.clientLength);
}

void closeConnection(Connection& c, const ngtcp2_connection_close_error& error) {
    std::uint8_t packet[1500];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.conn, &storage.path, &info, packet, sizeof(packet), &error, timestamp());
    if (n > 0) {
        sendPacket(c, packet, static_cast<std::size_t>(n));
    }
}

void failWith(Connection& c, int rc) {
    c.done = true;
    if (rc == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(c.conn, &error);
        c.endText = "client closed, error " + std::to_string(error.error_code);
        return;
    }
    c.endText = std::string("error ") + ngtcp2_strerror(rc);
    if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (rc == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(c.conn),
                                                                    nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rc, nullptr, 0);
    }
    closeConnection(c, error);
}

void flushPackets(Connection& c) {
    if (c.done) {
        return;
    }
    std::uint8_t packet[1500];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp now = timestamp();
    bool blocked = false;
    for (;;) {
        // --end fin: the FIN goes with the last bytes queued, or alone.
        const bool fin = c.finPending && !blocked && c.stream >= 0;
        const bool haveData = c.stream >= 0 && !blocked && (c.echoSent < c.echo.size() || fin);
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_write_stream(
            c.conn, &storage.path, &info, packet, sizeof(packet), &accepted,
            fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, haveData ? c.stream : -1,
            haveData ? c.echo.data() + c.echoSent : nullptr, haveData ? c.echo.size() - c.echoSent : 0, now);
        if (n < 0) {
            if (haveData && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
                blocked = true;
                continue;
            }
            failWith(c, static_cast<int>(n));
            return;
        }
        if (accepted > 0) {
            c.echoSent += static_cast<std::size_t>(accepted);
        }
        if (fin && accepted >= 0 && c.echoSent == c.echo.size()) {
            c.finPending = false;
        }
        if (n == 0) {
            break;
        }
        sendPacket(c, packet, static_cast<std::size_t>(n));
    }
    // Paced only once an RTT was measured: on the 333 ms initial estimate
    // the first flight alone would hold the next packet (HANDSHAKE_DONE) for
    // tens of milliseconds.
    // Not paced at all before going silent, so the last frames leave with
    // the pass that queued them.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(c.conn, &stat);
    if (stat.min_rtt != UINT64_MAX && !server.thenSilent) {
        ngtcp2_conn_update_pkt_tx_time(c.conn, now);
    }
}

// The number after "kind:" in --end (decimal or 0x hexadecimal), and the
// reason text after a second colon.
std::uint64_t endCode(std::string& reason) {
    const std::size_t colon = server.end.find(':');
    if (colon == std::string::npos) {
        return 0;
    }
    char* rest = nullptr;
    const std::uint64_t code = std::strtoull(server.end.c_str() + colon + 1, &rest, 0);
    if (rest != nullptr && *rest == ':') {
        reason = rest + 1;
    }
    return code;
}

// --end, once its frames came and all queued for the link was sent.
void endAsAsked(Connection& c) {
    c.endDone = true;
    std::string reason;
    const std::uint64_t code = endCode(reason);
    const std::string kind = server.end.substr(0, server.end.find(':'));
    auto* reasonBytes = reinterpret_cast<std::uint8_t*>(reason.data());
    if (kind == "app" || kind == "transport") {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        if (kind == "app") {
            ngtcp2_connection_close_error_set_application_error(&error, code, reasonBytes, reason.size());
        } else {
            ngtcp2_connection_close_error_set_transport_error(&error, code, reasonBytes, reason.size());
        }
        closeConnection(c, error);
        c.done = true;
        c.endText = "closed by the server";
    } else if (kind == "reset" || kind == "reset-new-cid") {
        std::uint8_t packet[64];
        std::uint8_t unpredictable[40];
        randomFill(unpredictable, sizeof(unpredictable));
        const ngtcp2_ssize n =
            ngtcp2_pkt_write_stateless_reset(packet, sizeof(packet), kind == "reset" ? c.resetToken : c.newCidResetToken,
                                             unpredictable, sizeof(unpredictable));
        if (n > 0) {
            sendPacket(c, packet, static_cast<std::size_t>(n));
        }
        c.done = true;
        c.endText = "reset by the server";
    } else if (kind == "mute") {
        c.done = true;
        c.endText = "muted by the server";
    } else if (kind == "fin") {
        c.finPending = true;
        flushPackets(c);
    } else if (kind == "reset-stream") {
        ngtcp2_conn_shutdown_stream_write(c.conn, c.stream, code);
        flushPackets(c);
    } else if (kind == "stop-sending") {
        ngtcp2_conn_shutdown_stream_read(c.conn, c.stream, code);
        flushPackets(c);
    }
    std::printf("ended %s\n", server.end.c_str());
}

// Timers, credit and packets of one connection, after its datagrams came in.
void serve(Connection& c) {
    if (c.done) {
        return;
    }
    if (!c.handshakeReported && ngtcp2_conn_get_handshake_completed(c.conn)) {
        reportHandshake(c);
    }
    if (c.consumed > 0 && c.stream >= 0) {
        ngtcp2_conn_extend_max_stream_offset(c.conn, c.stream, c.consumed);
        ngtcp2_conn_extend_max_offset(c.conn, c.consumed);
        c.consumed = 0;
    }
    if (ngtcp2_conn_get_expiry(c.conn) <= timestamp()) {
        const int rc = ngtcp2_conn_handle_expiry(c.conn, timestamp());
        if (rc != 0) {
            failWith(c, rc);
            return;
        }
    }
    flushPackets(c);
    if (c.closeAfterFirstFrame && !c.done && c.echoSent == c.echo.size()) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
        closeConnection(c, error);
        c.done = true;
        c.endText = "closed by the server";
    }
    if (c.endDue && !c.endDone && !c.done && c.echoSent == c.echo.size()) {
        endAsAsked(c);
    }
    // --then-silent: once the frame that ended the stream went out.
    if (c.endDone && !c.done && server.thenSilent && !c.finPending) {
        c.done = true;
        c.endText = "silent after " + server.end;
    }
}

void reportEnd(const Connection& c) {
    std::printf("frames %ld bytes %lld\n", c.frames, c.frameBytes);
    if (server.mode == "bridge") {
        std::printf("bridged %ld\n", c.bridged);
    }
    std::printf("end %s\n", c.endText.c_str());
}

Connection* connectionFrom(const sockaddr_storage& from, socklen_t fromLength) {
    for (const std::unique_ptr<Connection>& c : server.connections) {
        if (c->clientLength == fromLength && std::memcmp(&c->clientAddress, &from, fromLength) == 0) {
            return c.get();
        }
    }
    return nullptr;
}

// --commands: the complete lines read so far from standard input, carried out.
void runCommands(std::string& pending) {
    char chunk[4096];
    const ssize_t n = read(0, chunk, sizeof(chunk));
    if (n <= 0) {
        server.commands = false;  // the input ended: nothing more to read
        return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.rfind("offer ", 0) != 0) {
            std::printf("command unknown %.80s\n", line.c_str());
            continue;
        }
        static const std::uint8_t noTransaction[4] = {0, 0, 0, 0};
        for (const std::unique_ptr<Connection>& c : server.connections) {
            if (!c->done && c->stream >= 0) {
                queueFrame(*c, 16, noTransaction, line.substr(6));
                std::printf("offered %ld %llu\n", c->number, static_cast<unsigned long long>(timestamp()));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* cert = nullptr;
    const char* key = nullptr;
    const char* ca = nullptr;
    long lifetimeMs = 60000;
    bool ipv6 = false;
    int port = 0;
    long connections = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--cert") {
            cert = argv[i + 1];
        } else if (option == "--key") {
            key = argv[i + 1];
        } else if (option == "--ca") {
            ca = argv[i + 1];
        } else if (option == "--mode") {
            server.mode = argv[i + 1];
        } else if (option == "--lifetime-ms") {
            lifetimeMs = std::atol(argv[i + 1]);
        } else if (option == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (option == "--connections") {
            connections = std::atol(argv[i + 1]);
        } else if (option == "--family") {
            ipv6 = std::string(argv[i + 1]) == "6";
        } else if (option == "--end") {
            server.end = argv[i + 1];
        } else if (option == "--end-after") {
            server.endAfter = std::atol(argv[i + 1]);
        } else if (option == "--offer-udp") {
            server.offerUdp = argv[i + 1];
        } else if (option == "--then-silent") {
            server.thenSilent = std::string(argv[i + 1]) == "on";
        } else if (option == "--idle-timeout-ms") {
            server.idleTimeoutMs = std::atol(argv[i + 1]);
        } else if (option == "--times") {
            server.times = std::string(argv[i + 1]) == "on";
        } else if (option == "--commands") {
            server.commands = std::string(argv[i + 1]) == "on";
        } else if (option == "--gnutls-keylog") {
            server.gnutlsKeylog = std::string(argv[i + 1]) == "on";
        }
    }
    if (cert == nullptr || key == nullptr || ca == nullptr) {
        std::fprintf(stderr, "usage: quic_peer --cert C --key K --ca CA [--mode M] [--lifetime-ms N] "
                             "[--gnutls-keylog on]\n");
        return 2;
    }
    if (!makeCredentials(cert, key, ca)) {
        return 1;
    }
    server.fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (ipv6) {
        sockaddr_in6 bound{};
        bound.sin6_family = AF_INET6;
        bound.sin6_addr = in6addr_loopback;
        bound.sin6_port = htons(static_cast<std::uint16_t>(port));
        server.localLength = sizeof(bound);
        std::memcpy(&server.localAddress, &bound, sizeof(bound));
    } else {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound.sin_port = htons(static_cast<std::uint16_t>(port));
        server.localLength = sizeof(bound);
        std::memcpy(&server.localAddress, &bound, sizeof(bound));
    }
    if (bind(server.fd, reinterpret_cast<sockaddr*>(&server.localAddress), server.localLength) != 0 ||
        getsockname(server.fd, reinterpret_cast<sockaddr*>(&server.localAddress), &server.localLength) != 0) {
        std::printf("end cannot bind\n");
        return 1;
    }
    if (server.times) {
        const int on = 1;
        setsockopt(server.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }
    // The port sits at the same place in both address forms.
    std::printf("ready %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&server.localAddress)->sin_port));

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(65536);
    std::string commandInput;
    long served = 0;
    while (served < connections) {
        const long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        if (elapsed >= lifetimeMs) {
            if (server.connections.empty()) {
                std::printf("frames 0 bytes 0\n");
                std::printf("end lifetime over\n");
            }
            for (const std::unique_ptr<Connection>& c : server.connections) {
                reportEnd(*c);
            }
            break;
        }
        int waitMs = static_cast<int>(std::min<long>(50, lifetimeMs - elapsed));
        const ngtcp2_tstamp now = timestamp();
        for (const std::unique_ptr<Connection>& c : server.connections) {
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
            if (expiry <= now) {
                waitMs = 0;
            } else if ((expiry - now) / NGTCP2_MILLISECONDS < static_cast<ngtcp2_tstamp>(waitMs)) {
                waitMs = static_cast<int>((expiry - now) / NGTCP2_MILLISECONDS);
            }
        }
        pollfd entries[2] = {{server.fd, POLLIN, 0}, {0, POLLIN, 0}};
        poll(entries, server.commands ? 2 : 1, waitMs);
        if (server.commands && (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            runCommands(commandInput);
        }
        for (;;) {
            sockaddr_storage from{};
            iovec part{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[64];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof(from);
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(server.fd, &message, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            const socklen_t fromLength = message.msg_namelen;
            receivedNs = server.times ? receiveTime(message) : 0;
            if (server.mode == "silent") {
                continue;
            }
            Connection* c = connectionFrom(from, fromLength);
            if (c == nullptr) {
                std::unique_ptr<Connection> made =
                    accept(from, fromLength, buffer.data(), static_cast<std::size_t>(n));
                if (made == nullptr) {
                    continue;
                }
                c = made.get();
                server.connections.push_back(std::move(made));
            }
            if (c->done) {
                continue;
            }
            if (!ngtcp2_conn_get_handshake_completed(c->conn) &&
                holdsHandshakePacket(buffer.data(), static_cast<std::size_t>(n))) {
                ++c->flightDatagrams;
            }
            ngtcp2_pkt_info info{};
            const int rc = ngtcp2_conn_read_pkt(c->conn, &c->path, &info, buffer.data(), static_cast<std::size_t>(n),
                                                timestamp());
            if (rc != 0) {
                failWith(*c, rc);
            }
        }
        // Bridged frames queue on other connections, so every connection is
        // served after all datagrams came in.
        for (const std::unique_ptr<Connection>& c : server.connections) {
            serve(*c);
        }
        // Ended connections are reported and forgotten: a client that comes
        // again from the same address starts afresh.
        for (auto it = server.connections.begin(); it != server.connections.end() && served < connections;) {
            if ((*it)->done) {
                reportEnd(**it);
                ++served;
                it = server.connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    server.connections.clear();
    gnutls_certificate_free_credentials(server.credentials);
    close(server.fd);
    return 0;
}
