/*
 * Keeps three containers in step: the key table, each holder's keys in filing order, and an
 * ordered set of ranks whose last element gives way first. A full table's owner asks victimFor,
 * erases the key it names, then adds the new one. A rank is computed from the holder's current
 * list, so add and erase take the old rank out before changing that list and insert the new one
 * afterwards.
 */
#include "discovery/FairShares.h"

#include <iterator>

namespace Discovery {

FairShares::Rank FairShares::rankOf(const std::string& name, const Holder& holder) {
    // Sequence numbers are unique, so the oldest entry orders holders of
    // equal shares; inverted, so that the oldest ranks last.
    return {holder.keys.size(), ~holder.keys.front().first, name};
}

std::size_t FairShares::heldBy(const std::string& holder) const {
    const auto it = holders_.find(holder);
    return it != holders_.end() ? it->second.keys.size() : 0;
}

const std::string* FairShares::holderOf(const std::string& key) const {
    const auto it = entries_.find(key);
    return it != entries_.end() ? &it->second.holder : nullptr;
}

const std::string* FairShares::oldestOf(const std::string& holder) const {
    const auto it = holders_.find(holder);
    return it != holders_.end() ? &it->second.keys.front().second : nullptr;
}

const std::string* FairShares::victimFor(const std::string& holder) const {
    if (entries_.size() < capacity_ || ranks_.empty()) {
        return nullptr;
    }
    const Rank& most = *ranks_.rbegin();
    const std::string& name = std::get<2>(most);
    // After the exchange the newcomer holds heldBy + 1 and the giver one
    // fewer than now: the giver must not end with fewer.
    if (name == holder || std::get<0>(most) < heldBy(holder) + 2) {
        // A giver with 4 against a newcomer's 3 is refused (4 < 5); with 5 against 3 the exchange
        // leaves both at 4.
        return nullptr;
    }
    return &holders_.at(name).keys.front().second;
}

void FairShares::add(const std::string& key, const std::string& holder) {
    if (entries_.count(key) != 0) {
        return;
    }
    Holder& h = holders_[holder];
    // A holder just created by the lookup has no rank yet, and rankOf needs a non-empty list.
    if (!h.keys.empty()) {
        ranks_.erase(rankOf(holder, h));
    }
    h.keys.emplace_back(nextSequence_++, key);
    // List iterators survive changes to other elements, so erase can unlink this key without a
    // search.
    entries_.emplace(key, Entry{holder, std::prev(h.keys.end())});
    ranks_.insert(rankOf(holder, h));
}

void FairShares::erase(const std::string& key) {
    const auto entry = entries_.find(key);
    if (entry == entries_.end()) {
        return;
    }
    const auto holder = holders_.find(entry->second.holder);
    ranks_.erase(rankOf(holder->first, holder->second));
    holder->second.keys.erase(entry->second.at);
    if (holder->second.keys.empty()) {
        holders_.erase(holder);
    } else {
        ranks_.insert(rankOf(holder->first, holder->second));
    }
    // Erased by iterator because `key` may be the reference victimFor gave, whose string went with
    // its list node above.
    entries_.erase(entry);
}

void FairShares::clear() {
    holders_.clear();
    entries_.clear();
    ranks_.clear();
}

}  // namespace Discovery
