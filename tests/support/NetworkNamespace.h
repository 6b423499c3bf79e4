// Runs test code inside a network namespace of its own.
//
// The network namespace is a property of a thread, so the code runs on a
// helper thread that first unshares its network namespace, then runs shell
// set-up commands (children inherit the thread's namespace), then the body.
// Links and addresses made there vanish with the thread.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Runs `setup` (shell commands; `ip` is found in the sbin folders) and then
// `body` on a thread in a new network namespace. Returns the empty text when
// both ran, otherwise why the namespace could not be made (the caller skips).
inline std::string runInNetworkNamespace(const std::string& setup, const std::function<void()>& body) {
    std::string failure;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("network namespaces are not allowed here: ") + std::strerror(errno);
            return;
        }
        const std::string command = "PATH=/usr/sbin:/sbin:$PATH; set -e; ip link set lo up; " + setup;
        if (std::system(command.c_str()) != 0) {
            failure = "could not set up links in the test namespace: " + setup;
            return;
        }
        body();
    }).join();
    return failure;
}

}  // namespace testsupport
