// The process-wide network-available flag: whether the host reports the
// system's network as up. Written by the engine's platform-change task,
// read by relay links before they connect. Starts true; any thread.
#pragma once

#include <atomic>

namespace NetworkOnline {

inline std::atomic<bool> flag{true};

inline bool isOnline() { return flag.load(std::memory_order_acquire); }
inline void set(bool online) { flag.store(online, std::memory_order_release); }

}  // namespace NetworkOnline
