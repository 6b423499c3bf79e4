// HTTP/1.x message heads: the status line, the header fields and what
// follows the blank line. The check of a WebSocket upgrade answer, which
// needs a digest, is in crypto/WebSocketAccept.h.
//
// Two parsers share the record (and a third reads header fields alone):
// - parseHttpMessageHead is lenient and never fails: it takes a whole text
//   (a response, or an SSDP datagram whose start line is a request line) and
//   keeps whatever parses.
// - parseHttpResponseHead is strict and incremental, for HTTP clients that
//   read a response piece by piece: it tells a complete head from an
//   incomplete or malformed one and bounds the head's size and field count.
// Both read only the bytes of the given view and perform no input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

struct HttpMessageHead {
    std::string version;          // first word of the start line ("HTTP/1.1")
    std::int32_t statusCode = 0;  // 0 when the second word is not a number
    std::string reason;           // rest of the start line, leading blanks removed
    // Lower-case field name -> value trimmed of blanks; a repeated field keeps
    // its last value.
    std::map<std::string, std::string> headers;
    std::string body;  // the bytes after the blank line (lenient parser only)

    // The value of the field `name` (matched without regard to case), or the
    // empty text when the head has no such field.
    std::string getHeader(std::string_view name) const;
};

// Lenient parse of a whole text. Lines end at LF (a CR before it is
// dropped). The start line gives version, statusCode and reason (statusCode 0
// and reason empty when the second word is not a decimal number, as in a
// request line). Header lines follow until an empty line; a line without ':'
// is skipped. Without a blank line the body stays empty.
HttpMessageHead parseHttpMessageHead(std::string_view text);

inline constexpr long kHttpHeadIncomplete = -2;
inline constexpr long kHttpHeadMalformed = -1;

// Strict parse of the HTTP/1.x response head at the start of `text`:
// "HTTP/d.d SP 3DIGIT [SP reason] CRLF", then field lines "token:
// value" (obsolete folded lines are joined to the previous value with a
// space) up to an empty line; bare LF line ends are accepted.
// Returns the head's length in bytes (through the blank line) and fills
// `head` (body left empty: the bytes after the head are the caller's);
// kHttpHeadIncomplete while no blank line has arrived and what arrived is
// well formed; kHttpHeadMalformed for a malformed head, more than
// `maxFields` fields, or a head (complete or not) longer than `maxBytes`.
long parseHttpResponseHead(std::string_view text, HttpMessageHead& head, std::size_t maxFields = 64,
                           std::size_t maxBytes = 64 * 1024);

// The header field lines of parseHttpResponseHead alone, from the start of
// `text` (the line after a start line) through the empty line that ends
// them, read by the same rules into `headers` (lower-case names, the last of
// a repeated field wins). Returns the length through the empty line,
// kHttpHeadIncomplete when the text ends first (a last line without its line
// end is not taken), or kHttpHeadMalformed at a malformed line, at field
// `maxFields` + 1, or once the lines read pass `maxBytes`. Whatever the
// result, the fields read before the stop stay in `headers`.
long parseHttpHeaderFields(std::string_view text, std::map<std::string, std::string>& headers,
                           std::size_t maxFields = 64, std::size_t maxBytes = 64 * 1024);
