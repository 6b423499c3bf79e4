// A minimal host program for tests that need a host in a process of its own
// (killed with SIGKILL, or run in a network namespace of its own).
//
//   ondrix_test_host run <policy file>
//       initialises and starts the engine, prints "started <result>", then
//       waits for the end of standard input, stops, shuts down and prints
//       "shutdown <result>".
//   ondrix_test_host initialize <policy file>
//       prints "initialize <result>", then shuts down.
//
// Log lines go to standard error.
#include <ondrix/ondrix.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kIdentity = R"({"userId":"host-program","displayName":"Host Program"})";

void report(const char* what, int32_t result) {
    std::printf("%s %d\n", what, result);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s run|initialize <policy file>\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2]);
    std::stringstream policy;
    policy << file.rdbuf();
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }

    const int32_t initialized = ondrixInitialize(policy.str().c_str(), kIdentity, nullptr);
    if (std::strcmp(argv[1], "initialize") == 0) {
        report("initialize", initialized);
        ondrixShutdown();
        return 0;
    }
    if (initialized != ONDRIX_OK) {
        report("initialize", initialized);
        return 1;
    }
    report("started", ondrixStart());
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
    }
    ondrixStop();
    report("shutdown", ondrixShutdown());
    return 0;
}
