// SaveOutcome: what became of the save that ends an event, told once every
// part of it has been written or given up.
//
// The parts a save hands to tasks (its WAVE file, its row) are expected
// before their tasks are queued and settled when they have run; a task
// dropped unrun (refused by its executor, discarded at a stop) leaves its
// part unsettled, which is a failure: the event was not stored. When the
// last holder lets go, the report is called once with the first failure's
// reason, or with an empty text when every part was stored.
//
// Any thread: parts settle on the executor ("slowIo") or inline on the
// ending thread; the report runs on the thread that lets go last.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/UniqueFunction.h"

class SaveOutcome {
public:
    using Report = UniqueFunction<void(const std::string& failure)>;

    explicit SaveOutcome(Report report);
    // Reports.
    ~SaveOutcome();
    SaveOutcome(const SaveOutcome&) = delete;
    SaveOutcome& operator=(const SaveOutcome&) = delete;

    // A part that failed, and why; the first reason is the one reported.
    void fail(std::string reason);
    bool hasFailed() const;

    // A part handed to a task: expect() before the task is queued, settle()
    // when it has run (whether its part was written or failed).
    void expect();
    void settle();

private:
    mutable std::mutex mutex_;
    std::string failure_;
    int unsettled_ = 0;
    Report report_;
};

// Whether `error` (an errno) is a file system's refusal for want of room:
// ENOSPC, or EDQUOT (the user's quota spent).
bool isOutOfRoom(int error);
// Why a part of a save was refused for want of room (isOutOfRoom(`error`))
// by the disk of `what` ("the timeline database", "the timeline folder"),
// as its end report gives it: "the disk of <what> is full: <the error's
// text> (<freeBytes> bytes free there)", the bytes this process may still
// write on that file system.
std::string diskFullFailure(const char* what, int error, std::uint64_t freeBytes);
