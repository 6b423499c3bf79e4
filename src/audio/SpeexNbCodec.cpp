/*
 * Packs 20 ms narrowband Speex frames into packets and unpacks them again. Each side pairs a
 * library codec state with a bit buffer; startCodec creates both and stopCodec releases both, so
 * coding has to happen between the two. The encoder appends a packet's frames to the buffer and
 * writes it out as bytes, while the decoder loads a payload into its buffer and takes frames out
 * until the bits or the output room run out. Codec state lasts across packets, whereas the bit
 * buffer is refilled for each one.
 */
#include "audio/SpeexNbCodec.h"

#include <speex/speex.h>

#include <climits>

#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "SpeexNbEncoder";
constexpr const char* kDecoderTag = "SpeexNbDecoder";
constexpr std::uint16_t kFrameMs = 20;
constexpr spx_int32_t kRate = 8000;

// Bits that may follow the last frame of a packet: the terminator and the
// padding of the last byte. The shortest narrowband frame is longer.
constexpr int kMaxTrailingBits = 16;

// The bitrate of the largest narrowband frame (492 bits per 20 ms).
constexpr spx_int32_t kLargestFrameBitrate = 24600;

// Bytes of a packet of `frames` frames coded at `bitrate`: a 20 ms frame
// takes bitrate / 50 bits, and the packet ends at the next whole byte.
std::uint64_t packetBytes(std::uint64_t frames, spx_int32_t bitrate) {
    // At 15000 bit/s a frame is 300 bits, so one frame needs 38 bytes and two need 75. A bitrate
    // of zero or less counts as no bits.
    const std::uint64_t bitsPerFrame = bitrate > 0 ? static_cast<std::uint64_t>(bitrate) / 50 : 0;
    return (frames * bitsPerFrame + 7) / 8;
}

}  // namespace

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, std::int32_t bitrate)
    : IEncoder(kEncoderTag, PacketRule::kHoldShort),
      dtx_(dtx),
      vbr_(vbr),
      bitrate_(bitrate),
      speex_(kEncoderTag, "encoder", this, speex_encoder_destroy) {
    setFramingMs(kFrameMs);
}

SpeexNbEncoder::~SpeexNbEncoder() {
    // The qualified name fixes the call to this class's version. It is needed because the bit
    // buffer owns library memory that deleting the struct alone would not free.
    SpeexNbEncoder::stopCodec();
}

std::uint16_t SpeexNbEncoder::acceptFramingMs(std::uint16_t ms) const {
    // Keeps non-zero multiples of 20, such as 40 or 60; 0 and 30 both become 20. Packets therefore
    // span whole Speex frames, which the division in startCodec relies on.
    return ms != 0 && ms % kFrameMs == 0 ? ms : kFrameMs;
}

bool SpeexNbEncoder::startCodec() {
    // Releases what an earlier start left behind, so a restart begins with fresh state and does
    // not leak the old bit buffer.
    stopCodec();
    truncationReported_ = false;
    if (!speex_.adoptUnannounced(speex_encoder_init(&speex_nb_mode))) {
        return false;
    }
    bits_ = std::make_unique<SpeexBits>();
    speex_bits_init(bits_.get());

    spx_int32_t rate = kRate;
    spx_int32_t bitrate = bitrate_;
    spx_int32_t vbr = vbr_ ? 1 : 0;
    spx_int32_t dtx = dtx_ ? 1 : 0;
    spx_int32_t complexity = 0;
    speex_encoder_ctl(speex_.get(), SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(speex_.get(), SPEEX_SET_BITRATE, &bitrate);
    speex_encoder_ctl(speex_.get(), SPEEX_SET_VBR, &vbr);
    speex_encoder_ctl(speex_.get(), SPEEX_SET_DTX, &dtx);
    // Reads the settings back because the library may settle on a bitrate other than the one asked
    // for. The log line and the size check below use the values in effect.
    speex_encoder_ctl(speex_.get(), SPEEX_GET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(speex_.get(), SPEEX_GET_BITRATE, &bitrate);
    speex_encoder_ctl(speex_.get(), SPEEX_GET_VBR, &vbr);
    speex_encoder_ctl(speex_.get(), SPEEX_GET_DTX, &dtx);
    speex_encoder_ctl(speex_.get(), SPEEX_GET_COMPLEXITY, &complexity);
    LOGD(kEncoderTag, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", this, rate, bitrate, vbr, dtx,
         complexity);
    // A variable bitrate may reach the largest narrowband frame.
    const std::uint64_t bytes = packetBytes(getFramingMs() / kFrameMs, vbr != 0 ? kLargestFrameBitrate : bitrate);
    // With variable bitrate the worst case counts: 60 ms is 3 frames of 492 bits, 1476 bits in
    // all, or 185 bytes. On refusal the encoder and bit buffer remain until the next stopCodec or
    // destruction.
    if (bytes > kMaxPacketBytes) {
        LOGE(kEncoderTag,
             "{%p} framing of %u ms makes packets of %zu bytes at %d bit/s, more than the %zu bytes a "
             "packet may hold",
             this, static_cast<unsigned>(getFramingMs()), static_cast<std::size_t>(bytes),
             vbr != 0 ? kLargestFrameBitrate : bitrate, static_cast<std::size_t>(kMaxPacketBytes));
        return false;
    }
    return true;
}

void SpeexNbEncoder::stopCodec() {
    // The library's own buffer must go before the struct that points to it. The null check lets
    // this run before any start and more than once.
    if (bits_ != nullptr) {
        speex_bits_destroy(bits_.get());
        bits_.reset();
    }
    speex_.reset();
}

std::uint64_t SpeexNbEncoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& /*outSamples*/) {
    // Only whole frames are encoded; a remainder shorter than a frame would be left out.
    const std::uint64_t frames = packet.codecSamples / kFrameSamples;
    // The buffer is reused, so without this reset the packet would begin with the previous
    // packet's bits.
    speex_bits_reset(bits_.get());
    for (std::uint64_t f = 0; f < frames; ++f) {
        // Frames follow each other bit by bit without byte alignment, so only the end of the
        // packet is padded.
        speex_encode_int(speex_.get(), packet.samples + f * kFrameSamples, bits_.get());
    }
    // The size is checked before writing, since the write below stops at the limit by itself. The
    // flag keeps this to one message per start.
    if (speex_bits_nbytes(bits_.get()) > static_cast<int>(kMaxPacketBytes) && !truncationReported_) {
        truncationReported_ = true;
        LOGE(kEncoderTag, "{%p} %u ms of speech take %d bytes; packets are cut at %zu bytes", this,
             static_cast<unsigned>(getFramingMs()), speex_bits_nbytes(bits_.get()),
             static_cast<std::size_t>(kMaxPacketBytes));
    }
    const int bytes = speex_bits_write(bits_.get(), reinterpret_cast<char*>(out), static_cast<int>(kMaxPacketBytes));
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

SpeexNbDecoder::SpeexNbDecoder() : IDecoder(kDecoderTag), speex_(kDecoderTag, "decoder", this, speex_decoder_destroy) {}

SpeexNbDecoder::~SpeexNbDecoder() {
    SpeexNbDecoder::stopCodec();
}

bool SpeexNbDecoder::startCodec() {
    stopCodec();
    if (!speex_.adopt(speex_decoder_init(&speex_nb_mode))) {
        return false;
    }
    bits_ = std::make_unique<SpeexBits>();
    speex_bits_init(bits_.get());
    spx_int32_t rate = kRate;
    spx_int32_t enhance = 1;
    speex_decoder_ctl(speex_.get(), SPEEX_SET_SAMPLING_RATE, &rate);
    // Turns on the decoder's perceptual enhancement.
    speex_decoder_ctl(speex_.get(), SPEEX_SET_ENH, &enhance);
    return true;
}

void SpeexNbDecoder::stopCodec() {
    if (bits_ != nullptr) {
        speex_bits_destroy(bits_.get());
        bits_.reset();
    }
    speex_.reset();
}

std::int32_t SpeexNbDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                          std::uint64_t capacity) {
    // A decoder that is not running, or an empty payload, yields no samples and leaves the decode
    // status alone, unlike the failures below.
    if (!speex_ || length == 0) {
        return 0;
    }
    // The library takes the length as an int, so a larger value must be stopped before the cast.
    if (length > static_cast<std::uint64_t>(INT_MAX)) {
        LOGE(kDecoderTag, "{%p} payload of %zu bytes dropped", this, static_cast<std::size_t>(length));
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    // Replaces the buffer's contents, so bits left over from the previous payload are not decoded
    // again.
    speex_bits_read_from(bits_.get(), reinterpret_cast<const char*>(payload), static_cast<int>(length));
    const std::uint64_t room = decodeRoom(capacity, capacity, length);
    const std::uint64_t fitting = room / SpeexNbEncoder::kFrameSamples;
    std::uint64_t frames = 0;
    // The room test comes first, so a frame is decoded only if all of it fits. A non-zero result,
    // meaning end of stream or corrupt data, ends the loop but keeps the frames already decoded.
    while (frames < fitting && speex_bits_remaining(bits_.get()) > 0 &&
           speex_decode_int(speex_.get(), bits_.get(), out + frames * SpeexNbEncoder::kFrameSamples) == 0) {
        ++frames;
    }
    // Also reached when the output has no room for even one frame.
    if (frames == 0) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    // Applies only when the loop stopped for lack of room. Up to 16 leftover bits pass as
    // terminator and padding; 17 or more are taken as another frame.
    if (frames == fitting && speex_bits_remaining(bits_.get()) > kMaxTrailingBits) {
        payloadLog().write(ILogger::kError, kDecoderTag,
                           "{%p} payload of %zu bytes holds more frames than the %zu that fit the output; the rest "
                           "is dropped",
                           static_cast<void*>(this), static_cast<std::size_t>(length),
                           static_cast<std::size_t>(frames));
    }
    return static_cast<std::int32_t>(frames * SpeexNbEncoder::kFrameSamples);
}
