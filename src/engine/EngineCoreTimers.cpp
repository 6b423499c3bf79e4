// Core timers: one high-resolution timer per interval, fanned out to its
// registrants on "engineMainQ".
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/Engine.h"
#include "engine/EngineInternal.h"
#include "engine/EngineTag.h"
#include "foundation/IHighResTimerNotification.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"

namespace {

using Registrants = std::vector<std::pair<IHighResTimerNotification*, std::uint64_t>>;

// Matches by pointer identity and returns end() when the registrant is absent. Both callers use
// the result while holding coreTimerLock_, since a change to the vector would invalidate the
// iterator.
Registrants::iterator findRegistrant(Registrants& registrants, IHighResTimerNotification* registrant) {
    return std::find_if(registrants.begin(), registrants.end(),
                        [registrant](const auto& entry) { return entry.first == registrant; });
}

}  // namespace

// Creates the interval's entry on demand, adds the registrant once, and starts the timer when the
// list goes from empty to one. Intervals are matched exactly: 10000000 and 10000001 nanos get two
// separate timers.
void Engine::registerCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) {
    if (registrant == nullptr || !isStarted()) {
        return;
    }
    if (intervalNs == 0) {
        LOGE(kEngineTag, "registerCoreTimerNotification refused an interval of 0 nanos");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(coreTimerLock_);
    // operator[] inserts a null pointer for an interval not seen before, which the next check
    // fills in.
    std::unique_ptr<CoreTimer>& entry = coreTimers_[intervalNs];
    if (entry == nullptr) {
        entry = std::make_unique<CoreTimer>(this, intervalNs);
    }
    // This comes before addRef so that a repeated registration takes no second reference; one
    // unregister call then balances it.
    if (findRegistrant(entry->registrants, registrant) != entry->registrants.end()) {
        return;
    }
    registrant->addRef();
    entry->registrants.emplace_back(registrant, 0);
    // A second registrant for the same interval stops here and shares the first one's timer.
    if (entry->registrants.size() != 1) {
        return;
    }
    if (isStarted() && !entry->running) {
        for (auto& item : entry->registrants) {
            item.second = 0;
        }
        entry->running = true;
        LOGD(kEngineTag, "starting core timer for %llu nanos", static_cast<unsigned long long>(intervalNs));
        // The timer keeps a raw pointer to the CoreTimer. The entry lives on the heap, so its
        // address survives changes to the map, but the timer must be stopped before the entry is
        // destroyed.
        entry->timer.start(&Engine::onCoreTimerExpiry, intervalNs, entry.get());
    } else {
        LOGD(kEngineTag, "not starting core timer for %llu nanos - engine is not started",
             static_cast<unsigned long long>(intervalNs));
    }
}

void Engine::unregisterCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) {
    std::unique_lock<std::recursive_mutex> lock(coreTimerLock_);
    const auto it = coreTimers_.find(intervalNs);
    if (it == coreTimers_.end()) {
        return;
    }
    Registrants& registrants = it->second->registrants;
    const auto found = findRegistrant(registrants, registrant);
    if (found == registrants.end()) {
        return;
    }
    registrants.erase(found);
    std::unique_ptr<CoreTimer> emptied;
    if (registrants.empty()) {
        // Must run before the move and the erase, because stopCoreTimer looks the entry up again
        // by interval and reads through its pointer.
        stopCoreTimer(intervalNs);
        emptied = std::move(it->second);
        coreTimers_.erase(it);
    }
    lock.unlock();
    // Outside the lock: the last release may destroy the registrant, whose
    // destructor may unregister elsewhere.
    registrant->releaseRef();
}

// Leaves the entry and its registrants in the map, so callers can go on using their iterators. The
// lock is recursive because both callers already hold it.
void Engine::stopCoreTimer(std::uint64_t intervalNs) {
    std::lock_guard<std::recursive_mutex> lock(coreTimerLock_);
    const auto it = coreTimers_.find(intervalNs);
    if (it == coreTimers_.end() || !it->second->running) {
        return;
    }
    it->second->running = false;
    LOGD(kEngineTag, "stopping core timer for %llu nanos", static_cast<unsigned long long>(intervalNs));
    // The timer thread never takes coreTimerLock_, so joining it here is safe.
    it->second->timer.stop();
}

void Engine::stopAllCoreTimers() {
    std::map<std::uint64_t, std::unique_ptr<CoreTimer>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerLock_);
        for (const auto& [intervalNs, entry] : coreTimers_) {
            stopCoreTimer(intervalNs);
        }
        // Takes the whole map out under the lock, so the references are released and the timers
        // destroyed after it is free.
        dropped.swap(coreTimers_);
    }
    // Each dropped registration gives back the reference it took.
    for (const auto& [intervalNs, entry] : dropped) {
        for (const auto& [registrant, value] : entry->registrants) {
            registrant->releaseRef();
        }
    }
}

// Counts intervals, not registrants: three registrants at one interval and one at another give 2.
std::size_t Engine::coreTimerCount() const {
    std::lock_guard<std::recursive_mutex> lock(coreTimerLock_);
    return coreTimers_.size();
}

// Only hands the tick over to engineMainQ_. It must not take coreTimerLock_, since stopCoreTimer
// holds that lock while it joins the timer thread.
bool Engine::onCoreTimerExpiry(void* coreTimer, std::uint64_t /*periodNs*/) {
    const auto* entry = static_cast<const CoreTimer*>(coreTimer);
    Engine* engine = entry->engine;
    const std::uint64_t intervalNs = entry->intervalNs;
    if (engine->isStarted()) {
        // Captures the interval rather than the entry, which may have been dropped by the time the
        // task runs.
        engine->engineMainQ_->submit("notifyHighResTimerRegistrants",
                                     [engine, intervalNs] { engine->notifyHighResTimerRegistrants(intervalNs); });
    }
    return true;
}

// tickSnapshot_ is a shared member used here outside the lock, so this must stay on engineMainQ_.
void Engine::notifyHighResTimerRegistrants(std::uint64_t intervalNs) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // The three rounds walk a snapshot, each registrant held by an extra
    // reference, so a registrant may register or unregister from its own tick
    // without changing the list being walked.
    Registrants& snapshot = tickSnapshot_;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerLock_);
        const auto it = coreTimers_.find(intervalNs);
        // The last registrant may have left between the expiry and this task; the tick is then
        // dropped.
        if (it == coreTimers_.end()) {
            return;
        }
        snapshot.assign(it->second->registrants.begin(), it->second->registrants.end());
    }
    for (const auto& [registrant, value] : snapshot) {
        registrant->addRef();
    }
    // Each round finishes for the whole list before the next begins: with A and B the order is pre
    // A, pre B, tick A, tick B, post A, post B.
    for (const auto& [registrant, value] : snapshot) {
        registrant->onHighResTimerPreTick(intervalNs, value + 1);
    }
    for (const auto& [registrant, value] : snapshot) {
        registrant->onHighResTimerTick(intervalNs, value);
    }
    for (const auto& [registrant, value] : snapshot) {
        registrant->onHighResTimerPostTick(intervalNs, value + 1);
    }
    for (const auto& [registrant, value] : snapshot) {
        registrant->releaseRef();
    }
    // Drops pointers that may no longer be valid after the releases, while the vector keeps its
    // capacity for the next tick.
    snapshot.clear();
}
