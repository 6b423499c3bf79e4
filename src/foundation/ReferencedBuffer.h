// ReferencedBuffer: a reference-counted byte buffer handed out by a
// BufferPool; the release that drops the last reference gives it back.
//
// data() holds the payload: users read and write its bytes and length
// directly. peerAddress() is a second byte area that the pool empties at every
// hand-out; datagram transports keep the sender's socket address there.
// The buffer's contents are not synchronised: one holder at a time writes.
#pragma once

#include <cstdint>

#include "foundation/ReferenceCountedObject.h"
#include "foundation/SmartBuffer.h"

class BufferPool;

class ReferencedBuffer final : public ReferenceCountedObject {
public:
    // `pool` receives the buffer back on its last release; without a pool the
    // buffer deletes itself.
    explicit ReferencedBuffer(BufferPool* pool);
    ~ReferencedBuffer() override;

    // Replaces the payload and returns its bytes; kind() becomes 0.
    //   bytes and n > 0: a copy of the n bytes (the array grows when too
    //                    small; a large enough one is reused);
    //   bytes and n = 0: empty, the array kept;
    //   no bytes, n > 0: n bytes of unspecified contents (room for receiving);
    //   no bytes, n = 0: the array freed.
    // A fixed payload is left as it is (kind too). `bytes` may lie in the
    // payload itself. Throws std::bad_alloc or std::length_error when the
    // array cannot be made.
    unsigned char* assign(const void* bytes, std::uint64_t n) {
        if (data_.isFixed()) {
            return data_.data();
        }
        if (bytes == nullptr && n > 0) {
            data_.allocate(n);
            data_.setLength(n);
        } else {
            data_.assign(static_cast<const unsigned char*>(bytes), n);
        }
        kind_ = 0;
        return data_.data();
    }

    SmartBuffer<unsigned char>& data() { return data_; }
    const SmartBuffer<unsigned char>& data() const { return data_; }
    SmartBuffer<unsigned char>& peerAddress() { return peerAddress_; }
    const SmartBuffer<unsigned char>& peerAddress() const { return peerAddress_; }

    // A mark for special buffers (the relay link marks the WebSocket control
    // replies it queues with 3); 0 after every assign.
    std::uint32_t kind() const { return kind_; }
    void setKind(std::uint32_t kind) { kind_ = kind; }

    BufferPool* pool() const { return pool_; }

    // Returns the buffer to its pool, or deletes it when it has none.
    void destroy() override;

private:
    friend class BufferPool;  // hands buffers out with their first reference

    BufferPool* const pool_;
    std::uint32_t kind_ = 0;
    SmartBuffer<unsigned char> data_;
    SmartBuffer<unsigned char> peerAddress_;
};
