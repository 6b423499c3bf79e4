#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

ChildProcess::~ChildProcess() {
    if (!reaped_ && !hasExited()) {
        killGroupAndReap();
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

bool ChildProcess::hasExited() {
    if (reaped_) {
        return true;
    }
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // ECHILD: someone else reaped it (a SIGCHLD handler set to ignore); it
    // is gone either way.
    if (rc == pid_ || (rc < 0 && errno == ECHILD)) {
        reaped_ = true;
    }
    return reaped_;
}

void ChildProcess::killGroupAndReap() {
    if (reaped_) {
        return;
    }
    // The child leads its group (setpgroup 0), so its pid is the group id.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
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
