// IQuotaManager: a process-wide budget of memory bytes that audio recording
// buffers draw from as they grow and give back when they release their
// storage.
//
// Any thread; implementations lock for themselves and never call back into
// a buffer.
#pragma once

#include <cstddef>

class IQuotaManager {
public:
    virtual ~IQuotaManager() = default;

    // Grants up to `bytes` (0 ... `bytes`, never more) and counts them as in
    // use until released.
    virtual std::size_t allocateQuotaBytes(std::size_t bytes) = 0;
    // Gives back bytes granted earlier.
    virtual void releaseQuotaBytes(std::size_t bytes) = 0;
    // Whether nothing is left to grant now (no line, no change).
    virtual bool isSpent() const = 0;

protected:
    IQuotaManager() = default;
    IQuotaManager(const IQuotaManager&) = delete;
    IQuotaManager& operator=(const IQuotaManager&) = delete;
};
