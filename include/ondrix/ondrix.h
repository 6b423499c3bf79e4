/*
 * Ondrix: group voice-and-data communication engine, C interface.
 *
 * Every function of this header is exported by libondrix.so. Strings passed
 * in are copied before the call returns; a null string counts as empty text
 * unless a function says otherwise. Strings handed out follow the ownership
 * rule stated at each function.
 *
 * Every "<Record> JSON text" below (EnginePolicy, Identity, Group, Bridge,
 * AdvancedTxParams, BlobInfo, ...) is described key by key in docs/records.md;
 * docs/host-guide.md shows the lifecycle, the threads, the codec table and
 * minimal group texts.
 */
#ifndef ONDRIX_ONDRIX_H
#define ONDRIX_ONDRIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ONDRIX_API __attribute__((visibility("default")))
#else
#define ONDRIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Result codes and run states
 *
 * Every function below that returns an integer returns one of these codes
 * (or a count or an id where the function says so). No function returns -7.
 * ------------------------------------------------------------------------ */

enum OndrixResult {
    ONDRIX_OK = 0,                    /* success; queued calls: handed to the engine's API queue */
    ONDRIX_GENERAL_FAILURE = -1,      /* see below */
    ONDRIX_NOT_INITIALIZED = -2,      /* ondrixInitialize has not run (or ondrixShutdown has) */
    ONDRIX_ALREADY_INITIALIZED = -3,  /* ondrixInitialize while initialised */
    ONDRIX_REQUEST_FAILED = -4,       /* the request was refused or failed */
    ONDRIX_NOT_STARTED = -5,          /* the engine is not started (or is stopping) */
    ONDRIX_ALREADY_STARTED = -6,      /* ondrixStart while starting or started */
    ONDRIX_CRYPTO_MODULE_FAILED = -8, /* the crypto library could not be set up */
    ONDRIX_ALREADY_REGISTERED = -9    /* a host timer is registered already */
};

/*
 * -1 (ONDRIX_GENERAL_FAILURE): a text that does not parse where a function
 * reads it at once (the policy or identity of ondrixInitialize, the JSON of
 * ondrixVerifySignature, which also gives -1 for a certificate it cannot
 * read, and of ondrixSetFipsCrypto); an invalid argument (a log level above
 * 4, a payload of 0 bytes, the arguments of ondrixValidateConfiguration, an
 * unknown change name of PlatformOnPlatformChangeNotification, a note of
 * ondrixAddGroupTimelineEvent nested deeper than 128 levels); no free
 * buffer for ondrixAudioDeviceWriteBuffer; or a lifecycle function called
 * where it cannot run: while the library is being set up or torn down, on
 * an engine thread (the host timer callback) while another lifecycle call
 * runs, ondrixStart on an engine thread, ondrixShutdown or
 * ondrixWin32LibraryDeinit from a callback or an engine thread.
 */

/*
 * The engine's run state as the lifecycle functions move it. Hosts see it
 * only through the results and the log lines "run state transitioning from
 * <old> to <new>" (names "rsStopped", "rsStarting", "rsStarted",
 * "rsStopping").
 */
enum OndrixRunState {
    ONDRIX_RS_STOPPED = 0,  /* no engine running, also before the first start */
    ONDRIX_RS_STARTING = 1, /* ondrixStart has begun and waits for the engine */
    ONDRIX_RS_STARTED = 2,  /* the engine has started */
    ONDRIX_RS_STOPPING = 3  /* a stop is queued and has not finished */
};

/* ------------------------------------------------------------------------
 * Library set-up and logging
 *
 * These run on the caller's thread and need no engine. The set-up and the
 * tear-down run one at a time with the lifecycle functions (see Engine
 * lifecycle); the tear-down must not overlap any other call into the
 * library.
 * ------------------------------------------------------------------------ */

/*
 * Builds the process globals once: descriptors 0-2 opened on /dev/null where
 * closed, the process logger, the switches read from the environment
 * (ONDRIX_LOG_LEVEL, ONDRIX_LOG_SYSLOG, ONDRIX_LOG_ARGS_CLASSES,
 * ONDRIX_TRACK_TE_OPERATIONS, ONDRIX_LOG_ALL_TRAFFIC,
 * ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS), an empty certificate store and
 * the crypto module. Returns 1 when the globals exist (a second call changes
 * nothing), 0 when the platform set-up failed (a later call tries again).
 *
 * ondrixInitialize does this itself, so an engine host need not call it.
 * Call it first when the library is used before ondrixInitialize (or
 * without it): the certificate store and crypto functions need it, and
 * without it nothing is logged (there is no logger yet), not even the
 * "not initialized in <function>" of a call made too early.
 */
ONDRIX_API int32_t ondrixWin32LibraryInit(void);

/*
 * Tears the globals down: stops a running engine and waits for it, delivers
 * the log lines held for the log callback (see OndrixLogOutputCallback),
 * closes the certificate store, releases the crypto module and deletes the
 * process logger, which writes the lines it still queues. An engine and its
 * executors are not deleted: a host that called ondrixInitialize calls
 * ondrixShutdown first. Returns 1. A later ondrixWin32LibraryInit builds the
 * globals afresh.
 *
 * Called from a callback or on an engine thread (the host timer callback) it
 * is refused as ondrixShutdown is there: it returns -1 with the error line
 * "ondrixWin32LibraryDeinit cannot be called from a callback or an engine
 * thread" and tears nothing down, so the engine runs on and the host's own
 * thread calls ondrixShutdown, then ondrixWin32LibraryDeinit.
 *
 * A host calls it last, after ondrixShutdown, whether or not it called
 * ondrixWin32LibraryInit: the globals (the logger and its thread, the
 * crypto module, the store) are freed only here, so a leak checker finds
 * them (some MB "possibly lost") in a process that ends without it.
 */
ONDRIX_API int32_t ondrixWin32LibraryDeinit(void);

/* Switches the copy of each log line to syslog on (`enable` == 1) or off
 * (any other value). Returns 0; does nothing without a logger. */
ONDRIX_API int32_t ondrixEnableSyslog(int32_t enable);

/*
 * The process logger (a C++ ILogger, see foundation/Logger.h) for a host in
 * the same process, or null before the set-up and after the tear-down. The
 * library owns it.
 */
ONDRIX_API void* ondrixGetLoggerNative(void);

/*
 * Logs `message` under `tag` at `level` (0 fatal, 1 error, 2 warning,
 * 3 information, 4 debug); any other level is logged at fatal level as
 * "*UNSUPPORTED LOG LEVEL <level> FOR MESSAGE '<message>'". Returns 0, or -2
 * before ondrixInitialize (with the warning "not initialized in
 * ondrixLogMsg" once the library is set up, and none while or after it is
 * torn down).
 */
ONDRIX_API int32_t ondrixLogMsg(int32_t level, const char* tag, const char* message);

/* Sets the highest level written (0 to 4). While an engine is initialised,
 * its policy's "logging"/"maxLevel" caps it. Returns 0, or -1 for a level
 * above 4 (taken as unsigned), which changes nothing. */
ONDRIX_API int32_t ondrixSetLogLevel(int32_t level);

/* Text printed right after the tag in every log line; null or empty removes
 * it. Returns 0, also when there is no logger. */
ONDRIX_API int32_t ondrixSetLogTagExtension(const char* extension);

/*
 * Receives every log line in place of the console: the level (0 to 4), the
 * tag and the whole formatted line. Called on the engine's notification
 * thread, in order. While that thread does not exist (before
 * ondrixInitialize has created it, or when it failed before that) lines are
 * kept, at most 8192 (then "N early log lines were dropped (at most 8192
 * are kept)" follows them), and delivered in order when ondrixInitialize
 * creates the thread, or else by ondrixShutdown (whatever its result) or
 * ondrixWin32LibraryDeinit, on the thread that calls it. Every line logged
 * before ondrixShutdown returns reaches the callback by then, also the lines
 * still waiting for the notification thread when ondrixShutdown stops it
 * (delivered on ondrixShutdown's thread after its last callback). At most
 * 16384 lines (8 MiB of text) wait for a callback that falls behind: beyond
 * that the oldest are dropped, and the next line delivered is preceded by
 * the warning "host log callback falls behind: N log lines dropped".
 */
typedef void (*OndrixLogOutputCallback)(int32_t level, const char* tag, const char* message);

/*
 * Installs `callback` as the receiver of every log line; null sends lines to
 * the console again and forgets the callback (lines still waiting for it are
 * dropped). May be called before anything else: a callback set before the
 * library is set up (ondrixWin32LibraryInit, or ondrixInitialize doing it)
 * is kept and receives the lines from the set-up's first one. Returns 0.
 */
ONDRIX_API int32_t ondrixSetLoggingOutputOverride(OndrixLogOutputCallback callback);

/* ------------------------------------------------------------------------
 * Engine lifecycle
 *
 * One engine per process. ondrixInitialize creates it together with two
 * threads of the library: the API queue ("apiCallQ"), which runs every
 * engine request in order, and the notification thread
 * ("apiNotificationQ"), which makes every host callback and every call of
 * the log callback (but for the log lines that have no such thread to wait
 * for, see OndrixLogOutputCallback), one at a time, in the order the events
 * were posted.
 * What waits for it is bounded, so neither a slow host nor a network flood
 * grows the library's memory without end. A talker list, level report or
 * membership count still waiting is replaced by a newer one of the same
 * group (the host sees the latest state); these states and the statistics,
 * health, round-trip and rediscovery reports share a room of 256 events,
 * where the oldest report goes first when it is full, then the oldest
 * state. Received data (raw, blob, RTP, DTMF) and timeline events share a
 * room of 8192 events or 64 MiB: beyond it the oldest are dropped. Talker
 * starts and ends (onGroupRxStarted, onGroupRxEnded) have a room of 8192: a
 * start that finds it full is dropped with the end that follows it, never
 * one without the other. A presence group's node discoveries and departures
 * (onGroupNodeDiscovered, onGroupNodeUndiscovered) have a room of 8192 that
 * pairs them the same way, node by node; a rediscovery of a node whose
 * discovery was dropped is dropped too. A room that drops logs the warning
 * "host falls behind: N ... dropped so far" (at once, then at most every
 * 10 s), and a group's health report counts its dropped data, timeline,
 * talker and node events in "hostNotificationsDropped". Every other event
 * is always delivered; what is delivered comes in the order it was posted.
 * ondrixShutdown deletes all three; a new ondrixInitialize may follow.
 *
 * The four lifecycle functions, ondrixWin32LibraryInit and
 * ondrixWin32LibraryDeinit run one at a time: a call made while another runs
 * on another thread waits for it. A callback on the notification thread may
 * call them too (it waits the same way; ondrixShutdown and
 * ondrixWin32LibraryDeinit there return -1).
 * On an engine thread (the host timer callback) a lifecycle function never
 * waits, since the call in progress may be waiting for that thread: while
 * another runs it returns -1 with the error line "<function> refused:
 * another lifecycle call is in progress". The library is "initialised" from
 * a successful (or -4) ondrixInitialize until ondrixShutdown; "started"
 * from ondrixStart until ondrixStop.
 * ------------------------------------------------------------------------ */

/*
 * Initialises the library (as ondrixWin32LibraryInit) when needed, then
 * creates the two threads and the engine and configures the engine from
 * `enginePolicyJson` (an EnginePolicy JSON text) and `userIdentityJson` (an
 * Identity JSON text), both described in docs/records.md. The engine keeps
 * `initializeArgument` unchanged and never consults it. Null texts are
 * empty; all three are copied. The policy and the identity must each be a
 * JSON object: an empty (or null) text does not parse and gives -1, so a
 * host without an identity passes "{}". The engine needs an identity
 * certificate and key: the policy's "security"/"certificate", else the
 * certificate store's element tagged "-enginedefault"; with neither it
 * rejects the policy (-4, "no default identity certificate and/or key
 * provided"). Only their presence is required: a certificate or key that
 * cannot be used (a file that cannot be read, a key that does not read or
 * whose numbers pass the key bounds, a key that is not the certificate's)
 * still gives 0, with one warning saying why ("the identity certificate and
 * key cannot be used: ...", then "timeline files will be left unsigned:
 * ..."); what would sign with it fails on its own (timeline files are then
 * written unsigned, without a line per event). Waits for the engine's
 * initialisation.
 *
 * When the policy's "networking"/"defaultNic" is empty, the first IPv4
 * interface that is up, is not a loopback interface and (when
 * "requireMulticast" is true) supports multicast is chosen and written into
 * the policy the engine receives; a non-empty "defaultNic" is used
 * unchecked. Log lines kept before this call reach the log callback now, in
 * their order. The policy text is never logged with its secrets. It may
 * shut the process's SQLite down and set it up again (see raw queries at
 * ondrixQueryGroupTimeline): no other thread may use SQLite while it runs.
 *
 * Returns 0; -1 when the policy or the identity does not parse (nothing
 * created); -3 when already initialised; -4 when no interface qualifies
 * (nothing created; each interface is logged) or when the engine rejects
 * the policy: the library then counts as initialised, ondrixStart returns
 * -4 and ondrixShutdown must be called before a new ondrixInitialize; -8
 * when the crypto library is not usable.
 */
ONDRIX_API int32_t ondrixInitialize(const char* enginePolicyJson, const char* userIdentityJson,
                                    const char* initializeArgument);

/*
 * Starts the engine and waits until it has started, then posts
 * onEngineStarted. Returns 0; -2 not initialised; -6 already starting or
 * started; -4 when the engine's initialisation failed. Accepted while a
 * stop is pending: the start then runs after it (onEngineStopped arrives
 * before onEngineStarted). A failure inside the engine's start is only
 * logged. With timelines on, the timelines' signing certificate and key are
 * read here, once for the whole run (not on the engine's threads): a key replaced
 * meanwhile takes effect at the next start, and one that cannot be read
 * gives one warning ("timeline files will be left unsigned: ...").
 * Returns -1 when called on an engine thread (the host timer
 * callback), where it would wait for itself.
 */
ONDRIX_API int32_t ondrixStart(void);

/*
 * Queues the engine's stop and returns at once; the engine deletes every
 * group (for each: onGroupLeft when it is joined, onGroupDisconnected,
 * onGroupDeleted), stops, and onEngineStopped follows. Returns 0; -2 not
 * initialised; -5 already stopped or stopping.
 *
 * Its first step ends the status report: none is made after it, and a
 * report command still running is ended (its own process killed, and its
 * process group). A raw timeline query still running is answered at once
 * ("raw query stopped: the timelines are stopping"); its statement is
 * waited for at most a second. The stop then waits for the timeline saves
 * queued before it, each reported by onGroupTimelineEventEnded once
 * stored. The host's own events (its notes, its groups' transmissions) are
 * all stored, however long their writes take; a database that another
 * process keeps locked costs one busy time-out (3 s) in all, those events
 * then reported failed. The spurts of talkers from outside are waited for
 * at most 3 s, counted from when the engine's own queue has drained (the
 * groups deleted, their saves queued): on a disk that does not keep up,
 * those still waiting then are dropped, each reported by
 * onGroupTimelineEventEnded with "failed": true,
 * the stop taking out at once what their starts had stored (a row in
 * progress, a start's file), and a warning gives their count; saves being
 * written at that moment are finished first, and what was stored stays
 * whole. A query still waiting then is answered with "query not run: the
 * timelines are stopping". Every timeline query is answered once, across a
 * stop and a start alike.
 */
ONDRIX_API int32_t ondrixStop(void);

/*
 * Stops the engine if it runs (as ondrixStop does, waiting for the same
 * saves) and waits for it, refuses further paced requests, then deletes the
 * engine, the API queue and the notification thread: a callback in
 * progress completes, events not yet delivered are dropped (the failures of
 * saves the stop could not wait for among them: the warning line counts
 * them), and no event callback runs afterwards. Whatever the result, every
 * line logged before it returns has been written to the console, or handed
 * to the log callback (on this thread for the lines the notification thread
 * did not deliver): a host whose ondrixInitialize failed calls it to see
 * why. Returns 0; -2 (and no log line) when not initialised; -1 while the
 * library is being set up or torn down, and when called from a callback or
 * an engine thread.
 */
ONDRIX_API int32_t ondrixShutdown(void);

/* ------------------------------------------------------------------------
 * Host notifications
 *
 * The engine reports to the host through one table of 70 callbacks,
 * registered whole. Every callback returns nothing, runs on the thread
 * "apiNotificationQ" (never on the caller's thread, never two at once) in
 * the order the events were raised, and should return quickly: later
 * callbacks wait for it. No context pointer is passed. Texts are
 * NUL-terminated UTF-8 and, like data buffers, valid only during the call;
 * a text is never null (an absent text is ""). `extraJson` is "" or a JSON
 * object naming a detail record, for example {"groupTxDetail": {...}}. The
 * records are described in docs/records.md; docs/host-guide.md lists what
 * each slot carries.
 *
 * A null slot silences its event. The reserved slots are never called.
 *
 * A talker is listed (onGroupRxSpeakersChanged) as soon as the group knows
 * it, and onGroupRxStarted comes with its first audio that can be played.
 * A transmission of this engine begins with transmission-start
 * notifications, so its talker comes listed first (its "rxFlags" with the
 * start flag 64), onGroupRxStarted follows with the first audio (about
 * one packet's framing later). "rxFlags" are those of the talker's last
 * header extension: a transmission with an "alias", "includeNodeId", a
 * "subchannelTag" or a "txId" sends one with its audio, and the list comes
 * again (the start flag gone); one without any of them (a plain
 * ondrixBeginGroupTx on a group without an "alias") does not, and its
 * talker keeps the start flag, in the list and in its received timeline
 * event, until it ends. A talker whose first packet carries audio (and no
 * such notification) brings onGroupRxStarted, then the list. A talker of this engine announces its
 * end: it leaves the list at once and onGroupRxEnded follows once its audio
 * has played. A sender without the engine's header extension announces no
 * end: once it has been quiet for the group's "rtpProfile"
 * "inboundProcessorInactivityMs" (500 ms by default), onGroupRxEnded comes
 * first and the list without it after. A talker the group ignores (its
 * "ignoreSources") is never listed and brings no event.
 *
 * A begin that passes its checks reports onGroupTxUnmuted (onGroupTxMuted
 * for a muted one), then, when the group keeps a timeline, the sent spurt's
 * onGroupTimelineEventStarted, then onGroupTxStarted.
 *
 * onGroupDisconnected carries
 * the GroupConnectionDetail when a joined group's connection goes down (its
 * transport lost, its relay link down, a relay taking over from a failover);
 * when the host leaves the group (after onGroupLeft) and when the group is
 * deleted (ondrixDeleteGroup, ondrixStop) it carries "". The leave's comes
 * only if the group still exists when it is delivered: a group left and
 * then deleted reports it twice, or once when the delete follows the leave
 * at once.
 * ------------------------------------------------------------------------ */

/* A: one JSON text ("" for onEngineStarted and onEngineStopped). */
typedef void (*OndrixJsonCallback)(const char* json);
/* B: a group id (bridge id for bridge events, relay host for relay events)
 * and the extra text (the relay link's connection detail, a
 * VeskapointConnectionDetail, for relay events). */
typedef void (*OndrixIdCallback)(const char* id, const char* extraJson);
/* C: a group id, the event's JSON text and the extra text. */
typedef void (*OndrixIdJsonCallback)(const char* id, const char* json, const char* extraJson);
/* D: a group id and a count. */
typedef void (*OndrixIdCountCallback)(const char* id, uint64_t count, const char* extraJson);
/* E: the relay host, round-trip time in ms, a rating, the connection detail
 * (a VeskapointConnectionDetail). */
typedef void (*OndrixRoundtripCallback)(const char* host, int32_t rtMs, int32_t rating, const char* detailJson);
/* F: a group id and the low 16 bits of the left and right receive volume. */
typedef void (*OndrixVolumeCallback)(const char* id, uint16_t left, uint16_t right, const char* extraJson);
/* G: a group id, the payload's JSON description (BlobInfo or RtpHeader) and
 * a private copy of the payload. */
typedef void (*OndrixIdJsonDataCallback)(const char* id, const char* json, const uint8_t* data, uint64_t size,
                                         const char* extraJson);
/* H: a group id and a private copy of the payload. */
typedef void (*OndrixIdDataCallback)(const char* id, const uint8_t* data, uint64_t size, const char* extraJson);
/* A slot that is never called. */
typedef void (*OndrixReservedCallback)(void);

/* The callback table: exactly these 70 pointers in this order (560 bytes). */
typedef struct EventCallbackTable {
    OndrixJsonCallback onEngineStarted;                     /*  0 */
    OndrixJsonCallback onEngineStopped;                     /*  1 */
    OndrixIdCallback onVpLeafPausingConnectionAttempt;      /*  2 */
    OndrixIdCallback onVpLeafConnecting;                    /*  3 */
    OndrixIdCallback onVpLeafConnected;                     /*  4 */
    OndrixIdCallback onVpLeafDisconnected;                  /*  5 */
    OndrixRoundtripCallback onVpLeafRoundtripReport;        /*  6 */
    OndrixIdCallback onGroupCreated;                        /*  7 */
    OndrixIdCallback onGroupCreateFailed;                   /*  8 */
    OndrixIdCallback onGroupDeleted;                        /*  9 */
    OndrixIdCallback onGroupConnected;                      /* 10 */
    OndrixIdCallback onGroupConnectFailed;                  /* 11 */
    OndrixIdCallback onGroupDisconnected;                   /* 12: extra "" when left or deleted */
    OndrixIdCallback onGroupJoined;                         /* 13 */
    OndrixIdCallback onGroupJoinFailed;                     /* 14 */
    OndrixIdCallback onGroupLeft;                           /* 15 */
    OndrixIdCountCallback onGroupMembershipCountChanged;    /* 16: not raised by this build */
    OndrixIdJsonCallback onGroupNodeDiscovered;             /* 17: json is a PresenceDescriptor */
    OndrixIdJsonCallback onGroupNodeRediscovered;           /* 18 */
    OndrixIdJsonCallback onGroupNodeUndiscovered;           /* 19 */
    OndrixIdCallback onGroupRxStarted;                      /* 20: see Host notifications */
    OndrixIdCallback onGroupRxEnded;                        /* 21 */
    OndrixIdJsonCallback onGroupRxSpeakersChanged;          /* 22: json is GroupTalkers, "" when nobody talks */
    OndrixIdCallback onGroupRxMuted;                        /* 23 */
    OndrixIdCallback onGroupRxUnmuted;                      /* 24 */
    OndrixIdCallback onGroupTxStarted;                      /* 25 */
    OndrixIdCallback onGroupTxEnded;                        /* 26 */
    OndrixIdCallback onGroupTxFailed;                       /* 27 */
    OndrixIdCallback onGroupTxUsurpedByPriority;            /* 28 */
    OndrixIdCallback onGroupMaxTxTimeExceeded;              /* 29 */
    OndrixIdCallback onGroupTxMuted;                        /* 30 */
    OndrixIdCallback onGroupTxUnmuted;                      /* 31 */
    OndrixIdJsonCallback onGroupAssetDiscovered;            /* 32: json is a Group */
    OndrixIdJsonCallback onGroupAssetRediscovered;          /* 33 */
    OndrixIdJsonCallback onGroupAssetUndiscovered;          /* 34 */
    OndrixReservedCallback reserved35;                      /* 35 */
    OndrixReservedCallback reserved36;                      /* 36 */
    OndrixReservedCallback reserved37;                      /* 37 */
    OndrixIdCallback onGroupBlobSent;                       /* 38: extra is {"params": ...} of the send */
    OndrixIdCallback onGroupBlobSendFailed;                 /* 39 */
    OndrixIdJsonDataCallback onGroupBlobReceived;           /* 40 */
    OndrixIdCallback onGroupRtpSent;                        /* 41 */
    OndrixIdCallback onGroupRtpSendFailed;                  /* 42 */
    OndrixIdJsonDataCallback onGroupRtpReceived;            /* 43 */
    OndrixIdCallback onGroupRawSent;                        /* 44 */
    OndrixIdCallback onGroupRawSendFailed;                  /* 45 */
    OndrixIdDataCallback onGroupRawReceived;                /* 46 */
    OndrixIdJsonCallback onGroupTimelineEventStarted;       /* 47: json is a TimelineEvent */
    OndrixIdJsonCallback onGroupTimelineEventUpdated;       /* 48 */
    OndrixIdJsonCallback onGroupTimelineEventEnded;         /* 49 */
    OndrixIdJsonCallback onGroupTimelineReport;             /* 50: json is a TimelineReport */
    OndrixIdCallback onGroupTimelineReportFailed;           /* 51 */
    OndrixIdJsonCallback onGroupTimelineGroomed;            /* 52: json is {"events": [ids]} */
    OndrixIdJsonCallback onGroupHealthReport;               /* 53 */
    OndrixIdCallback onGroupHealthReportFailed;             /* 54 */
    OndrixIdCallback onBridgeCreated;                       /* 55 */
    OndrixIdCallback onBridgeCreateFailed;                  /* 56 */
    OndrixIdCallback onBridgeDeleted;                       /* 57 */
    OndrixIdJsonCallback onGroupStatsReport;                /* 58 */
    OndrixIdCallback onGroupStatsReportFailed;              /* 59 */
    OndrixVolumeCallback onGroupRxVolumeChanged;            /* 60 */
    OndrixIdJsonCallback onGroupRxDtmf;                     /* 61: not raised; RFC 4733 events arrive as
                                                             * onGroupBlobReceived, payload type 6 */
    OndrixJsonCallback onEngineAudioDevicesRefreshed;       /* 62 */
    OndrixIdCallback onGroupReconfigured;                   /* 63 */
    OndrixIdCallback onGroupReconfigurationFailed;          /* 64 */
    OndrixReservedCallback reserved65;                      /* 65 */
    OndrixReservedCallback reserved66;                      /* 66 */
    OndrixReservedCallback reserved67;                      /* 67 */
    OndrixJsonCallback onEngineGroupByGroupPcmPowerLevels;  /* 68 */
    OndrixJsonCallback onEngineAudioDeviceEvent;            /* 69 */
} EventCallbackTable;

/*
 * Copies all 70 pointers of `table` into the library, replacing the earlier
 * table; null clears every slot. Later changes to the host's table have no
 * effect until it is registered again. Works at any time (before
 * ondrixInitialize, from a callback, after ondrixShutdown): each callback
 * made afterwards uses the new table. Returns 0.
 */
ONDRIX_API int32_t ondrixRegisterEventCallbacks(const EventCallbackTable* table);

/*
 * Switches host callbacks on (`enable` != 0) or off (0). They are on after
 * the library set-up. While off, each event that comes due is dropped with
 * the warning "abort notifyConsumer(<callback name>)" and is not replayed
 * later; the switch is read when an event comes due, not when it is raised.
 * Returns 0 at any time.
 */
ONDRIX_API int32_t ondrixEnableNotifications(int32_t enable);

/* ------------------------------------------------------------------------
 * Engine requests
 *
 * Conventions of every function in this section and the two that follow:
 * texts and buffers are copied before the function returns (a null text is
 * ""), so the caller may free them at once; the first failing check decides
 * the result: -2 before ondrixInitialize (with the warning "not initialized
 * in <function>", which needs the library set up, see
 * ondrixWin32LibraryInit, and reaches a log callback as
 * OndrixLogOutputCallback says), -5 where marked "started" and the engine
 * is not started
 * (logged "not started in <function>"), then the function's own checks.
 * "Queued" requests run in order on the API queue: 0 means handed over, and
 * the outcome arrives as a callback. "Paced" requests (creating groups and
 * bridges, joining and leaving groups) may be spaced out by the policy's
 * "internals"/"apiCallPacing"; -4 means the pacer refused the request (its
 * queue is full, or the library is shutting down).
 * ------------------------------------------------------------------------ */

/* Paced, started. Creates the group of the Group JSON text (docs/records.md;
 * minimal examples in docs/host-guide.md); then
 * onGroupCreated or onGroupCreateFailed, whose groupCreationDetail "status"
 * is 1 created, 0 its encoder (or a bridged group's mixing encoder) cannot
 * be started, -1 empty text, -5 not a group, -2 both relay lists given,
 * -3 the id exists, -12 / -13 an input / output hardware id the audio
 * registry lacks, -9 an encoder this build cannot make, -6 a crypto password
 * that is not hex pairs, -8 no speaker for "outputId", -11 an application
 * transport without id, -4 relay servers named whose link cannot be made
 * (its cluster refused: the engine log says why). A microphone that cannot
 * be had is logged and the group made. An id held by a group the engine made
 * for a discovered asset is not "-3": that group is left and deleted
 * (onGroupDisconnected, onGroupDeleted) and the host's takes its place. */
ONDRIX_API int32_t ondrixCreateGroup(const char* groupJson);
/* Paced, started. Creates the bridge of the Bridge JSON text; then
 * onBridgeCreated or onBridgeCreateFailed. */
ONDRIX_API int32_t ondrixCreateBridge(const char* bridgeJson);
/* Paced, started. Joins group `id`; then onGroupJoined or onGroupJoinFailed. */
ONDRIX_API int32_t ondrixJoinGroup(const char* id);
/* Paced, started. Leaves group `id`; then onGroupLeft (when it was joined).
 * No such group: no event, only the warning "leaveGroup/group '<id>' not
 * found". */
ONDRIX_API int32_t ondrixLeaveGroup(const char* id);
/* Queued, started. Deletes group `id`; then onGroupDeleted. No such group:
 * no event, only the warning "deleteGroup/group '<id>' not found". */
ONDRIX_API int32_t ondrixDeleteGroup(const char* id);
/* Queued, started. Deletes bridge `bridgeId`; then onBridgeDeleted. */
ONDRIX_API int32_t ondrixDeleteBridge(const char* bridgeId);
/* Queued, started. Changes the audio devices of group `id` from a Group
 * JSON text ("type" and "id" required); then onGroupReconfigured or
 * onGroupReconfigurationFailed (its groupReconfigurationDetail "status":
 * docs/records.md). Only two things change: the microphone ("audio"
 * "inputId" 0 or more, taken only while the text's "txAudio" "enabled" is
 * true, and refused while the group transmits) and the speaker ("audio"
 * "outputId" 0 or more); -1 keeps the device. A key left out reads as 0,
 * the default device: a text with "outputId" alone also asks for the
 * default microphone (-4 and no change where there is none), so give
 * "inputId" -1 to keep the microphone. Every other key is ignored,
 * though the group reports "reconfigured": "txAudio" "enabled" itself (a
 * listen-only group stays one), "ignoreSources", "audio" "outputMuted",
 * the output levels and gain, hardware ids, addresses. The live controls
 * are ondrixMuteGroupRx / ondrixUnmuteGroupRx and ondrixSetGroupRxVolume
 * for the whole group, and ondrixSetGroupRules for each talker. A text that
 * does not parse fails with status -3 and the warning
 * "reconfigureGroup/group '<id>': cannot deserialize group object (<n>
 * bytes, <fault>)". */
ONDRIX_API int32_t ondrixReconfigureGroup(const char* id, const char* groupJson);
/*
 * Queued, started. Replaces all the talker rules of group `id`, which the
 * group applies to what it plays from then on:
 *   {"rxAudio": [{"alias": "Ann", "muted": true},
 *                {"ssrc": 1536, "leftPerc": 30, "rightPerc": 40, "gainPerc": 50}]}
 * Each element names one talker by "alias" (its first 16 characters), else
 * "nodeId" (braced GUID text), else "ssrc" (not 0), and sets "muted"
 * (default false), "leftPerc" and "rightPerc" (percent of the level on each
 * channel, default 100; a mono speaker takes their mean) and "gainPerc"
 * (percent added to the level, default 0: 100 doubles it, -100 silences).
 * A talker a rule names takes the rule's values instead of the group's
 * volume and gain; the group's receive mute, and its own transmission
 * without "fdx", still mute it. A muted talker is still listed by
 * onGroupRxSpeakersChanged. "{}" or an empty text removes every rule; a
 * text that is not JSON does too, with the warning "setGroupRules on group
 * '<id>': the rules are not JSON (...)". No event follows.
 */
ONDRIX_API int32_t ondrixSetGroupRules(const char* id, const char* rulesJson);
/* Queued, started. Begins a transmission on group `id` with `txPriority`
 * and `txFlags`; then onGroupTxStarted or onGroupTxFailed. The
 * groupTxDetail "status" of a refusal: -1 not an audio group, -2 not
 * joined, -3 not connected, -5 invalid parameters, -6 a talker of higher priority, -7 another talker
 * holds the channel (it has not announced its end and does not rank below
 * this begin; "nonFdxMsHangRemaining" 0) or, without "fdx", the receive
 * hang time of 750 ms after a talker of the same priority (fixed;
 * "nonFdxMsHangRemaining" says what is left), -8 no speech source (no
 * microphone or file, or a listen-only group, "txAudio" "enabled" false,
 * which refuses every speech transmission; its blobs and RTP payloads still
 * go out), -9 no such group, -11 a bridged group not in multistream mode,
 * -13 a re-begin without a transmission. A begin while the group transmits
 * brings no callback: the transmission goes on as it was (the log's warning
 * "already transmitting"). onGroupTxEnded carries 2 for an end by
 * ondrixEndGroupTx, by "maxTxSecs" (after onGroupMaxTxTimeExceeded) or by a
 * talker that took over (after onGroupTxUsurpedByPriority, whose
 * groupTxDetail has status -6 and both priorities: a transmission was cut
 * when one of these two events came before its end, though not always just
 * before), or for an audio file played out; -10 for an audio file that
 * failed to start, -12 when the group became bridged. After ondrixEndGroupTx
 * and "maxTxSecs" its groupTxDetail carries "id" and "status" only
 * ("localPriority" and "txId" 0). With a group timeline, the sent spurt's
 * onGroupTimelineEventEnded comes after onGroupTxEnded, whatever ended the
 * transmission: once its event is stored, or with "failed" when it could
 * not be. A begin that passes its checks reports onGroupTxUnmuted (or
 * onGroupTxMuted), then the sent spurt's onGroupTimelineEventStarted (with
 * a group timeline), then onGroupTxStarted. */
ONDRIX_API int32_t ondrixBeginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags);
/* Queued, started. As ondrixBeginGroupTx with an AdvancedTxParams JSON
 * text; -4 when that text does not parse (nothing queued). */
ONDRIX_API int32_t ondrixBeginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson);
/* Queued, started. Ends the transmission on group `id`; then onGroupTxEnded
 * with {"groupTxDetail": {"id": ..., "status": 2}} ("localPriority" and
 * "txId" 0). */
ONDRIX_API int32_t ondrixEndGroupTx(const char* id);
/* Queued, started. Mute and unmute reception or transmission of group `id`. */
ONDRIX_API int32_t ondrixMuteGroupRx(const char* id);
ONDRIX_API int32_t ondrixUnmuteGroupRx(const char* id);
ONDRIX_API int32_t ondrixMuteGroupTx(const char* id);
ONDRIX_API int32_t ondrixUnmuteGroupTx(const char* id);
/* Queued, started. The receive subchannel tag of group `id` (0, untagged, by
 * default): the group hears only transmissions whose "subchannelTag" equals
 * it (AdvancedTxParams; an untagged one, or one of a group with "noHdrExt",
 * is tag 0) and makes nothing of the others: their talkers are never listed
 * and bring no onGroupRxStarted, no timeline event, no audio and no line
 * (beyond the ONDRIX_LOG_ALL_TRAFFIC traffic log). A talker already heard is
 * heard no more from its next packet on another tag. */
ONDRIX_API int32_t ondrixSetGroupRxTag(const char* id, uint16_t tag);
/* Queued, started. Receive volume of group `id`, left and right, in percent;
 * then onGroupRxVolumeChanged. */
ONDRIX_API int32_t ondrixSetGroupRxVolume(const char* id, int32_t left, int32_t right);
/* Queued, started. Delivers (or stops delivering) the RTP payloads of
 * `payloadId` received on group `id` through onGroupRtpReceived. */
ONDRIX_API int32_t ondrixRegisterGroupRtpHandler(const char* id, uint16_t payloadId);
ONDRIX_API int32_t ondrixUnregisterGroupRtpHandler(const char* id, uint16_t payloadId);
/* Queued, started. Sends the `size` bytes at `data` on group `id` as a blob
 * described by a BlobInfo JSON text, as a raw payload, or as an RTP payload
 * described by an RtpHeader JSON text; then the sent or send-failed
 * callback (none when no group has that id: only the warning
 * "sendGroupBlob/group '<id>' not found", ...Raw, ...Rtp). -1 for a size of
 * 0 or null `data` (nothing queued).
 *
 * On an audio group a blob travels as RTP, so its BlobInfo needs
 * "rtpHeader" with "pt" 0 to 127, normally the group's "blobRtpPayloadType"
 * (66), the type its peers read as blobs: {"payloadType": 7, "rtpHeader":
 * {"pt": 66}}. Without it ("pt" -1), with a "pt" above 127, or with a
 * BlobInfo that is not JSON, the send fails: onGroupBlobSendFailed and the
 * error "failed to send blob on group '<id>' - invalid payload type <pt>"
 * (a text that is not JSON also gives a warning saying why). A presence
 * group needs no "rtpHeader". An RTP payload's "pt" is 0 to 127 alike. A
 * listen-only group sends blobs and RTP payloads as any other. */
ONDRIX_API int32_t ondrixSendGroupBlob(const char* id, const uint8_t* data, size_t size, const char* blobInfoJson);
ONDRIX_API int32_t ondrixSendGroupRaw(const char* id, const uint8_t* data, size_t size, const char* json);
ONDRIX_API int32_t ondrixSendGroupRtp(const char* id, const uint8_t* data, size_t size, const char* rtpHeaderJson);
/* Queued, started. Ask for the health, statistics or timeline report of
 * group `id`; the report arrives by callback. The timeline query is a
 * TimelineQueryParameters JSON text (null, empty or JSON null: the newest 50
 * ended events; a text that is not a JSON object, or gives a key a value of
 * the wrong kind, fails the query with the reason in "errorMessage"); its
 * report, a TimelineReport ("success", "count", "events" or, for a raw "sql"
 * query, "records", "errorMessage" on failure, "execMs"), comes by
 * onGroupTimelineReport, or onGroupTimelineReportFailed when the group is
 * missing or keeps no timeline: exactly one answer per query, whatever
 * becomes of the group, and across ondrixStop and ondrixStart (see
 * ondrixStop); after ondrixShutdown none. A raw "sql" text must be one read-only
 * statement whose functions only shape values (text, numbers, dates, JSON,
 * aggregates and window functions; others, such as fts3_tokenizer and
 * json_patch, are refused: "not authorized"). The query runs on the engine's
 * slow-I/O thread within bounds: a query that runs longer than 5 s, or whose
 * events or records would pass 16 MiB, fails with the reason in
 * "errorMessage". Any stored value up to 16 MiB is read (a host note as
 * well); a longer value read or made fails the query ("string or blob too
 * big"). A raw statement has bounds of its own: at most 8 KiB of text
 * ("statement too long"); randomblob and zeroblob make at most 256 KiB, and
 * replace no result longer than both 256 KiB and its text ("string or blob
 * too big"); instr and replace run in time linear in their texts, while
 * like, glob, and trim, ltrim and rtrim with a set, refuse a pattern or set
 * whose work over a long text would take long, naming the function. A raw
 * statement holds at most 128 MiB of SQLite's memory at once (its values,
 * copies, rows kept for a sort, DISTINCT or a window, and its page cache,
 * each block with what the allocator spends on it) and sorts in memory,
 * writing no temporary files: past that it fails with "raw query needed
 * more memory than its bound of 134217728 bytes"; the report built from its
 * rows adds about four times its 16 MiB at most (a value's text copies, and
 * what the C library keeps of the memory SQLite frees meanwhile), some
 * 200 MB in all. A
 * raw statement runs on a connection and a thread of its own, whether the
 * database is in memory (the default) or in a file (a private temporary
 * database, type 1, refuses raw statements), and is answered at its time
 * limit plus at most 250 ms whatever it calls: one that still runs then
 * (SQLite's own functions and operators over values of megabytes within
 * one step, where SQLite reads no clock) is interrupted, fails as ran too
 * long, and ends at its next request for memory, which is refused; until it
 * has, a further raw query fails with "a raw query that ran past its limit
 * is still ending". Other groups' queries never wait for it beyond its
 * answer, and ondrixStop and ondrixShutdown answer a running raw statement
 * at once ("raw query stopped") and wait at most a second for it (or for
 * one still ending past its limit), once per stop; one still running then
 * keeps a read of the database, so the database closes without its
 * clean-stop mark ("failed to write shutdown_ok", an error line) and the
 * next start rebuilds the timeline table from the event files. The bounds hold in the
 * process's one SQLite (the system's libsqlite3, which the host may use
 * too) through an allocator layer that passes the host's own SQLite work
 * through: the library puts it in place when it is loaded, and
 * ondrixInitialize does so for a host that set SQLite up before loading
 * the library (Python's sqlite3 module does on import) by shutting SQLite
 * down and setting it up again, which it does only while SQLite holds no
 * memory at all. Where that cannot be done, every raw statement fails with
 * "raw queries cannot be bounded: " and the reason, which ondrixInitialize
 * also logs as a warning: the host set SQLite up before loading the
 * library and has a database open at ondrixInitialize; the host switched
 * SQLite's memory statistics off (SQLITE_CONFIG_MEMSTATUS) and set SQLite
 * up before loading the library; or the host gave SQLite an allocator of
 * its own (SQLITE_CONFIG_MALLOC) after loading the library. The host's
 * databases are never touched. */
ONDRIX_API int32_t ondrixQueryGroupHealth(const char* id);
ONDRIX_API int32_t ondrixQueryGroupStats(const char* id);
ONDRIX_API int32_t ondrixQueryGroupTimeline(const char* id, const char* queryJson);
/* Queued, started. Add, update or delete an event of the timeline of group
 * `id`; `data` (copied when not null and `size` is not 0) is the event's
 * content. Add records a host note (`eventJson` as its attachment, `data`
 * as its bytes): it is queued, read and written on the engine's slow-I/O
 * thread with the saves waiting there (their files flushed to disk up to
 * 16 at once, their rows committed together; a batch takes the notes
 * waiting, up to 64, and no more of the group's recorded transmissions than
 * the disk wrote in about a second in the last such batch), ahead of
 * talkers' spurts, and reported by
 * onGroupTimelineEventEnded once stored; nothing when the group keeps no
 * timeline. A stop stores every note added before it. A note nests
 * arrays and objects at most 128 levels deep: Add returns -1 for a deeper
 * one, with the error line "ondrixAddGroupTimelineEvent(<id>): the note
 * nests arrays and objects deeper than 128 levels - refused", and queues
 * nothing. A note within it
 * comes back as it was added wherever the engine gives it out, at every
 * start too: its event JSON nests it one level deeper, a timeline report
 * three. A note text that does not parse otherwise is left out, with a
 * warning, and the event is stored without it. Update and delete are not
 * supported: they only log an error line.
 *
 * Every timeline event (talk spurts too) is reported by
 * onGroupTimelineEventEnded once it is stored: its file written and its row
 * in the timeline database, where queries find it. The database holds at
 * most the policy's "timelines" "maxMemMb" x 1,000,000 bytes in memory (the
 * default database "type" 0, and 1), or "maxDiskMb" x 1,000,000 in a file
 * (type 2). An event that finds it full first makes room: the oldest ended
 * events go, files and rows, reported by onGroupTimelineGroomed. SQLite
 * keeps a database in memory (type 0) in one block, which grows with it up
 * to that bound, is not given back while the engine runs, and can never
 * reach 2 GiB (2,147,483,392 bytes): a "maxMemMb" above 2147 is held to 2147
 * for it, with a warning (the audio of events in progress keeps the whole
 * "maxMemMb"). A database that another connection keeps locked costs no
 * event while the lock is shorter than two busy time-outs (6 s), and one
 * event per busy time-out (3 s) after that: a batch that meets the lock
 * waits for it, warns once a busy time-out has passed and waits again; at
 * each later time-out it gives up its oldest event alone (reported failed,
 * leaving no file and no row) and waits again, so the rest are stored once
 * the lock goes (400 notes under a lock of 6 s lost none, of 20 s 5, of
 * 60 s 18, in a Release build). A database file whose disk holds only some
 * of the events saved together stores those that fit, oldest first; the
 * newest give way, reported failed with "the disk of the timeline database
 * is full: ...", and events are stored again once the disk has room. An
 * event whose file the disk of its timeline folder has no room for is
 * reported failed with "the disk of the timeline folder is full: ..." (the
 * database's disk too when the database file lies there); both texts end
 * with the bytes free on that disk. The row of an event reported failed,
 * or reported groomed, that a full disk keeps from being deleted (the
 * delete needs room for SQLite's journal) stays until the disk has room (a
 * failed event's in progress, which queries with "onlyCommitted" skip; a
 * groomed event's as it was, without its file): it goes with the next row
 * stored or grooming run, or before the next query, at the latest at the
 * next start. An
 * event that could not be stored (larger than the whole bound, its file or
 * row not written, one given up on so, its save dropped by a stop, or a
 * talker's spurt
 * that found the backlog of saves full or the recording budget spent while
 * other saves' audio waited) is reported by
 * onGroupTimelineEventEnded with "failed": true and an "errorMessage"
 * saying why: nothing of it is kept, no file and no row. */
ONDRIX_API int32_t ondrixAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* data,
                                               size_t size);
ONDRIX_API int32_t ondrixUpdateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* data,
                                                  size_t size);
ONDRIX_API int32_t ondrixDeleteGroupTimelineEvent(const char* id, const char* eventId);
/* Queued, started. Replaces this node's PresenceDescriptor on presence group
 * `id`; `forceBeacon` == 1 sends it at once. */
ONDRIX_API int32_t ondrixUpdatePresenceDescriptor(const char* id, const char* presenceDescriptorJson,
                                                  int32_t forceBeacon);
/* Queued, started. Include group `id` in (or remove it from)
 * onEngineGroupByGroupPcmPowerLevels, which reports every 100 ms, while any
 * group is tracked, [{"id", "in", "out"}, ...]: the mean square of the last
 * 500 samples the group's talkers sent ("in", decoded, before mixing) and of
 * the last 500 samples it transmitted ("out"); 0 before any. */
ONDRIX_API int32_t ondrixBeginGroupPcmPowerTracking(const char* id);
ONDRIX_API int32_t ondrixEndGroupPcmPowerTracking(const char* id);
/* Queued, started. Begin records the default microphone (FileRecordingRequest
 * JSON text: "id", "fileName", "maxMs" at most 60000, default 60000) and end
 * stops the recording `recordingId`, writing an unsigned 16-bit PCM WAVE
 * file at the engine's internal format that holds the last "maxMs"
 * milliseconds captured. A "fileName" of exactly "null" writes nothing.
 * While it runs, a microphone that tracks power reports {"power": level}
 * through onEngineAudioDeviceEvent. Refusals (no microphone, an empty file
 * name, more than 60000 ms) are error lines in the log; 0 is returned once
 * the request is queued. */
ONDRIX_API int32_t ondrixBeginFileRecording(const char* fileRecordingRequestJson);
ONDRIX_API int32_t ondrixEndFileRecording(const char* recordingId);
/* Queued, started. Lists the machine's audio devices again (nothing on a
 * machine without a sound card), keeping every device's id and marking the
 * host's own devices absent until registered again; then
 * onEngineAudioDevicesRefreshed with the device list (see
 * ondrixGetAudioDevices). */
ONDRIX_API int32_t ondrixRefreshAudioDevices(void);
/* Queued, started. A service the host discovered, found again or lost
 * (`json`: a PlatformDiscoveredService JSON text). Discovered and
 * rediscovered Koravel and Trellisware services are interrogated over
 * HTTP(S) (documents of at most 1 MiB, at most 1024 talk groups each, all
 * kept unless other senders need their share of discovery's tables);
 * what they serve arrives as onGroupAssetDiscovered /
 * onGroupAssetRediscovered. The engine makes a group for a discovered asset
 * unless a group holds its id already, and for at most 256 assets at a time
 * (further ones are reported without a group). Lost: the assets the service
 * hosts are undiscovered, and the groups made for them deleted (Koravel
 * talk groups; Trellisware channels stay until discovery stops). Other
 * service types are logged and ignored. */
ONDRIX_API int32_t ondrixPlatformServiceDiscovered(const char* serviceId, const char* json);
ONDRIX_API int32_t ondrixPlatformServiceRediscovered(const char* serviceId, const char* json);
ONDRIX_API int32_t ondrixPlatformServiceUndiscovered(const char* serviceId);
/* Queued (initialised is enough). Platform changes: a JSON array of change
 * names ("ONDRIX_PLATFORM_CHANGE_..."), handled in order while the engine
 * runs. "..._APP_NETWORK_SYSTEM_OFFLINE" / "..._ONLINE" mark the network
 * unavailable / available; every name reaches
 * PlatformOnPlatformChangeNotification. A text that is not an array of texts
 * is an error line in the log (names before a bad element keep their
 * effect). */
ONDRIX_API int32_t ondrixPlatformNotifyChanges(const char* changesJson);
/* Queued (initialised is enough). Sets the mission id the engine reports. */
ONDRIX_API int32_t ondrixSetMissionId(const char* missionId);
/* Queued ahead of every waiting request (initialised is enough). Switches
 * the hang watchdog of the engine's threads on (`enable` != 0) or off. */
ONDRIX_API int32_t ondrixEnableWatchdog(int32_t enable);

/* ------------------------------------------------------------------------
 * Application-defined devices
 *
 * Initialised is enough; these run on the caller's thread.
 * ------------------------------------------------------------------------ */

/*
 * The host's control function of an audio device it registered: called with
 * the device id, the instance id and an operation (1 create an instance
 * (instance 0 is passed; returns the new instance id, below 1 a failure),
 * 2 destroy the instance, 3 start (0 success), 4 stop) and 0. The device id
 * is the one the engine was asked for, which is 0 when a default device was
 * asked for (and then no destroy is called). Called on the engine thread
 * that creates, starts, stops or deletes the device, never while the engine
 * holds a lock the host could need.
 *
 * When: create when the first group that names the device is created (one
 * instance serves every group naming it). A speaker is started when the
 * first talker's audio reaches it and stopped about 5 s after the last
 * talker's audio ended, not when its group is left; a microphone is started
 * when a transmission begins and stopped "internals"/
 * "delayedMicrophoneClosureSecs" (15 s) after the last one ended. When the
 * engine deletes the instance (once its last group is deleted, at the
 * latest at ondrixShutdown) it is stopped, then destroyed; a stop may come
 * more than once.
 */
typedef int32_t (*OndrixAudioDeviceControlFunction)(uint16_t deviceId, uint16_t instanceId, int32_t operation,
                                                    int64_t reserved);

/*
 * The host's transport of a network device it registered: called with the
 * device id, an operation (0 start (0 success), 1 stop, 2 send one datagram
 * of `length` bytes at `data`, 3 receive into `data` of `length` bytes
 * waiting at most `parameter` ms: the bytes received, below 1 none), the
 * JSON text "{}" and zeros. Start, stop and send come from the engine's main
 * thread ("engineMainQ"), receive from the transport's reader thread
 * ("appTransRdr"), which calls again as soon as a receive returns; the two
 * may overlap. A receive result larger than `length` is logged and its
 * datagram dropped.
 */
typedef int64_t (*OndrixNetworkDeviceTransportFunction)(uint64_t deviceId, int32_t operation, const char* json,
                                                        uint8_t* data, uint64_t length, int64_t parameter,
                                                        int64_t reserved1, int64_t reserved2);

/* Registers an audio device (AudioDeviceDescriptor JSON text: "samplingRate"
 * 8000 or 16000, "channels" 1 or 2, "direction" 1 microphone or 2 speaker;
 * any "deviceId" is ignored) whose capture or playout the host performs
 * through `deviceControl`. Returns the new device id (one counter numbers
 * the machine's devices, the built-in null speaker and the host's devices;
 * 0 is never used), or -2 for a text that does not parse, a value out of
 * range or a null `deviceControl` (each with its error line). */
ONDRIX_API int32_t ondrixAudioDeviceRegister(const char* audioDeviceDescriptorJson,
                                             OndrixAudioDeviceControlFunction deviceControl);
/* Removes a device the host registered; microphones and speakers already
 * made for it stay. Other devices stay (error line); an unknown id is
 * ignored. Returns 0. */
ONDRIX_API int32_t ondrixAudioDeviceUnregister(uint16_t deviceId);
/* Fills `samples` (`sampleCount` 16-bit samples at the device's format,
 * interleaved) with the mixed playout of the speaker made for `deviceId`
 * and `instanceId` (the ids its control function was called with), mixed on
 * the calling thread at once: it never waits, so the host paces its calls
 * (one block per block's duration, as a sound card would pull). Between
 * talkers a started speaker delivers silence. The buffer is not touched
 * after the return. Returns the samples delivered, 0 when the speaker is
 * not started (also when stopped during the call), -5 when no such speaker
 * exists, -2 before ondrixInitialize. */
ONDRIX_API int32_t ondrixAudioDeviceReadBuffer(uint16_t deviceId, uint16_t instanceId, int16_t* samples,
                                               int32_t sampleCount);
/* Hands `sampleCount` captured 16-bit samples (the device's format,
 * interleaved) to the microphone made for `deviceId` and `instanceId`
 * (instance 0: the device's first); they are copied, so the buffer may be
 * reused at once. Returns 0 (also when no such microphone exists: the
 * samples are dropped), or -1 when the engine has no free buffer. */
ONDRIX_API int32_t ondrixAudioDeviceWriteBuffer(uint16_t deviceId, uint16_t instanceId, const int16_t* samples,
                                                int32_t sampleCount);
/* Registers a network device (NetworkDeviceDescriptor JSON text) whose
 * datagrams the host carries; a group that names the device's "name"
 * (without regard to case; the lowest id wins) sends and receives through
 * `transport`. Returns the new device id (1, 2, ...), -2 before
 * ondrixInitialize or for a text that does not parse or a null
 * `transport`. */
ONDRIX_API int32_t ondrixNetworkDeviceRegister(const char* networkDeviceDescriptorJson,
                                               OndrixNetworkDeviceTransportFunction transport);
/* Removes a registered network device; an unknown id is ignored. Transports
 * already made for it keep using its function. Returns 0 (-2 before
 * ondrixInitialize). */
ONDRIX_API int32_t ondrixNetworkDeviceUnregister(uint16_t deviceId);
/* The audio devices as ListOfAudioDeviceDescriptor JSON ({"list":[...]} in
 * ascending id order; result text, see Certificate store); "" before
 * ondrixInitialize. With audio on, the list always holds the null speaker
 * (name and hardwareId "76964560-4910-4523-9F06-0CA9ADCB7490"), a speaker
 * that plays to nowhere at real-time pace. */
ONDRIX_API const char* ondrixGetAudioDevices(void);

/* ------------------------------------------------------------------------
 * Host timer
 * ------------------------------------------------------------------------ */

/*
 * The host's timer function: `code` 1 before the tick, 2 at the tick, 3 after
 * the tick; `value` is the engine timer's value for the tick. Called on the
 * engine's main thread ("engineMainQ"), not the notification thread; it
 * must return quickly and must not call ondrixStart or ondrixShutdown.
 */
typedef void (*OndrixHighResTimerCallback)(int32_t code, uint64_t value);

/*
 * Started. Has `callback` called three times every `intervalMs` ms. One
 * registration per process: -9 while one exists (also after an
 * ondrixStop/ondrixStart, which silences it: unregister, then register
 * again). An interval of 0 or a null callback unregisters. Returns 0 once
 * queued.
 */
ONDRIX_API int32_t ondrixRegisterForHighResolutionTimerNative(uint32_t intervalMs,
                                                              OndrixHighResTimerCallback callback);
/* Started. Removes the registration at once: later ticks reach no
 * callback. Returns 0, also when none exists. */
ONDRIX_API int32_t ondrixUnregisterFromHighResolutionTimerNative(void);

/* ------------------------------------------------------------------------
 * Information and utilities
 *
 * Unless stated, these need no ondrixInitialize and run on the caller's
 * thread. Text results are the calling thread's result text (see
 * Certificate store).
 * ------------------------------------------------------------------------ */

/* The engine's version text (a static string). */
ONDRIX_API const char* ondrixGetVersion(void);
/* Always "" (result text). */
ONDRIX_API const char* ondrixGetHardwareReport(void);
/* Every unicast address of every network interface as compact JSON (result
 * text): {"list": [{"name", "friendlyName", "description", "family" (2 IPv4,
 * 23 IPv6), "address", "available", "isLoopback", "supportsMulticast",
 * "hardwareAddress"}, ...]}. */
ONDRIX_API const char* ondrixGetNetworkInterfaceDevices(void);
/* The description of a RIFF/WAVE recording or timeline event file as
 * compact JSON (result text): {"file" (the name as given, null as ""),
 * "verified" (as ondrixVerifyRiff), "channels", "sampleCount" (16-bit samples
 * in its data), "meta" (its JSON text; for a file without one, a made-up
 * {"ondrixEvent": {...}} description with the file's duration and
 * modification time), "certPem" (the certificate it carries), "certDescriptor"
 * (that certificate described; empty fields when it does not read), and
 * "signature" (its signature, upper-case hexadecimal)}. The file is read
 * once, whole (at most 256 MiB), and described and verified from those
 * bytes. A file that cannot be read still gives the name and what was found
 * before the failure. */
ONDRIX_API const char* ondrixGetRiffDescriptor(const char* fileName);
/* 0 when the file reads whole and its signature verifies with the
 * certificate the file carries, else -4 (missing, damaged or larger than
 * 256 MiB file, no or unreadable certificate, no or wrong signature; the log
 * says which). The file is read once, as by ondrixGetRiffDescriptor. This
 * proves integrity, not origin: anyone can sign a file with a certificate of
 * their own, so the host judges the certificate (ondrixGetRiffDescriptor's
 * "certDescriptor") before trusting the file. The certificate is only read as
 * PEM text carried in the file, never as a reference to a file or store. */
ONDRIX_API int32_t ondrixVerifyRiff(const char* fileName);
/* No validation is made: -1 for a null or empty text or a null `result`,
 * else -4. */
ONDRIX_API int32_t ondrixValidateConfiguration(const char* configurationJson, void* result);
/* Waited on "apiCallQ"; initialised, in any run state. A sample mission JSON
 * text (result text): a presence group "Mission Control" and `groupCount`
 * audio groups "Group 1"... (0 or below: none; above 1000: refused), each
 * with its own id, crypto password, multicast address and port, and a
 * Veskapoint entry for `relayHost` (port 7443) unless it is null or empty.
 * A `relayHost` above 253 bytes or a `missionName` above 256 bytes is
 * refused. Every value comes from key material of `keyPhrase` (not null) and the
 * policy's identity certificate and key, so the same inputs give the same
 * mission apart from "meta"."created" and "generator"."execMs". "" on any
 * failure, with an error line. */
ONDRIX_API const char* ondrixGenerateMission(const char* keyPhrase, int32_t groupCount, const char* relayHost,
                                             const char* missionName);
/* As ondrixGenerateMission, keyed by element `certificateId` of the
 * certificate store file `certStoreFileName` (opened with
 * `certStorePasswordHex`; an empty id takes the first element tagged
 * "-enginedefault"); an element without a private key gives "". An empty
 * file name uses the policy's identity. */
ONDRIX_API const char* ondrixGenerateMissionUsingCertStore(const char* keyPhrase, int32_t groupCount,
                                                           const char* relayHost, const char* missionName,
                                                           const char* certStoreFileName,
                                                           const char* certStorePasswordHex,
                                                           const char* certificateId);

/* ------------------------------------------------------------------------
 * Certificate store
 *
 * The process has one certificate store: an encrypted, digest-protected file
 * of elements, each a certificate (PEM) with an optional private key (PEM)
 * and tags (names separated by space, ',', ';' or tab). Passwords are
 * hexadecimal texts of an even number of digits (null or empty: none).
 * Every edit saves the whole file at once; a crash during a save leaves the
 * old file or the new one, and new files have mode 0600. A store file name
 * that is a symbolic link is followed: the file it names is rewritten (its
 * mode kept) and the link stays. An edit saves only to the file the store
 * was opened from (or created at): when the name has come to name another
 * file since (a link re-pointed, the file replaced or removed, say by
 * ocstool), the save is refused with an error line and the edit returns -4;
 * open the store again to edit the file the name now leads to. An edit
 * whose save is refused or fails changes nothing, on disk or in memory:
 * every read afterwards gives what the file holds. Only regular files are
 * read (a FIFO or a device is refused at once, never waited on).
 *
 * Bounds: a store file is at most 16 MiB (16,777,216 bytes): a larger one
 * does not open (but for ondrixOpenCertStoreForAdministration), and an
 * edit that would make the file larger is refused. One element's certificate text holds at most 512 certificates
 * (a chain, or a bundle of trusted roots), and so does a PKCS#12 bundle.
 * Opening a bundle may spend at most 8,000,000 units of key-derivation work
 * in all (its MAC, its encrypted parts and its key together; one unit is one
 * iteration of PBKDF2-HMAC-SHA256 deriving one block, other digests and
 * longer keys weigh more: docs/host-guide.md). Each derivation is weighed
 * before it runs, and the bundle is refused, with an error line naming the
 * derivation and its work, at the first one that would pass the budget:
 * those before it have run (together within the budget, about two seconds
 * of one core at most). A private key's numbers are bounded before OpenSSL
 * decodes the key (RSA moduli up to 16384 bits, DSA p up to 4096 and q up to
 * 256 bits, DH p up to 8192 bits, EC on named curves: explicit parameters
 * that are exactly a named curve's are taken as that curve), in a bundle as
 * in a PEM key text, whatever its PEM block is named ("ENCRYPTED PRIVATE
 * KEY" in the clear, "dsa PRIVATE KEY"); a store element's key past them is
 * refused when it is added.
 *
 * These functions need only ondrixWin32LibraryInit (or ondrixInitialize),
 * not a started engine; they run on the caller's thread and may be called
 * from any thread. Integer results: 0 success, -4 failure (also without the
 * library set-up); the reason is logged, but for a store file that cannot
 * be opened at all (it does not exist, or this user cannot read it):
 * ondrixOpenCertStore and the source of
 * ondrixImportCertStoreElementFromCertStore then fail without an error line
 * (only the information line "Loading '<file>'" names the file), and
 * ondrixQueryCertStoreContents logs "cannot load certificate store".
 * Text results are the calling
 * thread's result text: valid until the same thread's next call of a
 * function returning text, never freed by the caller; empty on failure.
 * ------------------------------------------------------------------------ */

/* Starts an empty store saved at `fileName`. */
ONDRIX_API int32_t ondrixCreateCertStore(const char* fileName, const char* passwordHex);

/* Opens the store file `fileName`. A failed open leaves no store open. */
ONDRIX_API int32_t ondrixOpenCertStore(const char* fileName, const char* passwordHex);

/*
 * As ondrixOpenCertStore, for administration tools (ocstool): a store file
 * of up to 256 MiB opens, so that a store written above 16 MiB by a build
 * without that bound can be listed, its elements exported and removed. Such
 * a store opens with a warning line, and while it stays above 16 MiB an
 * edit may not make the file larger than it was.
 */
ONDRIX_API int32_t ondrixOpenCertStoreForAdministration(const char* fileName, const char* passwordHex);

/* Forgets the open store. Returns 0. */
ONDRIX_API int32_t ondrixCloseCertStore(void);

/*
 * Opens the store from the `length` bytes of a store file at `image`. The
 * store keeps the file name it was last opened from or created at, and
 * later edits save there (they fail when it never had one).
 */
ONDRIX_API int32_t ondrixSetCertStore(const uint8_t* image, uint64_t length, const char* passwordHex);

/*
 * Adds element `id`, or replaces its certificate, key and tags in place. The
 * certificate must read as PEM; a null or empty key or tags leaves the
 * element without them. The certificate text keeps certificates only: one
 * that also holds a private key is stored without it (a warning is logged);
 * a key is stored only as `privateKeyPem` (the same text will do). A key
 * past the key bounds (above) is refused (-4) with an error line naming the
 * bound; an encrypted key is stored as it is.
 */
ONDRIX_API int32_t ondrixSetCertStoreCertificatePem(const char* id, const char* certificatePem,
                                                    const char* privateKeyPem, const char* tags);

/*
 * As ondrixSetCertStoreCertificatePem with the certificate and private key
 * of the DER PKCS#12 bundle of `size` bytes at `data`, opened with
 * `p12Password` (plain text; null: none): the certificate the key belongs
 * to, or, for a bundle without a key (a trust bundle), its last certificate
 * alone. A bundle above 1 MiB, or whose parts or bags pass their bounds
 * (docs/host-guide.md), is refused before it is parsed; one whose
 * key-derivation work passes the budget, at the derivation that would pass
 * it; one whose key passes its bounds, before the key is decoded; one whose
 * key belongs to none of its certificates, with a line naming the key's
 * kind. The reason (a wrong password among them) is logged.
 */
ONDRIX_API int32_t ondrixSetCertStoreCertificateP12(const char* id, const uint8_t* data, uint64_t size,
                                                    const char* p12Password, const char* tags);

/* Replaces the tags of element `id` (null or empty: none). */
ONDRIX_API int32_t ondrixSetCertStoreCertificateTags(const char* id, const char* tags);

/* Removes element `id`. */
ONDRIX_API int32_t ondrixDeleteCertStoreCertificate(const char* id);

/* The certificate PEM of element `id` (result text): certificates only, never a key. */
ONDRIX_API const char* ondrixGetCertStoreCertificatePem(const char* id);

/*
 * The open store as compact JSON (result text), always an object with
 * "certificates" (each "hasPrivateKey", "id", "tags", "certificatePem"),
 * "fileName", "flags", "id", "kvp" and "version"; without an open store
 * every text is empty, the numbers 0 and the arrays empty. Private keys are
 * never included.
 */
ONDRIX_API const char* ondrixGetCertStoreDescriptor(void);

/* The descriptor (as above) of another store file; the open store is not
 * touched. Empty text when that file does not open. */
ONDRIX_API const char* ondrixQueryCertStoreContents(const char* fileName, const char* passwordHex);

/*
 * Copies element `srcId` of the store file `srcFileName` (opened with
 * `srcPasswordHex`) into the open store as element `id`, key included when
 * it has one. Null or empty `tags` copies the source element's tags.
 */
ONDRIX_API int32_t ondrixImportCertStoreElementFromCertStore(const char* id, const char* srcId,
                                                             const char* srcFileName, const char* srcPasswordHex,
                                                             const char* tags);

/* ------------------------------------------------------------------------
 * Crypto
 *
 * Password sealing, signatures and certificate descriptions for a host, with
 * no engine needed (only ondrixWin32LibraryInit or ondrixInitialize). They
 * run on the caller's thread and may be called from several threads at
 * once. Passwords are hexadecimal texts of an even number of digits.
 * Certificate and key texts are PEM or references: "@certstore://<id>" (an
 * element of the open certificate store), "@file://<path>" or "@<path>".
 * Text results are the calling thread's result text (see Certificate store);
 * an empty text is their failure.
 * ------------------------------------------------------------------------ */

/*
 * Seals the `inputSize` bytes at `input` with AES-256-CBC under a key derived
 * from `passwordHex` into `output`: a random 16-byte IV, then the ciphertext,
 * 16 + 16 x (inputSize / 16 + 1) bytes in all (`output` holds at least
 * inputSize + 32 bytes). Sealing the same input twice gives different
 * outputs. Returns the bytes written, or -4 (bad password, missing buffer,
 * an input of 2^31 - 32 bytes or more).
 */
ONDRIX_API int32_t ondrixEncrypt(const uint8_t* input, uint64_t inputSize, uint8_t* output, const char* passwordHex);

/*
 * Opens a buffer sealed by ondrixEncrypt with the same password into
 * `output` (at least `inputSize` bytes). Returns the plain bytes written, or
 * -4: wrong password, damaged buffer, fewer than 32 input bytes, no plain
 * bytes at all, or an input of 2^31 bytes or more.
 */
ONDRIX_API int32_t ondrixDecrypt(const uint8_t* input, uint64_t inputSize, uint8_t* output, const char* passwordHex);

/*
 * Signs the `dataSize` bytes at `data` (SHA-256; RSA PKCS#1 v1.5 or ECDSA)
 * with the private key of `securityCertificateJson`
 * ({"certificate": ..., "key": ...}). Returns {"certificate": <the
 * certificate PEM, references resolved>, "signature": <upper-case hex>} as
 * compact JSON (result text), or empty text.
 */
ONDRIX_API const char* ondrixGenerateSignature(const uint8_t* data, uint64_t dataSize,
                                               const char* securityCertificateJson);

/*
 * Checks `secureSignatureJson` ({"certificate": ..., "signature": <hex>}, as
 * ondrixGenerateSignature returns it) over the `dataSize` bytes at `data`.
 * Returns 0 when the signature verifies, -1 when the text does not parse or
 * its certificate cannot be read, -4 when the signature does not verify.
 */
ONDRIX_API int32_t ondrixVerifySignature(const uint8_t* data, uint64_t dataSize, const char* secureSignatureJson);

/*
 * Describes every readable certificate of a PEM text or reference: a JSON
 * array of descriptors ("subject", "issuer", "selfSigned", "version",
 * "notBefore", "notAfter", "serial", "fingerprint", "subjectElements",
 * "issuerElements", "certificatePem", "publicKeyPem") as result text; empty
 * text (not "[]") when none reads.
 */
ONDRIX_API const char* ondrixGetArrayOfCertificateDescriptorsFromPem(const char* pem);

/* The descriptor of the first certificate of `pem` (result text), or empty. */
ONDRIX_API const char* ondrixGetCertificateDescriptorFromPem(const char* pem);

/* 1 when FIPS mode is active, else 0. */
ONDRIX_API int32_t ondrixIsCryptoFipsValidated(void);

/*
 * Switches the process to the FIPS provider module "vkl-fips.so" in the
 * folder "path" of `fipsCryptoSettingsJson` ({"enabled", "path", "debug",
 * "curves", "ciphers"}); TLS then uses TLS 1.3 with "curves" and "ciphers"
 * (empty: the built-in lists). Call it once, right after the library
 * set-up. Returns 0 when FIPS mode is active, -1 when the text does not
 * parse, -4 when it was not activated: "enabled" is false (nothing is
 * attempted), the activation failed, or an attempt was made before (only
 * one per process).
 */
ONDRIX_API int32_t ondrixSetFipsCrypto(const char* fipsCryptoSettingsJson);

/* ------------------------------------------------------------------------
 * Platform services
 * ------------------------------------------------------------------------ */

/*
 * Records `name` as the calling thread's name, replacing an earlier one.
 * The full name is kept for log lines; the operating system's own thread
 * name gets its first 15 characters. The entry is forgotten when the thread
 * ends (or on PlatformOnThreadEnded). Returns 0.
 */
ONDRIX_API int32_t PlatformSetThreadName(const char* name);

/*
 * Zero-fills `buffer` (`size` bytes), then copies the calling thread's
 * recorded name into it when it fits with its terminator. The buffer stays
 * empty when the thread has no name or the name does not fit. Returns 0.
 */
ONDRIX_API int32_t PlatformGetThreadName(char* buffer, size_t size);

/* Forgets the calling thread's recorded name. Returns 0. */
ONDRIX_API int32_t PlatformOnThreadEnded(void);

/*
 * Ends the process through abort(). When ONDRIX_PLATFORM_DEBUG_ON_ABORT was
 * on at the latest PlatformInit, raises a debugger breakpoint instead and
 * returns once a debugger resumes the process.
 */
ONDRIX_API void PlatformAbort(void);

/*
 * Platform start-up. Seeds the C random generator, reads
 * ONDRIX_PLATFORM_DEBUG_ON_ABORT (see PlatformAbort) and
 * ONDRIX_PLATFORM_USE_FILE_SECRETS (see PlatformStoreSecret) again, and adds
 * one to the init count. Calls nest with PlatformDeinit. Returns true.
 */
ONDRIX_API bool PlatformInit(void);

/*
 * Subtracts one from the init count (never below 0) and returns the new
 * count.
 */
ONDRIX_API int32_t PlatformDeinit(void);

/*
 * Tells the platform layer about an application or system state change.
 * Returns 0 for the names below (compared exactly, case included), -1 for
 * any other name and for null. No other effect on Linux.
 *   ONDRIX_PLATFORM_CHANGE_APP_ACTIVATED, _APP_DEACTIVATED, _APP_TERMINATING,
 *   _APP_PAUSING, _APP_PAUSED, _APP_RESUMING, _APP_RESUMED,
 *   _APP_LOW_MEMORY_STATE_ON, _APP_LOW_MEMORY_STATE_OFF,
 *   _APP_LOW_POWER_STATE_ON, _APP_LOW_POWER_STATE_OFF,
 *   _APP_NETWORK_STATE_ON, _APP_NETWORK_STATE_OFF,
 *   _APP_NETWORK_LOW_BANDWIDTH_ON, _APP_NETWORK_LOW_BANDWIDTH_OFF,
 *   _APP_ENTERED_BACKGROUND_MODE, _APP_LEFT_BACKGROUND_MODE,
 *   _APP_AUDIO_SESSION_RECAPTURE, _APP_AUDIO_SYSTEM_OFFLINE,
 *   _APP_AUDIO_SYSTEM_ONLINE (each prefixed ONDRIX_PLATFORM_CHANGE).
 */
ONDRIX_API int32_t PlatformOnPlatformChangeNotification(const char* changeName);

/* OpenSSL's X509_STORE; include <openssl/x509.h> to use it. */
struct x509_store_st;

/*
 * Adds the trusted root certificates of `count` locations to `store` (an
 * OpenSSL X509_STORE owned by the caller) and returns how many certificates
 * were read. Locations: "ROOT" is the system CA bundle (OpenSSL's default
 * certificate file, else its default certificate folder); an absolute path
 * names a PEM file or a folder of PEM files; other names and unreadable
 * locations are skipped. Returns 0 for a null store or list.
 */
ONDRIX_API int32_t PlatformAddTrustedRootCertificates(struct x509_store_st* store, const char* const* locations,
                                                      size_t count);

/*
 * Appends the default location, "ROOT" (a static string), to the array
 * `locations` holding `count` entries with room for `capacity`. Returns the
 * new count; `count` unchanged when there is no room or the array is null.
 */
ONDRIX_API size_t PlatformSetDefaultTrustedRootCertificateLocations(const char** locations, size_t count,
                                                                    size_t capacity);

/*
 * Stores the C string `secret` under `id`, replacing an earlier secret of the
 * same id; a crash leaves the old or the new secret, never a part. Ids are 1
 * to 512 characters; in file names every byte that is not printable ASCII or
 * is one of \ / : * ? " < > | becomes '_' (so ids differing only there share
 * one secret, and an id never leaves the secret folder).
 *
 * By default the secret is sealed with AES-256-GCM under the user's master
 * key and kept in a file of mode 0600 in $XDG_DATA_HOME/ondrix (default
 * ~/.local/share/ondrix); the stored text may then be at most 4096 bytes.
 * When ONDRIX_PLATFORM_USE_FILE_SECRETS was on at the latest PlatformInit,
 * it is instead kept unencrypted, byte for byte, in "ondrix_<id>.secret"
 * (mode 0600) in the working folder, and a warning says so once.
 *
 * With a non-empty `hexKey` (an even number of hexadecimal digits) the secret
 * is first sealed with AES-256-CBC under a key derived from it and stored as
 * Base64 text (so at most 3055 bytes fit the protected store). Returns false
 * for a null id or secret and on any failure.
 */
ONDRIX_API bool PlatformStoreSecret(const char* id, const char* secret, const char* hexKey);

/*
 * Fetches the secret stored under `id` into `*secret`: a C string allocated
 * with malloc that the caller releases with free. With a non-empty `hexKey`
 * the stored text is opened with the key derived from it; without one a
 * secret stored with a key comes back as its Base64 text. On failure
 * (unknown id, damaged file, wrong key) returns false and `*secret` is null.
 * False for a null `secret`.
 */
ONDRIX_API bool PlatformGetSecret(const char* id, char** secret, const char* hexKey);

/*
 * Deletes the secret stored under `id`. True when it is gone, also when it
 * never existed; false for an id the store refuses or when the file cannot be
 * removed.
 */
ONDRIX_API bool PlatformDeleteSecret(const char* id);

/*
 * Hooks a host or the library set-up calls at fixed moments. They do nothing
 * on Linux and may be called from any thread.
 */
ONDRIX_API void PlatformOnThreadStarted(void);
ONDRIX_API void PlatformOnProcessStarted(void);
ONDRIX_API void PlatformOnProcessEnded(void);
ONDRIX_API void PlatformEnableAec(void);
ONDRIX_API void PlatformDisableAec(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ONDRIX_ONDRIX_H */
