/*
 * Hands out pooled buffers: allocate() takes an object through IPoolBase, fills it, and adopts the
 * caller's reference only once the fill has succeeded.
 */
#include "foundation/BufferPool.h"

#include <new>
#include <stdexcept>

BufferPool::BufferPool() : IPoolBase(&BufferPool::deleteBuffer) {}

BufferPool::~BufferPool() = default;

void BufferPool::deleteBuffer(void* buffer) {
    delete static_cast<ReferencedBuffer*>(buffer);
}

void* BufferPool::makeObject() {
    return new ReferencedBuffer(this);
}

ReferencedBuffer* BufferPool::allocate(const void* data, std::uint64_t length) {
    auto* buffer = static_cast<ReferencedBuffer*>(takeObject());
    if (buffer == nullptr) {
        return nullptr;
    }
    if (!buffer->peerAddress().isFixed()) {
        buffer->peerAddress().setLength(0);
    }
    try {
        buffer->assign(data, length);
    } catch (const std::bad_alloc&) {
        // The object is already taken from the pool, so a failed fill must return it before
        // reporting null.
        release(buffer);
        return nullptr;
    } catch (const std::length_error&) {
        release(buffer);
        return nullptr;
    }
    buffer->adoptFirstReference();
    return buffer;
}
