#include "relay/WebSocketFrameReader.h"

void WebSocketFrameReader::append(const std::uint8_t* data, std::size_t size) {
    dropConsumed();
    if (data != nullptr && size != 0) {
        bytes_.insert(bytes_.end(), data, data + size);
    }
}

WebSocketFrameReader::Result WebSocketFrameReader::next(Frame& frame, Error& error) {
    dropConsumed();
    error = Error::none;
    const std::size_t available = bytes_.size();
    if (available < 2) {
        return Result::needMore;
    }
    const std::uint8_t first = bytes_[0];
    const std::uint8_t second = bytes_[1];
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
        length = (static_cast<std::uint64_t>(bytes_[2]) << 8) | bytes_[3];
        headSize = 4;
    } else if (shortLength == 127) {
        if (available < 10) {
            return Result::needMore;
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            length = (length << 8) | bytes_[i];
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
    if (available < headSize || available - headSize < payloadSize) {
        return Result::needMore;
    }

    std::uint8_t* payload = bytes_.data() + headSize;
    if (masked) {
        const std::uint8_t* key = bytes_.data() + maskOffset;
        for (std::size_t i = 0; i < payloadSize; ++i) {
            payload[i] ^= key[i % 4];
        }
    }
    frame.fin = fin;
    frame.opcode = opcode;
    frame.payload = payload;
    frame.size = payloadSize;
    consumed_ = headSize + payloadSize;
    return Result::frame;
}

std::size_t WebSocketFrameReader::buffered() const {
    return bytes_.size() - consumed_;
}

void WebSocketFrameReader::clear() {
    bytes_.clear();
    consumed_ = 0;
}

void WebSocketFrameReader::dropConsumed() {
    if (consumed_ != 0) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
}
