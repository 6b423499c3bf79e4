// QuicSession: one ngtcp2 client connection with its GnuTLS session, the
// inside of a QuicStreamConnection (see net/QuicStreamConnection.h for the
// behaviour and the threads).
//
// Every call is made under the connection's mutex, on the connection's
// non-blocking connected UDP socket, and never waits. The engine's callbacks
// run inside those calls. Whichever thread pumps, the other one's wait is
// woken through its eventfd when its condition came.
//
// Private to the QUIC connection (src/net): the ngtcp2 and GnuTLS headers
// stay out of the widely included ones.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/QuicStreamConnection.h"
#include "net/quic/GnutlsSession.h"

class QuicSession {
public:
    // socket: connected, non-blocking. readerWake / writerWake: the eventfds
    // that wake the connection's reader's and writer's waits.
    QuicSession(int socket, int readerWake, int writerWake);
    ~QuicSession();
    QuicSession(const QuicSession&) = delete;
    QuicSession& operator=(const QuicSession&) = delete;

    // Sets up the TLS session and the QUIC connection to `address` (the
    // socket's peer) from `context`. Nothing is sent yet. On any step but
    // `ok` the texts are on the OpenSSL error queue; errnoValue holds errno
    // when the socket's own address could not be had (connectFailed).
    QuicStreamConnection::OpenStep open(SSL_CTX* context, const sockaddr_storage& address,
                                        const QuicStreamConnection::Settings& settings, int& errnoValue);

    // Everything that is due: datagrams in, timers, packets out; wakes the
    // other thread's wait when its condition came: stream bytes or the end
    // for the reader, acknowledgements (room to write), the confirmed
    // handshake or the end for the writer.
    void pump();

    // After handshakeDone: the server's choice of ALPN is checked and its
    // certificate kept. False (the connection failed, texts queued) when the
    // server is refused.
    bool acceptHandshake();

    // An orderly end, when the connection is still up: CONNECTION_CLOSE goes
    // out, so the server learns at once instead of at its idle time-out.
    void close();

    // What a read or a write came to.
    enum class Transfer {
        moved,      // `moved` bytes went
        later,      // nothing yet: wait
        ended,      // the server ended the stream or the connection in order
        failed,     // the connection or the stream failed (texts queued)
        tlsFailed,  // the TLS session failed (texts queued)
    };
    // Stream bytes received, at most `size`; their credit goes back to the server.
    Transfer read(std::uint8_t* data, std::size_t size, std::size_t& moved);
    // Stream bytes into the send buffer, within its limit, once the handshake
    // is confirmed; the stream is opened by the first write.
    Transfer write(const std::uint8_t* data, std::size_t size, std::size_t& moved);

    // Milliseconds until the engine's next timer, 0 when due, -1 when none.
    int eventTimeoutMs() const;

    // Confirmed, not only completed: the server has taken the client's
    // Finished (and its certificate), so a refusal of the client shows as a
    // handshake failure.
    bool handshakeDone() const { return conn_ != nullptr && confirmed_; }
    // Whether the reader can go on without waiting: stream bytes or the end
    // (of the connection or of the server's side of the stream) to report.
    bool readerReady() const { return !inbound_.empty() || isOver() || streamEnded(); }
    // Whether the writer can go on without waiting: room in the send buffer
    // of a confirmed connection, or the end to report.
    bool writerReady() const;
    bool isOver() const { return failure_ != Failure::none || closedByPeer_; }
    // The server ended its side of the stream (FIN or RESET_STREAM) or had
    // the client stop sending on it: the one stream carries no session any more.
    bool streamEnded() const { return finished_ || streamReset_ || stopSending_; }
    bool hasFailed() const { return failure_ != Failure::none; }
    // The transport's handshake limit (the handshake's own plus a second)
    // ended the connection.
    bool handshakeTimedOut() const { return handshakeTimedOut_; }
    // A datagram the socket could not take yet.
    bool holdsBack() const { return !heldBack_.empty(); }
    std::size_t pending() const { return inbound_.size(); }
    std::uint64_t handshakeTimeoutMs() const { return handshakeTimeoutMs_; }
    GnutlsSession& tls() { return tls_; }
    // How the server or the transport ended the connection or its stream;
    // `ended` false while neither did (the client's own close is not one).
    QuicStreamConnection::End end() const;

private:
    enum class Failure { none, tls, transport };

    static int verifyPeerCallback(gnutls_session_t session);
    static ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* reference);
    bool makeConnection(const QuicStreamConnection::Settings& settings);

    // Callbacks (inside engine calls)
    void received(std::uint32_t flags, std::int64_t stream, const std::uint8_t* data, std::size_t size);
    void acknowledged(std::int64_t stream, std::uint64_t upTo);
    void streamClosed(std::int64_t stream, std::uint64_t code);
    void streamReset(std::int64_t stream, std::uint64_t code);

    void fail(int rc);
    void peerClosed();
    std::uint64_t idleTimeoutMs();
    void wakeBoth() const;
    void raiseFailure();

    bool send(const std::uint8_t* data, std::size_t size);
    void sendClose(const ngtcp2_connection_close_error& error);
    void receive();
    void runTimers();
    void flush();
    bool hasRttSample() const;
    void append(const std::uint8_t* data, std::size_t size);

    const int socket_;
    const int readerWake_;  // eventfds of the connection object
    const int writerWake_;
    std::uint64_t handshakeTimeoutMs_ = 0;
    sockaddr_storage local_{};
    sockaddr_storage remote_{};
    ngtcp2_path path_{};
    ngtcp2_crypto_conn_ref reference_{};
    ngtcp2_conn* conn_ = nullptr;
    GnutlsSession tls_;  // freed after the connection

    bool confirmed_ = false;
    bool statelessReset_ = false;
    std::int64_t streamId_ = -1;
    std::vector<std::int64_t> refusedStreams_;

    // Send buffer: stream bytes [acknowledgedOffset_, writtenOffset_) kept in
    // blocks from blocksStart_; sentOffset_: the next byte never sent.
    std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint64_t blocksStart_ = 0;
    std::uint64_t acknowledgedOffset_ = 0;
    std::uint64_t sentOffset_ = 0;
    std::uint64_t writtenOffset_ = 0;
    std::vector<std::uint8_t> heldBack_;

    // Stream bytes received and not yet read.
    std::deque<std::uint8_t> inbound_;
    bool finished_ = false;
    bool streamReset_ = false;
    std::uint64_t streamResetCode_ = 0;
    // The server's STOP_SENDING, seen when the next write finds the client's
    // side of the stream shut (the engine reports no such frame itself).
    bool stopSending_ = false;

    Failure failure_ = Failure::none;
    bool closedByPeer_ = false;
    bool handshakeTimedOut_ = false;
    std::string failureText_;
    std::vector<std::thread::id> failureRaisedOn_;  // threads whose error queue got failureText_
    // The cause of an end that came from the server or the transport, for
    // end(): empty until then.
    std::string endCause_;
    bool orderlyEnd_ = false;
};
