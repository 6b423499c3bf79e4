// TableFiles: the generated C++ source of the trained 2400 and 1200 bit/s
// codebooks, and the SHA-256 manifest of what the trainer writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// `count` rows of `width` values from values[first], each line ending in
// its row number, after a comment line with the label.
std::string tableRows(const std::vector<int16_t>& values, size_t first, size_t count, const std::string& label,
                      size_t width = 10);

// tables_2400.cpp for the codebooks, naming the corpus manifest (its file
// name and SHA-256) and the schedule in its opening comment.
std::string tablesSource(const std::vector<int16_t>& lsf, const std::vector<int16_t>& fs, const std::string& corpusName,
                         const std::string& corpusDigest, const std::string& schedule);

// The seven trained 1200 bit/s codebooks, in the layouts of tables_1200.h.
struct Books1200 {
    const std::vector<int16_t>* pitch3;
    const std::vector<int16_t>* pitch2;
    const std::vector<int16_t>* unvoiced;
    const std::vector<int16_t>* voiced;
    const std::vector<int16_t>* interp;
    const std::vector<int16_t>* residual;
    const std::vector<int16_t>* gain;
};

// tables_1200.cpp, with the same opening comment.
std::string tablesSource1200(const Books1200& books, const std::string& corpusName, const std::string& corpusDigest,
                             const std::string& schedule);

// "sha256  path" lines, as sha256sum writes and checks them.
std::string shaManifest(const std::vector<std::pair<std::string, std::string>>& pathAndBytes);
