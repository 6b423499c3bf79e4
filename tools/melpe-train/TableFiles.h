// TableFiles: the generated C++ source of the trained 2400 bit/s
// codebooks, and the SHA-256 manifest of what the trainer writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// tables_2400.cpp for the codebooks, naming the corpus manifest (its file
// name and SHA-256) and the schedule in its opening comment.
std::string tablesSource(const std::vector<int16_t>& lsf, const std::vector<int16_t>& fs, const std::string& corpusName,
                         const std::string& corpusDigest, const std::string& schedule);

// "sha256  path" lines, as sha256sum writes and checks them.
std::string shaManifest(const std::vector<std::pair<std::string, std::string>>& pathAndBytes);
