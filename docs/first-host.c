/*
 * first-host: the host of "Your first host" in docs/host-guide.md, written
 * against <ondrix/ondrix.h> alone. Two copies on one machine form the talk
 * group "first" on 127.0.0.1, its media sealed with the key in group.key.
 *
 *   first-host listen          receives on UDP port 5004 and writes what its
 *                              speaker plays to heard.raw (16-bit signed,
 *                              16 kHz, mono) until a talker has come and gone
 *   first-host send FILE.wav   receives on UDP port 5006 and transmits
 *                              FILE.wav once to port 5004
 *
 * Both run in the current folder, which holds the engine's identity
 * (cert.pem, key.pem) and group.key; each makes its data folder there
 * (listen-data/ or send-data/), with the engine log in engine.log.
 * Exit status: 0 done, 1 failed, 2 bad command line.
 *
 * Threads: the callbacks run on the library's notification thread; they
 * print and count what happened and wake the main thread, which waits for
 * the events it needs. The speaker's control function runs on engine
 * threads; the listener's playout thread pulls the speaker's mix.
 */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <limits.h>
#include <ondrix/ondrix.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define GROUP "first"
#define LISTEN_PORT 5004
#define SEND_PORT 5006
#define RATE 16000 /* the speaker's format: 16 kHz mono */
#define BLOCK 320  /* samples in 20 ms */

static const char* role = "";

/* ---- What the callbacks saw, counted for the main thread ---- */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static struct {
    int created, connected, txStarted, txEnded, talkerHeard, talkerGone, rxEnded, report;
    int failed; /* any failure ends every wait */
} seen;

static void count(int* counter) {
    pthread_mutex_lock(&lock);
    ++*counter;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Waits until *counter is above 0, a failure was seen or `seconds` passed. */
static int waitFor(const int* counter, int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&lock);
    while (*counter == 0 && seen.failed == 0 && pthread_cond_timedwait(&changed, &lock, &deadline) != ETIMEDOUT) {
    }
    const int reached = *counter > 0;
    pthread_mutex_unlock(&lock);
    return reached;
}

static void say(const char* what, const char* id, const char* detail) {
    printf("%s: %s '%s' %s\n", role, what, id, detail);
    fflush(stdout);
}

/* ---- Callbacks (notification thread) ---- */

static void onGroupCreated(const char* id, const char* extra) {
    say("created", id, extra);
    count(&seen.created);
}
static void onGroupCreateFailed(const char* id, const char* extra) {
    say("NOT created", id, extra);
    count(&seen.failed);
}
static void onGroupJoinFailed(const char* id, const char* extra) {
    say("join FAILED", id, extra);
    count(&seen.failed);
}
static void onGroupConnected(const char* id, const char* extra) {
    say("connected", id, extra);
    count(&seen.connected);
}
static void onGroupConnectFailed(const char* id, const char* extra) {
    say("connect FAILED (the engine log says why)", id, extra);
    count(&seen.failed);
}
static void onGroupTxStarted(const char* id, const char* extra) {
    say("transmitting", id, extra);
    count(&seen.txStarted);
}
/* Status 2: the file was played to its end; -10: it could not be played. */
static void onGroupTxEnded(const char* id, const char* extra) {
    say("transmission ended", id, extra);
    count(strstr(extra, "\"status\":2,") != NULL ? &seen.txEnded : &seen.failed);
}
static void onGroupTxFailed(const char* id, const char* extra) {
    say("transmission FAILED", id, extra);
    count(&seen.failed);
}
static void onGroupRxEnded(const char* id, const char* extra) {
    say("reception ended", id, extra);
    count(&seen.rxEnded);
}

/* json is the talker list, "" once nobody talks. */
static void onGroupRxSpeakersChanged(const char* id, const char* json, const char* extra) {
    (void)extra;
    say(json[0] != '\0' ? "talkers" : "nobody talks", id, json);
    count(json[0] != '\0' ? &seen.talkerHeard : &seen.talkerGone);
}

static void onGroupTimelineReport(const char* id, const char* json, const char* extra) {
    (void)extra;
    say("timeline", id, json);
    count(&seen.report);
}

static FILE* engineLog;

static void onLogLine(int32_t level, const char* tag, const char* line) {
    (void)level;
    (void)tag;
    if (engineLog != NULL) {
        fprintf(engineLog, "%s\n", line);
    }
}

/* ---- The listener's speaker: a host audio device whose mix it pulls ---- */

static atomic_int speakerInstance; /* the instance the engine made, 0 before */
static atomic_int speakerRunning;  /* between start (3) and stop (4) */
static atomic_int playoutEnds;

/* Engine threads: 1 create an instance, 2 destroy it, 3 start, 4 stop. */
static int32_t speakerControl(uint16_t deviceId, uint16_t instanceId, int32_t operation, int64_t reserved) {
    static const char* const names[] = {"", "create", "destroy", "start", "stop"};
    (void)reserved;
    printf("%s: speaker %u/%u %s\n", role, deviceId, instanceId,
           operation >= 1 && operation <= 4 ? names[operation] : "?");
    fflush(stdout);
    if (operation == 1) {
        atomic_store(&speakerInstance, 1);
        return 1; /* the instance id the engine uses from now on */
    }
    if (operation == 3 || operation == 4) {
        atomic_store(&speakerRunning, operation == 3);
    }
    return 0;
}

struct Playout {
    uint16_t deviceId;
    FILE* out;
    long samples; /* written to out */
};

/* Pulls one 20 ms block every 20 ms while the speaker runs, as a sound card
 * would: ondrixAudioDeviceReadBuffer never waits, it mixes what is there. */
static void* playoutMain(void* argument) {
    struct Playout* playout = argument;
    int16_t block[BLOCK];
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!atomic_load(&playoutEnds)) {
        if (atomic_load(&speakerRunning)) {
            const int32_t got =
                ondrixAudioDeviceReadBuffer(playout->deviceId, (uint16_t)atomic_load(&speakerInstance), block, BLOCK);
            if (got > 0) {
                playout->samples += (long)fwrite(block, sizeof(int16_t), (size_t)got, playout->out);
            }
        }
        next.tv_nsec += 20 * 1000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec += 1;
            next.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    return NULL;
}

/* ---- Engine start-up and the group ---- */

static char here[PATH_MAX]; /* the current folder */
static char key[129];       /* the group's key, hex */

/* Reads the group key and starts the engine with its data in ROLE-data/. */
static int startEngine(void) {
    if (getcwd(here, sizeof(here)) == NULL || strpbrk(here, "\"\\") != NULL) {
        fprintf(stderr, "%s: run me in a folder whose path has no '\"' or '\\'\n", role);
        return 0;
    }
    FILE* keyFile = fopen("group.key", "r");
    if (keyFile == NULL || fscanf(keyFile, "%128[0-9a-fA-F]", key) != 1) {
        fprintf(stderr, "%s: group.key must hold the group's key in hex (openssl rand -hex 32 > group.key)\n", role);
        return 0;
    }
    fclose(keyFile);

    char data[PATH_MAX + 16], logName[PATH_MAX + 32], policy[4 * PATH_MAX];
    snprintf(data, sizeof(data), "%s/%s-data", here, role);
    snprintf(logName, sizeof(logName), "%s/engine.log", data);
    mkdir(data, 0700);
    engineLog = fopen(logName, "w");
    if (engineLog != NULL) {
        setvbuf(engineLog, NULL, _IOLBF, 0); /* a line at a time: the log can be followed */
    }
    ondrixSetLoggingOutputOverride(onLogLine);

    static EventCallbackTable table; /* a null slot silences its event */
    table.onGroupCreated = onGroupCreated;
    table.onGroupCreateFailed = onGroupCreateFailed;
    table.onGroupJoinFailed = onGroupJoinFailed;
    table.onGroupConnected = onGroupConnected;
    table.onGroupConnectFailed = onGroupConnectFailed;
    table.onGroupTxStarted = onGroupTxStarted;
    table.onGroupTxEnded = onGroupTxEnded;
    table.onGroupTxFailed = onGroupTxFailed;
    table.onGroupRxSpeakersChanged = onGroupRxSpeakersChanged;
    table.onGroupRxEnded = onGroupRxEnded;
    table.onGroupTimelineReport = onGroupTimelineReport;
    ondrixRegisterEventCallbacks(&table);

    snprintf(policy, sizeof(policy),
             "{\"dataDirectory\": \"%s\","
             " \"security\": {\"certificate\": {\"certificate\": \"@file://%s/cert.pem\","
             " \"key\": \"@file://%s/key.pem\"}},"
             " \"networking\": {\"defaultNic\": \"lo\"},"
             " \"internals\": {\"watchdog\": {\"abortOnHang\": false}}}",
             data, here, here);
    const int32_t initialized = ondrixInitialize(policy, "{}", NULL);
    if (initialized != ONDRIX_OK) {
        fprintf(stderr, "%s: ondrixInitialize: %d (see %s)\n", role, initialized, logName);
        return 0;
    }
    const int32_t started = ondrixStart();
    if (started != ONDRIX_OK) {
        fprintf(stderr, "%s: ondrixStart: %d (see %s)\n", role, started, logName);
        return 0;
    }
    return 1;
}

/* Creates and joins the group, receiving on rxPort and sending to txPort;
 * `media` adds the group's "txAudio" and "audio". */
static int joinGroup(int rxPort, int txPort, const char* media) {
    char group[1024];
    snprintf(group, sizeof(group),
             "{\"type\": 1, \"id\": \"%s\", \"cryptoPassword\": \"%s\","
             " \"rx\": {\"address\": \"127.0.0.1\", \"port\": %d},"
             " \"tx\": {\"address\": \"127.0.0.1\", \"port\": %d}, %s}",
             GROUP, key, rxPort, txPort, media);
    if (ondrixCreateGroup(group) != ONDRIX_OK || !waitFor(&seen.created, 60) || ondrixJoinGroup(GROUP) != ONDRIX_OK ||
        !waitFor(&seen.connected, 60)) {
        fprintf(stderr, "%s: could not join the group\n", role);
        return 0;
    }
    return 1;
}

/* Asks for the group's five newest timeline events, newest first, and waits
 * for the report (without "mostRecentFirst" a query text asks for the oldest
 * first). */
static void showTimeline(void) {
    if (ondrixQueryGroupTimeline(GROUP, "{\"maxCount\": 5, \"mostRecentFirst\": true}") == ONDRIX_OK) {
        waitFor(&seen.report, 60);
    }
}

/* Leaves the group and shuts the engine down (also after a failed start). */
static void finish(void) {
    ondrixLeaveGroup(GROUP);
    ondrixShutdown();
    if (engineLog != NULL) {
        fclose(engineLog);
    }
}

static int runListener(void) {
    if (!startEngine()) {
        finish();
        return 1;
    }
    const int32_t speaker = ondrixAudioDeviceRegister(
        "{\"samplingRate\": 16000, \"channels\": 1, \"direction\": 2, \"name\": \"first-host speaker\"}",
        speakerControl);
    struct Playout playout = {(uint16_t)speaker, fopen("heard.raw", "wb"), 0};
    pthread_t thread;
    if (speaker < 1 || playout.out == NULL || pthread_create(&thread, NULL, playoutMain, &playout) != 0) {
        fprintf(stderr, "%s: no speaker (%d) or no heard.raw\n", role, speaker);
        finish();
        return 1;
    }
    char media[128];
    snprintf(media, sizeof(media), "\"txAudio\": {\"enabled\": false}, \"audio\": {\"outputId\": %d}", speaker);
    int heard = 0;
    if (joinGroup(LISTEN_PORT, SEND_PORT, media)) {
        printf("%s: waiting for a talker on 127.0.0.1:%d\n", role, LISTEN_PORT);
        fflush(stdout);
        heard = waitFor(&seen.talkerHeard, 600) && waitFor(&seen.talkerGone, 60) && waitFor(&seen.rxEnded, 60);
        showTimeline();
    }
    finish();
    atomic_store(&playoutEnds, 1);
    pthread_join(thread, NULL);
    fclose(playout.out);
    printf("%s: %.1f s of audio in heard.raw\n", role, (double)playout.samples / RATE);
    return heard ? 0 : 1;
}

static int runSender(const char* file) {
    char path[PATH_MAX], params[PATH_MAX + 128];
    if (realpath(file, path) == NULL || strpbrk(path, "\"\\") != NULL) {
        fprintf(stderr, "%s: cannot use '%s'\n", role, file);
        return 2;
    }
    if (!startEngine()) {
        finish();
        return 1;
    }
    int sent = 0;
    /* Opus at 16 kbit/s in 20 ms packets; no microphone, no speaker. */
    if (joinGroup(SEND_PORT, LISTEN_PORT,
                  "\"txAudio\": {\"encoder\": 25, \"framingMs\": 20},"
                  " \"audio\": {\"inputId\": -1, \"outputId\": -1}")) {
        snprintf(params, sizeof(params), "{\"alias\": \"first-host\", \"audioUri\": {\"uri\": \"file://%s\"}}", path);
        sent = ondrixBeginGroupTxAdvanced(GROUP, params) == ONDRIX_OK && waitFor(&seen.txStarted, 60) &&
               waitFor(&seen.txEnded, 120);
        showTimeline();
    }
    finish();
    return sent ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "listen") == 0) {
        role = "listen";
        return runListener();
    }
    if (argc == 3 && strcmp(argv[1], "send") == 0) {
        role = "send";
        return runSender(argv[2]);
    }
    fprintf(stderr, "usage: %s listen | send FILE.wav\n", argv[0]);
    return 2;
}
