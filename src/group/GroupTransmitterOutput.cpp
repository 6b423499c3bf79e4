// Group: the frame output of bridge transmitters: one encoded frame as RTP,
// draining the held frames, and feeding the PCM ring.
#include "config/EnginePolicy.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/StringUtils.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/RtpPacket.h"

namespace {

constexpr std::int32_t kRingRate = 8000;
constexpr std::int32_t kRingChannels = 1;

}  // namespace

// Sends one RTP packet from the transmitter's own state. The frame's reference stays with the
// caller, and extensionUsed tells it whether the frame's bytes were built into a packet, which can
// be true even when the result is false.
bool Group::sendTransmitterFrame(GroupTransmitter& transmitter, ReferencedBuffer* frame, const std::uint8_t* payload,
                                 std::size_t length, std::uint64_t elapsedSamples, bool& extensionUsed) {
    extensionUsed = false;
    // With extensions turned off the frame is ignored, so extensionUsed stays false and only the
    // payload goes out.
    if (configuration_.txAudio.noHdrExt) {
        frame = nullptr;
    }
    auto* packet = static_cast<RtpPacket*>(engine_.allocatePacket(IPooledPacket::kRtp));
    if (packet == nullptr) {
        LOGE(kGroupTag, "{%p} %s failed to allocate RTP packet", static_cast<void*>(this),
             Utils::escapedForLog(id_).c_str());
        return false;
    }
    const std::uint8_t* extension = nullptr;
    std::size_t extensionLength = 0;
    if (frame != nullptr && frame->data().length() > 0) {
        extension = frame->data().data();
        extensionLength = static_cast<std::size_t>(frame->data().length());
    }
    if (!packet->buildSkeleton(extensionLength, payload, length) ||
        !packet->buildHeader(static_cast<std::uint8_t>(rtpPayloadType_), transmitter.marker != 0, transmitter.ssrc,
                             transmitter.sequence, transmitter.timestamp, extension, extensionLength,
                             Rtp::kTalkerProfile)) {
        LOGE(kGroupTag, "{%p} %s failed to allocate RTP packet", static_cast<void*>(this),
             Utils::escapedForLog(id_).c_str());
        packet->release();
        return false;
    }
    extensionUsed = extension != nullptr;
    if (!encryptPacket(packet)) {
        return false;
    }
    // The RTP state moves on only after encryption succeeds, so a failed attempt leaves no
    // sequence gap. The cast wraps 65535 to 0, and the marker covers a single packet.
    transmitter.sequence = static_cast<std::uint16_t>(transmitter.sequence + 1);
    transmitter.marker = 0;
    if (elapsedSamples > 0) {
        // This sets the timestamp of the next packet, as the current header is already built.
        // Multiplying before dividing keeps small counts: with a multiplier of 48, 160 samples add
        // 960 and 4 samples add 24.
        transmitter.timestamp += static_cast<std::uint32_t>(elapsedSamples * rtpTsMultiplier_ / 8);
    }
    sendToNetwork(packet, true, true);
    return true;
}

// Empties the held extensions and then the PCM ring. It sets flushed even if a failed send leaves
// frames queued.
void Group::flushTransmitter(GroupTransmitter& transmitter) {
    if (configuration_.txAudio.noHdrExt) {
        while (!transmitter.frames.empty()) {
            ReferencedBuffer* frame = transmitter.frames.front();
            transmitter.frames.popFront();
            frame->release();
        }
    } else {
        while (!transmitter.frames.empty()) {
            ReferencedBuffer* frame = transmitter.frames.front();
            transmitter.frames.popFront();
            bool extensionUsed = false;
            // Each held extension goes out in a packet without payload. Zero elapsed samples keep
            // the timestamp still while the sequence rises.
            if (sendTransmitterFrame(transmitter, frame, nullptr, 0, 0, extensionUsed)) {
                frame->release();
                continue;
            }
            // A failed send ends the drain. A frame already built into a packet is dropped; an
            // unused one returns to the front, keeping its reference and the oldest-first order.
            if (extensionUsed) {
                frame->release();
            } else {
                transmitter.frames.pushFront(std::move(frame));
            }
            break;
        }
    }
    if (transmitter.ring != nullptr) {
        std::lock_guard<SafeRingBuffer> lock(*transmitter.ring);
        transmitter.ring->reset();
        transmitter.ringHasData = false;
    }
    transmitter.flushed = true;
}

// Does nothing until the ring exists; it never creates one.
void Group::writeTransmitterPcm(GroupTransmitter& transmitter, const std::int16_t* samples, std::uint64_t count) {
    if (transmitter.ring == nullptr || samples == nullptr || count == 0) {
        return;
    }
    const auto& audio = engine_.policy().audio;
    if (audio.internalRate != kRingRate || audio.internalChannels != kRingChannels) {
        if (transmitter.resampler == nullptr) {
            transmitter.resampler = std::make_unique<AudioUtils::Resampler>(audio.internalRate, audio.internalChannels,
                                                                           kRingRate, kRingChannels);
        }
        const std::uint64_t capacity = count + 16;
        if (transmitter.scratch.capacity() < capacity) {
            transmitter.scratch.allocate(capacity);
        }
        // From here count is the number of resampled samples. Zero output leaves the ring and
        // ringHasData untouched.
        count = transmitter.resampler->process(samples, count, transmitter.scratch.data(), capacity);
        if (count == 0) {
            return;
        }
        samples = transmitter.scratch.data();
    }
    // A block larger than the ring is cut to its first kCapacity samples.
    count = std::min<std::uint64_t>(count, SafeRingBuffer::kCapacity);
    std::lock_guard<SafeRingBuffer> lock(*transmitter.ring);
    transmitter.ring->write(samples, count);
    transmitter.ringHasData = true;
}
