// HttpResponseReader: one HTTP/1.x response read from bytes that arrive in
// pieces, as the HTTP client receives them from its peer.
//
// The head (status line and at most 64 header fields in at most 64 KiB) is
// parsed with the project's strict response-head parser once its blank line
// has arrived. The body is the bytes after the head, exactly as many as the
// Content-Length field says (1 to 63 decimal digits; any other value, or no such field,
// means no body); bytes beyond it are never taken. With a body limit, a
// Content-Length above it ends the reading as soon as the head is parsed
// (kTooLarge), before any body byte is kept. The reader holds only
// what it was given and performs no input or output, so any byte sequence
// may be fed to it. One thread uses a reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/HttpMessageHead.h"

class HttpResponseReader {
public:
    static constexpr std::size_t kMaxHeaderFields = 64;
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    static constexpr std::size_t kReadChunkBytes = 8192;

    enum class State {
        kHead,       // the head has not been completed yet
        kBody,       // the head is parsed, body bytes are still missing
        kComplete,   // head and the whole body are in
        kMalformed,  // the head does not parse; nothing more is taken
        kTooLarge,   // the head names a body above the limit; nothing more is taken
    };

    // The largest body taken; 0 (the default) sets no limit. Before the
    // first feed.
    void setMaxBodyBytes(std::uint64_t limit) { maxBodyBytes_ = limit; }

    // Takes the next received bytes. While the body is being read, at most
    // bodyBytesMissing() of them are kept; the rest are ignored. Returns the
    // state afterwards. Bytes given after kComplete or kMalformed are ignored.
    State feed(const std::uint8_t* bytes, std::size_t length);

    State state() const { return state_; }

    // How many bytes the next read should ask for: kReadChunkBytes while the
    // head is incomplete, the missing body bytes (at most kReadChunkBytes)
    // while the body is read, 0 when nothing more is wanted.
    std::size_t nextReadSize() const;

    // The status code of the parsed head; 0 before.
    std::int32_t statusCode() const { return head_.statusCode; }
    const HttpMessageHead& head() const { return head_; }
    // The Content-Length value, 0 when absent or invalid.
    std::uint64_t bodyLength() const { return bodyLength_; }
    // Whether the parsed head names a valid Content-Length.
    bool hasBodyLength() const { return hasBodyLength_; }
    std::uint64_t bodyBytesMissing() const;

    // The body bytes received so far (all of it once kComplete).
    const std::string& body() const { return body_; }

    // Reads a Content-Length value: 1 to 63 decimal digits that fit 64 bits.
    // False for anything else.
    static bool parseContentLength(const std::string& text, std::uint64_t& out);

private:
    State state_ = State::kHead;
    std::string headBytes_;  // received bytes while the head is incomplete
    HttpMessageHead head_;
    std::uint64_t bodyLength_ = 0;
    bool hasBodyLength_ = false;
    std::uint64_t maxBodyBytes_ = 0;
    std::string body_;
};
