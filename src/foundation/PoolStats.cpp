/*
 * Formats a pool snapshot as one line of text; the percentages are printed as given, not worked
 * out here. The casts make each argument match its %llu, %zu or %.2f on every platform.
 */
#include "foundation/PoolStats.h"

#include <cstddef>
#include <cstdio>

std::string describePoolStats(const PoolStats& s) {
    using ull = unsigned long long;
    char text[256];
    const int n = std::snprintf(
        text, sizeof(text),
        "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, HIT:%llu (%.2f%%), MIS:%llu "
        "(%.2f%%), PB:%llu",
        static_cast<ull>(s.allocations), static_cast<ull>(s.releases), static_cast<ull>(s.denials),
        static_cast<double>(s.denyPercent), static_cast<std::size_t>(s.maxPooled),
        static_cast<std::size_t>(s.pooledCount), static_cast<std::size_t>(s.active),
        static_cast<std::size_t>(s.maxActive), static_cast<ull>(s.hits), static_cast<double>(s.hitPercent),
        static_cast<ull>(s.misses), static_cast<double>(s.missPercent), static_cast<ull>(s.pooledBytes));
    // A negative result is a formatting error and gives an empty string. A result of 256 or more
    // means the text was cut, and the cut text is returned.
    return n > 0 ? std::string(text) : std::string();
}
