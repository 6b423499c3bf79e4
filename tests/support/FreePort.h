// Ports for tests that need a fixed one on loopback, a socket bound to one,
// and a port that refuses connections.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A port of `type` (SOCK_DGRAM, SOCK_STREAM) and `family` (AF_INET,
// AF_INET6) that was free a moment ago; 0 when none could be had.
inline int freePort(int type, int family = AF_INET) {
    const int s = ::socket(family, type, 0);
    sockaddr_storage a{};
    a.ss_family = static_cast<sa_family_t>(family);
    socklen_t n = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    }
    if (s >= 0) {
        ::close(s);
    }
    return port;
}

// A UDP socket bound to 127.0.0.1 on a port the kernel picks, which goes to
// `port`; -1 (port 0) when none could be had. The caller closes it.
inline int boundLoopbackUdpSocket(int& port) {
    port = 0;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (s >= 0) {
            ::close(s);
        }
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

// A TCP port on 127.0.0.1 that refuses connections: a socket bound to it
// that does not listen holds it, so no test running beside takes it
// meanwhile. port() is 0 when none could be had.
class RefusingTcpPort {
public:
    RefusingTcpPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~RefusingTcpPort() {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    RefusingTcpPort(const RefusingTcpPort&) = delete;
    RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;

    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
