/*
 * voice-probe: a host of libondrix.so, written against include/ondrix/ondrix.h
 * alone, that measures the voice path on one talk group over unicast UDP.
 * Its audio devices are the host's own, run at real-time pace by this
 * program, so every sample's moment is known on CLOCK_MONOTONIC, the clock
 * the measuring scripts (python3's time.monotonic) read too.
 *
 *   voice-probe talk   OPTIONS --out PREFIX [--spurts K] [--seconds N] [--click-ms P]
 *       joins the group with a host microphone and makes K transmissions
 *       (default 5) of N seconds each (default 3), a moment apart. During
 *       each it feeds the microphone 10 ms blocks at real-time pace:
 *       silence with a 1 kHz tone burst (20 ms, 2 ms raised-cosine edges)
 *       every P ms (default 487, so the bursts land at every offset of a
 *       20 ms packet), the first half a second after the transmission
 *       started. Writes PREFIX.raw (what it fed, one channel, 16-bit at the
 *       internal rate) and PREFIX.log (per block: its first sample and the
 *       time the block was handed to the engine).
 *   voice-probe listen OPTIONS [--out PREFIX] [--seconds N] [--ready FILE]
 *       joins the group with a host speaker and pulls its mix every 20 ms at
 *       real-time pace for N seconds (default 30), or until SIGTERM or
 *       SIGINT. FILE is created once the group is joined. With --out it
 *       writes PREFIX.raw (the first channel of the mix) and PREFIX.log (per
 *       pull: its first sample and the time the pull returned).
 *
 *   OPTIONS: --data FOLDER         the engine's data folder (one per process)
 *            --rx-port PORT        the port this host receives on (127.0.0.1)
 *            --tx-port PORT        the port it transmits to
 *            --cert PEM --key KEY  the engine's identity certificate and key
 *            --codec N             the transmit codec ("encoder"; default 5, PCM)
 *            --rate R --channels C the engine's internal format and the
 *                                  devices' (default 16000 and 2)
 *            --relay-port PORT --relay-ca CA.pem
 *                                  the group travels through the relay at
 *                                  127.0.0.1:PORT instead
 *            --relay-protocol tls|wss|quic, --relay-path PATH
 *                                  how the link reaches it (as talk-host)
 *            --group-key HEX       the group's media key
 *
 * The moment a sample is spoken is taken as the hand-over of its block less
 * the time the rest of the block lasts (a sound card delivers a block when
 * its last sample is in); the moment it is heard is the return of its pull
 * plus its place in the pulled block (a sound card starts playing a block
 * as it gets it).
 *
 * Engine log lines go to FOLDER/engine.log. Exits 0 when the role's job was
 * done, 1 otherwise, 2 for a bad command line.
 *
 * Threads: the callbacks run on the library's notification thread and only
 * count events under one mutex; the main thread paces the device.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_support.h"

#define GROUP_ID "probe"
#define MIC_BLOCK_MS 10
#define PULL_MS 20
#define BURST_HZ 1000.0
#define BURST_MS 20
#define BURST_EDGE_MS 2
#define BURST_AMPLITUDE 16000.0
#define FIRST_BURST_MS 500

/* Transmissions started and ended (notification thread, counted with
 * hostCount). */
static int txStarted = 0;
static int txEnded = 0;
static volatile sig_atomic_t stopRequested = 0;

static int64_t nowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void sleepUntilNs(int64_t deadline) {
    struct timespec at = {(time_t)(deadline / 1000000000LL), (long)(deadline % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR && !stopRequested) {
    }
}

static void onStopSignal(int signal) {
    (void)signal;
    stopRequested = 1;
}

/* ------------------------------------------------------------------------
 * Host callbacks (notification thread)
 * ------------------------------------------------------------------------ */

static void onGroupCreated(const char* id, const char* extra) {
    (void)id;
    (void)extra;
    hostCount(&hostEvents.created);
}

static void onGroupJoined(const char* id, const char* extra) {
    (void)id;
    (void)extra;
    hostCount(&hostEvents.joined);
}

static void onGroupConnected(const char* id, const char* extra) {
    (void)id;
    (void)extra;
    hostCount(&hostEvents.connected);
}

static void onGroupFailed(const char* id, const char* extra) {
    fprintf(stderr, "%s: group '%s' failed: %s\n", hostRole, id, extra);
    hostCount(&hostEvents.failed);
}

static void onGroupTxStarted(const char* id, const char* extra) {
    (void)id;
    (void)extra;
    hostCount(&txStarted);
}

static void onGroupTxEnded(const char* id, const char* extra) {
    (void)id;
    (void)extra;
    hostCount(&txEnded);
}

static const EventCallbackTable* callbackTable(void) {
    static EventCallbackTable table;
    memset(&table, 0, sizeof(table));
    table.onGroupCreated = onGroupCreated;
    table.onGroupCreateFailed = onGroupFailed;
    table.onGroupJoined = onGroupJoined;
    table.onGroupJoinFailed = onGroupFailed;
    table.onGroupConnected = onGroupConnected;
    table.onGroupConnectFailed = hostOnGroupConnectFailed;
    table.onGroupTxStarted = onGroupTxStarted;
    table.onGroupTxEnded = onGroupTxEnded;
    table.onGroupTxFailed = onGroupFailed;
    return &table;
}

/* ------------------------------------------------------------------------
 * The host's devices: one instance each, started and stopped by the engine
 * ------------------------------------------------------------------------ */

static atomic_int deviceRunning = 0;

/* Engine threads: create (1), destroy (2), start (3), stop (4). */
static int32_t deviceControl(uint16_t deviceId, uint16_t instanceId, int32_t operation, int64_t reserved) {
    (void)deviceId;
    (void)instanceId;
    (void)reserved;
    if (operation == 3 || operation == 4 || operation == 2) {
        atomic_store(&deviceRunning, operation == 3);
    }
    return operation == 1 ? 1 : 0;
}

/* ------------------------------------------------------------------------
 * Command line and configuration
 * ------------------------------------------------------------------------ */

struct Options {
    struct HostTransport transport;
    const char* mode;
    const char* data;
    const char* cert;
    const char* key;
    const char* out;
    const char* ready;
    int rxPort;
    int txPort;
    int codec;
    int rate;
    int channels;
    int seconds;
    int spurts;
    int clickMs;
};

static int usage(const char* program) {
    fprintf(stderr,
            "usage: %s talk|listen --data FOLDER --rx-port PORT --tx-port PORT --cert PEM --key KEY\n"
            "          [--codec N] [--rate R] [--channels C] [--seconds N] [--out PREFIX]\n"
            "          " HOST_TRANSPORT_USAGE "\n"
            "          (talk) [--spurts K] [--click-ms P]   (listen) [--ready FILE]\n",
            program);
    return 2;
}

static int parseOptions(int argc, char** argv, struct Options* options) {
    memset(options, 0, sizeof(*options));
    options->codec = 5;
    options->rate = 16000;
    options->channels = 2;
    options->clickMs = 487;
    options->spurts = 5;
    if (argc < 2 || (argc % 2) != 0) {
        return 0;
    }
    options->mode = argv[1];
    options->seconds = strcmp(options->mode, "talk") == 0 ? 3 : 30;
    const struct HostOption table[] = {
        HOST_TRANSPORT_OPTIONS(&options->transport),
        {"--data", &options->data, NULL},         {"--cert", &options->cert, NULL},
        {"--key", &options->key, NULL},           {"--out", &options->out, NULL},
        {"--ready", &options->ready, NULL},       {"--rx-port", NULL, &options->rxPort},
        {"--tx-port", NULL, &options->txPort},    {"--codec", NULL, &options->codec},
        {"--rate", NULL, &options->rate},         {"--channels", NULL, &options->channels},
        {"--seconds", NULL, &options->seconds},   {"--spurts", NULL, &options->spurts},
        {"--click-ms", NULL, &options->clickMs},
    };
    if (!hostParseOptions(argc, argv, 2, table, sizeof(table) / sizeof(table[0]))) {
        return 0;
    }
    const int talk = strcmp(options->mode, "talk") == 0;
    if ((!talk && strcmp(options->mode, "listen") != 0) || options->data == NULL || options->cert == NULL ||
        options->key == NULL || options->rxPort <= 0 || options->rxPort > 65535 || options->txPort <= 0 ||
        options->txPort > 65535 || options->seconds <= 0 || (options->rate != 8000 && options->rate != 16000) ||
        (options->channels != 1 && options->channels != 2) || options->clickMs <= 2 * BURST_MS ||
        options->spurts <= 0) {
        return 0;
    }
    return !talk || options->out != NULL;
}

static int startEngine(const struct Options* options) {
    char audio[128];
    snprintf(audio, sizeof(audio), ",\"internalRate\":%d,\"internalChannels\":%d", options->rate, options->channels);
    return hostStartEngine(options->data, options->cert, options->key, audio, callbackTable());
}

/* Registers a host device at the internal format; its id, below 1 when the
 * engine refused it. */
static int32_t registerDevice(const struct Options* options, int direction) {
    char descriptor[256];
    snprintf(descriptor, sizeof(descriptor),
             "{\"samplingRate\":%d,\"channels\":%d,\"direction\":%d,\"name\":\"voice-probe %s\"}", options->rate,
             options->channels, direction, direction == 1 ? "microphone" : "speaker");
    return ondrixAudioDeviceRegister(descriptor, deviceControl);
}

static int joinGroup(const struct Options* options, int inputId, int outputId) {
    char group[2048], transport[1700];
    if (!hostTransportJson(transport, sizeof(transport), &options->transport)) {
        fprintf(stderr, "%s: the relay or group key options do not make a group\n", hostRole);
        return 0;
    }
    snprintf(group, sizeof(group),
             "{\"type\":1,\"id\":\"" GROUP_ID "\",\"name\":\"Voice probe\","
             "\"rx\":{\"address\":\"127.0.0.1\",\"port\":%d},"
             "\"tx\":{\"address\":\"127.0.0.1\",\"port\":%d},"
             "\"txAudio\":{\"encoder\":%d,\"framingMs\":20},"
             "\"audio\":{\"inputId\":%d,\"outputId\":%d},"
             "\"timeline\":{\"enabled\":false}%s}",
             options->rxPort, options->txPort, options->codec, inputId, outputId, transport);
    return hostJoinGroup(GROUP_ID, group);
}

/* PREFIX + suffix opened for writing; NULL (with a message) when it cannot
 * be. */
static FILE* openOut(const char* prefix, const char* suffix, const char* mode) {
    char name[1100];
    snprintf(name, sizeof(name), "%s%s", prefix, suffix);
    FILE* file = fopen(name, mode);
    if (file == NULL) {
        fprintf(stderr, "%s: cannot write %s\n", hostRole, name);
    }
    return file;
}

/* ------------------------------------------------------------------------
 * Talker: a host microphone fed a burst train at real-time pace
 * ------------------------------------------------------------------------ */

/* The burst train's sample `n` (one channel); bursts start at `first` and
 * every `period` samples. */
static int16_t burstSample(int64_t n, int64_t first, int64_t period, int rate) {
    const int64_t length = (int64_t)rate * BURST_MS / 1000;
    const int64_t edge = (int64_t)rate * BURST_EDGE_MS / 1000;
    if (n < first) {
        return 0;
    }
    const int64_t at = (n - first) % period;
    if (at >= length) {
        return 0;
    }
    const double pi = 3.14159265358979323846;
    const int64_t fromEdge = at < length - at ? at : length - 1 - at;
    const double window = fromEdge >= edge ? 1.0 : 0.5 - 0.5 * cos(pi * (double)fromEdge / (double)edge);
    return (int16_t)lrint(BURST_AMPLITUDE * window * sin(2.0 * pi * BURST_HZ * (double)at / rate));
}

/* One transmission of the burst train: `fed` counts the samples fed so far
 * (across transmissions, as PREFIX.raw and PREFIX.log number them). */
static int transmit(const struct Options* options, int32_t microphone, int spurt, FILE* raw, FILE* log,
                    int64_t* fed) {
    if (ondrixBeginGroupTxAdvanced(GROUP_ID, "{\"priority\":1,\"alias\":\"probe\"}") != ONDRIX_OK ||
        !hostWaitFor(&txStarted, spurt + 1, 10000)) {
        fprintf(stderr, "%s: transmission %d did not start\n", hostRole, spurt + 1);
        return 0;
    }
    const int frames = options->rate * MIC_BLOCK_MS / 1000;
    const int64_t first = (int64_t)options->rate * FIRST_BURST_MS / 1000;
    const int64_t period = (int64_t)options->rate * options->clickMs / 1000;
    const int64_t total = (int64_t)options->rate * options->seconds;
    int16_t block[16000 * 2 * MIC_BLOCK_MS / 1000];
    int16_t mono[16000 * MIC_BLOCK_MS / 1000];
    int64_t next = nowNs();
    int ok = 1;
    for (int64_t n = 0; n < total && !stopRequested; n += frames) {
        for (int i = 0; i < frames; ++i) {
            mono[i] = burstSample(n + i, first, period, options->rate);
            for (int c = 0; c < options->channels; ++c) {
                block[i * options->channels + c] = mono[i];
            }
        }
        /* A block is complete once its last sample has been spoken. */
        next += (int64_t)MIC_BLOCK_MS * 1000000LL;
        sleepUntilNs(next);
        const int32_t written =
            ondrixAudioDeviceWriteBuffer((uint16_t)microphone, 0, block, frames * options->channels);
        const int64_t handed = nowNs();
        if (written != ONDRIX_OK) {
            fprintf(stderr, "%s: the engine refused a block: %d\n", hostRole, written);
            ok = 0;
        }
        fwrite(mono, sizeof(int16_t), (size_t)frames, raw);
        fprintf(log, "%lld %lld\n", (long long)*fed, (long long)handed);
        *fed += frames;
    }
    ondrixEndGroupTx(GROUP_ID);
    return hostWaitFor(&txEnded, spurt + 1, 5000) && ok;
}

static int runTalker(const struct Options* options) {
    FILE* raw = openOut(options->out, ".raw", "wb");
    FILE* log = openOut(options->out, ".log", "w");
    const int32_t microphone = raw != NULL && log != NULL && startEngine(options) ? registerDevice(options, 1) : -1;
    if (microphone < 1 || !joinGroup(options, microphone, -1)) {
        hostFinish(GROUP_ID);
        return 1;
    }
    fprintf(log, "# rate %d channels %d block %d\n", options->rate, options->channels,
            options->rate * MIC_BLOCK_MS / 1000);
    fprintf(log, "# first_sample handed_ns\n");
    int64_t fed = 0;
    int ok = 1;
    for (int spurt = 0; spurt < options->spurts && ok && !stopRequested; ++spurt) {
        ok = transmit(options, microphone, spurt, raw, log, &fed);
        /* A pause that moves the next transmission's blocks against the
         * listener's pulls: 300 ms and 0 to 19 ms more. */
        sleepUntilNs(nowNs() + (300LL + (spurt * 7) % 20) * 1000000LL);
    }
    hostFinish(GROUP_ID);
    ok = fclose(raw) == 0 && ok;
    ok = fclose(log) == 0 && ok;
    return ok ? 0 : 1;
}

/* ------------------------------------------------------------------------
 * Listener: a host speaker pulled at real-time pace
 * ------------------------------------------------------------------------ */

static int runListener(const struct Options* options) {
    FILE* raw = options->out != NULL ? openOut(options->out, ".raw", "wb") : NULL;
    FILE* log = options->out != NULL ? openOut(options->out, ".log", "w") : NULL;
    if (options->out != NULL && (raw == NULL || log == NULL)) {
        return 1;
    }
    const int32_t speaker = startEngine(options) ? registerDevice(options, 2) : -1;
    if (speaker < 1 || !joinGroup(options, -1, speaker)) {
        hostFinish(GROUP_ID);
        return 1;
    }
    if (options->ready != NULL) {
        FILE* ready = fopen(options->ready, "w");
        if (ready != NULL) {
            fclose(ready);
        }
    }
    const int frames = options->rate * PULL_MS / 1000;
    int16_t block[16000 * 2 * PULL_MS / 1000];
    int16_t mono[16000 * PULL_MS / 1000];
    if (log != NULL) {
        fprintf(log, "# rate %d channels %d pull %d\n", options->rate, options->channels, frames);
        fprintf(log, "# first_sample returned_ns samples\n");
    }
    const int64_t end = nowNs() + (int64_t)options->seconds * 1000000000LL;
    int64_t next = nowNs();
    int64_t heard = 0;
    while (!stopRequested && nowNs() < end) {
        next += (int64_t)PULL_MS * 1000000LL;
        if (atomic_load(&deviceRunning)) {
            const int32_t got = ondrixAudioDeviceReadBuffer((uint16_t)speaker, 1, block, frames * options->channels);
            const int64_t returned = nowNs();
            const int gotFrames = got > 0 ? got / options->channels : 0;
            if (raw != NULL && gotFrames > 0) {
                for (int i = 0; i < gotFrames; ++i) {
                    mono[i] = block[i * options->channels];
                }
                fwrite(mono, sizeof(int16_t), (size_t)gotFrames, raw);
                fprintf(log, "%lld %lld %d\n", (long long)heard, (long long)returned, gotFrames);
            }
            heard += gotFrames;
        }
        sleepUntilNs(next);
    }
    hostFinish(GROUP_ID);
    int ok = heard > 0;
    if (raw != NULL) {
        ok = fclose(raw) == 0 && ok;
        ok = fclose(log) == 0 && ok;
    }
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    struct Options options;
    if (!parseOptions(argc, argv, &options)) {
        return usage(argv[0]);
    }
    hostRole = strcmp(options.mode, "talk") == 0 ? "talker" : "listener";
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    return strcmp(options.mode, "talk") == 0 ? runTalker(&options) : runListener(&options);
}
