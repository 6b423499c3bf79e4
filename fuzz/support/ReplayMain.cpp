// The replay driver: runs a fuzz target once over every file of the folders
// (and every file) named on the command line, in name order, as libFuzzer
// would run them. Built into the ordinary test builds in place of libFuzzer,
// so CTest replays each committed corpus under the sanitizers.
//
// Exits 0 when every input ran; 1 when an argument cannot be read or names
// no input at all (a corpus that went missing must not pass unnoticed).
// A failed invariant or a sanitizer report aborts the run with its message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& argument, std::error_code& error) {
    std::vector<std::filesystem::path> inputs;
    if (!std::filesystem::is_directory(argument, error)) {
        if (std::filesystem::is_regular_file(argument, error)) {
            inputs.push_back(argument);
        }
        return inputs;
    }
    for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
        if (entry.is_regular_file()) {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

bool replay(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return false;
    }
    // An exactly sized block, as libFuzzer hands out: ASan reports any read
    // past the input.
    const auto input = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder or input file>...\n", argv[0]);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        const std::vector<std::filesystem::path> inputs = inputsOf(argv[i], error);
        if (error || inputs.empty()) {
            std::fprintf(stderr, "%s: no inputs in '%s'\n", argv[0], argv[i]);
            return 1;
        }
        for (const auto& input : inputs) {
            if (!replay(input)) {
                std::fprintf(stderr, "%s: cannot read '%s'\n", argv[0], input.c_str());
                return 1;
            }
        }
        std::printf("replayed %zu inputs from %s\n", inputs.size(), argv[i]);
    }
    return 0;
}
