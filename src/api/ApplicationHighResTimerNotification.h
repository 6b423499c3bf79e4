// ApplicationHighResTimerNotification: the host's timer callback as a
// registrant of the engine's core timers. Each tick event of the core timer
// reaches the internal callback with code 1 (pre-tick), 2 (tick) or 3
// (post-tick) and the two values of the event.
//
// Reference counted: the registration slot of the process globals holds one
// reference and the engine's core timer another while it is registered; the
// last release deletes the object. Ticks arrive on "engineMainQ".
#pragma once

#include <cstdint>

#include "foundation/IHighResTimerNotification.h"
#include "foundation/ReferenceCountedObject.h"

// The host's timer function (OndrixHighResTimerCallback).
using HostHighResTimerCallback = void (*)(std::int32_t code, std::uint64_t value);
// Called at every tick event with the code and the event's two values.
using HighResTimerTrampoline = void (*)(std::int32_t code, std::uint64_t periodNs, std::uint64_t value);

class ApplicationHighResTimerNotification : public IHighResTimerNotification, public ReferenceCountedObject {
public:
    enum TickCode : std::int32_t { kPreTick = 1, kTick = 2, kPostTick = 3 };

    // Interval 0 and no callbacks; count 0.
    ApplicationHighResTimerNotification() = default;

    void onHighResTimerPreTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onHighResTimerPostTick(std::uint64_t periodNs, std::uint64_t value) override;

    // One function for both bases' addRef.
    std::int32_t addRef() override;
    void releaseRef() override;

    std::uint64_t intervalNs = 0;
    HighResTimerTrampoline internalCallback = nullptr;
    HostHighResTimerCallback hostCallback = nullptr;

private:
    void deliver(std::int32_t code, std::uint64_t periodNs, std::uint64_t value);
};
