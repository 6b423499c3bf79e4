// How long a test waits for what it expects.
//
// A wait ends the moment its condition holds; its limit is only there so a
// hung test ends. It must never be reached on a slow machine: a sanitizer
// build sharing one core with other work runs a step that takes milliseconds
// on a quiet machine in seconds, and a peer process (python3, openssl) may
// not be scheduled for a while. Waits that show something does NOT happen
// are a different thing: they pick their own short window and can only pass
// more easily when the machine is slow.
#pragma once

#include <chrono>

namespace testsupport {

// The limit of a wait for something the test expects to happen.
inline constexpr int kHangLimitMs = 60000;
inline constexpr std::chrono::milliseconds kHangLimit{kHangLimitMs};

// The same limit for a peer process, in its own units.
inline constexpr double kHangLimitSeconds = kHangLimitMs / 1000.0;

}  // namespace testsupport
