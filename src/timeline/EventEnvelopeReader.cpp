#include "timeline/EventEnvelopeReader.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "config/JsonText.h"
#include "foundation/Encoding.h"

namespace EventEnvelope {
namespace {

using Json = nlohmann::json;

// Bytes a string runs over without a closer look: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) {
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    }
    return plain;
}();

bool isDigit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
}

// Checks one text by the grammar and limits of
// ConfigurationObjects::parseJsonText (nlohmann's strict lexer and parser: RFC
// 8259, a UTF-8 byte order mark allowed at the very start, a NUL after the
// document ending the text, strings of well-formed UTF-8 with escapes whose
// surrogates pair, numbers that are finite as doubles, nesting at most
// kMaxEventNestingDepth), building only the reduction: a scalar it keeps is
// read by nlohmann from its own bytes, so it has the document's value. Each
// value is one recursive call, at most one per level of nesting. One thread at
// a time.
class Scanner {
public:
    Scanner(std::string_view text, std::span<const std::string_view> members)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()), members_(members) {}

    bool run(Json& out) {
        if (end_ - at_ >= 1 && at_[0] == 0xEF) {
            if (end_ - at_ < 3 || at_[1] != 0xBB || at_[2] != 0xBF) {
                return false;
            }
            at_ += 3;
        }
        if (!value(Role::kDocument, &out)) {
            return false;
        }
        skipSpace();
        if (at_ == end_) {
            return true;
        }
        // nlohmann's lexer reads a NUL where a token begins as the end of
        // the input; parseJsonText's nesting check still reads what follows.
        return *at_ == '\0' &&
               !ConfigurationObjects::nestsDeeperThan(
                   std::string_view(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(end_ - at_)),
                   kMaxEventNestingDepth);
    }

private:
    // What a value is to the reduction.
    enum class Role {
        kDocument,  // the whole text: an object, or null in its place
        kWrapper,   // the wrapper key's value: an object of members, or null
        kMember,    // a member asked for: its value, containers empty
        kOther,     // checked, not kept
    };

    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) {
            ++at_;
        }
    }

    bool consume(char expected) {
        skipSpace();
        if (at_ == end_ || *at_ != static_cast<unsigned char>(expected)) {
            return false;
        }
        ++at_;
        return true;
    }

    // `slot` receives what the role keeps (null for kOther).
    bool value(Role role, Json* slot) {
        skipSpace();
        if (at_ == end_) {
            return false;
        }
        const unsigned char* const start = at_;
        switch (*at_) {
            case '{':
                return object(role, slot);
            case '[':
                if (slot != nullptr) {
                    *slot = role == Role::kMember ? Json::array() : Json();
                }
                return array();
            case '"':
                if (!string()) {
                    return false;
                }
                break;
            case 't':
                if (!literal("true")) {
                    return false;
                }
                break;
            case 'f':
                if (!literal("false")) {
                    return false;
                }
                break;
            case 'n':
                if (!literal("null")) {
                    return false;
                }
                break;
            default:
                if (*at_ != '-' && !isDigit(*at_)) {
                    return false;
                }
                if (!number()) {
                    return false;
                }
                break;
        }
        if (slot != nullptr) {
            *slot = role == Role::kMember ? scalar(start, at_) : Json();
        }
        return true;
    }

    // A scalar's value, as the document has it.
    static Json scalar(const unsigned char* start, const unsigned char* end) { return Json::parse(start, end); }

    bool enter() {
        ++at_;
        return ++depth_ <= kMaxEventNestingDepth;
    }

    bool array() {
        if (!enter()) {
            return false;
        }
        if (closes(']')) {
            return true;
        }
        for (bool more = true; more;) {
            if (!value(Role::kOther, nullptr) || !next(']', more)) {
                return false;
            }
        }
        return true;
    }

    // At an empty container's closer: passed, one level up.
    bool closes(char closer) {
        skipSpace();
        if (at_ == end_ || *at_ != static_cast<unsigned char>(closer)) {
            return false;
        }
        ++at_;
        --depth_;
        return true;
    }

    // After an element or member: a comma (`more`), or the closer, passed,
    // one level up; false for anything else.
    bool next(char closer, bool& more) {
        skipSpace();
        more = at_ != end_ && *at_ == ',';
        if (more) {
            ++at_;
            return true;
        }
        return closes(closer);
    }

    bool object(Role role, Json* slot) {
        // The members of the document and of the wrapper are looked at; any
        // other object is only checked.
        Json* kept = nullptr;
        if (slot != nullptr) {
            *slot = Json::object();
            if (role == Role::kDocument || role == Role::kWrapper) {
                kept = slot;
            }
        }
        if (!enter()) {
            return false;
        }
        if (closes('}')) {
            return true;
        }
        for (bool more = true; more;) {
            skipSpace();
            if (at_ == end_ || *at_ != '"') {
                return false;
            }
            const unsigned char* const keyStart = at_;
            if (!string()) {
                return false;
            }
            const unsigned char* const keyEnd = at_;
            if (!consume(':')) {
                return false;
            }
            Role memberRole = Role::kOther;
            Json* memberSlot = nullptr;
            if (kept != nullptr) {
                const std::string key = keyText(keyStart, keyEnd);
                if (role == Role::kDocument && key == kWrapperKey) {
                    // A later occurrence replaces an earlier one, as in the
                    // document.
                    memberRole = Role::kWrapper;
                    memberSlot = &(*kept)[key];
                } else if (role == Role::kWrapper && asked(key)) {
                    memberRole = Role::kMember;
                    memberSlot = &(*kept)[key];
                }
            }
            if (!value(memberRole, memberSlot) || !next('}', more)) {
                return false;
            }
        }
        return true;
    }

    bool asked(const std::string& key) const {
        for (const std::string_view member : members_) {
            if (key == member) {
                return true;
            }
        }
        return false;
    }

    // A checked key's text: its bytes, or, with escapes, what they stand for.
    std::string keyText(const unsigned char* start, const unsigned char* end) const {
        // `start` is the opening quote, `end` just past the closing one.
        const std::string_view raw(reinterpret_cast<const char*>(start) + 1, static_cast<std::size_t>(end - start) - 2);
        if (raw.find('\\') == std::string_view::npos) {
            return std::string(raw);
        }
        return Json::parse(start, end).get<std::string>();
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(reinterpret_cast<const char*>(at_), word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // The bytes after the current one, one per range and each within it:
    // passed when they all are.
    bool continuation(std::initializer_list<std::pair<unsigned char, unsigned char>> ranges) {
        if (static_cast<std::size_t>(end_ - at_) <= ranges.size()) {
            return false;
        }
        const unsigned char* next = at_ + 1;
        for (const auto& [low, high] : ranges) {
            if (*next < low || *next > high) {
                return false;
            }
            ++next;
        }
        at_ = next;
        return true;
    }

    // Four hexadecimal digits after "\u": their value, or -1.
    int codeUnit() {
        if (end_ - at_ < 4) {
            return -1;
        }
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = Utils::hexDigitValue(static_cast<char>(*at_++));
            if (digit < 0) {
                return -1;
            }
            unit = unit * 16 + digit;
        }
        return unit;
    }

    bool escape() {
        // At the byte after the backslash.
        if (at_ == end_) {
            return false;
        }
        switch (*at_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u': {
                const int unit = codeUnit();
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
                    return false;
                }
                if (unit < 0xD800 || unit > 0xDBFF) {
                    return true;
                }
                if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
                    return false;
                }
                at_ += 2;
                const int low = codeUnit();
                return low >= 0xDC00 && low <= 0xDFFF;
            }
            default:
                return false;
        }
    }

    // At the opening quote; ends past the closing one.
    bool string() {
        ++at_;
        while (true) {
            while (at_ != end_ && kPlainStringBytes[*at_]) {
                ++at_;
            }
            if (at_ == end_) {
                return false;
            }
            const unsigned char byte = *at_;
            if (byte == '"') {
                ++at_;
                return true;
            }
            if (byte == '\\') {
                ++at_;
                if (!escape()) {
                    return false;
                }
                continue;
            }
            // Well-formed UTF-8 only (the Unicode standard's table 3-7);
            // control characters must be escaped.
            bool ok = false;
            if (byte >= 0xC2 && byte <= 0xDF) {
                ok = continuation({{0x80, 0xBF}});
            } else if (byte == 0xE0) {
                ok = continuation({{0xA0, 0xBF}, {0x80, 0xBF}});
            } else if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) {
                ok = continuation({{0x80, 0xBF}, {0x80, 0xBF}});
            } else if (byte == 0xED) {
                ok = continuation({{0x80, 0x9F}, {0x80, 0xBF}});
            } else if (byte == 0xF0) {
                ok = continuation({{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
            } else if (byte >= 0xF1 && byte <= 0xF3) {
                ok = continuation({{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
            } else if (byte == 0xF4) {
                ok = continuation({{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}});
            }
            if (!ok) {
                return false;
            }
        }
    }

    // The digits from the current position; how many.
    std::size_t digits() {
        const unsigned char* const start = at_;
        while (at_ != end_ && isDigit(*at_)) {
            ++at_;
        }
        return static_cast<std::size_t>(at_ - start);
    }

    // A number by RFC 8259's grammar, refused, as nlohmann refuses it, when
    // it is not finite as a double.
    bool number() {
        const unsigned char* const start = at_;
        if (*at_ == '-') {
            ++at_;
        }
        if (at_ == end_ || !isDigit(*at_)) {
            return false;
        }
        const bool zero = *at_ == '0';
        const std::size_t whole = zero ? (++at_, 1) : digits();
        bool plain = true;
        std::size_t leadingZeros = 0;  // of the fraction, when the whole part is 0
        bool fractionNonZero = false;
        if (at_ != end_ && *at_ == '.') {
            plain = false;
            ++at_;
            const unsigned char* const fraction = at_;
            if (digits() == 0) {
                return false;
            }
            while (fraction + leadingZeros != at_ && fraction[leadingZeros] == '0') {
                ++leadingZeros;
            }
            fractionNonZero = fraction + leadingZeros != at_;
        }
        std::int64_t exponent = 0;
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            plain = false;
            ++at_;
            bool negative = false;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) {
                negative = *at_ == '-';
                ++at_;
            }
            if (at_ == end_ || !isDigit(*at_)) {
                return false;
            }
            while (at_ != end_ && isDigit(*at_)) {
                // Saturated: far beyond any double's range either way.
                exponent = std::min<std::int64_t>(exponent * 10 + (*at_ - '0'), 1000000000);
                ++at_;
            }
            exponent = negative ? -exponent : exponent;
        }
        // Below 10^308 every value is finite: an integer of fewer digits
        // (nlohmann reads one past 64 bits as a double), any other number
        // whose whole digits and exponent stay within.
        if ((plain && whole <= 308) || (!plain && static_cast<std::int64_t>(whole) + exponent <= 308)) {
            return true;
        }
        double parsed = 0;
        const auto [end, error] =
            std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(at_), parsed);
        if (error != std::errc::result_out_of_range) {
            return error == std::errc();
        }
        // Out of range: an overflow (not finite, refused) unless the value
        // is below 1 (it underflows to a finite one): only a whole part of
        // 0 with the first digit of its fraction past the exponent.
        if (!zero) {
            return false;
        }
        return !fractionNonZero || static_cast<std::int64_t>(leadingZeros) + 1 > exponent;
    }

    const unsigned char* at_;
    const unsigned char* const end_;
    const std::span<const std::string_view> members_;
    int depth_ = 0;
};

}  // namespace

bool read(std::string_view text, std::span<const std::string_view> members, nlohmann::json& out) noexcept {
    try {
        Json reduced;
        Scanner scanner(text, members);
        if (!scanner.run(reduced)) {
            return false;
        }
        out = std::move(reduced);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace EventEnvelope
