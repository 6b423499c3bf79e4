// RelayFrameAssembler: cuts relay frames out of a stream of bytes (TLS over
// TCP, a QUIC stream): the 10-byte header, then the payload it announces.
//
// Two ways to give it bytes: read at most wanted() bytes into
// writePosition() and commit what landed, or read a chunk of any size and
// feed() it. A header is checked (FrameHeader::check) as soon as it is
// complete, before any of its payload is taken in. Used by one reading
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class RelayFrameAssembler {
public:
    // What a commit completed.
    enum class Step {
        // Nothing yet: read again.
        more,
        // A whole frame: frameData()/frameSize().
        frame,
        // The header was refused: errorText() says why. The assembler then
        // waits for a new header; the caller ends the connection.
        badHeader,
    };

    // Room for the largest frame (32768 bytes); waits for a header.
    RelayFrameAssembler();
    RelayFrameAssembler(const RelayFrameAssembler&) = delete;
    RelayFrameAssembler& operator=(const RelayFrameAssembler&) = delete;

    // Where the next bytes go and how many the current part still lacks
    // (never 0).
    std::uint8_t* writePosition();
    std::size_t wanted() const;

    // After `n` bytes (at most wanted()) landed at writePosition(). On
    // `frame`, frameData() holds the header (network order) and the payload
    // until the next commit or reset.
    Step commit(std::size_t n);

    // Takes bytes from the front of `data` (`size` of them), stopping at the
    // first frame completed or header refused; `used` is how many it took.
    // The frame, the error and the bytes not taken are as after commit; the
    // caller feeds the rest of its chunk next.
    Step feed(const std::uint8_t* data, std::size_t size, std::size_t& used);

    const std::uint8_t* frameData() const;
    std::size_t frameSize() const;
    const std::string& errorText() const;

    // Drops a partly read frame and waits for a header.
    void reset();
    // A valid header has been read since construction or resetConnection.
    bool headerSeen() const;
    // reset, and forgets that a header was seen (a new connection).
    void resetConnection();

private:
    static constexpr std::size_t kBufferSize = 32768;

    // Headers are read beside the frame buffer, so the frame handed out last
    // stays intact while the next header arrives.
    std::uint8_t header_[10] = {};
    std::unique_ptr<std::uint8_t[]> buffer_;
    bool readingHeader_ = true;
    // Bytes of the current part already in.
    std::size_t filled_ = 0;
    // Bytes the current part needs in all.
    std::size_t partSize_ = 10;
    std::size_t frameSize_ = 0;
    bool headerSeen_ = false;
    std::string errorText_;
};
