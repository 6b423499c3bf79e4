// Socket options and datagram reception for the transports: blocking mode,
// address reuse, buffer sizes, QoS marking, TTL / hop limit, and receiving a
// datagram together with the address it was sent to.
//
// Sockets are plain descriptors (-1 is "none"). Families are the engine's
// numbers: 2 IPv4, 23 IPv6. Free, reentrant functions; failures are reported
// by the result (and, for QoS and TTL, by log lines with tags "QOS" and "TTL").
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace Utils {

// 2 for an IPv4 socket, 23 for an IPv6 socket, 0 otherwise or on failure.
int socketFamily(int socket);

// Sets non-blocking mode to the opposite of `blocking`. False for a negative
// socket or on failure.
bool setSocketBlocking(int socket, bool blocking);

// SO_REUSEADDR on or off; true on success.
bool setReuseAddress(int socket, bool on);

// SO_RCVBUF / SO_SNDBUF; true on success (the system may round the size).
bool setReceiveBufferSize(int socket, int bytes);
bool setSendBufferSize(int socket, int bytes);

// QoS marking by priority level: 0 -> DSCP 0 (best effort), 1 -> DSCP 38,
// 2 and above -> DSCP 46. The DSCP goes into IP_TOS of an IPv4 socket, or
// IPV6_TCLASS (then IPV6_RECVTCLASS) of any other socket, as the TOS byte
// (DSCP << 2); the socket priority (SO_PRIORITY) follows the level so local
// queueing agrees with the marking. Failures are logged (debug, tag "QOS")
// and do not fail the call. `qosHandle`, `flowId` and `destination` belong to
// the per-flow QoS service of other platforms; here there is no flow to join
// and they are not used. Always returns 0.
int setSocketTos(int socket, int priority, void* qosHandle, std::uint32_t flowId, const sockaddr_storage* destination);

// The transports' name for setSocketTos. `flowId` (may be null) is left as
// it is: no flow is created on this platform. Returns 0.
int setSocketTransmitPriority(int socket, int priority, void* qosHandle, std::uint32_t* flowId,
                              const sockaddr_storage* destination);

// Unicast TTL of an IPv4 socket (IP_TTL) or hop limit of an IPv6 socket
// (IPV6_UNICAST_HOPS). A ttl below 1 sets nothing and returns 0. Returns 0 on
// success, the option call's result (-1) on failure (logged as a warning, tag
// "TTL", except for IPv6 stream sockets), -1 for a socket of another family.
int setSocketTtl(int socket, int ttl);

// The same for multicast: IP_MULTICAST_TTL or IPV6_MULTICAST_HOPS.
int setSocketMulticastTtl(int socket, int ttl);

// Asks the socket for the destination address of each datagram
// (IP_PKTINFO / IPV6_RECVPKTINFO, by the socket's family); recvWithDestination
// reads it. True on success.
bool setReceivePacketInfo(int socket, bool on);

// Receives one datagram into `buffer` with the given recv flags. `sender`
// (may be null) gets the sender's address (its first 16 bytes for IPv4, 28
// for IPv6). `destination` (may be null) gets the address the datagram was
// sent to, port 0, when the socket delivers packet information; otherwise it
// is left as it was. Returns the bytes received (0 for an empty datagram) or
// -1, with the reason (would-block, interrupted, ...) in lastSocketError().
int recvWithDestination(int socket, void* buffer, std::size_t length, int flags, sockaddr_storage* sender,
                        sockaddr_storage* destination);

// The calling thread's last socket error code (errno).
int lastSocketError();

}  // namespace Utils
