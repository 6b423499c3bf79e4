#include "relay/TcpSslSocketWriter.h"

#include <ondrix/ondrix.h>

#include <cstring>

#include "crypto/CryptoRandom.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "net/StreamConnection.h"
#include "relay/ProtocolUtils.h"

namespace {

constexpr const char* kTag = "Leaf";
constexpr std::size_t kMaxControlPayload = 125;
// Buffers one batch may take (a bound on batch_, reserved at start).
constexpr std::size_t kMaxBatchBuffers = 256;
// Longest single wait of the writer, so a stop is seen within one step.
constexpr int kWaitStepMs = 100;

}  // namespace

TcpSslSocketWriter::~TcpSslSocketWriter() {
    stop();
}

void TcpSslSocketWriter::setWebSocket(bool on) {
    webSocket_.store(on, std::memory_order_release);
}

void TcpSslSocketWriter::start(StreamConnection* connection) {
    if (isRunning() || connection == nullptr) {
        return;
    }
    connection_ = connection;
    batch_.reserve(kMaxBatchBuffers);
    workAvailable_.reset();
    started_.reset();
    running_.store(true, std::memory_order_release);
    thread_ = std::thread(&TcpSslSocketWriter::writerThread, this);
    started_.wait();
}

void TcpSslSocketWriter::stop() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        LOGE(kTag, "{%p} writer stopped from its own thread, ignored", static_cast<void*>(this));
        return;
    }
    if (isRunning() && thread_.joinable()) {
        running_.store(false, std::memory_order_release);
        workAvailable_.notify();
        thread_.join();
    }
    running_.store(false, std::memory_order_release);
    releaseQueued();
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Checked under the queue mutex: stop empties the queue under it
        // after clearing the flag, so no reference is left behind.
        if (!isRunning()) {
            return;
        }
        buffer->addRef();
        push(buffer);
        if ((buffer->kind() & kFlagPong) != 0) {
            pongsWaiting_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    workAvailable_.notify();
}

bool TcpSslSocketWriter::isEmpty() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return !isRunning() || (count_ == 0 && !writing_);
}

// ---------------------------------------------------------------------------
// FIFO, under queueMutex_

void TcpSslSocketWriter::push(ReferencedBuffer* buffer) {
    if (count_ == ring_.size()) {
        // Lays the ring out again from its oldest entry, twice as large.
        std::vector<ReferencedBuffer*> larger(ring_.empty() ? 64 : ring_.size() * 2, nullptr);
        for (std::size_t i = 0; i < count_; ++i) {
            larger[i] = ring_[(head_ + i) % ring_.size()];
        }
        ring_.swap(larger);
        head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = buffer;
    ++count_;
}

ReferencedBuffer* TcpSslSocketWriter::pop() {
    if (count_ == 0) {
        return nullptr;
    }
    ReferencedBuffer* buffer = ring_[head_];
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return buffer;
}

void TcpSslSocketWriter::releaseQueued() {
    std::vector<ReferencedBuffer*> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        while (ReferencedBuffer* buffer = pop()) {
            dropped.push_back(buffer);
        }
        head_ = 0;
    }
    // Released outside the lock: a last release gives the buffer back to its
    // pool.
    for (ReferencedBuffer* buffer : dropped) {
        releaseTaken(buffer);
    }
}

void TcpSslSocketWriter::releaseTaken(ReferencedBuffer* buffer) {
    if ((buffer->kind() & kFlagPong) != 0) {
        pongsWaiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    buffer->release();
}

// ---------------------------------------------------------------------------
// Framing

namespace {

// A WebSocket frame's head, most significant bytes first; the mask key
// follows it. Returns the head's size (at most 10).
std::size_t writeWebSocketHead(std::uint8_t* at, bool pong, std::size_t size) {
    at[0] = pong ? 0x8A : 0x82;
    if (size <= kMaxControlPayload) {
        at[1] = static_cast<std::uint8_t>(0x80 | size);
        return 2;
    }
    if (size <= 0xFFFF) {
        at[1] = 0xFE;
        at[2] = static_cast<std::uint8_t>(size >> 8);
        at[3] = static_cast<std::uint8_t>(size);
        return 4;
    }
    at[1] = 0xFF;
    const std::uint64_t length = size;
    for (std::size_t i = 0; i < 8; ++i) {
        at[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    }
    return 10;
}

// to[i] = from[i] ^ flip ^ key[(phase + i) % 4], eight bytes at a time.
void maskInto(std::uint8_t* to, const std::uint8_t* from, std::size_t size, const std::uint8_t key[4],
              std::size_t phase, std::uint8_t flip) {
    std::uint8_t pattern[8];
    for (std::size_t i = 0; i < sizeof(pattern); ++i) {
        pattern[i] = static_cast<std::uint8_t>(key[(phase + i) & 3] ^ flip);
    }
    std::uint64_t word;
    std::memcpy(&word, pattern, sizeof(word));
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t value;
        std::memcpy(&value, from + i, sizeof(value));
        value ^= word;
        std::memcpy(to + i, &value, sizeof(value));
    }
    for (; i < size; ++i) {
        to[i] = static_cast<std::uint8_t>(from[i] ^ pattern[i & 7]);
    }
}

// Appends one client frame whose payload is `first` then `second` (a relay
// header turned apart from its payload, or one piece alone).
bool appendWebSocketFrame(std::vector<std::uint8_t>& out, const std::uint8_t* first, std::size_t firstSize,
                          const std::uint8_t* second, std::size_t secondSize, bool pong, std::uint32_t maskKey) {
    const std::size_t size = firstSize + secondSize;
    if (pong && size > kMaxControlPayload) {
        return false;
    }
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(maskKey >> 24), static_cast<std::uint8_t>(maskKey >> 16),
                                 static_cast<std::uint8_t>(maskKey >> 8), static_cast<std::uint8_t>(maskKey)};
    std::uint8_t head[14];
    const std::size_t headSize = writeWebSocketHead(head, pong, size);
    std::memcpy(head + headSize, key, sizeof(key));
    const std::size_t at = out.size();
    out.resize(at + headSize + sizeof(key) + size);
    std::uint8_t* bytes = out.data() + at;
    std::memcpy(bytes, head, headSize + sizeof(key));
    bytes += headSize + sizeof(key);
    // Data frames travel complemented; the relay complements them back.
    const std::uint8_t flip = pong ? 0x00 : 0xFF;
    maskInto(bytes, first, firstSize, key, 0, flip);
    maskInto(bytes + firstSize, second, secondSize, key, firstSize, flip);
    return true;
}

void appendBytes(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), data, data + size);
}

}  // namespace

bool TcpSslSocketWriter::buildWebSocketFrame(std::vector<std::uint8_t>& out, const std::uint8_t* data,
                                             std::size_t size, bool pong, std::uint32_t maskKey) {
    out.clear();
    return appendWebSocketFrame(out, data, size, nullptr, 0, pong, maskKey);
}

// ---------------------------------------------------------------------------
// Writer thread

void TcpSslSocketWriter::writerThread() {
    PlatformSetThreadName("tcpSslWriter");
    started_.notify();
    if (!waitForHandshake()) {
        return;
    }
    bool failed = false;
    while (isRunning() && !failed) {
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            taken = takeBatchLocked();
            writing_ = taken;
        }
        if (!taken) {
            // A signal of an enqueue that came after the look above is still
            // pending, so nothing queued waits here.
            workAvailable_.wait();
            continue;
        }
        failed = !writeBatch();
        releaseBatch();
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writing_ = false;
    }
    if (failed) {
        // The reader sees the broken connection and ends it; the socket stays
        // open for its owner to close.
        connection_->shutdown();
    }
}

// Signals of enqueue consumed here are harmless: the main loop looks at the
// queue before it waits.
bool TcpSslSocketWriter::waitForHandshake() {
    while (isRunning()) {
        connection_->handleEvents();
        if (connection_->isHandshakeFinished()) {
            return true;
        }
        workAvailable_.waitFor(kWaitStepMs);
    }
    return false;
}

bool TcpSslSocketWriter::takeBatchLocked() {
    // Room a buffer may take on the wire: its bytes and a WebSocket head with
    // its key.
    constexpr std::size_t kFramingBytes = 14;
    std::size_t bytes = 0;
    while (count_ != 0 && batch_.size() < kMaxBatchBuffers) {
        const std::size_t next = static_cast<std::size_t>(ring_[head_]->data().length()) + kFramingBytes;
        if (!batch_.empty() && bytes + next > kBatchBytes) {
            break;
        }
        bytes += next;
        batch_.push_back(pop());
    }
    return !batch_.empty();
}

bool TcpSslSocketWriter::writeBatch() {
    const bool webSocket = webSocket_.load(std::memory_order_acquire);
    output_.clear();
    bool framed = true;
    for (ReferencedBuffer* buffer : batch_) {
        if (!appendFramed(buffer, webSocket)) {
            framed = false;  // a Pong too long for a control frame
            break;
        }
    }
    if (!output_.empty() && !writeAll(output_.data(), output_.size())) {
        return false;
    }
    return framed;
}

void TcpSslSocketWriter::releaseBatch() {
    for (ReferencedBuffer* buffer : batch_) {
        releaseTaken(buffer);
    }
    batch_.clear();
}

bool TcpSslSocketWriter::appendFramed(ReferencedBuffer* buffer, bool webSocket) {
    const std::uint8_t* data = buffer->data().data();
    const std::size_t size = static_cast<std::size_t>(buffer->data().length());
    const std::uint32_t flags = buffer->kind();
    if ((flags & (kFlagRaw | kFlagPong)) != 0) {
        const bool pong = (flags & kFlagPong) != 0;
        if (!webSocket) {
            appendBytes(output_, data, size);
            return true;
        }
        return appendWebSocketFrame(output_, data, size, nullptr, 0, pong, maskKeys_.next());
    }
    if (size < ProtocolUtils::kHeaderSize) {
        LOGE(kTag, "{%p} relay frame of %zu bytes is shorter than its header, not sent", static_cast<void*>(this),
             size);
        return true;
    }
    // The header is turned in a copy: the queued buffer may be shared.
    std::uint8_t header[ProtocolUtils::kHeaderSize];
    std::memcpy(header, data, sizeof(header));
    ProtocolUtils::FrameHeader::toNetworkOrder(header);
    if (!webSocket) {
        appendBytes(output_, header, sizeof(header));
        appendBytes(output_, data + sizeof(header), size - sizeof(header));
        return true;
    }
    return appendWebSocketFrame(output_, header, sizeof(header), data + sizeof(header), size - sizeof(header), false,
                                maskKeys_.next());
}

std::uint32_t TcpSslSocketWriter::MaskKeys::next() {
    if (at_ + sizeof(std::uint32_t) > sizeof(block_)) {
        if (randomBytes(block_, sizeof(block_)) != 1) {
            LOGE(kTag, "random generator failed for a WebSocket mask key");
            return 0;
        }
        at_ = 0;
    }
    std::uint32_t key;
    std::memcpy(&key, block_ + at_, sizeof(key));
    at_ += sizeof(key);
    return key;
}

bool TcpSslSocketWriter::writeAll(const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size && isRunning()) {
        connection_->handleEvents();
        const StreamConnection::IoResult io = connection_->write(data + written, size - written);
        switch (io.status) {
            case StreamConnection::Io::done:
                written += io.bytes;
                break;
            case StreamConnection::Io::wantWrite:
            case StreamConnection::Io::wantRead:
                if (connection_->waitForIo(io.status == StreamConnection::Io::wantWrite, kWaitStepMs) < 0) {
                    return false;
                }
                break;
            default:
                return false;
        }
    }
    return true;
}
