// Text helpers: strict decimal parsing, UTF-16 to UTF-8 conversion, UTF-8
// checking, repair and cutting, splitting, trimming, comparing without regard
// to case and replacing, and the search for a name=value attribute in free
// text.
//
// Free, reentrant functions without state or locks; they never throw. A
// std::string_view argument must not be built from a null pointer; the
// `const char*` arguments accept null as documented per function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// Reads the whole of `text` as a base-10 signed 32-bit number: optional
// leading white space, an optional '+' or '-', one or more digits and nothing
// after them. False for null, empty, partial ("12a", "1 ") or out-of-range
// texts; `out` is written only on success.
bool parseInt(const char* text, std::int32_t& out) noexcept;

// parseInt's value, or `defaultValue` when parseInt fails.
std::int32_t toIntOr(const char* text, std::int32_t defaultValue) noexcept;

// As parseInt for the unsigned 32-bit range; a '-' sign is refused, so "-0"
// fails too.
bool parseUnsigned(const char* text, std::uint32_t& out) noexcept;

// parseUnsigned's value, or `defaultValue` when parseUnsigned fails.
std::uint32_t toUnsignedOr(const char* text, std::uint32_t defaultValue) noexcept;

// Converts the NUL-terminated UTF-16 `text` to UTF-8. A surrogate that is not
// part of a pair becomes U+FFFD. Null gives the empty text.
std::string wideToUtf8(const char16_t* text) noexcept;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut sequence).
bool isValidUtf8(std::string_view text) noexcept;

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
// maximal ill-formed subpart (the Unicode recommended practice, as Python's
// "replace" error handler does). Well-formed text comes back unchanged. Used
// on text taken from the network before it enters a record.
std::string replaceInvalidUtf8(std::string_view text) noexcept;

// Copies the NUL-terminated UTF-8 `source` into `destination`, cut at a
// character boundary to at most `capacity` - 1 bytes, and writes a NUL after
// the copy when `terminate` is set. With `capacity` 0 nothing is written.
// Reads at most `capacity` bytes of `source`; never steps before its start,
// even when it holds only continuation bytes. A null `source` copies as the
// empty text; a null `destination` receives nothing. Returns `destination`.
char* copyUtf8Truncated(char* destination, const char* source, std::size_t capacity, bool terminate) noexcept;

// The maximal runs of characters not in `delimiters`, in text order or, with
// `reverse`, last first. Empty pieces never appear.
std::vector<std::string> split(std::string_view text, std::string_view delimiters, bool reverse = false) noexcept;

// Removes every leading and trailing character of `text` that is in
// `characters`; a text made only of them becomes empty.
void trim(std::string& text, std::string_view characters = " \t\n\v\f\r") noexcept;

// True when `a` and `b` hold the same bytes, ASCII letters compared without
// regard to case (other bytes must match exactly).
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Turns every CR LF pair of `text` into a single LF, in place.
void crlfToLf(std::string& text) noexcept;

// `text` with every occurrence of `from`, scanning left to right, replaced by
// `to`; inserted text is never scanned again. An empty `from` returns `text`
// unchanged.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) noexcept;

// `text` as one log line may show a text received from outside (a relay's
// close reason, a discovery field, a certificate name, an error text from a
// library), so that the line stays valid UTF-8, nothing in it moves the
// reader's cursor or reorders what it shows, and the text reads without
// ambiguity between double quotes. The output is always valid UTF-8; in it
// (H stands for a lower-case hexadecimal digit):
//   - a backslash becomes \\ and a double quote \";
//   - LF, CR and TAB become \n, \r and \t;
//   - every other C0 control (U+0000 to U+001F) and DEL becomes \xHH;
//   - every byte that is not part of well-formed UTF-8 (a stray continuation
//     byte, an overlong form, a surrogate, a value above U+10FFFF, a cut
//     sequence) becomes \xHH, one escape per byte;
//   - the C1 controls (U+0080 to U+009F), the bidirectional and format
//     controls U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069,
//     and the separators U+2028 and U+2029 become \uHHHH (always four
//     digits);
//   - every other character stays as its own UTF-8 bytes.
// `maxBytes` bounds the output: when the whole escaped text is longer, it is
// cut after the last character or escape that leaves room for "...", and
// "..." ends it, so a cut never splits a character or an escape (below 3
// bytes, only as much of "..." as fits). Reads only as much of `text` as the
// bound lets it show.
std::string escapedForLog(std::string_view text, std::size_t maxBytes = 128) noexcept;

// The smallest bound jsonForLog takes; a smaller one counts as this.
inline constexpr std::size_t kMinJsonForLogBytes = 16;

// `json` as one log line may quote a JSON record (a discovered group, an
// event's details, a report, a configuration), so that a program reading
// the line can still parse the record, and the line stays valid UTF-8 with
// nothing in it that moves the reader's cursor or reorders what it shows.
// The output is always exactly one valid, compact JSON value of at most
// `maxBytes` bytes, and valid UTF-8 (H stands for a lower-case hexadecimal
// digit):
//   - when `json` is one JSON value (white space around and between its
//     tokens allowed) whose compact form fits the bound, that form: the
//     white space left out, every token as it stands (escapes already in a
//     string included), and in strings DEL, the C1 controls, the
//     bidirectional and format controls and the separators that
//     escapedForLog writes as \uHHHH written as \uHHHH too. A raw C0
//     control in a string (which JSON does not allow) becomes its JSON
//     escape (\n, \r, \t, \b, \f, else \u00HH), and a maximal ill-formed
//     UTF-8 subpart \ufffd, so such a near-record comes out valid;
//   - otherwise (not JSON, or longer than the bound) a JSON string holding
//     the text, its characters escaped as above and '"' and '\' as \" and
//     \\; cut when longer than the bound after the last character or escape
//     that leaves room for "..." and the closing quote, so that its content
//     ends with "...". A reader tells such a line from a whole record by its
//     type: a string where the record (an object) was expected.
// Reads only as much of `json` as the bound lets it show.
std::string jsonForLog(std::string_view json, std::size_t maxBytes = 4096) noexcept;

// Finds the value of the attribute `name` in a text such as
// "key=value; other='x'" and copies at most `bufferSize` characters of it into
// `buffer`, without a terminator; returns the number copied.
//
// Only the first occurrence of `name` counts; it is matched ignoring ASCII
// case, and `found` tells whether it occurs (an empty or null name never
// does). White space may surround the '=' that must follow the name; without
// it the result is 0. A value opened by a double or single quote runs to the
// same quote (the other kind is copied); an unquoted value runs to white
// space, ',' or ';'. Either runs at most to the end of the text.
std::size_t findAttributeValue(const char* text, const char* name, char* buffer, std::size_t bufferSize,
                               bool& found) noexcept;

}  // namespace Utils
