/*
 * Sends a buffer whose last reference is gone back to its pool, or deletes it.
 */
#include "foundation/ReferencedBuffer.h"

#include "foundation/BufferPool.h"

ReferencedBuffer::ReferencedBuffer(BufferPool* pool) : pool_(pool) {}

ReferencedBuffer::~ReferencedBuffer() = default;

void ReferencedBuffer::destroy() {
    if (pool_ != nullptr) {
        pool_->release(this);
    } else {
        delete this;
    }
}
