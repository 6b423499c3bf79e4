// Relay frames as the relay link receives them: cut from a byte stream
// (RelayFrameAssembler), carried in WebSocket binary messages
// (WebSocketFrameReader, checkWholeFrame) and in datagrams
// (checkDatagramFrame), each accepted frame then read as a message
// (InboundMessage: parse and the typed getters).
//
// Input: byte 0 is the read size (0: all at once; otherwise 1 to 255 bytes
// per read); the rest is the received byte stream, which each reader takes
// in reads of that size (the assembler is fed each read whole) and the
// datagram check takes whole.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/BufferPool.h"
#include "foundation/Encoding.h"
#include "foundation/ReferencedBuffer.h"
#include "relay/ProtocolUtils.h"
#include "relay/RelayFrameAssembler.h"
#include "relay/WebSocketFrameReader.h"

namespace {

using ProtocolUtils::FrameHeader;
using ProtocolUtils::kHeaderSize;
using ProtocolUtils::kMaxPayload;

// Both texts are matched word for word, so a reworded refusal fails the badHeader case in
// checkStream just as a wrong one does.
bool isHeaderError(const std::string& text) {
    return text == "invalid protocol version" || text == "invalid payload size";
}

// A frame with its header in network order, read as its handler would.
void readMessage(const std::uint8_t* frame, std::size_t size) {
    // Built on the first call and kept for the life of the process, so whatever state the pool
    // holds carries over from one input to the next.
    static BufferPool pool;
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(pool.allocate(frame, size));
    FUZZ_CHECK(buffer, "an unlimited pool always gives a buffer");
    ProtocolUtils::InboundMessage message(std::move(buffer));
    const FrameHeader header = message.header();
    // Holds only because both callers pass exactly header plus payload: checkStream has just
    // checked frameSize against the header, and readAccepted leaves out any bytes after the
    // payload.
    FUZZ_CHECK(message.payloadSize() == header.payloadLength, "a checked frame holds its payload");
    const bool parsed = message.parse();
    FUZZ_CHECK(!parsed || header.payloadLength != 0, "an empty payload never parses");
    // Each key is asked for through all five getters, whatever type it normally has, so type
    // mismatches are exercised too. The array initializer runs every getter, with no short
    // circuit: 6 keys give 30 reads per frame.
    for (const char* key : {"result", "clientToken", "serverToken", "lastCtr", "serverIoRxTsNs", "material"}) {
        std::uint16_t u16 = 0;
        std::int32_t i32 = 0;
        std::uint64_t u64 = 0;
        std::string text;
        bool flag = false;
        const bool found[] = {message.getUint16(key, u16), message.getInt32(key, i32), message.getUint64(key, u64),
                              message.getString(key, text), message.getBool(key, flag)};
        for (const bool one : found) {
            // One direction only: after a successful parse a key may still be absent or of another
            // type, so a false result is fine there.
            FUZZ_CHECK(parsed || !one, "nothing is read before a parse");
        }
    }
}

// A frame as received (header in network order) that a check accepted.
void readAccepted(const std::uint8_t* bytes, std::size_t size) {
    // Reads a full header from the bytes, so this must be called only after a check has accepted
    // them; nothing here tests size first.
    const FrameHeader header = FrameHeader::readNetworkOrder(bytes);
    FUZZ_CHECK(header.version == 1 && header.payloadLength <= kMaxPayload, "accepted headers pass the check");
    // The frame may be shorter than what was received; the call below then passes on only the part
    // the header accounts for.
    FUZZ_CHECK(kHeaderSize + header.payloadLength <= size, "the payload lies inside the frame");
    readMessage(bytes, kHeaderSize + header.payloadLength);
}

// Offset moves by what feed consumed, not by what was offered. If 50 bytes are offered and a frame
// ends after 20, the other 30 are offered again in the next round, together with up to 20 new
// ones.
void checkStream(const std::vector<std::uint8_t>& stream, std::size_t readSize) {
    RelayFrameAssembler assembler;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        // Asked before every feed, also right after a finished frame or a reset, so it must never
        // be 0 at those points. It does not limit the read: n may cover several frames.
        const std::size_t wanted = assembler.wanted();
        FUZZ_CHECK(wanted >= 1 && wanted <= kMaxPayload, "wanted is a header or a payload");
        const std::size_t n = std::min(readSize, stream.size() - offset);
        std::size_t used = 0;
        const RelayFrameAssembler::Step step = assembler.feed(stream.data() + offset, n, used);
        FUZZ_CHECK(used <= n && (used == n || step != RelayFrameAssembler::Step::more), "a feed stops only at a step");
        offset += used;
        switch (step) {
            case RelayFrameAssembler::Step::more:
                break;
            case RelayFrameAssembler::Step::frame: {
                const FrameHeader header = FrameHeader::readNetworkOrder(assembler.frameData());
                FUZZ_CHECK(assembler.frameSize() == kHeaderSize + header.payloadLength, "frame size");
                FUZZ_CHECK(assembler.headerSeen(), "a frame follows a valid header");
                std::string error;
                // The assembler and the whole-frame check judge the same bytes separately; a frame
                // cut at the wrong place would show up as a disagreement here.
                FUZZ_CHECK(ProtocolUtils::checkWholeFrame(assembler.frameData(), assembler.frameSize(), error),
                           "a cut frame is a whole frame");
                readMessage(assembler.frameData(), assembler.frameSize());
                break;
            }
            case RelayFrameAssembler::Step::badHeader:
                // The text has to be read before the reset below, which puts the assembler back to
                // the start of a connection.
                FUZZ_CHECK(isHeaderError(assembler.errorText()), "refusals name the header check");
                // The link ends the connection here; go on as a new one.
                assembler.resetConnection();
                break;
        }
    }
}

void checkWebSocket(const std::vector<std::uint8_t>& stream, std::size_t readSize) {
    WebSocketFrameReader reader;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        const std::size_t n = std::min(readSize, stream.size() - offset);
        reader.append(stream.data() + offset, n);
        offset += n;
        WebSocketFrameReader::Frame frame;
        WebSocketFrameReader::Error error = WebSocketFrameReader::Error::none;
        WebSocketFrameReader::Result result;
        // One append can complete several frames, so the reader is drained before more bytes go
        // in. The loop leaves either an error or an incomplete frame in result.
        while ((result = reader.next(frame, error)) == WebSocketFrameReader::Result::frame) {
            FUZZ_CHECK(frame.opcode <= 0x0F, "opcode range");
            FUZZ_CHECK(frame.size <= (frame.opcode >= 8 ? WebSocketFrameReader::kMaxControlPayload
                                                        : WebSocketFrameReader::kMaxDataPayload),
                       "frames within their bounds");
            // Opcodes from 8 up are WebSocket control frames, which must arrive whole, so fin has
            // to be set on them.
            FUZZ_CHECK(frame.opcode < 8 || frame.fin, "control frames are never fragmented");
            if (frame.opcode == 2) {
                // The inversion works in place, so it is done on a copy and the reader's own
                // buffer stays as received. Only opcode 2, binary, carries relay frames; other
                // opcodes get just the bounds checks above.
                std::vector<std::uint8_t> relay(frame.payload, frame.payload + frame.size);
                Utils::invertBits(relay.data(), relay.size());
                std::string text;
                if (ProtocolUtils::checkWholeFrame(relay.data(), relay.size(), text)) {
                    readAccepted(relay.data(), relay.size());
                } else {
                    FUZZ_CHECK(!text.empty(), "a refusal says why");
                }
            }
        }
        // An error ends this check for good, unlike checkStream, which resets and goes on with the
        // remaining bytes.
        if (result == WebSocketFrameReader::Result::error) {
            FUZZ_CHECK(error != WebSocketFrameReader::Error::none, "an error names its rule");
            return;
        }
        // 14 is the longest WebSocket header: 2 bytes, 8 of extended length and 4 of mask. The
        // loop above has taken out every complete frame, so what is left must be strictly less
        // than one frame of the largest size.
        FUZZ_CHECK(reader.buffered() < 14 + WebSocketFrameReader::kMaxDataPayload, "never more than one frame is held");
    }
}

// Runs even for an empty stream, which skips the loops of the other two checks; the frame check
// then gets size 0 and a data pointer that may be null.
void checkDatagram(const std::vector<std::uint8_t>& datagram) {
    std::string error;
    if (ProtocolUtils::checkDatagramFrame(datagram.data(), datagram.size(), error)) {
        FUZZ_CHECK(error.empty(), "no text on success");
        readAccepted(datagram.data(), datagram.size());
    } else {
        FUZZ_CHECK(!error.empty(), "a refusal says why");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint8_t readByte = input.byte();
    // The largest size_t makes std::min pick all that remains. With 300 stream bytes,
    // checkWebSocket does one read for byte 0, and for byte 7 it does 42 reads of 7 and a last one
    // of 6.
    const std::size_t readSize = readByte == 0 ? std::numeric_limits<std::size_t>::max() : readByte;
    const std::vector<std::uint8_t> stream = input.rest();
    checkStream(stream, readSize);
    checkWebSocket(stream, readSize);
    checkDatagram(stream);
    return 0;
}
