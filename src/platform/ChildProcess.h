// A child process started from an argument vector, without a shell.
//
// The child runs in a process group of its own with standard input on
// /dev/null and standard output and standard error on one pipe that the
// parent reads. No other descriptor of the parent reaches the child (the pipe
// is close-on-exec and every descriptor above 2 is closed in the child), and
// the child starts with default signal dispositions and an empty signal mask.
// An object that still has a running child when destroyed kills the child's
// group and reaps it, so no child outlives its owner unseen.
//
// Owned and used by one thread. No logging.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (searched in PATH when it holds no '/'); once per
    // object. 0 on success, otherwise the error number (ENOENT for a program
    // that does not exist, EINVAL for an empty argv or a second start).
    int start(const std::vector<std::string>& argv);

    // Waits at most `timeoutMs` for output, the end of the output, or the
    // end of the child, whichever comes first.
    void waitForOutputOrExit(int timeoutMs);

    // Reads at most `size` waiting bytes without blocking: the count, 0 when
    // nothing is waiting or the output has ended, -1 on error.
    long readAvailable(char* buffer, std::size_t size);

    // True once the child has ended; reaps it on the first such call.
    bool hasExited();

    // Kills the child's whole process group and reaps the child.
    void killGroupAndReap();

    pid_t pid() const { return pid_; }

private:
    void closePipe();
    void closePidFd();

    pid_t pid_ = -1;
    int readFd_ = -1;  // -1 once the output has ended
    int pidFd_ = -1;   // readable when the child ends; -1 where the kernel has none
    bool reaped_ = true;
};

}  // namespace platform
