/*
 * Counting up and reading use relaxed order, because only the drop to zero must synchronise
 * holders.
 */
#include "foundation/ReferenceCountedObject.h"

ReferenceCountedObject::~ReferenceCountedObject() = default;

std::int32_t ReferenceCountedObject::addRef() {
    return referenceCount_.fetch_add(1, std::memory_order_relaxed);
}

// Needs an object made with new.
void ReferenceCountedObject::destroy() {
    delete this;
}

std::int32_t ReferenceCountedObject::getReferenceCount() const {
    return referenceCount_.load(std::memory_order_relaxed);
}
