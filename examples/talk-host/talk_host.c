/*
 * talk-host: a small host of libondrix.so, written against include/ondrix/ondrix.h
 * alone, that takes part in one talk group on unicast UDP.
 *
 *   talk-host talk   OPTIONS --alias NAME --file SPEECH.wav [--wait-for FILE]
 *       joins the group, transmits the speech file once under NAME and leaves
 *       when the transmission has ended. With FILE, the transmission starts
 *       once FILE exists (within 120 s), so that a script can start the talk
 *       when the path it wants to see carry it is up.
 *   talk-host listen OPTIONS --record OUT.wav [--ready FILE] [--seconds N]
 *                    [--notes N [--note-bytes B] [--notes-after-ms D]]
 *       joins the group with a speaker of its own (a host audio device whose
 *       mix it pulls every 20 ms) and writes what it hears to OUT.wav
 *       (16-bit PCM, 16 kHz stereo) until the talker has ended and reception
 *       is over, or N seconds (default 30) have passed. FILE is created once
 *       the group is joined, so a talker can be started after it.
 *       With --notes N, the group keeps a timeline (as with --timeline 1),
 *       and D ms (default 0) after it first hears a talker the listener adds
 *       N notes of about B bytes of JSON each (default 100) at once
 *       (ondrixAddGroupTimelineEvent: {"note":"nnn..."}); it prints when
 *       they were added, and each note's end (onGroupTimelineEventEnded,
 *       stored or failed) as it comes, and waits for the last (within the
 *       --seconds limit) before it leaves: "notes: S stored, F failed of N".
 *
 *   OPTIONS: --data FOLDER       the engine's data folder (one per process;
 *                                created when missing)
 *            --rx-port PORT      the port this host receives on (127.0.0.1)
 *            --tx-port PORT      the port the other host receives on
 *            --cert PEM --key KEY  the engine's identity certificate and key
 *            --codec N           the transmit codec (default 25, Opus 16 kbit/s)
 *            --relay-port PORT --relay-ca CA.pem
 *                                the group travels through the relay at
 *                                127.0.0.1:PORT instead (by UDP beside it
 *                                when the relay offers that)
 *            --relay-protocol tls|wss|quic  how the link reaches the relay:
 *                                TLS, TLS with a WebSocket upgrade, or QUIC
 *                                (default tls)
 *            --relay-path PATH   the WebSocket path (wss only; default /)
 *            --group-key HEX     the group's media key
 *            --block-count N     coded frames per packet for codecs that count
 *                                frames (MELPe); default 0, the codec's own
 *            --watchdog 1        the engine's watchdog as the policy has it by
 *                                default (on: a hang of its main thread
 *                                aborts the process); default 0, off
 *            --probe-ms N        time the engine's answer to a host every N ms
 *                                (below); default 0, none
 *            --timeline 1        the policy's timelines as the engine has them
 *                                by default (on), and the group keeps a
 *                                timeline (its talk spurts stored as files and
 *                                rows); default 0, none
 *
 * Every host event is printed to standard output as one line, prefixed with
 * the role; the engine's own log lines go to FOLDER/engine.log, line by line
 * as they come (fatal ones also to standard error). Exits 0 when the role's
 * job was done (transmitted the file, heard a talker), 1 otherwise, 2 for a
 * bad command line.
 *
 * The engine probe (--probe-ms N): every N ms a thread of this program asks
 * for the audio device list (ondrixGetAudioDevices), which the engine's main
 * thread answers after the tasks queued before it, and times the call. Each
 * answer slower than every one before is printed at once ("engine answered
 * in X ms, the slowest so far"), so a reader has it even when the process
 * ends abruptly, and the role's end prints "engine probes: N, slowest X ms".
 * It runs once the group is joined (the talker: once it transmits) until
 * the role's work is done; leaving and shutting down are not probed.
 *
 * Threads: the callbacks run on the library's notification thread; they
 * print and record what happened under one mutex and wake the main thread,
 * which waits for the events it needs. The listener's recorder and the
 * engine probe run on threads of their own.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_support.h"

#define GROUP_ID "talk"
#define SAMPLE_RATE 16000
#define CHANNELS 2
#define BLOCK_MS 20
#define BLOCK_SAMPLES (SAMPLE_RATE * CHANNELS * BLOCK_MS / 1000)

/* ------------------------------------------------------------------------
 * What the callbacks saw, shared with the main thread.
 * ------------------------------------------------------------------------ */

/* What the callbacks saw beyond hostEvents, counted with hostCount. */
struct TalkEvents {
    int txStarted;
    int txEnded;
    int talkersHeard; /* talker lists received with somebody in them */
    int talkerEnded;  /* the list became empty after somebody talked */
    int rxEnded;
    int stats;
    int notesEnded; /* host notes reported by onGroupTimelineEventEnded */
};

static struct TalkEvents events = {0, 0, 0, 0, 0, 0, 0};

static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("%s: ", hostRole);
    vprintf(format, args);
    printf("\n");
    fflush(stdout);
    va_end(args);
}

static int64_t nowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Milliseconds left until `deadline` (nowMs), 0 when it has passed. */
static int msUntil(int64_t deadline) {
    const int64_t left = deadline - nowMs();
    return left > 0 ? (int)left : 0;
}

/* The aliases of a talker list text, joined with ", " into `out`. */
static void aliasesOf(const char* json, char* out, size_t capacity) {
    static const char key[] = "\"alias\":\"";
    size_t used = 0;
    out[0] = '\0';
    for (const char* at = strstr(json, key); at != NULL; at = strstr(at, key)) {
        at += sizeof(key) - 1;
        if (used != 0 && used + 2 < capacity) {
            out[used++] = ',';
            out[used++] = ' ';
        }
        while (*at != '\0' && *at != '"' && used + 1 < capacity) {
            if (*at == '\\' && at[1] != '\0') {
                ++at;
            }
            out[used++] = *at++;
        }
        out[used] = '\0';
    }
}

/* ------------------------------------------------------------------------
 * Host callbacks (notification thread)
 * ------------------------------------------------------------------------ */

static void onEngineStarted(const char* json) {
    (void)json;
    say("engine started");
}

static void onEngineStopped(const char* json) {
    (void)json;
    say("engine stopped");
}

static void onGroupCreated(const char* id, const char* extra) {
    (void)extra;
    say("group '%s' created", id);
    hostCount(&hostEvents.created);
}

static void onGroupCreateFailed(const char* id, const char* extra) {
    say("group '%s' NOT created: %s", id, extra);
    hostCount(&hostEvents.failed);
}

static void onGroupJoined(const char* id, const char* extra) {
    (void)extra;
    say("joined group '%s'", id);
    hostCount(&hostEvents.joined);
}

static void onGroupJoinFailed(const char* id, const char* extra) {
    say("join of group '%s' FAILED: %s", id, extra);
    hostCount(&hostEvents.failed);
}

static void onGroupConnected(const char* id, const char* extra) {
    say("group '%s' connected %s", id, extra);
    hostCount(&hostEvents.connected);
}

static void onGroupLeft(const char* id, const char* extra) {
    (void)extra;
    say("left group '%s'", id);
}

static void onGroupRxStarted(const char* id, const char* extra) {
    (void)extra;
    say("reception started on '%s'", id);
}

static void onGroupRxEnded(const char* id, const char* extra) {
    (void)extra;
    say("reception ended on '%s'", id);
    hostCount(&events.rxEnded);
}

/* Whether the last talker list had somebody in it (notification thread). */
static int somebodyTalks = 0;

static void onGroupRxSpeakersChanged(const char* id, const char* json, const char* extra) {
    (void)extra;
    if (json[0] == '\0') {
        say("talker ended on '%s': nobody talks", id);
        if (somebodyTalks) {
            somebodyTalks = 0;
            hostCount(&events.talkerEnded);
        }
        return;
    }
    char aliases[256];
    aliasesOf(json, aliases, sizeof(aliases));
    say("talker %s on '%s': alias '%s' %s", somebodyTalks ? "updated" : "started", id, aliases, json);
    somebodyTalks = 1;
    hostCount(&events.talkersHeard);
}

static void onGroupTxStarted(const char* id, const char* extra) {
    say("transmission started on '%s' %s", id, extra);
    hostCount(&events.txStarted);
}

static void onGroupTxEnded(const char* id, const char* extra) {
    say("transmission ended on '%s' %s", id, extra);
    hostCount(&events.txEnded);
}

static void onGroupTxFailed(const char* id, const char* extra) {
    say("transmission FAILED on '%s' %s", id, extra);
    hostCount(&hostEvents.failed);
}

static void onGroupStatsReport(const char* id, const char* json, const char* extra) {
    (void)extra;
    say("stats of '%s': %s", id, json);
    hostCount(&events.stats);
}

static void onGroupHealthReport(const char* id, const char* json, const char* extra) {
    (void)extra;
    say("health of '%s': %s", id, json);
}

/* When the listener began to add its notes (nowMs), 0 before; notes reported
 * stored and failed so far. */
static atomic_llong notesAddedAtMs = 0;
static atomic_int notesStored = 0;
static atomic_int notesFailed = 0;

/* A timeline event stored (or not): a host note's end is printed with the
 * time since the notes were added and counted; a talk spurt's in one line.
 * The text of a note's end carries the note, so it is not printed. */
static void onGroupTimelineEventEnded(const char* id, const char* json, const char* extra) {
    (void)extra;
    const int failed = strstr(json, "\"failed\":true") != NULL;
    char reason[256] = "";
    const char* message = failed ? strstr(json, "\"errorMessage\":\"") : NULL;
    if (message != NULL) {
        message += strlen("\"errorMessage\":\"");
        size_t length = 0;
        while (message[length] != '\0' && message[length] != '"' && length + 1 < sizeof(reason)) {
            ++length;
        }
        memcpy(reason, message, length);
        reason[length] = '\0';
    }
    if (strstr(json, "\"type\":3") == NULL) {
        say("timeline event of '%s' %s%s", id, failed ? "FAILED: " : "stored", reason);
        return;
    }
    const long long added = atomic_load(&notesAddedAtMs);
    say("note %d %s%s, %lld ms after the notes were added", events.notesEnded + 1, failed ? "FAILED: " : "stored",
        reason, added != 0 ? (long long)(nowMs() - added) : -1LL);
    atomic_fetch_add(failed ? &notesFailed : &notesStored, 1);
    hostCount(&events.notesEnded);
}

/* ------------------------------------------------------------------------
 * The listener's speaker: a host audio device whose mix it pulls
 * ------------------------------------------------------------------------ */

static atomic_int speakerInstance = 0;
static atomic_int speakerRunning = 0;
static atomic_int recorderStop = 0;

/* Engine threads: create (1), destroy (2), start (3), stop (4). */
static int32_t speakerControl(uint16_t deviceId, uint16_t instanceId, int32_t operation, int64_t reserved) {
    (void)deviceId;
    (void)reserved;
    switch (operation) {
    case 1:
        atomic_store(&speakerInstance, 1);
        return 1;
    case 3:
        atomic_store(&speakerRunning, 1);
        return 0;
    case 4:
    case 2:
        if (instanceId == atomic_load(&speakerInstance)) {
            atomic_store(&speakerRunning, 0);
        }
        return 0;
    default:
        return 0;
    }
}

struct Recorder {
    FILE* file;
    uint16_t deviceId;
    uint64_t samples;  /* written so far */
    uint64_t nonZero;  /* of them, not silent */
};

static void putLe(unsigned char* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = (unsigned char)(value >> (8 * i));
    }
}

/* The 44-byte header of a 16-bit PCM WAVE file of `dataBytes`. */
static int writeWaveHeader(FILE* file, uint32_t dataBytes) {
    unsigned char header[44];
    memcpy(header, "RIFF", 4);
    putLe(header + 4, 36 + dataBytes, 4);
    memcpy(header + 8, "WAVEfmt ", 8);
    putLe(header + 16, 16, 4);
    putLe(header + 20, 1, 2);
    putLe(header + 22, CHANNELS, 2);
    putLe(header + 24, SAMPLE_RATE, 4);
    putLe(header + 28, SAMPLE_RATE * CHANNELS * 2, 4);
    putLe(header + 32, CHANNELS * 2, 2);
    putLe(header + 34, 16, 2);
    memcpy(header + 36, "data", 4);
    putLe(header + 40, dataBytes, 4);
    return fseek(file, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof(header), file) == sizeof(header);
}

/* Pulls one block every 20 ms while the speaker runs, at real-time pace. */
static void* recorderMain(void* argument) {
    struct Recorder* recorder = argument;
    int16_t block[BLOCK_SAMPLES];
    unsigned char bytes[BLOCK_SAMPLES * 2];
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!atomic_load(&recorderStop)) {
        if (atomic_load(&speakerRunning)) {
            const int32_t got = ondrixAudioDeviceReadBuffer(recorder->deviceId, (uint16_t)atomic_load(&speakerInstance),
                                                            block, BLOCK_SAMPLES);
            for (int32_t i = 0; i < got; ++i) {
                putLe(bytes + 2 * i, (uint16_t)block[i], 2);
                recorder->nonZero += block[i] != 0;
            }
            if (got > 0 && fwrite(bytes, 2, (size_t)got, recorder->file) == (size_t)got) {
                recorder->samples += (uint64_t)got;
            }
        }
        next.tv_nsec += BLOCK_MS * 1000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec += 1;
            next.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    return NULL;
}

/* ------------------------------------------------------------------------
 * The engine probe (see the head of the file)
 * ------------------------------------------------------------------------ */

static struct {
    pthread_t thread;
    int running; /* main thread only */
    int intervalMs;
    atomic_int stop;
    /* The probe thread's, read by the main thread after the join. */
    long long count;
    int64_t slowestUs;
} probe;

static int64_t nowUs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static void* probeMain(void* argument) {
    (void)argument;
    const struct timespec pause = {probe.intervalMs / 1000, (long)(probe.intervalMs % 1000) * 1000000L};
    while (!atomic_load(&probe.stop)) {
        const int64_t start = nowUs();
        (void)ondrixGetAudioDevices();
        const int64_t took = nowUs() - start;
        ++probe.count;
        if (took > probe.slowestUs) {
            probe.slowestUs = took;
            /* One call, so the line does not interleave with the callbacks'. */
            printf("%s: engine answered in %.1f ms, the slowest so far\n", hostRole, (double)took / 1000.0);
            fflush(stdout);
        }
        nanosleep(&pause, NULL);
    }
    return NULL;
}

/* Starts the probe every `intervalMs` (none for 0). */
static void startProbe(int intervalMs) {
    probe.intervalMs = intervalMs;
    if (intervalMs > 0 && pthread_create(&probe.thread, NULL, probeMain, NULL) == 0) {
        probe.running = 1;
    }
}

/* Ends the probe, before the engine shuts down, and prints its count. */
static void stopProbe(void) {
    if (probe.running) {
        atomic_store(&probe.stop, 1);
        pthread_join(probe.thread, NULL);
        probe.running = 0;
        say("engine probes: %lld, slowest %.1f ms", probe.count, (double)probe.slowestUs / 1000.0);
    }
}

/* ------------------------------------------------------------------------
 * Configuration texts
 * ------------------------------------------------------------------------ */

struct Options {
    struct HostTransport transport;
    const char* mode;
    const char* data;
    const char* cert;
    const char* key;
    const char* alias;
    const char* file;
    const char* record;
    const char* ready;
    const char* waitFor;
    int rxPort;
    int txPort;
    int codec;
    int blockCount;
    int seconds;
    int probeMs;
    int timeline;
    int notes;
    int noteBytes;
    int notesAfterMs;
};

static int usage(const char* program) {
    fprintf(stderr,
            "usage: %s talk|listen --data FOLDER --rx-port PORT --tx-port PORT --cert PEM --key KEY\n"
             "          [--codec N] [--block-count N] [--watchdog 0|1] [--probe-ms N] [--timeline 0|1]\n"
             "          " HOST_TRANSPORT_USAGE "\n"
             "          (talk) --alias NAME --file SPEECH.wav [--wait-for FILE]\n"
            "          (listen) --record OUT.wav [--ready FILE] [--seconds N]\n"
            "                   [--notes N [--note-bytes B] [--notes-after-ms D]]\n",
            program);
    return 2;
}

static int parseOptions(int argc, char** argv, struct Options* options) {
    memset(options, 0, sizeof(*options));
    options->codec = 25;
    options->seconds = 30;
    options->noteBytes = 100;
    if (argc < 2) {
        return 0;
    }
    options->mode = argv[1];
    const struct HostOption table[] = {
        HOST_TRANSPORT_OPTIONS(&options->transport),
        {"--data", &options->data, NULL},       {"--cert", &options->cert, NULL},
        {"--key", &options->key, NULL},         {"--alias", &options->alias, NULL},
        {"--file", &options->file, NULL},       {"--record", &options->record, NULL},
        {"--ready", &options->ready, NULL},     {"--rx-port", NULL, &options->rxPort},
        {"--tx-port", NULL, &options->txPort},  {"--codec", NULL, &options->codec},
        {"--seconds", NULL, &options->seconds}, {"--block-count", NULL, &options->blockCount},
        {"--watchdog", NULL, &hostWatchdog},    {"--probe-ms", NULL, &options->probeMs},
        {"--wait-for", &options->waitFor, NULL}, {"--timeline", NULL, &options->timeline},
        {"--notes", NULL, &options->notes},     {"--note-bytes", NULL, &options->noteBytes},
        {"--notes-after-ms", NULL, &options->notesAfterMs},
    };
    if (!hostParseOptions(argc, argv, 2, table, sizeof(table) / sizeof(table[0]))) {
        return 0;
    }
    if ((argc % 2) != 0 || options->data == NULL || options->cert == NULL || options->key == NULL ||
        options->rxPort <= 0 || options->rxPort > 65535 || options->txPort <= 0 || options->txPort > 65535 ||
        options->seconds <= 0 || options->blockCount < 0 || options->blockCount > 65535 ||
        (hostWatchdog != 0 && hostWatchdog != 1) || options->probeMs < 0 ||
        (options->timeline != 0 && options->timeline != 1) || options->notes < 0 || options->noteBytes <= 0 ||
        options->notesAfterMs < 0) {
        return 0;
    }
    if (options->notes > 0) {
        options->timeline = 1;
    }
    if (strcmp(options->mode, "talk") == 0) {
        return options->alias != NULL && options->file != NULL;
    }
    return strcmp(options->mode, "listen") == 0 && options->record != NULL;
}

static const EventCallbackTable* callbackTable(void) {
    static EventCallbackTable table;
    memset(&table, 0, sizeof(table));
    table.onEngineStarted = onEngineStarted;
    table.onEngineStopped = onEngineStopped;
    table.onGroupCreated = onGroupCreated;
    table.onGroupCreateFailed = onGroupCreateFailed;
    table.onGroupJoined = onGroupJoined;
    table.onGroupJoinFailed = onGroupJoinFailed;
    table.onGroupConnected = onGroupConnected;
    table.onGroupConnectFailed = hostOnGroupConnectFailed;
    table.onGroupLeft = onGroupLeft;
    table.onGroupRxStarted = onGroupRxStarted;
    table.onGroupRxEnded = onGroupRxEnded;
    table.onGroupRxSpeakersChanged = onGroupRxSpeakersChanged;
    table.onGroupTxStarted = onGroupTxStarted;
    table.onGroupTxEnded = onGroupTxEnded;
    table.onGroupTxFailed = onGroupTxFailed;
    table.onGroupStatsReport = onGroupStatsReport;
    table.onGroupHealthReport = onGroupHealthReport;
    table.onGroupTimelineEventEnded = onGroupTimelineEventEnded;
    return &table;
}

/* Initialises and starts the engine: data in the given folder, loopback, no
 * sound card, timelines as --timeline asks, the watchdog as --watchdog asks. */
static int startEngine(const struct Options* options) {
    hostTimelines = options->timeline;
    return hostStartEngine(options->data, options->cert, options->key, "", callbackTable());
}

/* Creates and joins the group; `outputId` is the speaker's device id, -1
 * for none. */
static int joinGroup(const struct Options* options, int outputId) {
    char group[2048], transport[1700];
    if (!hostTransportJson(transport, sizeof(transport), &options->transport)) {
        say("the relay or group key options do not make a group");
        return 0;
    }
    snprintf(group, sizeof(group),
             "{\"type\":1,\"id\":\"" GROUP_ID "\",\"name\":\"Talk demo\","
             "\"rx\":{\"address\":\"127.0.0.1\",\"port\":%d},"
             "\"tx\":{\"address\":\"127.0.0.1\",\"port\":%d},"
             "\"txAudio\":{\"encoder\":%d,\"framingMs\":20,\"blockCount\":%d},"
             "\"audio\":{\"inputId\":-1,\"outputId\":%d},"
             "\"timeline\":{\"enabled\":%s}%s}",
             options->rxPort, options->txPort, options->codec, options->blockCount, outputId,
             options->timeline ? "true" : "false", transport);
    return hostJoinGroup(GROUP_ID, group);
}

/* Asks for the group's statistics and waits for them. */
static void reportStats(void) {
    if (ondrixQueryGroupStats(GROUP_ID) == ONDRIX_OK) {
        hostWaitFor(&events.stats, 1, HOST_EVENT_WAIT_MS);
    }
}

/* Waits until `path` exists, at most `limitMs`; 1 when it does. */
static int waitForFile(const char* path, int64_t limitMs) {
    const int64_t deadline = nowMs() + limitMs;
    const struct timespec pause = {0, 20 * 1000000L};
    FILE* file = NULL;
    while ((file = fopen(path, "r")) == NULL && nowMs() < deadline) {
        nanosleep(&pause, NULL);
    }
    if (file == NULL) {
        return 0;
    }
    fclose(file);
    return 1;
}

static int runTalker(const struct Options* options) {
    if (!startEngine(options) || !joinGroup(options, -1)) {
        hostFinish(GROUP_ID);
        return 1;
    }
    if (options->waitFor != NULL && !waitForFile(options->waitFor, 120000)) {
        say("%s did not appear within 120 s", options->waitFor);
        hostFinish(GROUP_ID);
        return 1;
    }
    char alias[256], uri[1100], file[1200], params[2048];
    snprintf(uri, sizeof(uri), "file://%s", options->file);
    if (!hostJsonString(alias, sizeof(alias), options->alias) || !hostJsonString(file, sizeof(file), uri)) {
        hostFinish(GROUP_ID);
        return 1;
    }
    snprintf(params, sizeof(params), "{\"priority\":1,\"alias\":%s,\"audioUri\":{\"uri\":%s,\"repeatCount\":0}}",
             alias, file);
    say("transmitting %s as '%s'", options->file, options->alias);
    startProbe(options->probeMs);
    int done = ondrixBeginGroupTxAdvanced(GROUP_ID, params) == ONDRIX_OK &&
               hostWaitFor(&events.txStarted, 1, HOST_EVENT_WAIT_MS) && hostWaitFor(&events.txEnded, 1, 120000);
    reportStats();
    stopProbe();
    hostFinish(GROUP_ID);
    return done ? 0 : 1;
}

/* The listener's notes (--notes): --notes-after-ms after the first talker
 * was heard, --notes notes of about --note-bytes bytes each, added at once;
 * false when one was refused. */
static int addNotes(const struct Options* options, int64_t heardAtMs) {
    const size_t bytes = (size_t)options->noteBytes;
    static const char head[] = "{\"note\":\"";
    const size_t fill = bytes > sizeof(head) + 1 ? bytes - sizeof(head) - 1 : 1;
    char* note = malloc(sizeof(head) + fill + 2);
    if (note == NULL) {
        say("no memory for a note of %zu bytes", bytes);
        return 0;
    }
    memcpy(note, head, sizeof(head) - 1);
    memset(note + sizeof(head) - 1, 'n', fill);
    memcpy(note + sizeof(head) - 1 + fill, "\"}", 3);
    if (options->notesAfterMs > 0) {
        const struct timespec pause = {options->notesAfterMs / 1000, (long)(options->notesAfterMs % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    const int64_t start = nowMs();
    atomic_store(&notesAddedAtMs, (long long)start);
    int added = 0;
    for (int i = 0; i < options->notes; ++i) {
        added += ondrixAddGroupTimelineEvent(GROUP_ID, note, NULL, 0) == ONDRIX_OK;
    }
    say("added %d notes of %zu bytes in %lld ms, %lld ms after the first talker was heard (%d refused)", added,
        strlen(note), (long long)(nowMs() - start), (long long)(start - heardAtMs), options->notes - added);
    free(note);
    return added == options->notes;
}

static int runListener(const struct Options* options) {
    if (!startEngine(options)) {
        hostFinish(GROUP_ID);
        return 1;
    }
    const int32_t speaker = ondrixAudioDeviceRegister(
        "{\"samplingRate\":16000,\"channels\":2,\"direction\":2,\"name\":\"talk-host recorder\"}", speakerControl);
    if (speaker < 1) {
        say("the speaker could not be registered: %d", speaker);
        hostFinish(GROUP_ID);
        return 1;
    }
    char part[1100];
    snprintf(part, sizeof(part), "%s.part", options->record);
    struct Recorder recorder = {fopen(part, "w+b"), (uint16_t)speaker, 0, 0};
    if (recorder.file == NULL || !writeWaveHeader(recorder.file, 0)) {
        say("cannot write %s", part);
        hostFinish(GROUP_ID);
        return 1;
    }
    pthread_t recorderThread;
    if (pthread_create(&recorderThread, NULL, recorderMain, &recorder) != 0) {
        say("cannot start the recorder");
        fclose(recorder.file);
        hostFinish(GROUP_ID);
        return 1;
    }
    int heard = 0;
    if (joinGroup(options, speaker)) {
        startProbe(options->probeMs);
        if (options->ready != NULL) {
            FILE* ready = fopen(options->ready, "w");
            if (ready != NULL) {
                fclose(ready);
            }
        }
        say("listening on port %d, recording to %s", options->rxPort, options->record);
        const int64_t deadline = nowMs() + (int64_t)options->seconds * 1000;
        heard = hostWaitFor(&events.talkersHeard, 1, msUntil(deadline));
        const int notesAdded = heard && options->notes > 0 && addNotes(options, nowMs());
        heard = heard && hostWaitFor(&events.talkerEnded, 1, msUntil(deadline)) &&
                hostWaitFor(&events.rxEnded, 1, msUntil(deadline));
        if (notesAdded) {
            hostWaitFor(&events.notesEnded, options->notes, msUntil(deadline));
        }
        if (options->notes > 0) {
            say("notes: %d stored, %d failed of %d", atomic_load(&notesStored), atomic_load(&notesFailed),
                options->notes);
        }
        reportStats();
        stopProbe();
    }
    atomic_store(&recorderStop, 1);
    pthread_join(recorderThread, NULL);
    /* What was heard reaches the file before the engine shuts down: a hang
     * there may end the process. */
    fflush(recorder.file);
    hostFinish(GROUP_ID);

    const uint64_t bytes = recorder.samples * 2;
    const int written = bytes <= 0xffffffd0u && writeWaveHeader(recorder.file, (uint32_t)bytes) &&
                        fflush(recorder.file) == 0;
    if (fclose(recorder.file) != 0 || !written || rename(part, options->record) != 0) {
        say("cannot write %s", options->record);
        return 1;
    }
    say("recorded %.2f s (%.0f%% of the samples not silent) to %s",
        (double)recorder.samples / (SAMPLE_RATE * CHANNELS),
        recorder.samples == 0 ? 0.0 : 100.0 * (double)recorder.nonZero / (double)recorder.samples, options->record);
    return heard ? 0 : 1;
}

int main(int argc, char** argv) {
    struct Options options;
    if (!parseOptions(argc, argv, &options)) {
        return usage(argv[0]);
    }
    hostRole = strcmp(options.mode, "talk") == 0 ? "talker" : "listener";
    return strcmp(options.mode, "talk") == 0 ? runTalker(&options) : runListener(&options);
}
