// quic_peer: a QUIC relay server for the tests, on ngtcp2's server API with
// GnuTLS. It serves --connections connections (default 1) one after the
// other on 127.0.0.1 (::1 with --family 6), port --port (default: any free
// one), and speaks relay framing:
// each frame is a 10-byte header (version 1, a byte, a 16-bit op, a 32-bit
// transaction id and a 16-bit payload length, all big-endian) and its
// payload, on the client's one bidirectional stream.
//
//   quic_peer --cert C --key K --ca CA [--mode M] [--lifetime-ms N] [--gnutls-keylog on] [--family 6]
//             [--port P] [--connections N]
//
// It offers only the ALPN "vkl-veskapoint-v1", requires a client certificate
// issued by CA, and prints, one per line:
//   ready <port>                    listening (the first line)
//   alpn <protocol>                 the protocol chosen, after the handshake
//   client-cert <subject DN>        the verified client certificate
//   exporter <hex>                  32 bytes of keying material, label EXPORTER-ondrix-relay-v1, no context
//   cipher <name> <hash>            the TLS 1.3 suite's cipher and hash
//   server-stream <bidi|uni> <text> the result of opening a stream of its own
//   frame <op> <transactionId> <payload text>  relay mode: each frame but op 9 as it came
//   frames <n> bytes <m>            relay frames echoed (relay mode: received), when the connection ends
//   bad-frame <text>                a header that is not a relay header
//   end <text>                      how the connection ended
// Modes: echo (default: every frame goes back as it came), silent (reads
// datagrams and never answers), server-stream (tries to open a stream of its
// own after the handshake, then echoes), close (closes the connection with
// NO_ERROR after echoing the first frame), relay (answers the link's
// requests as a relay does: op 1 -> 2 {"result":"OK","clientToken",
// "serverToken" 1, 2, ...}, 3 -> 4, 10 -> 11 {"clientTs" echoed,
// "serverIoRxTsNs", "serverIoTxTsNs"}, 19 -> 19 {"capabilities":[]}, 25 ->
// 25, 17 -> 17, 18 -> 18; op 9 goes back as it came; others are only
// printed). The program ends when its last connection ends or after
// --lifetime-ms (default 20000). With
// --gnutls-keylog on it leaves GnuTLS' own key log in place, which writes
// the session's secrets to the file SSLKEYLOGFILE names; otherwise it writes
// none, whatever its environment says.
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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Peer {
    std::string mode = "echo";
    bool gnutlsKeylog = false;
    int fd = -1;
    sockaddr_storage localAddress{};
    socklen_t localLength = 0;
    sockaddr_storage clientAddress{};
    socklen_t clientLength = 0;
    ngtcp2_path path{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref reference{};
    bool handshakeReported = false;
    bool done = false;
    bool closeAfterFirstFrame = false;
    std::string endText = "lifetime over";

    // The client's stream: bytes not yet cut into frames, and everything
    // echoed (never moved: the engine points into it until acknowledged).
    std::int64_t stream = -1;
    std::vector<std::uint8_t> incoming;
    std::vector<std::uint8_t> echo;
    std::size_t echoSent = 0;
    std::size_t consumed = 0;
    long frames = 0;
    long long frameBytes = 0;
    unsigned nextServerToken = 1;
};

Peer peer;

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

void queueFrame(unsigned op, const std::uint8_t* transactionId, const std::string& payload) {
    const std::uint8_t header[10] = {1,
                                     0,
                                     static_cast<std::uint8_t>(op >> 8),
                                     static_cast<std::uint8_t>(op),
                                     transactionId[0],
                                     transactionId[1],
                                     transactionId[2],
                                     transactionId[3],
                                     static_cast<std::uint8_t>(payload.size() >> 8),
                                     static_cast<std::uint8_t>(payload.size())};
    peer.echo.insert(peer.echo.end(), header, header + 10);
    peer.echo.insert(peer.echo.end(), payload.begin(), payload.end());
}

// Relay mode: prints a request and answers it as a relay would.
void answer(const std::uint8_t* header, const std::string& payload) {
    const unsigned op = static_cast<unsigned>(header[2] << 8 | header[3]);
    const unsigned long transaction =
        static_cast<unsigned long>(header[4]) << 24 | header[5] << 16 | header[6] << 8 | header[7];
    std::printf("frame %u %lu %.300s\n", op, transaction, payload.c_str());
    const std::uint8_t* id = header + 4;
    switch (op) {
        case 1:
            queueFrame(2, id,
                       "{\"result\":\"OK\",\"clientToken\":" + std::to_string(numberOf(payload, "clientToken")) +
                           ",\"serverToken\":" + std::to_string(peer.nextServerToken++ & 0xFFFF) + "}");
            break;
        case 3:
            queueFrame(4, id,
                       "{\"result\":\"OK\",\"serverToken\":" + std::to_string(numberOf(payload, "serverToken")) + "}");
            break;
        case 10: {
            const unsigned long long received = timestamp();
            queueFrame(11, id,
                       "{\"clientTs\":" + std::to_string(numberOf(payload, "clientTs")) + ",\"serverIoRxTsNs\":" +
                           std::to_string(received) + ",\"serverIoTxTsNs\":" + std::to_string(timestamp()) + "}");
            break;
        }
        case 19:
            queueFrame(19, id, "{\"capabilities\":[]}");
            break;
        case 25:
            queueFrame(25, id, "{\"result\":\"OK\"}");
            break;
        case 17:
        case 18:
            queueFrame(op, id, "");
            break;
        default:
            break;
    }
}

void onStreamBytes(std::int64_t stream, const std::uint8_t* data, std::size_t size) {
    if (peer.stream < 0) {
        peer.stream = stream;
    }
    if (stream != peer.stream) {
        return;
    }
    peer.incoming.insert(peer.incoming.end(), data, data + size);
    peer.consumed += size;
    for (;;) {
        if (peer.incoming.size() < 10) {
            return;
        }
        const std::uint8_t* h = peer.incoming.data();
        const std::size_t payload = static_cast<std::size_t>(h[8] << 8 | h[9]);
        if (h[0] != 1 || payload > 31744) {
            std::printf("bad-frame version %d length %zu\n", h[0], payload);
            peer.incoming.clear();
            return;
        }
        if (peer.incoming.size() < 10 + payload) {
            return;
        }
        if (peer.echo.size() + 10 + payload + kAnswerRoom > kEchoCapacity) {
            std::printf("bad-frame echo capacity exceeded\n");
            return;
        }
        if (peer.mode == "relay" && (h[2] << 8 | h[3]) != 9) {
            answer(h, std::string(reinterpret_cast<const char*>(h) + 10, payload));
        } else {
            peer.echo.insert(peer.echo.end(), peer.incoming.begin(), peer.incoming.begin() + 10 + payload);
        }
        peer.incoming.erase(peer.incoming.begin(), peer.incoming.begin() + 10 + payload);
        ++peer.frames;
        peer.frameBytes += static_cast<long long>(10 + payload);
        if (peer.mode == "close") {
            peer.closeAfterFirstFrame = true;
        }
    }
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

void reportHandshake() {
    peer.handshakeReported = true;
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(peer.session, &chosen) == 0) {
        std::printf("alpn %.*s\n", static_cast<int>(chosen.size), chosen.data);
    } else {
        std::printf("alpn none\n");
    }
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(peer.session, &count);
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
    if (gnutls_prf_rfc5705(peer.session, std::strlen(kLabel), kLabel, 0, nullptr, sizeof(material),
                           reinterpret_cast<char*>(material)) == 0) {
        std::printf("exporter %s\n", hex(material, sizeof(material)).c_str());
    }
    const gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(peer.session);
    const gnutls_digest_algorithm_t hash = gnutls_prf_hash_get(peer.session);
    std::printf("cipher %s %s\n", gnutls_cipher_get_name(cipher), gnutls_digest_get_name(hash));
    if (peer.mode == "server-stream") {
        std::int64_t id = -1;
        int rc = ngtcp2_conn_open_bidi_stream(peer.conn, &id, nullptr);
        std::printf("server-stream bidi %s\n", rc == 0 ? "opened" : ngtcp2_strerror(rc));
        rc = ngtcp2_conn_open_uni_stream(peer.conn, &id, nullptr);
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

ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref*) {
    return peer.conn;
}

bool makeCredentials(const char* cert, const char* key, const char* ca) {
    if (gnutls_certificate_allocate_credentials(&peer.credentials) != 0 ||
        gnutls_certificate_set_x509_key_file(peer.credentials, cert, key, GNUTLS_X509_FMT_PEM) != 0 ||
        gnutls_certificate_set_x509_trust_file(peer.credentials, ca, GNUTLS_X509_FMT_PEM) <= 0) {
        std::printf("end cannot load the certificates\n");
        return false;
    }
    gnutls_certificate_set_verify_function(peer.credentials, verifyClient);
    return true;
}

bool makeSession() {
    if (gnutls_init(&peer.session, GNUTLS_SERVER) != 0) {
        return false;
    }
    if (!peer.gnutlsKeylog) {
        gnutls_session_set_keylog_function(peer.session, writeNoKeylog);
    }
    if (gnutls_priority_set_direct(peer.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(peer.session) != 0 ||
        gnutls_credentials_set(peer.session, GNUTLS_CRD_CERTIFICATE, peer.credentials) != 0) {
        return false;
    }
    gnutls_certificate_server_set_request(peer.session, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kProtocol)),
                            static_cast<unsigned>(std::strlen(kProtocol))};
    gnutls_alpn_set_protocols(peer.session, &protocol, 1, GNUTLS_ALPN_MANDATORY);
    peer.reference.get_conn = connectionOf;
    gnutls_session_set_ptr(peer.session, &peer.reference);
    return true;
}

bool accept(const std::uint8_t* data, std::size_t size) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, data, size) != 0) {
        return false;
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
    callbacks.rand = [](std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*) { randomFill(out, size); };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                         void*) {
        std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
        randomFill(bytes, size);
        ngtcp2_cid_init(cid, bytes, size);
        randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t,
                                    const std::uint8_t* bytes, std::size_t length, void*, void*) {
        onStreamBytes(stream, bytes, length);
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
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.stateless_reset_token_present = 1;
    randomFill(params.stateless_reset_token, sizeof(params.stateless_reset_token));

    std::uint8_t ownId[16];
    randomFill(ownId, sizeof(ownId));
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, ownId, sizeof(ownId));
    peer.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&peer.localAddress);
    peer.path.local.addrlen = peer.localLength;
    peer.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&peer.clientAddress);
    peer.path.remote.addrlen = peer.clientLength;
    if (ngtcp2_conn_server_new(&peer.conn, &header.scid, &scid, &peer.path, header.version, &callbacks, &settings,
                               &params, nullptr, nullptr) != 0) {
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(peer.conn, peer.session);
    return true;
}

void sendPacket(const std::uint8_t* data, std::size_t size) {
    sendto(peer.fd, data, size, 0, reinterpret_cast<sockaddr*>(&peer.clientAddress), peer.clientLength);
}

void closeConnection(const ngtcp2_connection_close_error& error) {
    std::uint8_t packet[1500];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(peer.conn, &storage.path, &info, packet, sizeof(packet), &error, timestamp());
    if (n > 0) {
        sendPacket(packet, static_cast<std::size_t>(n));
    }
}

void failWith(int rc) {
    peer.done = true;
    if (rc == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(peer.conn, &error);
        peer.endText = "client closed, error " + std::to_string(error.error_code);
        return;
    }
    peer.endText = std::string("error ") + ngtcp2_strerror(rc);
    if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (rc == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(peer.conn),
                                                                    nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rc, nullptr, 0);
    }
    closeConnection(error);
}

void flushPackets() {
    if (peer.done) {
        return;
    }
    std::uint8_t packet[1500];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp now = timestamp();
    bool blocked = false;
    for (;;) {
        const bool haveData = peer.stream >= 0 && !blocked && peer.echoSent < peer.echo.size();
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_write_stream(
            peer.conn, &storage.path, &info, packet, sizeof(packet), &accepted, NGTCP2_WRITE_STREAM_FLAG_NONE,
            haveData ? peer.stream : -1, haveData ? peer.echo.data() + peer.echoSent : nullptr,
            haveData ? peer.echo.size() - peer.echoSent : 0, now);
        if (n < 0) {
            if (haveData && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
                blocked = true;
                continue;
            }
            failWith(static_cast<int>(n));
            return;
        }
        if (accepted > 0) {
            peer.echoSent += static_cast<std::size_t>(accepted);
        }
        if (n == 0) {
            break;
        }
        sendPacket(packet, static_cast<std::size_t>(n));
    }
    ngtcp2_conn_update_pkt_tx_time(peer.conn, now);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* cert = nullptr;
    const char* key = nullptr;
    const char* ca = nullptr;
    long lifetimeMs = 20000;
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
            peer.mode = argv[i + 1];
        } else if (option == "--lifetime-ms") {
            lifetimeMs = std::atol(argv[i + 1]);
        } else if (option == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (option == "--connections") {
            connections = std::atol(argv[i + 1]);
        } else if (option == "--family") {
            ipv6 = std::string(argv[i + 1]) == "6";
        } else if (option == "--gnutls-keylog") {
            peer.gnutlsKeylog = std::string(argv[i + 1]) == "on";
        }
    }
    if (cert == nullptr || key == nullptr || ca == nullptr) {
        std::fprintf(stderr, "usage: quic_peer --cert C --key K --ca CA [--mode M] [--lifetime-ms N] "
                             "[--gnutls-keylog on]\n");
        return 2;
    }
    peer.echo.reserve(kEchoCapacity);
    if (!makeCredentials(cert, key, ca) || !makeSession()) {
        return 1;
    }
    peer.fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (ipv6) {
        sockaddr_in6 bound{};
        bound.sin6_family = AF_INET6;
        bound.sin6_addr = in6addr_loopback;
        bound.sin6_port = htons(static_cast<std::uint16_t>(port));
        peer.localLength = sizeof(bound);
        std::memcpy(&peer.localAddress, &bound, sizeof(bound));
    } else {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound.sin_port = htons(static_cast<std::uint16_t>(port));
        peer.localLength = sizeof(bound);
        std::memcpy(&peer.localAddress, &bound, sizeof(bound));
    }
    if (bind(peer.fd, reinterpret_cast<sockaddr*>(&peer.localAddress), peer.localLength) != 0 ||
        getsockname(peer.fd, reinterpret_cast<sockaddr*>(&peer.localAddress), &peer.localLength) != 0) {
        std::printf("end cannot bind\n");
        return 1;
    }
    // The port sits at the same place in both address forms.
    std::printf("ready %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&peer.localAddress)->sin_port));

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(65536);
    long served = 0;
    for (;;) {
        if (peer.done) {
            // The next connection starts from a fresh session and state.
            std::printf("frames %ld bytes %lld\n", peer.frames, peer.frameBytes);
            std::printf("end %s\n", peer.endText.c_str());
            if (++served >= connections) {
                break;
            }
            ngtcp2_conn_del(peer.conn);
            gnutls_deinit(peer.session);
            peer.conn = nullptr;
            peer.session = nullptr;
            peer.handshakeReported = false;
            peer.done = false;
            peer.closeAfterFirstFrame = false;
            peer.endText = "lifetime over";
            peer.stream = -1;
            peer.incoming.clear();
            peer.echo.clear();
            peer.echoSent = 0;
            peer.consumed = 0;
            peer.frames = 0;
            peer.frameBytes = 0;
            peer.nextServerToken = 1;
            if (!makeSession()) {
                return 1;
            }
        }
        const long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        if (elapsed >= lifetimeMs) {
            std::printf("frames %ld bytes %lld\n", peer.frames, peer.frameBytes);
            std::printf("end %s\n", peer.endText.c_str());
            break;
        }
        int waitMs = static_cast<int>(std::min<long>(50, lifetimeMs - elapsed));
        if (peer.conn != nullptr) {
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(peer.conn);
            const ngtcp2_tstamp now = timestamp();
            if (expiry <= now) {
                waitMs = 0;
            } else if ((expiry - now) / NGTCP2_MILLISECONDS < static_cast<ngtcp2_tstamp>(waitMs)) {
                waitMs = static_cast<int>((expiry - now) / NGTCP2_MILLISECONDS);
            }
        }
        pollfd entry{peer.fd, POLLIN, 0};
        poll(&entry, 1, waitMs);
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = recvfrom(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) {
                break;
            }
            if (peer.mode == "silent") {
                continue;
            }
            if (peer.conn == nullptr) {
                peer.clientAddress = from;
                peer.clientLength = fromLength;
                if (!accept(buffer.data(), static_cast<std::size_t>(n))) {
                    continue;
                }
            }
            ngtcp2_pkt_info info{};
            const int rc = ngtcp2_conn_read_pkt(peer.conn, &peer.path, &info, buffer.data(),
                                                static_cast<std::size_t>(n), timestamp());
            if (rc != 0) {
                failWith(rc);
                break;
            }
        }
        if (peer.conn == nullptr || peer.done) {
            continue;
        }
        if (!peer.handshakeReported && ngtcp2_conn_get_handshake_completed(peer.conn)) {
            reportHandshake();
        }
        if (peer.consumed > 0 && peer.stream >= 0) {
            ngtcp2_conn_extend_max_stream_offset(peer.conn, peer.stream, peer.consumed);
            ngtcp2_conn_extend_max_offset(peer.conn, peer.consumed);
            peer.consumed = 0;
        }
        if (ngtcp2_conn_get_expiry(peer.conn) <= timestamp()) {
            const int rc = ngtcp2_conn_handle_expiry(peer.conn, timestamp());
            if (rc != 0) {
                failWith(rc);
                continue;
            }
        }
        flushPackets();
        if (peer.closeAfterFirstFrame && !peer.done && peer.echoSent == peer.echo.size()) {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_default(&error);
            ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
            closeConnection(error);
            peer.done = true;
            peer.endText = "closed by the server";
        }
    }
    if (peer.conn != nullptr) {
        ngtcp2_conn_del(peer.conn);
    }
    gnutls_deinit(peer.session);
    gnutls_certificate_free_credentials(peer.credentials);
    close(peer.fd);
    return 0;
}
