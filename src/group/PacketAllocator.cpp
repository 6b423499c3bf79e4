/*
 * Hands out packets from two pools, chosen by kind, and turns a failed memory allocation into
 * null, so callers check one result instead of catching exceptions.
 */
#include "group/PacketAllocator.h"

#include <new>

PacketAllocator::PacketAllocator()
    : decodeScratch_(std::make_unique<std::int16_t[]>(RtpPacket::kDecodeScratchSamples)) {}

PacketAllocator::~PacketAllocator() = default;

IPooledPacket* PacketAllocator::allocate(std::int32_t kind) {
    switch (kind) {
        case IPooledPacket::kRtp:
            return allocateRtp();
        case IPooledPacket::kBlob:
            return allocateBlob();
        default:
            return nullptr;
    }
}

RtpPacket* PacketAllocator::allocateRtp() {
    RtpPacket* packet = nullptr;
    try {
        packet = rtpPool_.create();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (packet != nullptr) {
        // The packet only borrows the buffer, which stays owned here and is shared, so one decode
        // overwrites the samples of another.
        packet->setDecodeScratch(decodeScratch_.get());
    }
    return packet;
}

BlobPacket* PacketAllocator::allocateBlob() {
    try {
        return blobPool_.create();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
