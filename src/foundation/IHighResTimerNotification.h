// IHighResTimerNotification: anything driven by a periodic core-timer tick
// (microphones, speakers, groups, the engine's status report, the host's
// timer callback).
//
// At every tick of a period the engine's fan-out calls, on its own thread,
// every registrant's pre-tick, then every registrant's tick, then every
// registrant's post-tick. `periodNs` is the period in nanoseconds; `value` is
// chosen by the fan-out.
//
// addRef is called when a registrant is registered and releaseRef when it is
// removed. addRef returns the count before the increment, the same signature
// as ReferenceCountedObject::addRef, so that a class deriving from both
// overrides the two with one function.
#pragma once

#include <cstdint>

class IHighResTimerNotification {
public:
    virtual ~IHighResTimerNotification() = default;

    virtual void onHighResTimerPreTick(std::uint64_t periodNs, std::uint64_t value) = 0;
    virtual void onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) = 0;
    virtual void onHighResTimerPostTick(std::uint64_t periodNs, std::uint64_t value) = 0;

    virtual std::int32_t addRef() = 0;
    virtual void releaseRef() = 0;
};
