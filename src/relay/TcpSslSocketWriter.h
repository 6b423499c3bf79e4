// TcpSslSocketWriter: the outbound half of a relay link's stream connection.
// Every relay frame and every WebSocket Pong the link sends is queued here;
// one thread, "tcpSslWriter", takes the buffers in order, frames them for the
// wire and writes them to the connection.
//
// Batches: what is queued when the thread looks (up to kBatchBytes of
// framed output, always at least one buffer) is framed back to back into
// one output and written with one write call, so a burst of small frames
// costs one TLS record and one send instead of one per frame. Framing stays
// per buffer (each its own header turn, its own WebSocket frame and mask
// key). Nothing waits for a batch to fill: a lone buffer leaves at once.
//
// Life cycle, driven by the link: setWebSocket before start; start once per
// established connection (the thread first waits for the finished
// handshake); stop when the connection ends or the link stops, after the
// link has shut the connection down and before it frees it. A writer can be
// started again for the next connection.
//
// Buffers: a relay frame (flags 0) leaves with its header's op, transaction id
// and payload length turned from host to network byte order (the queued
// buffer itself is left as it is); kFlagRaw sends the bytes as they are;
// kFlagPong (the reader queues Pongs with both flags) sends a WebSocket Pong.
// With WebSocket framing each buffer becomes one masked client frame.
//
// A failed write (or a Pong too long for a control frame) shuts the
// connection down, so the reader sees the broken connection, and ends the
// thread; enqueue still queues until stop, which releases what was queued.
// Every buffer taken into a batch is released once its batch was written or
// failed (the buffers framed before a refused Pong are still written; those
// after it are dropped with the batch).
//
// Threads: enqueue and isEmpty from any thread; setWebSocket, start and stop
// from the link's thread, never from the writer thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/OndrixSemaphore.h"
#include "relay/IReferencedBufferQueue.h"

class StreamConnection;

class TcpSslSocketWriter : public IReferencedBufferQueue {
public:
    static constexpr std::uint32_t kFlagRaw = 1, kFlagPong = 2;
    // Framed bytes one batch may collect (one TLS record's worth); a single
    // buffer larger than this goes alone.
    static constexpr std::size_t kBatchBytes = 16384;

    TcpSslSocketWriter() = default;
    ~TcpSslSocketWriter() override;  // stop
    TcpSslSocketWriter(const TcpSslSocketWriter&) = delete;
    TcpSslSocketWriter& operator=(const TcpSslSocketWriter&) = delete;

    void setWebSocket(bool on);
    // Borrowed; waits until the thread runs. Does nothing while running.
    void start(StreamConnection* connection);
    // Idempotent; releases queued buffers.
    void stop();

    // Takes a reference of its own; none when not running.
    void enqueue(ReferencedBuffer* buffer) override;
    // True when not running, or when no buffer is queued or being written.
    bool isEmpty() override;
    // Pongs (kFlagPong) queued or being written.
    std::size_t pongsWaiting() const { return pongsWaiting_.load(std::memory_order_relaxed); }

    // RFC 6455 client frame of one buffer (data: complemented then masked;
    // Pong: masked only), the key written most significant byte first. False
    // for a Pong over 125 bytes. `out` is cleared (not freed) first. Testable
    // without a connection.
    static bool buildWebSocketFrame(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size,
                                    bool pong, std::uint32_t maskKey);

    // WebSocket mask keys from the crypto generator, drawn a block at a time
    // (one generator call per 64 keys instead of one per frame); every key
    // is handed out once. When the generator fails, an error line and key 0,
    // and the next key tries again. Used by one thread.
    class MaskKeys {
    public:
        std::uint32_t next();

    private:
        std::uint8_t block_[256] = {};
        std::size_t at_ = sizeof(block_);
    };

private:
    void writerThread();
    bool waitForHandshake();
    // Under queueMutex_: moves queued buffers into batch_; false when none.
    bool takeBatchLocked();
    // Frames batch_ into output_ and writes it. False when the connection
    // failed or a buffer could not be framed.
    bool writeBatch();
    void releaseBatch();
    // Appends one buffer's wire form to output_; false for a Pong too long
    // for a control frame.
    bool appendFramed(ReferencedBuffer* buffer, bool webSocket);
    bool writeAll(const std::uint8_t* data, std::size_t size);
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // FIFO (a ring that grows and is never shrunk), under queueMutex_.
    void push(ReferencedBuffer* buffer);
    ReferencedBuffer* pop();
    void releaseQueued();
    // Gives back the writer's reference of a buffer it took.
    void releaseTaken(ReferencedBuffer* buffer);

    StreamConnection* connection_ = nullptr;
    std::atomic<bool> webSocket_{false};
    std::atomic<bool> running_{false};

    std::mutex queueMutex_;
    std::vector<ReferencedBuffer*> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool writing_ = false;  // a batch taken from the ring is being written
    std::atomic<std::size_t> pongsWaiting_{0};

    OndrixSemaphore workAvailable_;
    OndrixSemaphore started_;
    std::thread thread_;

    // Writer thread: reused from batch to batch.
    std::vector<ReferencedBuffer*> batch_;
    std::vector<std::uint8_t> output_;
    MaskKeys maskKeys_;
};
