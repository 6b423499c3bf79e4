// GroupTransmitter: one stream a group re-transmits for audio a bridge
// brings in: a multistream transmitter per bridged talker (by SSRC), or the
// group's one mixed-stream transmitter. It carries its own RTP state, its
// encoder, a one-second PCM ring at 8000 Hz mono and the talker header
// extensions it holds back until they are sent.
//
// Threads: owned by its group and used on "engineMainQ", except the PCM ring,
// which its own mutex guards (the writer takes it too).
#pragma once

#include <cstdint>
#include <memory>

#include "audio/IEncoder.h"
#include "audio/Resampler.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/RingDeque.h"
#include "foundation/SafeRingBuffer.h"
#include "foundation/SmartBuffer.h"

struct GroupTransmitter {
    GroupTransmitter() = default;
    // Releases the held extension buffers.
    ~GroupTransmitter() {
        while (!frames.empty()) {
            ReferencedBuffer* frame = frames.front();
            frames.popFront();
            if (frame != nullptr) {
                frame->release();
            }
        }
    }
    GroupTransmitter(const GroupTransmitter&) = delete;
    GroupTransmitter& operator=(const GroupTransmitter&) = delete;

    // RTP state.
    std::uint32_t ssrc = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    std::uint8_t marker = 0;

    std::unique_ptr<IEncoder> encoder;

    // Held talker header extensions (profile 1912 data), one reference each,
    // oldest at the front.
    RingDeque<ReferencedBuffer*> frames;

    // The PCM ring (made on the first PCM), its resampler from the engine's
    // internal format (made on the first need) and their work areas.
    std::unique_ptr<SafeRingBuffer> ring;
    bool ringHasData = false;
    std::unique_ptr<AudioUtils::Resampler> resampler;
    SmartBuffer<std::int16_t> scratch;
    SmartBuffer<std::int16_t> work;

    // Marks.
    bool primed = false;
    bool ended = false;
    bool endSeen = false;
    bool started = false;
    bool startQueued = false;
    bool endPending = false;
    bool flushed = false;

    // Monotonic ms.
    std::uint64_t lastActivityMs = 0;
    std::uint64_t lastPcmMs = 0;
    std::uint64_t lastSendMs = 0;
};
