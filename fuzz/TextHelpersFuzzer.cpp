// The text helpers that read outside text: hexadecimal and Base64 decoding,
// UTF-8 checking, repair and cutting, UTF-16 conversion, number parsing,
// splitting, trimming and replacing, attribute search, identifiers,
// environment expansion, the escaping of outside text for log lines
// (valid UTF-8 within its bound, no control shown, reads back) and of the
// JSON records they quote (one compact JSON value within its bound).
//
// Input:
//   0     helper: index into the switch below
//   1     a parameter of the helper (a capacity, piece lengths, flags)
//   2...  the text
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/Encoding.h"
#include "foundation/Environment.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"

namespace {

// The text as a NUL-terminated C string in an exactly sized block, so that a
// read past its terminator is an ASan report.
std::unique_ptr<char[]> cString(std::string_view text) {
    // The extra byte holds the terminator. A NUL inside the text is copied like any other byte,
    // but a helper that takes a C string stops there, so callers that compare results measure the
    // copy with strlen and not with text.size().
    auto copy = std::make_unique<char[]>(text.size() + 1);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) {
        std::memcpy(copy.get(), text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

// The characters that checkBase64 leaves out when it counts groups of four. The set is spelled out
// so that it does not vary with the locale as isspace can.
bool isBase64Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void checkHex(std::uint8_t parameter, std::string_view text) {
    const auto source = cString(text);
    const std::size_t length = std::strlen(source.get());
    const bool hex = Utils::isHexString(source.get(), length);
    // Counts everything but colons, so the number means digits only when `hex` is true. "AB:CD"
    // has length 5, 4 digits and 2 bytes.
    std::size_t digits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        digits += source[i] != ':' ? 1 : 0;
    }
    const std::size_t capacity = parameter;
    const auto out = std::make_unique<std::uint8_t[]>(capacity);
    const std::size_t written = Utils::hexToBytes(source.get(), out.get(), capacity);
    // Decoding is all or nothing: "AB:CD" with a capacity of 1 must write 0 bytes, not the first
    // one. The round trip below compares every digit, so isHexString also has to refuse an odd
    // count: "ABC" would decode to one byte and lose its last digit.
    if (hex && digits / 2 <= capacity) {
        FUZZ_CHECK(written == digits / 2, "every pair decoded");
        std::string upper;
        for (std::size_t i = 0; i < length; ++i) {
            if (source[i] != ':') {
                // Without the cast to unsigned char, a negative char would be undefined behaviour
                // in toupper.
                upper += static_cast<char>(std::toupper(static_cast<unsigned char>(source[i])));
            }
        }
        FUZZ_CHECK(Utils::bytesToHex(out.get(), written) == upper, "hex round trips");
    } else {
        FUZZ_CHECK(written == 0, "nothing decoded from text that is not hex or does not fit");
    }

    // Raw bytes to text and back.
    const std::string withColons = Utils::bytesToHexWithSeparator(text.data(), text.size(), ':');
    // This half works on the whole view, NUL bytes included, while the half above stops at the
    // first NUL.
    if (!text.empty()) {
        FUZZ_CHECK(Utils::isHexString(withColons.c_str(), withColons.size()), "written hex is hex");
        std::vector<std::uint8_t> back(text.size());
        FUZZ_CHECK(Utils::hexToBytes(withColons.c_str(), back.data(), back.size()) == text.size() &&
                       std::memcmp(back.data(), text.data(), text.size()) == 0,
                   "bytes round trip through hex");
    }
}

void checkBase64(std::string_view text) {
    // The byte put in beforehand shows whether the decoder really replaces its output: a refusal
    // has to clear it, and a success must not append to it.
    std::vector<std::uint8_t> decoded = {1};
    if (Utils::base64Decode(text, decoded)) {
        std::size_t characters = 0;
        std::size_t padding = 0;
        for (const char c : text) {
            characters += isBase64Space(c) ? 0 : 1;
            padding += c == '=' ? 1 : 0;
        }
        FUZZ_CHECK(characters % 4 == 0 && padding <= 2, "whole groups, at most two '='");
        // "QUI=" has 4 characters and 1 padding, so 4 / 4 * 3 - 1 = 2 bytes. White space is not
        // counted, so line breaks do not change the result.
        FUZZ_CHECK(decoded.size() == characters / 4 * 3 - padding, "three bytes per group, less the padding");
        std::vector<std::uint8_t> again;
        // Bytes are compared, not texts, because the accepted text may hold white space that the
        // encoder does not write.
        FUZZ_CHECK(Utils::base64Decode(Utils::base64Encode(decoded.data(), decoded.size()), again) && again == decoded,
                   "decoded bytes round trip");
    } else {
        FUZZ_CHECK(decoded.empty(), "a refused text leaves no bytes");
    }
    std::vector<std::uint8_t> raw;
    const std::string encoded = Utils::base64Encode(text.data(), text.size());
    // The division rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0
    // bytes give 0. The exact size also rules out added line breaks or a counted terminator.
    FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4, "four characters per started group");
    FUZZ_CHECK(Utils::base64Decode(encoded, raw) && raw.size() == text.size() &&
                   (text.empty() || std::memcmp(raw.data(), text.data(), text.size()) == 0),
               "bytes round trip through Base64");
}

void checkUtf8(std::uint8_t parameter, std::string_view text) {
    const bool valid = Utils::isValidUtf8(text);
    const std::string repaired = Utils::replaceInvalidUtf8(text);
    FUZZ_CHECK(Utils::isValidUtf8(repaired), "repaired text is valid");
    FUZZ_CHECK(!valid || repaired == text, "valid text is kept");
    FUZZ_CHECK(Utils::replaceInvalidUtf8(repaired) == repaired, "repair is idempotent");

    // Cutting to a capacity keeps a prefix, and keeps valid text valid.
    const auto source = cString(text);
    // A capacity of 0 gives an empty block, in which even a terminator would be a write out of
    // bounds. That is why the checks that read the destination are skipped for it.
    const std::size_t capacity = parameter;
    const auto destination = std::make_unique<char[]>(capacity);
    Utils::copyUtf8Truncated(destination.get(), source.get(), capacity, true);
    if (capacity > 0) {
        // strnlen stops at the capacity, so a missing terminator gives length == capacity and
        // trips the next check without a read past the block.
        const std::size_t length = strnlen(destination.get(), capacity);
        FUZZ_CHECK(length < capacity, "terminated within the capacity");
        FUZZ_CHECK(std::memcmp(destination.get(), source.get(), length) == 0, "a prefix of the source");
        // Validity is asked again for the part before the first NUL, since that is all the copy
        // could see. `valid` above speaks for the whole view and can differ.
        const std::string_view sourceText(source.get(), std::strlen(source.get()));
        if (Utils::isValidUtf8(sourceText)) {
            FUZZ_CHECK(Utils::isValidUtf8(std::string_view(destination.get(), length)), "cut at a character boundary");
            // A UTF-8 character has at most 4 bytes, so one that does not fit leaves at most 3
            // bytes unused. With capacity 5, "abc" and a two-byte character stop at length 3, and
            // 5 - 1 - 3 = 1. The check of length < capacity above keeps the subtraction from
            // wrapping.
            FUZZ_CHECK(length == sourceText.size() || capacity - 1 - length < 4, "no more cut than one character");
        }
    }

    // The same bytes read as UTF-16 code units.
    std::vector<char16_t> wide(text.size() / 2 + 1);
    // Each pair of bytes makes one unit, high byte first, and an odd last byte is dropped: 5 bytes
    // fill units 0 and 1, and unit 2 is the terminator. The pairs may form lone surrogates, for
    // which the output must still be valid UTF-8.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        wide[i / 2] =
            static_cast<char16_t>((static_cast<std::uint8_t>(text[i]) << 8) | static_cast<std::uint8_t>(text[i + 1]));
    }
    wide.back() = 0;
    FUZZ_CHECK(Utils::isValidUtf8(Utils::wideToUtf8(wide.data())), "UTF-16 converts to valid UTF-8");
}

// The reference: strtoll's reading, with the range and "whole text" rules.
void checkNumbers(std::string_view text) {
    const auto source = cString(text);
    const char* const start = source.get();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look refused.
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    // Three refusals in one: no digits at all (end == start), something after the number as in
    // "12x", and a value beyond long long.
    const bool whole = end != start && *end == '\0' && errno == 0;

    // The 7 is a mark: it must still be there after a refusal.
    std::int32_t signedValue = 7;
    const bool signedOk = Utils::parseInt(start, signedValue);
    // The range is compared in 64 bits, so "2147483648", which strtoll reads without an error, has
    // to be refused by parseInt.
    FUZZ_CHECK(signedOk == (whole && value >= INT32_MIN && value <= INT32_MAX), "parseInt accepts what strtoll reads");
    FUZZ_CHECK(!signedOk || signedValue == value, "parseInt value");
    FUZZ_CHECK(signedOk || signedValue == 7, "parseInt leaves the output on failure");
    FUZZ_CHECK(Utils::toIntOr(start, -5) == (signedOk ? signedValue : -5), "toIntOr");

    // Finds the sign behind the white space that strtoll skips. The value alone cannot show it: "
    // -0" reads as 0, which is in range, yet parseUnsigned must refuse the minus. The terminator
    // is not a space, so the loop ends there at the latest.
    const char* firstNonSpace = start;
    while (*firstNonSpace == ' ' || (*firstNonSpace >= '\t' && *firstNonSpace <= '\r')) {
        ++firstNonSpace;
    }
    std::uint32_t unsignedValue = 7;
    const bool unsignedOk = Utils::parseUnsigned(start, unsignedValue);
    FUZZ_CHECK(unsignedOk == (whole && *firstNonSpace != '-' && value >= 0 && value <= UINT32_MAX),
               "parseUnsigned accepts what strtoll reads, without a minus");
    FUZZ_CHECK(!unsignedOk || unsignedValue == value, "parseUnsigned value");
    FUZZ_CHECK(Utils::toUnsignedOr(start, 5) == (unsignedOk ? unsignedValue : 5), "toUnsignedOr");
}

// Occurrences of `from` in `text`, scanning left to right without overlap.
std::size_t occurrences(std::string_view text, std::string_view from) {
    // `from` must not be empty: the search would then advance by 0 and never end. checkPieces
    // calls this only for a non-empty pattern. "aa" is counted once in "aaa", as a replacement
    // from left to right would use it.
    std::size_t count = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + from.size())) {
        ++count;
    }
    return count;
}

void checkPieces(std::uint8_t parameter, fuzz::InputReader& input) {
    // Bits 0 to 2 give the first length, bits 3 to 5 the second (each 0 to 7) and bit 6 the
    // direction. 0x4A means 2 bytes, then 1 byte, reversed. The reads must keep this order, as
    // restAsText takes what they leave. The views point into these vectors, which therefore have
    // to live until the end.
    const std::vector<std::uint8_t> first = input.bytes(parameter & 0x07);
    const std::vector<std::uint8_t> second = input.bytes((parameter >> 3) & 0x07);
    const std::string_view a(reinterpret_cast<const char*>(first.data()), first.size());
    const std::string_view b(reinterpret_cast<const char*>(second.data()), second.size());
    const std::string_view text = input.restAsText();
    const bool reverse = (parameter & 0x40) != 0;

    std::size_t pieceBytes = 0;
    const std::vector<std::string> pieces = Utils::split(text, a, reverse);
    for (const std::string& piece : pieces) {
        // `a` is a set of single characters here and in trim, but one whole pattern in replaceAll.
        FUZZ_CHECK(!piece.empty() && piece.find_first_of(a) == std::string::npos, "pieces hold no delimiter");
        FUZZ_CHECK(text.find(piece) != std::string_view::npos, "pieces come from the text");
        pieceBytes += piece.size();
    }
    // The checks on pieces ignore their order, so they hold for both directions.
    FUZZ_CHECK(pieceBytes <= text.size(), "pieces fit the text");

    std::string trimmed(text);
    Utils::trim(trimmed, a);
    FUZZ_CHECK(text.find(trimmed) != std::string_view::npos, "trimmed text is part of the text");
    // front() and back() are undefined on an empty string, so the empty result is let through
    // first.
    FUZZ_CHECK(trimmed.empty() || (a.find(trimmed.front()) == std::string_view::npos &&
                                   a.find(trimmed.back()) == std::string_view::npos),
               "nothing left to trim");

    const std::string replaced = Utils::replaceAll(text, a, b);
    if (a.empty()) {
        FUZZ_CHECK(replaced == text, "an empty pattern changes nothing");
    } else {
        const std::size_t count = occurrences(text, a);
        // Matches do not overlap, so the subtraction cannot go below 0. Replacing "ab" by "x" in
        // "abcab" gives 5 - 2 * 2 + 2 * 1 = 3.
        FUZZ_CHECK(replaced.size() == text.size() - count * a.size() + count * b.size(), "replaced length");
    }

    std::string lines(text);
    Utils::crlfToLf(lines);
    // Only the pair is replaced and a lone CR stays, so "\r\r\n" becomes "\r\n".
    FUZZ_CHECK(lines == Utils::replaceAll(text, "\r\n", "\n"), "CR LF pairs become LF");

    // findAttributeValue with the first piece as the name and a capacity of
    // the second piece's length.
    const auto name = cString(a);
    const auto source = cString(text);
    // Only the length of the second piece counts here: 0 to 7 bytes give capacities from 0 to 56
    // in steps of 8.
    const std::size_t capacity = b.size() * 8;
    const auto buffer = std::make_unique<char[]>(capacity);
    bool found = true;
    const std::size_t copied = Utils::findAttributeValue(source.get(), name.get(), buffer.get(), capacity, found);
    // A value may fill the buffer to its last byte, so the check below reads it by its length and
    // does not count on a terminator.
    FUZZ_CHECK(copied <= capacity, "value within the buffer");
    FUZZ_CHECK(found || copied == 0, "nothing copied when the name is not there");
    FUZZ_CHECK(copied == 0 || text.find(std::string_view(buffer.get(), copied)) != std::string_view::npos,
               "the value comes from the text");
}

void checkUuid(std::string_view text) {
    const auto source = cString(text);
    auto bytes = std::make_unique<std::uint8_t[]>(Utils::kUuidSize);
    // make_unique has zeroed the block, which would already pass as the null identifier. The fill
    // makes sure that a refusal wrote it.
    std::memset(bytes.get(), 0xA5, Utils::kUuidSize);
    if (!Utils::uuidFromString(source.get(), bytes.get())) {
        FUZZ_CHECK(Utils::isNullUuid(bytes.get()), "a refused text gives the null identifier");
        return;
    }
    const std::size_t length = std::strlen(source.get());
    FUZZ_CHECK(length == 36 || length == 38, "36 or 38 characters");
    std::string written;
    // Both accepted lengths are written back as 38 characters, so the round trip below compares
    // identifiers and not texts.
    FUZZ_CHECK(Utils::uuidToString(bytes.get(), written) && written.size() == 38, "written form");
    std::uint8_t again[Utils::kUuidSize];
    // uuidEquals returns 0 for equal identifiers, as memcmp does, in spite of its name.
    FUZZ_CHECK(Utils::uuidFromString(written.c_str(), again) && Utils::uuidEquals(again, bytes.get()) == 0,
               "identifier round trips");
}

void checkExpansion(std::string_view text) {
    const auto source = cString(text);
    const std::string expanded = Utils::expandEnvironmentVariables(source.get());
    const std::string_view sourceText(source.get());
    // What a reference expands to depends on the environment of the process, so a text with "$@{"
    // is only run, and its result is not compared.
    if (sourceText.find("$@{") == std::string_view::npos) {
        FUZZ_CHECK(expanded == sourceText, "text without references is kept");
    }
}

// The characters the log escape shows as \uHHHH.
bool isHidden(char32_t code) {
    // All these codes lie from 0x80 to 0xFFFF. checkLogEscape relies on that: four hexadecimal
    // digits hold each one, and its UTF-8 form has two or three bytes. C0 controls and DEL are not
    // listed, because the callers test them as bytes.
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The escaped text is valid UTF-8 within the bound, shows no control
// character (C0, DEL, C1, bidirectional or format control, line separator)
// and no bare double quote, and reads back, escape by escape, as the start of
// the text, or as all of it when it was not cut.
void checkLogEscape(std::uint8_t parameter, std::string_view text) {
    const std::size_t limit = parameter;
    const std::string escaped = Utils::escapedForLog(text, limit);
    FUZZ_CHECK(escaped.size() <= limit, "within the bound");
    FUZZ_CHECK(Utils::isValidUtf8(escaped), "valid UTF-8");
    const std::string whole = Utils::escapedForLog(text, 4 * text.size() + 8);
    // Decided by size and not by a search for "...", which the text itself may contain.
    const bool cut = whole.size() > limit;
    if (!cut) {
        FUZZ_CHECK(escaped == whole, "a text that fits is shown whole");
    } else {
        // A limit below 3 leaves room for only part of the ellipsis: limit 2 gives "..".
        const std::string_view ellipsis = std::string_view("...").substr(0, std::min<std::size_t>(3, limit));
        FUZZ_CHECK(escaped.size() >= ellipsis.size() &&
                       escaped.compare(escaped.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0,
                   "a cut text ends in an ellipsis");
        FUZZ_CHECK(whole.compare(0, escaped.size() - ellipsis.size(), escaped, 0,
                                 escaped.size() - ellipsis.size()) == 0,
                   "a cut text is a start of the whole one");
    }
    std::string back;
    std::size_t i = 0;
    const std::string_view shown = std::string_view(escaped).substr(0, cut ? escaped.size() - std::min<std::size_t>(3, limit) : escaped.size());
    // Reads a fixed number of digits without a bounds test of its own, so each caller first checks
    // that the escape is whole.
    const auto hexAt = [&shown](std::size_t at, std::size_t digits) {
        unsigned long value = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const char c = shown[at + k];
            const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            FUZZ_CHECK(hex, "lower-case hexadecimal digits");
            value = value * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        return value;
    };
    while (i < shown.size()) {
        const auto c = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "no C0 control or DEL is shown");
        FUZZ_CHECK(c != '"', "no bare double quote");
        if (c >= 0x80) {
            // The lead byte can be taken at its word because the escaped text was found to be
            // valid UTF-8 above, and dropping the ASCII dots at its end does not change that.
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            FUZZ_CHECK(i + length <= shown.size(), "a character is whole");
            // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4
            // bytes. For E2 80 8E the code grows from 2 to 0x80 to 0x200E, which is hidden and
            // would fail.
            char32_t code = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                code = (code << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3F);
            }
            FUZZ_CHECK(!isHidden(code), "no C1, bidirectional or format control is shown");
            back.append(shown.substr(i, length));
            i += length;
            continue;
        }
        if (c != '\\') {
            back += shown[i++];
            continue;
        }
        FUZZ_CHECK(i + 1 < shown.size(), "an escape is whole");
        const char kind = shown[i + 1];
        if (kind == 'x') {
            FUZZ_CHECK(i + 4 <= shown.size(), "a byte escape is whole");
            // Such an escape stands for one raw byte, which need not be valid UTF-8 by itself, so
            // `back` is rebuilt in bytes and not in characters.
            back += static_cast<char>(hexAt(i + 2, 2));
            i += 4;
            continue;
        }
        if (kind == 'u') {
            FUZZ_CHECK(i + 6 <= shown.size(), "a character escape is whole");
            const auto code = static_cast<char32_t>(hexAt(i + 2, 4));
            FUZZ_CHECK(isHidden(code), "only a hidden character is escaped so");
            // Writes the code as UTF-8 again: 0x061C becomes D8 9C. The last byte is common to
            // both forms, and a four-byte form is not needed for any code isHidden accepts.
            if (code < 0x800) {
                back += static_cast<char>(0xC0 | (code >> 6));
            } else {
                back += static_cast<char>(0xE0 | (code >> 12));
                back += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            }
            back += static_cast<char>(0x80 | (code & 0x3F));
            i += 6;
            continue;
        }
        FUZZ_CHECK(kind == '\\' || kind == '"' || kind == 'n' || kind == 'r' || kind == 't', "a known escape");
        back += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
        i += 2;
    }
    if (cut) {
        // substr stops at the end of the text, so reading back more than was given fails the
        // comparison too.
        FUZZ_CHECK(text.substr(0, back.size()) == back, "the shown bytes read back");
    } else {
        FUZZ_CHECK(back == text, "the whole text reads back");
    }
}

// A record made safe for a log line is one compact JSON value within its
// bound (the parameter times 64, at least 16): valid UTF-8, no control,
// bidirectional or format character or separator shown raw, and written
// again as it stands (nothing left to escape or to compact); a string that
// was cut ends in "...".
void checkJsonForLog(std::uint8_t parameter, std::string_view text) {
    const std::size_t bound = std::max<std::size_t>(std::size_t{parameter} * 64, Utils::kMinJsonForLogBytes);
    const std::string shown = Utils::jsonForLog(text, bound);
    FUZZ_CHECK(!shown.empty() && shown.size() <= bound, "within the bound");
    FUZZ_CHECK(Utils::isValidUtf8(shown), "valid UTF-8");
    // Looks only at what is shown raw. Escapes such as \n pass as plain ASCII and are not decoded,
    // unlike in checkLogEscape. The validity check above keeps the reads of following bytes inside
    // the string.
    for (std::size_t i = 0; i < shown.size();) {
        const auto c = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "no C0 control or DEL is shown");
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        char32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3F);
        }
        FUZZ_CHECK(!isHidden(code), "no C1, bidirectional or format control is shown");
        i += length;
    }
    // The same bound is used again: the text already fits it, so a second pass has no reason to
    // cut.
    FUZZ_CHECK(Utils::jsonForLog(shown, bound) == shown, "one compact JSON value, written again as it stands");
    // A bound of 12 bytes per input byte plus 64 gives the uncut form to compare with; 10 bytes of
    // text get 184. If the two differ, the smaller bound must have cut something.
    if (Utils::jsonForLog(text, 2 * text.size() * 6 + 64) != shown) {
        // Five is the shortest cut string: an opening quote, three dots and the closing quote. The
        // size test also keeps the subtraction from wrapping.
        FUZZ_CHECK(shown.size() >= 5 && shown.compare(shown.size() - 4, 4, "...\"") == 0,
                   "what does not fit is a string cut with an ellipsis");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint8_t helper = input.byte();
    // Read for every helper, even those that ignore it, so that the text starts at byte 2
    // throughout.
    const std::uint8_t parameter = input.byte();
    switch (helper) {
        case 0:
            checkHex(parameter, input.restAsText());
            break;
        case 1:
            checkBase64(input.restAsText());
            break;
        case 2:
            checkUtf8(parameter, input.restAsText());
            break;
        case 3:
            checkNumbers(input.restAsText());
            break;
        case 4:
            // Gets the reader itself, because it takes two short pieces before the rest.
            checkPieces(parameter, input);
            break;
        case 5:
            checkUuid(input.restAsText());
            break;
        case 6:
            checkExpansion(input.restAsText());
            break;
        case 7:
            checkLogEscape(parameter, input.restAsText());
            break;
        case 8:
            checkJsonForLog(parameter, input.restAsText());
            break;
        // Values from 9 up do nothing. They are not folded onto the known helpers, so adding a
        // case leaves the meaning of inputs for the others unchanged.
        default:
            break;
    }
    return 0;
}
