/*
 * Parses HTTP message heads in two ways over the same line reader. The lenient parser takes
 * whatever it can from a text, skips lines it cannot use and returns the rest as the body. The
 * strict parsers check each line, enforce limits on fields and bytes, and return the length of the
 * head or a code for malformed or incomplete input. They keep no state between calls, so after an
 * incomplete result the caller passes the longer text again from its start. Both ways store header
 * names in lower case, which the lookup relies on.
 */
#include "foundation/HttpMessageHead.h"

#include <algorithm>

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kWordSeparators = " \t\r";

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

std::string_view trim(std::string_view text, std::string_view characters) {
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

std::string_view withoutTrailingCr(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// A whole text of 1 to 9 decimal digits (no sign), so it fits an int32.
bool parseStatusNumber(std::string_view word, std::int32_t& out) {
    // Nine digits reach at most 999999999, below the int32 limit of 2147483647, so the sum below
    // cannot overflow. The output is untouched on failure.
    if (word.empty() || word.size() > 9) {
        return false;
    }
    std::int32_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// The next LF-terminated line of `text` from `pos`; the last line may lack
// its LF (`complete` false then).
struct LineReader {
    std::string_view text;
    // After a line is read, this is the offset just behind its LF, which the parsers use as the
    // body's start or as the length consumed. For "A\r\nB" the first line is "A\r" with pos 3, the
    // second is "B" with pos 4 and not complete.
    std::size_t pos = 0;

    bool next(std::string_view& line, bool& complete) {
        // A text that ends in LF yields no extra empty line, so an empty line reported here was
        // really in the input.
        if (pos >= text.size()) {
            return false;
        }
        const std::size_t lf = text.find('\n', pos);
        complete = lf != std::string_view::npos;
        const std::size_t end = complete ? lf : text.size();
        line = text.substr(pos, end - pos);
        pos = complete ? lf + 1 : text.size();
        return true;
    }
};

// Fills version, status and reason from left to right and stops at the first missing piece,
// leaving the later ones at their defaults. Runs of blanks count as one separator.
void parseLenientStartLine(std::string_view line, HttpMessageHead& head) {
    const std::size_t versionStart = line.find_first_not_of(kWordSeparators);
    if (versionStart == std::string_view::npos) {
        return;
    }
    std::size_t versionEnd = line.find_first_of(kWordSeparators, versionStart);
    if (versionEnd == std::string_view::npos) {
        versionEnd = line.size();
    }
    head.version = line.substr(versionStart, versionEnd - versionStart);

    const std::size_t codeStart = line.find_first_not_of(kWordSeparators, versionEnd);
    if (codeStart == std::string_view::npos) {
        return;
    }
    std::size_t codeEnd = line.find_first_of(kWordSeparators, codeStart);
    if (codeEnd == std::string_view::npos) {
        codeEnd = line.size();
    }
    // The reason is taken only behind a valid number: "HTTP/1.1 abc OK" sets nothing but the
    // version.
    if (parseStatusNumber(line.substr(codeStart, codeEnd - codeStart), head.statusCode)) {
        head.reason = trim(line.substr(codeEnd), kBlanks);
    }
}

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Field values and reason phrases: HTAB, SP, visible characters and obs-text;
// no other control character.
bool isTextChar(unsigned char c) {
    // The parameter is unsigned so that bytes from 0x80 up pass the lower bound even where plain
    // char is signed.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

bool isText(std::string_view text) {
    for (char c : text) {
        if (!isTextChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/d.d SP 3DIGIT [SP reason]".
bool parseStrictStatusLine(std::string_view line, HttpMessageHead& head) {
    // The length is tested first, which makes the fixed indices up to 11 valid; "HTTP/1.1 200" is
    // exactly 12 characters.
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !isDigit(line[5]) || line[6] != '.' || !isDigit(line[7]) ||
        line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) {
        return false;
    }
    if (line.size() > 12 && line[12] != ' ') {
        return false;
    }
    // Index 12 is the space, so the reason starts at 13. "HTTP/1.1 200 " with nothing behind the
    // space is accepted with an empty reason.
    const std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view{};
    if (!isText(reason)) {
        return false;
    }
    // The head is written only after all checks have passed, so a rejected line leaves it
    // unchanged.
    head.version = line.substr(0, 8);
    head.statusCode = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    head.reason = trim(reason, " \t");
    return true;
}

// A partial status line that cannot become "HTTP/..." is already malformed.
bool couldStartStatusLine(std::string_view partial) {
    constexpr std::string_view kPrefix = "HTTP/";
    const std::size_t n = std::min(partial.size(), kPrefix.size());
    // Only the characters present are compared: "HT" may still grow into a status line, "HX" may
    // not.
    return partial.substr(0, n) == kPrefix.substr(0, n);
}

}  // namespace

std::string HttpMessageHead::getHeader(std::string_view name) const {
    // The name is lowered to match the stored keys, so "Content-Type" finds "content-type". An
    // absent header and one with an empty value both return the empty text.
    const auto it = headers.find(toLower(name));
    return it != headers.end() ? it->second : std::string();
}

HttpMessageHead parseHttpMessageHead(std::string_view text) {
    HttpMessageHead head;
    LineReader lines{text};
    std::string_view line;
    bool complete = false;
    if (!lines.next(line, complete)) {
        return head;
    }
    // The first line is taken as the start line whatever it holds, so a header placed there is not
    // stored.
    parseLenientStartLine(line, head);

    while (lines.next(line, complete)) {
        line = withoutTrailingCr(line);
        if (line.empty()) {
            // A blank line that the text ends in without its LF leaves no body.
            if (complete) {
                head.body = text.substr(lines.pos);
            }
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // A repeated name overwrites the earlier value. Blanks around the name are dropped as
        // well: "Host : a" is stored as "host" with "a".
        head.headers[toLower(trim(line.substr(0, colon), kBlanks))] = trim(line.substr(colon + 1), kBlanks);
    }
    return head;
}

long parseHttpHeaderFields(std::string_view text, std::map<std::string, std::string>& headers, std::size_t maxFields,
                           std::size_t maxBytes) {
    LineReader lines{text};
    std::string_view line;
    bool complete = false;
    std::size_t fields = 0;
    // Points into the map for folded lines. Inserting into a std::map does not move existing
    // elements, so the pointer stays valid as fields are added.
    std::string* lastValue = nullptr;

    while (lines.next(line, complete)) {
        // The limit is tested before completeness: an endless line without LF then ends as
        // malformed instead of asking for more input forever.
        if (lines.pos > maxBytes) {
            return kHttpHeadMalformed;
        }
        if (!complete) {
            return kHttpHeadIncomplete;
        }
        line = withoutTrailingCr(line);
        if (line.empty()) {
            // The length includes the blank line, so it is also the offset of whatever follows the
            // fields.
            return static_cast<long>(lines.pos);
        }
        if (line.front() == ' ' || line.front() == '\t') {
            // Obsolete line folding: the line continues the previous value.
            const std::string_view more = trim(line, " \t");
            // A folded line before any field has nothing to continue. Otherwise its text is joined
            // with one space: "a" followed by "   b" gives "a b".
            if (lastValue == nullptr || !isText(more)) {
                return kHttpHeadMalformed;
            }
            if (!more.empty()) {
                if (!lastValue->empty()) {
                    *lastValue += ' ';
                }
                *lastValue += more;
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return kHttpHeadMalformed;
        }
        const std::string_view name = line.substr(0, colon);
        // A space is not a token character, so "Host : a", which the lenient parser accepts, is
        // malformed here.
        for (char c : name) {
            if (!isTokenChar(static_cast<unsigned char>(c))) {
                return kHttpHeadMalformed;
            }
        }
        const std::string_view value = trim(line.substr(colon + 1), " \t");
        // Field lines are counted, not distinct names, so repeats use up the limit too; with
        // maxFields 2 the third line is rejected. Folded lines are not counted.
        if (!isText(value) || ++fields > maxFields) {
            return kHttpHeadMalformed;
        }
        // The caller's map is not cleared first, and fields stored before a failure remain in it.
        std::string& slot = headers[toLower(name)];
        slot = value;
        lastValue = &slot;
    }
    // The text ends right after a line end, before the blank line.
    return kHttpHeadIncomplete;
}

long parseHttpResponseHead(std::string_view text, HttpMessageHead& head, std::size_t maxFields, std::size_t maxBytes) {
    // Results of an earlier attempt are discarded, so retrying with a longer text starts from an
    // empty head.
    head = HttpMessageHead{};
    LineReader lines{text};
    std::string_view line;
    bool complete = false;
    if (!lines.next(line, complete)) {
        return kHttpHeadIncomplete;
    }
    if (lines.pos > maxBytes) {
        return kHttpHeadMalformed;
    }
    if (!complete) {
        return couldStartStatusLine(line) ? kHttpHeadIncomplete : kHttpHeadMalformed;
    }
    if (!parseStrictStatusLine(withoutTrailingCr(line), head)) {
        return kHttpHeadMalformed;
    }
    // The limit covers the whole head, so the status line's bytes are taken off. The subtraction
    // cannot wrap, because a position beyond the limit has already returned.
    const long fieldsLength =
        parseHttpHeaderFields(text.substr(lines.pos), head.headers, maxFields, maxBytes - lines.pos);
    // "HTTP/1.1 200 OK\r\n" is 17 bytes and "A: b\r\n\r\n" is 8, giving 25. Results that are not
    // positive are passed on as they are, which requires the two failure codes to stay at or below
    // zero.
    return fieldsLength > 0 ? static_cast<long>(lines.pos) + fieldsLength : fieldsLength;
}
