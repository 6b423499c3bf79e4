// ITimelineStore: where the rows of saved events go, within the bound of the
// timeline database. The timeline manager implements it; a timeline without
// one writes its rows as they come.
//
// Runs on the timelines' executor ("slowIo"), where rows are written.
#pragma once

#include <string>

struct TimelineRow;

class ITimelineStore {
public:
    virtual ~ITimelineStore() = default;

    // Writes the event's row (INSERT OR REPLACE), first making room for it
    // when the database lacks it. Empty when stored; otherwise why not, and
    // nothing of this row is kept.
    virtual std::string storeRow(const TimelineRow& row) = 0;
    // Deletes any row of the event: one that an earlier save of an event
    // that could not be stored whole has left.
    virtual void dropRow(const std::string& eventId) = 0;

protected:
    ITimelineStore() = default;
    ITimelineStore(const ITimelineStore&) = delete;
    ITimelineStore& operator=(const ITimelineStore&) = delete;
};
