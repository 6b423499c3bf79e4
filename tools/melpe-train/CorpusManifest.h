// CorpusManifest: the speech the MELPe codebooks are trained and judged on,
// pinned file by file.
//
// A manifest is a text file of lines (blank lines and '#' comments aside):
//   package <name> <version> <licence>
//   speaker <id> <female|male> <train|heldout> <package> [prompt]
//   file <speaker id> <wav|raw8k|raw16k> <sha256> <path>
//   decoded <path> <source sha256> <source path>
//   exclude <package> <path> <reason...>
// A speaker's files are listed in the order they are joined into its one
// continuous stream. Relative paths are taken from the manifest's folder.
// A prompt speaker is a studio prompt voice (counted with synthetic speech):
// it trains the LSF codebook only, and never more than 40 % of its frames.
// A decoded line names the package file (Ogg Vorbis, GSM, another rate)
// that scripts/melpe-corpus.py decodes into the 8 kHz file at <path>; the
// trainer only checks its form. Exclusions only document what a package
// holds that is not used.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct CorpusFile {
    std::string format;  // "wav", "raw8k" or "raw16k"
    std::string sha256;  // lower-case hex
    std::string path;    // resolved
};

struct CorpusSpeaker {
    std::string id;
    std::string gender;  // "female" or "male"
    std::string role;    // "train" or "heldout"
    std::string package;
    bool prompt = false;
    std::vector<CorpusFile> files;
};

struct CorpusPackage {
    std::string name;
    std::string version;
    std::string licence;
};

class CorpusManifest {
public:
    // The manifest at `path`, or nothing with *error naming the line at
    // fault.
    static std::optional<CorpusManifest> read(const std::string& path, std::string* error);

    // True when every file of the speakers of `role` ("train", "heldout" or
    // "all") is there and has its SHA-256; otherwise false with *error naming
    // the first file that does not (and what the file holds instead).
    bool verify(const std::string& role, std::string* error) const;

    const std::vector<CorpusPackage>& packages() const { return packages_; }
    const std::vector<CorpusSpeaker>& speakers() const { return speakers_; }
    // SHA-256 of the manifest text itself.
    const std::string& digest() const { return digest_; }

private:
    std::vector<CorpusPackage> packages_;
    std::vector<CorpusSpeaker> speakers_;
    std::string digest_;
};

// Lower-case hex SHA-256 of a byte string.
std::string sha256Hex(const std::string& bytes);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
