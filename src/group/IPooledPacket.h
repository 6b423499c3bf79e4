// IPooledPacket: a datagram that lives in a pool (RtpPacket, BlobPacket).
//
// Whoever holds a packet pointer owns that one use of it and ends it with
// release(), which hands the packet back to its pool. A packet belongs to one
// thread at a time and is not locked.
#pragma once

#include <cstdint>

#include "foundation/IPooledObject.h"
#include "foundation/SmartBuffer.h"
#include "group/IBuffer.h"

namespace Crypto {
class Transformer;
}

class IPooledPacket : public IBuffer, public IPooledObject {
public:
    // The packet kinds an allocator hands out.
    enum Kind : std::int32_t { kRtp = 0, kBlob = 1 };

    // Hands out pooled packets; the engine owns the one the groups use.
    class IAllocator {
    public:
        virtual ~IAllocator() = default;
        // A packet of `kind` (an RtpPacket for kRtp, a BlobPacket for kBlob),
        // or null when its pool refuses (active limit reached) or the kind is
        // unknown. Every caller treats null as "cannot allocate".
        virtual IPooledPacket* allocate(std::int32_t kind) = 0;
    };

    // Runs `transformer` (an encryptor or a decryptor) over the wire bytes
    // and replaces them with its output, using `scratch` as the output area.
    // False, with the wire bytes unchanged, when the transformer is null,
    // yields nothing, or the wire bytes cannot be replaced (a fixed buffer).
    virtual bool transform(Crypto::Transformer* transformer, SmartBuffer<std::uint8_t>& scratch) = 0;

    // Bytes the packet holds, for the pool's idle-bytes limit.
    virtual std::uint64_t footprint() const = 0;
    std::uint64_t pooledSize() const override { return footprint(); }

protected:
    IPooledPacket() = default;

    // Shared by both packet kinds: the transform of `wire` through `scratch`.
    static bool transformWire(Crypto::Transformer* transformer, SmartBuffer<std::uint8_t>& wire,
                              SmartBuffer<std::uint8_t>& scratch);
};
