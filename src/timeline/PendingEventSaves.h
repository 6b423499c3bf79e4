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
// taken back out. Once an event was let in, its later saves always are (its
// row in progress is finished, or taken out when its end gives way to the
// recording budget, never left behind): the events in progress are as many
// as the group's talkers, not as the senders' rate. The host's
// own events (its transmissions and notes) come at the host's pace and are
// never refused; their tasks also go ahead of the outside saves on the
// executor (TimelineEvent), so however many of these wait, a host event
// waits for one of them at most.
//
// The audio of waiting saves is part of the recording budget (the quota its
// buffer drew from): while that is spent and saves' audio waits here, an
// outside event's last save gives way too (TimelineEvent), so the backlog
// never keeps the budget from the recordings.
//
// What gave way is counted once per event, when its last save (its end)
// gives way: a spurt's start that found no room may still be stored at its
// end. Each is counted and reported in one line at most every 30 s with the
// count; once the backlog has emptied (the flood is over), and at the stop,
// a line gives the total when it has grown since a line last said it, so a
// flood whose lines were held back still ends with its count. A spurt from
// outside whose save a stop dropped counts too; while a stop runs, the
// backlog emptying by its drop writes no line: the stop says the total.
//
// The saves a stop dropped unrun (their tasks discarded) are recorded here,
// by the events they were of, so that the stop takes out exactly what the
// earlier saves of those events left (a spurt's row in progress, the file of
// its start) and nothing else.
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
    // gives way: the whole of ten seconds of a busy group's spurts (50 a
    // second) should the disk stall meanwhile. Some ten seconds of the
    // executor's work (on a Release build, signed spurts are stored at about
    // 130 a second), which only outside saves wait for: host events go
    // ahead of them.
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
    // (null owner: admitted, nothing marked). `fromOutside`: a later save of
    // a spurt from outside that admit() let in before.
    static Token begin(PendingEventSaves* owner, const void* holder, const std::string& eventId,
                       bool fromOutside = false);
    // The same for a save from outside: refused (an empty token) while the
    // backlog is full and the holder holds its share. An event already
    // waiting is always admitted. A refused `lastSave` (the event's end) is
    // counted as an event that gave way, with its line naming `groupId` and
    // the event; an earlier save's refusal is not, as the event may yet be
    // stored at its end.
    static Token admit(PendingEventSaves* owner, const void* holder, const std::string& eventId,
                       const std::string& groupId, bool lastSave = true);
    // Counts an event from outside whose last save gave way for another
    // reason than a full backlog, `why` (a phrase, for the line).
    static void giveWay(PendingEventSaves* owner, const std::string& eventId, const std::string& groupId,
                        const char* why);

    // The waiting save of marked event `eventId` holds `bytes` of audio,
    // until its last mark goes. Nothing for an event not marked.
    void holdAudio(const std::string& eventId, std::uint64_t bytes);
    // Bytes of audio the waiting saves hold now.
    std::uint64_t waitingAudioBytes() const;

    bool contains(const std::string& eventId) const;
    // Events waiting now.
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Events that gave way since construction.
    std::uint64_t gaveWay() const;
    // Writes the total of events that gave way, "(<when>)" at its end, if it
    // has grown since a line last said it.
    void tellGaveWayTotal(const char* when);
    // From now on, the backlog's emptying writes no total: a stop is
    // dropping what waits, and says the total itself. Until resumed.
    void setStopping(bool stopping);

    // An event whose save was dropped unrun: its id, its group, and the name
    // of its file in the group's folder (empty for an event without one).
    struct DroppedSave {
        std::string eventId;
        std::string groupId;
        std::string fileName;
        bool fromOutside = false;
    };
    // Records a dropped save (its task destroyed unrun); one of a spurt from
    // outside counts as an event that gave way. An event is recorded once.
    // Called before the save's mark goes, so whoever waits for the mark sees
    // the record.
    void recordDropped(DroppedSave dropped);
    // How many of `eventIds` have a dropped save recorded.
    std::size_t droppedAmong(const std::vector<std::string>& eventIds) const;
    // The records so far, taken out.
    std::vector<DroppedSave> takeDropped();

    // The events waiting now: the host's own (its notes and transmissions)
    // and the spurts from outside. A stop waits for the first whatever
    // their writes take, for the second within its bound.
    struct Waiting {
        std::vector<std::string> host;
        std::vector<std::string> outside;
    };
    Waiting waitingEvents() const;
    // Waits until none of `eventIds` waits any more (each mark let go, its
    // saves run or dropped), or `deadline`; how many still wait then.
    std::size_t waitForEvents(const std::vector<std::string>& eventIds,
                              std::chrono::steady_clock::time_point deadline) const;
    // The same without a deadline.
    void waitForEvents(const std::vector<std::string>& eventIds) const;

private:
    struct Pending {
        const void* holder = nullptr;
        int marks = 0;
        bool fromOutside = false;
        std::uint64_t audioBytes = 0;
    };

    // Under the mutex: whether a new event of `holder` may wait now.
    bool roomForLocked(const void* holder) const;
    void addLocked(const void* holder, const std::string& eventId, bool fromOutside);
    void remove(const std::string& eventId);
    // Counts one event that gave way, and writes its line when the rate
    // allows: "... not stored: <why> - <count> not stored so far".
    void countGaveWay(const std::string& eventId, const std::string& groupId, const std::string& why);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> pending_;        // per event id
    std::map<const void*, std::size_t> perHolder_;  // waiting events per holder
    std::uint64_t waitingAudio_ = 0;
    std::uint64_t gaveWay_ = 0;
    // The count the last line said.
    std::uint64_t toldGaveWay_ = 0;
    RateLimitedLog gaveWayLog_;
    // The total once the backlog has emptied, at most every 30 s (a flood
    // that comes and goes), the rest said at the stop.
    RateLimitedLog emptiedLog_;
    bool stopping_ = false;
    // Dropped saves, by event id, until taken.
    std::map<std::string, DroppedSave> dropped_;
    // Told whenever an event stops waiting.
    mutable std::condition_variable settled_;
};
