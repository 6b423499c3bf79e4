/*
 * Brings an audio file into memory as interleaved 16-bit samples and, when asked, resamples them
 * to another rate and channel count. The first four bytes and the file name decide between the
 * WAVE and the headerless reader; the chosen one opens the path again and fills the shared sample
 * buffer, count, rate and channels. Conversion works on those same members, so it needs a
 * successful load first. Exceptions from filling or converting the sample buffer end as a false
 * result.
 */
#include "audio/CachedAudioResource.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "audio/Resampler.h"
#include "foundation/Logger.h"
#include "timeline/RiffUtils.h"

namespace {

constexpr const char* kTag = "CachedAudioResource";

// A unique_ptr skips its deleter for null, so a failed fopen never reaches fclose, and an open
// file is closed on every return path.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Receives what the WAVE reader yields, so the resource's own members stay untouched until the
// file has been accepted.
struct WaveOutputs {
    int channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
};

// The structure of a RIFF/WAVE file of 16-bit PCM, its signature unchecked.
bool readWave(const std::string& path, WaveOutputs& wave) {
    return RiffUtils::readWaveFile(path, &wave.channels, &wave.rate, &wave.samples, nullptr, nullptr, nullptr, false,
                                   nullptr, nullptr);
}

// Whether the name ends in an extension of headerless 16-bit PCM.
bool hasRawExtension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "/a.raw/clip" has no extension, while
    // "/a/clip.RAW" yields "raw" after lowering.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return false;
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "raw" || extension == "pcm";
}

}  // namespace

CachedAudioResource::CachedAudioResource() = default;

bool CachedAudioResource::load(const std::string& path, std::int32_t rate, std::int32_t channels) {
    char head[4] = {};
    std::size_t headBytes = 0;
    {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
        if (file == nullptr) {
            LOGE(kTag, "cannot open file '%s'", path.c_str());
            return false;
        }
        // A file of fewer than four bytes gives a shorter tag, which matches none of the three and
        // is then judged by its name. The block ends here so that the file is closed before a
        // loader opens it again.
        headBytes = std::fread(head, 1, sizeof(head), file.get());
    }
    // "RIFX" (big-endian) and "RF64" are RIFF files too, of kinds the WAVE
    // reader refuses: what claims to be RIFF is never taken for raw samples.
    const std::string tag(head, headBytes);
    if (tag == "RIFF" || tag == "RIFX" || tag == "RF64") {
        if (!loadWaveFile(path)) {
            LOGE(kTag, "'%s' is a RIFF file but not a WAVE file of 16-bit PCM that can be played", path.c_str());
            return false;
        }
        return true;
    }
    if (!hasRawExtension(path)) {
        LOGE(kTag, "'%s' is neither a RIFF/WAVE file nor headerless 16-bit PCM named .raw or .pcm", path.c_str());
        return false;
    }
    return loadRawFile(path, rate, channels);
}

CachedAudioResource::~CachedAudioResource() = default;

bool CachedAudioResource::loadWaveFile(const std::string& path) {
    WaveOutputs wave;
    if (!readWave(path, wave)) {
        return false;
    }
    // Checked before any member is written, so a file without samples or without a usable format
    // never becomes the resource's content.
    if (wave.samples.empty() || wave.channels <= 0 || wave.rate == 0) {
        LOGE(kTag, "no samples in file '%s'", path.c_str());
        return false;
    }
    try {
        samples_.assign(wave.samples.data(), wave.samples.size());
    } catch (const std::exception&) {
        LOGE(kTag, "cannot read from file '%s'", path.c_str());
        return false;
    }
    count_ = wave.samples.size();
    channels_ = wave.channels;
    rate_ = static_cast<std::int32_t>(wave.rate);
    return true;
}

bool CachedAudioResource::loadRawFile(const std::string& path, std::int32_t rate, std::int32_t channels) {
    rate_ = rate;
    channels_ = channels;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        LOGE(kTag, "cannot open file '%s'", path.c_str());
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        LOGE(kTag, "fseek(SEEK_END) failed for file '%s'", path.c_str());
        return false;
    }
    const long size = std::ftell(file.get());
    if (size <= 0) {
        LOGE(kTag, "ftell() failed or returned 0 for file '%s'", path.c_str());
        return false;
    }
    // Halving drops an odd last byte from the count: 5 bytes give 2 samples.
    const auto count = static_cast<std::uint64_t>(size) / 2;
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        LOGE(kTag, "fseek(SEEK_SET) failed for file '%s'", path.c_str());
        return false;
    }
    // Only a one-byte file arrives here with a zero count, as empty files were refused above.
    if (count == 0) {
        LOGE(kTag, "no samples in file '%s'", path.c_str());
        return false;
    }
    try {
        // Two spare slots make room for an odd last byte, because the read below takes the whole
        // file: 5 bytes go into 4 slots of 2 bytes each.
        samples_.reserve(count + 2);
    } catch (const std::exception&) {
        LOGE(kTag, "cannot read from file '%s'", path.c_str());
        return false;
    }
    std::memset(samples_.data(), 0, static_cast<std::size_t>((count + 2) * sizeof(std::int16_t)));
    if (std::fread(samples_.data(), 1, static_cast<std::size_t>(size), file.get()) != static_cast<std::size_t>(size)) {
        LOGE(kTag, "cannot read from file '%s'", path.c_str());
        // A partly filled buffer is dropped and the count cleared with it, so the count never
        // promises samples that are gone.
        samples_.deallocate();
        count_ = 0;
        return false;
    }
    samples_.setLength(count);
    count_ = count;
    return true;
}

bool CachedAudioResource::convertTo(std::int32_t rate, std::int32_t channels) {
    if (rate == rate_ && channels == channels_) {
        return true;
    }
    LOGW(kTag, "CachedAudioResource has incurred a performance hit by resampling source audio file");
    if (rate_ <= 0 || channels_ <= 0 || rate <= 0 || channels <= 0) {
        return false;
    }
    // Whole milliseconds, rounded down, size both sides of the conversion. 100 mono samples at
    // 44100 Hz last 2.27 ms, taken as 2; at 8000 Hz mono that makes 16 output samples from 88
    // input samples. A clip shorter than 1 ms gives 0 and is refused below.
    const auto durationMs = static_cast<std::uint64_t>(static_cast<float>(count_) / static_cast<float>(rate_) /
                                                       static_cast<float>(channels_) * 1000.0f);
    const auto newCount = static_cast<std::uint64_t>(static_cast<float>(rate) / 1000.0f *
                                                     static_cast<float>(durationMs) * static_cast<float>(channels));
    // The cap at count_ keeps the resampler inside the held samples, since the float arithmetic
    // above can round the duration up for long files.
    const std::uint64_t input = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(rate_) * static_cast<std::uint64_t>(channels_) * durationMs / 1000, count_);
    if (newCount == 0 || input == 0) {
        return false;
    }
    // The result is built in a separate buffer and swapped in only at the end, so each failure on
    // the way leaves samples, count and format as they were.
    SmartBuffer<std::int16_t> converted;
    std::uint64_t produced = 0;
    try {
        converted.reserve(newCount);
        AudioUtils::Resampler resampler(rate_, channels_, rate, channels);
        produced = resampler.process(samples_.data(), input, converted.data(), newCount);
    } catch (const std::exception&) {
        return false;
    }
    if (produced == 0) {
        return false;
    }
    // The resampler may produce fewer samples than were reserved, so its own figure, not newCount,
    // becomes the length and the count.
    converted.setLength(produced);
    samples_.swap(converted);
    count_ = produced;
    rate_ = rate;
    channels_ = channels;
    return true;
}
