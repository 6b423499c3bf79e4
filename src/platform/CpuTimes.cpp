#include "platform/CpuTimes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Reads one unsigned decimal field, skipping blanks; false at the end of the
// line or on anything that is not a digit.
bool nextNumber(const char*& p, const char* end, std::uint64_t& value) {
    while (p < end && *p == ' ') {
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') {
        return false;
    }
    std::uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    }
    value = v;
    return true;
}

}  // namespace

long readProcessorTimes(ProcessorTimes* times, std::size_t maxProcessors, char* scratch, std::size_t scratchSize) {
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The cpu lines come first; a buffer that holds them is enough, the rest
    // of the file (interrupt counters) is not needed.
    std::size_t used = 0;
    while (used < scratchSize) {
        const ssize_t n = ::read(fd, scratch + used, scratchSize - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);

    for (std::size_t i = 0; i < maxProcessors; ++i) {
        times[i] = ProcessorTimes{};
    }
    long count = 0;
    bool any = false;
    const char* p = scratch;
    const char* const end = scratch + used;
    while (p < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (lineEnd == nullptr) {
            break;  // a cut line at the end of the buffer is not used
        }
        if (end - p > 3 && std::memcmp(p, "cpu", 3) == 0 && p[3] >= '0' && p[3] <= '9') {
            const char* q = p + 3;
            std::uint64_t index = 0;
            std::uint64_t f[8] = {};  // user nice system idle iowait irq softirq steal
            bool ok = nextNumber(q, lineEnd, index);
            for (int k = 0; ok && k < 8; ++k) {
                // Old kernels list fewer fields; the missing ones are 0.
                if (!nextNumber(q, lineEnd, f[k])) {
                    break;
                }
            }
            if (ok && index < maxProcessors) {
                ProcessorTimes& t = times[index];
                t.idle = f[3] + f[4];
                t.kernel = f[2] + f[5] + f[6] + t.idle;
                t.user = f[0] + f[1];
                any = true;
                if (static_cast<long>(index) + 1 > count) {
                    count = static_cast<long>(index) + 1;
                }
            }
        }
        p = lineEnd + 1;
    }
    return any ? count : -1;
}

long configuredProcessors() noexcept {
    const long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? n : 1;
}

}  // namespace platform
