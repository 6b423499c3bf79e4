/*
 * host_support: what the example hosts share, written against
 * include/ondrix/ondrix.h alone: waiting for the events their callbacks
 * count, JSON strings, starting the engine with a policy for loopback and
 * no sound card, joining one group, and shutting down.
 *
 * Threads: hostCount is called from the library's notification thread (the
 * callbacks), hostWaitFor from the host's main thread; one mutex guards
 * every counter. The other functions are for the main thread.
 */
#ifndef ONDRIX_EXAMPLES_HOST_SUPPORT_H
#define ONDRIX_EXAMPLES_HOST_SUPPORT_H

#include <ondrix/ondrix.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name the host prints before its messages ("talker", "listener"). */
extern const char* hostRole;
/* Set before hostStartEngine: 1 leaves the policy's watchdog at its default
 * (on: a hang of the engine's main thread aborts the process), 0 (the
 * default) turns it off. */
extern int hostWatchdog;
/* Set before hostStartEngine: 1 leaves the policy's timelines at their
 * default (on: a group that asks for a timeline keeps one), 0 (the default)
 * turns them off. */
extern int hostTimelines;
/* Event counters shared by the example hosts; each callback counts one. */
struct HostGroupEvents {
    int created;
    int joined;
    int connected;
    int failed; /* a create, join, connect or transmission failure */
};
extern struct HostGroupEvents hostEvents;

/* Adds one to the counter `field` (notification thread) and wakes the
 * waiting main thread. */
void hostCount(int* field);
/* Waits until the counter reaches `target` (or a failure is counted) for at
 * most `timeoutMs`; true when it did. */
int hostWaitFor(const int* field, int target, int timeoutMs);
/* The limit of a wait for an event the engine owes the host. A failure ends
 * the wait at once, so the limit only ends a host whose engine hangs, and it
 * is long enough for a busy machine. */
#define HOST_EVENT_WAIT_MS 60000

/* `text` as a JSON string (quotes included) into `out`; false when it does
 * not fit. */
int hostJsonString(char* out, size_t capacity, const char* text);

/* Initialises and starts the engine with `callbacks` and a policy for the
 * examples: data in `data`, the identity certificate and key from the
 * files named, loopback, audio on without a sound card (`audioExtra`, when
 * not empty, adds members to the policy's "audio", starting with a comma),
 * no timelines unless hostTimelines asks for them, no watchdog unless
 * hostWatchdog asks for it, media by UDP beside a relay link when the
 * relay offers it. DATA is created when missing. Engine log lines go to
 * DATA/engine.log as they come, line by line (so the log can be followed
 * while the host runs, and a host ended by a signal keeps every line), fatal
 * ones to standard error too. False (with a message) on failure. */
int hostStartEngine(const char* data, const char* cert, const char* key, const char* audioExtra,
                    const EventCallbackTable* callbacks);
/* The onGroupConnectFailed callback of the example hosts (notification
 * thread): the event carries no reason, so it prints where the engine log
 * is, and counts a failure, which ends every wait at once. */
void hostOnGroupConnectFailed(const char* id, const char* extra);
/* Creates the group of `groupJson` and joins `groupId`, waiting for each
 * step's event; false (with a message) on failure. */
int hostJoinGroup(const char* groupId, const char* groupJson);
/* Leaves `groupId`, shuts the engine down and closes the engine log. */
void hostFinish(const char* groupId);

/* How a host's group travels: directly on UDP (relayPort 0), or through
 * the relay server at 127.0.0.1:relayPort over TLS (relayProtocol NULL or
 * "tls"), over TLS with a WebSocket upgrade to relayPath ("wss"; NULL: the
 * link's default "/") or over QUIC ("quic"), verified against the CA
 * certificate file relayCa, the engine's identity certificate signing in.
 * The relay decides whether the media then go by UDP beside the TLS link
 * (the engine takes the relay's offer). groupKey, when set, is the group's
 * media key (hex), which seals the media end to end. */
struct HostTransport {
    const char* relayCa;
    const char* relayProtocol;
    const char* relayPath;
    const char* groupKey;
    int relayPort;
};
/* The entries of a host's option table for `transport`. */
#define HOST_TRANSPORT_OPTIONS(transport)                                          \
    {"--relay-port", NULL, &(transport)->relayPort}, {"--relay-ca", &(transport)->relayCa, NULL}, \
    {"--relay-protocol", &(transport)->relayProtocol, NULL},                       \
    {"--relay-path", &(transport)->relayPath, NULL},                               \
    {"--group-key", &(transport)->groupKey, NULL}
#define HOST_TRANSPORT_USAGE \
    "[--relay-port PORT --relay-ca CA.pem [--relay-protocol tls|wss|quic] [--relay-path PATH]] [--group-key HEX]"
/* The group definition's members for `transport` (each after a comma, so
 * the text goes after a member of the definition), into `out`; false when
 * they do not fit, a relay port comes without a CA file, the relay
 * protocol is none of "tls", "wss" and "quic", or a path comes with another
 * protocol than "wss". */
int hostTransportJson(char* out, size_t capacity, const struct HostTransport* transport);

/* One "--name VALUE" option of a host's command line: its value goes to
 * `text` as it stands, or to `number` as a whole number (one of the two is
 * set). */
struct HostOption {
    const char* name;
    const char** text;
    int* number;
};
/* Reads the "--name VALUE" pairs of argv[first] onwards into the targets of
 * `options`; false on a name not in the table or a name without a value. */
int hostParseOptions(int argc, char** argv, int first, const struct HostOption* options, size_t count);

#ifdef __cplusplus
}
#endif

#endif
