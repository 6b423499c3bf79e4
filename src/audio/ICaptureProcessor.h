// ICaptureProcessor: an optional processor that replaces each block a
// microphone captured by its own output, before conditioning. The engine
// attaches none; a microphone honours one when it is set.
//
// Reference counted: the microphone holds a reference while it is attached.
// Called on "engineMainQ".
#pragma once

#include <cstdint>

#include "foundation/ReferenceCountedObject.h"

class AudioInput;

class ICaptureProcessor : public ReferenceCountedObject {
public:
    // Consumes one block (`flags` is 0).
    virtual void process(const std::int16_t* samples, int flags, std::uint64_t count) = 0;
    // The output of the last process call.
    virtual const std::int16_t* outputSamples() const = 0;
    virtual std::uint64_t outputCount() const = 0;
    // On while the microphone runs.
    virtual void enable(bool on) = 0;
    // The microphone it was attached to.
    virtual void attach(AudioInput* input) = 0;
};
