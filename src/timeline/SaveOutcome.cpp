/*
 * Keeps the first failure's text and a count of outstanding parts under one mutex, and turns them
 * into a single report on destruction; the two free functions recognise and word a full disk.
 */
#include "timeline/SaveOutcome.h"

#include <cerrno>
#include <cstring>
#include <utility>

SaveOutcome::SaveOutcome(Report report) : report_(std::move(report)) {}

SaveOutcome::~SaveOutcome() {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure = failure_;
        if (failure.empty() && unsettled_ > 0) {
            failure = "its save was dropped before it was written";
        }
    }
    // Called with the mutex released; an empty Report is skipped.
    if (report_) {
        report_(failure);
    }
}

void SaveOutcome::fail(std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) {
        // An empty failure_ means that nothing failed, so an empty reason is replaced by a text.
        failure_ = reason.empty() ? std::string("it could not be stored") : std::move(reason);
    }
}

bool SaveOutcome::hasFailed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !failure_.empty();
}

void SaveOutcome::expect() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++unsettled_;
}

void SaveOutcome::settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A surplus settle() leaves 0, so it cannot cancel a later expect().
    if (unsettled_ > 0) {
        --unsettled_;
    }
}

bool isOutOfRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

std::string diskFullFailure(const char* what, int error, std::uint64_t freeBytes) {
    return std::string("the disk of ") + what + " is full: " + std::strerror(error) + " (" + std::to_string(freeBytes) +
           " bytes free there)";
}
