// Ports for tests that need a fixed one on loopback, and a socket bound to
// one.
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

}  // namespace testsupport
