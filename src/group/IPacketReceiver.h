// IPacketReceiver: the owner of a datagram connection, told of the
// connection's life and handed every datagram it accepts.
//
// Every call comes from the connection's reader thread (onPacketSendFailed
// from its sender thread), never from the owner's own thread; a receiver that
// touches shared state posts a task to its own executor or keeps an atomic. `context` is the value the owner gave the connection, so
// one receiver can tell several connections apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/RefPtr.h"

class ReferencedBuffer;

class IPacketReceiver {
public:
    virtual ~IPacketReceiver() = default;

    // After every successful set-up of the connection's sockets, and when a
    // path that was left for silence is heard again (the relay's shared-key
    // UDP path).
    virtual void onPacketReceiverConnected(std::uint64_t context) = 0;
    // After every failed set-up; the connection retries after a pause.
    virtual void onPacketReceiverConnectFailed(std::uint64_t context) = 0;
    // Every time the connection stops reading or leaves its path for silence
    // (the relay's shared-key UDP path), and once more when its reader thread
    // ends.
    virtual void onPacketReceiverDisconnected(std::uint64_t context) = 0;
    // An accepted datagram in a buffer from allocateBuffer. The holder is
    // taken by value: the caller moves its one reference in, and the
    // receiver keeps it (moves it on to a task) or lets it go when the call
    // returns. Its peer-address area holds the sender's 128-byte
    // socket-address storage.
    virtual void onPacketReceived(std::uint64_t context, RefPtr<ReferencedBuffer> buffer) = 0;
    // A buffer holding a copy of `length` bytes of `data`, with one reference
    // for the caller; null drops the datagram.
    virtual ReferencedBuffer* allocateBuffer(std::uint64_t context, const void* data, std::size_t length) = 0;
    // A datagram that the connection took and could not send (the send
    // call failed); the connection has logged why. From the sender thread.
    virtual void onPacketSendFailed(std::uint64_t /*context*/) {}

protected:
    IPacketReceiver() = default;
};
