/*
 * Moves processors between two owning maps keyed by SSRC: add makes an active one, remove hands it
 * out, bury files it as a zombie, and revive brings it back unless its zombie was deleted first.
 * lastFound_ is a borrowed pointer to an active processor, so whatever takes that processor out
 * must reset it. The two pickers for a full budget share one ordering, quieter.
 */
#include "group/TalkerTable.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "group/GroupTag.h"

namespace {

// The order in which talkers give up their processors.
bool quieter(const InboundRtpProcessor& a, const InboundRtpProcessor& b) {
    // Being heard fewer than two times outweighs recency: a talker heard once at 9000 ms goes
    // before one heard 50 times and last at 1000 ms.
    const bool aOnce = a.heardCount() < 2;
    const bool bOnce = b.heardCount() < 2;
    if (aOnce != bOnce) {
        return aOnce;
    }
    return a.lastHeardMs() < b.lastHeardMs();
}

}  // namespace

InboundRtpProcessor* TalkerTable::find(std::uint32_t ssrc) {
    if (lastFound_ != nullptr && lastFound_->ssrc() == ssrc) {
        return lastFound_;
    }
    const auto it = active_.find(ssrc);
    // A miss stores null, so packets of an unknown SSRC search the map each time.
    lastFound_ = it != active_.end() ? it->second.get() : nullptr;
    return lastFound_;
}

InboundRtpProcessor* TalkerTable::revive(std::uint32_t ssrc, const InboundRtpProcessor::Config& config) {
    const auto zombie = zombies_.find(ssrc);
    if (zombie == zombies_.end()) {
        return nullptr;
    }
    LOGD(kGroupTag, "resurrected inbound zombie processor for %u", ssrc);
    // Moved out before the erase, which would otherwise destroy the processor with its map entry.
    std::unique_ptr<InboundRtpProcessor> processor = std::move(zombie->second);
    zombies_.erase(zombie);
    processor->setZombieExpiryMs(0);
    processor->resetTalkerState();
    processor->configure(config);
    lastFound_ = processor.get();
    active_[ssrc] = std::move(processor);
    return lastFound_;
}

InboundRtpProcessor* TalkerTable::add(std::uint32_t ssrc, const ConfigurationObjects::RtpProfile& profile,
                                      const InboundRtpProcessor::Config& config) {
    LOGD(kGroupTag, "created inbound processor for %u", ssrc);
    auto processor = std::make_unique<InboundRtpProcessor>(owner_, ssrc, profile, config);
    lastFound_ = processor.get();
    // This would replace, and so delete, an active processor of the same SSRC; callers try find
    // and revive first.
    active_[ssrc] = std::move(processor);
    return lastFound_;
}

std::unique_ptr<InboundRtpProcessor> TalkerTable::remove(InboundRtpProcessor* processor) {
    const auto it = active_.find(processor->ssrc());
    // The pointer is compared as well as the SSRC, so a processor that is not the one stored here
    // is never removed in its place. The argument is dereferenced and must still be alive.
    if (it == active_.end() || it->second.get() != processor) {
        return nullptr;
    }
    std::unique_ptr<InboundRtpProcessor> removed = std::move(it->second);
    active_.erase(it);
    if (lastFound_ == processor) {
        lastFound_ = nullptr;
    }
    return removed;
}

void TalkerTable::bury(std::unique_ptr<InboundRtpProcessor> processor, std::uint64_t expiryMs) {
    const std::uint32_t ssrc = processor->ssrc();
    LOGD(kGroupTag, "zombified inbound processor for %u", ssrc);
    processor->setZombieExpiryMs(expiryMs);
    processor->onTransitionedToZombieState();
    // An earlier zombie of the same SSRC is deleted by this assignment.
    zombies_[ssrc] = std::move(processor);
}

std::size_t TalkerTable::removeExpiredZombies(std::uint64_t nowMs, std::size_t limit) {
    std::size_t removed = 0;
    std::size_t left = 0;
    for (auto it = zombies_.begin(); it != zombies_.end();) {
        // An expiry equal to nowMs already counts as ended.
        if (nowMs != 0 && it->second->zombieExpiryMs() > nowMs) {
            ++it;
        } else if (removed == limit) {
            // Past the limit the walk goes on only to count: with five expired zombies and a limit
            // of 2, two are deleted and 3 is returned, which tells the caller to come again.
            ++left;
            ++it;
        } else {
            LOGD(kGroupTag, "removed zombie inbound processor for %u", it->first);
            it = zombies_.erase(it);
            ++removed;
        }
    }
    return left;
}

bool TalkerTable::removeQuietestZombie(std::uint32_t& ssrc) {
    // A zombie is never playing.
    auto zombie = zombies_.end();
    for (auto it = zombies_.begin(); it != zombies_.end(); ++it) {
        // Only a strictly quieter zombie replaces the choice, so on a tie the lowest SSRC goes.
        if (zombie == zombies_.end() || quieter(*it->second, *zombie->second)) {
            zombie = it;
        }
    }
    if (zombie == zombies_.end()) {
        return false;
    }
    // Copied before the erase invalidates the iterator; with no zombies, ssrc is left untouched.
    ssrc = zombie->first;
    zombies_.erase(zombie);
    return true;
}

InboundRtpProcessor* TalkerTable::quietestNotPlaying() {
    // The first candidate is nearly always quiet: one pass finds it, and the
    // rest are ordered only when it plays.
    InboundRtpProcessor* first = nullptr;
    for (const auto& [ssrc, processor] : active_) {
        if (first == nullptr || quieter(*processor, *first)) {
            first = processor.get();
        }
    }
    // Also covers an empty table, where first is still null.
    if (first == nullptr || !first->isPlaying()) {
        return first;
    }
    order_.clear();
    for (const auto& [ssrc, processor] : active_) {
        // The first candidate is known to be playing, so it is left out of the sort.
        if (processor.get() != first) {
            order_.push_back(processor.get());
        }
    }
    std::sort(order_.begin(), order_.end(),
              [](const InboundRtpProcessor* a, const InboundRtpProcessor* b) { return quieter(*a, *b); });
    InboundRtpProcessor* victim = nullptr;
    for (InboundRtpProcessor* candidate : order_) {
        if (!candidate->isPlaying()) {
            victim = candidate;
            break;
        }
    }
    // Clearing drops the borrowed pointers, so none outlives its processor here, while the vector
    // keeps its capacity for the next pick.
    order_.clear();
    return victim;
}

void TalkerTable::clear() {
    // Reset along with the maps, or the next find would read a deleted processor.
    lastFound_ = nullptr;
    active_.clear();
    zombies_.clear();
}
