// ReferenceCountedObject: intrusive atomic reference count, the base of
// long-lived engine objects and of pooled buffers.
//
// A new object has count 0; its creator takes the first reference with
// addRef. The release that takes the count from 1 to 0 calls destroy, which
// deletes the object unless a derived class overrides it (a pooled buffer
// goes back to its pool). addRef and release may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>

class ReferenceCountedObject {
public:
    ReferenceCountedObject() = default;
    virtual ~ReferenceCountedObject();

    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;

    // Increments the count; returns the count before the increment.
    virtual std::int32_t addRef();

    // Decrements the count and calls destroy when it was 1. On a count that
    // is already 0 or below, only lowers it. Inline, so that a call on a
    // final class reaches its destroy without indirection.
    virtual void release() {
        // A count of 1 seen by a holder is its own reference: nobody else can
        // take one any more, so the last release skips the locked decrement.
        // acquire/acq_rel: every holder's writes are visible to the thread
        // that destroys.
        if (referenceCount_.load(std::memory_order_acquire) == 1) {
            referenceCount_.store(0, std::memory_order_relaxed);
            destroy();
            return;
        }
        if (referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy();
        }
    }

    // Deletes the object. Runs on the thread of the last release.
    virtual void destroy();

    virtual std::int32_t getReferenceCount() const;

protected:
    // The first reference of an object nobody else can reach yet (count 0),
    // without a locked instruction: a pool handing out a recycled object.
    void adoptFirstReference() { referenceCount_.store(1, std::memory_order_relaxed); }

private:
    std::atomic<std::int32_t> referenceCount_{0};
};
