// Ports for tests that need a fixed one on loopback, a socket bound to one,
// and a port held for a server started later, or for none (it refuses
// connections meanwhile).
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// The port a socket of `type` and `family` bound to the any-address on
// `port` (0: one the kernel picks) got; 0 when it could not bind.
inline int boundPortOnce(int type, int family, int port) {
    const int s = ::socket(family, type, 0);
    sockaddr_storage a{};
    a.ss_family = static_cast<sa_family_t>(family);
    socklen_t n = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto& portField = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port;
    portField = htons(static_cast<std::uint16_t>(port));
    int bound = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        bound = ntohs(portField);
    }
    if (s >= 0) {
        ::close(s);
    }
    return bound;
}

// A port of `type` (SOCK_DGRAM, SOCK_STREAM) and `family` (AF_INET,
// AF_INET6) that was free a moment ago; 0 when none could be had. It comes
// from below the kernel's ephemeral range: a port the kernel hands out by
// itself can go to another test's socket between this check and the
// caller's bind, and tests that open sockets by the thousand make that
// likely enough to lose a group's receive port now and then.
inline int freePort(int type, int family = AF_INET) {
    int ephemeralFirst = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &ephemeralFirst) != 1) {
            ephemeralFirst = 32768;
        }
        std::fclose(range);
    }
    constexpr int kFirst = 10000;
    if (ephemeralFirst - 1 > kFirst) {
        std::random_device seed;
        std::uniform_int_distribution<int> pick(kFirst, ephemeralFirst - 1);
        for (int attempt = 0; attempt < 64; ++attempt) {
            if (const int port = boundPortOnce(type, family, pick(seed)); port != 0) {
                return port;
            }
        }
    }
    return boundPortOnce(type, family, 0);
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

// A port on 127.0.0.1 kept for a server a test starts later, or for none:
// bound with SO_REUSEADDR and never listening, so a TCP connect to it is
// refused, and no other program's socket gets it meanwhile. A TCP server that
// binds it with SO_REUSEADDR (test_relay.py, openssl s_server) listens on it
// beside the reservation; a UDP server needs it released first.
class ReservedPort {
public:
    explicit ReservedPort(int type = SOCK_STREAM) {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~ReservedPort() { release(); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
