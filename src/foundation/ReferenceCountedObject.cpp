#include "foundation/ReferenceCountedObject.h"

ReferenceCountedObject::~ReferenceCountedObject() = default;

std::int32_t ReferenceCountedObject::addRef() {
    return referenceCount_.fetch_add(1, std::memory_order_relaxed);
}

void ReferenceCountedObject::release() {
    // A count of 1 seen by a holder is its own reference: nobody else can
    // take one any more, so the last release skips the locked decrement.
    // acquire/acq_rel: every holder's writes are visible to the thread that
    // destroys.
    if (referenceCount_.load(std::memory_order_acquire) == 1) {
        referenceCount_.store(0, std::memory_order_relaxed);
        destroy();
        return;
    }
    if (referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroy();
    }
}

void ReferenceCountedObject::destroy() {
    delete this;
}

std::int32_t ReferenceCountedObject::getReferenceCount() const {
    return referenceCount_.load(std::memory_order_relaxed);
}
