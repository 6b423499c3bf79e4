/*
 * Assembles a response from arbitrary pieces with a small state machine: head, then body, then one
 * of three final states. The caller repeats nextReadSize, its own read and feed until nextReadSize
 * gives 0. The count of missing body bytes decides both when the body is complete and how much to
 * ask for next.
 */
#include "net/HttpResponseReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

bool HttpResponseReader::parseContentLength(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 63) {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap. From 1844674407370955161, a further
        // digit 5 gives exactly the 64-bit maximum and passes, while a 6 is refused. Leading zeros
        // are allowed, so the length limit alone would not bound the value.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

std::uint64_t HttpResponseReader::bodyBytesMissing() const {
    // The comparison keeps the unsigned subtraction from wrapping.
    return body_.size() < bodyLength_ ? bodyLength_ - body_.size() : 0;
}

std::size_t HttpResponseReader::nextReadSize() const {
    switch (state_) {
        case State::kHead:
            return kReadChunkBytes;
        case State::kBody:
            // With 10000 bytes missing this asks for 8192 and, once those are in, for 1808.
            return static_cast<std::size_t>(std::min<std::uint64_t>(bodyBytesMissing(), kReadChunkBytes));
        default:
            return 0;
    }
}

HttpResponseReader::State HttpResponseReader::feed(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) {
        return state_;
    }
    const char* text = reinterpret_cast<const char*>(bytes);
    if (state_ == State::kHead) {
        headBytes_.append(text, length);
        // Only a line end can complete the head, so bytes that bring none
        // are not parsed again (a peer sending one byte at a time cannot
        // make the parse quadratic), until the head is too long anyway.
        if (std::memchr(text, '\n', length) == nullptr && headBytes_.size() <= kMaxHeadBytes) {
            return state_;
        }
        // The record is kept only for a complete head: a partial one never
        // shows a status.
        HttpMessageHead parsed;
        const long headLength = parseHttpResponseHead(headBytes_, parsed, kMaxHeaderFields, kMaxHeadBytes);
        if (headLength == kHttpHeadIncomplete) {
            return state_;
        }
        // Incomplete is sorted out first; any other negative result ends the reading for good.
        if (headLength < 0) {
            state_ = State::kMalformed;
            headBytes_.clear();
            return state_;
        }
        head_ = std::move(parsed);
        std::uint64_t contentLength = 0;
        hasBodyLength_ = parseContentLength(head_.getHeader("content-length"), contentLength);
        bodyLength_ = hasBodyLength_ ? contentLength : 0;
        // A missing or invalid length counts as 0 here and so passes any limit.
        if (maxBodyBytes_ != 0 && bodyLength_ > maxBodyBytes_) {
            state_ = State::kTooLarge;
            headBytes_.clear();
            headBytes_.shrink_to_fit();
            return state_;
        }
        const std::size_t after = static_cast<std::size_t>(headLength);
        // The last piece of the head may bring body bytes along. With 200 bytes collected, a head
        // of 120 and a length of 50, min(80, 50) = 50 bytes are kept, the other 30 are dropped and
        // the response is complete at once.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(headBytes_.size() - after, bodyLength_));
        body_.assign(headBytes_, after, take);
        headBytes_.clear();
        headBytes_.shrink_to_fit();
        state_ = bodyBytesMissing() > 0 ? State::kBody : State::kComplete;
        return state_;
    }
    if (state_ == State::kBody) {
        // Cut to what is missing, so the body never grows past its announced length.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, bodyBytesMissing()));
        body_.append(text, take);
        if (bodyBytesMissing() == 0) {
            state_ = State::kComplete;
        }
    }
    return state_;
}
