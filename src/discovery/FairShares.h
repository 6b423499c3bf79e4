// FairShares: who holds the entries of one bounded table, so that the
// table's room is shared fairly among the holders (sending addresses, or
// services) that fill it.
//
// A holder may use room nobody else needs: while the table has room, every
// new entry is filed. When it is full, a new entry of holder H takes the
// place of the oldest entry of the holder T that holds the most (of those
// that hold as many, the one whose oldest entry is the oldest), provided T
// still holds at least as many as H once the exchange is made; otherwise
// the new entry is refused. So a holder with fewer entries than another is
// never kept out for long, however many holders there are, and two holders
// whose shares differ by one do not take an entry from each other in turn.
//
// Costs: filing, erasing and choosing what gives way are O(log n) in the
// holders and entries; memory is bounded by the table's entries.
//
// Not thread-safe: the owner's lock guards it with the table it describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace Discovery {

class FairShares {
public:
    explicit FairShares(std::size_t capacity) : capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return entries_.size(); }
    std::size_t holders() const { return holders_.size(); }
    std::size_t heldBy(const std::string& holder) const;
    // The most entries one holder holds.
    std::size_t mostHeld() const { return ranks_.empty() ? 0 : std::get<0>(*ranks_.rbegin()); }
    // The holder of `key`; null when the key is not filed.
    const std::string* holderOf(const std::string& key) const;
    // The oldest key of `holder`; null when it holds none.
    const std::string* oldestOf(const std::string& holder) const;

    // The key whose entry gives way to a new entry of `holder` when the
    // table is full (see the top of this file); null when there is room or
    // when nothing gives way.
    const std::string* victimFor(const std::string& holder) const;
    // Whether a new entry of `holder` would be filed now (there is room, or
    // an entry gives way to it).
    bool admits(const std::string& holder) const { return size() < capacity_ || victimFor(holder) != nullptr; }

    // Files `key` as the newest entry of `holder`; a key filed already keeps
    // its holder and age. The caller has made room (admits, then the
    // victim's erase).
    void add(const std::string& key, const std::string& holder);
    // Forgets `key`; nothing when it is not filed.
    void erase(const std::string& key);
    void clear();

private:
    struct Holder {
        // Its keys, each with the sequence number it was filed with, oldest
        // first.
        std::list<std::pair<std::uint64_t, std::string>> keys;
    };
    struct Entry {
        std::string holder;
        std::list<std::pair<std::uint64_t, std::string>>::iterator at;
    };
    // Ranks holders by entries held, then by the age of their oldest entry
    // (the oldest last): the last rank gives way first.
    using Rank = std::tuple<std::size_t, std::uint64_t, std::string>;

    static Rank rankOf(const std::string& name, const Holder& holder);

    std::size_t capacity_;
    std::uint64_t nextSequence_ = 0;
    std::unordered_map<std::string, Holder> holders_;
    std::unordered_map<std::string, Entry> entries_;
    std::set<Rank> ranks_;
};

}  // namespace Discovery
