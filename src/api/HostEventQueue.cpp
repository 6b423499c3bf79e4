#include "api/HostEventQueue.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "api/GlobalVars.h"
#include "api/HostCallbacks.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLog.h"

namespace OndrixApi {

namespace {

// A data run is closed at this many bytes as well: small against the bound,
// so a drop takes little more than it must.
constexpr std::size_t kDataRunBytes = kMaxQueuedDataBytes / 32;

// One queued report or state. The task owns it; its address is the task's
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

// Consecutive data events; its address tags their tasks, so the whole run
// leaves the executor's queue with one cancellation.
struct DataRun {
    std::size_t posted = 0;
    std::size_t postedBytes = 0;
    std::size_t waiting = 0;  // posted, not yet delivered
    std::size_t waitingBytes = 0;
    bool dropped = false;
    // The waiting events per group: what a drop of the run takes from each.
    std::unordered_map<std::string, std::uint64_t> waitingByGroup;
};

// Group ids with the number of their notifications just dropped, told to
// the engine outside the mutex.
using GroupDrops = std::vector<std::pair<std::string, std::uint64_t>>;

// A rate-limited warning admitted under the mutex, written after it.
struct DropLine {
    bool due = false;
    std::uint64_t suppressed = 0;
    std::uint64_t total = 0;
};

std::mutex gMutex;
// Everything below is guarded by gMutex.

// Reports and states, in posting order.
std::deque<Queued> gQueued;
std::uint64_t gQueuedBytes = 0;
std::uint64_t gDropped = 0;
RateLimitedLog gDropLog({}, kDropLogIntervalMs);

// Data runs with events still waiting, oldest first; new events join the
// last one.
std::deque<std::shared_ptr<DataRun>> gDataRuns;
std::size_t gDataWaiting = 0;
std::size_t gDataBytes = 0;
std::uint64_t gDataDropped = 0;
RateLimitedLog gDataDropLog({}, kDropLogIntervalMs);

// A room of paired events: the starts and ends of one kind of subject and
// the news between them.
struct PairedEvents {
    PairedEvents(std::size_t bound, const char* format) : capacity(bound), dropFormat(format) {}

    void reset() {
        waiting = 0;
        withheld.clear();
        startsDropped = 0;
        dropLog = RateLimitedLog({}, kDropLogIntervalMs);
    }

    const std::size_t capacity;
    // The warning of its drops, with the count of starts dropped so far.
    const char* const dropFormat;
    // Events queued and not yet delivered.
    std::size_t waiting = 0;
    // The subjects whose last start was not queued, so that neither their
    // news nor their end is.
    std::unordered_set<std::string> withheld;
    std::uint64_t startsDropped = 0;
    RateLimitedLog dropLog{{}, kDropLogIntervalMs};
};

PairedEvents gTalkerPairs(kMaxQueuedTalkerEvents,
                          "host falls behind: %llu talker starts dropped so far, each with its end");
PairedEvents gNodePairs(kMaxQueuedNodeEvents,
                        "host falls behind: %llu node discoveries dropped so far, each with its departure");

void admit(RateLimitedLog& log, std::uint64_t total, DropLine& line) {
    line.total = total;
    line.due = log.admit(line.suppressed);
}

void writeDropLine(const DropLine& line, const char* format) {
    if (line.due && processLogger() != nullptr) {
        RateLimitedLog::writeAdmitted(ILogger::kWarning, kInterfaceTag, line.suppressed, format,
                                      static_cast<unsigned long long>(line.total));
    }
}

void tellEngine(const GroupDrops& drops) {
    for (const auto& [groupId, count] : drops) {
        countDroppedHostNotifications(groupId, count);
    }
}

// ---------------------------------------------------------------------------
// Reports and states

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
        if (sheddingOf(it->slot) != Shedding::Latest) {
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

bool postReport(const char* name, std::size_t slot, std::string_view key, std::size_t bytes,
                TaskExecutor::Callable deliver) {
    std::vector<std::shared_ptr<Ticket>> victims;
    DropLine line;
    bool posted = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (sheddingOf(slot) == Shedding::Latest) {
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
            admit(gDropLog, gDropped, line);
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
    writeDropLine(line, "host falls behind: %llu talker and statistics notifications dropped so far, oldest first");
    return posted;
}

// ---------------------------------------------------------------------------
// Received data and timeline events

// Under gMutex: drops the oldest run, its waiting events counted per group.
// Its tasks are taken out of the queue by the caller; one already taken by
// the worker sees the mark and delivers nothing.
std::shared_ptr<DataRun> dropOldestDataRun(GroupDrops& drops) {
    std::shared_ptr<DataRun> run = std::move(gDataRuns.front());
    gDataRuns.pop_front();
    run->dropped = true;
    gDataWaiting -= run->waiting;
    gDataBytes -= run->waitingBytes;
    gDataDropped += run->waiting;
    for (const auto& [groupId, count] : run->waitingByGroup) {
        drops.emplace_back(groupId, count);
    }
    return run;
}

// On "apiNotificationQ": whether the event's run still stands, counting the
// event off when it does.
bool claimData(DataRun& run, const std::string& groupId, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (run.dropped) {
        return false;
    }
    --run.waiting;
    run.waitingBytes -= bytes;
    --gDataWaiting;
    gDataBytes -= bytes;
    if (const auto it = run.waitingByGroup.find(groupId); it != run.waitingByGroup.end() && --it->second == 0) {
        run.waitingByGroup.erase(it);
    }
    while (gDataRuns.size() > 1 && gDataRuns.front()->waiting == 0) {
        gDataRuns.pop_front();
    }
    return true;
}

bool postData(const char* name, std::string_view key, std::size_t bytes, TaskExecutor::Callable deliver) {
    std::vector<std::shared_ptr<DataRun>> dropped;
    GroupDrops drops;
    DropLine line;
    bool posted = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gDataRuns.empty() || gDataRuns.back()->posted >= kDataRunEvents ||
            gDataRuns.back()->postedBytes >= kDataRunBytes) {
            gDataRuns.push_back(std::make_shared<DataRun>());
        }
        std::shared_ptr<DataRun> run = gDataRuns.back();
        DataRun* const id = run.get();
        posted = postNotification(
            name,
            [run = std::move(run), groupId = std::string(key), bytes, deliver = std::move(deliver)]() mutable {
                if (claimData(*run, groupId, bytes)) {
                    deliver();
                }
            },
            id);
        if (!posted) {
            if (id->posted == 0) {
                gDataRuns.pop_back();
            }
            return false;
        }
        ++id->posted;
        id->postedBytes += bytes;
        ++id->waiting;
        id->waitingBytes += bytes;
        ++id->waitingByGroup[std::string(key)];
        ++gDataWaiting;
        gDataBytes += bytes;
        // The run that holds the new event stays; a run is far below the
        // bound.
        while (gDataRuns.size() > 1 && (gDataWaiting > kMaxQueuedDataEvents || gDataBytes > kMaxQueuedDataBytes)) {
            dropped.push_back(dropOldestDataRun(drops));
        }
        if (!dropped.empty()) {
            admit(gDataDropLog, gDataDropped, line);
        }
    }
    for (const std::shared_ptr<DataRun>& run : dropped) {
        cancelNotifications(run.get());
    }
    writeDropLine(line,
                  "host falls behind: %llu received data and timeline notifications dropped so far, "
                  "oldest first");
    tellEngine(drops);
    return posted;
}

// ---------------------------------------------------------------------------
// Paired events: talker starts and ends, node discoveries and departures

PairedEvents& roomOf(std::size_t slot) {
    return pairRoomOf(slot) == PairRoom::Nodes ? gNodePairs : gTalkerPairs;
}

// A subject within its group; a group id holds no NUL.
std::string subjectKey(std::string_view groupId, std::string_view subject) {
    std::string key(groupId);
    if (!subject.empty()) {
        key += '\0';
        key += subject;
    }
    return key;
}

void countPairedEventOff(PairedEvents& room) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (room.waiting != 0) {
        --room.waiting;
    }
}

bool postPaired(const char* name, Shedding shedding, PairedEvents& room, std::string_view key, std::string_view subject,
                TaskExecutor::Callable deliver) {
    const std::string groupId(key);
    const std::string pair = subjectKey(key, subject);
    GroupDrops drops;
    DropLine line;
    bool posted = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // A withheld start's end that never came (its group went) leaves a
        // mark that a new start of the same subject replaces.
        const bool startWithheld = room.withheld.erase(pair) != 0;
        if (shedding == Shedding::Closes && startWithheld) {
            drops.emplace_back(groupId, 1);
        } else if (shedding == Shedding::Opens && room.waiting >= room.capacity) {
            room.withheld.insert(pair);
            ++room.startsDropped;
            admit(room.dropLog, room.startsDropped, line);
            drops.emplace_back(groupId, 1);
        } else {
            posted = postNotification(name, [room = &room, deliver = std::move(deliver)]() mutable {
                countPairedEventOff(*room);
                deliver();
            });
            if (posted) {
                ++room.waiting;
            }
        }
    }
    writeDropLine(line, room.dropFormat);
    tellEngine(drops);
    return posted;
}

// News of a subject waits as a report, unless the subject's start was
// withheld.
bool postRefresh(const char* name, std::size_t slot, std::string_view key, std::string_view subject, std::size_t bytes,
                 TaskExecutor::Callable deliver) {
    bool withheld = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        withheld = roomOf(slot).withheld.contains(subjectKey(key, subject));
    }
    if (withheld) {
        tellEngine({{std::string(key), 1}});
        return false;
    }
    return postReport(name, slot, key, bytes, std::move(deliver));
}

}  // namespace

bool postHostEvent(const char* name, std::size_t slot, std::string_view key, std::string_view subject,
                   std::size_t bytes, TaskExecutor::Callable deliver) {
    switch (const Shedding shedding = sheddingOf(slot)) {
        case Shedding::Keep:
            return postNotification(name, std::move(deliver));
        case Shedding::Drop:
        case Shedding::Latest:
            return postReport(name, slot, key, bytes, std::move(deliver));
        case Shedding::Data:
            return postData(name, key, bytes, std::move(deliver));
        case Shedding::Opens:
        case Shedding::Closes:
            return postPaired(name, shedding, roomOf(slot), key, subject, std::move(deliver));
        case Shedding::Refreshes:
            return postRefresh(name, slot, key, subject, bytes, std::move(deliver));
    }
    return false;
}

void resetHostEventQueue() {
    std::lock_guard<std::mutex> lock(gMutex);
    gQueued.clear();
    gQueuedBytes = 0;
    gDropped = 0;
    gDropLog = RateLimitedLog({}, kDropLogIntervalMs);
    gDataRuns.clear();
    gDataWaiting = 0;
    gDataBytes = 0;
    gDataDropped = 0;
    gDataDropLog = RateLimitedLog({}, kDropLogIntervalMs);
    gTalkerPairs.reset();
    gNodePairs.reset();
}

}  // namespace OndrixApi
