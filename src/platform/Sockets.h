// BSD sockets as the engine uses them: address families, socket options and
// datagram reception with the packet's destination address.
//
// Address families. The engine writes and compares the family numbers 2
// (IPv4) and 23 (IPv6) everywhere (records, JSON, arguments). Native socket
// address structures carry the operating system's AF_INET / AF_INET6. The two
// functions below are the only place where one is turned into the other.
//
// Sockets are plain descriptors; only -1 means "no socket" (descriptor 0 is a
// real one). Option setters return 0 on success and -1 on failure with the
// reason in lastSocketError(). Every function is reentrant and does not log.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr int kInvalidSocket = -1;

// The engine's family numbers.
inline constexpr int kFamilyIpv4 = 2;
inline constexpr int kFamilyIpv6 = 23;

// Engine family (2, 23) to the native one (AF_INET, AF_INET6); AF_UNSPEC for
// any other value.
int toNativeFamily(int family) noexcept;
// Native family to the engine's (2, 23); 0 for any other family.
int fromNativeFamily(int nativeFamily) noexcept;

// Length of the native socket address of an engine family: 16 for IPv4, 28
// for IPv6, 0 otherwise.
std::size_t socketAddressLength(int family) noexcept;

// The engine family of a native socket address (0 when neither IPv4 nor IPv6).
int familyOf(const sockaddr_storage& address) noexcept;

// The calling thread's last socket error (errno).
int lastSocketError() noexcept;
bool isWouldBlock(int error) noexcept;
bool isInterrupted(int error) noexcept;

// Parses a numeric address of the engine family into its 4 (IPv4) or 16
// (IPv6) bytes. False for anything else, host names included.
bool parseNumericAddress(int family, const char* text, void* bytes) noexcept;

// Fills a zeroed native socket address of the engine family from 4 or 16
// address bytes and a port in host byte order. Returns its length (16 or 28),
// or 0 for another family.
std::size_t makeAddress(int family, const void* bytes, std::uint16_t port, sockaddr_storage& out) noexcept;

// Copies the 4 (IPv4) or 16 (IPv6) address bytes of a native socket address
// into `bytes` (room for 16) and returns the engine family; 0 for another
// family.
int addressBytes(const sockaddr_storage& address, void* bytes) noexcept;

// The port of a native IPv4 or IPv6 socket address, in network byte order; 0
// for another family.
std::uint16_t portOf(const sockaddr_storage& address) noexcept;

// The numeric text of the address in a native IPv4 or IPv6 socket address (no
// port, no scope). False for another family.
bool addressText(const sockaddr_storage& address, char* buffer, std::size_t size) noexcept;

// Socket life.
int createDatagramSocket(int family) noexcept;  // close-on-exec; -1 on failure
int createStreamSocket(int family) noexcept;    // close-on-exec; -1 on failure
int closeSocket(int socket) noexcept;
int shutdownSocket(int socket) noexcept;  // both directions
int bindSocket(int socket, const sockaddr_storage& address) noexcept;
int connectSocket(int socket, const sockaddr_storage& address) noexcept;
// The socket's local address and its length; -1 on failure.
int localAddress(int socket, sockaddr_storage& out, std::size_t& length) noexcept;
// The connected peer's address and its length; -1 on failure (ENOTCONN when
// a connection attempt did not succeed).
int peerAddress(int socket, sockaddr_storage& out, std::size_t& length) noexcept;
// True for a stream (TCP) socket.
bool isStreamSocket(int socket) noexcept;

// Sends one datagram to `address` (MSG_NOSIGNAL). Bytes sent or -1.
long sendDatagram(int socket, const void* data, std::size_t length, const sockaddr_storage& address) noexcept;

// Stream transfer on a connected socket (MSG_NOSIGNAL on send): bytes moved,
// 0 at the peer's end of stream (receive), or -1.
long sendStream(int socket, const void* data, std::size_t length) noexcept;
long receiveStream(int socket, void* data, std::size_t length) noexcept;

// The socket's pending error (SO_ERROR), which the query clears: 0 for none,
// the query's own errno when it fails.
int takePendingError(int socket) noexcept;

// Readiness. Each entry names a socket and the events wanted; `ready` comes
// back with the events that hold (kSocketError for an error, hang-up or bad
// descriptor, whether or not it was asked for). A negative socket is
// skipped.
inline constexpr int kSocketReadable = 1;
inline constexpr int kSocketWritable = 2;
inline constexpr int kSocketError = 4;
struct SocketWait {
    int socket = kInvalidSocket;
    int wanted = 0;
    int ready = 0;
};
// Waits at most `timeoutMs` (negative: without limit) until an entry is
// ready. The number of ready entries, 0 on time-out or when a signal
// interrupted the wait, -1 on failure.
int waitForSockets(SocketWait* entries, std::size_t count, int timeoutMs) noexcept;

// Options.
int setNonBlocking(int socket, bool nonBlocking) noexcept;
int setReuseAddress(int socket, bool on) noexcept;
int setReceiveBufferSize(int socket, int bytes) noexcept;
int setSendBufferSize(int socket, int bytes) noexcept;
int setIpv4TypeOfService(int socket, int tos) noexcept;          // IP_TOS
int setIpv6TrafficClass(int socket, int tclass) noexcept;        // IPV6_TCLASS
int setIpv6ReceiveTrafficClass(int socket, int value) noexcept;  // IPV6_RECVTCLASS
int setSocketPriority(int socket, int priority) noexcept;        // SO_PRIORITY, 0..6 unprivileged
int setIpv4Ttl(int socket, int ttl) noexcept;                    // IP_TTL
int setIpv4MulticastTtl(int socket, int ttl) noexcept;           // IP_MULTICAST_TTL
int setIpv6UnicastHops(int socket, int hops) noexcept;           // IPV6_UNICAST_HOPS
int setIpv6MulticastHops(int socket, int hops) noexcept;         // IPV6_MULTICAST_HOPS
int setBroadcast(int socket, bool on) noexcept;                  // SO_BROADCAST
int setTcpNoDelay(int socket, bool on) noexcept;                 // TCP_NODELAY
// Outgoing multicast interface: IP_MULTICAST_IF by the interface's 4 address
// bytes, IPV6_MULTICAST_IF by its index.
int setIpv4MulticastInterface(int socket, const void* interfaceAddress) noexcept;
int setIpv6MulticastInterface(int socket, unsigned interfaceIndex) noexcept;
// IP_MULTICAST_LOOP (a one-byte value) or IPV6_MULTICAST_LOOP (an int). On
// this platform the option governs what the socket sends: with it off, no
// socket of this host receives the socket's multicast.
int setMulticastLoop(int socket, int family, bool on) noexcept;
// Group membership on one interface: IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP
// with the 4-byte group and interface addresses (the 8-byte request), or
// IPV6_JOIN_GROUP / IPV6_LEAVE_GROUP with the 16-byte group and the index.
int changeIpv4Membership(int socket, const void* group, const void* interfaceAddress, bool join) noexcept;
int changeIpv6Membership(int socket, const void* group, unsigned interfaceIndex, bool join) noexcept;
// Asks for the packet-information control data that receiveWithDestination
// reads: IP_PKTINFO on an IPv4 socket, IPV6_RECVPKTINFO on an IPv6 one.
int setReceivePacketInfo(int socket, int family, bool on) noexcept;

// Receives one datagram (recvmsg with a 1024-byte control buffer).
// `sender` (may be null) receives the sender's native address: its first 16
// (IPv4) or 28 (IPv6) bytes are written, nothing for another family.
// `destination` (may be null) receives the first IPv4 or IPv6 packet
// information found in the control data as a native address with port 0 (flow
// information and scope 0); it is left as it was when there is none.
// Returns the bytes received (0 for an empty datagram) or -1.
long receiveWithDestination(int socket, void* buffer, std::size_t length, int flags, sockaddr_storage* sender,
                            sockaddr_storage* destination) noexcept;

}  // namespace platform
