// IAudioSource: one source of a speaker's mix (AudioOutput): a talker's
// receive processor, or the restarting wrapper speaker of a device.
//
// The mixer calls both operations from whichever thread mixes (a device
// thread, a core-timer tick or "engineMainQ") while it holds the speaker's
// source-list lock. A source that takes a lock of its own in them must never
// hold that lock while it adds itself to or removes itself from a speaker
// (lock order: the speaker's source list first, then the source's lock).
// Once removeSource has returned, the speaker no longer calls the source.
#pragma once

#include <cstdint>

class IAudioSource {
public:
    virtual ~IAudioSource() = default;

    // The source's mixing traits: muted, left and right levels in percent
    // (100 = unchanged) and a gain in percent added to 100 (0 = unchanged).
    virtual void getMixTraits(bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) = 0;

    // Up to `maxSamples` samples at the internal format into `out`; with
    // `mixInto` they are added to what `out` holds, with saturation. Returns
    // the samples produced.
    virtual std::uint64_t pollSourceAudio(std::int16_t* out, std::uint64_t maxSamples, bool mixInto) = 0;
};
