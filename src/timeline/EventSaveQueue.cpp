#include "timeline/EventSaveQueue.h"

#include <algorithm>
#include <utility>

std::uint64_t EventSaveQueue::push(bool fromOutside, Save save, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& queued = lane(fromOutside);
    const std::uint64_t ticket = nextTicket_++;
    queued.saves.push_back(Waiting{ticket, bytes, std::move(save)});
    queued.bytes += bytes;
    return ticket;
}

std::vector<EventSaveQueue::Save> EventSaveQueue::take(bool fromOutside) {
    std::vector<Save> batch;
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& queued = lane(fromOutside);
    std::uint64_t bytes = 0;
    while (!queued.saves.empty() && batch.size() < queued.batchSaves) {
        Waiting& next = queued.saves.front();
        if (!batch.empty() && bytes + next.bytes > kMaxBatchBytes) {
            break;
        }
        bytes += next.bytes;
        queued.bytes -= next.bytes;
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
    if (found == queued.saves.end() || found->ticket != ticket) {
        return {};
    }
    Save save = std::move(found->save);
    queued.bytes -= found->bytes;
    queued.saves.erase(found);
    return save;
}

bool EventSaveQueue::holdsBatch(bool fromOutside) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lane& queued = lane(fromOutside);
    return queued.saves.size() >= queued.batchSaves || queued.bytes >= kMaxBatchBytes;
}

void EventSaveQueue::recordBatch(bool fromOutside, std::size_t saves, double ms) {
    if (!fromOutside || saves == 0) {
        return;
    }
    const double perSave = std::max(ms / static_cast<double>(saves), 0.001);
    std::lock_guard<std::mutex> lock(mutex_);
    lane(true).batchSaves = static_cast<std::size_t>(
        std::clamp(kOutsideBatchMs / perSave, 1.0, static_cast<double>(kMaxBatchSaves)));
}
