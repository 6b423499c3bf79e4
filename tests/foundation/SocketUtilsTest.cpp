/*
 * Exercises SocketHandle and the socket functions of Utils on real kernel sockets: a call goes
 * through the code under test, and its effect is read back with plain system calls such as
 * getsockopt, fcntl or getsockname. The helpers bind to port 0, so the kernel picks a free port,
 * and then ask which one it was. Tests that inspect log lines create a RecordingLogger before the
 * calls that should log. Reception tests that expect data send it over loopback first, so a
 * blocking receive finds a datagram waiting.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/NetworkNamespace.h"
#include "RecordingLogger.h"
#include "foundation/SocketHandle.h"
#include "foundation/SocketUtils.h"

namespace {

// A UDP socket of the native family, closed at the end of the scope.
class UdpSocket {
public:
    explicit UdpSocket(int nativeFamily) : fd_(::socket(nativeFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket() {
        // 0 is a valid descriptor, so only a negative value, left by a failed socket(), means
        // there is nothing to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Lends the descriptor: callers must not close it, because the destructor does.
    int fd() const { return fd_; }

private:
    int fd_;
};

// Takes the port in host byte order. The zeroed storage matters: it clears the padding in
// sin_zero, so expectDestination can compare whole structures with memcmp.
sockaddr_storage ipv4(const char* text, std::uint16_t port) {
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in->sin_addr);
    return s;
}

// As in ipv4(), zeroing counts: flow information and scope id stay 0 and take part in the memcmp
// comparisons.
sockaddr_storage ipv6(const char* text, std::uint16_t port) {
    sockaddr_storage s{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in6->sin6_addr);
    return s;
}

// Anything but AF_INET is taken for IPv6, so the address must come from one of the two families.
socklen_t lengthOf(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A failed ASSERT_EQ returns from this helper only; the calling test is marked as failed but runs
// on.
void bindTo(int fd, const sockaddr_storage& address) {
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)), 0) << std::strerror(errno);
}

sockaddr_storage boundAddress(int fd) {
    sockaddr_storage s{};
    // In and out: the capacity on entry, the length of the address on return.
    socklen_t n = sizeof(s);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n);
    return s;
}

// The bound port in network byte order.
std::uint16_t boundPort(int fd) {
    // Callers that build a new address from this port must pass it through ntohs, because ipv4()
    // and ipv6() apply htons themselves.
    const sockaddr_storage s = boundAddress(fd);
    return s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&s)->sin_port
                                  : reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port;
}

// Uses EXPECT_EQ since the ASSERT macros need a void function; after a failed read the caller gets
// the initial -1.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t n = sizeof(value);
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &n), 0) << std::strerror(errno);
    return value;
}

// Tells only whether the number is in use. Ask right after the close, before another open can be
// given the same number.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// --- SocketHandle ---

TEST(SocketHandleTest, NewHolderHasNoSocket) {
    SocketHandle handle;
    EXPECT_EQ(handle.get(), -1);
    EXPECT_FALSE(handle.isValid());
    EXPECT_FALSE(handle.isBorrowed());
    EXPECT_EQ(handle.localPort(), 0);
    // Closing without a socket must do nothing and leave the handle empty.
    handle.close();
    handle.shutdownAndClose();
    EXPECT_EQ(handle.get(), -1);
}

TEST(SocketHandleTest, ClosesWhatItOwnsOnceAndOnDestruction) {
    const int first = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Opened while the first is still open, so the two numbers differ and each can be checked by
    // itself.
    const int second = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    {
        SocketHandle handle(first);
        // The handle has not been asked for its port yet, so binding through the raw descriptor is
        // still seen by it.
        bindTo(first, ipv4("127.0.0.1", 0));
        EXPECT_NE(handle.localPort(), 0);
        handle.close();
        EXPECT_FALSE(isOpen(first));
        EXPECT_EQ(handle.get(), -1);
        EXPECT_EQ(handle.localPort(), 0);
        handle.close();  // harmless

        // An emptied handle can take a new descriptor and owns it from here.
        handle.reset(second);
        // The move must leave -1 behind; otherwise both destructors would close the same number.
        SocketHandle moved(std::move(handle));
        EXPECT_EQ(handle.get(), -1);
        EXPECT_EQ(moved.get(), second);
    }
    EXPECT_FALSE(isOpen(second));
}

TEST(SocketHandleTest, BorrowedSocketIsNeverShutDownOrClosed) {
    UdpSocket socket(AF_INET);
    bindTo(socket.fd(), ipv4("127.0.0.1", 0));
    const std::uint16_t port = boundPort(socket.fd());
    {
        // The second argument marks the descriptor as borrowed.
        SocketHandle handle(socket.fd(), true);
        EXPECT_EQ(handle.localPort(), port);
        handle.shutdownAndClose();
        handle.close();
        // Closing a borrowed handle does not even let go of it: descriptor and port stay readable.
        EXPECT_EQ(handle.get(), socket.fd());
        EXPECT_EQ(handle.localPort(), port);
    }
    // Checked after the scope, so the handle's destructor is covered too.
    EXPECT_TRUE(isOpen(socket.fd()));
}

TEST(SocketHandleTest, DescriptorZeroIsARealSocket) {
    // Keeps stdin to put it back at the end. The copy gets the lowest free number from 10 up, so
    // it stays clear of descriptor 0.
    const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(savedStdin, 0);
    UdpSocket socket(AF_INET);
    bindTo(socket.fd(), ipv4("127.0.0.1", 0));
    // dup2 closes the old descriptor 0 and makes 0 a second name for the socket.
    ASSERT_EQ(::dup2(socket.fd(), 0), 0);
    {
        SocketHandle handle(0);
        // Fails if validity is tested with "greater than 0" instead of "not negative".
        EXPECT_TRUE(handle.isValid());
        EXPECT_NE(handle.localPort(), 0);
        handle.close();
        // Only the duplicate is gone; the socket itself lives on through socket.fd().
        EXPECT_FALSE(isOpen(0));
    }
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
}

TEST(SocketHandleTest, LocalPortIsNotCachedBeforeBinding) {
    SocketHandle handle(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // An unbound socket has port 0. The handle must not remember that answer, or the last check of
    // this test would read 0 instead of the bound port.
    EXPECT_EQ(handle.localPort(), 0);
    bindTo(handle.get(), ipv6("::1", 0));
    const std::uint16_t port = boundPort(handle.get());
    EXPECT_NE(port, 0);
    EXPECT_EQ(handle.localPort(), port);
}

// --- options ---

TEST(SocketUtilsTest, SocketFamilyFromTheLocalAddress) {
    UdpSocket v4(AF_INET), v6(AF_INET6);
    const int unixSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The results are the function's own codes, not the native constants: on Linux AF_INET is 2 as
    // well, but AF_INET6 is 10 while 23 is expected here. Any other family, or a bad descriptor,
    // gives 0.
    EXPECT_EQ(Utils::socketFamily(v4.fd()), 2);
    EXPECT_EQ(Utils::socketFamily(v6.fd()), 23);
    EXPECT_EQ(Utils::socketFamily(unixSocket), 0);
    EXPECT_EQ(Utils::socketFamily(-1), 0);
    ::close(unixSocket);
}

TEST(SocketUtilsTest, BlockingModeReuseAndBuffers) {
    UdpSocket socket(AF_INET);
    EXPECT_FALSE(Utils::setSocketBlocking(-1, false));
    ASSERT_TRUE(Utils::setSocketBlocking(socket.fd(), false));
    // O_NONBLOCK is a status flag, so it is read with F_GETFL; F_GETFD, used by isOpen, returns
    // the descriptor flags.
    EXPECT_NE(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(Utils::setSocketBlocking(socket.fd(), true));
    EXPECT_EQ(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0);

    ASSERT_TRUE(Utils::setReuseAddress(socket.fd(), true));
    EXPECT_EQ(intOption(socket.fd(), SOL_SOCKET, SO_REUSEADDR), 1);
    ASSERT_TRUE(Utils::setReuseAddress(socket.fd(), false));
    EXPECT_EQ(intOption(socket.fd(), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_FALSE(Utils::setReuseAddress(-1, true));

    ASSERT_TRUE(Utils::setReceiveBufferSize(socket.fd(), 200000));
    ASSERT_TRUE(Utils::setSendBufferSize(socket.fd(), 100000));
    // At least, not equal: Linux doubles the requested size for its own bookkeeping and reports
    // the doubled value, so 200000 reads back as 400000 where the system limit allows it.
    EXPECT_GE(intOption(socket.fd(), SOL_SOCKET, SO_RCVBUF), 200000);
    EXPECT_GE(intOption(socket.fd(), SOL_SOCKET, SO_SNDBUF), 100000);
}

TEST(SocketUtilsTest, QosMarkingByPriorityLevel) {
    struct Case {
        int priority;
        int tos;
        int socketPriority;
    };
    // The upper six bits of the TOS byte hold the DSCP: 152 is 38 << 2 and 184 is 46 << 2. Levels
    // 7 and -1 show that values outside 0 to 2 get the marking of level 2.
    const Case cases[] = {{0, 0, 0}, {1, 152, 4}, {2, 184, 6}, {7, 184, 6}, {-1, 184, 6}};
    for (const Case& c : cases) {
        // A new logger for each case: 184 occurs in three of them, and a line from an earlier case
        // would satisfy a later check.
        testsupport::RecordingLogger log;
        UdpSocket v4(AF_INET), v6(AF_INET6);
        EXPECT_EQ(Utils::setSocketTos(v4.fd(), c.priority, nullptr, 0, nullptr), 0);
        EXPECT_EQ(Utils::setSocketTos(v6.fd(), c.priority, nullptr, 0, nullptr), 0);
        EXPECT_EQ(intOption(v4.fd(), IPPROTO_IP, IP_TOS), c.tos) << "priority " << c.priority;
        EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_TCLASS), c.tos) << "priority " << c.priority;
        // An on/off option: it is handed the TOS value, as its log line shows, but 152 or 184
        // reads back as 1.
        EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_RECVTCLASS), c.tos != 0 ? 1 : 0);
        // Linux derives a new socket priority when IP_TOS changes, so the 6 beside 184 holds only
        // if SO_PRIORITY is set after IP_TOS.
        EXPECT_EQ(intOption(v4.fd(), SOL_SOCKET, SO_PRIORITY), c.socketPriority) << "priority " << c.priority;
        EXPECT_EQ(intOption(v6.fd(), SOL_SOCKET, SO_PRIORITY), c.socketPriority) << "priority " << c.priority;
        const std::string tos = std::to_string(c.tos);
        EXPECT_TRUE(log.has(ILogger::kDebug, "QOS", "[IP_TOS] set ip tos to " + tos));
        EXPECT_TRUE(log.has(ILogger::kDebug, "QOS", "[IPV6_TCLASS] set ip tos to " + tos));
        EXPECT_TRUE(log.has(ILogger::kDebug, "QOS", "[IPV6_RECVTCLASS] set ip tos to " + tos));
    }
}

TEST(SocketUtilsTest, QosFailuresAreLoggedNotReturned) {
    testsupport::RecordingLogger log;
    std::uint32_t flowId = 77;
    // No socket: the family reads as 0, so the IPv6 options are tried.
    EXPECT_EQ(Utils::setSocketTransmitPriority(-1, 2, nullptr, &flowId, nullptr), 0);
    // The preset 77 would reveal a write to the flow id on the failing path.
    EXPECT_EQ(flowId, 77u);
    // Level 2 stands for TOS 184. The failure shows up only here, at debug level, since the call
    // returned 0.
    EXPECT_TRUE(
        log.has(ILogger::kDebug, "QOS", "[IPV6_TCLASS] setsockopt setting ip tos to 184 failed with error, rc=-1"));
    EXPECT_TRUE(
        log.has(ILogger::kDebug, "QOS", "[IPV6_RECVTCLASS] setsockopt setting ip tos to 184 failed with error, rc=-1"));
}

TEST(SocketUtilsTest, TtlAndHopLimits) {
    testsupport::RecordingLogger log;
    UdpSocket v4(AF_INET), v6(AF_INET6);

    EXPECT_EQ(Utils::setSocketTtl(v4.fd(), 5), 0);
    EXPECT_EQ(intOption(v4.fd(), IPPROTO_IP, IP_TTL), 5);
    EXPECT_TRUE(log.has(ILogger::kDebug, "TTL", "[IP_TTL] set socket ttl to 5"));
    EXPECT_EQ(Utils::setSocketTtl(v6.fd(), 7), 0);
    // The log line says IPV6_HOPLIMIT, but the option that changes is IPV6_UNICAST_HOPS.
    EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS), 7);
    EXPECT_TRUE(log.has(ILogger::kDebug, "TTL", "[IPV6_HOPLIMIT] set socket ttl to 7"));

    EXPECT_EQ(Utils::setSocketMulticastTtl(v4.fd(), 9), 0);
    EXPECT_EQ(intOption(v4.fd(), IPPROTO_IP, IP_MULTICAST_TTL), 9);
    EXPECT_EQ(Utils::setSocketMulticastTtl(v6.fd(), 9), 0);
    EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 9);

    // Below 1: nothing set, success.
    for (int ttl : {0, -3}) {
        EXPECT_EQ(Utils::setSocketTtl(v4.fd(), ttl), 0);
        EXPECT_EQ(Utils::setSocketMulticastTtl(v4.fd(), ttl), 0);
    }
    // Still the 5 and 9 set above, so neither 0 nor -3 reached the kernel.
    EXPECT_EQ(intOption(v4.fd(), IPPROTO_IP, IP_TTL), 5);
    EXPECT_EQ(intOption(v4.fd(), IPPROTO_IP, IP_MULTICAST_TTL), 9);

    // Unlike the QoS call, a socket whose family reads as 0 is an error here; 5 itself is a valid
    // TTL.
    EXPECT_EQ(Utils::setSocketTtl(-1, 5), -1);  // no family
}

TEST(SocketUtilsTest, TtlFailuresWarnExceptOnIpv6Streams) {
    testsupport::RecordingLogger log;
    UdpSocket v4(AF_INET), v6(AF_INET6);
    const int v6Stream = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);

    // 300 is above 255, the largest value a TTL or hop limit can hold, so the kernel refuses it.
    EXPECT_EQ(Utils::setSocketTtl(v4.fd(), 300), -1);
    EXPECT_TRUE(log.has(ILogger::kWarning, "TTL", "[IP_TTL] setting socket ttl to 300 failed with error, rc=-1"));
    EXPECT_EQ(Utils::setSocketTtl(v6.fd(), 300), -1);
    EXPECT_TRUE(
        log.has(ILogger::kWarning, "TTL", "[IPV6_HOPLIMIT] setting socket ttl to 300 failed with error, rc=-1"));
    // Counting lines catches a message of any level or wording; the -1 is still returned.
    const std::size_t before = log.lines().size();
    EXPECT_EQ(Utils::setSocketTtl(v6Stream, 300), -1);
    EXPECT_EQ(log.lines().size(), before);
    ::close(v6Stream);
}

// --- reception with the destination ---

struct DestinationCase {
    // Selects ipv4() or ipv6() for both texts, which must therefore be written in this family.
    int nativeFamily;
    const char* bindAddress;
    // Also the address recvWithDestination is expected to report.
    const char* sendTo;
};

// Sends "payload" from a socket bound to `sendTo`'s loopback family to a
// receiver bound to `bindAddress`, and checks what recvWithDestination says.
void expectDestination(const DestinationCase& c) {
    const bool v4 = c.nativeFamily == AF_INET;
    UdpSocket receiver(c.nativeFamily), sender(c.nativeFamily);
    bindTo(receiver.fd(), v4 ? ipv4(c.bindAddress, 0) : ipv6(c.bindAddress, 0));
    // Bound to a fixed address so that getsockname later returns exactly what the receiver sees as
    // the sender; an unbound socket would report the any-address.
    bindTo(sender.fd(), v4 ? ipv4("127.0.0.1", 0) : ipv6("::1", 0));
    // Switched on before the send, so that the datagram already arrives with the option set.
    ASSERT_TRUE(Utils::setReceivePacketInfo(receiver.fd(), true));
    const std::uint16_t port = boundPort(receiver.fd());
    sockaddr_storage to = v4 ? ipv4(c.sendTo, ntohs(port)) : ipv6(c.sendTo, ntohs(port));
    ASSERT_EQ(::sendto(sender.fd(), "payload", 7, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), lengthOf(to)), 7);

    char buffer[64];
    sockaddr_storage from, destination;
    // The fill makes bytes that were never written visible: the comparisons below cover padding,
    // flow information and scope id as well as address and port.
    std::memset(&from, 0xAB, sizeof(from));
    std::memset(&destination, 0xAB, sizeof(destination));
    ASSERT_EQ(Utils::recvWithDestination(receiver.fd(), buffer, sizeof(buffer), 0, &from, &destination), 7);
    EXPECT_EQ(std::string(buffer, 7), "payload");

    const sockaddr_storage senderAddress = boundAddress(sender.fd());
    const std::size_t length = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(std::memcmp(&from, &senderAddress, length), 0);

    // Port 0, because packet information carries the destination address but no port.
    const sockaddr_storage expected = v4 ? ipv4(c.sendTo, 0) : ipv6(c.sendTo, 0);
    EXPECT_EQ(std::memcmp(&destination, &expected, length), 0) << "sent to " << c.sendTo;
}

TEST(RecvWithDestinationTest, ReportsSenderAndDestinationOnLoopback) {
    expectDestination({AF_INET, "127.0.0.1", "127.0.0.1"});
    expectDestination({AF_INET6, "::1", "::1"});
}

TEST(RecvWithDestinationTest, DestinationIsTheAddressTheDatagramWasSentTo) {
    // Bound to the any-address inside a namespace of its own, the receiver
    // gets datagrams for every loopback address; each reports its own.
    const std::string failure = testsupport::runInNetworkNamespace("", [] {
        expectDestination({AF_INET, "0.0.0.0", "127.0.0.7"});
        expectDestination({AF_INET, "0.0.0.0", "127.1.2.3"});
        expectDestination({AF_INET6, "::", "::1"});
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

TEST(RecvWithDestinationTest, WithoutPacketInformationTheDestinationIsLeftAlone) {
    UdpSocket receiver(AF_INET), sender(AF_INET);
    bindTo(receiver.fd(), ipv4("127.0.0.1", 0));
    sockaddr_storage to = boundAddress(receiver.fd());
    // Both datagrams are queued before the first receive, so the calls below return 1 and then 0
    // bytes.
    ASSERT_EQ(::sendto(sender.fd(), "x", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), lengthOf(to)), 1);
    ASSERT_EQ(::sendto(sender.fd(), "", 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), lengthOf(to)), 0);

    char buffer[8];
    sockaddr_storage destination;
    std::memset(&destination, 0xAB, sizeof(destination));
    // A copy of the filled storage; comparing all of it shows that not one byte was written.
    const sockaddr_storage untouched = destination;
    EXPECT_EQ(Utils::recvWithDestination(receiver.fd(), buffer, sizeof(buffer), 0, nullptr, &destination), 1);
    EXPECT_EQ(std::memcmp(&destination, &untouched, sizeof(destination)), 0);
    // An empty datagram is 0 bytes, not an error; null outputs are fine.
    EXPECT_EQ(Utils::recvWithDestination(receiver.fd(), buffer, sizeof(buffer), 0, nullptr, nullptr), 0);
}

TEST(RecvWithDestinationTest, NothingWaitingOnANonBlockingSocketIsWouldBlock) {
    UdpSocket receiver(AF_INET6);
    bindTo(receiver.fd(), ipv6("::1", 0));
    // Without this the receive below would wait forever, as nothing is sent.
    ASSERT_TRUE(Utils::setSocketBlocking(receiver.fd(), false));
    char buffer[8];
    EXPECT_EQ(Utils::recvWithDestination(receiver.fd(), buffer, sizeof(buffer), 0, nullptr, nullptr), -1);
    // Read straight after the failing call, before another system call can replace the error.
    const int error = Utils::lastSocketError();
    EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
    EXPECT_EQ(Utils::recvWithDestination(-1, buffer, sizeof(buffer), 0, nullptr, nullptr), -1);
    // A different error from the one above, so a stale value would be noticed.
    EXPECT_EQ(Utils::lastSocketError(), EBADF);
}

}  // namespace
