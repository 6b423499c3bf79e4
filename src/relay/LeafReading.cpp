// The relay link's read loops ("leafReader"): relay frames back to back on a
// TLS or QUIC stream, or one relay frame per WebSocket binary message. Each frame is
// copied into a pooled buffer and handed to "leafQ"; the loop returns when
// the connection ends, and the connection thread tears it down. On a
// failback link the loops start the due probe cycles (LeafFailback.cpp) and
// end once one found a member to go back to.
#include <ondrix/ondrix.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "crypto/CryptoErrors.h"
#include "foundation/Clock.h"
#include "foundation/Encoding.h"
#include "foundation/Logger.h"
#include "foundation/RefPtr.h"
#include "foundation/StringUtils.h"
#include "net/QuicStreamConnection.h"
#include "net/StreamConnection.h"
#include "relay/Leaf.h"
#include "relay/ProtocolUtils.h"
#include "relay/RelayFrameAssembler.h"
#include "relay/WebSocketFrameReader.h"

namespace {

constexpr const char* kTag = "Leaf";
// Bytes asked of the connection per read: a whole TLS record's worth.
constexpr std::size_t kReadSize = 16384;

// Opcode and declared payload length of the WebSocket frame whose head starts
// at `bytes` (`size` of them: at least its whole head, since the reader
// refused it from the head).
void describeFrameHead(const std::uint8_t* bytes, std::size_t size, unsigned& opcode, std::uint64_t& length) {
    opcode = 0;
    length = 0;
    // Opcode and length stay 0 when not even the two fixed bytes are there.
    if (size < 2) {
        return;
    }
    opcode = bytes[0] & 0x0Fu;
    // The top bit of the second byte is the mask flag, not part of the length.
    length = bytes[1] & 0x7Fu;
    // Lengths up to 125 sit in the 7 bits themselves; 126 and 127 announce a big-endian length of
    // 2 or 8 bytes. The bytes 82 7E 01 00 thus give opcode 2 and length 256.
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra != 0 && size >= 2 + extra) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) {
            length = length << 8 | bytes[2 + i];
        }
    }
}

}  // namespace

// Bounds one wait so that the loop comes round in time for the next probe: due in 40 ms gives 40,
// due in 5 s gives the cap. A due time already past also gives the cap, since the loops start a
// due probe before they read.
std::uint32_t Leaf::readWaitMs() const {
    const std::uint64_t cap = overQuic_ ? 200 : 1000;
    const std::uint64_t now = Utils::monotonicMs();
    const std::uint64_t due = nextFailbackProbeMs_.load();
    if (due > now && due - now < cap) {
        return static_cast<std::uint32_t>(due - now);
    }
    return static_cast<std::uint32_t>(cap);
}

// Restarts the member's rollover time from the moment the connection ended, so time spent
// connected is not counted against it.
void Leaf::endReadLoop() {
    if (VpTracker* tracker = currentTracker(); tracker != nullptr) {
        tracker->rolloverDeadlineMs = Utils::monotonicMs() + rolloverTimeMs_;
    }
    maybeAddPauseJitter(readerRunning(), networkOnline());
}

// Copies the frame, because the caller goes on to reuse its memory. When no buffer can be had the
// frame is lost but the connection stays up.
void Leaf::submitFrame(const std::uint8_t* data, std::size_t size) {
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(packetPool_.allocate(data, size));
    if (!buffer) {
        frameLine(FrameLine::inboundAllocation)
            .write(ILogger::kError, kTag, "{%p} failed to allocate buffer for incoming message",
                   static_cast<void*>(this));
        return;
    }
    submitDispatch("readerThread", std::move(buffer), false);
}

void Leaf::pauseForBadHeader(const std::string& error) {
    // Stored before the log line, which reads the value back.
    pauseMs_.store(securityPauseMs());
    // The member's active target is read under this lock here as on the probe thread; the host
    // text is used while it is still held.
    std::lock_guard<std::mutex> lock(targetMutex_);
    const VpTracker* tracker = currentTracker();
    LOGE(kTag, "{%p} %s - pausing for %ld milliseconds for %s://%s:%d", static_cast<void*>(this), error.c_str(),
         static_cast<long>(pauseMs_.load()), tracker->activeProtocolName(),
         Utils::escapedForLog(tracker->activeHost()).c_str(), tracker->activePort());
}

// The cast is valid for a QUIC connection only, so callers check overQuic_ first. An end the relay
// made in order is a warning, any other an error.
void Leaf::logQuicEnd() {
    const QuicStreamConnection::End end = static_cast<QuicStreamConnection&>(*connection_).end();
    if (!end.ended) {
        return;
    }
    std::lock_guard<std::mutex> lock(targetMutex_);
    const VpTracker* tracker = currentTracker();
    if (end.orderly) {
        LOGW(kTag, "{%p} QUIC connection to %s://%s:%d ended: %s", static_cast<void*>(this),
             tracker->activeProtocolName(), Utils::escapedForLog(tracker->activeHost()).c_str(), tracker->activePort(),
             end.cause.c_str());
    } else {
        LOGE(kTag, "{%p} QUIC connection to %s://%s:%d ended: %s", static_cast<void*>(this),
             tracker->activeProtocolName(), Utils::escapedForLog(tracker->activeHost()).c_str(), tracker->activePort(),
             end.cause.c_str());
    }
}

// Fetching the texts also takes them off this thread's queue, so they cannot turn up in a later
// connection's report. `where` is printed as given and tells the two read loops apart in the log.
void Leaf::logQueuedTlsErrors(int where) {
    for (const std::string& text : getCryptoErrors()) {
        LOGE(kTag, "{%p:%d} ssl error - %s", static_cast<void*>(this), where, Utils::escapedForLog(text, 1024).c_str());
    }
}

// Does one wait and at most one read. `bytes` is set only with data; on tlsError the error texts
// stay queued for the caller.
Leaf::ReadStep Leaf::readSome(std::uint8_t* into, std::size_t size, std::size_t& bytes) {
    StreamConnection& connection = *connection_;
    bool shut = false;
    // Bytes the connection already holds do not make the socket readable again, so waiting for the
    // socket first could stall on data that has arrived.
    if (connection.pending() == 0) {
        const int ready = connection.waitForIo(false, static_cast<int>(readWaitMs()));
        if (ready == 0) {
            return ReadStep::again;
        }
        // A failed wait is still followed by a read, which can deliver remaining data and tells
        // how the connection ended.
        shut = ready < 0;
    }
    const StreamConnection::IoResult io = connection.read(into, size);
    // Comes before the result is judged: a stop makes reads fail too, and that must not be taken
    // for the relay's doing.
    if (!keepConnecting()) {
        return ReadStep::stopped;
    }
    // Remembers who ended the connection for the early-end message in readRelayFrames; null means
    // neither a close nor a reset.
    readEndedBy_ = io.status == StreamConnection::Io::closed                                   ? "closed"
                   : io.status == StreamConnection::Io::failed && io.socketError == ECONNRESET ? "reset"
                                                                                                : nullptr;
    if (io.status == StreamConnection::Io::done) {
        bytes = io.bytes;
        return ReadStep::data;
    }
    // After a failed wait, "want more" cannot be met, and going round again would spin; it then
    // counts as ended.
    if (!shut && (io.status == StreamConnection::Io::wantRead || io.status == StreamConnection::Io::wantWrite)) {
        return ReadStep::again;
    }
    return io.status == StreamConnection::Io::tlsError ? ReadStep::tlsError : ReadStep::ended;
}

// ---------------------------------------------------------------------------
// TLS over TCP or QUIC: frames back to back

void Leaf::readRelayFrames() {
    // Lives as long as the loop, so a frame split over several reads is completed by a later one.
    RelayFrameAssembler assembler;
    const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kReadSize]);
    void* self = this;

    const bool failbackPolling =
        cluster_.connectionStrategy == ConfigurationObjects::ccsRolloverWithFailback && memberIndex_ > 0;
    while (keepConnecting()) {
        // Asked on each pass, so a finding is noticed even while data keeps arriving or reads
        // merely time out.
        if (failbackFound()) {
            endReadLoop();
            return;
        }
        // Probing waits for the first relay header, because a finished TLS handshake alone does
        // not show that the relay accepted this link.
        if (failbackPolling && assembler.headerSeen()) {
            startDueFailbackProbe("TLS path");
        }
        std::size_t bytes = 0;
        const ReadStep step = readSome(chunk.get(), kReadSize, bytes);
        if (step == ReadStep::again) {
            continue;
        }
        // A stop leaves without endReadLoop, so the rollover deadline is not moved.
        if (step == ReadStep::stopped) {
            return;
        }
        if (step == ReadStep::data) {
            // A read need not match frame borders. With 250 bytes holding two frames of 100 and
            // half of a third, feed reports frame, frame and more, and `used` moves `at` past what
            // each call took.
            for (std::size_t at = 0; at < bytes;) {
                std::size_t used = 0;
                switch (assembler.feed(chunk.get() + at, bytes - at, used)) {
                    case RelayFrameAssembler::Step::more:
                        break;
                    case RelayFrameAssembler::Step::frame:
                        submitFrame(assembler.frameData(), assembler.frameSize());
                        // A frame got through, so a pause set by an earlier failure no longer
                        // applies.
                        pauseMs_.store(0);
                        break;
                    // In a back-to-back stream the header is what locates the next frame, so after
                    // a bad one there is no place to resume and the connection has to end.
                    case RelayFrameAssembler::Step::badHeader:
                        pauseForBadHeader(assembler.errorText());
                        endReadLoop();
                        return;
                }
                at += used;
            }
            continue;
        }
        // Has to precede the reports below, or the link's own shutdown would be logged as a
        // failure of the relay.
        if (failbackFound()) {
            // The connection was shut down for the failback.
            endReadLoop();
            return;
        }
        // logQuicEnd takes targetMutex_ itself, so it must be called without the lock; for the
        // same reason the blocks below each hold it only within their own scope.
        if (overQuic_) {
            logQuicEnd();
        }
        maybeAddPauseJitter(readerRunning(), networkOnline());
        // The null check also guards the strcmp below, and headerSeen keeps an ordinary end after
        // traffic out of this message.
        if (step == ReadStep::ended && !assembler.headerSeen() && readEndedBy_ != nullptr) {
            // The handshake went through, yet the relay ended the connection
            // before its first frame: under TLS 1.3 a relay checks the
            // client certificate only after the link's handshake is done,
            // and one that refuses it may end the connection so.
            constexpr const char* kEndedEarly =
                "{%p} connection to %s://%s:%d %s by the relay before its first frame - the relay may have refused "
                "the client certificate";
            std::lock_guard<std::mutex> lock(targetMutex_);
            const VpTracker* tracker = currentTracker();
            // A reset is logged as an error and a plain close as a warning, with the same text.
            if (std::strcmp(readEndedBy_, "reset") == 0) {
                LOGE(kTag, kEndedEarly, self, tracker->activeProtocolName(),
                     Utils::escapedForLog(tracker->activeHost()).c_str(), tracker->activePort(), readEndedBy_);
            } else {
                LOGW(kTag, kEndedEarly, self, tracker->activeProtocolName(),
                     Utils::escapedForLog(tracker->activeHost()).c_str(), tracker->activePort(), readEndedBy_);
            }
        }
        // A TLS error before the first relay header is treated like a bad header: the next attempt
        // is held back by the security pause.
        if (step == ReadStep::tlsError && !assembler.headerSeen()) {
            logQueuedTlsErrors(2801);
            pauseMs_.store(securityPauseMs());
            std::lock_guard<std::mutex> lock(targetMutex_);
            const VpTracker* tracker = currentTracker();
            LOGE(kTag, "{%p} ssl error - pausing for %ld milliseconds for %s://%s:%d", self,
                 static_cast<long>(pauseMs_.load()), tracker->activeProtocolName(),
                 Utils::escapedForLog(tracker->activeHost()).c_str(), tracker->activePort());
        } else if (overQuic_) {
            // The cause is in the line above; its texts, queued for a TLS
            // error report, must not reach the next connection's.
            ERR_clear_error();
        }
        endReadLoop();
        return;
    }
}

// ---------------------------------------------------------------------------
// WebSocket: one relay frame per binary message

void Leaf::readWebSocketFrames() {
    // Keeps an incomplete WebSocket frame between reads until the rest arrives.
    WebSocketFrameReader reader;
    bool ended = false;
    void* self = this;
    const bool failbackPolling =
        cluster_.connectionStrategy == ConfigurationObjects::ccsRolloverWithFailback && memberIndex_ > 0;
    if (failbackPolling) {
        LOGD(kTag, "{%p} native websocket failback polling active on cluster index %zd", self,
             static_cast<ssize_t>(memberIndex_));
    }

    // These bytes came in behind the upgrade's head and have already left the stream, so they must
    // be parsed before the first read. Clearing them keeps them from being fed to a later
    // connection.
    if (!upgradeLeftover_.empty()) {
        reader.append(upgradeLeftover_.data(), upgradeLeftover_.size());
        upgradeLeftover_.clear();
        ended = !handleWebSocketFrames(reader);
    }

    while (!ended && keepConnecting()) {
        if (failbackFound()) {
            break;
        }
        // Needs no relay header first, unlike the TLS loop: the answered upgrade already shows
        // that the member is serving.
        if (failbackPolling) {
            startDueFailbackProbe("native websocket path");
        }
        std::size_t bytes = 0;
        // Reads straight into the reader's buffer. The bytes count only once commit is called, so
        // a read without data adds nothing.
        const ReadStep step = readSome(reader.writePosition(kReadSize), kReadSize, bytes);
        if (step == ReadStep::again) {
            continue;
        }
        if (step == ReadStep::stopped) {
            break;
        }
        if (step == ReadStep::data) {
            reader.commit(bytes);
            ended = !handleWebSocketFrames(reader);
            continue;
        }
        // Keeps the shutdown made for the failback from being reported as a TLS error.
        if (failbackFound()) {
            // The connection was shut down for the failback.
            break;
        }
        if (step == ReadStep::tlsError) {
            logQueuedTlsErrors(2290);
        }
        maybeAddPauseJitter(readerRunning(), networkOnline());
        break;
    }
    // Each way out of this loop passes here, a stop included.
    endReadLoop();
}

// Handles the complete frames the reader holds. True means it needs more bytes; false means the
// connection has to end, and frames still buffered behind that point are not looked at.
bool Leaf::handleWebSocketFrames(WebSocketFrameReader& reader) {
    void* self = this;
    for (;;) {
        WebSocketFrameReader::Frame frame;
        WebSocketFrameReader::Error error = WebSocketFrameReader::Error::none;
        const WebSocketFrameReader::Result result = reader.next(frame, error);
        if (result == WebSocketFrameReader::Result::needMore) {
            return true;
        }
        if (result == WebSocketFrameReader::Result::error) {
            // The refused frame's head lies at the front of what the reader holds.
            unsigned opcode = 0;
            std::uint64_t length = 0;
            // The reader's error carries no numbers, so opcode and length are parsed again from
            // the head for the messages below.
            describeFrameHead(reader.front(), reader.buffered(), opcode, length);
            switch (error) {
                case WebSocketFrameReader::Error::rsvBits:
                    LOGE(kTag, "{%p} WebSocket frame has non-zero RSV bits", self);
                    break;
                case WebSocketFrameReader::Error::fragmentedControl:
                    LOGE(kTag, "{%p} fragmented WebSocket control frame (opcode 0x%X)", self, opcode);
                    break;
                case WebSocketFrameReader::Error::controlTooLong:
                    LOGE(kTag, "{%p} WebSocket control frame payload length %zu exceeds 125", self,
                         static_cast<std::size_t>(length));
                    break;
                case WebSocketFrameReader::Error::dataTooLong:
                case WebSocketFrameReader::Error::none:
                    LOGE(kTag, "{%p} WebSocket frame payload length %llu exceeds %zu (opcode 0x%X)", self,
                         static_cast<unsigned long long>(length), WebSocketFrameReader::kMaxDataPayload, opcode);
                    break;
            }
            return false;
        }

        switch (frame.opcode) {
            case 0x2:
                // False comes back for a bad relay header only; a message that was merely dropped
                // lets reading go on.
                if (!takeBinaryFrame(frame.payload, frame.size)) {
                    return false;
                }
                break;
            case 0x9: {
                // A relay that pings faster than it reads the Pongs would have
                // them wait for the writer without end, in the buffers received
                // frames need. Past the limit a Ping goes unanswered (one Pong
                // may answer several Pings) and reading goes on.
                if (writer_.pongsWaiting() >= maxPongsWaiting_) {
                    frameLine(FrameLine::pongBacklog)
                        .write(ILogger::kWarning, kTag,
                               "{%p} WebSocket Pongs are not sent as fast as Pings arrive - Ping not answered",
                               self);
                    break;
                }
                // The Pong repeats the Ping's payload, as the WebSocket protocol demands, in a
                // copy that can outlive the reader's buffer while it waits to be sent.
                const RefPtr<ReferencedBuffer> pong =
                    RefPtr<ReferencedBuffer>::adopt(packetPool_.allocate(frame.payload, frame.size));
                if (!pong) {
                    frameLine(FrameLine::pongAllocation)
                        .write(ILogger::kError, kTag, "{%p} failed to allocate buffer for WebSocket Pong", self);
                    break;
                }
                pong->setKind(TcpSslSocketWriter::kFlagRaw | TcpSslSocketWriter::kFlagPong);
                // The writer takes a reference of its own.
                writer_.enqueue(pong.get());
                frameLine(FrameLine::pongQueued)
                    .write(ILogger::kDebug, kTag, "{%p} queued WebSocket Pong (%zu bytes)", self, frame.size);
                break;
            }
            case 0xA:
                frameLine(FrameLine::pongReceived)
                    .write(ILogger::kDebug, kTag, "{%p} received WebSocket Pong (%zu bytes)", self, frame.size);
                break;
            case 0x8:
                LOGD(kTag, "{%p} received WebSocket Close frame", self);
                return false;
            // Other opcodes the reader lets through, such as text, are logged and skipped without
            // ending the connection.
            default:
                frameLine(FrameLine::webSocketOpcode)
                    .write(ILogger::kWarning, kTag, "{%p} unsupported WebSocket opcode 0x%X (%zu byte payload)", self,
                           static_cast<unsigned>(frame.opcode), frame.size);
                break;
        }
    }
}

// Checks in two stages: the header on a small copy, then the whole frame in its pooled buffer. A
// bad header ends the connection; a short or otherwise bad message is dropped, as the next one
// starts at its own WebSocket border.
bool Leaf::takeBinaryFrame(const std::uint8_t* payload, std::size_t size) {
    void* self = this;
    if (size < ProtocolUtils::kHeaderSize) {
        frameLine(FrameLine::shortBinaryMessage)
            .write(ILogger::kError, kTag,
                   "{%p} WebSocket binary message of %zu bytes is shorter than a relay frame header - dropped", self,
                   size);
        return true;
    }
    // Relay frames travel with their bits inverted (0x00 is sent as 0xFF). The payload is const,
    // so the header is turned back in a copy, and a bad one is refused before a pool buffer is
    // spent.
    std::uint8_t head[ProtocolUtils::kHeaderSize];
    std::memcpy(head, payload, sizeof(head));
    Utils::invertBits(head, sizeof(head));
    std::string error;
    if (!ProtocolUtils::FrameHeader::check(head, error)) {
        pauseForBadHeader(error);
        return false;
    }
    // A valid header is enough to lift an earlier pause, even if the message is dropped below.
    pauseMs_.store(0);
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(packetPool_.allocate(payload, size));
    if (!buffer) {
        frameLine(FrameLine::inboundAllocation)
            .write(ILogger::kError, kTag, "{%p} failed to allocate buffer for incoming message", self);
        return true;
    }
    std::uint8_t* bytes = buffer->data().data();
    // Covers the header again as well, because the buffer was filled from the untouched payload
    // and not from `head`.
    Utils::invertBits(bytes, size);
    if (!ProtocolUtils::checkWholeFrame(bytes, size, error)) {
        frameLine(FrameLine::badBinaryMessage)
            .write(ILogger::kError, kTag, "{%p} %s in a WebSocket binary message of %zu bytes - dropped", self,
                   error.c_str(), size);
        return true;
    }
    // From here on the buffer holds the frame with its bits restored, and ownership passes to the
    // dispatch.
    submitDispatch("readerThread", std::move(buffer), false);
    return true;
}
