// The relay link's frames: a 10-byte header (version, reserved, op,
// transaction id, payload length) followed by compact JSON text or stream
// data; how a message is built and queued (OutboundMessage), and how a
// received frame is checked and read (InboundMessage).
//
// Byte order: on the wire op, transactionId and payloadLength are in network
// order. Frames built here carry them in host order; the stream writer turns
// them around in a copy when it takes a frame (FrameHeader::toNetworkOrder).
// Received frames keep the header as it arrived, in network order, and are
// read with FrameHeader::readNetworkOrder. The stream token of a stream
// message is always in network order.
//
// Messages are built and sent on "leafQ"; received frames are checked on the
// reading threads and read on "leafQ". Nothing here keeps state between calls.
// Only relay .cpp files include this header (it brings nlohmann JSON).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/RefPtr.h"

class BufferPool;
class IReferencedBufferQueue;
class ReferencedBuffer;

namespace ProtocolUtils {

constexpr std::size_t kHeaderSize = 10;
// Largest payload a frame may carry, either way.
constexpr std::size_t kMaxPayload = 31744;

enum RelayOp : std::uint16_t {
    opRegisterStream = 1,
    opRegisterStreamResponse = 2,
    opUnregisterStream = 3,
    opUnregisterStreamResponse = 4,
    opBlockStreamResponse = 6,
    opUnblockStreamResponse = 8,
    opForwardStreamMessage = 9,
    opRoundtrip = 10,
    opRoundtripResponse = 11,
    opServerMediaStreamingInfo = 16,
    opEnableUdpStreaming = 17,
    opDisableUdpStreaming = 18,
    opHello = 19,
    opUdpStreamingSenderReport = 20,
    opUdpStreamingReceiverReport = 21,
    opUdpStreamingProbeRequest = 22,
    opPeerAuthRequest = 24,
    opPeerAuthResponse = 25,
};

// The header's fields, read from and written to raw bytes (never a struct
// cast over unaligned data). Every function takes at least kHeaderSize bytes.
struct FrameHeader {
    std::uint8_t version = 0;
    std::uint8_t reserved = 0;
    std::uint16_t op = 0;
    std::uint32_t transactionId = 0;
    std::uint16_t payloadLength = 0;

    // The fields of a frame built here, in host order.
    static FrameHeader read(const std::uint8_t* bytes);
    // The fields of a received header, in network order.
    static FrameHeader readNetworkOrder(const std::uint8_t* bytes);
    // A received header in network order: version 1 (tested first), then a
    // payload length of at most kMaxPayload. On refusal `errorText` becomes
    // "invalid protocol version" or "invalid payload size".
    static bool check(const std::uint8_t* bytes, std::string& errorText);
    // op, transactionId and payloadLength between network and host order, in
    // place; version and reserved are single bytes and stay.
    static void toHostOrder(std::uint8_t* bytes);
    static void toNetworkOrder(std::uint8_t* bytes);
};

// A frame carried in one datagram (header in network order): at least
// kHeaderSize bytes, a header that passes FrameHeader::check, a payload length
// within the bytes after the header, and for a stream message (op 9) room for
// its stream token. False with `errorText` saying why otherwise.
bool checkDatagramFrame(const std::uint8_t* bytes, std::size_t size, std::string& errorText);

// A relay frame carried whole in one WebSocket binary message (its bytes
// already complemented back, header in network order): at least kHeaderSize
// bytes, a header that passes FrameHeader::check, and exactly payloadLength
// bytes after the header. False with `errorText` saying why otherwise.
bool checkWholeFrame(const std::uint8_t* bytes, std::size_t size, std::string& errorText);

// One message being built; lives on the stack of the "leafQ" task that sends
// it. Pool and queue are borrowed.
class OutboundMessage {
public:
    OutboundMessage(BufferPool* pool, IReferencedBufferQueue* queue, std::uint32_t op);

    // Adds or replaces a key of the JSON body.
    void set(const char* key, const std::string& value);
    void set(const char* key, const char* value);
    void set(const char* key, bool value);
    void set(const char* key, std::uint64_t value);
    void set(const char* key, const std::vector<std::string>& values);

    // Makes one frame and hands it to the queue (which takes its own
    // reference):
    //   data given: the header, then `streamToken` in network order when it
    //     is not 0, then the data (payloadLength counts the token);
    //   else a body: the body as compact JSON text (UTF-8, not escaped);
    //   else: the bare header, payloadLength 0.
    // Returns the frame's length, or 0 when nothing was queued: no pool
    // buffer (silently), or a payload over kMaxPayload (error line).
    std::size_t send(std::uint32_t transactionId = 0, const void* data = nullptr, std::size_t dataLength = 0,
                     std::uint16_t streamToken = 0);

private:
    BufferPool* pool_;
    IReferencedBufferQueue* queue_;
    std::uint32_t op_;
    // Null (nothing allocated) until the first set makes it an object: most
    // frames are stream data and never have one.
    nlohmann::json body_;
};

// One received frame being read; lives on the stack of its handler on
// "leafQ". Holds the frame (header in network order, then the payload) until
// it is destroyed; a handler moves its reference in.
class InboundMessage {
public:
    explicit InboundMessage(RefPtr<ReferencedBuffer> frame);
    ~InboundMessage();
    InboundMessage(const InboundMessage&) = delete;
    InboundMessage& operator=(const InboundMessage&) = delete;

    // A zeroed header when the frame is shorter than one.
    FrameHeader header() const;
    // The payload bytes the frame really holds (at most payloadLength).
    const std::uint8_t* payload() const;
    std::size_t payloadSize() const;

    // Parses the payload as JSON: false for an empty payload, text that is
    // not JSON, or nesting deeper than ConfigurationObjects::
    // kMaxJsonNestingDepth levels. Never throws.
    bool parse();

    // After parse: true and `out` written when the body is an object whose
    // `key` holds a value of the type (an integer in the type's range for the
    // numbers); false and `out` untouched otherwise.
    bool getUint16(const char* key, std::uint16_t& out) const;
    bool getInt32(const char* key, std::int32_t& out) const;
    bool getString(const char* key, std::string& out) const;
    bool getUint64(const char* key, std::uint64_t& out) const;
    bool getBool(const char* key, bool& out) const;

private:
    const nlohmann::json* find(const char* key) const;

    RefPtr<ReferencedBuffer> frame_;
    nlohmann::json body_;
};

}  // namespace ProtocolUtils
