/*
 * Wraps the Linux socket calls so that callers work with engine family numbers while the kernel
 * sees native ones. The address helpers read the family stored in the address and derive the
 * structure type and length from it, so an address must be filled before it is passed to bind,
 * connect or send. Nothing is kept between calls except errno, which carries the reason for a
 * failure. To learn a datagram's destination, packet information has to be switched on before the
 * receive call.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

int setIntOption(int socket, int level, int name, int value) noexcept {
    return ::setsockopt(socket, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

// The length follows from ss_family, not from the caller. An address of another family yields 0,
// which is then what the kernel is given.
socklen_t nativeLength(const sockaddr_storage& address) noexcept {
    return static_cast<socklen_t>(socketAddressLength(familyOf(address)));
}

}  // namespace

// Engine 23 becomes AF_INET6, which is 10 on Linux, so the two numberings must not be mixed.
int toNativeFamily(int family) noexcept {
    switch (family) {
        case kFamilyIpv4:
            return AF_INET;
        case kFamilyIpv6:
            return AF_INET6;
        default:
            return AF_UNSPEC;
    }
}

// A zeroed address holds AF_UNSPEC and therefore also maps to 0.
int fromNativeFamily(int nativeFamily) noexcept {
    switch (nativeFamily) {
        case AF_INET:
            return kFamilyIpv4;
        case AF_INET6:
            return kFamilyIpv6;
        default:
            return 0;
    }
}

// Serves both as the length given to the kernel and as a copy size, so 0 for an unknown family
// means that nothing is copied.
std::size_t socketAddressLength(int family) noexcept {
    switch (family) {
        case kFamilyIpv4:
            return sizeof(sockaddr_in);
        case kFamilyIpv6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

int familyOf(const sockaddr_storage& address) noexcept {
    return fromNativeFamily(address.ss_family);
}

// Read it right after the failing call, since a later library call may overwrite errno.
int lastSocketError() noexcept {
    return errno;
}

// POSIX lets the two codes differ, although they are equal on Linux.
bool isWouldBlock(int error) noexcept {
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool isInterrupted(int error) noexcept {
    return error == EINTR;
}

// Only a result of 1 counts: inet_pton gives 0 for malformed text and -1 for an unsupported
// family.
bool parseNumericAddress(int family, const char* text, void* bytes) noexcept {
    const int native = toNativeFamily(family);
    if (text == nullptr || native == AF_UNSPEC) {
        return false;
    }
    // inet_pton takes only the strict dotted-quad form for IPv4 (no "1.2",
    // no octal), so what parses here is exactly a numeric address.
    return ::inet_pton(native, text, bytes) == 1;
}

std::size_t makeAddress(int family, const void* bytes, std::uint16_t port, sockaddr_storage& out) noexcept {
    // Clearing first sets the IPv6 flow information and scope to 0. It also means that an
    // unsupported family leaves an address for which familyOf returns 0.
    std::memset(&out, 0, sizeof(out));
    if (family == kFamilyIpv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = static_cast<sa_family_t>(toNativeFamily(family));
        // Stored in network order: port 80 becomes the bytes 00 50.
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, bytes, sizeof(in->sin_addr));
        return sizeof(sockaddr_in);
    }
    if (family == kFamilyIpv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = static_cast<sa_family_t>(toNativeFamily(family));
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, bytes, sizeof(in6->sin6_addr));
        return sizeof(sockaddr_in6);
    }
    return 0;
}

// When the result is 0, the output bytes are left untouched, so check the family before using
// them.
int addressBytes(const sockaddr_storage& address, void* bytes) noexcept {
    const int family = familyOf(address);
    if (family == kFamilyIpv4) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
    } else if (family == kFamilyIpv6) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
    }
    return family;
}

// The port is not converted back, unlike the host-order port makeAddress takes. On a little-endian
// machine port 80 reads as 0x5000, or 20480, until ntohs is applied.
std::uint16_t portOf(const sockaddr_storage& address) noexcept {
    switch (familyOf(address)) {
        case kFamilyIpv4:
            return reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
        case kFamilyIpv6:
            return reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
        default:
            return 0;
    }
}

bool addressText(const sockaddr_storage& address, char* buffer, std::size_t size) noexcept {
    const void* bytes = nullptr;
    switch (familyOf(address)) {
        case kFamilyIpv4:
            bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
            break;
        case kFamilyIpv6:
            bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
            break;
        default:
            return false;
    }
    // inet_ntop fails when the text and its terminator do not fit; INET6_ADDRSTRLEN (46) bytes are
    // enough for both families.
    return ::inet_ntop(address.ss_family, bytes, buffer, static_cast<socklen_t>(size)) != nullptr;
}

// Setting close-on-exec in the creating call leaves no moment in which another thread's fork and
// exec could inherit the descriptor.
int createDatagramSocket(int family) noexcept {
    return ::socket(toNativeFamily(family), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

int createStreamSocket(int family) noexcept {
    return ::socket(toNativeFamily(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

// Do not retry after EINTR: Linux has already released the descriptor, and its number may by then
// belong to another socket.
int closeSocket(int socket) noexcept {
    return ::close(socket) == 0 ? 0 : -1;
}

// Ends the traffic but keeps the descriptor, so closeSocket is still needed.
int shutdownSocket(int socket) noexcept {
    return ::shutdown(socket, SHUT_RDWR) == 0 ? 0 : -1;
}

int bindSocket(int socket, const sockaddr_storage& address) noexcept {
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), nativeLength(address)) == 0 ? 0 : -1;
}

// On a non-blocking socket, -1 with EINPROGRESS means the attempt is under way. Wait for
// writability with waitForSockets, then get the outcome from takePendingError.
int connectSocket(int socket, const sockaddr_storage& address) noexcept {
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), nativeLength(address)) == 0 ? 0 : -1;
}

int localAddress(int socket, sockaddr_storage& out, std::size_t& length) noexcept {
    // In and out value: the room available before the call, the address's real length after it.
    // The caller's length changes only on success.
    socklen_t n = sizeof(out);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&out), &n) != 0) {
        return -1;
    }
    length = n;
    return 0;
}

int peerAddress(int socket, sockaddr_storage& out, std::size_t& length) noexcept {
    socklen_t n = sizeof(out);
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&out), &n) != 0) {
        return -1;
    }
    length = n;
    return 0;
}

// A failed query also gives false, so false alone does not prove a datagram socket.
bool isStreamSocket(int socket) noexcept {
    int type = 0;
    socklen_t n = sizeof(type);
    return ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_STREAM;
}

long sendDatagram(int socket, const void* data, std::size_t length, const sockaddr_storage& address) noexcept {
    return ::sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    nativeLength(address));
}

// Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
// default end the process; with it the call fails with EPIPE. Fewer bytes than asked may be sent,
// so the caller must continue from the returned count.
long sendStream(int socket, const void* data, std::size_t length) noexcept {
    return ::send(socket, data, length, MSG_NOSIGNAL);
}

long receiveStream(int socket, void* data, std::size_t length) noexcept {
    return ::recv(socket, data, length, 0);
}

// After a non-blocking connect has finished, 0 means connected and a code such as ECONNREFUSED
// tells why it failed. Keep the result, since a second query no longer returns it.
int takePendingError(int socket) noexcept {
    int error = 0;
    socklen_t n = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &n) != 0) {
        return errno;
    }
    return error;
}

// Copies the entries into a fixed poll array and maps the results back by index. More than 8
// entries are refused with EINVAL, leaving the ready fields as they were.
int waitForSockets(SocketWait* entries, std::size_t count, int timeoutMs) noexcept {
    constexpr std::size_t kMaxEntries = 8;
    if (count > kMaxEntries) {
        errno = EINVAL;
        return -1;
    }
    pollfd fds[kMaxEntries];
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].socket;  // poll skips negative descriptors
        fds[i].events = static_cast<short>(((entries[i].wanted & kSocketReadable) != 0 ? POLLIN : 0) |
                                           ((entries[i].wanted & kSocketWritable) != 0 ? POLLOUT : 0));
        fds[i].revents = 0;
        // Cleared before the wait, so an interrupted or failed poll leaves no stale readiness
        // behind.
        entries[i].ready = 0;
    }
    const int rc = ::poll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) {
        // An interruption looks like a time-out but may come early: a 500 ms wait can end after 20
        // ms. A caller with a deadline must work out the remaining time itself.
        return errno == EINTR ? 0 : -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        // Bits can combine: POLLIN with POLLHUP gives 1 | 4 = 5, meaning data may remain to be
        // read although the peer hung up. Such an entry counts once in the returned number.
        entries[i].ready = ((r & POLLIN) != 0 ? kSocketReadable : 0) | ((r & POLLOUT) != 0 ? kSocketWritable : 0) |
                           ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? kSocketError : 0);
    }
    return rc;
}

int setNonBlocking(int socket, bool nonBlocking) noexcept {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    // Changes one bit and keeps the other status flags. These belong to the open file description,
    // so duplicates of the descriptor change mode too.
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags) {
        return 0;
    }
    return ::fcntl(socket, F_SETFL, wanted) == 0 ? 0 : -1;
}

// Has to be set before bindSocket to influence that bind.
int setReuseAddress(int socket, bool on) noexcept {
    return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

// Linux caps the request at a system limit and doubles it for bookkeeping, so success does not
// mean exactly this size is in force.
int setReceiveBufferSize(int socket, int bytes) noexcept {
    return setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int setSendBufferSize(int socket, int bytes) noexcept {
    return setIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

// Takes the whole byte, with DSCP in the upper six bits: DSCP 46 is passed as 46 << 2 = 184.
int setIpv4TypeOfService(int socket, int tos) noexcept {
    return setIntOption(socket, IPPROTO_IP, IP_TOS, tos);
}

int setIpv6TrafficClass(int socket, int tclass) noexcept {
    return setIntOption(socket, IPPROTO_IPV6, IPV6_TCLASS, tclass);
}

// The class arrives as a control message of its own, which receiveWithDestination steps over while
// looking for packet information.
int setIpv6ReceiveTrafficClass(int socket, int value) noexcept {
    return setIntOption(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, value);
}

// On Linux, setting IP_TOS also changes the socket's priority, so call this after
// setIpv4TypeOfService when both matter.
int setSocketPriority(int socket, int priority) noexcept {
    return setIntOption(socket, SOL_SOCKET, SO_PRIORITY, priority);
}

int setIpv4Ttl(int socket, int ttl) noexcept {
    return setIntOption(socket, IPPROTO_IP, IP_TTL, ttl);
}

// Separate from the unicast TTL; the system default of 1 keeps multicast on the local network.
int setIpv4MulticastTtl(int socket, int ttl) noexcept {
    return setIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

int setIpv6UnicastHops(int socket, int hops) noexcept {
    return setIntOption(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops);
}

int setIpv6MulticastHops(int socket, int hops) noexcept {
    return setIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

// Without this option, sending to a broadcast address fails with EACCES.
int setBroadcast(int socket, bool on) noexcept {
    return setIntOption(socket, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

// Turning it on disables Nagle's algorithm, so small writes are not held back to be merged.
int setTcpNoDelay(int socket, bool on) noexcept {
    return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int setIpv4MulticastInterface(int socket, const void* interfaceAddress) noexcept {
    in_addr address;
    // Copied rather than cast, so the caller's bytes need no particular alignment. They are in
    // network order.
    std::memcpy(&address, interfaceAddress, sizeof(address));
    return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) == 0 ? 0 : -1;
}

// Affects sending only; the interface for receiving a group is chosen in changeIpv6Membership.
int setIpv6MulticastInterface(int socket, unsigned interfaceIndex) noexcept {
    return setIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interfaceIndex));
}

int setMulticastLoop(int socket, int family, bool on) noexcept {
    if (family == kFamilyIpv4) {
        const unsigned char value = on ? 1 : 0;
        return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value)) == 0 ? 0 : -1;
    }
    if (family == kFamilyIpv6) {
        return setIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
    }
    // No system call has run here, so errno is set by hand to keep lastSocketError meaningful.
    errno = EAFNOSUPPORT;
    return -1;
}

// Leaving should name the same group and interface as the join. Closing the socket drops its
// memberships as well.
int changeIpv4Membership(int socket, const void* group, const void* interfaceAddress, bool join) noexcept {
    ip_mreq request{};
    std::memcpy(&request.imr_multiaddr, group, sizeof(request.imr_multiaddr));
    std::memcpy(&request.imr_interface, interfaceAddress, sizeof(request.imr_interface));
    return ::setsockopt(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof(request)) ==
                   0
               ? 0
               : -1;
}

int changeIpv6Membership(int socket, const void* group, unsigned interfaceIndex, bool join) noexcept {
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group, sizeof(request.ipv6mr_multiaddr));
    // Index 0 leaves the choice of interface to the system.
    request.ipv6mr_interface = interfaceIndex;
    return ::setsockopt(socket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof(request)) == 0
               ? 0
               : -1;
}

int setReceivePacketInfo(int socket, int family, bool on) noexcept {
    if (family == kFamilyIpv4) {
        return setIntOption(socket, IPPROTO_IP, IP_PKTINFO, on ? 1 : 0);
    }
    if (family == kFamilyIpv6) {
        // IPv6 uses one name to request the data and another, IPV6_PKTINFO, for the message that
        // arrives; IPv4 uses IP_PKTINFO for both.
        return setIntOption(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, on ? 1 : 0);
    }
    errno = EAFNOSUPPORT;
    return -1;
}

// One recvmsg call fetches payload, sender and control data together, so all three belong to the
// same datagram. The buffer must hold the largest datagram expected, because the excess of a
// longer one is discarded.
long receiveWithDestination(int socket, void* buffer, std::size_t length, int flags, sockaddr_storage* sender,
                            sockaddr_storage* destination) noexcept {
    sockaddr_storage from;
    // Aligned for cmsghdr; the kernel fills at most controllen bytes.
    alignas(cmsghdr) unsigned char control[1024];
    iovec iov{buffer, length};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    const ssize_t received = ::recvmsg(socket, &msg, flags);
    if (received < 0) {
        return -1;
    }

    // A name length of 0 means the kernel supplied no sender, and the local address was not filled
    // in.
    if (sender != nullptr && msg.msg_namelen > 0) {
        std::memcpy(sender, &from, socketAddressLength(familyOf(from)));
    }

    if (destination != nullptr) {
        // CMSG_NXTHDR steps by the aligned length and stops before a header
        // that would pass the end of the control data the kernel wrote.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            // Message types are unique only within their level, so both are compared. The length
            // check ensures a whole structure is present before it is copied.
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                // This is the destination from the packet's header, so for multicast it is the
                // group, not the address of the receiving interface.
                makeAddress(kFamilyIpv4, &info.ipi_addr, 0, *destination);
                break;
            }
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                makeAddress(kFamilyIpv6, &info.ipi6_addr, 0, *destination);
                break;
            }
        }
    }
    return static_cast<long>(received);
}

}  // namespace platform
