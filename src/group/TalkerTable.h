// TalkerTable: the receive processors of one audio group's talkers, by SSRC.
//
// A talker's processor is active while the talker is heard. Retired, it waits
// as a zombie until its lifetime ends, so a talker that resumes within it gets
// its processor back (its talker state cleared, its place in the receive
// budget kept). Every processor is made from one InboundRtpProcessor::Config,
// and made again from it on revival.
//
// The table owns the processors and picks which one to give up; the group
// does what that means for its speaker, its priority rules and its reports.
// Both maps are ordered by SSRC, and so is every walk over them. Runs on
// "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "group/InboundRtpProcessor.h"

class IInboundRtpOwner;

class TalkerTable {
public:
    using Processors = std::map<std::uint32_t, std::unique_ptr<InboundRtpProcessor>>;

    explicit TalkerTable(IInboundRtpOwner& owner) : owner_(owner) {}

    TalkerTable(const TalkerTable&) = delete;
    TalkerTable& operator=(const TalkerTable&) = delete;

    // The active processor of `ssrc`, or null. The last one found is kept,
    // so a packet train of one talker costs no look-up.
    InboundRtpProcessor* find(std::uint32_t ssrc);

    // The zombie of `ssrc` made active again with its talker state cleared
    // and `config` applied; null when `ssrc` has no zombie.
    InboundRtpProcessor* revive(std::uint32_t ssrc, const InboundRtpProcessor::Config& config);
    // A new active processor for `ssrc` (which has none, active or zombie).
    InboundRtpProcessor* add(std::uint32_t ssrc, const ConfigurationObjects::RtpProfile& profile,
                             const InboundRtpProcessor::Config& config);

    // Takes `processor` out of the active ones and hands it over; null when
    // it is not active here.
    std::unique_ptr<InboundRtpProcessor> remove(InboundRtpProcessor* processor);
    // Keeps a retired processor as the zombie of its SSRC until `expiryMs`.
    void bury(std::unique_ptr<InboundRtpProcessor> processor, std::uint64_t expiryMs);
    // Deletes zombies whose lifetime ended at `nowMs` (every zombie when
    // `nowMs` is 0), at most `limit`. Returns how many expired zombies remain.
    std::size_t removeExpiredZombies(std::uint64_t nowMs, std::size_t limit);

    // What a new talker may take at the budget's ceiling, least valuable
    // first: talkers heard once before the others, then the least recently
    // heard. The zombie to delete for it, if there is one (deleted, its SSRC
    // in `ssrc`); otherwise the first active processor that is not playing
    // (null when all play).
    bool removeQuietestZombie(std::uint32_t& ssrc);
    InboundRtpProcessor* quietestNotPlaying();

    const Processors& active() const { return active_; }
    const Processors& zombies() const { return zombies_; }
    std::size_t activeCount() const { return active_.size(); }
    std::size_t zombieCount() const { return zombies_.size(); }
    bool empty() const { return active_.empty(); }

    // Deletes every processor, active and zombie.
    void clear();

private:
    IInboundRtpOwner& owner_;
    Processors active_;
    Processors zombies_;
    InboundRtpProcessor* lastFound_ = nullptr;
    // Scratch of quietestNotPlaying, kept to spare an allocation per pick.
    std::vector<InboundRtpProcessor*> order_;
};
