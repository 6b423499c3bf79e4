// Conversions between bytes and text: hexadecimal, Base64 (RFC 4648), and the
// CRC-16 used as a message hash.
//
// Free, reentrant functions without state or locks. They never throw: failure
// is a false or 0 result or an empty text. A null pointer with a count of 0 is
// always accepted; a null pointer with a non-zero count is treated as no data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// Two upper-case digits per byte, no separator ("0AFF"). Count 0 gives "".
std::string bytesToHex(const void* data, std::size_t count) noexcept;

// As bytesToHex with `separator` between bytes and none after the last
// ("0A:FF"); a separator of '\0' means none.
std::string bytesToHexWithSeparator(const void* data, std::size_t count, char separator) noexcept;

// The value of a hexadecimal digit of either case, -1 for any other character.
int hexDigitValue(char c) noexcept;

// True when the first `length` characters of `text` are one or more pairs of
// hexadecimal digits (either case), optionally with a single ':' between two
// pairs ("0a1B", "0A:1B"). A NUL within `length`, an odd digit, a leading,
// trailing or doubled ':' make it false, as do a null text and length 0.
// Reads no further than the first NUL or `length`, whichever comes first.
bool isHexString(const char* text, std::size_t length) noexcept;

// Decodes the NUL-terminated `text` when the whole of it passes isHexString;
// ':' separators are skipped. Returns the number of bytes written to `out`.
// Returns 0 and writes nothing when the text is null, empty or not
// hexadecimal, or when its bytes do not all fit in `capacity`.
std::size_t hexToBytes(const char* text, std::uint8_t* out, std::size_t capacity) noexcept;

// Standard Base64 with '=' padding and no line breaks: 4 characters per
// started group of 3 bytes.
std::string base64Encode(const void* data, std::size_t count) noexcept;

// Strict Base64 decoding into `out` (replaced). Spaces, tabs, CR, LF, VT and
// FF are ignored anywhere. False, with `out` emptied, when the remaining
// length is not a multiple of 4, a character is outside the standard
// alphabet (so "-" and "_" are refused), or '=' padding is misplaced: only in
// the last group, never in a group's first two places, and a third-place '='
// needs a fourth. Whitespace alone decodes to no bytes.
bool base64Decode(std::string_view text, std::vector<std::uint8_t>& out) noexcept;

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, neither input
// nor output reflected, no final XOR. "123456789" gives 0x29B1; no data gives
// 0xFFFF.
std::uint16_t crc16Ccitt(const void* data, std::size_t count) noexcept;

// Replaces each of the `count` bytes by its bitwise complement, in place.
void invertBits(void* data, std::size_t count) noexcept;

}  // namespace Utils
