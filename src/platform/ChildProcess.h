// A child process started from an argument vector, without a shell.
//
// The child runs in a process group of its own with standard input on
// /dev/null and standard output and standard error on one pipe that the
// parent reads. No other descriptor of the parent reaches the child (the pipe
// is close-on-exec and every descriptor above 2 is closed in the child), and
// the child starts with default signal dispositions and an empty signal mask.
// An object that still has a running child when destroyed kills it (as
// `kill` does, waiting at most kDestroyWaitMs), so no child outlives its
// owner unseen and no owner waits without a bound for one.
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
    // How long the destructor waits for a child it killed to end.
    static constexpr int kDestroyWaitMs = 1000;
    // Linux's default pipe size, where the pipe's own cannot be read.
    static constexpr std::size_t kDefaultPipeCapacity = 65536;

    // What `kill` found.
    enum class End {
        kFinished,  // the child had ended by itself before the kill reached it
        kKilled,    // the kill ended it, and it is reaped
        kPending,   // killed, but not ended within the wait: reaped once it ends
    };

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

    // The most the output pipe holds unread: all that the child can have
    // left in it when it ended. More can only come from a process it left
    // behind holding the pipe.
    std::size_t pipeCapacity() const;

    // True once the child has ended (reaping it on the first such call), or
    // once `kill` has let it go.
    bool hasExited();

    // Sends SIGKILL to the child's process group (what it started there)
    // and to the child itself (which may have moved to another group or
    // session), then waits at most `waitMs` for the child to end and reaps
    // it. A child that has not ended by then (a process in uninterruptible
    // sleep dies only when it leaves it) is handed to a thread of the
    // process that reaps it once it ends, so it stays no zombie; the caller
    // does not wait for it. Either way the object no longer owns the child.
    // Descendants that moved to groups of their own are not reached. A call
    // once the child was reaped returns kFinished.
    End kill(int waitMs);

    pid_t pid() const { return pid_; }

private:
    void closePipe();
    void closePidFd();

    pid_t pid_ = -1;
    int readFd_ = -1;           // -1 once the output has ended
    int pidFd_ = -1;            // readable when the child ends; -1 where the kernel has none
    bool reaped_ = true;        // also set once the child is handed to the reaper
    bool statusKnown_ = false;  // reaped here, so status_ tells how it ended
    int status_ = 0;
};

}  // namespace platform
