/*
 * Two lanes share one mutex: push adds at a lane's back, take removes from its front, and withdraw
 * removes from anywhere. All three keep the lane's byte and file totals in step with its deque, so
 * holdsBatch can answer without walking it. recordBatch turns the measured pace into batchFiles,
 * the file limit that take and holdsBatch then apply.
 */
#include "timeline/EventSaveQueue.h"

#include <algorithm>
#include <utility>

std::uint64_t EventSaveQueue::push(bool fromOutside, Save save, std::uint64_t bytes, bool writesFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& queued = lane(fromOutside);
    // Drawn under the same lock as the append, so tickets ascend within a lane; withdraw and taken
    // rely on that.
    const std::uint64_t ticket = nextTicket_++;
    queued.saves.push_back(Waiting{ticket, bytes, writesFile, std::move(save)});
    queued.bytes += bytes;
    queued.files += writesFile ? 1 : 0;
    return ticket;
}

std::vector<EventSaveQueue::Save> EventSaveQueue::take(bool fromOutside) {
    std::vector<Save> batch;
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& queued = lane(fromOutside);
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    while (!queued.saves.empty() && batch.size() < kMaxBatchSaves) {
        Waiting& next = queued.saves.front();
        // The first save skips both limits, so an oversized one still leaves the queue. With
        // batchFiles at 8, a ninth file ends the batch, while saves without a file may still join.
        if (!batch.empty() &&
            (bytes + next.bytes > kMaxBatchBytes || (next.writesFile && files == queued.batchFiles))) {
            break;
        }
        bytes += next.bytes;
        files += next.writesFile ? 1 : 0;
        queued.bytes -= next.bytes;
        queued.files -= next.writesFile ? 1 : 0;
        batch.push_back(std::move(next.save));
        queued.saves.pop_front();
    }
    return batch;
}

EventSaveQueue::Save EventSaveQueue::withdraw(bool fromOutside, std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& queued = lane(fromOutside);
    // Tickets grow along the lane.
    const auto found = std::lower_bound(queued.saves.begin(), queued.saves.end(), ticket,
                                        [](const Waiting& waiting, std::uint64_t t) { return waiting.ticket < t; });
    // The search may stop at a later ticket when this one is gone.
    if (found == queued.saves.end() || found->ticket != ticket) {
        return {};
    }
    Save save = std::move(found->save);
    queued.bytes -= found->bytes;
    queued.files -= found->writesFile ? 1 : 0;
    queued.saves.erase(found);
    return save;
}

bool EventSaveQueue::taken(bool fromOutside, std::uint64_t ticket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lane& queued = lane(fromOutside);
    // Batches take from the front, and tickets grow along the lane.
    return queued.saves.empty() || queued.saves.front().ticket > ticket;
}

bool EventSaveQueue::holdsBatch(bool fromOutside) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lane& queued = lane(fromOutside);
    return queued.saves.size() >= kMaxBatchSaves || queued.files >= queued.batchFiles ||
           queued.bytes >= kMaxBatchBytes;
}

void EventSaveQueue::recordBatch(bool fromOutside, std::size_t files, double ms) {
    if (files == 0) {
        return;
    }
    // The floor keeps the division below finite when ms is 0. For the host, 10 files in 500 ms are
    // 50 ms each, so the next limit is 1000 / 50 = 20.
    const double perFile = std::max(ms / static_cast<double>(files), 0.001);
    const double laneMs = fromOutside ? kOutsideBatchMs : kHostBatchMs;
    std::lock_guard<std::mutex> lock(mutex_);
    lane(fromOutside).batchFiles =
        static_cast<std::size_t>(std::clamp(laneMs / perFile, 1.0, static_cast<double>(kMaxBatchSaves)));
}
