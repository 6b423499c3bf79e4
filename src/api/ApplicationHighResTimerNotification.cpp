/*
 * Funnels the three tick events of a core timer into one internal callback, told apart by a code,
 * and forwards the reference calls to the shared counter.
 */
#include "api/ApplicationHighResTimerNotification.h"

void ApplicationHighResTimerNotification::onHighResTimerPreTick(std::uint64_t periodNs, std::uint64_t value) {
    deliver(kPreTick, periodNs, value);
}

void ApplicationHighResTimerNotification::onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) {
    deliver(kTick, periodNs, value);
}

void ApplicationHighResTimerNotification::onHighResTimerPostTick(std::uint64_t periodNs, std::uint64_t value) {
    deliver(kPostTick, periodNs, value);
}

std::int32_t ApplicationHighResTimerNotification::addRef() {
    return ReferenceCountedObject::addRef();
}

// The last release deletes the object, so the caller must not touch it afterwards.
void ApplicationHighResTimerNotification::releaseRef() {
    release();
}

void ApplicationHighResTimerNotification::deliver(std::int32_t code, std::uint64_t periodNs, std::uint64_t value) {
    // Without an internal callback the tick is dropped.
    if (internalCallback != nullptr) {
        internalCallback(code, periodNs, value);
    }
}
