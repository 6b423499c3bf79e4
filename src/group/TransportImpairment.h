// TransportImpairment: test loss and delay that a group imposes on its own
// traffic. The amounts in force are the larger of the group's configured
// values and those of a table shared between processes, which a test tool
// edits while the engine runs.
//
// The table is a file of 5136 bytes mapped once per process: a 16-byte
// header (magic "VKIM" as a big-endian number stored little-endian, version
// 1, 64 entries, reserved 0) and 64 entries of 80 bytes: a NUL-padded name
// of 48 bytes (empty: free), then little-endian 32-bit receive loss,
// transmit loss, receive jitter, transmit jitter, receive error, transmit
// error, and 8 reserved bytes. An entry named "group:<id>" applies to one
// group, "*" to every group. A file whose header differs is reset to an
// empty table.
//
// The file is `VKL_IMPAIR_PATH` when set, else the temporary folder's
// "vkl-transport-impair-<uid>"; it is opened without following a symbolic
// link, created with mode 0600, and used only when it is a regular file
// owned by the process's user. Otherwise only the configured values count.
//
// Threads: any thread; the mapping is made under a process-wide mutex and
// values are read with atomic loads. One TransportImpairment object serves
// one group and one thread at a time (it caches its entry's index).
#pragma once

#include <cstdint>
#include <string>

class TransportImpairment {
public:
    static constexpr std::size_t kTableSize = 5136;
    static constexpr std::size_t kEntryCount = 64;
    static constexpr std::size_t kNameLength = 48;

    // `name`: "group:" + the group id (kept to 95 characters).
    explicit TransportImpairment(std::string name);

    // The value in force: max(configured, 0), raised to the group's and the
    // "*" entry's value for that direction.
    std::int32_t effectiveLoss(std::int32_t configured, bool transmit);
    std::int32_t effectiveJitter(std::int32_t configured, bool transmit);

    // Where the table lives.
    static std::string tablePath();
    // Maps the table once per process (retried until it succeeds); true when
    // mapped.
    static bool openTable();

private:
    enum Kind { kLoss = 0, kJitter = 1 };
    std::int32_t effective(std::int32_t configured, bool transmit, Kind kind);
    // Index of the entry named `name_`, -1 when none; checks a cached index
    // first.
    int findEntry();

    std::string name_;
    int cachedIndex_ = -1;
};
