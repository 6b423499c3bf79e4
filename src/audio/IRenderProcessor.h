// IRenderProcessor: an optional processor of a speaker's mixed block, run
// after noise suppression and before gain control. The engine attaches none;
// a speaker honours one when it is set (not owned).
#pragma once

#include <cstdint>

class AudioOutput;

class IRenderProcessor {
public:
    virtual ~IRenderProcessor() = default;

    // Processes `count` interleaved samples in place, on the mixing thread.
    virtual void process(std::int16_t* samples, std::uint64_t count) = 0;
    // The speaker it was attached to.
    virtual void attach(AudioOutput* output) = 0;
};
