/*
 * Handles text as plain bytes, independent of the process locale: number parsing, UTF-8 conversion
 * and repair, splitting, replacing, attribute lookup and rendering for logs. The integer parsers
 * share one digit reader that takes a limit, and they write their output only on success.
 * Validation, repair and log rendering rest on utf8SequenceLength, and each of their loops
 * consumes at least one byte per step, even on ill-formed input. jsonForLog first tries to copy
 * its input as compact JSON and, if that fails, starts over and shows it as one quoted string.
 */
#include "foundation/StringUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Utils {

namespace {

// The C locale's white space; isspace() would depend on the process locale.
bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Changes A to Z only. Bytes of multi-byte UTF-8 characters pass through unchanged.
char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Continuation bytes have the bit form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3
// gives 0xC0.
bool isContinuationByte(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// Reads optional blanks, an optional sign and one or more digits that must
// end the text. `negative` tells whether the sign was '-'. False when the
// magnitude exceeds `limit`.
bool parseMagnitude(const char* text, std::uint64_t limit, std::uint64_t& magnitude, bool& negative) noexcept {
    if (text == nullptr) {
        return false;
    }
    while (isBlank(*text)) {
        ++text;
    }
    // Written before any digit is checked, so it can be set although the parse fails. Callers look
    // at it only after success.
    negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    // Rejects empty text, a lone sign and a blank between sign and digits.
    if (*text < '0' || *text > '9') {
        return false;
    }
    std::uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<std::uint64_t>(*text - '0');
        // Checking after each digit keeps value within limit before the next multiplication. The
        // largest limit passed is 4294967295, so value * 10 + 9 cannot overflow 64 bits, however
        // many digits follow.
        if (value > limit) {
            return false;
        }
    }
    // Trailing blanks count as garbage too, so "12 " fails just like "12a".
    if (*text != '\0') {
        return false;
    }
    magnitude = value;
    return true;
}

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4),
// or 0 when it is ill-formed; then `badLength` is the length of its maximal
// ill-formed subpart (at least 1), the bytes that one U+FFFD replaces.
std::size_t utf8SequenceLength(std::string_view text, std::size_t& badLength) noexcept {
    // Needs a non-empty text; the callers test for that before each call.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The second byte's allowed range is narrowed below for four lead bytes, where the full range
    // would admit an overlong form, a surrogate or a code that is too large.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII. They end in the last branch,
    // together with stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            secondLow = 0xA0;  // overlong below U+0800
        } else if (lead == 0xED) {
            secondHigh = 0x9F;  // surrogates U+D800..U+DFFF
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            secondLow = 0x90;  // overlong below U+10000
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;  // above U+10FFFF
        }
    } else {
        badLength = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char low = i == 1 ? secondLow : 0x80;
        const unsigned char high = i == 1 ? secondHigh : 0xBF;
        if (i >= text.size() || static_cast<unsigned char>(text[i]) < low ||
            static_cast<unsigned char>(text[i]) > high) {
            // i counts the bytes accepted so far and leaves out the offending one, which may start
            // a character of its own. E2 82 41 gives 2, so 41 is read next as "A"; E0 80 gives 1,
            // because 80 is below A0.
            badLength = i;
            return 0;
        }
    }
    return length;
}

// Chooses the shortest form by range: U+20AC becomes E2 82 AC. The code is not checked, so the
// caller must rule out surrogates and values above U+10FFFF, as wideToUtf8 does.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kEllipsis = "...";

// The code point of the well-formed sequence of `length` bytes at the start
// of `text`.
char32_t decodeUtf8(std::string_view text, std::size_t length) noexcept {
    // The mask removes the length bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
    // For E2 82 AC the lead gives 2, then 0x82, then 0x20AC.
    char32_t code = static_cast<unsigned char>(text[0]) & (length == 1 ? 0x7F : 0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    }
    return code;
}

// Characters a log line shows as \uHHHH rather than as themselves: the C1
// controls, the bidirectional and format controls that reorder what a
// reader sees, and the line and paragraph separators.
bool isHiddenCharacter(char32_t code) noexcept {
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Writes exactly four digits, so the code must fit in 16 bits. That holds for the replacement
// character, for single control bytes and for the hidden characters, which end at U+2069.
void appendUnicodeEscape(std::string& out, char32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHexDigits[(code >> shift) & 15];
    }
}

// Appends the character at the start of `text` (not empty) as the content
// of a JSON string, made safe for a log line, and returns the bytes it
// took: '"' and '\\' escaped, the C0 controls and DEL as JSON escapes (\n,
// \r, \t, \b, \f, else \u00HH), the hidden characters as \uHHHH, and a
// maximal ill-formed UTF-8 subpart as one \ufffd.
std::size_t appendJsonStringCharacter(std::string& out, std::string_view text) {
    std::size_t badLength = 0;
    const std::size_t length = utf8SequenceLength(text, badLength);
    if (length == 0) {
        appendUnicodeEscape(out, kReplacementCharacter);
        return badLength;
    }
    if (length > 1) {
        const char32_t code = decodeUtf8(text, length);
        if (isHiddenCharacter(code)) {
            appendUnicodeEscape(out, code);
        } else {
            out.append(text.data(), length);
        }
        // Counts the input bytes used, not the output written: U+202E takes three bytes and
        // appends six.
        return length;
    }
    const char c = text[0];
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                appendUnicodeEscape(out, static_cast<unsigned char>(c));
            } else {
                out += c;
            }
    }
    return 1;
}

// Copies the JSON value that `text` holds into `out` as jsonForLog shows a
// record: compact, with the strings' raw characters through
// appendJsonStringCharacter and every other token as it stands. False,
// with `out` partly written, when `text` is not one JSON value or `out`
// would grow past `maxBytes`. Reads no further than that. Iterative: the
// nesting costs one byte of `open` per level, never the stack.
bool appendCompactJson(std::string_view text, std::size_t maxBytes, std::string& out) {
    // kValueOrClose and kKeyOrClose apply only right after an opening bracket, where an empty
    // container may close. After a comma the plain states are used, so "[1,]" is rejected.
    enum class Expect { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose, kEnd };
    // The brackets still open, innermost last. back() is read only in kCommaOrClose, which
    // afterValue chooses only while this is not empty.
    std::string open;
    Expect expect = Expect::kValue;
    std::size_t at = 0;
    const auto afterValue = [&open] { return open.empty() ? Expect::kEnd : Expect::kCommaOrClose; };
    const auto digitAt = [&text](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    // A string token from its opening quote at `at`.
    const auto string = [&]() -> bool {
        out += '"';
        ++at;
        while (at < text.size() && out.size() <= maxBytes) {
            const char c = text[at];
            if (c == '"') {
                out += '"';
                ++at;
                return true;
            }
            if (c != '\\') {
                // A raw control character or ill-formed UTF-8 inside a string does not reject the
                // value; it is copied in escaped form.
                at += appendJsonStringCharacter(out, text.substr(at));
                continue;
            }
            if (at + 1 >= text.size()) {
                return false;
            }
            const char escaped = text[at + 1];
            if (escaped == 'u') {
                // All six characters must be present. The size test comes first because substr
                // throws when its start lies beyond the end.
                if (at + 6 > text.size() ||
                    text.substr(at + 2, 4).find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
                    return false;
                }
                out.append(text.data() + at, 6);
                at += 6;
            } else if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos) {
                out.append(text.data() + at, 2);
                at += 2;
            } else {
                return false;
            }
        }
        return false;
    };
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    const auto number = [&]() -> bool {
        // Entered only when the current character is a minus sign or a digit, so text[at] exists.
        const std::size_t start = at;
        if (text[at] == '-') {
            ++at;
        }
        if (!digitAt(at)) {
            return false;
        }
        // A leading 0 ends the integer part. For "01" the token is 0, and the next turn fails on
        // 1, where a comma, a bracket or the end is due.
        if (text[at] == '0') {
            ++at;
        } else {
            while (digitAt(at)) {
                ++at;
            }
        }
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (!digitAt(at)) {
                return false;
            }
            while (digitAt(at)) {
                ++at;
            }
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
                ++at;
            }
            if (!digitAt(at)) {
                return false;
            }
            while (digitAt(at)) {
                ++at;
            }
        }
        // The digits are copied as written and never converted, so no precision is lost and 1.0
        // stays 1.0.
        out.append(text.data() + start, at - start);
        return true;
    };
    // A token may overshoot maxBytes when it is appended. Success is reported only from inside the
    // loop, so even a finished value has to pass this test once more.
    while (out.size() <= maxBytes) {
        // With only white space left the search gives npos, which min() turns into the text's
        // size. The end is accepted only after a complete value, so empty text fails.
        at = std::min(text.size(), text.find_first_not_of(" \t\n\r", at));
        if (at == text.size()) {
            return expect == Expect::kEnd;
        }
        const char c = text[at];
        // In this switch, continue goes on to the next token, while break leads to the closing
        // code below it, with c already known to match the innermost open bracket.
        switch (expect) {
            case Expect::kEnd:
                // Something follows the complete value, as in "1 2".
                return false;
            case Expect::kColon:
                if (c != ':') {
                    return false;
                }
                out += ':';
                ++at;
                expect = Expect::kValue;
                continue;
            case Expect::kCommaOrClose:
                if (c == ',') {
                    out += ',';
                    ++at;
                    expect = open.back() == '{' ? Expect::kKey : Expect::kValue;
                    continue;
                }
                // The bracket must match the innermost open one, so "[1}" fails here.
                if (c != (open.back() == '{' ? '}' : ']')) {
                    return false;
                }
                break;  // closed below
            case Expect::kKey:
            case Expect::kKeyOrClose:
                if (expect == Expect::kKeyOrClose && c == '}') {
                    break;  // closed below
                }
                if (c != '"' || !string()) {
                    return false;
                }
                expect = Expect::kColon;
                continue;
            case Expect::kValue:
            case Expect::kValueOrClose:
                if (expect == Expect::kValueOrClose && c == ']') {
                    break;  // closed below
                }
                if (c == '{' || c == '[') {
                    open += c;
                    out += c;
                    ++at;
                    expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
                    continue;
                }
                if (c == '"') {
                    if (!string()) {
                        return false;
                    }
                } else if (c == '-' || (c >= '0' && c <= '9')) {
                    if (!number()) {
                        return false;
                    }
                } else {
                    // Any character other than t or f is compared with "null", so an unexpected
                    // one fails there. "nullx" passes this test but fails on the next turn, at the
                    // x.
                    const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
                    if (text.substr(at, literal.size()) != literal) {
                        return false;
                    }
                    out.append(literal);
                    at += literal.size();
                }
                expect = afterValue();
                continue;
        }
        // The closing bracket of the innermost container.
        out += c;
        ++at;
        open.pop_back();
        // The closed container is itself a value in the one around it, or the whole text when
        // nothing is left open.
        expect = afterValue();
    }
    return false;
}

}  // namespace

bool parseInt(const char* text, std::int32_t& out) noexcept {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    std::uint64_t magnitude = 0;
    bool negative = false;
    // The limit is one above kMax so that -2147483648 is accepted; the second test then refuses
    // 2147483648 without a minus sign.
    if (!parseMagnitude(text, kMax + 1, magnitude, negative) || (!negative && magnitude > kMax)) {
        return false;
    }
    // Negated in 64 bits, because 2147483648 does not fit in a positive int32_t.
    out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                             : static_cast<std::int64_t>(magnitude));
    return true;
}

std::int32_t toIntOr(const char* text, std::int32_t defaultValue) noexcept {
    std::int32_t value = defaultValue;
    // The result can be ignored: parseInt leaves value alone on failure, so it still holds the
    // default.
    parseInt(text, value);
    return value;
}

bool parseUnsigned(const char* text, std::uint32_t& out) noexcept {
    std::uint64_t magnitude = 0;
    bool negative = false;
    // A minus sign always fails, even for "-0", which parseInt accepts as 0.
    if (!parseMagnitude(text, std::numeric_limits<std::uint32_t>::max(), magnitude, negative) || negative) {
        return false;
    }
    out = static_cast<std::uint32_t>(magnitude);
    return true;
}

std::uint32_t toUnsignedOr(const char* text, std::uint32_t defaultValue) noexcept {
    std::uint32_t value = defaultValue;
    parseUnsigned(text, value);
    return value;
}

// Builds a string although it is noexcept, so running out of memory ends the program instead of
// throwing. The same goes for the other noexcept functions here that return strings.
std::string wideToUtf8(const char16_t* text) noexcept {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (std::size_t i = 0; text[i] != u'\0'; ++i) {
        const char16_t unit = text[i];
        char32_t code = unit;
        // Reading text[i + 1] stays within the text: at worst it is the terminating zero, which is
        // no low surrogate.
        if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200,
            // which is 0x1F600.
            code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only the unpaired surrogate is replaced; the unit after it is read on its own in the
            // next turn.
            code = kReplacementCharacter;
        }
        appendUtf8(out, code);
    }
    return out;
}

// Empty text counts as valid, and so does a zero byte within the view.
bool isValidUtf8(std::string_view text) noexcept {
    std::size_t badLength = 0;
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text, badLength);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string replaceInvalidUtf8(std::string_view text) noexcept {
    std::string out;
    // Just a starting size: a replacement takes three bytes and may stand for a single one, so the
    // result can grow beyond it.
    out.reserve(text.size());
    std::size_t badLength = 0;
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text, badLength);
        if (length != 0) {
            out.append(text.data(), length);
            text.remove_prefix(length);
        } else {
            appendUtf8(out, kReplacementCharacter);
            // Skips only the ill-formed part, so E2 82 41 becomes one U+FFFD followed by "A".
            text.remove_prefix(badLength);
        }
    }
    return out;
}

char* copyUtf8Truncated(char* destination, const char* source, std::size_t capacity, bool terminate) noexcept {
    if (destination == nullptr || capacity == 0) {
        return destination;
    }
    // Looks at no more than capacity bytes. A result equal to capacity means that no terminator
    // was found among them, so the text and its terminator do not fit.
    std::size_t length = source != nullptr ? strnlen(source, capacity) : 0;
    if (length == capacity) {
        // Too long: cut before the last character that starts below the
        // capacity; with none, nothing is left.
        length = capacity - 1;
        // source[length] is the first byte left out; if it is a continuation byte, the cut would
        // split a character. For 61 C3 A9 with capacity 3, length goes from 2 to 1 and only "a" is
        // kept.
        while (length > 0 && isContinuationByte(static_cast<unsigned char>(source[length]))) {
            --length;
        }
    }
    // Keeps a null source away from memmove, which itself allows the two buffers to overlap.
    if (length != 0) {
        std::memmove(destination, source, length);
    }
    // length is at most capacity - 1 here, so the zero fits. The cut is the same without it, and
    // the caller then has to know the length by other means.
    if (terminate) {
        destination[length] = '\0';
    }
    return destination;
}

std::vector<std::string> split(std::string_view text, std::string_view delimiters, bool reverse) noexcept {
    std::vector<std::string> pieces;
    // Starting each piece at a non-delimiter means that no piece is empty: "a,,b," split at ","
    // gives "a" and "b". With no delimiters, a non-empty text comes back as one piece.
    std::size_t start = text.find_first_not_of(delimiters);
    while (start != std::string_view::npos) {
        const std::size_t end = text.find_first_of(delimiters, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(delimiters, end);
    }
    if (reverse) {
        std::reverse(pieces.begin(), pieces.end());
    }
    return pieces;
}

void trim(std::string& text, std::string_view characters) noexcept {
    const std::size_t last = text.find_last_not_of(characters);
    // Covers empty text as well as text made up entirely of the given characters.
    if (last == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    // A character to keep exists at this point, so the search cannot return npos and erase
    // everything.
    text.erase(0, text.find_first_not_of(characters));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    // Folding ASCII letters never changes the length, so different sizes settle the answer at
    // once.
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void crlfToLf(std::string& text) noexcept {
    // Compacts in place: kept never passes i, so no unread character is overwritten. Only a CR
    // directly before an LF is dropped; "a\r\r\nb" becomes "a\r\nb".
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        text[kept++] = text[i];
    }
    text.resize(kept);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) noexcept {
    // An empty pattern would match at start again and again without moving on, and the loop would
    // not end.
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t start = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start)) {
        out.append(text, start, hit - start);
        out.append(to);
        // The search goes on behind the match in the original text, so inserted text is not
        // searched again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
        start = hit + from.size();
    }
    out.append(text, start);
    return out;
}

std::size_t findAttributeValue(const char* text, const char* name, char* buffer, std::size_t bufferSize,
                               bool& found) noexcept {
    found = false;
    if (text == nullptr || name == nullptr || *name == '\0') {
        return 0;
    }
    const std::size_t nameLength = std::strlen(name);
    const char* p = text;
    for (; *p != '\0'; ++p) {
        std::size_t i = 0;
        // The zero test stops the comparison at the end of the text when fewer characters remain
        // than the name has.
        while (i < nameLength && p[i] != '\0' && asciiLower(p[i]) == asciiLower(name[i])) {
            ++i;
        }
        if (i == nameLength) {
            break;
        }
    }
    // A match starts on a real character because the name is not empty, so standing on the
    // terminator means that nothing was found.
    if (*p == '\0') {
        return 0;
    }
    // Set before the value is looked for: a name without "=" gives found with a count of 0, and a
    // null buffer turns the call into a test for presence.
    found = true;
    if (buffer == nullptr) {
        return 0;
    }
    p += nameLength;
    while (isBlank(*p)) {
        ++p;
    }
    if (*p != '=') {
        return 0;
    }
    ++p;
    while (isBlank(*p)) {
        ++p;
    }
    char quote = '\0';
    if (*p == '"' || *p == '\'') {
        quote = *p++;
    }
    std::size_t count = 0;
    for (; *p != '\0' && count < bufferSize; ++p) {
        // A quoted value ends only at the same kind of quote and may contain separators: "x, y" in
        // quotes gives four bytes, while x, y without them gives just the x.
        const bool ends = quote != '\0' ? *p == quote : isBlank(*p) || *p == ',' || *p == ';';
        if (ends) {
            break;
        }
        buffer[count++] = *p;
    }
    // The buffer gets no terminating zero, so the count is the only mark of the value's end. A
    // value longer than bufferSize is cut to that size.
    return count;
}

std::string escapedForLog(std::string_view text, std::size_t maxBytes) noexcept {
    std::string out;
    out.reserve(std::min(maxBytes, text.size() + kEllipsis.size()));
    // Writes one byte as \x and two digits, so 0x9F becomes \x9f.
    const auto appendByte = [&out](unsigned char byte) {
        out += "\\x";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 15];
    };
    // The output's length at the last boundary that still leaves room for
    // the ellipsis: where a cut goes once the whole text proves too long.
    const std::size_t room = maxBytes > kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
    std::size_t fitting = 0;
    std::size_t badLength = 0;
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text, badLength);
        if (length == 0) {
            // One byte at a time: the rest of an ill-formed part is
            // continuation bytes, ill-formed on their own as well.
            appendByte(static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
        } else if (length == 1) {
            const auto c = static_cast<unsigned char>(text[0]);
            if (c == '\\' || c == '"') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                appendByte(c);
            } else {
                out += static_cast<char>(c);
            }
            text.remove_prefix(1);
        } else {
            const char32_t code = decodeUtf8(text, length);
            if (isHiddenCharacter(code)) {
                appendUnicodeEscape(out, code);
            } else {
                out.append(text.data(), length);
            }
            text.remove_prefix(length);
        }
        // Excess shows only after the append, so the output goes back to the last recorded
        // boundary. With maxBytes 5, "abcdef" has room 2 and ends as "ab...", while "abcde" is
        // returned whole.
        if (out.size() > maxBytes) {
            out.resize(fitting);
            // Below three bytes the ellipsis is shortened as well, so even then the result stays
            // within maxBytes.
            out.append(kEllipsis.substr(0, std::min(kEllipsis.size(), maxBytes)));
            return out;
        }
        // Recorded only between whole characters, so a cut never splits an escape or a UTF-8
        // sequence.
        if (out.size() <= room) {
            fitting = out.size();
        }
    }
    return out;
}

std::string jsonForLog(std::string_view json, std::size_t maxBytes) noexcept {
    // The shortest cut string takes five bytes, two quotes and three dots, which a smaller limit
    // could not hold.
    maxBytes = std::max(maxBytes, kMinJsonForLogBytes);
    std::string out;
    out.reserve(std::min(maxBytes, json.size() + 2));
    // On failure out holds a partial copy, which the assign below discards. json itself has not
    // moved, because the view was passed by value.
    if (appendCompactJson(json, maxBytes, out)) {
        return out;
    }
    // As a string: its content cut after the last character that leaves
    // room for "..." and the closing quote.
    out.assign(1, '"');
    std::size_t fitting = 1;
    while (!json.empty()) {
        json.remove_prefix(appendJsonStringCharacter(out, json));
        // The 1 is for the closing quote. With maxBytes at 100, up to 99 bytes stay uncut, opening
        // quote included; beyond that the output goes back to at most 96, leaving room for the
        // dots and the quote.
        if (out.size() + 1 > maxBytes) {
            out.resize(fitting);
            out += kEllipsis;
            break;
        }
        if (out.size() + kEllipsis.size() + 1 <= maxBytes) {
            fitting = out.size();
        }
    }
    // Added after a cut and after a complete copy alike, so the result is a closed JSON string
    // either way.
    out += '"';
    return out;
}

}  // namespace Utils
