/* Runs an example host's engine from start to shutdown and turns the engine's asynchronous events
   into blocking waits. Callbacks add to counters under one mutex, and the main thread sleeps on a
   shared condition until a counter reaches its target or a failure is counted. Host settings
   become JSON text that is escaped and size-checked before it goes into the policy or the group
   definition. The calls build on each other: parse the options, start the engine, join the group,
   then finish, which also closes the log opened at the start. */
#define _POSIX_C_SOURCE 200809L

#include "host_support.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

const char* hostRole = "host";
struct HostGroupEvents hostEvents = {0, 0, 0, 0};
int hostWatchdog = 0;
int hostTimelines = 0;

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
/* One condition serves all the counters, so a wake-up does not say which one changed and a waiter
   has to look at its own again. */
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* NULL before the start opens the log and again after hostFinish closes it; onLogLine tests this
   before it writes. */
static FILE* engineLog = NULL;
/* The engine log's file name, for the messages that point to it. */
static char engineLogName[1100] = "engine.log";

/* The counter changes under the same mutex that hostWaitFor holds while it tests, so a count
   cannot slip in between the test and the sleep and leave the waiter asleep. */
void hostCount(int* field) {
    pthread_mutex_lock(&mutex);
    ++*field;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

int hostWaitFor(const int* field, int target, int timeoutMs) {
    /* pthread_cond_timedwait takes an absolute time, by default on the realtime clock, so the
       deadline is worked out once and wake-ups in between do not extend it. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    /* tv_nsec must stay below one second. With 1500 ms added at 10.7 s, the sums are 11 s and
       1200000000 ns, which carry over to 12 s and 200000000 ns. */
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&mutex);
    /* The loop also covers spurious wake-ups. A counter already at its target returns without
       sleeping, even with a timeout of 0. */
    while (*field < target && !hostEvents.failed) {
        if (pthread_cond_timedwait(&changed, &mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    /* The counter itself decides, not the reason the loop ended: a target reached just as time ran
       out, or beside a counted failure, still gives 1. */
    const int reached = *field >= target;
    pthread_mutex_unlock(&mutex);
    return reached;
}

int hostJsonString(char* out, size_t capacity, const char* text) {
    size_t used = 0;
    /* Even an empty text needs three bytes: two quotes and the terminator. */
    if (capacity < 3) {
        return 0;
    }
    out[used++] = '"';
    /* Read as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and get taken for
       control characters below 0x20. */
    for (const unsigned char* at = (const unsigned char*)text; *at != '\0'; ++at) {
        char escaped[8];
        int n;
        if (*at == '"' || *at == '\\') {
            n = snprintf(escaped, sizeof(escaped), "\\%c", *at);
        } else if (*at < 0x20) {
            n = snprintf(escaped, sizeof(escaped), "\\u%04x", *at);
        } else {
            escaped[0] = (char)*at;
            n = 1;
        }
        /* The 2 keeps room for the closing quote and the terminator. The text ab fits a capacity
           of 5 exactly: at the b, 2 + 1 + 2 = 5. On failure `out` is left without a terminator and
           must not be used. */
        if (used + (size_t)n + 2 > capacity) {
            return 0;
        }
        memcpy(out + used, escaped, (size_t)n);
        used += (size_t)n;
    }
    out[used++] = '"';
    out[used] = '\0';
    return 1;
}

/* Creates `path` and the folders above it that are missing (mode 0700, as
 * the engine makes its own); true when it is a folder afterwards. */
static int makeFolders(const char* path) {
    char partial[1024];
    const size_t length = strlen(path);
    /* errno is set on this path too, because the caller prints strerror(errno) for every failure. */
    if (length == 0 || length >= sizeof(partial)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(partial, path, length + 1);
    /* Starts at 1 so that a leading slash is not cut to an empty path, and includes the terminator
       so that the last folder is made as well: /a/b gives /a, then /a/b. */
    for (size_t at = 1; at <= length; ++at) {
        if (partial[at] == '/' || partial[at] == '\0') {
            const char kept = partial[at];
            partial[at] = '\0';
            if (mkdir(partial, 0700) != 0 && errno != EEXIST) {
                return 0;
            }
            partial[at] = kept;
        }
    }
    struct stat status;
    /* EEXIST was accepted above even where a plain file has the name, so only this check shows
       that the path is a folder. */
    if (stat(path, &status) != 0) {
        return 0;
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}

/* Engine log lines (notification thread): all to the log file, fatal ones
 * also to standard error. */
static void onLogLine(int32_t level, const char* tag, const char* message) {
    (void)tag;
    if (engineLog != NULL) {
        fprintf(engineLog, "%s\n", message);
    }
    if (level == 0) {
        fprintf(stderr, "%s: engine: %s\n", hostRole, message);
    }
}

int hostStartEngine(const char* data, const char* cert, const char* key, const char* audioExtra,
                    const EventCallbackTable* callbacks) {
    char dataText[1024], certText[1024], keyText[1024], policy[4096], reference[1100];
    /* The prefix is joined on first and the whole reference escaped afterwards, so quotes or
       backslashes in the file name cannot break the policy's JSON. */
    snprintf(reference, sizeof(reference), "@file://%s", cert);
    if (!hostJsonString(dataText, sizeof(dataText), data) || !hostJsonString(certText, sizeof(certText), reference)) {
        return 0;
    }
    snprintf(reference, sizeof(reference), "@file://%s", key);
    if (!hostJsonString(keyText, sizeof(keyText), reference)) {
        return 0;
    }
    /* The last three insertions are either empty or begin with their own comma, so the object
       stays valid whichever of them are present. */
    snprintf(policy, sizeof(policy),
             "{\"dataDirectory\":%s,"
             "\"security\":{\"certificate\":{\"certificate\":%s,\"key\":%s}},"
             "\"networking\":{\"defaultNic\":\"lo\",\"vpUdpStreaming\":{\"enabled\":true}},"
             "\"audio\":{\"enabled\":true,\"hardwareEnabled\":false%s}%s%s}",
             dataText, certText, keyText, audioExtra, hostTimelines ? "" : ",\"timelines\":{\"enabled\":false}",
             hostWatchdog ? "" : ",\"internals\":{\"watchdog\":{\"enabled\":false}}");
    char identity[256];
    snprintf(identity, sizeof(identity), "{\"userId\":\"example-host-%s\",\"displayName\":\"Example host (%s)\"}",
             hostRole, hostRole);

    char* logName = engineLogName;
    snprintf(engineLogName, sizeof(engineLogName), "%s/engine.log", data);
    /* The engine creates its data folder only during ondrixInitialize; the
     * log is opened before, so that it holds the initialisation's lines. */
    if (!makeFolders(data)) {
        fprintf(stderr, "%s: cannot create the data folder %s: %s\n", hostRole, data, strerror(errno));
        return 0;
    }
    engineLog = fopen(logName, "w");
    if (engineLog == NULL) {
        fprintf(stderr, "%s: cannot write the engine log %s: %s\n", hostRole, logName, strerror(errno));
        return 0;
    }
    /* Line by line: the log is read while the host runs, and a host ended
     * by a signal keeps every line written so far. */
    setvbuf(engineLog, NULL, _IOLBF, 0);
    /* The log output and the callbacks are set before ondrixInitialize, so that lines and events
       from initialisation already reach the host. */
    ondrixWin32LibraryInit();
    ondrixSetLoggingOutputOverride(onLogLine);
    ondrixRegisterEventCallbacks(callbacks);
    const int32_t initialized = ondrixInitialize(policy, identity, NULL);
    if (initialized != ONDRIX_OK) {
        fprintf(stderr, "%s: ondrixInitialize failed: %d (see %s)\n", hostRole, initialized, logName);
        return 0;
    }
    const int32_t started = ondrixStart();
    if (started != ONDRIX_OK) {
        fprintf(stderr, "%s: ondrixStart failed: %d\n", hostRole, started);
        return 0;
    }
    return 1;
}

void hostOnGroupConnectFailed(const char* id, const char* extra) {
    printf("%s: connection of group '%s' FAILED%s%s; the engine log %s says why (a receive port in use, an "
           "interface that is down, ...)\n",
           hostRole, id, extra[0] != '\0' ? ": " : "", extra, engineLogName);
    /* Flushed before the failure is counted, since the count wakes the main thread, which may then
       end the host. */
    fflush(stdout);
    hostCount(&hostEvents.failed);
}

int hostJoinGroup(const char* groupId, const char* groupJson) {
    /* ONDRIX_OK alone is not enough; the created event must be counted too. A refused request
       skips the wait. The targets are 1 and the counters are not reset here, so this suits one
       group per process. */
    if (ondrixCreateGroup(groupJson) != ONDRIX_OK || !hostWaitFor(&hostEvents.created, 1, HOST_EVENT_WAIT_MS)) {
        fprintf(stderr, "%s: the group could not be created\n", hostRole);
        return 0;
    }
    if (ondrixJoinGroup(groupId) != ONDRIX_OK || !hostWaitFor(&hostEvents.joined, 1, HOST_EVENT_WAIT_MS) ||
        !hostWaitFor(&hostEvents.connected, 1, HOST_EVENT_WAIT_MS)) {
        fprintf(stderr, "%s: the group could not be joined\n", hostRole);
        return 0;
    }
    return 1;
}

void hostFinish(const char* groupId) {
    ondrixLeaveGroup(groupId);
    ondrixShutdown();
    ondrixWin32LibraryDeinit();
    /* Closed after the shutdown, so that the engine's last lines still find the file open. The
       NULL keeps a later log line or a second call off the closed file. */
    if (engineLog != NULL) {
        fclose(engineLog);
        engineLog = NULL;
    }
}

int hostTransportJson(char* out, size_t capacity, const struct HostTransport* transport) {
    char relay[1900] = "";
    char key[300] = "";
    /* With port 0 the relay text stays empty. A negative port does enter this branch and is
       rejected below. */
    if (transport->relayPort != 0) {
        char reference[1100], ca[1200], path[300] = "";
        /* The empty text only keeps a NULL away from %s; a missing CA file is refused by the check
           that follows. */
        snprintf(reference, sizeof(reference), "@file://%s", transport->relayCa != NULL ? transport->relayCa : "");
        const char* protocol = transport->relayProtocol != NULL ? transport->relayProtocol : "tls";
        /* The link's numbers: 0 TLS, 1 TLS with a WebSocket upgrade, 2 QUIC. */
        const int number = strcmp(protocol, "tls") == 0 ? 0 : strcmp(protocol, "wss") == 0 ? 1
                           : strcmp(protocol, "quic") == 0 ? 2 : -1;
        if (transport->relayCa == NULL || transport->relayPort < 0 || transport->relayPort > 65535 || number < 0 ||
            !hostJsonString(ca, sizeof(ca), reference)) {
            return 0;
        }
        if (transport->relayPath != NULL) {
            char text[280];
            if (number != 1 || !hostJsonString(text, sizeof(text), transport->relayPath)) {
                return 0;
            }
            snprintf(path, sizeof(path), ",\"path\":%s", text);
        }
        /* snprintf returns the length the full text needs, so a result of sizeof(relay) or more
           means it was cut. Port 4433 with wss and path /x ends in "protocol":1,"path":"/x"}]. */
        if (snprintf(relay, sizeof(relay),
                     ",\"veskapoints\":[{\"host\":{\"address\":\"127.0.0.1\",\"port\":%d},"
                     "\"caCertificates\":[%s],\"verifyPeer\":true,\"protocol\":%d%s}]",
                     transport->relayPort, ca, number, path) >= (int)sizeof(relay)) {
            return 0;
        }
    }
    if (transport->groupKey != NULL) {
        char text[256];
        if (!hostJsonString(text, sizeof(text), transport->groupKey)) {
            return 0;
        }
        snprintf(key, sizeof(key), ",\"cryptoPassword\":%s", text);
    }
    /* With neither relay nor key the result is an empty text, which still counts as success and
       adds nothing to the group definition. */
    return snprintf(out, capacity, "%s%s", relay, key) < (int)capacity;
}

int hostParseOptions(int argc, char** argv, int first, const struct HostOption* options, size_t count) {
    /* Names sit at first, first + 2 and so on, each followed by its value. A repeated name
       overwrites the earlier value, and pairs read before a bad one have already been stored. */
    for (int i = first; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return 0;
        }
        size_t k = 0;
        while (k < count && strcmp(argv[i], options[k].name) != 0) {
            ++k;
        }
        if (k == count) {
            return 0;
        }
        /* A text target points into argv rather than at a copy. atoi gives 0 for a value that is
           not a number, so range checks are left to the caller. */
        if (options[k].text != NULL) {
            *options[k].text = argv[i + 1];
        } else {
            *options[k].number = atoi(argv[i + 1]);
        }
    }
    return 1;
}
