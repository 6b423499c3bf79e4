// IAudioEntityNotification: receives the events of an audio entity (a file
// microphone reports start failures, starts, stops and the end of its
// playback). Called on the thread that runs the entity; implementations hand
// the event over to their own executor.
#pragma once

#include <cstdint>

class AudioEntity;

class IAudioEntityNotification {
public:
    enum Event : std::int32_t {
        neNone = 0,
        neStartFailed = 1,
        neStarted = 2,
        neStopped = 3,
        nePlaybackCompleted = 4,
    };

    virtual ~IAudioEntityNotification() = default;

    virtual void onAudioEntityNotification(AudioEntity* entity, Event event) = 0;
};
