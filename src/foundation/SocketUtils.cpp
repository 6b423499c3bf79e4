/*
 * Wraps the platform layer's socket calls, mostly turning its zero-for-success results into the
 * bool or int that callers expect. The TOS and TTL setters first ask the socket for its family and
 * choose the IPv4 or IPv6 option from the answer. QoS marking maps one priority level twice, to a
 * DSCP and to a local socket priority, and applies them in that order. Nothing is remembered
 * between calls, so the family is looked up anew each time.
 */
#include "foundation/SocketUtils.h"

#include "foundation/Logger.h"
#include "platform/Sockets.h"

namespace Utils {

namespace {

constexpr const char* kQosTag = "QOS";
constexpr const char* kTtlTag = "TTL";

// Any level other than 0 and 1 takes the default branch, so a negative priority is marked like the
// highest level.
int dscpForPriority(int priority) {
    switch (priority) {
        case 0:
            return 0;
        case 1:
            return 38;
        default:
            return 46;
    }
}

// Socket priority (SO_PRIORITY) of a level: best effort, interactive bulk,
// interactive; all within what an unprivileged process may set.
int socketPriorityForLevel(int priority) {
    // Has to divide the levels exactly as dscpForPriority does, so that the two values agree: the
    // pairs are 0 with 0, 38 with 4 and 46 with 6.
    switch (priority) {
        case 0:
            return 0;
        case 1:
            return 4;
        default:
            return 6;
    }
}

}  // namespace

int socketFamily(int socket) {
    sockaddr_storage address;
    std::size_t length = 0;
    // The family is read from the socket's local address. A negative descriptor and an unreadable
    // address both give 0, which matches neither family the callers test for.
    if (socket < 0 || platform::localAddress(socket, address, length) != 0) {
        return 0;
    }
    // This is the engine's number, not the system's AF_ value: AF_INET6 is 10 on Linux, while IPv6
    // is 23 here.
    return platform::familyOf(address);
}

bool setSocketBlocking(int socket, bool blocking) {
    if (socket < 0) {
        return false;
    }
    // The platform call has the opposite sense, hence the negation: blocking true asks for
    // non-blocking false.
    return platform::setNonBlocking(socket, !blocking) == 0;
}

bool setReuseAddress(int socket, bool on) {
    return platform::setReuseAddress(socket, on) == 0;
}

bool setReceiveBufferSize(int socket, int bytes) {
    return platform::setReceiveBufferSize(socket, bytes) == 0;
}

bool setSendBufferSize(int socket, int bytes) {
    return platform::setSendBufferSize(socket, bytes) == 0;
}

int setSocketTos(int socket, int priority, void* /*qosHandle*/, std::uint32_t /*flowId*/,
                 const sockaddr_storage* /*destination*/) {
    // The DSCP fills the upper six bits of the TOS byte and leaves the two ECN bits at 0: 38 << 2
    // is 152 and 46 << 2 is 184.
    const int tos = dscpForPriority(priority) << 2;
    // Family 0 also takes the else branch, so a socket whose address cannot be read is tried with
    // the IPv6 options.
    if (socketFamily(socket) == platform::kFamilyIpv4) {
        const int rc = platform::setIpv4TypeOfService(socket, tos);
        if (rc == 0) {
            LOGD(kQosTag, "[IP_TOS] set ip tos to %d", tos);
        } else {
            LOGD(kQosTag, "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
        }
    } else {
        int rc = platform::setIpv6TrafficClass(socket, tos);
        if (rc == 0) {
            LOGD(kQosTag, "[IPV6_TCLASS] set ip tos to %d", tos);
        } else {
            LOGD(kQosTag, "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
        }
        // Runs even when the traffic class was refused; each result is logged on its own.
        rc = platform::setIpv6ReceiveTrafficClass(socket, tos);
        if (rc == 0) {
            LOGD(kQosTag, "[IPV6_RECVTCLASS] set ip tos to %d", tos);
        } else {
            LOGD(kQosTag, "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
        }
    }
    // After IP_TOS, which resets the socket priority from the TOS bits.
    const int level = socketPriorityForLevel(priority);
    // Reached from both family branches whether or not they succeeded, so a socket may get the
    // local priority without the marking.
    const int rc = platform::setSocketPriority(socket, level);
    if (rc == 0) {
        LOGD(kQosTag, "[SO_PRIORITY] set socket priority to %d", level);
    } else {
        LOGD(kQosTag, "[SO_PRIORITY] setsockopt setting socket priority to %d failed with error, rc=%d", level, rc);
    }
    return 0;
}

int setSocketTransmitPriority(int socket, int priority, void* qosHandle, std::uint32_t* flowId,
                              const sockaddr_storage* destination) {
    return setSocketTos(socket, priority, qosHandle, flowId != nullptr ? *flowId : 0, destination);
}

int setSocketTtl(int socket, int ttl) {
    // Tested before the family lookup, so a ttl of 0 gives 0 even for a negative descriptor.
    if (ttl < 1) {
        return 0;
    }
    switch (socketFamily(socket)) {
        case platform::kFamilyIpv4: {
            const int rc = platform::setIpv4Ttl(socket, ttl);
            if (rc != 0) {
                LOGW(kTtlTag, "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
                return rc;
            }
            LOGD(kTtlTag, "[IP_TTL] set socket ttl to %d", ttl);
            return 0;
        }
        case platform::kFamilyIpv6: {
            const int rc = platform::setIpv6UnicastHops(socket, ttl);
            if (rc != 0) {
                // Stream sockets skip only the log line; the caller still gets rc.
                if (!platform::isStreamSocket(socket)) {
                    LOGW(kTtlTag, "[IPV6_HOPLIMIT] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
                }
                return rc;
            }
            LOGD(kTtlTag, "[IPV6_HOPLIMIT] set socket ttl to %d", ttl);
            return 0;
        }
        default:
            // Family 0 ends here too, so an unreadable local address gives -1 without a log line.
            return -1;
    }
}

// Follows the same path as setSocketTtl with the multicast options, except that an IPv6 failure is
// logged for stream sockets as well.
int setSocketMulticastTtl(int socket, int ttl) {
    if (ttl < 1) {
        return 0;
    }
    switch (socketFamily(socket)) {
        case platform::kFamilyIpv4: {
            const int rc = platform::setIpv4MulticastTtl(socket, ttl);
            if (rc != 0) {
                LOGW(kTtlTag, "[IP_MULTICAST_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
                return rc;
            }
            LOGD(kTtlTag, "[IP_MULTICAST_TTL] set socket ttl to %d", ttl);
            return 0;
        }
        case platform::kFamilyIpv6: {
            const int rc = platform::setIpv6MulticastHops(socket, ttl);
            if (rc != 0) {
                LOGW(kTtlTag, "[IPV6_MULTICAST_HOPS] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
                return rc;
            }
            LOGD(kTtlTag, "[IPV6_MULTICAST_HOPS] set socket ttl to %d", ttl);
            return 0;
        }
        default:
            return -1;
    }
}

bool setReceivePacketInfo(int socket, bool on) {
    return platform::setReceivePacketInfo(socket, socketFamily(socket), on) == 0;
}

int recvWithDestination(int socket, void* buffer, std::size_t length, int flags, sockaddr_storage* sender,
                        sockaddr_storage* destination) {
    // Narrowing to int keeps -1 intact, and a UDP datagram of at most 65535 bytes fits easily.
    return static_cast<int>(platform::receiveWithDestination(socket, buffer, length, flags, sender, destination));
}

int lastSocketError() {
    // Read it right after the failed call, since a later system call on the same thread may
    // overwrite errno.
    return platform::lastSocketError();
}

}  // namespace Utils
