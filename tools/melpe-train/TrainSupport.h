// Small pieces both rates' training drivers share: writing an output file,
// the file name of a path, the speakers of a role, and the even spread that
// caps how many training vectors one speaker gives a codebook.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "CorpusManifest.h"

// At most this many vectors of one speaker train a codebook, spread evenly
// over the speaker's stream, so that no voice outweighs the others.
constexpr int64_t kFramesPerSpeaker = 70000;

// Whether item k of `count` is among the `cap` spread evenly over them.
inline bool keptOf(int64_t k, int64_t count, int64_t cap) {
    return count <= cap || (k + 1) * cap / count > k * cap / count;
}

// Vectors each of `prompts` prompt voices may give a codebook so that
// together they make at most 40 % of it beside `natural` vectors of natural
// speech (prompts : natural = 2 : 3), and never more than `cap` a speaker.
inline int64_t promptShare(int64_t natural, int64_t prompts, int64_t cap) {
    return prompts == 0 ? 0 : std::min(cap, natural * 2 / 3 / prompts);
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

// The speakers of `role` ("train", "heldout" or "all"), in manifest order.
inline std::vector<const CorpusSpeaker*> speakersOf(const CorpusManifest& m, const std::string& role) {
    std::vector<const CorpusSpeaker*> picked;
    for (const CorpusSpeaker& s : m.speakers()) {
        if (role == "all" || s.role == role) picked.push_back(&s);
    }
    return picked;
}
