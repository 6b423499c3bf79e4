// The host timer exports: one host function per process called by the
// engine's core timers at a period the host chooses. The registration lives
// in the process globals' slot from a register until the next unregister,
// across stop, shutdown and a new initialise.
//
// Threads: the exports run on the host's thread and change the slot; the
// engine's core timer calls the trampoline on "engineMainQ", which reads it.
// One mutex of this file guards the slot between them and is never held
// while the host function runs, so that function may unregister.
#include <ondrix/ondrix.h>

#include <mutex>
#include <utility>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "api/ApplicationHighResTimerNotification.h"
#include "api/ExportChecks.h"
#include "api/GlobalVars.h"
#include "engine/Engine.h"
#include "foundation/Logger.h"
#include "foundation/ThreadOwnership.h"

namespace {

using OndrixApi::kInterfaceTag;

constexpr bool kNeedsStarted = true;
constexpr std::uint64_t kNsPerMs = 1000000;

std::mutex gSlotMutex;

// The slot's deleter: gives back the slot's reference.
void releaseSlotReference(ApplicationHighResTimerNotification* timer) {
    if (timer != nullptr) {
        timer->releaseRef();
    }
}

// One reference to a timer object, held by a queued task so that the object
// outlives it whether the task runs or is discarded.
class TimerReference {
public:
    explicit TimerReference(ApplicationHighResTimerNotification* timer) : timer_(timer) { timer_->addRef(); }
    TimerReference(TimerReference&& other) noexcept : timer_(std::exchange(other.timer_, nullptr)) {}
    TimerReference(const TimerReference&) = delete;
    TimerReference& operator=(const TimerReference&) = delete;
    TimerReference& operator=(TimerReference&&) = delete;
    ~TimerReference() { releaseSlotReference(timer_); }

    ApplicationHighResTimerNotification* get() const { return timer_; }

private:
    ApplicationHighResTimerNotification* timer_;
};

// Calls the host function of the registration the slot holds now, if any.
// Runs on "engineMainQ".
void applicationTimerTrampoline(std::int32_t code, std::uint64_t /*periodNs*/, std::uint64_t value) {
    ONDRIX_DCHECK_ON_NAMED("engineMainQ");
    HostHighResTimerCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(gSlotMutex);
        GlobalVars* globals = globalVars();
        if (globals != nullptr && globals->appHighResTimer != nullptr) {
            callback = globals->appHighResTimer->hostCallback;
        }
    }
    if (callback != nullptr) {
        callback(code, value);
    }
}

}  // namespace

extern "C" ONDRIX_API int32_t ondrixRegisterForHighResolutionTimerNative(uint32_t intervalMs,
                                                                         OndrixHighResTimerCallback callback) {
    if (const ApiResult failed = OndrixApi::checkExport("ondrixRegisterForHighResolutionTimerNative", kNeedsStarted);
        failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixRegisterForHighResolutionTimerNative(%u)", intervalMs);
    if (intervalMs == 0 || callback == nullptr) {
        return ondrixUnregisterFromHighResolutionTimerNative();
    }
    GlobalVars* globals = globalVars();
    if (globals == nullptr) {
        return arNotInitialized;
    }
    auto* timer = new ApplicationHighResTimerNotification();
    timer->intervalNs = static_cast<std::uint64_t>(intervalMs) * kNsPerMs;
    timer->hostCallback = callback;
    timer->internalCallback = &applicationTimerTrampoline;
    TimerReference forTask(timer);
    {
        std::lock_guard<std::mutex> lock(gSlotMutex);
        if (globals->appHighResTimer != nullptr) {
            return arAlreadyRegistered;  // forTask deletes the unused object
        }
        timer->addRef();
        globals->appHighResTimer = GlobalVars::AppHighResTimerPtr(timer, &releaseSlotReference);
    }
    OndrixApi::submitApiCall("ondrixRegisterForHighResolutionTimerNative", [reference = std::move(forTask)] {
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->registerCoreTimerNotification(reference.get(), reference.get()->intervalNs);
        }
    });
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixUnregisterFromHighResolutionTimerNative(void) {
    if (const ApiResult failed = OndrixApi::checkExport("ondrixUnregisterFromHighResolutionTimerNative", kNeedsStarted);
        failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixUnregisterFromHighResolutionTimerNative()");
    GlobalVars* globals = globalVars();
    GlobalVars::AppHighResTimerPtr slotReference{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(gSlotMutex);
        if (globals == nullptr || globals->appHighResTimer == nullptr) {
            return arOk;
        }
        slotReference = std::move(globals->appHighResTimer);
    }
    // The task gives back the slot's reference after the engine has let go of
    // the object, or when it is discarded unrun.
    OndrixApi::submitApiCall("ondrixUnregisterFromHighResolutionTimerNative", [reference = std::move(slotReference)] {
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->unregisterCoreTimerNotification(reference.get(), reference->intervalNs);
        }
    });
    return arOk;
}
