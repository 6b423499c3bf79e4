// Identifiers (UUIDs): 16 bytes, written as 38 characters of braced
// lower-case hexadecimal in groups of 4, 2, 2, 2 and 6 bytes,
// "{00112233-4455-6677-8899-aabbccddeeff}". The bytes appear in the order they
// are stored (no byte swapping of the first three groups), so bytes to text
// and back give the same bytes.
//
// Free, reentrant functions without state or locks; they never throw. An
// identifier argument points at 16 readable bytes; a null pointer stands for
// the null (all-zero) identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils {

inline constexpr std::size_t kUuidSize = 16;

// A new random (version 4) identifier in text form. When the random source
// fails, the text of the null identifier.
std::string newUuidString() noexcept;

// Writes the text form of `uuid` to `out`. Always true.
bool uuidToString(const std::uint8_t* uuid, std::string& out) noexcept;

// The same as uuidToString, for a raw node identifier.
bool uuidBytesToString(const std::uint8_t* uuid, std::string& out) noexcept;

// Parses `text` into the 16 bytes at `out`. Accepted: 36 characters
// ("00112233-4455-...") or 38 characters. A text that starts with '{' must be
// 38 long and end with '}'; a 38-character text without '{' is read from its
// first character and its last two are ignored. The characters between the
// digit groups are not examined. On any failure false, and `out` (when not
// null) is set to the null identifier.
bool uuidFromString(const char* text, std::uint8_t* out) noexcept;

// 0 when the identifiers are equal, otherwise negative or positive as the
// first differing byte of `a` is smaller or larger than that of `b`.
int uuidEquals(const std::uint8_t* a, const std::uint8_t* b) noexcept;

// True when all 16 bytes are zero.
bool isNullUuid(const std::uint8_t* uuid) noexcept;

}  // namespace Utils
