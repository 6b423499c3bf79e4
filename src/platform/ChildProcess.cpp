#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/Thread.h"

extern char** environ;

namespace platform {

namespace {

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attrReady = false;
    bool actionsReady = false;

    ~SpawnSetup() {
        if (actionsReady) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attrReady) {
            posix_spawnattr_destroy(&attr);
        }
    }

    int init(int writeFd) {
        int rc = posix_spawnattr_init(&attr);
        if (rc != 0) {
            return rc;
        }
        attrReady = true;
        rc = posix_spawn_file_actions_init(&actions);
        if (rc != 0) {
            return rc;
        }
        actionsReady = true;

        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if ((rc = posix_spawnattr_setflags(&attr, flags)) != 0 || (rc = posix_spawnattr_setpgroup(&attr, 0)) != 0 ||
            (rc = posix_spawnattr_setsigdefault(&attr, &all)) != 0 ||
            (rc = posix_spawnattr_setsigmask(&attr, &none)) != 0) {
            return rc;
        }
        if ((rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
            (rc = posix_spawn_file_actions_adddup2(&actions, writeFd, 1)) != 0 ||
            (rc = posix_spawn_file_actions_adddup2(&actions, writeFd, 2)) != 0 ||
            (rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) != 0) {
            return rc;
        }
        return 0;
    }
};

// Reaps `pid` if it has ended, without waiting: true once it is gone, with
// `status` set when it was reaped here (false) or by someone else, a SIGCHLD
// handler set to ignore (true, `status` untouched).
bool reapIfEnded(pid_t pid, int& status, bool& statusKnown) {
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    statusKnown = rc == pid;
    return rc == pid || (rc < 0 && errno == ECHILD);
}

// Reaps the children whose owners killed them but could not wait for their
// end. Its thread runs only while it has a child to wait for, and looks at
// each a few times a second. Never destroyed: a child may be handed over
// while the process itself ends; `stop` (at the process's end, or when the
// library holding this code is unloaded) ends the thread, and a child handed
// over after that is left to the process's end.
class LateReaper {
public:
    static LateReaper& instance() {
        static LateReaper* const reaper = new LateReaper;
        return *reaper;
    }

    void add(pid_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        pids_.push_back(pid);
        if (!running_) {
            if (thread_.joinable()) {
                thread_.join();  // the last run, which has left its loop
            }
            running_ = true;
            thread_ = std::thread(&LateReaper::run, this);
        }
    }

    void stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopped_ = true;
        wake_.notify_all();
        std::thread thread = std::move(thread_);
        lock.unlock();
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    static constexpr std::chrono::milliseconds kPoll{200};

    void run() {
        setNativeThreadName("childReaper");
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            std::erase_if(pids_, [](pid_t pid) {
                int status = 0;
                bool statusKnown = false;
                return reapIfEnded(pid, status, statusKnown);
            });
            if (pids_.empty()) {
                break;
            }
            wake_.wait_for(lock, kPoll);
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pid_t> pids_;
    std::thread thread_;
    bool running_ = false;
    bool stopped_ = false;
};

struct LateReaperStop {
    ~LateReaperStop() { LateReaper::instance().stop(); }
} lateReaperStop;

}  // namespace

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        kill(kDestroyWaitMs);
    }
    closePipe();
    closePidFd();
}

int ChildProcess::start(const std::vector<std::string>& argv) {
    if (argv.empty() || pid_ != -1) {
        return EINVAL;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    SpawnSetup setup;
    int rc = setup.init(fds[1]);
    pid_t pid = -1;
    if (rc == 0) {
        rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    }
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return rc;
    }
    pid_ = pid;
    readFd_ = fds[0];
    reaped_ = false;
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::fcntl(readFd_, F_SETFL, ::fcntl(readFd_, F_GETFL, 0) | O_NONBLOCK);
    return 0;
}

void ChildProcess::waitForOutputOrExit(int timeoutMs) {
    pollfd fds[2];
    nfds_t count = 0;
    if (readFd_ >= 0) {
        fds[count++] = pollfd{readFd_, POLLIN, 0};
    }
    if (pidFd_ >= 0 && !reaped_) {
        fds[count++] = pollfd{pidFd_, POLLIN, 0};
    }
    // With neither (output ended, no pidfd) this is a plain sleep.
    ::poll(count > 0 ? fds : nullptr, count, timeoutMs);
}

long ChildProcess::readAvailable(char* buffer, std::size_t size) {
    if (readFd_ < 0) {
        return 0;
    }
    for (;;) {
        const ssize_t n = ::read(readFd_, buffer, size);
        if (n == 0) {
            closePipe();  // every writer is gone: nothing more will come
            return 0;
        }
        if (n > 0) {
            return static_cast<long>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

std::size_t ChildProcess::pipeCapacity() const {
    const int size = readFd_ >= 0 ? ::fcntl(readFd_, F_GETPIPE_SZ) : -1;
    return size > 0 ? static_cast<std::size_t>(size) : kDefaultPipeCapacity;
}

bool ChildProcess::hasExited() {
    if (!reaped_) {
        reaped_ = reapIfEnded(pid_, status_, statusKnown_);
    }
    return reaped_;
}

ChildProcess::End ChildProcess::kill(int waitMs) {
    if (hasExited()) {
        return End::kFinished;
    }
    // Until the child is reaped its pid names no other process, nor does
    // the group it leads hold any but what it started there.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    const std::uint64_t deadlineNs = monotonicNs() + static_cast<std::uint64_t>(std::max(waitMs, 0)) * 1000000u;
    while (!hasExited()) {
        const std::uint64_t nowNs = monotonicNs();
        if (nowNs >= deadlineNs) {
            LateReaper::instance().add(pid_);
            reaped_ = true;
            return End::kPending;
        }
        const std::uint64_t leftNs = deadlineNs - nowNs;
        if (pidFd_ >= 0) {
            pollfd end{pidFd_, POLLIN, 0};
            ::poll(&end, 1, static_cast<int>((leftNs + 999999u) / 1000000u));
        } else {
            const timespec pause{0, static_cast<long>(std::min<std::uint64_t>(leftNs, 1000000u))};
            ::nanosleep(&pause, nullptr);
        }
    }
    const bool endedByItself = statusKnown_ && !(WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL);
    return endedByItself ? End::kFinished : End::kKilled;
}

void ChildProcess::closePipe() {
    if (readFd_ >= 0) {
        ::close(readFd_);
        readFd_ = -1;
    }
}

void ChildProcess::closePidFd() {
    if (pidFd_ >= 0) {
        ::close(pidFd_);
        pidFd_ = -1;
    }
}

}  // namespace platform
