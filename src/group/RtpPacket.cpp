/*
 * Builds the wire bytes of an outgoing packet, or takes in received ones and decodes them to PCM.
 * buildSkeleton fixes the size and places the payload, and buildHeader fills the space in front of
 * it; both take the split from headerLength. The samples lie in pcm_, where pcmRead_ and unread_
 * mark what is still to be played, while decoded_ keeps the original count. Exceptions thrown
 * while a buffer is filled or enlarged end here as an empty packet or a failed result.
 */
#include "group/RtpPacket.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "audio/IDecoder.h"
#include "foundation/Logger.h"
#include "group/RtpLayout.h"
#include "group/WireBytes.h"

namespace {
constexpr const char* kTag = "RtpPacket";
}

void RtpPacket::assign(const std::uint8_t* bytes, std::uint64_t n) {
    try {
        wire_.assign(bytes, n);
    } catch (const std::exception&) {
        wire_.setLength(0);
    }
}

bool RtpPacket::transform(Crypto::Transformer* transformer, SmartBuffer<std::uint8_t>& scratch) {
    try {
        return transformWire(transformer, wire_, scratch);
    } catch (const std::exception&) {
        return false;
    }
}

void RtpPacket::reset() {
    // The scratch area is set anew on every hand-out, so the old pointer must not survive into the
    // next use.
    decodeScratch_ = nullptr;
    clearPcm();
    wire_.setLength(0);
}

std::uint64_t RtpPacket::footprint() const {
    return wire_.capacity() + 2 * pcm_.capacity() + sizeof(RtpPacket);
}

std::size_t RtpPacket::headerLength(std::size_t extensionLength) {
    if (extensionLength == 0) {
        return Rtp::kFixedHeaderLength;
    }
    // Fixed header, 4 bytes for profile and word count, then the data rounded up: 22 bytes become
    // 24, which gives 40.
    return Rtp::kFixedHeaderLength + 4 + (extensionLength + 3) / 4 * 4;
}

// With 22 extension bytes and a 160-byte payload the packet gets 40 + 160 = 200 bytes, and storage
// that is too small is replaced by 456. The header area is not filled in here, so buildHeader must
// follow before the packet is sent.
bool RtpPacket::buildSkeleton(std::size_t extensionLength, const std::uint8_t* payload, std::size_t payloadLength) {
    if (extensionLength > kMaxExtensionLength) {
        return false;
    }
    const std::size_t header = headerLength(extensionLength);
    const std::size_t total = header + payloadLength;
    try {
        if (wire_.capacity() < total) {
            wire_.allocate(total + kWireHeadroom);
        }
    } catch (const std::exception&) {
        return false;
    }
    if (!wire_.setLength(total)) {
        return false;
    }
    if (payload != nullptr && payloadLength > 0) {
        std::memcpy(wire_.data() + header, payload, payloadLength);
    }
    return true;
}

// The extension length must equal the one given to buildSkeleton: a longer one can overwrite the
// start of the payload, a shorter one can leave a gap before it.
bool RtpPacket::buildHeader(std::uint8_t payloadType, bool marker, std::uint32_t ssrc, std::uint16_t sequence,
                            std::uint32_t timestamp, const std::uint8_t* extension, std::size_t extensionLength,
                            std::uint16_t extensionProfile) {
    if (extensionLength > kMaxExtensionLength) {
        return false;
    }
    const std::size_t header = headerLength(extensionLength);
    if (wire_.length() < header) {
        return false;
    }
    std::uint8_t* p = wire_.data();
    // Clearing first leaves the CSRC count and the padding bit at 0 and supplies the zero bytes
    // that complete the last extension word.
    std::memset(p, 0, header);
    p[0] = Rtp::kVersion2;
    p[1] = static_cast<std::uint8_t>((marker ? Rtp::kMarkerBit : 0) | (payloadType & Rtp::kPayloadTypeMask));
    Wire::storeBe16(p + 2, sequence);
    Wire::storeBe32(p + 4, timestamp);
    Wire::storeBe32(p + 8, ssrc);
    if (extensionLength > 0) {
        p[0] |= Rtp::kExtensionBit;
        Wire::storeBe16(p + 12, extensionProfile);
        // Counts data words only: (40 - 16) / 4 = 6 for 22 bytes.
        Wire::storeBe16(p + 14, static_cast<std::uint16_t>((header - 16) / 4));
        if (extension != nullptr) {
            std::memcpy(p + 16, extension, extensionLength);
        }
    }
    return true;
}

bool RtpPacket::assignWire(const std::uint8_t* bytes, std::size_t n) {
    if (bytes == nullptr || n < Rtp::kFixedHeaderLength) {
        return false;
    }
    try {
        wire_.assign(bytes, n);
    } catch (const std::exception&) {
        return false;
    }
    return wire_.length() == n;
}

std::int32_t RtpPacket::decodeAudio(IDecoder* decoder) {
    Rtp::RtpLayout layout;
    if (!Rtp::parseRtpLayout(wire_.data(), wire_.length(), layout)) {
        // Without this, samples from an earlier decode would still be offered for playout.
        clearPcm();
        return 0;
    }
    return decodeAudio(decoder, layout);
}

std::int32_t RtpPacket::decodeAudio(IDecoder* decoder, const Rtp::RtpLayout& layout) {
    clearPcm();
    // The sum is tested against the present wire length, so a layout taken from a longer packet
    // does not send the decoder past the end.
    if (decoder == nullptr || layout.payloadLength == 0 ||
        layout.headerLength + layout.payloadLength > wire_.length()) {
        return 0;
    }
    // With a scratch area, pcm_ later receives just the decoded samples; without one it must
    // itself have room for the full decoder limit.
    std::int16_t* out = decodeScratch_;
    if (out == nullptr) {
        try {
            pcm_.allocate(kDecodeScratchSamples);
        } catch (const std::exception&) {
            return 0;
        }
        out = pcm_.data();
    }
    const std::int32_t result =
        decoder->decode(wire_.data() + layout.headerLength, layout.payloadLength, out, kDecodeScratchSamples);
    // A negative result reaches the caller unchanged, and the packet stays without PCM.
    if (result <= 0) {
        return result;
    }
    if (static_cast<std::size_t>(result) > kDecodeScratchSamples) {
        LOGE(kTag, "{%p} decoder reported %d samples, more than the limit of %zu; packet dropped", this, result,
             kDecodeScratchSamples);
        return 0;
    }
    if (out == decodeScratch_) {
        try {
            // The samples are copied out because the next packet may decode into the same scratch
            // area.
            pcm_.assign(out, static_cast<std::uint64_t>(result));
        } catch (const std::exception&) {
            return 0;
        }
    } else {
        pcm_.setLength(static_cast<std::uint64_t>(result));
    }
    decoded_ = result;
    unread_ = static_cast<std::uint64_t>(result);
    pcmRead_ = pcm_.data();
    return result;
}

void RtpPacket::setPcm(const std::int16_t* samples, std::size_t n) {
    clearPcm();
    if (samples == nullptr || n == 0) {
        return;
    }
    try {
        pcm_.assign(samples, n);
    } catch (const std::exception&) {
        return;
    }
    decoded_ = static_cast<std::int64_t>(n);
    unread_ = n;
    pcmRead_ = pcm_.data();
}

// With 960 unread samples and n = 1000, 960 are dropped and returned. The decoded_ count does not
// change.
std::size_t RtpPacket::discardPcm(std::size_t n) {
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(n, unread_));
    if (dropped > 0) {
        pcmRead_ += dropped;
        unread_ -= dropped;
    }
    return dropped;
}

// Runs before pcm_ is refilled, since pcmRead_ points into that storage and would dangle if it
// moved.
void RtpPacket::clearPcm() {
    pcm_.setLength(0);
    decoded_ = 0;
    pcmRead_ = nullptr;
    unread_ = 0;
}
