// What the files in a timeline folder cost a start, through libondrix.so as
// a host runs it (the default policy: timelines on, the database in memory,
// the watchdog on), where every ondrixStart rebuilds the timeline table
// from the event files:
//   timeline_rebuild_measure [CASE [COUNT]]
// A first session stores NOTES (100) notes of the host, as a legitimate
// folder holds them (without the watchdog's abort, which a very large note
// would set off while the host adds it). Then the case's files are put
// beside them, and a second session's ondrixStart, with the default policy,
// is timed:
//   normal        nothing more;
//   sparseJson    COUNT (1) ".json" files of 2 GiB that take no disk: a
//                 note's opening text, then a hole;
//   sparseJsonWithinBound  the same of 900 MB: within what an event's
//                 metadata may take at the default bound;
//   hugeChunkWav  COUNT (1) ".wav" files whose "json" chunk declares 1 GiB
//                 (sparse, taking no disk);
//   broken        COUNT (100,000) damaged event files, half ".json" (an
//                 event text cut short), half ".wav" (a cut header);
//   largestNote   one note of COUNT (8,000,000) bytes, stored by the first
//                 session beside the others: a legitimate large event;
//   stringNote    the same of COUNT (200 MiB) bytes: one long text;
//   arrayNote     one note whose attachment is {"x":[0,0,...]} of COUNT
//                 (100 MiB) bytes, stored by the first session: many small
//                 values, whose document takes some twenty times the text;
//   largeChunkWav one spurt's WAVE file (a second of audio) whose "json"
//                 chunk holds such an event text of COUNT (100 MiB) bytes,
//                 put beside the notes as a timeline writes one.
// One JSON line: the start's time, the peak resident memory during the start
// above the memory before it (VmHWM, reset before the start), the largest
// event file's size and that peak as a multiple of it, the lines the
// rebuild wrote (tags "TimelineManager" and "RiffUtils") and their bytes,
// the log lines dropped for a slow callback, and the rows a raw query then
// finds (the first session's notes and the spurt are all expected).
#include <fcntl.h>
#include <ondrix/ondrix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "BenchFolder.h"
#include "BenchIdentity.h"
#include "ProcessStatus.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kNotes = 100;
constexpr const char* kGroup = "notes";

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    bool created = false;
    int ended = 0;
    int failed = 0;
    std::string report;
};

Heard& heard() {
    static Heard instance;
    return instance;
}

std::atomic<bool> counting{false};
std::atomic<long> rebuildLines{0};
std::atomic<long> rebuildBytes{0};
std::atomic<long> droppedLines{0};

void onCreated(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().created = true;
    heard().changed.notify_all();
}

void onEnded(const char*, const char* text, const char*) {
    const json event = json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(heard().mutex);
    ++heard().ended;
    heard().failed += event.value("failed", false) ? 1 : 0;
    heard().changed.notify_all();
}

void onReport(const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().report = text;
    heard().changed.notify_all();
}

void onLog(int32_t, const char* tag, const char* message) {
    if (!counting.load()) {
        return;
    }
    if (const char* at = std::strstr(message, "host log callback falls behind: ")) {
        droppedLines += std::atol(at + std::strlen("host log callback falls behind: "));
    }
    if (tag != nullptr && (std::strstr(tag, "TimelineManager") != nullptr || std::strstr(tag, "RiffUtils") != nullptr)) {
        ++rebuildLines;
        rebuildBytes += static_cast<long>(std::strlen(message)) + 1;
    }
}

void createGroup() {
    {
        std::lock_guard<std::mutex> lock(heard().mutex);
        heard().created = false;
    }
    ondrixCreateGroup(R"({"type":3,"id":"notes"})");
    std::unique_lock<std::mutex> lock(heard().mutex);
    heard().changed.wait(lock, [] { return heard().created; });
}

void writeFile(const std::string& path, const std::string& bytes, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        (size > bytes.size() && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

std::string le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

std::string name(const char* prefix, long i, const char* extension) {
    char text[96];
    std::snprintf(text, sizeof(text), "{%s-%08ld-0000-4000-8000-000000000000}.%s", prefix, i, extension);
    return text;
}

// A text of `bytes` bytes that is the JSON array [0,0,...] (bytes odd).
std::string zeros(long bytes) {
    std::string text(static_cast<std::size_t>(bytes | 1), ',');
    text.front() = '[';
    text.back() = ']';
    for (std::size_t i = 1; i < text.size(); i += 2) {
        text[i] = '0';
    }
    return text;
}

// A talk spurt's WAVE file as a timeline writes it (without a signature,
// which a rebuild does not read): its event text and NUL in the "json"
// chunk (padded to an even size), "fmt " for 8 kHz mono, a second of
// silence in "data". The event carries an attachment of `attachmentBytes`.
void writeSpurt(const std::string& folder, long attachmentBytes) {
    const std::string id = "{0b5d0d7e-4d3c-4f6e-9a34-1c2d3e4f5a6b}";
    const std::string json = R"({"ondrixEvent":{"audio":{"ms":1000.0,"samples":8000},"direction":1,"ended":2000,)"
                             R"("groupId":"notes","id":")" +
                             id + R"(","jsonAttachment":{"x":)" + zeros(attachmentBytes) +
                             R"(},"started":1000,"type":1,"uri":"file://)" + folder + "/" + id + R"(.wav"}})";
    std::string jsonChunk = json + '\0';
    if (jsonChunk.size() % 2 != 0) {
        jsonChunk += '\0';
    }
    const std::string fmt =
        std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) + std::string("\x02\x00\x10\x00", 4);
    const std::string samples(16000, '\0');
    const std::string body = "WAVE" + std::string("json") + le32(static_cast<std::uint32_t>(jsonChunk.size())) +
                             jsonChunk + "fmt " + le32(16) + fmt + "data" +
                             le32(static_cast<std::uint32_t>(samples.size())) + samples;
    writeFile(folder + "/" + id + ".wav", "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body, 0);
}

// The case's files in `folder`; how many.
long plant(const std::string& kind, long count, const std::string& folder) {
    fs::create_directories(folder);
    const std::string opening = R"({"ondrixEvent":{"id":"{planted}","type":3,"started":1,"jsonAttachment":{"n":")";
    if (kind == "sparseJson" || kind == "sparseJsonWithinBound") {
        const std::uint64_t size = kind == "sparseJson" ? 2ull << 30 : 900000000;
        for (long i = 0; i < count; ++i) {
            writeFile(folder + "/" + name("sparse", i, "json"), opening, size);
        }
    } else if (kind == "hugeChunkWav") {
        const std::uint32_t chunk = 1u << 30;
        const std::uint64_t size = 12 + 8 + static_cast<std::uint64_t>(chunk);
        const std::string head = "RIFF" + le32(static_cast<std::uint32_t>(size - 8)) + "WAVEjson" + le32(chunk) + opening;
        for (long i = 0; i < count; ++i) {
            writeFile(folder + "/" + name("chunk", i, "wav"), head, size);
        }
    } else if (kind == "broken") {
        for (long i = 0; i < count; ++i) {
            if (i % 2 == 0) {
                writeFile(folder + "/" + name("broken", i, "json"), opening, 0);
            } else {
                writeFile(folder + "/" + name("broken", i, "wav"), "RIFF" + le32(4000) + "WAVEfmt ", 0);
            }
        }
    } else if (kind == "largeChunkWav") {
        writeSpurt(folder, count);
        return 1;
    } else {
        return 0;
    }
    return count;
}

// The size of the largest file under `folder`, in bytes.
std::uint64_t largestFile(const std::string& folder) {
    std::uint64_t largest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            largest = std::max<std::uint64_t>(largest, entry.file_size());
        }
    }
    return largest;
}

bool initialize(const json& policy) {
    const std::string identityJson = R"({"nodeId":"{00000000-0000-4000-8000-00000000abcd}"})";
    return ondrixInitialize(policy.dump().c_str(), identityJson.c_str(), "") == ONDRIX_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "normal";
    constexpr long kMiB = 1024 * 1024;
    const long defaultCount = kind == "broken"                                 ? 100000
                              : kind == "largestNote"                          ? 8000000
                              : kind == "stringNote"                           ? 200 * kMiB
                              : kind == "arrayNote" || kind == "largeChunkWav" ? 100 * kMiB
                                                                               : 1;
    const long count = argc > 2 ? std::atol(argv[2]) : defaultCount;

    const std::string data = bench::folder("timeline-rebuild");
    const bench::Identity& identity = bench::identity(false);
    const json policy = {
        {"dataDirectory", data},
        {"security", {{"certificate", {{"certificate", identity.certificate}, {"key", identity.privateKey}}}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", {{"enabled", false}, {"hardwareEnabled", false}}},
    };
    EventCallbackTable table{};
    table.onGroupCreated = &onCreated;
    table.onGroupTimelineEventEnded = &onEnded;
    table.onGroupTimelineReport = &onReport;
    ondrixRegisterEventCallbacks(&table);
    ondrixSetLoggingOutputOverride(&onLog);
    ondrixSetLogLevel(3);

    // The first session: the host's notes, as a folder holds them. It only
    // stores, and without the watchdog's abort: the engine's thread reads a
    // note the host adds, and one of 100 MiB holds it past the watchdog's
    // limit.
    json storing = policy;
    storing["internals"] = {{"watchdog", {{"abortOnHang", false}}}};
    if (!initialize(storing) || ondrixStart() != ONDRIX_OK) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    createGroup();
    int notes = kNotes;
    const std::string note = R"({"note":"a note the host added"})";
    for (int i = 0; i < kNotes; ++i) {
        ondrixAddGroupTimelineEvent(kGroup, note.c_str(), nullptr, 0);
    }
    if (kind == "largestNote" || kind == "stringNote") {
        const std::string large = json{{"note", std::string(static_cast<std::size_t>(count), 'n')}}.dump();
        ondrixAddGroupTimelineEvent(kGroup, large.c_str(), nullptr, 0);
        ++notes;
    } else if (kind == "arrayNote") {
        const std::string large = R"({"x":)" + zeros(count) + "}";
        ondrixAddGroupTimelineEvent(kGroup, large.c_str(), nullptr, 0);
        ++notes;
    }
    {
        std::unique_lock<std::mutex> lock(heard().mutex);
        heard().changed.wait(lock, [&] { return heard().ended == notes; });
    }
    const int storedNotes = notes - heard().failed;
    ondrixStop();
    ondrixShutdown();

    const long planted =
        plant(kind, count, kind == "largeChunkWav" ? data + "/timelines/" + kGroup : data + "/timelines/planted");
    // The planted spurt is an event like the notes.
    const int expectedRows = storedNotes + (kind == "largeChunkWav" ? 1 : 0);
    const std::uint64_t largestBytes = largestFile(data + "/timelines");

    // The second session, whose start rebuilds the table.
    if (!initialize(policy)) {
        std::fprintf(stderr, "the engine did not initialise again\n");
        return 1;
    }
    bench::resetPeakResident();
    const long beforeKb = bench::statusKb("VmRSS:");
    counting = true;
    const auto began = Clock::now();
    const int32_t started = ondrixStart();
    const double startMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    const long peakKb = bench::statusKb("VmHWM:");
    if (started != ONDRIX_OK) {
        std::fprintf(stderr, "the engine did not start again\n");
        return 1;
    }
    createGroup();
    ondrixQueryGroupTimeline(kGroup, R"({"sql":"SELECT COUNT(*) AS n FROM timeline_events"})");
    long rows = -1;
    {
        std::unique_lock<std::mutex> lock(heard().mutex);
        heard().changed.wait(lock, [] { return !heard().report.empty(); });
        const json report = json::parse(heard().report, nullptr, false);
        const json records = report.value("records", json::array());
        if (!records.empty()) {
            // A raw report gives every value as a text.
            const json n = records[0].value("n", json());
            rows = n.is_number() ? n.get<long>() : n.is_string() ? std::atol(n.get<std::string>().c_str()) : -1;
        }
    }
    ondrixStop();
    ondrixShutdown();  // every line logged so far has reached the callback
    counting = false;
    const json line = {{"case", kind},
                       {"planted", planted},
                       {"startMs", startMs},
                       {"startPeakRssMb", (peakKb - beforeKb) / 1024.0},
                       {"largestFileMb", static_cast<double>(largestBytes) / kMiB},
                       {"peakPerLargestFile", (peakKb - beforeKb) * 1024.0 / static_cast<double>(largestBytes)},
                       {"rebuildLines", rebuildLines.load()},
                       {"rebuildLogBytes", rebuildBytes.load()},
                       {"droppedLogLines", droppedLines.load()},
                       {"storedNotes", storedNotes},
                       {"rowsExpected", expectedRows},
                       {"rowsRebuilt", rows}};
    std::printf("%s\n", line.dump().c_str());
    ondrixWin32LibraryDeinit();
    return rows == expectedRows ? 0 : 2;
}
