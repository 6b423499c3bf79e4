/*
 * Holds a socket descriptor that is either owned or borrowed, -1 meaning none. Owned sockets are
 * closed on reset, on close and before a move assignment; borrowed ones are left open. The local
 * port is looked up on first request and cached until the socket changes.
 */
#include "foundation/SocketHandle.h"

#include <utility>

#include "platform/Sockets.h"

SocketHandle::SocketHandle(SocketHandle&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)),
      localPort_(std::exchange(other.localPort_, 0)),
      borrowed_(std::exchange(other.borrowed_, false)) {}

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    // Without this check a self-move would close the socket it is meant to keep.
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, -1);
        localPort_ = std::exchange(other.localPort_, 0);
        borrowed_ = std::exchange(other.borrowed_, false);
    }
    return *this;
}

void SocketHandle::reset(int socket, bool borrowed) {
    close();
    socket_ = socket;
    localPort_ = 0;
    borrowed_ = borrowed;
}

void SocketHandle::close() {
    // A borrowed socket also stays held here; reset or a move replaces it.
    if (borrowed_) {
        return;
    }
    if (socket_ != -1) {
        platform::closeSocket(socket_);
    }
    socket_ = -1;
    localPort_ = 0;
}

void SocketHandle::shutdownAndClose() {
    if (borrowed_) {
        return;
    }
    if (socket_ != -1) {
        platform::shutdownSocket(socket_);
    }
    close();
}

std::uint16_t SocketHandle::localPort() {
    if (localPort_ != 0) {
        return localPort_;
    }
    // A failed lookup leaves the cache at 0, so the next call asks again.
    sockaddr_storage address;
    std::size_t length = 0;
    if (socket_ == -1 || platform::localAddress(socket_, address, length) != 0) {
        return 0;
    }
    if (length >= platform::socketAddressLength(platform::familyOf(address))) {
        localPort_ = platform::portOf(address);
    }
    return localPort_;
}
