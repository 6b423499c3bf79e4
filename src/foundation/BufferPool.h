// BufferPool: a thread-safe pool of ReferencedBuffer objects.
//
// Released buffers are kept for reuse (the most recently returned first) up
// to the limits of IPoolBase, which also describes how threads keep buffers
// of their own while no limit is set; a kept buffer keeps its arrays, so
// steady traffic allocates nothing. Each buffer accounts as its two arrays'
// capacities + 152 bytes.
//
// The pool must outlive every buffer it handed out, and no thread may use it
// while it is destroyed; destroying it deletes only the kept buffers.
#pragma once

#include <cstdint>

#include "foundation/IPoolBase.h"
#include "foundation/ReferencedBuffer.h"

class BufferPool : public IPoolBase {
public:
    // Accounted size of a buffer object besides its arrays.
    static constexpr std::uint64_t kBufferOverheadBytes = 152;

    BufferPool();
    ~BufferPool() override;

    // A buffer holding `length` bytes (a copy of `data` when given; see
    // ReferencedBuffer::assign) with an empty peer-address area and one
    // reference for the caller. Null when maxActive buffers are out, or when
    // the bytes cannot be allocated.
    ReferencedBuffer* allocate(const void* data, std::uint64_t length);

    // Takes back a buffer whose last reference is gone (ReferencedBuffer
    // calls it); keeps it or deletes it by the limits. Null is ignored.
    void release(ReferencedBuffer* buffer) {
        if (buffer != nullptr) {
            const std::uint64_t size = accountedSize(*buffer);
            giveObject(buffer, size, size);
        }
    }

private:
    static std::uint64_t accountedSize(const ReferencedBuffer& buffer) {
        return buffer.data().capacity() + buffer.peerAddress().capacity() + kBufferOverheadBytes;
    }
    static void deleteBuffer(void* buffer);

    void* makeObject() override;
};
