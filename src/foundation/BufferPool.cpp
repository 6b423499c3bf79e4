#include "foundation/BufferPool.h"

#include <new>
#include <stdexcept>

BufferPool::~BufferPool() {
    for (const auto& [buffer, size] : free_) {
        delete buffer;
    }
}

ReferencedBuffer* BufferPool::allocate(const void* data, std::uint64_t length) {
    ReferencedBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!admitLocked()) {
            return nullptr;
        }
        if (!free_.empty()) {
            buffer = free_.back().first;
            countHitLocked(free_.back().second);
            free_.pop_back();
        } else {
            // Counted before the buffer is made, so that racing hand-outs
            // cannot pass maxActive together.
            countMissLocked();
        }
    }
    if (buffer == nullptr) {
        try {
            buffer = new ReferencedBuffer(this);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelMissLocked();
            throw;
        }
    }
    if (!buffer->peerAddress().isFixed()) {
        buffer->peerAddress().setLength(0);
    }
    try {
        buffer->assign(data, length);
    } catch (const std::bad_alloc&) {
        release(buffer);
        return nullptr;
    } catch (const std::length_error&) {
        release(buffer);
        return nullptr;
    }
    buffer->addRef();
    return buffer;
}

void BufferPool::release(ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    const std::uint64_t size = accountedSize(*buffer);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (countReleaseLocked(size)) {
            try {
                free_.emplace_back(buffer, size);
                countKeptLocked(size);
                return;
            } catch (const std::bad_alloc&) {
                // The free list cannot grow: the buffer is deleted instead.
            }
        }
    }
    delete buffer;
}

std::uint64_t BufferPool::accountedSize(const ReferencedBuffer& buffer) {
    return buffer.data().capacity() + buffer.peerAddress().capacity() + kBufferOverheadBytes;
}
