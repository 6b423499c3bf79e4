#include "timeline/RawQueryFunctions.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace RawQueryFunctions {

namespace {

thread_local QueryDeadline* currentDeadline = nullptr;
// The longest value the calling thread's query may build; 0: the
// connection's length limit.
thread_local std::size_t currentMaxBuiltBytes = 0;

// The function whose presence on a connection says that install() ran there.
// Not on the raw statements' list of functions, so no statement calls it.
constexpr const char* kMarker = "ondrix_bounded_text_functions";

// trim's user data: its name and which ends it trims.
struct TrimRules {
    const char* name;
    bool left;
    bool right;
};
constexpr TrimRules kTrim{"trim", true, true};
constexpr TrimRules kLeftTrim{"ltrim", true, false};
constexpr TrimRules kRightTrim{"rtrim", false, true};

// Fails the statement with SQLITE_INTERRUPT when the calling thread's query
// has run past its deadline.
bool stoppedByDeadline(sqlite3_context* context) {
    QueryDeadline* deadline = currentDeadline;
    if (deadline != nullptr && deadline->passed()) {
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
        return true;
    }
    return false;
}

// Looks at the calling thread's deadline once every kSteps steps of a
// call's long loops (a byte or a character of its text), so that a call
// over the longest text stops soon after its query's limit, not at its own
// end. Once the deadline has passed it stays stopped.
class DeadlineWatch {
public:
    bool stopped() {
        if (!stopped_ && ++steps_ % kSteps == 0) {
            stopped_ = currentDeadline != nullptr && currentDeadline->passed();
        }
        return stopped_;
    }
    // Whether stopped() said so; the call then fails the statement with
    // SQLITE_INTERRUPT.
    bool hasStopped() const { return stopped_; }

private:
    static constexpr std::size_t kSteps = std::size_t{1} << 16;
    std::size_t steps_ = 0;
    bool stopped_ = false;
};

// The longest value a function may build on this connection.
std::size_t maxBuiltBytes(sqlite3_context* context) {
    const auto limit =
        static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
    return currentMaxBuiltBytes != 0 ? std::min(currentMaxBuiltBytes, limit) : limit;
}

bool isContinuationByte(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Reads one character of a NUL-terminated text as SQLite does: a byte below
// 0xC0 is itself; a lead byte takes every continuation byte after it, and
// what decodes to an overlong form, a surrogate or U+FFFE/U+FFFF becomes
// U+FFFD.
std::uint32_t readCharacter(const unsigned char*& text) {
    static constexpr std::array<unsigned char, 64> kLeadBits = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
    };
    std::uint32_t c = *text++;
    if (c >= 0xC0) {
        c = kLeadBits[c - 0xC0];
        while (isContinuationByte(*text)) {
            c = (c << 6) + (0x3F & *text++);
        }
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) {
            c = 0xFFFD;
        }
    }
    return c;
}

// One character of a NUL-terminated text as SQLite steps over it: a lead
// byte with every continuation byte after it, or any other byte alone.
const unsigned char* nextCharacter(const unsigned char* text) {
    if (*text++ >= 0xC0) {
        while (isContinuationByte(*text)) {
            ++text;
        }
    }
    return text;
}

// Finds a byte pattern in linear time (Knuth, Morris and Pratt): every byte
// of the text is looked at a bounded number of times, whatever the pattern,
// and the table is made once for any number of searches.
class PatternSearch {
public:
    explicit PatternSearch(std::string_view pattern) : pattern_(pattern), fallback_(pattern.size(), 0) {
        for (std::size_t i = 1, matched = 0; i < pattern.size(); ++i) {
            while (matched > 0 && pattern[i] != pattern[matched]) {
                matched = fallback_[matched - 1];
            }
            if (pattern[i] == pattern[matched]) {
                ++matched;
            }
            fallback_[i] = matched;
        }
    }

    // The offset of the first match that starts at or after `from`, or
    // std::string_view::npos (also when `watch` stops it). The pattern is
    // not empty.
    std::size_t find(std::string_view text, std::size_t from, DeadlineWatch& watch) const {
        for (std::size_t i = from, matched = 0; i < text.size() && !watch.stopped(); ++i) {
            while (matched > 0 && text[i] != pattern_[matched]) {
                matched = fallback_[matched - 1];
            }
            if (text[i] == pattern_[matched] && ++matched == pattern_.size()) {
                return i + 1 - matched;
            }
        }
        return std::string_view::npos;
    }

private:
    std::string_view pattern_;
    std::vector<std::size_t> fallback_;  // longest proper border of each prefix
};

std::string_view bytesOf(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// --- instr(X, Y) ---

// The 1-based position of the first Y in X: in bytes when both are blobs,
// otherwise in characters of their texts (SQLite tries a match only where a
// character starts, and at the first byte); 0 when there is none, 1 for an
// empty Y, NULL when either is NULL.
void instrFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    if (stoppedByDeadline(context)) {
        return;
    }
    const int haystackType = sqlite3_value_type(argv[0]);
    const int needleType = sqlite3_value_type(argv[1]);
    if (haystackType == SQLITE_NULL || needleType == SQLITE_NULL) {
        return;
    }
    // Both lengths first, as SQLite reads them (a number becomes its text).
    sqlite3_value_bytes(argv[0]);
    if (sqlite3_value_bytes(argv[1]) == 0) {
        sqlite3_result_int(context, 1);
        return;
    }
    // A text and a blob are both read as text, from copies, as SQLite does:
    // the conversion must not change the arguments themselves.
    sqlite3_value* haystackValue = argv[0];
    sqlite3_value* needleValue = argv[1];
    sqlite3_value* copies[2] = {nullptr, nullptr};
    const bool bytes = haystackType == SQLITE_BLOB && needleType == SQLITE_BLOB;
    if (!bytes && (haystackType == SQLITE_BLOB || needleType == SQLITE_BLOB)) {
        copies[0] = haystackValue = sqlite3_value_dup(argv[0]);
        copies[1] = needleValue = sqlite3_value_dup(argv[1]);
    }
    const auto* haystack = static_cast<const unsigned char*>(bytes ? sqlite3_value_blob(haystackValue)
                                                                   : sqlite3_value_text(haystackValue));
    const auto* needle =
        static_cast<const unsigned char*>(bytes ? sqlite3_value_blob(needleValue) : sqlite3_value_text(needleValue));
    const std::size_t haystackBytes = static_cast<std::size_t>(sqlite3_value_bytes(haystackValue));
    const std::size_t needleBytes = static_cast<std::size_t>(sqlite3_value_bytes(needleValue));
    if (needle == nullptr || (haystackBytes > 0 && haystack == nullptr)) {
        sqlite3_value_free(copies[0]);
        sqlite3_value_free(copies[1]);
        sqlite3_result_error_nomem(context);
        return;
    }
    int position = 0;
    DeadlineWatch watch;
    if (!bytes && isContinuationByte(needle[0])) {
        // Only the first byte is tried that is not the start of a character.
        position = needleBytes <= haystackBytes && std::memcmp(haystack, needle, needleBytes) == 0 ? 1 : 0;
    } else if (const std::size_t offset =
                   PatternSearch(bytesOf(needle, needleBytes)).find(bytesOf(haystack, haystackBytes), 0, watch);
               offset != std::string_view::npos) {
        position = 1;
        for (std::size_t i = 1; i <= offset && !watch.stopped(); ++i) {
            if (bytes || !isContinuationByte(haystack[i])) {
                ++position;
            }
        }
    }
    sqlite3_value_free(copies[0]);
    sqlite3_value_free(copies[1]);
    if (watch.hasStopped()) {
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
        return;
    }
    sqlite3_result_int(context, position);
}

// --- replace(X, Y, Z) ---

// X with every Y, from left to right, replaced by Z, as a text. X itself
// (of its own type) when Y is empty or starts with a NUL byte; NULL when X,
// Y, or (after that) Z is NULL. The work is linear in X and the result; a
// result longer than X and than the value bound is refused.
void replaceFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    if (stoppedByDeadline(context)) {
        return;
    }
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (text == nullptr) {
        return;
    }
    const std::size_t textBytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const unsigned char* pattern = sqlite3_value_text(argv[1]);
    if (pattern == nullptr) {
        return;
    }
    if (pattern[0] == '\0') {
        sqlite3_result_value(context, argv[0]);
        return;
    }
    const std::size_t patternBytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    const unsigned char* replacement = sqlite3_value_text(argv[2]);
    if (replacement == nullptr) {
        return;
    }
    const std::size_t replacementBytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));
    const std::size_t limit = std::max(maxBuiltBytes(context), textBytes);

    const std::string_view whole = bytesOf(text, textBytes);
    const PatternSearch search(bytesOf(pattern, patternBytes));
    std::string out;
    std::size_t done = 0;
    DeadlineWatch watch;
    while (done < textBytes) {
        const std::size_t found = search.find(whole, done, watch);
        if (watch.hasStopped()) {
            sqlite3_result_error_code(context, SQLITE_INTERRUPT);
            return;
        }
        const std::size_t at = found == std::string_view::npos ? textBytes : found;
        out.append(whole.substr(done, at - done));
        if (found == std::string_view::npos) {
            break;
        }
        out.append(reinterpret_cast<const char*>(replacement), replacementBytes);
        done = at + patternBytes;
        if (out.size() > limit) {
            sqlite3_result_error_toobig(context);
            return;
        }
    }
    sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// --- trim(X, Y), ltrim(X, Y), rtrim(X, Y) ---

// X as a text without the characters of Y at its start, its end or both. Of
// the characters of Y that match at an end, the first in Y wins (they can
// differ in length when Y is not valid UTF-8). One-byte characters come
// from a table; the multi-byte ones are compared one by one, so a set of
// many of them over a long text is refused.
void trimFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    if (stoppedByDeadline(context)) {
        return;
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        return;
    }
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (text == nullptr) {
        return;
    }
    std::size_t textBytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const unsigned char* set = sqlite3_value_text(argv[1]);
    if (set == nullptr) {
        return;
    }

    // The set's characters: the place in the set of the first one-byte
    // character of each value, and the multi-byte ones in set order, each
    // only at its first place.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, 256> singles;
    singles.fill(kNone);
    struct Character {
        std::string_view bytes;
        std::size_t place;
    };
    std::vector<Character> multi;
    std::unordered_set<std::string_view> seen;
    std::size_t places = 0;
    for (const unsigned char* at = set; *at != '\0'; ++places) {
        const unsigned char* next = nextCharacter(at);
        const std::string_view bytes(reinterpret_cast<const char*>(at), static_cast<std::size_t>(next - at));
        if (bytes.size() == 1) {
            if (singles[*at] == kNone) {
                singles[*at] = places;
            }
        } else if (seen.insert(bytes).second) {
            multi.push_back({bytes, places});
        }
        at = next;
    }
    const TrimRules& rules = *static_cast<const TrimRules*>(sqlite3_user_data(context));
    if (!multi.empty() && multi.size() * textBytes > kMaxMatchSteps) {
        const std::string message = std::string(rules.name) + ": " + std::to_string(multi.size()) +
                                    " multi-byte characters to remove may take too long over a text of " +
                                    std::to_string(textBytes) + " bytes";
        sqlite3_result_error(context, message.c_str(), -1);
        return;
    }

    // The length of the set's character that wins where `matches` says one
    // ends or starts; 0 for none.
    const auto winner = [&](unsigned char single, auto matches) -> std::size_t {
        std::size_t place = singles[single];
        std::size_t length = place == kNone ? 0 : 1;
        for (const Character& c : multi) {
            if (c.place > place) {
                break;
            }
            if (matches(c.bytes)) {
                return c.bytes.size();
            }
        }
        return length;
    };
    DeadlineWatch watch;
    if (places > 0 && rules.left) {
        while (textBytes > 0 && !watch.stopped()) {
            const std::size_t length = winner(text[0], [&](std::string_view c) {
                return c.size() <= textBytes && std::memcmp(text, c.data(), c.size()) == 0;
            });
            if (length == 0) {
                break;
            }
            text += length;
            textBytes -= length;
        }
    }
    if (places > 0 && rules.right) {
        while (textBytes > 0 && !watch.stopped()) {
            const std::size_t length = winner(text[textBytes - 1], [&](std::string_view c) {
                return c.size() <= textBytes && std::memcmp(text + textBytes - c.size(), c.data(), c.size()) == 0;
            });
            if (length == 0) {
                break;
            }
            textBytes -= length;
        }
    }
    if (watch.hasStopped()) {
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
        return;
    }
    sqlite3_result_text64(context, reinterpret_cast<const char*>(text), textBytes, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// --- like(P, X), like(P, X, E), glob(P, X) ---

struct PatternRules {
    const char* name;
    std::uint32_t matchAll;  // '%' or '*'
    std::uint32_t matchOne;  // '_' or '?'
    bool sets;               // '[...]' (glob)
    bool noCase;             // ASCII letters match either case (like)
};

constexpr PatternRules kLike{"like", '%', '_', false, true};
constexpr PatternRules kGlob{"glob", '*', '?', true, false};

// One element of a pattern; each but kAny matches exactly one character.
struct Atom {
    enum Kind { kAny, kOne, kCharacter, kSet, kNever } kind;
    std::uint32_t character = 0;
    // kSet: its ranges in Pattern::ranges, sorted and disjoint, so that a
    // character is looked up in logarithmic time however long the set.
    std::size_t firstRange = 0;
    std::size_t rangeCount = 0;
    bool inverted = false;
};

struct Pattern {
    using Range = std::pair<std::uint32_t, std::uint32_t>;  // inclusive
    std::vector<Atom> atoms;
    std::vector<Range> ranges;
    std::size_t anyCount = 0;
};

// Sorts the ranges from `first` on and merges those that overlap or touch;
// empty ones (low above high) go.
void normaliseRanges(std::vector<Pattern::Range>& ranges, std::size_t first) {
    const auto begin = ranges.begin() + static_cast<std::ptrdiff_t>(first);
    ranges.erase(std::remove_if(begin, ranges.end(), [](const Pattern::Range& r) { return r.first > r.second; }),
                 ranges.end());
    std::sort(ranges.begin() + static_cast<std::ptrdiff_t>(first), ranges.end());
    std::size_t kept = first;
    for (std::size_t i = first; i < ranges.size(); ++i) {
        if (kept > first && ranges[i].first <= ranges[kept - 1].second + std::uint64_t{1}) {
            ranges[kept - 1].second = std::max(ranges[kept - 1].second, ranges[i].second);
        } else {
            ranges[kept++] = ranges[i];
        }
    }
    ranges.resize(kept);
}

std::uint32_t lowerAscii(std::uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The atoms of a NUL-terminated pattern under `rules` with `escape` (0:
// none). A pattern that can match nothing from some point on (an escape or
// an unclosed '[' at its end) ends with kNever.
Pattern parsePattern(const unsigned char* text, const PatternRules& rules, std::uint32_t matchAll,
                     std::uint32_t matchOne, std::uint32_t escape) {
    Pattern pattern;
    const std::uint32_t special = rules.sets ? '[' : escape;
    while (std::uint32_t c = readCharacter(text)) {
        if (c == matchAll) {
            pattern.atoms.push_back({Atom::kAny});
            ++pattern.anyCount;
        } else if (c == special) {
            if (!rules.sets) {
                c = readCharacter(text);
                if (c == 0) {
                    pattern.atoms.push_back({Atom::kNever});
                    break;
                }
                pattern.atoms.push_back({Atom::kCharacter, c});
                continue;
            }
            Atom set{Atom::kSet};
            set.firstRange = pattern.ranges.size();
            std::uint32_t prior = 0;
            std::uint32_t member = readCharacter(text);
            if (member == '^') {
                set.inverted = true;
                member = readCharacter(text);
            }
            if (member == ']') {
                pattern.ranges.emplace_back(']', ']');
                member = readCharacter(text);
            }
            while (member != 0 && member != ']') {
                if (member == '-' && *text != ']' && *text != '\0' && prior > 0) {
                    member = readCharacter(text);
                    pattern.ranges.emplace_back(prior, member);
                    prior = 0;
                } else {
                    pattern.ranges.emplace_back(member, member);
                    prior = member;
                }
                member = readCharacter(text);
            }
            if (member == 0) {
                pattern.atoms.push_back({Atom::kNever});
                break;
            }
            normaliseRanges(pattern.ranges, set.firstRange);
            set.rangeCount = pattern.ranges.size() - set.firstRange;
            pattern.atoms.push_back(set);
        } else if (c == matchOne) {
            pattern.atoms.push_back({Atom::kOne});
        } else {
            pattern.atoms.push_back({Atom::kCharacter, c});
        }
    }
    return pattern;
}

bool atomMatches(const Atom& atom, const Pattern& pattern, std::uint32_t c, bool noCase) {
    switch (atom.kind) {
        case Atom::kOne:
            return true;
        case Atom::kCharacter:
            return atom.character == c ||
                   (noCase && atom.character < 0x80 && c < 0x80 && lowerAscii(atom.character) == lowerAscii(c));
        case Atom::kSet: {
            const auto first = pattern.ranges.begin() + static_cast<std::ptrdiff_t>(atom.firstRange);
            const auto last = first + static_cast<std::ptrdiff_t>(atom.rangeCount);
            // The first range that ends at or after c.
            const auto range = std::lower_bound(
                first, last, c, [](const Pattern::Range& r, std::uint32_t value) { return r.second < value; });
            const bool inSet = range != last && range->first <= c;
            return inSet != atom.inverted;
        }
        default:
            return false;
    }
}

// Whether the characters of a NUL-terminated `text`, read where they are,
// match all of `pattern`: kAny takes any run of characters, every other
// atom one. The last kAny met is tried again one character further on a
// mismatch, so the steps stay below the text's characters times the atoms.
// False also when `watch` stops it.
bool matches(const Pattern& pattern, const unsigned char* text, bool noCase, DeadlineWatch& watch) {
    const std::vector<Atom>& atoms = pattern.atoms;
    constexpr std::size_t kNoAny = std::numeric_limits<std::size_t>::max();
    std::size_t atom = 0;
    const unsigned char* at = text;
    std::size_t lastAny = kNoAny;
    const unsigned char* resumeAt = text;
    while (*at != '\0') {
        if (watch.stopped()) {
            return false;
        }
        const unsigned char* next = at;
        if (atom < atoms.size() && atoms[atom].kind == Atom::kAny) {
            lastAny = atom++;
            resumeAt = at;
        } else if (atom < atoms.size() && atomMatches(atoms[atom], pattern, readCharacter(next), noCase)) {
            ++atom;
            at = next;
        } else if (lastAny != kNoAny) {
            atom = lastAny + 1;
            at = resumeAt = nextCharacter(resumeAt);
        } else {
            return false;
        }
    }
    while (atom < atoms.size() && atoms[atom].kind == Atom::kAny) {
        ++atom;
    }
    return atom == atoms.size();
}

// sqlite3Utf8CharLen of a NUL-terminated text.
std::size_t characterCount(const unsigned char* text) {
    std::size_t count = 0;
    while (*text != '\0') {
        text = nextCharacter(text);
        ++count;
    }
    return count;
}

void patternFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (stoppedByDeadline(context)) {
        return;
    }
    const PatternRules& rules = *static_cast<const PatternRules*>(sqlite3_user_data(context));
    // How the SQLite in use treats blobs.
    static const bool blobsNeverMatch = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    if (blobsNeverMatch && (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(context, 0);
        return;
    }
    const int patternBytes = sqlite3_value_bytes(argv[0]);
    if (patternBytes > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    std::uint32_t escape = 0;
    std::uint32_t matchAll = rules.matchAll;
    std::uint32_t matchOne = rules.matchOne;
    if (argc == 3) {
        const unsigned char* text = sqlite3_value_text(argv[2]);
        if (text == nullptr) {
            return;
        }
        if (characterCount(text) != 1) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
        escape = readCharacter(text);
        // The escape character is a plain one only through escaping.
        matchAll = escape == matchAll ? 0 : matchAll;
        matchOne = escape == matchOne ? 0 : matchOne;
    }
    const unsigned char* patternText = sqlite3_value_text(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    if (patternText == nullptr || text == nullptr) {
        return;
    }
    const Pattern pattern = parsePattern(patternText, rules, matchAll, matchOne, escape);
    const std::uint64_t fixed = pattern.atoms.size() - pattern.anyCount;
    if (pattern.anyCount > 0) {
        const std::size_t characters = characterCount(text);
        if (characters * fixed > kMaxMatchSteps) {
            const std::string message = std::string(rules.name) + ": a pattern of " + std::to_string(fixed) +
                                        " characters after a wildcard may take too long over a text of " +
                                        std::to_string(characters) + " characters";
            sqlite3_result_error(context, message.c_str(), -1);
            return;
        }
    }
    DeadlineWatch watch;
    const bool matched = matches(pattern, text, rules.noCase, watch);
    if (watch.hasStopped()) {
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
        return;
    }
    sqlite3_result_int(context, matched ? 1 : 0);
}

// --- randomblob(N), zeroblob(N) ---

// N random bytes (at least one) / N zero bytes (none for N below 1), N
// read as an integer; longer than the value bound is refused.
void randomBlobFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    if (stoppedByDeadline(context)) {
        return;
    }
    const sqlite3_int64 n = std::max<sqlite3_int64>(sqlite3_value_int64(argv[0]), 1);
    if (static_cast<std::uint64_t>(n) > maxBuiltBytes(context)) {
        sqlite3_result_error_toobig(context);
        return;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
    sqlite3_randomness(static_cast<int>(n), bytes.data());
    sqlite3_result_blob64(context, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

void zeroBlobFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    if (stoppedByDeadline(context)) {
        return;
    }
    const sqlite3_int64 n = std::max<sqlite3_int64>(sqlite3_value_int64(argv[0]), 0);
    if (static_cast<std::uint64_t>(n) > maxBuiltBytes(context)) {
        sqlite3_result_error_toobig(context);
        return;
    }
    sqlite3_result_zeroblob64(context, static_cast<sqlite3_uint64>(n));
}

void markerFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
    sqlite3_result_null(context);
}

}  // namespace

int install(sqlite3* database) {
    sqlite3_stmt* probe = nullptr;
    const std::string probeSql = std::string("SELECT ") + kMarker + "()";
    if (sqlite3_prepare_v2(database, probeSql.c_str(), -1, &probe, nullptr) == SQLITE_OK) {
        sqlite3_finalize(probe);
        return SQLITE_OK;
    }
    using Function = void (*)(sqlite3_context*, int, sqlite3_value**);
    struct Entry {
        const char* name;
        int argc;
        const void* data;
        Function function;
        bool deterministic = true;  // randomblob is not: each call is new
    };
    const Entry entries[] = {
        {"instr", 2, nullptr, instrFunction},
        {"replace", 3, nullptr, replaceFunction},
        {"trim", 2, &kTrim, trimFunction},
        {"ltrim", 2, &kLeftTrim, trimFunction},
        {"rtrim", 2, &kRightTrim, trimFunction},
        {"like", 2, &kLike, patternFunction},
        {"like", 3, &kLike, patternFunction},
        {"glob", 2, &kGlob, patternFunction},
        {"randomblob", 1, nullptr, randomBlobFunction, false},
        {"zeroblob", 1, nullptr, zeroBlobFunction},
        // Last: its presence says that all the others are in place.
        {kMarker, 0, nullptr, markerFunction},
    };
    for (const Entry& entry : entries) {
        const int flags = SQLITE_UTF8 | SQLITE_INNOCUOUS | (entry.deterministic ? SQLITE_DETERMINISTIC : 0);
        const int result =
            sqlite3_create_function_v2(database, entry.name, entry.argc, flags, const_cast<void*>(entry.data),
                                       entry.function, nullptr, nullptr, nullptr);
        if (result != SQLITE_OK) {
            return result;
        }
    }
    return SQLITE_OK;
}

BoundsScope::BoundsScope(QueryDeadline& deadline, std::size_t maxBuiltBytes) {
    currentDeadline = &deadline;
    currentMaxBuiltBytes = maxBuiltBytes;
}

BoundsScope::~BoundsScope() {
    currentDeadline = nullptr;
    currentMaxBuiltBytes = 0;
}

}  // namespace RawQueryFunctions
