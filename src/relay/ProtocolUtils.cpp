/*
 * Turns messages into framed byte buffers for sending and reads received buffers back into header
 * fields and JSON values. On the way out, set fills a JSON body and send picks the payload, checks
 * its size, writes header and payload into one pool buffer and queues it. On the way in, a frame
 * passes checkDatagramFrame or checkWholeFrame, both built on checkFrameHead, and is then wrapped
 * in an InboundMessage. There parse has to succeed before the typed getters find anything. Built
 * headers are in host order and received ones in network order, so the load function used must
 * match where the bytes came from.
 */
#include "relay/ProtocolUtils.h"

#include <cstring>
#include <limits>
#include <utility>

#include "config/JsonText.h"
#include "foundation/BufferPool.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "group/WireBytes.h"
#include "relay/IReferencedBufferQueue.h"

namespace ProtocolUtils {

namespace {

constexpr const char* kTag = "Leaf";

// Byte positions within the header; version and reserved occupy bytes 0 and 1. The two-byte length
// at 8 ends at byte 10, which is kHeaderSize, so moving a field means changing that constant too.
constexpr std::size_t kOpOffset = 2;
constexpr std::size_t kTransactionOffset = 4;
constexpr std::size_t kLengthOffset = 8;

// Copies through memcpy because a header may start at any address, where a direct 16-bit read
// could be misaligned. The bytes are taken as they lie, without swapping.
std::uint16_t loadHost16(const std::uint8_t* p) {
    std::uint16_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

std::uint32_t loadHost32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

void storeHost16(std::uint8_t* p, std::uint16_t value) {
    std::memcpy(p, &value, sizeof(value));
}
void storeHost32(std::uint8_t* p, std::uint32_t value) {
    std::memcpy(p, &value, sizeof(value));
}

// A header as this side builds it: fields in host order.
void writeHeader(std::uint8_t* bytes, std::uint32_t op, std::uint32_t transactionId, std::size_t payloadLength) {
    bytes[0] = 1;
    bytes[1] = 0;
    // Only the low 16 bits of op reach the frame, although the message holds it as 32 bits.
    storeHost16(bytes + kOpOffset, static_cast<std::uint16_t>(op));
    storeHost32(bytes + kTransactionOffset, transactionId);
    // The narrowing loses nothing as long as the caller has capped the length: send allows at most
    // 31744, well below 65535.
    storeHost16(bytes + kLengthOffset, static_cast<std::uint16_t>(payloadLength));
}

// The frame common to both checks: at least a header, and one that passes.
bool checkFrameHead(const std::uint8_t* bytes, std::size_t size, std::string& errorText) {
    // The size test has to come first, since FrameHeader::check reads up to byte 9 without knowing
    // the size. It also lets both callers compute size - kHeaderSize without wrapping below zero.
    if (bytes == nullptr || size < kHeaderSize) {
        errorText = "frame shorter than its header";
        return false;
    }
    return FrameHeader::check(bytes, errorText);
}

}  // namespace

FrameHeader FrameHeader::read(const std::uint8_t* bytes) {
    FrameHeader header;
    header.version = bytes[0];
    header.reserved = bytes[1];
    header.op = loadHost16(bytes + kOpOffset);
    header.transactionId = loadHost32(bytes + kTransactionOffset);
    header.payloadLength = loadHost16(bytes + kLengthOffset);
    return header;
}

FrameHeader FrameHeader::readNetworkOrder(const std::uint8_t* bytes) {
    FrameHeader header;
    header.version = bytes[0];
    header.reserved = bytes[1];
    header.op = Wire::loadBe16(bytes + kOpOffset);
    header.transactionId = Wire::loadBe32(bytes + kTransactionOffset);
    header.payloadLength = Wire::loadBe16(bytes + kLengthOffset);
    return header;
}

// The length is read as big-endian, so this suits only headers in network order. Length bytes 7C
// 00 give 31744 and pass, while 7C 01 is refused. A host-order header on a little-endian machine
// would be misread: a length of 200 is stored as C8 00 and would read as 51200.
bool FrameHeader::check(const std::uint8_t* bytes, std::string& errorText) {
    if (bytes[0] != 1) {
        errorText = "invalid protocol version";
        return false;
    }
    if (Wire::loadBe16(bytes + kLengthOffset) > kMaxPayload) {
        errorText = "invalid payload size";
        return false;
    }
    return true;
}

// Must run exactly once per header, as nothing in the bytes records which order they are in. On a
// little-endian host op 9 goes from 00 09 to 09 00, and a second call would swap it back.
void FrameHeader::toHostOrder(std::uint8_t* bytes) {
    const std::uint16_t op = Wire::loadBe16(bytes + kOpOffset);
    const std::uint32_t transactionId = Wire::loadBe32(bytes + kTransactionOffset);
    const std::uint16_t length = Wire::loadBe16(bytes + kLengthOffset);
    storeHost16(bytes + kOpOffset, op);
    storeHost32(bytes + kTransactionOffset, transactionId);
    storeHost16(bytes + kLengthOffset, length);
}

void FrameHeader::toNetworkOrder(std::uint8_t* bytes) {
    const std::uint16_t op = loadHost16(bytes + kOpOffset);
    const std::uint32_t transactionId = loadHost32(bytes + kTransactionOffset);
    const std::uint16_t length = loadHost16(bytes + kLengthOffset);
    Wire::storeBe16(bytes + kOpOffset, op);
    Wire::storeBe32(bytes + kTransactionOffset, transactionId);
    Wire::storeBe16(bytes + kLengthOffset, length);
}

bool checkDatagramFrame(const std::uint8_t* bytes, std::size_t size, std::string& errorText) {
    if (!checkFrameHead(bytes, size, errorText)) {
        return false;
    }
    const std::size_t payloadLength = Wire::loadBe16(bytes + kLengthOffset);
    // A shorter declared length is accepted: in a 20-byte datagram 8 passes and leaves two
    // trailing bytes, while 12 is refused because only 10 bytes follow the header.
    if (payloadLength > size - kHeaderSize) {
        errorText = "payload size exceeds the datagram";
        return false;
    }
    if (Wire::loadBe16(bytes + kOpOffset) == opForwardStreamMessage && payloadLength < 2) {
        errorText = "stream message without a stream token";
        return false;
    }
    return true;
}

bool checkWholeFrame(const std::uint8_t* bytes, std::size_t size, std::string& errorText) {
    if (!checkFrameHead(bytes, size, errorText)) {
        return false;
    }
    // Equality is required here, so a 20-byte frame must declare exactly 10; trailing bytes are
    // refused as well as missing ones.
    if (Wire::loadBe16(bytes + kLengthOffset) != size - kHeaderSize) {
        errorText = "payload size does not match the frame";
        return false;
    }
    return true;
}

OutboundMessage::OutboundMessage(BufferPool* pool, IReferencedBufferQueue* queue, std::uint32_t op)
    : pool_(pool), queue_(queue), op_(op) {}

void OutboundMessage::set(const char* key, const std::string& value) {
    body_[key] = value;
}

// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and beats constructing a std::string. A null pointer is stored as an empty
// string.
void OutboundMessage::set(const char* key, const char* value) {
    body_[key] = value != nullptr ? value : "";
}

void OutboundMessage::set(const char* key, bool value) {
    body_[key] = value;
}

// A plain int argument is ambiguous between this overload and the bool one, so callers need to
// pass a std::uint64_t.
void OutboundMessage::set(const char* key, std::uint64_t value) {
    body_[key] = value;
}

void OutboundMessage::set(const char* key, const std::vector<std::string>& values) {
    body_[key] = values;
}

std::size_t OutboundMessage::send(std::uint32_t transactionId, const void* data, std::size_t dataLength,
                                  std::uint16_t streamToken) {
    if (pool_ == nullptr || queue_ == nullptr) {
        return 0;
    }
    std::string text;
    std::size_t tokenLength = 0;
    std::size_t payloadLength = 0;
    // Data takes precedence: when it is given, any body filled by set is ignored. The stream token
    // is used only on this path.
    if (data != nullptr) {
        tokenLength = streamToken != 0 ? 2 : 0;
        // The token is subtracted from the limit instead of added to dataLength, so a huge
        // dataLength cannot wrap past the test. With a token the data may be at most 31742 bytes.
        if (dataLength > kMaxPayload - tokenLength) {
            LOGE(kTag, "outbound op %u with %zu data bytes exceeds the payload limit of %zu - not sent", op_,
                 dataLength, kMaxPayload);
            return 0;
        }
        // With a token, 100 data bytes give a payload length of 102 and a frame of 112 bytes.
        payloadLength = tokenLength + dataLength;
    } else if (body_.is_object()) {
        // Texts that are not UTF-8 are repaired rather than refused: a message
        // must never throw out of a task.
        text = body_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (text.size() > kMaxPayload) {
            LOGE(kTag, "outbound op %u JSON payload of %zu bytes exceeds the limit of %zu - not sent", op_, text.size(),
                 kMaxPayload);
            return 0;
        }
        payloadLength = text.size();
    }

    ReferencedBuffer* buffer = pool_->allocate(nullptr, kHeaderSize + payloadLength);
    if (buffer == nullptr) {
        return 0;
    }
    std::uint8_t* bytes = buffer->data().data();
    writeHeader(bytes, op_, transactionId, payloadLength);
    if (data != nullptr) {
        if (tokenLength != 0) {
            Wire::storeBe16(bytes + kHeaderSize, streamToken);
        }
        if (dataLength != 0) {
            std::memcpy(bytes + kHeaderSize + tokenLength, data, dataLength);
        }
    } else if (!text.empty()) {
        std::memcpy(bytes + kHeaderSize, text.data(), text.size());
    }
    queue_->enqueue(buffer);
    // The length is read before release, since the reference given up there may be the last one
    // and the buffer must not be touched afterwards.
    const auto length = static_cast<std::size_t>(buffer->data().length());
    buffer->release();
    return length;
}

InboundMessage::InboundMessage(RefPtr<ReferencedBuffer> frame) : frame_(std::move(frame)) {}

// Defined here, where ReferencedBuffer is a complete type; the header only forward-declares it.
InboundMessage::~InboundMessage() = default;

FrameHeader InboundMessage::header() const {
    if (!frame_ || frame_->data().length() < kHeaderSize) {
        return FrameHeader{};
    }
    return FrameHeader::readNetworkOrder(frame_->data().data());
}

// A non-zero payloadSize already implies that frame_ is set. The pointer refers into the held
// frame, so it must not outlive this object, and for a stream message it starts at the token.
const std::uint8_t* InboundMessage::payload() const {
    return payloadSize() != 0 ? frame_->data().data() + kHeaderSize : nullptr;
}

std::size_t InboundMessage::payloadSize() const {
    if (!frame_ || frame_->data().length() < kHeaderSize) {
        return 0;
    }
    const std::uint64_t held = frame_->data().length() - kHeaderSize;
    const std::uint64_t declared = header().payloadLength;
    // The smaller value wins, so reads stay inside the frame. With 10 bytes held, a declared 30
    // yields 10 and a declared 4 yields 4.
    return static_cast<std::size_t>(declared < held ? declared : held);
}

bool InboundMessage::parse() {
    const std::size_t size = payloadSize();
    if (size == 0) {
        return false;
    }
    // With the engine's nesting limit: a relay's payload may be nested as
    // deep as its 31744 bytes allow.
    return ConfigurationObjects::parseJsonText(std::string_view(reinterpret_cast<const char*>(payload()), size),
                                               body_);
}

// Before a successful parse the body is not an object, so lookups give nullptr. The result points
// into body_ and must not be kept across another parse.
const nlohmann::json* InboundMessage::find(const char* key) const {
    if (key == nullptr || !body_.is_object()) {
        return nullptr;
    }
    const auto it = body_.find(key);
    return it != body_.end() ? &*it : nullptr;
}

namespace {

// An integer value of `value` within [low, high]; false for other kinds.
template <typename T>
bool readInteger(const nlohmann::json* value, T& out) {
    if (value == nullptr) {
        return false;
    }
    // Tested first because is_number_integer is also true for unsigned values, and one above the
    // int64 maximum would turn negative if read as int64. For a uint16 target, 65535 is accepted
    // and 70000 refused.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(number);
        return true;
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        // The upper bound is compared only for positive numbers: -5 cast to uint64 would be
        // enormous and wrongly fail for an int32. For unsigned targets the minimum is 0, so -5 is
        // refused by the first test.
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (number > 0 &&
             static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
            return false;
        }
        out = static_cast<T>(number);
        return true;
    }
    // Floating-point values end here too, so 5.0 is not accepted as the integer 5.
    return false;
}

}  // namespace

bool InboundMessage::getUint16(const char* key, std::uint16_t& out) const {
    return readInteger(find(key), out);
}

bool InboundMessage::getInt32(const char* key, std::int32_t& out) const {
    return readInteger(find(key), out);
}

bool InboundMessage::getUint64(const char* key, std::uint64_t& out) const {
    return readInteger(find(key), out);
}

bool InboundMessage::getString(const char* key, std::string& out) const {
    const nlohmann::json* value = find(key);
    // Values are not converted: the number 7 is refused, not returned as text.
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    out = value->get<std::string>();
    return true;
}

bool InboundMessage::getBool(const char* key, bool& out) const {
    const nlohmann::json* value = find(key);
    // Only JSON true and false count; 1 or "true" is refused.
    if (value == nullptr || !value->is_boolean()) {
        return false;
    }
    out = value->get<bool>();
    return true;
}

}  // namespace ProtocolUtils
