// RtpPacket: the wire bytes of one RTP packet and, on the receive side, the
// PCM decoded from it. Pooled: see IPooledPacket for ownership.
//
// Sending: buildSkeleton (sizes the packet and copies the payload), then
// buildHeader with the same extension length, optionally transform, then the
// send routine releases it. Receiving: assignWire, decodeAudio, then playout
// reads pcm()/unreadSamples() and trims with discardPcm.
//
// Wire format written (network order): byte 0 version 2 (0x80), X (0x10) when
// an extension follows, no CSRCs; byte 1 marker (0x80) and the 7-bit payload
// type; sequence, timestamp, SSRC; then, with an extension, its profile, its
// length in words and its data zero-padded to whole words; then the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SmartBuffer.h"
#include "group/IPooledPacket.h"

class IDecoder;
namespace Rtp {
struct RtpLayout;
}

class RtpPacket final : public IPooledPacket {
public:
    // Samples of the decode scratch area and the limit given to decoders.
    static constexpr std::size_t kDecodeScratchSamples = 40000;
    // Longest extension data the 16-bit word count can describe.
    static constexpr std::size_t kMaxExtensionLength = 4u * 0xFFFF;
    // Bytes beyond the packet that buildSkeleton makes room for whenever the
    // wire storage grows: enough for the talker extension, the cipher's
    // overhead and a codec's larger frames, so a pooled packet that carried
    // one frame of a stream carries the rest, sealed or not, in place.
    static constexpr std::size_t kWireHeadroom = 256;

    RtpPacket() = default;
    ~RtpPacket() override = default;

    std::uint8_t* data() override { return wire_.data(); }
    const std::uint8_t* data() const override { return wire_.data(); }
    std::uint64_t size() const override { return wire_.length(); }
    // Null bytes with n > 0 reserve room for n bytes and empty the packet;
    // null bytes with 0 free the storage.
    void assign(const std::uint8_t* bytes, std::uint64_t n) override;
    bool transform(Crypto::Transformer* transformer, SmartBuffer<std::uint8_t>& scratch) override;
    // Called by the pool: no wire bytes, no PCM; storage stays for reuse.
    void reset() override;
    // Wire capacity + 2 x PCM capacity + the object itself.
    std::uint64_t footprint() const override;

    // Header length for an extension of `extensionLength` bytes: 12 without
    // one, else 16 + the length rounded up to whole words.
    static std::size_t headerLength(std::size_t extensionLength);

    // Sizes the packet to headerLength(extensionLength) + payloadLength bytes,
    // discarding earlier contents (storage that is too small is replaced by
    // one with kWireHeadroom to spare), and copies the payload (when not null)
    // behind the header. False when the extension is longer than
    // kMaxExtensionLength or memory runs out.
    bool buildSkeleton(std::size_t extensionLength, const std::uint8_t* payload, std::size_t payloadLength);

    // Writes the header into a packet sized by buildSkeleton with the same
    // extension length; a null `extension` writes zero data. False when the
    // packet is too short for that header.
    bool buildHeader(std::uint8_t payloadType, bool marker, std::uint32_t ssrc, std::uint16_t sequence,
                     std::uint32_t timestamp, const std::uint8_t* extension, std::size_t extensionLength,
                     std::uint16_t extensionProfile);

    // Copies received wire bytes into the packet. False, nothing copied, for
    // null bytes, fewer than 12 bytes, or when memory runs out.
    bool assignWire(const std::uint8_t* bytes, std::size_t n);

    // Decodes the payload (the bytes between header and padding) with
    // `decoder` into the decode scratch area, limit kDecodeScratchSamples,
    // and keeps the samples as the packet's PCM. Returns the decoder's
    // result; a packet that is not valid RTP, has no payload, or a decoder
    // that claims more samples than the limit, gives 0 without PCM. Runs on
    // the engine's main executor (the scratch area is shared).
    std::int32_t decodeAudio(IDecoder* decoder);
    // The same, with the layout the receiver parsed from the bytes it
    // assigned.
    std::int32_t decodeAudio(IDecoder* decoder, const Rtp::RtpLayout& layout);

    // Makes the packet carry `n` samples of PCM (concealment packets); null
    // or 0 leaves it without PCM.
    void setPcm(const std::int16_t* samples, std::size_t n);

    // Drops up to `n` unread samples from the front; returns how many.
    std::size_t discardPcm(std::size_t n);

    // The unread PCM (null when there is none) and its sample count; the
    // number of samples decoded or set.
    const std::int16_t* pcm() const { return pcmRead_; }
    std::uint64_t unreadSamples() const { return unread_; }
    std::int64_t decodedSamples() const { return decoded_; }

    // The shared area of kDecodeScratchSamples samples that decodeAudio
    // writes into; set by the allocator on every hand-out. Without one the
    // packet decodes into its own PCM buffer.
    void setDecodeScratch(std::int16_t* scratch) { decodeScratch_ = scratch; }

private:
    void clearPcm();

    SmartBuffer<std::uint8_t> wire_;
    SmartBuffer<std::int16_t> pcm_;
    std::int64_t decoded_ = 0;
    std::int16_t* decodeScratch_ = nullptr;
    const std::int16_t* pcmRead_ = nullptr;
    std::uint64_t unread_ = 0;
};
