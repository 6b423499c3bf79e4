// IDatagramFactory: what an owner of datagram traffic (a group, discovery)
// needs of the engine to send and receive datagrams: the connections and the
// pooled packets it sends on them. The Engine implements it once; groups see
// it through IGroupEngine, discovery on its own.
//
// Threads: the connection calls run on "engineMainQ" (the engine's registry
// of host transports is locked, so other threads are safe too);
// allocatePacket may be called from any thread.
#pragma once

#include <cstdint>

class IDatagramSocketConnection;
class IPacketReceiver;
class IPooledPacket;

class IDatagramFactory {
public:
    virtual ~IDatagramFactory() = default;

    // A pooled packet of `kind` (IPooledPacket::Kind), or null when its pool
    // refuses or the kind is unknown.
    virtual IPooledPacket* allocatePacket(std::int32_t kind) = 0;

    // A UdpSocketConnection for a null or empty `appTransportName`, the
    // host's transport of that name otherwise; null when none can be made.
    // The connection is configured by the caller and not started. The caller
    // ends it with destroyDatagramSocketConnection (stopped and deleted).
    virtual IDatagramSocketConnection* createDatagramSocketConnection(const char* appTransportName,
                                                                      const char* connectionName, std::int32_t itemKind,
                                                                      IPacketReceiver* owner,
                                                                      std::uint64_t context) = 0;
    // Stops and deletes `connection`; null is ignored.
    virtual void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) = 0;

protected:
    IDatagramFactory() = default;
};
