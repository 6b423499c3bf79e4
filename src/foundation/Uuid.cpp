/*
 * Converts 16-byte identifiers to and from text, creates random ones and compares them. One table
 * of digit groups drives both writing and parsing, so the two directions agree on where each byte
 * stands. Null pointers to an identifier being read are replaced by a shared all-zero array, which
 * lets the formatting and comparison code run without null checks of its own.
 */
#include "foundation/Uuid.h"

#include <cstring>

#include "foundation/Encoding.h"
#include "platform/Random.h"

namespace Utils {

namespace {

constexpr std::uint8_t kNullUuid[kUuidSize] = {};

// Digit groups of the text form: offset of the first digit and byte count.
struct DigitGroup {
    // Counted from the first digit, without the opening brace.
    std::size_t offset;
    std::size_t bytes;
};
// Each group takes two digits per byte plus one dash, so the second starts at 4 * 2 + 1 = 9. The
// last ends at 24 + 12 = 36, the plain length.
constexpr DigitGroup kDigitGroups[] = {{0, 4}, {9, 2}, {14, 2}, {19, 2}, {24, 6}};

constexpr std::size_t kPlainLength = 36;
constexpr std::size_t kBracedLength = 38;

const std::uint8_t* orNull(const std::uint8_t* uuid) noexcept {
    return uuid != nullptr ? uuid : kNullUuid;
}

}  // namespace

std::string newUuidString() noexcept {
    std::uint8_t uuid[kUuidSize];
    if (platform::randomBytes(uuid, sizeof(uuid))) {
        // RFC 4122 version 4 and variant bits, placed so that the text form
        // reads as a standard random UUID.
        uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
        // Leaves 8, 9, a or b as the first digit of the fourth group; 0xFF, for example, becomes
        // 0xBF.
        uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    } else {
        std::memset(uuid, 0, sizeof(uuid));
    }
    std::string text;
    uuidToString(uuid, text);
    return text;
}

bool uuidToString(const std::uint8_t* uuid, std::string& out) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::uint8_t* bytes = orNull(uuid);
    // Filling with dashes first means the separators are simply the positions that no digit or
    // brace overwrites.
    out.assign(kBracedLength, '-');
    out.front() = '{';
    out.back() = '}';
    std::size_t byte = 0;
    for (const DigitGroup& group : kDigitGroups) {
        char* digits = &out[1 + group.offset];
        for (std::size_t i = 0; i < group.bytes; ++i, ++byte) {
            digits[2 * i] = kDigits[bytes[byte] >> 4];
            digits[2 * i + 1] = kDigits[bytes[byte] & 0x0F];
        }
    }
    return true;
}

bool uuidBytesToString(const std::uint8_t* uuid, std::string& out) noexcept {
    return uuidToString(uuid, out);
}

bool uuidFromString(const char* text, std::uint8_t* out) noexcept {
    if (out == nullptr) {
        return false;
    }
    std::memset(out, 0, kUuidSize);
    if (text == nullptr) {
        return false;
    }
    // Looks no further than one character past the longest accepted form.
    const std::size_t length = strnlen(text, kBracedLength + 1);
    if (length != kPlainLength && length != kBracedLength) {
        return false;
    }
    const char* digits = text;
    if (text[0] == '{') {
        if (length != kBracedLength || text[kBracedLength - 1] != '}') {
            return false;
        }
        digits = text + 1;
    }
    // Parsed into a local array so that a bad digit in a later group leaves the output all zero,
    // not half written.
    std::uint8_t bytes[kUuidSize];
    std::size_t byte = 0;
    for (const DigitGroup& group : kDigitGroups) {
        // Room for the largest group, 6 bytes as 12 digits, and the terminator that ends the text
        // handed to hexToBytes.
        char groupText[2 * 6 + 1];
        std::memcpy(groupText, digits + group.offset, 2 * group.bytes);
        groupText[2 * group.bytes] = '\0';
        if (hexToBytes(groupText, bytes + byte, group.bytes) != group.bytes) {
            return false;
        }
        byte += group.bytes;
    }
    std::memcpy(out, bytes, kUuidSize);
    return true;
}

// Zero means equal, so the result must not be used as a truth value.
int uuidEquals(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    return std::memcmp(orNull(a), orNull(b), kUuidSize);
}

bool isNullUuid(const std::uint8_t* uuid) noexcept {
    return uuidEquals(uuid, kNullUuid) == 0;
}

}  // namespace Utils
