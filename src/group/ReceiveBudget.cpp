/*
 * Decides whether a group may add a receive processor under a common ceiling. request() grants at
 * once while a slot is free; otherwise it ranks the groups that could give one up and asks them in
 * turn until one yields. Counts are read from the members on each call, so nothing here can go
 * stale.
 */
#include "group/ReceiveBudget.h"

#include <algorithm>

void ReceiveBudget::enrol(Member& member) {
    if (!isEnrolled(member)) {
        members_.push_back(&member);
    }
}

void ReceiveBudget::withdraw(Member& member) {
    members_.erase(std::remove(members_.begin(), members_.end(), &member), members_.end());
}

bool ReceiveBudget::isEnrolled(const Member& member) const {
    return std::find(members_.begin(), members_.end(), &member) != members_.end();
}

std::size_t ReceiveBudget::held() const {
    std::size_t total = 0;
    for (const Member* member : members_) {
        total += member->heldReceiveProcessors();
    }
    return total;
}

std::size_t ReceiveBudget::shareFor(const Member& requester, std::uint32_t ceiling) const {
    std::size_t withTraffic = 0;
    for (const Member* member : members_) {
        if (member == &requester || member->heldReceiveProcessors() != 0) {
            ++withTraffic;
        }
    }
    // With a ceiling of 100, three groups with traffic get 33 each; ten would get 10, which is
    // raised to 16. The inner maximum prevents a division by zero.
    return std::max<std::size_t>(kMinimumShare, ceiling / std::max<std::size_t>(1, withTraffic));
}

ReceiveBudget::Decision ReceiveBudget::request(Member& requester, std::uint32_t ceiling) {
    Decision decision;
    decision.held = held();
    decision.share = shareFor(requester, ceiling);
    if (decision.held < ceiling) {
        decision.granted = true;
        return decision;
    }
    const std::size_t mine = requester.heldReceiveProcessors();
    candidates_.clear();
    if (mine < decision.share) {
        // The groups above their share, furthest first.
        for (Member* member : members_) {
            const std::size_t theirs = member->heldReceiveProcessors();
            if (member != &requester && theirs > decision.share) {
                candidates_.emplace_back(theirs - decision.share, member);
            }
        }
        // Stable, so groups with equal excess are asked in enrolment order.
        std::stable_sort(candidates_.begin(), candidates_.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
    }
    if (mine != 0) {
        // Appended after the sort to stay last; a requester at or above its share is the only
        // candidate.
        candidates_.emplace_back(0, &requester);
    }
    for (const auto& [excess, member] : candidates_) {
        if (member->yieldReceiveProcessor()) {
            decision.granted = true;
            decision.yielded = member;
            break;
        }
    }
    candidates_.clear();
    return decision;
}
