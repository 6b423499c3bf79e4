// AppTransport: a group's datagram connection carried by the host
// application through the transport function of a network device it
// registered. start, stop and send are calls of that function; a reader
// thread ("appTransRdr") asks it for received datagrams, 500 ms at a time,
// into a 4096-byte buffer, and hands each one to the owner.
//
// The addresses, ports, priority and TTL of IDatagramSocketConnection are
// kept but never passed to the host.
//
// Threads: constructed, started, stopped and destroyed on "engineMainQ" (the
// owner's thread), which also sends. The reader thread makes every
// IPacketReceiver call and the receive calls of the host; the running flag
// is all it shares with the owner, and two semaphores order its start and
// end. The host's function is therefore called from two threads at once
// (receive on the reader, start, stop and send on the owner). Log tag of the
// transport's own lines "AppTrans", of its reader's "Engine".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/HostTransportFunction.h"
#include "foundation/OndrixSemaphore.h"
#include "foundation/ThreadOwnership.h"
#include "group/IDatagramSocketConnection.h"

class AppTransport final : public IDatagramSocketConnection {
public:
    static constexpr std::size_t kReceiveBufferBytes = 4096;
    static constexpr std::int64_t kReceiveTimeoutMs = 500;

    // Null `name` is "?"; the log tag is "dgs.<name>".
    AppTransport(const char* name, std::int32_t itemKind, IPacketReceiver* receiver, std::uint64_t context,
                 HostTransportFunction transport, std::uint16_t deviceId);
    // The transport must be stopped (its reader joined).
    ~AppTransport() override;

    // Asks the host to start (operation 0); false, with nothing started,
    // unless it answers 0. Then starts the reader. True when already running.
    bool start() override;
    // Asks the host to stop (operation 1) and joins the reader, which ends
    // when its current receive call returns. Never from an IPacketReceiver
    // call (those run on the reader).
    bool stop() override;
    // Buffers are not carried by this transport: ignored (the caller keeps
    // its reference).
    void enqueue(ReferencedBuffer* buffer) override;
    // Hands the packet's bytes to the host (operation 2) at once and returns
    // the packet to its pool. While stopped or with TX off the host is not
    // called.
    void enqueuePacket(IPooledPacket* packet) override;
    // Always true: nothing is queued.
    bool isQueueEmpty() override;
    // One receive call of the host with `timeoutMs`: the length appended to
    // `sink`, or the host's result below 1 (0 for a result larger than the
    // buffer, which is dropped).
    int receiveInto(SmartBuffer<std::uint8_t>& sink, std::int32_t timeoutMs) override;

    // What a receive result means for a buffer of `capacity` bytes: the
    // number of bytes received, or 0 when there are none (a result below 1)
    // or the result claims more bytes than the buffer holds. Pure; the
    // check every host answer passes before its bytes are used.
    static std::size_t receivedLength(std::int64_t result, std::size_t capacity);

private:
    void readerMain();
    std::int64_t callHost(std::int32_t operation, std::uint8_t* data, std::uint64_t length, std::int64_t parameter);
    // The length of a receive result; logs and drops an oversized one.
    std::size_t checkReceived(std::int64_t result, std::size_t capacity);

    const HostTransportFunction transport_;
    const std::uint16_t deviceId_;
    // The reader's buffer.
    std::unique_ptr<std::uint8_t[]> receiveBuffer_;
    // The owner's thread: it starts, stops and sends.
    ThreadChecker owner_;
    std::atomic<bool> running_{false};
    OndrixSemaphore started_;
    OndrixSemaphore stopped_;
    std::thread reader_;
};
