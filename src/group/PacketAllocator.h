// PacketAllocator: the IPooledPacket::IAllocator over one pool of RtpPacket
// and one of BlobPacket, plus the decode scratch area that every RtpPacket it
// hands out decodes into. The engine owns one; any thread may allocate.
//
// Decoding into the shared scratch area is safe only because every decode
// runs on the engine's main executor.
//
// Every packet handed out must be released before the allocator is
// destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/ThreadsafeObjectPool.h"
#include "group/BlobPacket.h"
#include "group/IPooledPacket.h"
#include "group/RtpPacket.h"

class PacketAllocator final : public IPooledPacket::IAllocator {
public:
    PacketAllocator();
    ~PacketAllocator() override;

    PacketAllocator(const PacketAllocator&) = delete;
    PacketAllocator& operator=(const PacketAllocator&) = delete;

    // kRtp: allocateRtp(); kBlob: allocateBlob(); other kinds: null.
    IPooledPacket* allocate(std::int32_t kind) override;

    // A reset packet from its pool, or null when the pool refuses or memory
    // runs out.
    RtpPacket* allocateRtp();
    BlobPacket* allocateBlob();

    // The pools, for their limits and statistics.
    ThreadsafeObjectPool<RtpPacket>& rtpPool() { return rtpPool_; }
    ThreadsafeObjectPool<BlobPacket>& blobPool() { return blobPool_; }

private:
    std::unique_ptr<std::int16_t[]> decodeScratch_;
    ThreadsafeObjectPool<RtpPacket> rtpPool_;
    ThreadsafeObjectPool<BlobPacket> blobPool_;
};
