// Fvad: the libfvad interface (voice-activity detection on 10, 20 or 30 ms
// frames at 8, 16, 32 or 48 kHz, modes 0 to 3), implemented over the WebRTC
// voice detector that libwebrtc-audio-processing exports.
//
// An instance starts in mode 0 at 8000 Hz. One thread at a time may use an
// instance; different instances are independent.
#pragma once

#include <cstddef>
#include <cstdint>

struct Fvad;

// A new detector, or null when it cannot be made. Free it with fvad_free.
Fvad* fvad_new();

// Frees the detector; harmless on null.
void fvad_free(Fvad* inst);

// Forgets the detector's history and goes back to mode 0 at 8000 Hz.
void fvad_reset(Fvad* inst);

// Aggressiveness: 0 (quality) to 3 (very aggressive). 0 on success, -1 for
// another mode (the mode stays as it was).
int fvad_set_mode(Fvad* inst, int mode);

// 8000, 16000, 32000 or 48000. 0 on success, -1 for another rate (the rate
// stays as it was).
int fvad_set_sample_rate(Fvad* inst, int sampleRate);

// Classifies one frame of 10, 20 or 30 ms at the set rate: 1 voice, 0 no
// voice, -1 for another length or a null frame.
int fvad_process(Fvad* inst, const std::int16_t* frame, std::size_t length);
