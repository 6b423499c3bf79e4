/*
 * Cuts a stream of bytes into WebSocket frames inside one buffer. Bytes enter at end_, through
 * append or through writePosition and commit; next parses at begin_, unmasks in place and notes
 * the frame's length in consumed_. The following append, writePosition or next drops those bytes
 * first, which is why a payload outlives the call that returned it.
 */
#include "relay/WebSocketFrameReader.h"

#include <algorithm>
#include <cstring>

namespace {

// The first allocation: a few reads' worth of small frames.
constexpr std::size_t kInitialStorage = 4096;

}  // namespace

void WebSocketFrameReader::append(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        dropConsumed();
        return;
    }
    std::memcpy(writePosition(size), data, size);
    end_ += size;
}

std::uint8_t* WebSocketFrameReader::writePosition(std::size_t size) {
    dropConsumed();
    makeRoom(size);
    return storage_.data() + end_;
}

void WebSocketFrameReader::commit(std::size_t n) {
    // Clamped to the room there is: with 100 bytes free, a commit of 150 adds 100.
    end_ += std::min(n, storage_.size() - end_);
}

WebSocketFrameReader::Result WebSocketFrameReader::next(Frame& frame, Error& error) {
    dropConsumed();
    error = Error::none;
    const std::size_t available = end_ - begin_;
    if (available < 2) {
        return Result::needMore;
    }
    std::uint8_t* const bytes = storage_.data() + begin_;
    const std::uint8_t first = bytes[0];
    const std::uint8_t second = bytes[1];
    const bool fin = (first & 0x80) != 0;
    const std::uint8_t opcode = first & 0x0F;
    const bool masked = (second & 0x80) != 0;
    const std::uint8_t shortLength = second & 0x7F;

    if ((first & 0x70) != 0) {
        error = Error::rsvBits;
        return Result::error;
    }
    const bool control = opcode >= 8;
    if (control) {
        if (!fin) {
            error = Error::fragmentedControl;
            return Result::error;
        }
        // A control frame's length always fits the 7-bit field.
        if (shortLength > kMaxControlPayload) {
            error = Error::controlTooLong;
            return Result::error;
        }
    }

    std::size_t headSize = 2;
    std::uint64_t length = shortLength;
    if (shortLength == 126) {
        if (available < 4) {
            return Result::needMore;
        }
        // The length is big-endian: bytes 1 and 0 give 256.
        length = (static_cast<std::uint64_t>(bytes[2]) << 8) | bytes[3];
        headSize = 4;
    } else if (shortLength == 127) {
        if (available < 10) {
            return Result::needMore;
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            length = (length << 8) | bytes[i];
        }
        headSize = 10;
    }
    // Compared before anything is added to it, so no length can wrap.
    if (length > kMaxDataPayload) {
        error = Error::dataTooLong;
        return Result::error;
    }
    const std::size_t maskOffset = headSize;
    if (masked) {
        headSize += 4;
    }
    const auto payloadSize = static_cast<std::size_t>(length);
    // Until the frame is whole nothing is changed, so the next call parses the same head again.
    // The first test keeps the subtraction from wrapping.
    if (available < headSize || available - headSize < payloadSize) {
        return Result::needMore;
    }

    std::uint8_t* payload = bytes + headSize;
    if (masked) {
        const std::uint8_t* key = bytes + maskOffset;
        // Runs once per frame, because it is reached only with the whole payload present; a second
        // XOR would mask the bytes again.
        for (std::size_t i = 0; i < payloadSize; ++i) {
            payload[i] ^= key[i % 4];
        }
    }
    frame.fin = fin;
    frame.opcode = opcode;
    frame.payload = payload;
    frame.size = payloadSize;
    // A masked frame of 5 bytes takes 2 + 4 + 5 = 11.
    consumed_ = headSize + payloadSize;
    return Result::frame;
}

std::size_t WebSocketFrameReader::buffered() const {
    return end_ - begin_ - consumed_;
}

const std::uint8_t* WebSocketFrameReader::front() const {
    return storage_.data() + begin_ + consumed_;
}

void WebSocketFrameReader::clear() {
    begin_ = 0;
    end_ = 0;
    consumed_ = 0;
}

void WebSocketFrameReader::dropConsumed() {
    begin_ += consumed_;
    consumed_ = 0;
    // An empty buffer starts over at the front, which regains the full storage without moving a
    // byte.
    if (begin_ == end_) {
        begin_ = 0;
        end_ = 0;
    }
}

void WebSocketFrameReader::makeRoom(std::size_t size) {
    if (storage_.size() - end_ >= size) {
        return;
    }
    const std::size_t held = end_ - begin_;
    // Grown so that, once the held bytes moved to the start, at least half
    // the storage is free: moves stay rare whatever the read sizes.
    if (held + size > storage_.size() / 2) {
        storage_.resize(std::max({storage_.size() * 2, (held + size) * 2, kInitialStorage}));
        if (storage_.size() - end_ >= size) {
            return;
        }
    }
    // The old and new places may overlap, hence memmove.
    std::memmove(storage_.data(), storage_.data() + begin_, held);
    begin_ = 0;
    end_ = held;
}
