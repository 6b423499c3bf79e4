#include "api/HostEventQueue.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "api/GlobalVars.h"
#include "api/HostCallbacks.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLog.h"

namespace OndrixApi {

namespace {

// One queued sheddable event. The task owns it; its address is the task's
// tag while it is queued, so a drop can take exactly that task out.
struct Ticket {
    bool cancelled = false;  // under gMutex
};

struct Queued {
    const Ticket* id;
    // Expired when the task was destroyed without running (an executor
    // stopped by ondrixShutdown): the entry is stale and only pruned.
    std::weak_ptr<Ticket> ticket;
    std::size_t slot;
    std::string key;
    std::size_t bytes;
};

std::mutex gMutex;
// Everything below is guarded by gMutex. gQueued is in posting order.
std::deque<Queued> gQueued;
std::uint64_t gQueuedBytes = 0;
std::uint64_t gDropped = 0;
constexpr std::uint64_t kDropLogIntervalMs = 10000;
RateLimitedLog gDropLog({}, kDropLogIntervalMs);

void forget(std::deque<Queued>::iterator it) {
    gQueuedBytes -= it->bytes;
    gQueued.erase(it);
}

// Takes the entry out and marks its task cancelled; `victims` keeps the
// ticket alive until the task is removed from the executor.
void shed(std::deque<Queued>::iterator it, std::vector<std::shared_ptr<Ticket>>& victims) {
    if (std::shared_ptr<Ticket> ticket = it->ticket.lock()) {
        ticket->cancelled = true;
        victims.push_back(std::move(ticket));
    }
    forget(it);
}

void pruneStale() {
    for (auto it = gQueued.begin(); it != gQueued.end();) {
        if (it->ticket.expired()) {
            gQueuedBytes -= it->bytes;
            it = gQueued.erase(it);
        } else {
            ++it;
        }
    }
}

// The oldest report, else the oldest latest state: a Latest event is the
// only news of its subject's current state, so it goes last. Not empty.
std::deque<Queued>::iterator oldestToShed() {
    for (auto it = gQueued.begin(); it != gQueued.end(); ++it) {
        if (sheddingOf(it->slot) == Shedding::Drop) {
            return it;
        }
    }
    return gQueued.begin();
}

// Whether an event holding `bytes` leaves no room.
bool full(std::size_t bytes) {
    return gQueued.size() >= kMaxSheddableEvents || gQueuedBytes + bytes > kMaxSheddableBytes;
}

// On "apiNotificationQ": whether the task still stands (not shed), and
// forgets it either way.
bool claim(const Ticket* ticket) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (ticket->cancelled) {
        return false;
    }
    for (auto it = gQueued.begin(); it != gQueued.end(); ++it) {
        if (it->id == ticket) {
            forget(it);
            break;
        }
    }
    return true;
}

}  // namespace

bool postHostEvent(const char* name, std::size_t slot, std::string_view key, std::size_t bytes,
                   TaskExecutor::Callable deliver) {
    const Shedding shedding = sheddingOf(slot);
    if (shedding == Shedding::Keep) {
        return postNotification(name, std::move(deliver));
    }
    std::vector<std::shared_ptr<Ticket>> victims;
    std::uint64_t suppressedLines = 0;
    bool logDrop = false;
    std::uint64_t droppedTotal = 0;
    bool posted = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (shedding == Shedding::Latest) {
            for (auto it = gQueued.begin(); it != gQueued.end(); ++it) {
                if (it->slot == slot && it->key == key) {
                    shed(it, victims);
                    break;
                }
            }
        }
        if (full(bytes)) {
            pruneStale();
        }
        std::uint64_t dropped = 0;
        while (!gQueued.empty() && full(bytes)) {
            shed(oldestToShed(), victims);
            ++dropped;
        }
        if (dropped != 0) {
            gDropped += dropped;
            droppedTotal = gDropped;
            logDrop = gDropLog.admit(suppressedLines);
        }
        auto ticket = std::make_shared<Ticket>();
        const Ticket* id = ticket.get();
        std::weak_ptr<Ticket> watch = ticket;
        posted = postNotification(
            name,
            [ticket = std::move(ticket), deliver = std::move(deliver)]() mutable {
                if (claim(ticket.get())) {
                    deliver();
                }
            },
            id);
        if (posted) {
            gQueued.push_back(Queued{id, std::move(watch), slot, std::string(key), bytes});
            gQueuedBytes += bytes;
        }
    }
    for (const std::shared_ptr<Ticket>& victim : victims) {
        cancelNotifications(victim.get());
    }
    if (logDrop && processLogger() != nullptr) {
        RateLimitedLog::writeAdmitted(ILogger::kWarning, kInterfaceTag, suppressedLines,
                                      "host falls behind: %llu talker and statistics notifications dropped so far, "
                                      "oldest first",
                                      static_cast<unsigned long long>(droppedTotal));
    }
    return posted;
}

void resetHostEventQueue() {
    std::lock_guard<std::mutex> lock(gMutex);
    gQueued.clear();
    gQueuedBytes = 0;
    gDropped = 0;
    gDropLog = RateLimitedLog({}, kDropLogIntervalMs);
}

}  // namespace OndrixApi
