#include "timeline/RawQueryMemory.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "timeline/RawQueryFunctions.h"

namespace RawQueryMemory {

namespace {

// Every block carries one word before what SQLite sees: whether it is
// counted. Eight bytes keep the alignment SQLite's own allocator gives.
constexpr int kHeader = 8;
constexpr std::uint64_t kPlain = 0;
constexpr std::uint64_t kCounted = 0x6f6e6472696d656dULL;

sqlite3_mem_methods underlying{};
std::atomic<bool> inPlace{false};
std::atomic<std::int64_t> held{0};

struct ThreadScope {
    bool active = false;
    std::size_t maxBytes = 0;
    QueryDeadline* deadline = nullptr;
    Refusal refusal = Refusal::kNone;
};
thread_local ThreadScope current;

char* baseOf(void* block) {
    return static_cast<char*>(block) - kHeader;
}

std::uint64_t markOf(const char* base) {
    std::uint64_t mark = 0;
    std::memcpy(&mark, base, sizeof(mark));
    return mark;
}

void setMark(char* base, std::uint64_t mark) {
    std::memcpy(base, &mark, sizeof(mark));
}

std::int64_t bytesOf(char* base) {
    return underlying.xSize(base);
}

// Whether this thread's scope lets it take `more` bytes; records why not.
bool mayTake(std::int64_t more) {
    if (current.deadline != nullptr && current.deadline->passed()) {
        if (current.refusal == Refusal::kNone) {
            current.refusal = Refusal::kDeadline;
        }
        return false;
    }
    if (more > 0 && held.load(std::memory_order_relaxed) + more > static_cast<std::int64_t>(current.maxBytes)) {
        if (current.refusal == Refusal::kNone) {
            current.refusal = Refusal::kBound;
        }
        return false;
    }
    return true;
}

void* layerMalloc(int bytes) {
    if (current.active && !mayTake(bytes)) {
        return nullptr;
    }
    auto* base = static_cast<char*>(underlying.xMalloc(bytes + kHeader));
    if (base == nullptr) {
        return nullptr;
    }
    setMark(base, current.active ? kCounted : kPlain);
    if (current.active) {
        held.fetch_add(bytesOf(base), std::memory_order_relaxed);
    }
    return base + kHeader;
}

void layerFree(void* block) {
    if (block == nullptr) {
        return;
    }
    char* base = baseOf(block);
    if (markOf(base) == kCounted) {
        held.fetch_sub(bytesOf(base), std::memory_order_relaxed);
    }
    underlying.xFree(base);
}

void* layerRealloc(void* block, int bytes) {
    char* base = baseOf(block);
    const bool counted = markOf(base) == kCounted;
    const std::int64_t before = bytesOf(base);
    if (current.active && !mayTake(bytes + kHeader - before)) {
        return nullptr;
    }
    auto* moved = static_cast<char*>(underlying.xRealloc(base, bytes + kHeader));
    if (moved == nullptr) {
        return nullptr;
    }
    const std::int64_t after = bytesOf(moved);
    if (counted) {
        held.fetch_add(after - before, std::memory_order_relaxed);
    } else if (current.active) {
        // A block the statement grows is its own from now on.
        setMark(moved, kCounted);
        held.fetch_add(after, std::memory_order_relaxed);
    }
    return moved + kHeader;
}

int layerSize(void* block) {
    return block == nullptr ? 0 : underlying.xSize(baseOf(block)) - kHeader;
}

int layerRoundup(int bytes) {
    return underlying.xRoundup(bytes + kHeader) - kHeader;
}

int layerInit(void* data) {
    return underlying.xInit(data);
}

void layerShutdown(void* data) {
    underlying.xShutdown(data);
}

}  // namespace

bool installAllocator() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (inPlace.load()) {
        return true;
    }
    sqlite3_mem_methods methods{};
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &methods) != SQLITE_OK || methods.xMalloc == nullptr) {
        return false;
    }
    underlying = methods;
    const sqlite3_mem_methods layer = {layerMalloc,  layerFree, layerRealloc,  layerSize,
                                       layerRoundup, layerInit, layerShutdown, methods.pAppData};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &layer) != SQLITE_OK) {
        return false;
    }
    inPlace.store(true);
    return true;
}

bool installed() {
    return inPlace.load();
}

std::int64_t bytesHeld() {
    return held.load(std::memory_order_relaxed);
}

Scope::Scope(std::size_t maxBytes, QueryDeadline& deadline) {
    current.active = true;
    current.maxBytes = maxBytes;
    current.deadline = &deadline;
    current.refusal = Refusal::kNone;
}

Scope::~Scope() {
    current.active = false;
    current.deadline = nullptr;
}

Refusal Scope::refusal() const {
    return current.refusal;
}

}  // namespace RawQueryMemory
