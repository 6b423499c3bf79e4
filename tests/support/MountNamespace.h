// Runs test code beside a small file system of its own, in a mount
// namespace of its own.
//
// The mount namespace is a property of a thread, so the code runs on a
// helper thread that first unshares its mount namespace (keeping every
// mount from reaching the rest of the system), then mounts a file system in
// memory, then runs the body. Threads the body starts are in that namespace
// too and see the mount; the test's other threads never do. The mount
// vanishes with the last thread in the namespace.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Mounts a file system in memory (tmpfs) of `size` (as tmpfs reads it:
// "1m", "512k") on the folder `path`, which must exist, and runs `body`,
// on a thread in a new mount namespace. Returns the empty text when the
// body ran, otherwise why the namespace or the mount could not be made (the
// caller skips).
inline std::string runOnSmallFileSystem(const std::string& path, const std::string& size,
                                        const std::function<void()>& body) {
    std::string failure;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("mount namespaces are not allowed here: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure = std::string("the test's mounts could not be kept to itself: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            failure = std::string("a file system in memory could not be mounted: ") + std::strerror(errno);
            return;
        }
        body();
        ::umount2(path.c_str(), MNT_DETACH);
    }).join();
    return failure;
}

}  // namespace testsupport
