// ReceiveBudget: the ceiling of live receive processors (active talkers and
// zombies, every group of one engine together), shared fairly between the
// groups that have traffic.
//
// Each group with traffic has a share: the ceiling divided by the groups
// that hold a processor (the asking group counted too), and never less than
// kMinimumShare. Below the ceiling every new SSRC gets a processor. At the
// ceiling a new SSRC takes a slot from
//   - its own group, when that group holds its share or more;
//   - else the group furthest above its share (then the next one), and only
//     when none of them can give one, its own group;
// and a group gives up the slot of its least recently heard processor that
// is not playing (Member::yieldReceiveProcessor). When no candidate can give
// one (everything is playing) the new SSRC is refused. So no group holds
// more than its share while another group asks for a processor, a playing
// talker is never evicted, and one flooded group cannot keep a new talker of
// another group unheard.
//
// Threads: "engineMainQ" only. The engine owns one and outlives its groups;
// a group enrols itself before its first request and withdraws before it is
// deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ReceiveBudget {
public:
    // The smallest share a group with traffic has.
    static constexpr std::size_t kMinimumShare = 16;

    // A group as the budget sees it.
    class Member {
    public:
        // Processors it holds now, zombies included.
        virtual std::size_t heldReceiveProcessors() const = 0;
        // Deletes its least recently heard processor that is not playing
        // (see Group); false when it has none.
        virtual bool yieldReceiveProcessor() = 0;

    protected:
        ~Member() = default;
    };

    // How a request ended.
    struct Decision {
        bool granted = false;
        // The group that gave up a slot (null when a slot was free or the
        // request was refused).
        Member* yielded = nullptr;
        // Processors held by every member before the request.
        std::size_t held = 0;
        // The requester's share at the time.
        std::size_t share = 0;
    };

    ReceiveBudget() = default;
    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // Idempotent.
    void enrol(Member& member);
    void withdraw(Member& member);
    bool isEnrolled(const Member& member) const;

    // A processor for a new SSRC of `requester` (enrolled) under `ceiling`:
    // granted when a slot is free or one has been given up for it.
    Decision request(Member& requester, std::uint32_t ceiling);

    // Processors every member holds together.
    std::size_t held() const;
    // What each group with traffic may hold at the ceiling; `requester`
    // counts as having traffic.
    std::size_t shareFor(const Member& requester, std::uint32_t ceiling) const;

private:
    std::vector<Member*> members_;
    // Reused for the candidate groups of one request.
    std::vector<std::pair<std::size_t, Member*>> candidates_;
};
