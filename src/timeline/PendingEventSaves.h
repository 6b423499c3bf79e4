// PendingEventSaves: the events whose file or row is still being written,
// and the bound on how many of them outside senders may keep waiting.
//
// An event is marked before its file is written and the mark goes when the
// last of its save tasks has run (or was discarded), so grooming, which runs
// on the same executor as those tasks, never deletes a file whose row is
// still to come and so never leaves a row without its file.
//
// The backlog: a talk spurt received from the network is saved only while
// fewer than capacity() events wait, or while its timeline holds less than
// its share of them (capacity / timelines with waiting saves, at least
// kMinShare), so a flood of spurts in one group neither grows the backlog,
// its memory and the wait of every later save, nor keeps another group's
// talkers out. The newcomer is the one that gives way: the saves already
// waiting are queued on the executor in order and run next, the host has not
// yet been told how the newcomer's save went, and nothing queued needs to be
// taken back out. A save that gives way is counted and reported in one line
// at most every 30 s with the count. Once an event was let in, its later
// saves always are (its row in progress is finished, never left behind): the
// events in progress are as many as the group's talkers, not as the senders'
// rate. The host's own events (its transmissions and notes) come at the
// host's pace and are never refused.
//
// Any thread; one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/RateLimitedLog.h"

class PendingEventSaves {
public:
    // Events whose saves may wait at once before a newcomer from outside
    // gives way: a second or two of the executor's work, and the whole of
    // ten seconds of a busy group's spurts (50 a second) should the disk
    // stall meanwhile.
    static constexpr std::size_t kDefaultCapacity = 1024;
    // The fewest a timeline may always keep waiting, however many share.
    static constexpr std::size_t kMinShare = 16;

    // Holds one pending mark for an event until destroyed. Move-only. An
    // empty token (default, or refused) holds nothing.
    class Token {
    public:
        Token() = default;
        ~Token();
        Token(Token&& other) noexcept;
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

        // Whether the save may go ahead: a mark is held, or there is no
        // owner to bound it.
        bool admitted() const { return admitted_; }

    private:
        friend class PendingEventSaves;
        Token(PendingEventSaves* owner, const void* holder, std::string eventId, bool admitted);
        void release();

        PendingEventSaves* owner_ = nullptr;
        const void* holder_ = nullptr;
        std::string eventId_;
        bool admitted_ = false;
    };

    explicit PendingEventSaves(std::size_t capacity = kDefaultCapacity);
    PendingEventSaves(const PendingEventSaves&) = delete;
    PendingEventSaves& operator=(const PendingEventSaves&) = delete;

    // A mark for `eventId` of `holder` (its timeline), always admitted
    // (null owner: admitted, nothing marked).
    static Token begin(PendingEventSaves* owner, const void* holder, const std::string& eventId);
    // The same for a save from outside: refused (an empty token, the give-way
    // counted and its line written, naming `groupId` and the event) while the
    // backlog is full and the holder holds its share. An event already
    // waiting is always admitted.
    static Token admit(PendingEventSaves* owner, const void* holder, const std::string& eventId,
                       const std::string& groupId);

    bool contains(const std::string& eventId) const;
    // Events waiting now.
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Saves that gave way since construction.
    std::uint64_t gaveWay() const;

    // The events waiting now, and a wait for such a list to settle: until
    // none of `eventIds` waits any more (each mark let go, its saves run or
    // dropped), or `deadline`; how many still wait then. A stop waits so for
    // the saves queued before it, whatever order they run in.
    std::vector<std::string> waitingEvents() const;
    std::size_t waitForEvents(const std::vector<std::string>& eventIds,
                              std::chrono::steady_clock::time_point deadline) const;

private:
    struct Pending {
        const void* holder = nullptr;
        int marks = 0;
    };

    // Under the mutex: whether a new event of `holder` may wait now.
    bool roomForLocked(const void* holder) const;
    void addLocked(const void* holder, const std::string& eventId);
    void remove(const std::string& eventId);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> pending_;        // per event id
    std::map<const void*, std::size_t> perHolder_;  // waiting events per holder
    std::uint64_t gaveWay_ = 0;
    RateLimitedLog gaveWayLog_;
    // Told whenever an event stops waiting.
    mutable std::condition_variable settled_;
};
