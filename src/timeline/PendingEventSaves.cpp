/*
 * Keeps, under one mutex, a map from event id to a number of marks, with totals derived from it
 * per holder and for audio. begin() and admit() add a mark and hand back a Token, whose
 * destruction leads to remove(), where the last mark takes the event out, corrects the totals and
 * wakes the waiters. Refused and dropped outside events raise a separate count, which is compared
 * with the count last logged to decide whether a total is still owed. The mutex is not recursive,
 * so log lines are written and tokens let go only once it is free.
 */
#include "timeline/PendingEventSaves.h"

#include <algorithm>
#include <utility>

#include "foundation/StringUtils.h"

namespace {

constexpr const char* kTag = "Timeline";

}  // namespace

PendingEventSaves::Token::Token(PendingEventSaves* owner, const void* holder, std::string eventId, bool admitted)
    : owner_(owner), holder_(holder), eventId_(std::move(eventId)), admitted_(admitted) {}

PendingEventSaves::Token::~Token() {
    release();
}

// Taking the owner away from `other` leaves the mark with exactly one token: the moved-from one
// finds a null owner in release() and removes nothing.
PendingEventSaves::Token::Token(Token&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      holder_(other.holder_),
      eventId_(std::move(other.eventId_)),
      admitted_(std::exchange(other.admitted_, false)) {}

PendingEventSaves::Token& PendingEventSaves::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        // The old mark goes first, while eventId_ still names its event. If both tokens mark the
        // same event, its marks go from 2 to 1, so it does not stop waiting in between.
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        holder_ = other.holder_;
        eventId_ = std::move(other.eventId_);
        admitted_ = std::exchange(other.admitted_, false);
    }
    return *this;
}

void PendingEventSaves::Token::release() {
    // The owner is cleared before the call, so a second release() does nothing. remove() locks the
    // owner's mutex, so a token must not be let go by a thread that already holds it.
    if (PendingEventSaves* owner = std::exchange(owner_, nullptr)) {
        owner->remove(eventId_);
    }
}

PendingEventSaves::PendingEventSaves(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

PendingEventSaves::Token PendingEventSaves::begin(PendingEventSaves* owner, const void* holder,
                                                  const std::string& eventId, bool fromOutside) {
    if (owner == nullptr) {
        // Admitted, but with no owner, so its destruction removes nothing.
        return Token(nullptr, holder, eventId, true);
    }
    std::lock_guard<std::mutex> lock(owner->mutex_);
    owner->addLocked(holder, eventId, fromOutside);
    return Token(owner, holder, eventId, true);
}

PendingEventSaves::Token PendingEventSaves::admit(PendingEventSaves* owner, const void* holder,
                                                  const std::string& eventId, const std::string& groupId,
                                                  bool lastSave) {
    if (owner == nullptr) {
        return Token(nullptr, holder, eventId, true);
    }
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(owner->mutex_);
        // An event already marked skips the bound, and a further mark does not raise the number of
        // events waiting.
        if (owner->pending_.count(eventId) != 0 || owner->roomForLocked(holder)) {
            owner->addLocked(holder, eventId, true);
            return Token(owner, holder, eventId, true);
        }
        waiting = owner->pending_.size();
    }
    // Reached only after the block above has let the mutex go, since countGaveWay() locks it
    // again; the number waiting was copied for the line before that.
    if (lastSave) {
        owner->countGaveWay(eventId, groupId, std::to_string(waiting) + " saves wait already, as many as may");
    }
    return {};
}

void PendingEventSaves::giveWay(PendingEventSaves* owner, const std::string& eventId, const std::string& groupId,
                                const char* why) {
    if (owner != nullptr) {
        owner->countGaveWay(eventId, groupId, why);
    }
}

void PendingEventSaves::countGaveWay(const std::string& eventId, const std::string& groupId,
                                     const std::string& why) {
    std::uint64_t gaveWay = 0;
    std::uint64_t suppressed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted even when the rate limit holds the line back. toldGaveWay_ then stays behind
        // gaveWay_, which is how tellGaveWayTotal() knows that a total is still owed.
        gaveWay = ++gaveWay_;
        if (!gaveWayLog_.admit(suppressed)) {
            return;
        }
        toldGaveWay_ = gaveWay;
    }
    RateLimitedLog::writeAdmitted(ILogger::kWarning, kTag, suppressed,
                                  "event %s of group '%s' not stored: %s - %llu not stored so far",
                                  Utils::escapedForLog(eventId).c_str(), Utils::escapedForLog(groupId).c_str(),
                                  why.c_str(), static_cast<unsigned long long>(gaveWay));
}

// Silences only the total that remove() writes on emptying; the single lines of countGaveWay() and
// direct calls of tellGaveWayTotal() go on.
void PendingEventSaves::setStopping(bool stopping) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = stopping;
}

void PendingEventSaves::recordDropped(DroppedSave dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are copied before `dropped` is moved from in the emplace below, as they are needed as
    // the key and after the move.
    const std::string eventId = dropped.eventId;
    const bool fromOutside = dropped.fromOutside;
    // The emplace fails for an event already recorded, so several dropped saves of one event count
    // once until takeDropped() empties the map.
    if (dropped_.emplace(eventId, std::move(dropped)).second && fromOutside) {
        ++gaveWay_;
    }
}

std::size_t PendingEventSaves::droppedAmong(const std::vector<std::string>& eventIds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id listed twice in `eventIds` is counted twice.
    return static_cast<std::size_t>(std::count_if(eventIds.begin(), eventIds.end(),
                                                  [this](const std::string& id) { return dropped_.count(id) != 0; }));
}

std::vector<PendingEventSaves::DroppedSave> PendingEventSaves::takeDropped() {
    std::map<std::string, DroppedSave> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties the records in one short step; the list is then built without the lock,
        // in order of event id.
        taken.swap(dropped_);
    }
    std::vector<DroppedSave> dropped;
    dropped.reserve(taken.size());
    for (auto& [eventId, save] : taken) {
        dropped.push_back(std::move(save));
    }
    return dropped;
}

void PendingEventSaves::holdAudio(const std::string& eventId, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(eventId);
    if (it != pending_.end()) {
        // Added to the total and to the entry alike, so that remove() can subtract just what this
        // event brought: calls with 100 and 50 bytes take 150 off at its last mark. Bytes of an
        // unmarked event are ignored, as nothing would ever subtract them.
        waitingAudio_ += bytes;
        it->second.audioBytes += bytes;
    }
}

std::uint64_t PendingEventSaves::waitingAudioBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingAudio_;
}

bool PendingEventSaves::roomForLocked(const void* holder) const {
    if (pending_.size() < capacity_) {
        return true;
    }
    // Full: a timeline below its share still gets in, so one group's flood
    // never keeps another's talkers out.
    const auto held = perHolder_.find(holder);
    const std::size_t holding = held != perHolder_.end() ? held->second : 0;
    // A holder with nothing waiting counts itself in, so the divisor is at least 1. With capacity
    // 1024 and three other holders waiting, a newcomer's share is 1024 / 4 = 256 and it gets in,
    // while a holder with 700 waiting is refused. With 100 holders the quotient is 10, so
    // kMinShare, 16, applies. The backlog can therefore grow past capacity_.
    const std::size_t holders = perHolder_.size() + (holding == 0 ? 1 : 0);
    return holding < std::max(kMinShare, capacity_ / holders);
}

void PendingEventSaves::addLocked(const void* holder, const std::string& eventId, bool fromOutside) {
    Pending& entry = pending_[eventId];
    // Only the first mark counts the event for its holder, as perHolder_ counts events, not marks.
    // The entry keeps that first holder, so remove() lowers the same count whatever holder later
    // marks name.
    if (entry.marks++ == 0) {
        entry.holder = holder;
        ++perHolder_[holder];
    }
    // Once marked as from outside, an event stays so until its last mark goes.
    entry.fromOutside = entry.fromOutside || fromOutside;
}

bool PendingEventSaves::contains(const std::string& eventId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.count(eventId) != 0;
}

std::size_t PendingEventSaves::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

std::uint64_t PendingEventSaves::gaveWay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gaveWay_;
}

void PendingEventSaves::tellGaveWayTotal(const char* when) {
    std::uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gaveWay_ == toldGaveWay_) {
            return;
        }
        // Read and noted as told under one lock, so two threads calling at once do not both write
        // the same total.
        total = toldGaveWay_ = gaveWay_;
    }
    LOGW(kTag, "%llu events of outside talkers not stored so far (%s)", static_cast<unsigned long long>(total), when);
}

PendingEventSaves::Waiting PendingEventSaves::waitingEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Waiting waiting;
    for (const auto& [eventId, entry] : pending_) {
        (entry.fromOutside ? waiting.outside : waiting.host).push_back(eventId);
    }
    return waiting;
}

std::size_t PendingEventSaves::waitForEvents(const std::vector<std::string>& eventIds,
                                             std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t waiting = 0;
    const auto countWaiting = [&] {
        // Recounted at each wake and once more at the deadline, so `waiting` is right on return
        // even when the deadline had already passed at the call. Ids that are not marked count as
        // settled, and an empty list returns 0 at once.
        waiting = static_cast<std::size_t>(std::count_if(
            eventIds.begin(), eventIds.end(), [this](const std::string& id) { return pending_.count(id) != 0; }));
        return waiting == 0;
    };
    settled_.wait_until(lock, deadline, countWaiting);
    return waiting;
}

void PendingEventSaves::waitForEvents(const std::vector<std::string>& eventIds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait frees the mutex, so remove() can run meanwhile. A thread that itself keeps a token
    // for one of these events would never return.
    settled_.wait(lock, [&] {
        return std::none_of(eventIds.begin(), eventIds.end(),
                            [this](const std::string& id) { return pending_.count(id) != 0; });
    });
}

void PendingEventSaves::remove(const std::string& eventId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = pending_.find(eventId);
        if (it == pending_.end() || --it->second.marks > 0) {
            return;
        }
        const auto held = perHolder_.find(it->second.holder);
        if (held != perHolder_.end() && --held->second == 0) {
            // Holders with nothing waiting leave the map, because its size is the number of
            // holders that roomForLocked() divides by.
            perHolder_.erase(held);
        }
        waitingAudio_ -= it->second.audioBytes;
        pending_.erase(it);
        // Notified after the erase and under the same lock, so a woken waiter finds the event
        // gone.
        settled_.notify_all();
        std::uint64_t suppressed = 0;
        // The rate limit is asked last, only when there is a total to write.
        if (!pending_.empty() || stopping_ || gaveWay_ == toldGaveWay_ || !emptiedLog_.admit(suppressed)) {
            return;
        }
    }
    // Outside the block because tellGaveWayTotal() takes the mutex itself; it compares the counts
    // again, in case another thread has told the total since.
    tellGaveWayTotal("the backlog of event saves has emptied");
}
