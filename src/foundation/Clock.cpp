/*
 * Turns time values into text: 100 ns units since the Unix epoch into a UTC timestamp, and seconds
 * into an English duration.
 */
#include "foundation/Clock.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace Utils {

std::string formatIso8601(std::uint64_t time100ns) {
    // The division drops the fraction, hence the fixed .000 below: 15,000,000 gives
    // 1970-01-01T00:00:01.000Z.
    const time_t seconds = static_cast<time_t>(time100ns / 10'000'000u);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z", static_cast<unsigned>(utc.tm_year + 1900),
                  static_cast<unsigned>(utc.tm_mon + 1), static_cast<unsigned>(utc.tm_mday),
                  static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
                  static_cast<unsigned>(utc.tm_sec));
    return text;
}

std::string formatDuration(std::uint64_t seconds) {
    struct Unit {
        std::uint64_t seconds;
        const char* name;
    };
    // Must run from largest to smallest, since each unit divides what the previous one left; a
    // year is 365 days.
    static constexpr Unit kUnits[] = {
        {31'536'000, "year"}, {604'800, "week"}, {86'400, "day"}, {3'600, "hour"}, {60, "minute"}, {1, "second"},
    };
    std::string text;
    std::uint64_t remaining = seconds;
    for (const Unit& unit : kUnits) {
        const std::uint64_t count = remaining / unit.seconds;
        remaining %= unit.seconds;
        // Zero units are skipped: 3601 gives "1 hour, 1 second", and 0 gives an empty string.
        if (count == 0) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        char piece[64];
        std::snprintf(piece, sizeof(piece), "%" PRIu64 " %s%s", count, unit.name, count == 1 ? "" : "s");
        text += piece;
    }
    return text;
}

}  // namespace Utils
