/*
 * Copies runs of bytes out of the pool, sliding a run's start forward until it matches no earlier
 * run, and records each run so that later draws are compared with it.
 */
#include "discovery/MissionKeyPool.h"

#include <algorithm>
#include <cstring>
#include <utility>

MissionKeyPool::MissionKeyPool(std::vector<std::uint8_t> material) : material_(std::move(material)) {
    doubled_.reserve(material_.size() * 2);
    doubled_.insert(doubled_.end(), material_.begin(), material_.end());
    doubled_.insert(doubled_.end(), material_.begin(), material_.end());
}

bool MissionKeyPool::repeatsEarlierDraw(std::size_t start, std::size_t count) const {
    const std::uint8_t* candidate = doubled_.data() + start;
    for (const Draw& earlier : draws_) {
        const std::uint8_t* drawn = doubled_.data() + earlier.start;
        // The first byte settles almost every comparison.
        if (drawn[0] == candidate[0] && std::memcmp(drawn, candidate, std::min(count, earlier.length)) == 0) {
            return true;
        }
    }
    return false;
}

bool MissionKeyPool::draw(std::size_t count, std::uint8_t* out) {
    const std::size_t size = material_.size();
    // With start below size and count at most size, a run always ends inside the doubled copy.
    if (count == 0 || count > size) {
        return false;
    }
    std::size_t start = readPosition_;
    for (std::size_t tried = 0; tried < size; ++tried) {
        if (!repeatsEarlierDraw(start, count)) {
            std::memcpy(out, doubled_.data() + start, count);
            draws_.push_back({start, count});
            // In a pool of 16, a draw of 4 from start 14 reads offsets 14 to 17 and the next
            // starts at 2.
            readPosition_ = (start + count) % size;
            return true;
        }
        start = (start + 1) % size;
    }
    return false;
}
