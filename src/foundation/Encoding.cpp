/*
 * Converts bytes to hexadecimal or Base64 text and back, computes a 16-bit checksum and
 * complements buffers. Hexadecimal decoding takes two passes: isHexString accepts or refuses the
 * whole text, then hexToBytes converts it without checking digits again. Base64 is instead checked
 * group by group during decoding, so a failure has to clear bytes already written. Both Base64
 * directions use the same alphabet, from which the reverse table is built at compile time.
 */
#include "foundation/Encoding.h"

#include <cstring>

namespace Utils {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of kBase64Alphabet: 0..63 for alphabet characters, -1 otherwise.
struct Base64Table {
    std::int8_t value[256];

    constexpr Base64Table() : value{} {
        // Marking every byte first means anything the second loop does not list is refused. That
        // includes '=', which is how padding in a group's first two places fails.
        for (int c = 0; c < 256; ++c) {
            value[c] = -1;
        }
        // Stops at 64 so the literal's terminating NUL does not get a value.
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
        }
    }
};

constexpr Base64Table kBase64Values;

bool isBase64Blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string bytesToHex(const void* data, std::size_t count) noexcept {
    return bytesToHexWithSeparator(data, count, '\0');
}

std::string bytesToHexWithSeparator(const void* data, std::size_t count, char separator) noexcept {
    std::string text;
    if (data == nullptr || count == 0) {
        return text;
    }
    // With a separator this reserves one character more than needed: two bytes give "0A:FF", 5
    // characters out of 6 reserved.
    const std::size_t perByte = separator != '\0' ? 3 : 2;
    // Dividing the limit avoids the overflow that count * perByte could have; a count too large
    // gives an empty text.
    if (count > text.max_size() / perByte) {
        return text;
    }
    text.reserve(count * perByte);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0 && separator != '\0') {
            text.push_back(separator);
        }
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

bool isHexString(const char* text, std::size_t length) noexcept {
    if (text == nullptr || length == 0 || text[0] == '\0') {
        return false;
    }
    std::size_t pos = 0;
    // Each turn consumes one pair and at most one ':' after it. For "0A:1B" pos goes 2, 3, 5 and
    // ends equal to length, while "0A:" leaves pos at 3 with no pair to read and fails. A doubled
    // ':' fails the digit test on the next turn.
    while (true) {
        // A NUL here is either inside `length` or a ':' was the last character.
        if (pos >= length || text[pos] == '\0') {
            return false;
        }
        // The bound is tested before the second digit is read, so an odd last digit never causes a
        // read past length.
        if (hexDigitValue(text[pos]) < 0 || pos + 1 >= length || hexDigitValue(text[pos + 1]) < 0) {
            return false;
        }
        pos += 2;
        if (pos == length) {
            return true;
        }
        if (text[pos] == ':') {
            ++pos;
        }
    }
}

std::size_t hexToBytes(const char* text, std::uint8_t* out, std::size_t capacity) noexcept {
    if (text == nullptr) {
        return 0;
    }
    const std::size_t length = std::strlen(text);
    if (!isHexString(text, length)) {
        return 0;
    }
    // A valid text is pairs with at most one ':' after each but the last, so
    // its byte count follows from its length and its ':' count.
    std::size_t colons = 0;
    for (std::size_t i = 0; i < length; ++i) {
        colons += text[i] == ':' ? 1 : 0;
    }
    // "0A:1B" has length 5 and one colon, which gives (5 - 1) / 2 = 2 bytes. Knowing this before
    // the loop lets a too small capacity be refused with the output untouched.
    const std::size_t count = (length - colons) / 2;
    if (count > capacity || out == nullptr) {
        return 0;
    }
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < length;) {
        if (text[pos] == ':') {
            ++pos;
            continue;
        }
        // Neither lookup can give -1 here, and pos + 1 stays within the text, because isHexString
        // has already passed every pair.
        out[written++] = static_cast<std::uint8_t>((hexDigitValue(text[pos]) << 4) | hexDigitValue(text[pos + 1]));
        pos += 2;
    }
    return written;
}

std::string base64Encode(const void* data, std::size_t count) noexcept {
    std::string text;
    if (data == nullptr || count == 0) {
        return text;
    }
    // Compares quotients so that the rounded-up size reserved below cannot overflow.
    if (count / 3 >= text.max_size() / 4) {
        return text;
    }
    text.reserve((count + 2) / 3 * 4);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t group =
            static_cast<std::uint32_t>(bytes[i]) << 16 | static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
        text.push_back(kBase64Alphabet[group >> 18]);
        text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        text.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
        text.push_back(kBase64Alphabet[group & 0x3F]);
    }
    const std::size_t rest = count - i;
    if (rest != 0) {
        // The missing bytes count as zero bits. The single byte 0x4D gives group 0x4D0000, whose
        // first two sextets are 19 and 16, so the text is "TQ==".
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        }
        text.push_back(kBase64Alphabet[group >> 18]);
        text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        text.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
        text.push_back('=');
    }
    return text;
}

bool base64Decode(std::string_view text, std::vector<std::uint8_t>& out) noexcept {
    out.clear();
    // Four characters yield at most three bytes, so this is enough for any input; blanks and
    // padding only lower the need.
    out.reserve(text.size() / 4 * 3);
    char group[4];
    std::size_t filled = 0;
    bool padded = false;  // a group with '=' has been decoded; nothing may follow
    for (char c : text) {
        if (isBase64Blank(c)) {
            continue;
        }
        // Comes after the blank test, so whitespace may follow the padding but any other character
        // fails.
        if (padded) {
            out.clear();
            return false;
        }
        group[filled++] = c;
        if (filled < 4) {
            continue;
        }
        filled = 0;
        const int v0 = kBase64Values.value[static_cast<unsigned char>(group[0])];
        const int v1 = kBase64Values.value[static_cast<unsigned char>(group[1])];
        int padding = 0;
        // Only a '=' in the fourth place makes the group padded; the third place then decides
        // between one and two missing bytes. A '=' in the third place alone is refused.
        if (group[3] == '=') {
            padding = group[2] == '=' ? 2 : 1;
        } else if (group[2] == '=') {
            out.clear();
            return false;
        }
        // Padded places are set to 0 rather than looked up, since the table's -1 for '=' would
        // fail the check below.
        const int v2 = padding == 2 ? 0 : kBase64Values.value[static_cast<unsigned char>(group[2])];
        const int v3 = padding != 0 ? 0 : kBase64Values.value[static_cast<unsigned char>(group[3])];
        if (v0 < 0 || v1 < 0 || v2 < 0 || v3 < 0) {
            out.clear();
            return false;
        }
        // For "TQ==" the values 19, 16, 0, 0 rebuild 0x4D0000, and with padding 2 only the top
        // byte 0x4D is stored.
        const std::uint32_t bits = static_cast<std::uint32_t>(v0) << 18 | static_cast<std::uint32_t>(v1) << 12 |
                                   static_cast<std::uint32_t>(v2) << 6 | static_cast<std::uint32_t>(v3);
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(bits));
        }
        padded = padding != 0;
    }
    // One to three characters were left without a full group, so the bytes decoded so far are
    // discarded too.
    if (filled != 0) {
        out.clear();
        return false;
    }
    return true;
}

std::uint16_t crc16Ccitt(const void* data, std::size_t count) noexcept {
    std::uint16_t crc = 0xFFFF;
    if (data == nullptr) {
        return crc;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        // Handles a whole byte at once without a table. The high byte of crc is mixed with the
        // input, and the shift by 4 carries the upper half's feedback into the lower half. The
        // shifts by 12, 5 and 0 then match the set bits of polynomial 0x1021. For a single byte
        // 0x00, x goes from 0xFF to 0xF0 and crc becomes 0xE1F0.
        std::uint8_t x = static_cast<std::uint8_t>(crc >> 8) ^ bytes[i];
        x ^= x >> 4;
        crc = static_cast<std::uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
    return crc;
}

void invertBits(void* data, std::size_t count) noexcept {
    if (data == nullptr) {
        return;
    }
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        // The complement is computed as an int, so the cast keeps just the low byte: 0x0F becomes
        // 0xF0. A second call over the same bytes restores them.
        bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
    }
}

}  // namespace Utils
