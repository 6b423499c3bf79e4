// ITimelineStore: where the rows of saved events go, within the bound of the
// timeline database. The timeline manager implements it; a timeline without
// one writes its rows as they come.
//
// Runs on the timelines' executor ("slowIo"), where rows are written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TimelineRow;

// One change a batch of saves makes to the rows.
struct TimelineRowChange {
    // The row to store (INSERT OR REPLACE; borrowed until the change is
    // made); null: the row of `eventId`, if any, is deleted (an earlier
    // save's, of an event that could not be stored whole).
    const TimelineRow* row = nullptr;
    std::string eventId;
    // Why the row was not stored (a store only); empty when it was.
    std::string failure;
    // Set once the change is made, or has failed.
    bool made = false;
    // Whether its save ends its event, so that the host hears when it
    // fails; a save before the end (a spurt's start) is followed by the
    // end's, which may still be stored.
    bool endsEvent = false;
    // The bytes of the event's file, written before the rows, that its
    // failure removes (0: none).
    std::uint64_t fileBytes = 0;
    // The event's group: its timeline's folder is named after it.
    std::string groupId;
};

class ITimelineStore {
public:
    virtual ~ITimelineStore() = default;

    // Makes the changes, in order: those it can, committed together in one
    // transaction; then the rest one by one: rows the database had no room
    // for, each once room was made for it (events already stored may be
    // groomed for it). Calls `made` whenever changes have been made (once
    // the transaction is over, and after each change made on its own), so
    // that the caller lets go of what it holds for them (their events are
    // then stored, and may be groomed). A store's failure says why it was
    // not stored, and takes out any earlier row of the event.
    virtual void writeRows(std::vector<TimelineRowChange>& changes, const std::function<void()>& made) = 0;
    // Deletes the rows that a full disk kept it from deleting (of events
    // reported failed or groomed) as far as the database now takes the
    // deletes: whether none is left. A query runs it before it reads the
    // rows, so that none of them is returned once the disk has room.
    virtual bool deleteOwedRows() = 0;

protected:
    ITimelineStore() = default;
    ITimelineStore(const ITimelineStore&) = delete;
    ITimelineStore& operator=(const ITimelineStore&) = delete;
};
