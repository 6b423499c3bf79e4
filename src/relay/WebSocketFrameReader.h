// WebSocketFrameReader: RFC 6455 frames as a client reads them from a
// server, one relay frame per binary message.
//
// Bytes are appended as they arrive; next() takes whole frames off the front.
// A frame's bounds are checked from its head, before its payload is waited
// for, so a hostile length never makes the reader buffer more than one
// frame's worth: control frames carry at most 125 bytes, others at most a
// whole relay frame (10 + 31744). Masked server frames are unmasked. Used by
// one reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class WebSocketFrameReader {
public:
    enum class Result { needMore, frame, error };
    enum class Error { none, rsvBits, fragmentedControl, controlTooLong, dataTooLong };

    // One frame, payload unmasked. The payload lies in the reader and stays
    // valid until the next call on it.
    struct Frame {
        bool fin = false;
        std::uint8_t opcode = 0;
        const std::uint8_t* payload = nullptr;
        std::size_t size = 0;
    };

    static constexpr std::size_t kMaxControlPayload = 125;
    static constexpr std::size_t kMaxDataPayload = 10 + 31744;

    void append(const std::uint8_t* data, std::size_t size);

    // frame: `frame` filled and its bytes taken off. needMore: the next frame
    // is not whole yet. error: the next frame's head breaks a rule (`error`
    // says which); the reader stays at that frame, and the caller ends the
    // connection.
    Result next(Frame& frame, Error& error);

    // Bytes held that no frame has taken yet.
    std::size_t buffered() const;
    void clear();

private:
    // Drops the bytes of the frame handed out last.
    void dropConsumed();

    std::vector<std::uint8_t> bytes_;
    // Front bytes belonging to the frame handed out last.
    std::size_t consumed_ = 0;
};
