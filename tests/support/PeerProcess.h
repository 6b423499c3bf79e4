// An outside peer program run through the shell, whose standard output the
// test reads: the far end of network tests (python3 scripts, openssl
// s_server).
#pragma once

#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// An outside peer program (a python3 script, openssl s_server) run through
// the shell with its standard output read here. The constructor returns once
// the program printed a line starting with `readyMark` (or ended); a number
// after the mark is taken as the port it listens on.
class PeerProcess {
public:
    explicit PeerProcess(const std::string& command, const std::string& readyMark = "ready") {
        pipe_ = popen(command.c_str(), "r");
        char line[4096];
        while (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr) {
            if (std::strncmp(line, readyMark.c_str(), readyMark.size()) == 0) {
                ready_ = true;
                port_ = std::atoi(line + readyMark.size());
                break;
            }
        }
    }
    ~PeerProcess() { finish(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }

    // Waits for the program to end; the lines it printed after the mark.
    const std::vector<std::string>& lines() {
        finish();
        return lines_;
    }

private:
    void finish() {
        if (pipe_ == nullptr) {
            return;
        }
        std::string line;
        char chunk[4096];
        while (fgets(chunk, sizeof(chunk), pipe_) != nullptr) {
            line += chunk;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                lines_.push_back(line);
                line.clear();
            }
        }
        if (!line.empty()) {
            lines_.push_back(line);
        }
        pclose(pipe_);
        pipe_ = nullptr;
    }

    FILE* pipe_ = nullptr;
    bool ready_ = false;
    int port_ = 0;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
