/*
 * Moves opaque bytes in and out of one reusable wire buffer, turning the exceptions of buffer and
 * transformer into an empty packet or false.
 */
#include "group/BlobPacket.h"

#include <stdexcept>

void BlobPacket::assign(const std::uint8_t* bytes, std::uint64_t n) {
    if (bytes == nullptr || n == 0) {
        wire_.deallocate();
        return;
    }
    try {
        wire_.assign(bytes, n);
    } catch (const std::exception&) {
        // Length 0 keeps size() from reporting bytes that were not copied.
        wire_.setLength(0);
    }
}

bool BlobPacket::transform(Crypto::Transformer* transformer, SmartBuffer<std::uint8_t>& scratch) {
    try {
        return transformWire(transformer, wire_, scratch);
    } catch (const std::exception&) {
        return false;
    }
}

std::uint64_t BlobPacket::footprint() const {
    return wire_.capacity() + sizeof(BlobPacket);
}
