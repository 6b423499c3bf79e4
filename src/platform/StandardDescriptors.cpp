#include "platform/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

bool ensureStandardDescriptorsOpen() noexcept {
    bool allOpen = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (isOpen(fd)) {
            continue;
        }
        // open() returns the lowest free number, which is `fd` itself when
        // the lower ones are open; dup2 covers the case where they are not.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) {
            allOpen = false;
            continue;
        }
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            allOpen = allOpen && moved;
        }
    }
    return allOpen;
}

}  // namespace platform
