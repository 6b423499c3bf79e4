// Platform start-up and clean-up (PlatformInit / PlatformDeinit, declared in
// ondrix/ondrix.h) and the switches they read from the environment.
//
// PlatformInit and PlatformDeinit nest: a count records how many inits are
// outstanding. Each PlatformInit reads ONDRIX_PLATFORM_DEBUG_ON_ABORT (into
// platform::setDebugOnAbort) and ONDRIX_PLATFORM_USE_FILE_SECRETS again, so
// the latest init decides; before any init both are off. Linux sockets need
// no library start, so the count is bookkeeping only. Any thread; the count
// is guarded by a mutex.
#pragma once

#include <cstdint>

namespace platform {

// The number of PlatformInit calls not yet matched by PlatformDeinit.
std::int32_t platformInitCount() noexcept;

// ONDRIX_PLATFORM_USE_FILE_SECRETS as read by the latest PlatformInit: the
// secret store keeps plain files in the working folder instead of protected
// ones.
bool useFileSecrets() noexcept;

}  // namespace platform
