#include "relay/TcpSslSocketWriter.h"

#include <ondrix/ondrix.h>

#include "crypto/CryptoRandom.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "net/StreamConnection.h"
#include "relay/ProtocolUtils.h"

namespace {

constexpr const char* kTag = "Leaf";
constexpr std::size_t kMaxControlPayload = 125;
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
        buffer->release();
    }
}

// ---------------------------------------------------------------------------
// Framing

bool TcpSslSocketWriter::buildWebSocketFrame(std::vector<std::uint8_t>& out, const std::uint8_t* data,
                                             std::size_t size, bool pong, std::uint32_t maskKey) {
    out.clear();
    if (pong && size > kMaxControlPayload) {
        return false;
    }
    out.push_back(pong ? 0x8A : 0x82);
    if (size <= kMaxControlPayload) {
        out.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
        out.push_back(0xFE);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(0xFF);
        const std::uint64_t length = size;
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(length >> shift));
        }
    }
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(maskKey >> 24), static_cast<std::uint8_t>(maskKey >> 16),
                                 static_cast<std::uint8_t>(maskKey >> 8), static_cast<std::uint8_t>(maskKey)};
    out.insert(out.end(), key, key + 4);
    const std::size_t head = out.size();
    out.resize(head + size);
    std::uint8_t* payload = out.data() + head;
    // Data frames travel complemented; the relay complements them back.
    const std::uint8_t invert = pong ? 0x00 : 0xFF;
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>((data[i] ^ invert) ^ key[i & 3]);
    }
    return true;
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
        for (;;) {
            ReferencedBuffer* buffer = nullptr;
            {
                std::lock_guard<std::mutex> lock(queueMutex_);
                buffer = pop();
                writing_ = buffer != nullptr;
            }
            if (buffer == nullptr) {
                break;
            }
            failed = !writeBuffer(buffer);
            buffer->release();
            {
                std::lock_guard<std::mutex> lock(queueMutex_);
                writing_ = false;
            }
            if (failed || !isRunning()) {
                break;
            }
        }
        if (failed || !isRunning()) {
            break;
        }
        workAvailable_.wait();
    }
    if (failed) {
        // The reader sees the broken connection and ends it; the socket stays
        // open for its owner to close.
        connection_->shutdown();
    }
}

// Signals of enqueue consumed here are harmless: the main loop drains the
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

bool TcpSslSocketWriter::writeBuffer(ReferencedBuffer* buffer) {
    const std::uint8_t* data = buffer->data().data();
    const std::size_t size = static_cast<std::size_t>(buffer->data().length());
    const std::uint32_t flags = buffer->kind();
    const bool pong = (flags & kFlagPong) != 0;
    if ((flags & (kFlagRaw | kFlagPong)) == 0) {
        if (size < ProtocolUtils::kHeaderSize) {
            LOGE(kTag, "{%p} relay frame of %zu bytes is shorter than its header, not sent", static_cast<void*>(this),
                 size);
            return true;
        }
        // The header is turned in a copy: the queued buffer may be shared.
        payload_.assign(data, data + size);
        ProtocolUtils::FrameHeader::toNetworkOrder(payload_.data());
        data = payload_.data();
    }
    if (!webSocket_.load(std::memory_order_acquire)) {
        return writeAll(data, size);
    }
    if (!buildWebSocketFrame(frame_, data, size, pong, randomUint32())) {
        return false;  // a Pong too long for a control frame
    }
    return writeAll(frame_.data(), frame_.size());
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
