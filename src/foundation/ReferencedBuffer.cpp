#include "foundation/ReferencedBuffer.h"

#include "foundation/BufferPool.h"

ReferencedBuffer::ReferencedBuffer(BufferPool* pool) : pool_(pool) {}

ReferencedBuffer::~ReferencedBuffer() = default;

unsigned char* ReferencedBuffer::assign(const void* bytes, std::uint64_t n) {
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

void ReferencedBuffer::destroy() {
    if (pool_ != nullptr) {
        pool_->release(this);
    } else {
        delete this;
    }
}
