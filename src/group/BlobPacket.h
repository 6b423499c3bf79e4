// BlobPacket: the opaque wire bytes of one blob, presence or raw datagram.
// Pooled: see IPooledPacket for ownership.
#pragma once

#include <cstdint>

#include "foundation/SmartBuffer.h"
#include "group/IPooledPacket.h"

class BlobPacket final : public IPooledPacket {
public:
    BlobPacket() = default;
    ~BlobPacket() override = default;

    std::uint8_t* data() override { return wire_.data(); }
    const std::uint8_t* data() const override { return wire_.data(); }
    std::uint64_t size() const override { return wire_.length(); }
    // Null bytes or n = 0 free the storage; otherwise the bytes are copied,
    // reusing the storage when it is large enough. Leaves the packet empty
    // when memory runs out.
    void assign(const std::uint8_t* bytes, std::uint64_t n) override;
    bool transform(Crypto::Transformer* transformer, SmartBuffer<std::uint8_t>& scratch) override;
    // Nothing: the next assign replaces the bytes.
    void reset() override {}
    // Wire capacity + the object itself.
    std::uint64_t footprint() const override;

private:
    SmartBuffer<std::uint8_t> wire_;
};
