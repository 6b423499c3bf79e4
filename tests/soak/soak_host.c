/*
 * soak-host: a listening host of libondrix.so, written against
 * include/ondrix/ondrix.h alone, for the soak and flood runs.
 *
 *   soak-host --data FOLDER --cert PEM --key KEY --base-port PORT
 *             [--groups N] [--seconds N] [--record OUT.raw]
 *             [--sealed-port PORT --password HEX] [--abort-on-hang 0|1]
 *             [--koravel INTERFACE] [--sap INTERFACE] [--cistech INTERFACE]
 *             [--query-dir DIR] [--raw-port PORT [--raw-delay-ms MS]]
 *             [--presence-port PORT [--node-delay-ms MS]] [--timeline 0|1]
 *             [--notes-ms MS]
 *
 * Joins N audio groups (default 4) "g0".."gN-1" that receive on 127.0.0.1
 * ports PORT..PORT+N-1, and with --sealed-port one more, "sealed",
 * encrypted with the password. With --koravel the engine's Koravel discovery
 * listens for device announcements on INTERFACE and makes groups of the
 * talk groups the devices name; --sap and --cistech turn on SAP/SDP group
 * discovery (224.2.127.254:9875) and Cistech gateway discovery
 * (224.0.0.251:5353) on their INTERFACE. The id of every discovered asset
 * reported goes into FOLDER/assets.txt, one a line. With --raw-port it joins a raw group "raw"
 * receiving on that port, whose callback takes --raw-delay-ms (default 0)
 * per datagram, as a slow host's would. With --presence-port it joins a
 * presence group "presence" receiving on that port, whose node callbacks
 * (discovered, rediscovered, undiscovered) take --node-delay-ms (default 0)
 * each. With --timeline 1 the groups "g0".."gN-1" keep timelines (each talk
 * spurt an event, saved under FOLDER/timelines/<group>); with --notes-ms as
 * well, the host adds a note to g0's timeline every MS ms (see "notes"
 * below). Every audio group plays into one speaker: a host
 * audio device (16 kHz mono) that a thread of this program pulls every 20 ms
 * at real-time pace, writing what it pulls to OUT.raw (16-bit little-endian)
 * when given.
 *
 * Once a second it prints one line "stat {json}" with the pulls of that
 * second: "pulls", "gapMaxMs" and "gapMeanMs" (time between two pulls
 * returning), "pullMaxMs" (the longest read call), and the host events so
 * far: "events", "eventBytes", "speakerLists", "speakerBytes", "assets"
 * (discovered assets reported), "groupsMade" (groups created beyond this
 * program's own) and "groupsLive" (those of them not deleted), "ownLost" (this program's groups left, disconnected,
 * deleted or created again after set-up: 0 while nothing takes their
 * place). With a raw group: "rawEvents" (datagrams delivered to its
 * callback), "rawOutOfOrder" (delivered with a sequence number, the first
 * 4 bytes big-endian, not above the one before) and "rawDropped" (the
 * latest health report's "hostNotificationsDropped", -1 before one has
 * it; the program asks for the raw group's health every second). With a
 * presence group: "nodeEvents" (node callbacks made) and "nodesDropped" (its
 * health report's "hostNotificationsDropped", -1 before one has it, asked
 * for every second). With notes: "notes" (added so far), "notesEnded" and
 * "notesFailed" (reported ended, as stored or as failed) and "noteMaxMs",
 * the longest time of the second from a note's add to its end report (a
 * note still waiting counts with its wait so far), and "eventsFailed", the
 * other timeline events (talk spurts) reported ended as failed so far.
 * "sqliteMB" is SQLite's heap in use (sqlite3_memory_used of the library
 * this program shares with the engine): the timeline database, in memory by
 * default, grows with every event stored.
 * "samples" is how many samples were pulled so far and "mono" the
 * CLOCK_MONOTONIC seconds at which the line was written, so a reader can
 * tell when a part of OUT.raw was pulled.
 *
 * "engineMaxMs" is the longest wait of the second for the answer to a stats
 * query of the first group, asked every 150 ms while no answer is pending
 * (a pending one counts with its wait so far; one unanswered for 5 s is
 * given up and counted in "probesLost"). The engine answers such a
 * query on its main thread, after the task it is running and those queued
 * before it, and the answer reaches this program through the library's
 * notification thread: a task of the engine thread longer than the probe
 * interval plus engineMaxMs could not have run unseen. The engine's
 * log goes to FOLDER/engine.log. It ends after N seconds (default 600) or
 * on SIGTERM/SIGINT, printing "done" after a clean shutdown. Exit 0, or 1
 * when the engine or a group could not be set up, 2 for a bad command line.
 *
 * Threads: callbacks run on the library's notification thread and only add
 * to atomic counters (or note a probe's or a note's answer under its
 * mutex); the puller, the prober and the noter are threads of their own;
 * the main thread prints the statistics.
 */
#define _POSIX_C_SOURCE 200809L

#include <ondrix/ondrix.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SAMPLE_RATE 16000
#define BLOCK_MS 20
#define BLOCK_SAMPLES (SAMPLE_RATE * BLOCK_MS / 1000)
#define MAX_GROUPS 16
/* How long set-up waits for an event it expects: only a hung engine takes
 * this long, however slow and busy the machine. */
#define HANG_LIMIT_MS 60000

static atomic_int stopRequested = 0;
static atomic_llong events = 0;
static atomic_llong eventBytes = 0;
static atomic_llong speakerLists = 0;
static atomic_llong speakerBytes = 0;
static atomic_int created = 0;
static atomic_int joined = 0;
static atomic_int failed = 0;
static atomic_llong assets = 0;
static atomic_llong ownLost = 0;
static atomic_int othersDeleted = 0;
/* Set once this program's groups are joined. */
static atomic_int setUp = 0;
static int ownGroups = 0;
static int ownSealed = 0;
static int ownRaw = 0;
static int rawDelayMs = 0;
static atomic_llong rawEvents = 0;
static atomic_llong rawOutOfOrder = 0;
static atomic_llong rawDropped = -1;
static int ownPresence = 0;
static int nodeDelayMs = 0;
static atomic_llong nodeEvents = 0;
static atomic_llong nodesDropped = -1;
/* Timeline events other than the noter's notes reported ended as failed. */
static atomic_llong othersFailed = 0;
/* Notification thread only. */
static long long rawLastSequence = -1;
static FILE* engineLog = NULL;
/* The ids of discovered assets, under logMutex. */
static FILE* assetLog = NULL;
static pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;

static int64_t nowUs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static void sleepMs(int ms) {
    struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static void onSignal(int signal) {
    (void)signal;
    atomic_store(&stopRequested, 1);
}

/* ------------------------------------------------------------------------
 * Host callbacks (notification thread)
 * ------------------------------------------------------------------------ */

static void counted(const char* a, const char* b) {
    atomic_fetch_add(&events, 1);
    atomic_fetch_add(&eventBytes, (long long)(strlen(a) + strlen(b)));
}

/* One of the groups this program creates: "g0".."gN-1" or "sealed". */
static int isOwn(const char* id) {
    if ((ownSealed && strcmp(id, "sealed") == 0) || (ownRaw && strcmp(id, "raw") == 0) ||
        (ownPresence && strcmp(id, "presence") == 0)) {
        return 1;
    }
    if (id[0] != 'g' || id[1] < '0' || id[1] > '9' || (id[1] == '0' && id[2] != '\0')) {
        return 0;
    }
    char* end = NULL;
    const long index = strtol(id + 1, &end, 10);
    return *end == '\0' && index < ownGroups;
}

static void onId(const char* id, const char* extra) { counted(id, extra); }

/* Left, disconnected or deleted: one of ours must never be. */
static void onGone(const char* id, const char* extra) {
    counted(id, extra);
    if (atomic_load(&setUp) && isOwn(id)) {
        fprintf(stderr, "soak-host: own group '%s' gone: %s\n", id, extra);
        atomic_fetch_add(&ownLost, 1);
    }
}

static void onDeleted(const char* id, const char* extra) {
    onGone(id, extra);
    if (!isOwn(id)) {
        atomic_fetch_add(&othersDeleted, 1);
    }
}

static void onCreated(const char* id, const char* extra) {
    counted(id, extra);
    atomic_fetch_add(&created, 1);
    if (atomic_load(&setUp) && isOwn(id)) {
        fprintf(stderr, "soak-host: a group with the id of own group '%s' was created\n", id);
        atomic_fetch_add(&ownLost, 1);
    }
}

static void onJoined(const char* id, const char* extra) {
    counted(id, extra);
    atomic_fetch_add(&joined, 1);
}

static void onFailed(const char* id, const char* extra) {
    counted(id, extra);
    fprintf(stderr, "soak-host: group '%s' failed: %s\n", id, extra);
    atomic_fetch_add(&failed, 1);
}

static void onIdJson(const char* id, const char* json, const char* extra) {
    counted(id, extra);
    atomic_fetch_add(&eventBytes, (long long)strlen(json));
}

/* A datagram of the raw group: its sequence number is checked, then the
 * callback takes as long as a slow host's. */
static void onRaw(const char* id, const uint8_t* data, uint64_t size, const char* extra) {
    counted(id, extra);
    atomic_fetch_add(&eventBytes, (long long)size);
    atomic_fetch_add(&rawEvents, 1);
    if (size >= 4) {
        const long long sequence =
            ((long long)data[0] << 24) | ((long long)data[1] << 16) | ((long long)data[2] << 8) | data[3];
        if (sequence <= rawLastSequence) {
            atomic_fetch_add(&rawOutOfOrder, 1);
        }
        rawLastSequence = sequence;
    }
    if (rawDelayMs > 0) {
        sleepMs(rawDelayMs);
    }
}

/* A node of the presence group came, came again or went: the callback
 * takes as long as a slow host's. */
static void onNode(const char* id, const char* json, const char* extra) {
    onIdJson(id, json, extra);
    atomic_fetch_add(&nodeEvents, 1);
    if (nodeDelayMs > 0) {
        sleepMs(nodeDelayMs);
    }
}

static void onHealth(const char* id, const char* json, const char* extra) {
    onIdJson(id, json, extra);
    static const char key[] = "\"hostNotificationsDropped\":";
    const char* at = strstr(json, key);
    if (at == NULL) {
        return;
    }
    if (strcmp(id, "raw") == 0) {
        atomic_store(&rawDropped, strtoll(at + sizeof(key) - 1, NULL, 10));
    } else if (strcmp(id, "presence") == 0) {
        atomic_store(&nodesDropped, strtoll(at + sizeof(key) - 1, NULL, 10));
    }
}

static void onAsset(const char* id, const char* json, const char* extra) {
    onIdJson(id, json, extra);
    atomic_fetch_add(&assets, 1);
    pthread_mutex_lock(&logMutex);
    if (assetLog != NULL && id != NULL) {
        fprintf(assetLog, "%s\n", id);
        fflush(assetLog);
    }
    pthread_mutex_unlock(&logMutex);
}

/* ------------------------------------------------------------------------
 * The prober: how long the engine's main thread takes to answer
 * ------------------------------------------------------------------------ */

#define PROBE_MS 150
/* An answer the library dropped (its notification queue was full) is given
 * up after this long, so the probing goes on. */
#define PROBE_LOST_MS 5000

static struct {
    pthread_mutex_t mutex;
    char id[16];
    int pending;
    int64_t sentUs;
    /* Of the current second. */
    int64_t waitMaxUs;
    long long failures;
    long long lost;
} probe = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static void probeAnswered(const char* id) {
    const int64_t now = nowUs();
    pthread_mutex_lock(&probe.mutex);
    if (probe.pending && strcmp(id, probe.id) == 0) {
        probe.pending = 0;
        if (now - probe.sentUs > probe.waitMaxUs) {
            probe.waitMaxUs = now - probe.sentUs;
        }
    }
    pthread_mutex_unlock(&probe.mutex);
}

static void onStats(const char* id, const char* json, const char* extra) {
    onIdJson(id, json, extra);
    probeAnswered(id);
}

static void onStatsFailed(const char* id, const char* extra) {
    counted(id, extra);
    pthread_mutex_lock(&probe.mutex);
    ++probe.failures;
    pthread_mutex_unlock(&probe.mutex);
    probeAnswered(id);
}

static void* proberMain(void* argument) {
    (void)argument;
    while (!atomic_load(&stopRequested)) {
        pthread_mutex_lock(&probe.mutex);
        if (probe.pending && nowUs() - probe.sentUs > (int64_t)PROBE_LOST_MS * 1000) {
            probe.pending = 0;
            ++probe.lost;
        }
        const int ask = !probe.pending;
        if (ask) {
            probe.pending = 1;
            probe.sentUs = nowUs();
        }
        pthread_mutex_unlock(&probe.mutex);
        if (ask && ondrixQueryGroupStats(probe.id) != ONDRIX_OK) {
            pthread_mutex_lock(&probe.mutex);
            probe.pending = 0;
            ++probe.failures;
            pthread_mutex_unlock(&probe.mutex);
        }
        sleepMs(PROBE_MS);
    }
    return NULL;
}

/* The longest wait of this second, a pending one with its wait so far. */
static double takeProbeWaitMs(long long* failures, long long* lost) {
    const int64_t now = nowUs();
    pthread_mutex_lock(&probe.mutex);
    int64_t longest = probe.waitMaxUs;
    if (probe.pending && now - probe.sentUs > longest) {
        longest = now - probe.sentUs;
    }
    probe.waitMaxUs = 0;
    *failures = probe.failures;
    *lost = probe.lost;
    pthread_mutex_unlock(&probe.mutex);
    return (double)longest / 1000.0;
}

static void onSpeakers(const char* id, const char* json, const char* extra) {
    onIdJson(id, json, extra);
    atomic_fetch_add(&speakerLists, 1);
    atomic_fetch_add(&speakerBytes, (long long)strlen(json));
}

static void onLogLine(int32_t level, const char* tag, const char* message) {
    pthread_mutex_lock(&logMutex);
    if (engineLog != NULL) {
        fprintf(engineLog, "%d %s %s\n", level, tag, message);
    }
    pthread_mutex_unlock(&logMutex);
    if (level == 0) {
        fprintf(stderr, "soak-host: engine: %s\n", message);
    }
}

/* ------------------------------------------------------------------------
 * The noter: how long a host note takes from its add to its end report
 * ------------------------------------------------------------------------ */

#define NOTE_GROUP "g0"
/* Notes remembered while they wait: one still waiting when this many more
 * have been added is forgotten. */
#define NOTE_SLOTS 4096

static struct {
    pthread_mutex_t mutex;
    int intervalMs;
    long long added;
    long long ended;
    long long failedEnds;
    /* When note k was added (slot k % NOTE_SLOTS), 0 once it ended. */
    int64_t addedUs[NOTE_SLOTS];
    /* Of the current second. */
    int64_t waitMaxUs;
} noter = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static void onTimelineEventEnded(const char* id, const char* json, const char* extra) {
    onIdJson(id, json, extra);
    static const char key[] = "\"soakNote\":";
    const char* at = strcmp(id, NOTE_GROUP) == 0 ? strstr(json, key) : NULL;
    const int failedEnd = strstr(json, "\"failed\":true") != NULL;
    if (at == NULL) {
        atomic_fetch_add(&othersFailed, failedEnd);
        return;
    }
    const long long number = strtoll(at + sizeof(key) - 1, NULL, 10);
    const int64_t now = nowUs();
    pthread_mutex_lock(&noter.mutex);
    int64_t* slot = &noter.addedUs[number % NOTE_SLOTS];
    if (number >= 0 && number < noter.added && *slot != 0) {
        if (now - *slot > noter.waitMaxUs) {
            noter.waitMaxUs = now - *slot;
        }
        *slot = 0;
        ++noter.ended;
        noter.failedEnds += failedEnd;
    }
    pthread_mutex_unlock(&noter.mutex);
}

static void* noterMain(void* argument) {
    (void)argument;
    while (!atomic_load(&stopRequested)) {
        sleepMs(noter.intervalMs);
        char note[64];
        pthread_mutex_lock(&noter.mutex);
        const long long number = noter.added++;
        noter.addedUs[number % NOTE_SLOTS] = nowUs();
        pthread_mutex_unlock(&noter.mutex);
        snprintf(note, sizeof(note), "{\"soakNote\":%lld}", number);
        ondrixAddGroupTimelineEvent(NOTE_GROUP, note, NULL, 0);
    }
    return NULL;
}

/* The longest wait of this second, the oldest waiting note's so far
 * included. */
static double takeNoteWaitMs(long long* added, long long* ended, long long* failedEnds) {
    const int64_t now = nowUs();
    pthread_mutex_lock(&noter.mutex);
    int64_t longest = noter.waitMaxUs;
    const long long first = noter.added > NOTE_SLOTS ? noter.added - NOTE_SLOTS : 0;
    for (long long k = first; k < noter.added; ++k) {
        const int64_t at = noter.addedUs[k % NOTE_SLOTS];
        if (at != 0 && now - at > longest) {
            longest = now - at;
        }
    }
    noter.waitMaxUs = 0;
    *added = noter.added;
    *ended = noter.ended;
    *failedEnds = noter.failedEnds;
    pthread_mutex_unlock(&noter.mutex);
    return (double)longest / 1000.0;
}

/* ------------------------------------------------------------------------
 * The querier: timeline queries of group "q" asked through files
 * ------------------------------------------------------------------------ */

#define QUERY_GROUP "q"
#define QUERY_POLL_MS 50

static struct {
    pthread_mutex_t mutex;
    const char* dir;
    int number; /* of the query asked and not answered; 0: none */
    int64_t sentUs;
} querier = {.mutex = PTHREAD_MUTEX_INITIALIZER};

/* Writes DIR/report-N.json whole (a temporary name, then a rename). */
static void writeReport(int number, double wallMs, const char* report) {
    char path[1200], temporary[1210];
    snprintf(path, sizeof(path), "%s/report-%d.json", querier.dir, number);
    snprintf(temporary, sizeof(temporary), "%s.tmp", path);
    FILE* file = fopen(temporary, "w");
    if (file == NULL) {
        return;
    }
    fprintf(file, "{\"wallMs\":%.1f,\"report\":%s}\n", wallMs, report);
    fclose(file);
    rename(temporary, path);
}

static void queryAnswered(const char* id, const char* report) {
    if (strcmp(id, QUERY_GROUP) != 0) {
        return;
    }
    pthread_mutex_lock(&querier.mutex);
    if (querier.number != 0) {
        writeReport(querier.number, (double)(nowUs() - querier.sentUs) / 1000.0, report);
        querier.number = 0;
    }
    pthread_mutex_unlock(&querier.mutex);
}

static void onTimelineReport(const char* id, const char* json, const char* extra) {
    onIdJson(id, json, extra);
    queryAnswered(id, json);
}

static void onTimelineReportFailed(const char* id, const char* extra) {
    counted(id, extra);
    queryAnswered(id, "null");
}

/* The whole file as a NUL-terminated text, which the caller frees; NULL when
 * it cannot be read. */
static char* readText(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == NULL) {
        return NULL;
    }
    size_t size = 0, capacity = 4096;
    char* text = malloc(capacity);
    while (text != NULL) {
        size += fread(text + size, 1, capacity - size - 1, file);
        if (size + 1 < capacity) {
            break;
        }
        capacity *= 2;
        char* larger = realloc(text, capacity);
        if (larger == NULL) {
            free(text);
        }
        text = larger;
    }
    fclose(file);
    if (text != NULL) {
        text[size] = '\0';
    }
    return text;
}

static void* querierMain(void* argument) {
    (void)argument;
    int next = 1;
    while (!atomic_load(&stopRequested)) {
        sleepMs(QUERY_POLL_MS);
        pthread_mutex_lock(&querier.mutex);
        const int busy = querier.number != 0;
        pthread_mutex_unlock(&querier.mutex);
        char path[1200];
        snprintf(path, sizeof(path), "%s/query-%d.json", querier.dir, next);
        char* text = busy ? NULL : readText(path);
        if (text == NULL) {
            continue;
        }
        pthread_mutex_lock(&querier.mutex);
        querier.number = next;
        querier.sentUs = nowUs();
        pthread_mutex_unlock(&querier.mutex);
        if (ondrixQueryGroupTimeline(QUERY_GROUP, text) != ONDRIX_OK) {
            queryAnswered(QUERY_GROUP, "null");
        }
        free(text);
        ++next;
    }
    return NULL;
}

/* ------------------------------------------------------------------------
 * The speaker and its puller
 * ------------------------------------------------------------------------ */

static atomic_int speakerInstance = 0;
static atomic_int speakerRunning = 0;

static int32_t speakerControl(uint16_t deviceId, uint16_t instanceId, int32_t operation, int64_t reserved) {
    (void)deviceId;
    (void)reserved;
    if (operation == 1) {
        atomic_store(&speakerInstance, instanceId != 0 ? instanceId : 1);
        return atomic_load(&speakerInstance);
    }
    if (operation == 3) {
        atomic_store(&speakerRunning, 1);
    } else if (operation == 2 || operation == 4) {
        atomic_store(&speakerRunning, 0);
    }
    return 0;
}

struct Puller {
    uint16_t deviceId;
    FILE* record;
    pthread_mutex_t mutex;
    /* Of the current second, under mutex. */
    long long pulls;
    int64_t gapMaxUs;
    int64_t gapSumUs;
    int64_t pullMaxUs;
    int64_t lastReturnUs;
    /* Since the start. */
    long long samples;
};

static void* pullerMain(void* argument) {
    struct Puller* puller = argument;
    int16_t block[BLOCK_SAMPLES];
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!atomic_load(&stopRequested)) {
        next.tv_nsec += BLOCK_MS * 1000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec += 1;
            next.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
        if (!atomic_load(&speakerRunning)) {
            continue;
        }
        const int64_t start = nowUs();
        const int32_t got = ondrixAudioDeviceReadBuffer(puller->deviceId, (uint16_t)atomic_load(&speakerInstance),
                                                        block, BLOCK_SAMPLES);
        const int64_t end = nowUs();
        if (got > 0 && puller->record != NULL) {
            fwrite(block, sizeof(int16_t), (size_t)got, puller->record);
        }
        pthread_mutex_lock(&puller->mutex);
        if (got > 0) {
            puller->samples += got;
        }
        if (puller->lastReturnUs != 0) {
            const int64_t gap = end - puller->lastReturnUs;
            puller->gapSumUs += gap;
            if (gap > puller->gapMaxUs) {
                puller->gapMaxUs = gap;
            }
            ++puller->pulls;
        }
        if (end - start > puller->pullMaxUs) {
            puller->pullMaxUs = end - start;
        }
        puller->lastReturnUs = end;
        pthread_mutex_unlock(&puller->mutex);
        /* A pull that ran late does not make the next ones rush. */
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) {
            next = now;
        }
    }
    return NULL;
}

/* ------------------------------------------------------------------------
 * Set-up
 * ------------------------------------------------------------------------ */

struct Options {
    const char* data;
    const char* cert;
    const char* key;
    const char* record;
    const char* password;
    const char* koravel;
    const char* sap;
    const char* cistech;
    const char* queryDir;
    int basePort;
    int rawPort;
    int rawDelayMs;
    int presencePort;
    int nodeDelayMs;
    int sealedPort;
    int groups;
    int seconds;
    int abortOnHang;
    int timeline;
    int notesMs;
};

static int parseOptions(int argc, char** argv, struct Options* options) {
    memset(options, 0, sizeof(*options));
    options->groups = 4;
    options->seconds = 600;
    if (argc % 2 != 1) {
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* name = argv[i];
        const char* value = argv[i + 1];
        if (strcmp(name, "--data") == 0) {
            options->data = value;
        } else if (strcmp(name, "--cert") == 0) {
            options->cert = value;
        } else if (strcmp(name, "--key") == 0) {
            options->key = value;
        } else if (strcmp(name, "--record") == 0) {
            options->record = value;
        } else if (strcmp(name, "--password") == 0) {
            options->password = value;
        } else if (strcmp(name, "--base-port") == 0) {
            options->basePort = atoi(value);
        } else if (strcmp(name, "--sealed-port") == 0) {
            options->sealedPort = atoi(value);
        } else if (strcmp(name, "--groups") == 0) {
            options->groups = atoi(value);
        } else if (strcmp(name, "--seconds") == 0) {
            options->seconds = atoi(value);
        } else if (strcmp(name, "--raw-port") == 0) {
            options->rawPort = atoi(value);
        } else if (strcmp(name, "--raw-delay-ms") == 0) {
            options->rawDelayMs = atoi(value);
        } else if (strcmp(name, "--presence-port") == 0) {
            options->presencePort = atoi(value);
        } else if (strcmp(name, "--node-delay-ms") == 0) {
            options->nodeDelayMs = atoi(value);
        } else if (strcmp(name, "--koravel") == 0) {
            options->koravel = value;
        } else if (strcmp(name, "--sap") == 0) {
            options->sap = value;
        } else if (strcmp(name, "--cistech") == 0) {
            options->cistech = value;
        } else if (strcmp(name, "--query-dir") == 0) {
            options->queryDir = value;
        } else if (strcmp(name, "--abort-on-hang") == 0) {
            options->abortOnHang = atoi(value) != 0;
        } else if (strcmp(name, "--timeline") == 0) {
            options->timeline = atoi(value) != 0;
        } else if (strcmp(name, "--notes-ms") == 0) {
            options->notesMs = atoi(value);
        } else {
            return 0;
        }
    }
    return options->data != NULL && options->cert != NULL && options->key != NULL && options->basePort > 0 &&
           options->basePort + options->groups <= 65535 && options->groups >= 0 && options->groups <= MAX_GROUPS &&
           options->seconds > 0 && (options->sealedPort == 0 || options->password != NULL) &&
           options->rawPort >= 0 && options->rawPort <= 65535 && options->rawDelayMs >= 0 &&
           options->presencePort >= 0 && options->presencePort <= 65535 && options->nodeDelayMs >= 0 &&
           options->notesMs >= 0 && (options->notesMs == 0 || (options->timeline && options->groups > 0)) &&
           (options->groups > 0 || options->sealedPort != 0);
}

static const EventCallbackTable* callbackTable(void) {
    static EventCallbackTable table;
    memset(&table, 0, sizeof(table));
    table.onGroupCreated = onCreated;
    table.onGroupCreateFailed = onFailed;
    table.onGroupJoined = onJoined;
    table.onGroupJoinFailed = onFailed;
    table.onGroupConnected = onId;
    table.onGroupLeft = onGone;
    table.onGroupDisconnected = onGone;
    table.onGroupDeleted = onDeleted;
    table.onGroupRxStarted = onId;
    table.onGroupRxEnded = onId;
    table.onGroupRxSpeakersChanged = onSpeakers;
    table.onGroupHealthReport = onHealth;
    table.onGroupRawReceived = onRaw;
    table.onGroupNodeDiscovered = onNode;
    table.onGroupNodeRediscovered = onNode;
    table.onGroupNodeUndiscovered = onNode;
    table.onGroupStatsReport = onStats;
    table.onGroupStatsReportFailed = onStatsFailed;
    table.onGroupAssetDiscovered = onAsset;
    table.onGroupAssetRediscovered = onIdJson;
    table.onGroupAssetUndiscovered = onIdJson;
    table.onGroupTimelineReport = onTimelineReport;
    table.onGroupTimelineReportFailed = onTimelineReportFailed;
    /* Only for the noter: each talk spurt's end would come to this program too. */
    table.onGroupTimelineEventEnded = noter.intervalMs > 0 ? onTimelineEventEnded : NULL;
    return &table;
}

static int waitCount(atomic_int* counter, int target, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs && !atomic_load(&failed); waited += 10) {
        if (atomic_load(counter) >= target) {
            return 1;
        }
        sleepMs(10);
    }
    return atomic_load(counter) >= target;
}

static int startEngine(const struct Options* options) {
    char policy[4096], identity[128], logName[1100], discovery[768] = "", part[256];
    /* The paths and names come from the soak scripts: plain characters only. */
    if (options->koravel != NULL) {
        snprintf(part, sizeof(part), "\"koravel\":{\"enabled\":true,\"interfaceName\":\"%s\"}", options->koravel);
        strcat(discovery, part);
    }
    if (options->sap != NULL) {
        snprintf(part, sizeof(part), "%s\"sap\":{\"enabled\":true,\"interfaceName\":\"%s\"}",
                 discovery[0] != '\0' ? "," : "", options->sap);
        strcat(discovery, part);
    }
    if (options->cistech != NULL) {
        snprintf(part, sizeof(part),
                 "%s\"cistech\":{\"enabled\":true,\"interfaceName\":\"%s\","
                 "\"address\":{\"address\":\"224.0.0.251\",\"port\":5353}}",
                 discovery[0] != '\0' ? "," : "", options->cistech);
        strcat(discovery, part);
    }
    if (discovery[0] != '\0') {
        char wrapped[sizeof(discovery)];
        snprintf(wrapped, sizeof(wrapped), "\"discovery\":{%.700s},", discovery);
        strcpy(discovery, wrapped);
    }
    snprintf(policy, sizeof(policy),
             "{\"dataDirectory\":\"%s\","
             "\"security\":{\"certificate\":{\"certificate\":\"@file://%s\",\"key\":\"@file://%s\"}},"
             "\"networking\":{\"defaultNic\":\"lo\"},"
             "\"audio\":{\"enabled\":true,\"hardwareEnabled\":false},"
             "\"timelines\":{\"enabled\":%s},%s"
             "\"internals\":{\"watchdog\":{\"enabled\":true,\"abortOnHang\":%s}}}",
             options->data, options->cert, options->key,
             options->queryDir != NULL || options->timeline ? "true" : "false", discovery,
             options->abortOnHang ? "true" : "false");
    snprintf(identity, sizeof(identity), "{\"userId\":\"soak-host\",\"displayName\":\"Soak host\"}");
    snprintf(logName, sizeof(logName), "%s/engine.log", options->data);
    engineLog = fopen(logName, "w");
    snprintf(part, sizeof(part), "%.200s/assets.txt", options->data);
    assetLog = fopen(part, "w");
    if (engineLog != NULL) {
        setvbuf(engineLog, NULL, _IOLBF, 0);
    }
    ondrixWin32LibraryInit();
    ondrixSetLoggingOutputOverride(onLogLine);
    ondrixRegisterEventCallbacks(callbackTable());
    if (ondrixInitialize(policy, identity, NULL) != ONDRIX_OK || ondrixStart() != ONDRIX_OK) {
        fprintf(stderr, "soak-host: the engine did not start (see %s)\n", logName);
        return 0;
    }
    return 1;
}

/* The group whose timeline answers the querier: created, never joined. */
static int createQueryGroup(void) {
    const int before = atomic_load(&created);
    if (ondrixCreateGroup("{\"type\":1,\"id\":\"" QUERY_GROUP "\",\"rx\":{\"address\":\"127.0.0.1\",\"port\":9},"
                          "\"tx\":{\"address\":\"127.0.0.1\",\"port\":9},\"txAudio\":{\"enabled\":false},"
                          "\"audio\":{\"inputId\":-1,\"outputId\":-1},"
                          "\"timeline\":{\"enabled\":true}}") != ONDRIX_OK ||
        !waitCount(&created, before + 1, HANG_LIMIT_MS)) {
        fprintf(stderr, "soak-host: group '" QUERY_GROUP "' not created\n");
        return 0;
    }
    return 1;
}

/* A group of `type`: an audio group (1) plays into `speaker`; with
 * `timeline` it keeps one. */
static int joinGroup(const char* id, int type, int port, const char* password, int speaker, int timeline) {
    char group[1024], crypto[256] = "", audio[256] = "";
    if (password != NULL) {
        snprintf(crypto, sizeof(crypto), "\"cryptoPassword\":\"%s\",", password);
    }
    if (speaker != 0) {
        snprintf(audio, sizeof(audio),
                 "\"txAudio\":{\"encoder\":1,\"framingMs\":20},\"audio\":{\"inputId\":-1,\"outputId\":%d},",
                 speaker);
    }
    /* Transmissions go to the discard port: this host only listens. */
    snprintf(group, sizeof(group),
             "{\"type\":%d,\"id\":\"%s\",%s%s"
             "\"rx\":{\"address\":\"127.0.0.1\",\"port\":%d},"
             "\"tx\":{\"address\":\"127.0.0.1\",\"port\":9},"
             "\"timeline\":{\"enabled\":%s}}",
             type, id, crypto, audio, port, timeline ? "true" : "false");
    const int before = atomic_load(&created);
    if (ondrixCreateGroup(group) != ONDRIX_OK || !waitCount(&created, before + 1, HANG_LIMIT_MS)) {
        fprintf(stderr, "soak-host: group '%s' not created\n", id);
        return 0;
    }
    const int joinedBefore = atomic_load(&joined);
    if (ondrixJoinGroup(id) != ONDRIX_OK || !waitCount(&joined, joinedBefore + 1, HANG_LIMIT_MS)) {
        fprintf(stderr, "soak-host: group '%s' not joined\n", id);
        return 0;
    }
    return 1;
}

static void finish(void) {
    ondrixShutdown();
    ondrixWin32LibraryDeinit();
    pthread_mutex_lock(&logMutex);
    if (engineLog != NULL) {
        fclose(engineLog);
        engineLog = NULL;
    }
    pthread_mutex_unlock(&logMutex);
}

int main(int argc, char** argv) {
    struct Options options;
    if (!parseOptions(argc, argv, &options)) {
        fprintf(stderr,
                "usage: %s --data FOLDER --cert PEM --key KEY --base-port PORT [--groups N] [--seconds N]\n"
                "          [--record OUT.raw] [--sealed-port PORT --password HEX] [--abort-on-hang 0|1]\n"
                "          [--koravel INTERFACE] [--sap INTERFACE] [--cistech INTERFACE] [--query-dir DIR] [--raw-port "
                "PORT [--raw-delay-ms MS]]\n"
                "          [--presence-port PORT [--node-delay-ms MS]] [--timeline 0|1] [--notes-ms MS]\n",
                argv[0]);
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    noter.intervalMs = options.notesMs;
    if (!startEngine(&options)) {
        finish();
        return 1;
    }
    const int32_t speaker =
        ondrixAudioDeviceRegister("{\"samplingRate\":16000,\"channels\":1,\"direction\":2,\"name\":\"soak speaker\"}",
                                  speakerControl);
    if (speaker < 1) {
        fprintf(stderr, "soak-host: the speaker could not be registered: %d\n", speaker);
        finish();
        return 1;
    }
    struct Puller puller;
    memset(&puller, 0, sizeof(puller));
    pthread_mutex_init(&puller.mutex, NULL);
    puller.deviceId = (uint16_t)speaker;
    if (options.record != NULL && (puller.record = fopen(options.record, "wb")) == NULL) {
        fprintf(stderr, "soak-host: cannot write %s\n", options.record);
        finish();
        return 1;
    }
    pthread_t pullerThread;
    if (pthread_create(&pullerThread, NULL, pullerMain, &puller) != 0) {
        finish();
        return 1;
    }
    ownGroups = options.groups;
    ownSealed = options.sealedPort != 0;
    ownRaw = options.rawPort != 0;
    rawDelayMs = options.rawDelayMs;
    ownPresence = options.presencePort != 0;
    nodeDelayMs = options.nodeDelayMs;
    int ok = 1;
    for (int i = 0; ok && i < options.groups; ++i) {
        char id[16];
        snprintf(id, sizeof(id), "g%d", i);
        ok = joinGroup(id, 1, options.basePort + i, NULL, speaker, options.timeline);
    }
    if (ok && options.sealedPort != 0) {
        ok = joinGroup("sealed", 1, options.sealedPort, options.password, speaker, 0);
    }
    if (ok && ownRaw) {
        ok = joinGroup("raw", 3, options.rawPort, NULL, 0, 0);
    }
    if (ok && ownPresence) {
        ok = joinGroup("presence", 2, options.presencePort, NULL, 0, 0);
    }
    pthread_t querierThread;
    int querying = 0;
    if (ok && options.queryDir != NULL) {
        querier.dir = options.queryDir;
        ok = createQueryGroup() && (querying = pthread_create(&querierThread, NULL, querierMain, NULL) == 0);
    }
    pthread_t proberThread;
    int probing = 0;
    if (ok) {
        snprintf(probe.id, sizeof(probe.id), "%s", options.groups > 0 ? "g0" : "sealed");
        atomic_store(&setUp, 1);
        probing = pthread_create(&proberThread, NULL, proberMain, NULL) == 0;
        ok = probing;
    }
    pthread_t noterThread;
    int noting = 0;
    if (ok && options.notesMs > 0) {
        ok = noting = pthread_create(&noterThread, NULL, noterMain, NULL) == 0;
    }
    if (ok) {
        printf("ready\n");
        fflush(stdout);
    }
    const int64_t end = nowUs() + (int64_t)options.seconds * 1000000;
    const int64_t begin = nowUs();
    while (ok && !atomic_load(&stopRequested) && nowUs() < end) {
        sleepMs(1000);
        pthread_mutex_lock(&puller.mutex);
        const long long pulls = puller.pulls;
        const double gapMax = (double)puller.gapMaxUs / 1000.0;
        const double gapMean = pulls > 0 ? (double)puller.gapSumUs / 1000.0 / (double)pulls : 0.0;
        const double pullMax = (double)puller.pullMaxUs / 1000.0;
        const long long samples = puller.samples;
        puller.pulls = 0;
        puller.gapMaxUs = 0;
        puller.gapSumUs = 0;
        puller.pullMaxUs = 0;
        pthread_mutex_unlock(&puller.mutex);
        long long probeFailures = 0, probesLost = 0;
        const double engineMax = takeProbeWaitMs(&probeFailures, &probesLost);
        long long notes = 0, notesEnded = 0, notesFailed = 0;
        const double noteMax = takeNoteWaitMs(&notes, &notesEnded, &notesFailed);
        const int64_t mono = nowUs();
        const int made = atomic_load(&created) - options.groups - ownSealed - ownRaw - ownPresence -
                         (options.queryDir != NULL);
        if (ownRaw) {
            ondrixQueryGroupHealth("raw");
        }
        if (ownPresence) {
            ondrixQueryGroupHealth("presence");
        }
        printf("stat {\"t\":%.1f,\"mono\":%.3f,\"samples\":%lld,\"pulls\":%lld,\"gapMaxMs\":%.1f,"
               "\"gapMeanMs\":%.1f,\"pullMaxMs\":%.1f,\"engineMaxMs\":%.1f,\"probeFailures\":%lld,\"probesLost\":%lld,"
               "\"events\":%lld,\"eventBytes\":%lld,\"speakerLists\":%lld,\"speakerBytes\":%lld,"
               "\"assets\":%lld,\"groupsMade\":%d,\"groupsLive\":%d,\"ownLost\":%lld,"
               "\"rawEvents\":%lld,\"rawOutOfOrder\":%lld,\"rawDropped\":%lld,\"nodeEvents\":%lld,"
               "\"nodesDropped\":%lld,\"notes\":%lld,\"notesEnded\":%lld,\"notesFailed\":%lld,"
               "\"noteMaxMs\":%.1f,\"eventsFailed\":%lld,\"sqliteMB\":%.1f}\n",
               (double)(mono - begin) / 1e6, (double)mono / 1e6, samples, pulls, gapMax, gapMean, pullMax,
               engineMax, probeFailures, probesLost, atomic_load(&events), atomic_load(&eventBytes),
               atomic_load(&speakerLists), atomic_load(&speakerBytes), atomic_load(&assets),
               made, made - atomic_load(&othersDeleted), atomic_load(&ownLost), atomic_load(&rawEvents),
               atomic_load(&rawOutOfOrder), atomic_load(&rawDropped), atomic_load(&nodeEvents),
               atomic_load(&nodesDropped), notes, notesEnded, notesFailed, noteMax,
               atomic_load(&othersFailed), (double)sqlite3_memory_used() / (1024.0 * 1024.0));
        fflush(stdout);
    }
    atomic_store(&stopRequested, 1);
    pthread_join(pullerThread, NULL);
    if (probing) {
        pthread_join(proberThread, NULL);
    }
    if (querying) {
        pthread_join(querierThread, NULL);
    }
    if (noting) {
        pthread_join(noterThread, NULL);
    }
    /* What the shutdown leaves and deletes is not lost. */
    atomic_store(&setUp, 0);
    finish();
    if (puller.record != NULL) {
        fclose(puller.record);
    }
    printf("done\n");
    fflush(stdout);
    return ok ? 0 : 1;
}
