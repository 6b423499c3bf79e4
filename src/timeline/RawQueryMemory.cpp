#include "timeline/RawQueryMemory.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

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
// Whether SQLite's initialisation went through the layer's xInit and no
// shutdown followed: a host that replaced the layer with an allocator of
// its own after installAllocator leaves it false.
std::atomic<bool> initialisedThrough{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

// Serialises installAllocator and takeOver; holds the reason takeOver gave.
std::mutex setUpMutex;
std::string refusedBecause;

struct ThreadScope {
    bool active = false;
    std::size_t maxBytes = 0;
    QueryDeadline* deadline = nullptr;
    Refusal refusal = Refusal::kNone;
};
thread_local ThreadScope current;
// How many scopes live. While none does (nearly always), a request skips
// the look-up of its thread's scope, which costs a library call in a
// shared library; a scope's own thread always sees its own count.
std::atomic<int> liveScopes{0};

bool inScope() {
    return liveScopes.load(std::memory_order_relaxed) != 0 && current.active;
}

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

// What a block the allocator beneath sizes at `size` bytes costs the
// process: SQLite's own allocator, as the system's libsqlite3 is built,
// keeps each block's size in a word before it, and malloc adds a word of
// its own and rounds the whole up to 16 bytes (32 at least). Marked blocks are counted at this cost: their sizes alone
// fall short by up to a half for the small blocks a statement takes by the
// million (the rows it keeps for a sort, 40 bytes of size and 64 of
// memory each).
std::int64_t costOf(std::int64_t size) {
    constexpr std::int64_t kOverhead = 16;
    constexpr std::int64_t kGrain = 16;
    return std::max<std::int64_t>(2 * kGrain, (size + kOverhead + kGrain - 1) / kGrain * kGrain);
}

std::int64_t costOf(char* base) {
    return costOf(underlying.xSize(base));
}

// The cost of a block asked for with `bytes` of SQLite's.
std::int64_t costOfRequest(int bytes) {
    return costOf(underlying.xRoundup(bytes + kHeader));
}

// Counts `more` bytes of the marked blocks' cost.
void addHeld(std::int64_t more) {
    const std::int64_t now = held.fetch_add(more, std::memory_order_relaxed) + more;
    std::int64_t highest = peak.load(std::memory_order_relaxed);
    while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
    }
}

// Whether this thread's scope lets it take `more` bytes of cost; records
// why not.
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
    const bool scoped = inScope();
    if (scoped && !mayTake(costOfRequest(bytes))) {
        return nullptr;
    }
    auto* base = static_cast<char*>(underlying.xMalloc(bytes + kHeader));
    if (base == nullptr) {
        return nullptr;
    }
    setMark(base, scoped ? kCounted : kPlain);
    if (scoped) {
        addHeld(costOf(base));
    }
    return base + kHeader;
}

void layerFree(void* block) {
    if (block == nullptr) {
        return;
    }
    char* base = baseOf(block);
    if (markOf(base) == kCounted) {
        held.fetch_sub(costOf(base), std::memory_order_relaxed);
    }
    underlying.xFree(base);
}

void* layerRealloc(void* block, int bytes) {
    char* base = baseOf(block);
    const bool counted = markOf(base) == kCounted;
    const bool scoped = inScope();
    if (!counted && !scoped) {
        auto* moved = static_cast<char*>(underlying.xRealloc(base, bytes + kHeader));
        return moved == nullptr ? nullptr : moved + kHeader;
    }
    // A block the statement did not take counts whole once it grows it.
    const std::int64_t before = counted ? costOf(base) : 0;
    if (scoped && !mayTake(costOfRequest(bytes) - before)) {
        return nullptr;
    }
    auto* moved = static_cast<char*>(underlying.xRealloc(base, bytes + kHeader));
    if (moved == nullptr) {
        return nullptr;
    }
    const std::int64_t after = costOf(moved);
    if (!counted) {
        // A block the statement grows is its own from now on.
        setMark(moved, kCounted);
    }
    addHeld(after - before);
    return moved + kHeader;
}

int layerSize(void* block) {
    return block == nullptr ? 0 : underlying.xSize(baseOf(block)) - kHeader;
}

int layerRoundup(int bytes) {
    return underlying.xRoundup(bytes + kHeader) - kHeader;
}

int layerInit(void* data) {
    const int result = underlying.xInit(data);
    initialisedThrough.store(result == SQLITE_OK);
    return result;
}

void layerShutdown(void* data) {
    initialisedThrough.store(false);
    underlying.xShutdown(data);
}

// Under setUpMutex.
bool placeLayer() {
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

bool initialised() {
    sqlite3_mem_methods methods{};
    return sqlite3_config(SQLITE_CONFIG_GETMALLOC, &methods) == SQLITE_MISUSE;
}

// Whether SQLite, initialised, holds no block at all. Its count of the
// memory it holds moves only while it keeps memory statistics (a host may
// switch them off before initialising it), so a zero is believed only when
// a probe block moves it.
bool holdsNothing(std::string& why) {
    const sqlite3_int64 before = sqlite3_memory_used();
    if (before != 0) {
        why = "SQLite was set up before the library was loaded and holds " + std::to_string(before) +
              " bytes (a database the host keeps open)";
        return false;
    }
    void* probe = sqlite3_malloc(64);
    const bool counted = probe != nullptr && sqlite3_memory_used() > 0;
    sqlite3_free(probe);
    if (!counted) {
        why = "SQLite was set up before the library was loaded and keeps no count of its memory";
        return false;
    }
    return true;
}

// What sqlite3_shutdown forgets although no memory holds it.
struct KeptSettings {
    sqlite3_vfs* defaultVfs = nullptr;
    char* tempDirectory = nullptr;
    char* dataDirectory = nullptr;
    sqlite3_int64 softHeapLimit = 0;
    sqlite3_int64 hardHeapLimit = 0;

    static KeptSettings read() {
        KeptSettings kept;
        kept.defaultVfs = sqlite3_vfs_find(nullptr);
        kept.tempDirectory = sqlite3_temp_directory;
        kept.dataDirectory = sqlite3_data_directory;
        kept.softHeapLimit = sqlite3_soft_heap_limit64(-1);
        kept.hardHeapLimit = sqlite3_hard_heap_limit64(-1);
        return kept;
    }

    void restore() const {
        if (defaultVfs != nullptr && sqlite3_vfs_find(nullptr) != defaultVfs) {
            sqlite3_vfs_register(defaultVfs, 1);
        }
        sqlite3_temp_directory = tempDirectory;
        sqlite3_data_directory = dataDirectory;
        sqlite3_hard_heap_limit64(hardHeapLimit);
        sqlite3_soft_heap_limit64(softHeapLimit);
    }
};

}  // namespace

bool installAllocator() {
    std::lock_guard<std::mutex> lock(setUpMutex);
    return placeLayer();
}

std::string takeOver() {
    std::lock_guard<std::mutex> lock(setUpMutex);
    refusedBecause.clear();
    if (initialisedThrough.load()) {
        return {};
    }
    if (!initialised()) {
        // SQLite's initialisation calls the layer's xInit, unless the host
        // replaces the layer first (inEffect then says so).
        if (!placeLayer()) {
            refusedBecause = "SQLite refused the engine's allocator layer";
        }
        return refusedBecause;
    }
    if (inPlace.load()) {
        // The layer was installed and SQLite set up without it: the host put
        // an allocator of its own in its place, which may lead to the layer
        // (installing it again over that would make each call the other's).
        refusedBecause = "the host gave SQLite an allocator of its own after the library was loaded";
        return refusedBecause;
    }
    if (!holdsNothing(refusedBecause)) {
        return refusedBecause;
    }
    const KeptSettings kept = KeptSettings::read();
    if (sqlite3_shutdown() != SQLITE_OK) {
        refusedBecause = "SQLite could not be shut down to take the engine's allocator layer";
        return refusedBecause;
    }
    if (!placeLayer()) {
        refusedBecause = "SQLite refused the engine's allocator layer";
    }
    if (sqlite3_initialize() != SQLITE_OK && refusedBecause.empty()) {
        refusedBecause = "SQLite could not be set up again with the engine's allocator layer";
    }
    kept.restore();
    return refusedBecause;
}

bool inEffect() {
    return initialisedThrough.load();
}

std::string whyNotInEffect() {
    std::lock_guard<std::mutex> lock(setUpMutex);
    if (!refusedBecause.empty()) {
        return refusedBecause;
    }
    if (inPlace.load()) {
        return "the host gave SQLite an allocator of its own after the library was loaded";
    }
    return "SQLite was set up before the engine";
}

std::int64_t bytesHeld() {
    return held.load(std::memory_order_relaxed);
}

std::int64_t takePeakBytesHeld() {
    return peak.exchange(held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

Scope::Scope(std::size_t maxBytes, QueryDeadline& deadline) {
    liveScopes.fetch_add(1, std::memory_order_relaxed);
    current.active = true;
    current.maxBytes = maxBytes;
    current.deadline = &deadline;
    current.refusal = Refusal::kNone;
}

Scope::~Scope() {
    current.active = false;
    current.deadline = nullptr;
    liveScopes.fetch_sub(1, std::memory_order_relaxed);
}

Refusal Scope::refusal() const {
    return current.refusal;
}

}  // namespace RawQueryMemory
