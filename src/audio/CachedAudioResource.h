// CachedAudioResource: a whole audio file in memory as 16-bit interleaved
// samples with their rate and channel count, loaded from a RIFF/WAVE file or
// a headerless 16-bit little-endian PCM file, and converted once to the
// format it is played in. The file microphone plays from it.
//
// Reference counted. Loaded and converted by one thread (the file
// microphone's streaming thread), then only read. Log tag
// "CachedAudioResource"; every failure is an error line.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ReferenceCountedObject.h"
#include "foundation/SmartBuffer.h"

class CachedAudioResource : public ReferenceCountedObject {
public:
    CachedAudioResource();
    ~CachedAudioResource() override;

    // Loads `path` by what it is: a file that starts as a RIFF file is read
    // as WAVE (loadWaveFile) and refused when that fails; a file without that
    // header whose name ends in ".raw" or ".pcm" (any case) is headerless
    // PCM at `rate` Hz and `channels` (loadRawFile); anything else is
    // refused, so that no other kind of file is ever played as samples.
    // False, with an error line naming the file and the reason, on refusal.
    bool load(const std::string& path, std::int32_t rate, std::int32_t channels);
    // Reads a RIFF/WAVE file of 16-bit PCM (its signature, if any, is not
    // checked) and takes over its samples and format. False when the file
    // is not such a file.
    bool loadWaveFile(const std::string& path);
    // Reads a headerless file of 16-bit little-endian samples taken to be at
    // `rate` Hz with `channels` channels; an odd last byte is not counted.
    // False for a file that cannot be opened or read or holds no sample.
    bool loadRawFile(const std::string& path, std::int32_t rate, std::int32_t channels);
    // Converts the samples to `rate` Hz and `channels` channels (nothing to
    // do when they are in it already; otherwise a warning, as it costs a
    // pass over the file). False, and nothing changed, when the conversion
    // produces nothing.
    bool convertTo(std::int32_t rate, std::int32_t channels);

    std::int32_t getChannels() const { return channels_; }
    std::int32_t getSamplingRate() const { return rate_; }
    const std::int16_t* getSamples() const { return samples_.data(); }
    // Samples held, all channels interleaved.
    std::uint64_t getSampleCount() const { return count_; }

private:
    std::int32_t channels_ = 0;
    std::int32_t rate_ = 0;
    SmartBuffer<std::int16_t> samples_;
    std::uint64_t count_ = 0;
};
