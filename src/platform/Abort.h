// The process abort hook behind PlatformAbort.
#pragma once

namespace platform {

// The debug-on-abort switch (ONDRIX_PLATFORM_DEBUG_ON_ABORT, read by the
// library set-up). Off until set.
void setDebugOnAbort(bool on) noexcept;
bool debugOnAbort() noexcept;

}  // namespace platform
