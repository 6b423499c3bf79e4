// IDatagramSocketConnection: one datagram transport of a group or of
// discovery, with one receive (RX) and one transmit (TX) address. Two kinds
// exist: UdpSocketConnection (real sockets) and the engine's AppTransport
// (the host application carries the datagrams).
//
// This base keeps the state every kind shares (addresses, ports, priority,
// TTL, rejoin interval, payload offset, owner values, extra destinations,
// the RX and TX switches) and the behaviour of the plain setters and
// getters; each kind implements start, stop, the two enqueues and the queue
// check.
//
// Threads: the owner configures the connection (setters) before start, and
// calls start, stop, the enqueues and isQueueEmpty from its own thread. The
// RX and TX switches and the destination list may be changed at any time;
// getters of the destination list may be called from any thread. Every
// IPacketReceiver call comes from the connection's reader thread. The owner
// deletes a connection only after stop has returned.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/SmartBuffer.h"

class IPacketReceiver;
class IPooledPacket;
class ReferencedBuffer;

class IDatagramSocketConnection {
public:
    // Items of kind kPooledPackets are IPooledPacket objects (enqueuePacket),
    // any other kind means ReferencedBuffer objects (enqueue). The kind is
    // recorded for the owner; both enqueues accept their item whatever it is.
    static constexpr std::int32_t kPooledPackets = 0;

    // An additional transmit destination as the owner gave it.
    struct TxDestination {
        std::string address;
        std::int32_t port = 0;
    };

    virtual ~IDatagramSocketConnection();
    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;

    // Configuration, read at the next start.
    // Adapter name or friendly name of the network interface to use.
    virtual void setNicName(const std::string& name);
    // IP address text to receive on; "255.255.255.255" is IPv4 broadcast.
    virtual void setRxAddress(const std::string& address);
    virtual void setRxPort(std::int32_t port);
    // Address text or host name to send to; "255.255.255.255" is IPv4
    // broadcast; empty: no TX.
    virtual void setTxAddress(const std::string& address);
    // Below 1: no TX.
    virtual void setTxPort(std::int32_t port);
    // 0 best effort, 1 DSCP 38, 2 and above DSCP 46.
    virtual void setTxPriority(std::int32_t priority);
    // Time to live / hop limit of sent datagrams; below 1 keeps the system's.
    virtual void setTxTtl(std::int32_t ttl);
    // Interval of the multicast rejoin while no datagram arrives.
    virtual void setMulticastRejoinSecs(std::int32_t seconds);
    // Bytes skipped at the front of every ReferencedBuffer that is sent.
    virtual void setTxPayloadOffset(std::uint64_t offset);

    // Values the owner attaches; the connection only keeps them.
    virtual void setUserNumber(std::int32_t number);
    virtual std::int32_t getUserNumber() const;
    virtual void setUserText(const std::string& text);
    virtual std::string getUserText() const;

    // True when running afterwards (also when it already was).
    virtual bool start() = 0;
    // Returns once every thread of the connection has ended; true.
    virtual bool stop() = 0;
    // Hands an item to the transport, which owns that use of it from then on
    // (a ReferencedBuffer gets its own reference; the caller keeps its own).
    // Ignored (neither kept nor released) while not running or with TX off.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    virtual void enqueuePacket(IPooledPacket* packet) = 0;
    // True when not running or nothing waits to be sent.
    virtual bool isQueueEmpty() = 0;
    // Receives one datagram into `sink` (appended), waiting at most
    // `timeoutMs`: its length, or a value below 1 for none. Only kinds whose
    // datagrams are pulled support it; this base returns -1.
    virtual int receiveInto(SmartBuffer<std::uint8_t>& sink, std::int32_t timeoutMs);

    // Take effect at once. With TX off enqueues are ignored; with RX off
    // received datagrams are dropped and no multicast group is joined.
    virtual void setTxEnabled(bool enabled);
    virtual void setRxEnabled(bool enabled);

    // "<rx address>:<rx port>/<tx address>:<tx port>".
    virtual std::string describe() const;

    // The kind's sockets; -1 when it has none (or is not connected). Valid
    // on the reader thread (receiver calls) and while stopped.
    virtual int getRxSocket() const;
    virtual int getTxSocket() const;

    // Appends a destination that receives a copy of every sent datagram;
    // used from the next start.
    virtual void addAdditionalTxDestination(const std::string& address, std::int32_t port);
    // Replaces `out` with the destinations, in order.
    virtual void getAdditionalTxDestinations(std::vector<TxDestination>& out) const;
    // False for a null or empty text; true when it is the TX address or the
    // address of an additional destination.
    virtual bool isKnownTxAddress(const char* address) const;

    const std::string& name() const { return name_; }
    // The tag of the connection's log lines ("dgs.<name>", or the kind's own).
    const char* logTag() const { return logTag_; }
    std::int32_t itemKind() const { return itemKind_; }
    std::uint64_t context() const { return context_; }

protected:
    // An additional destination with its socket address (length < 1 until
    // a start builds it, or when it cannot be used).
    struct DestinationRecord {
        TxDestination destination;
        sockaddr_storage address{};
        std::int32_t addressLength = 0;
    };

    // Null `name` is "?". The log tag becomes "dgs.<name>".
    IDatagramSocketConnection(const char* name, std::int32_t itemKind, IPacketReceiver* receiver,
                              std::uint64_t context);

    // Replaces the log tag with `prefix` + name, cut to 255 characters.
    void setLogTagPrefix(const char* prefix);

    // Configuration (owner thread, before start).
    std::string nicName_;
    std::string rxAddress_;
    std::string txAddress_;
    std::int32_t rxPort_ = -1;
    std::int32_t txPort_ = -1;
    std::int32_t multicastRejoinSecs_ = 30;
    std::int32_t txPriority_ = 3;
    std::int32_t txTtl_ = -1;
    std::uint64_t txPayloadOffset_ = 0;

    IPacketReceiver* const receiver_;
    const std::uint64_t context_;
    std::atomic<bool> txEnabled_{true};
    std::atomic<bool> rxEnabled_{true};

    // The destination list; guarded by destinationsMutex_.
    mutable std::mutex destinationsMutex_;
    std::vector<DestinationRecord> destinations_;

private:
    char logTag_[256] = {};
    std::string name_;
    const std::int32_t itemKind_;
    std::int32_t userNumber_ = 0;
    std::string userText_;
};
