// TrainSupport: what every training command shares: picking speakers by
// role, spreading a per-speaker cap evenly over a speaker's stream, and
// writing the output files.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "CorpusManifest.h"

// At most this many frames of one speaker train a codebook, spread evenly
// over the speaker's stream, so that no voice outweighs the others.
constexpr int64_t kFramesPerSpeaker = 70000;

// Whether item k of `count` is among the `cap` spread evenly over them.
inline bool keptOf(int64_t k, int64_t count, int64_t cap) {
    return count <= cap || (k + 1) * cap / count > k * cap / count;
}

inline std::vector<const CorpusSpeaker*> speakersOf(const CorpusManifest& m, const std::string& role) {
    std::vector<const CorpusSpeaker*> picked;
    for (const CorpusSpeaker& s : m.speakers()) {
        if (role == "all" || s.role == role) picked.push_back(&s);
    }
    return picked;
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

inline std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
