// EventSaveQueue: the saves of timeline events waiting for the slow-I/O
// executor ("slowIo"), in two lanes: the host's own events (its notes and
// transmissions) and the spurts of talkers from outside.
//
// Every save queued here also queues one task on the executor, in its
// lane's executor queue (TimelineEvent::submitSave). The first of those
// tasks to run takes every save then waiting in its lane, up to a batch
// (kMaxBatchSaves saves or kMaxBatchBytes bytes), and writes them together:
// their files, flushed to disk side by side, then their rows in one
// transaction (group commit). A batch holds as many files as the disk wrote
// in about its lane's time, as the lane's last batch took: the host's
// kHostBatchMs, so that the first of a burst of notes are reported about as
// soon as one save at a time would have (its first batch, before the disk's
// pace is known, takes kFirstBatchFiles); the outside spurts' kOutsideBatchMs
// (with every flush 200 ms slower, one file; the saves without a file, a
// spurt's start, cost a batch nothing but its row), so the host's events
// wait for at most one such batch, however slow the disk. The tasks whose
// saves an earlier batch took
// find nothing left and end. A task dropped unrun (a stop that could not
// wait for it) withdraws its own save, if no batch has taken it, which then
// goes unwritten (TimelineEvent::SaveWrite).
//
// A lane keeps its saves in the order they were queued, so the saves of one
// event (a spurt's start, then its end) are written in order, within a batch
// (its files renamed in that order: TimelineEvent::runSaves) or across
// batches.
//
// Any thread; one mutex, never held while a save is written or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "timeline/TimelineEvent.h"

class EventSaveQueue {
public:
    using Save = std::shared_ptr<TimelineEvent::SaveWrite>;

    // Most saves one batch writes, and so most event files it holds open at
    // once.
    static constexpr std::size_t kMaxBatchSaves = 64;
    // Most bytes (file texts and audio) one batch takes before it is
    // written; a save larger than this is a batch of its own.
    static constexpr std::uint64_t kMaxBatchBytes = 32ull * 1024 * 1024;
    // About how long the files of a batch of the host's events, and of a
    // batch of outside spurts, may take.
    static constexpr double kHostBatchMs = 1000;
    static constexpr double kOutsideBatchMs = 250;
    // The most files of a lane's first batch.
    static constexpr std::size_t kFirstBatchFiles = kMaxBatchSaves / 8;

    EventSaveQueue() = default;
    EventSaveQueue(const EventSaveQueue&) = delete;
    EventSaveQueue& operator=(const EventSaveQueue&) = delete;

    // Queues `save` (of about `bytes` bytes, writing a file or not) in its
    // lane; the ticket its task withdraws it by.
    std::uint64_t push(bool fromOutside, Save save, std::uint64_t bytes, bool writesFile);
    // Takes the saves waiting in the lane, oldest first, up to a batch; at
    // least one when any waits.
    std::vector<Save> take(bool fromOutside);
    // Takes out the save of `ticket` if it still waits (its task was dropped
    // unrun); null when a batch took it.
    Save withdraw(bool fromOutside, std::uint64_t ticket);
    // Whether a batch has taken the save of `ticket` (or it was withdrawn):
    // its task then has nothing of its own to write.
    bool taken(bool fromOutside, std::uint64_t ticket) const;
    // Whether the lane holds a batch's worth already.
    bool holdsBatch(bool fromOutside) const;
    // The `files` of a batch of the lane took `ms` to write and flush: how
    // many files the lane's next batches take follows from it.
    void recordBatch(bool fromOutside, std::size_t files, double ms);

private:
    struct Waiting {
        std::uint64_t ticket = 0;
        std::uint64_t bytes = 0;
        bool writesFile = false;
        Save save;
    };
    struct Lane {
        std::deque<Waiting> saves;
        std::uint64_t bytes = 0;
        std::size_t files = 0;
        // The most files its next batch takes.
        std::size_t batchFiles = kFirstBatchFiles;
    };

    Lane& lane(bool fromOutside) { return lanes_[fromOutside ? 1 : 0]; }
    const Lane& lane(bool fromOutside) const { return lanes_[fromOutside ? 1 : 0]; }

    mutable std::mutex mutex_;
    // The host's lane and the outside one.
    Lane lanes_[2];
    std::uint64_t nextTicket_ = 1;
};
