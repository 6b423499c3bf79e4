// PoolStats: a snapshot of a pool's limits and counters, the same for buffer
// pools and object pools.
#pragma once

#include <cstdint>
#include <string>

struct PoolStats {
    std::uint64_t maxPooledBytes = 0;
    std::uint64_t maxPooled = 0;
    std::uint64_t maxActive = 0;
    std::uint64_t allocations = 0;  // ALC: objects handed out
    std::uint64_t releases = 0;     // RLS: objects given back, kept or deleted
    std::uint64_t hits = 0;         // HIT: hand-outs served from the free list
    std::uint64_t misses = 0;       // MIS: hand-outs that made a new object
    std::uint64_t denials = 0;      // DEN: hand-outs refused at maxActive
    std::uint64_t pooledCount = 0;  // objects kept for reuse
    std::uint64_t pooledBytes = 0;  // accounted size of the kept objects
    std::uint64_t active = 0;       // ALC - RLS
    // Percentages of ALC, 0 while ALC is 0. Denials are not part of ALC, so
    // the deny percentage may exceed 100.
    float hitPercent = 0;
    float missPercent = 0;
    float denyPercent = 0;
};

// "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu,
// HIT:%llu (%.2f%%), MIS:%llu (%.2f%%), PB:%llu" with ALC, RLS, DEN, deny %,
// maxPooled, pooled count, active, maxActive, HIT, hit %, MIS, miss % and
// pooled bytes; at most 255 characters.
std::string describePoolStats(const PoolStats& stats);
