// WebSocketFrameReader: RFC 6455 frames as a client reads them from a
// server, one relay frame per binary message.
//
// Bytes are appended as they arrive; next() takes whole frames off the front.
// A frame's bounds are checked from its head, before its payload is waited
// for, so a hostile length never makes the reader buffer more than one
// frame's worth: control frames carry at most 125 bytes, others at most a
// whole relay frame (10 + 31744). Masked server frames are unmasked. Used by
// one reading thread.
//
// Storage: one buffer that grows by doubling and is never shrunk. Frames are
// taken from a moving front; the bytes left behind are moved to the start
// only when the end has no room for what comes next, so a steady stream of
// small frames neither allocates nor moves its bytes once per frame.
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
    // Reading straight into the reader: room for at least `size` bytes at the
    // returned place (valid until the next call), then commit the `n` that
    // landed there. Same as append without the copy.
    std::uint8_t* writePosition(std::size_t size);
    void commit(std::size_t n);

    // frame: `frame` filled and its bytes taken off. needMore: the next frame
    // is not whole yet. error: the next frame's head breaks a rule (`error`
    // says which); the reader stays at that frame, and the caller ends the
    // connection.
    Result next(Frame& frame, Error& error);

    // Bytes held that no frame has taken yet, starting at front(): after an
    // error, the refused frame's head (for the log line).
    std::size_t buffered() const;
    const std::uint8_t* front() const;
    void clear();

private:
    // Drops the bytes of the frame handed out last.
    void dropConsumed();
    // Makes room for `size` more bytes after the end.
    void makeRoom(std::size_t size);

    // Bytes [begin_, end_) of storage_ are held; its size is its capacity.
    std::vector<std::uint8_t> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Bytes after begin_ belonging to the frame handed out last.
    std::size_t consumed_ = 0;
};
