// Holder of one socket descriptor, its cached local port and a borrowed flag.
//
// Only -1 means "no socket": descriptor 0 is a real one. A borrowed socket
// belongs to someone else and is never shut down or closed by the holder.
// The holder closes what it owns when destroyed; it can be moved, not copied.
//
// Belongs to the one transport object that holds it, which serialises its use.
#pragma once

#include <cstdint>

class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int socket, bool borrowed = false) : socket_(socket), borrowed_(borrowed) {}
    ~SocketHandle() { close(); }
    SocketHandle(SocketHandle&& other) noexcept;
    SocketHandle& operator=(SocketHandle&& other) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int get() const { return socket_; }
    bool isValid() const { return socket_ != -1; }
    bool isBorrowed() const { return borrowed_; }

    // Takes `socket` (closing an owned previous one first).
    void reset(int socket, bool borrowed = false);

    // Unless borrowed: closes the socket when there is one, then holds none
    // and forgets the cached port. Does nothing at all when borrowed.
    void close();

    // Unless borrowed: shuts the socket down in both directions, then close().
    void shutdownAndClose();

    // The local port in network byte order, read from the socket once and
    // cached; 0 when it cannot be read (or is not assigned yet), not cached.
    std::uint16_t localPort();

private:
    int socket_ = -1;
    std::uint16_t localPort_ = 0;  // network byte order; 0 until read
    bool borrowed_ = false;
};
