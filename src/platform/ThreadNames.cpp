// The process-wide thread-name registry behind PlatformSetThreadName and
// PlatformGetThreadName. Names are kept whole (log lines show them in full)
// and the operating system gets the first 15 characters.
#include <ondrix/ondrix.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/Thread.h"

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint32_t, std::string> names;
};

std::atomic<std::uint64_t> generation{0};

// Never destroyed: threads may still log while static objects are torn down.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void forgetThread(std::uint32_t tid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.names.erase(tid);
    generation.fetch_add(1, std::memory_order_release);
}

// Removes the calling thread's entry when the thread exits; armed by the
// thread's first PlatformSetThreadName.
struct ExitGuard {
    bool armed = false;
    ~ExitGuard() {
        if (armed) {
            forgetThread(platform::currentThreadId());
        }
    }
};

thread_local ExitGuard exitGuard;

}  // namespace

std::uint64_t platform::threadNameGeneration() noexcept { return generation.load(std::memory_order_acquire); }

extern "C" ONDRIX_API int32_t PlatformSetThreadName(const char* name) {
    const char* text = name != nullptr ? name : "";
    const std::uint32_t tid = platform::currentThreadId();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.names[tid] = text;
        generation.fetch_add(1, std::memory_order_release);
    }
    exitGuard.armed = true;
    platform::setNativeThreadName(text);
    return 0;
}

extern "C" ONDRIX_API int32_t PlatformGetThreadName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    std::memset(buffer, 0, size);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.names.find(platform::currentThreadId());
    if (it != r.names.end() && it->second.size() < size) {
        std::memcpy(buffer, it->second.data(), it->second.size());
    }
    return 0;
}

extern "C" ONDRIX_API int32_t PlatformOnThreadEnded(void) {
    forgetThread(platform::currentThreadId());
    return 0;
}
