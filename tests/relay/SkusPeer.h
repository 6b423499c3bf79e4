// skus_peer.py (the python3 far end of the shared-key UDP path) run as a
// child process, driven one command line at a time.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/TestPaths.h"
#include "support/WaitLimits.h"

// A session id that needs all 64 bits.
inline constexpr std::uint64_t kSkusPeerSession = 0x1122334455667788ull;

// skus_peer.py with a pipe each way; one JSON answer per command.
class SkusPeer {
public:
    // Waits for the child's first line before returning. "ready 5000" sets the port to 5000;
    // another first line, or none, leaves it 0.
    explicit SkusPeer(const std::string& arguments) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            // If the child kept this write end, its own standard input would never reach end of
            // file.
            close(toChild[1]);
            close(fromChild[0]);
            // The shell's exec replaces it with python3, so pid_ is the process that answers and
            // that the destructor waits for.
            const std::string command = std::string("exec /usr/bin/python3 ") + testpaths::kRelayTestDir +
                                        "/skus_peer.py " + arguments;
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached when execl fails; _exit skips the exit handlers and stdio buffers copied
            // from the parent.
            _exit(127);
        }
        close(toChild[0]);
        // With this end still open here, reading would block instead of ending once the child is
        // gone.
        close(fromChild[1]);
        in_ = fdopen(toChild[1], "w");
        out_ = fdopen(fromChild[0], "r");
        const std::string ready = line();
        if (ready.rfind("ready ", 0) == 0) {
            port_ = std::atoi(ready.c_str() + 6);
        }
    }
    ~SkusPeer() {
        // The pipes close before waitpid, which blocks until the child exits; closing this one
        // ends its input.
        if (in_ != nullptr) {
            std::fclose(in_);
        }
        if (out_ != nullptr) {
            std::fclose(out_);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

    nlohmann::json ask(const std::string& command) {
        std::fprintf(in_, "%s\n", command.c_str());
        // A stream on a pipe is fully buffered: unflushed, the command would stay here while
        // line() waits for its answer.
        std::fflush(in_);
        const std::string answer = line();
        // No answer gives an empty object; text that is not JSON gives a discarded value, not an
        // exception.
        return answer.empty() ? nlohmann::json::object() : nlohmann::json::parse(answer, nullptr, false);
    }
    nlohmann::json receive(int timeoutMs = testsupport::kHangLimitMs) {
        return ask("recv " + std::to_string(timeoutMs));
    }
    // Goes through ask so that the answer is read and dropped; left in the pipe, it would be taken
    // for the next command's.
    void send(int op, std::uint32_t counter, const std::string& payloadHex = "", std::uint64_t session = kSkusPeerSession) {
        ask("send " + std::to_string(op) + " " + std::to_string(counter) + " " + std::to_string(session) + " " +
            payloadHex);
    }

private:
    std::string line() {
        char buffer[16384];
        if (out_ == nullptr || std::fgets(buffer, sizeof(buffer), out_) == nullptr) {
            return {};
        }
        return buffer;
    }
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    int port_ = 0;
};

