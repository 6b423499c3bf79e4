#!/usr/bin/env python3
"""A Python host of libondrix.so (through ctypes) that uses SQLite itself.

    sqlite_host.py <libondrix.so> <policy file> <host database> <case>

The case says what the host does with its own SQLite (Python's sqlite3
module, on the system's libsqlite3) before it loads the library:
  imported   imports sqlite3 only;
  closed     opens the host database, writes to it and closes it;
  kept       opens the host database and keeps it open;
  loadfirst  loads the library first, then opens the host database and
             keeps it open;
  nostats    switches SQLite's memory statistics off, then does as closed;
  replaced   loads the library first, then gives SQLite the allocator it
             had before (in place of the library's) and imports sqlite3.
It then initialises and starts the engine with the policy, adds a host note
of 4 MiB to the timeline of the notes group "notes", writes to its own
database while the engine runs and asks three timeline queries: a raw read
of the note, a raw statement that copies a value of 16 MB into ten columns
and a filtered query. After the shutdown it checks its database with
integrity_check and counts its rows. Its SQLite has a heap limit and a
default VFS of the host's choosing (from the import on), which
ondrixInitialize keeps. It prints one JSON object:
{"reports": [the three reports], "warnings": [the engine's warning lines],
"noteReadWhole": whether the raw read held the note, "settings": the
heap limit and default VFS after ondrixInitialize, "integrity": ...,
"rows": ...}.
"""

import ctypes
import json
import sys
import threading

LIBRARY, POLICY, HOST_DATABASE, CASE = sys.argv[1:5]
NOTE_BYTES = 4 * 1024 * 1024
WAIT_SECONDS = 60  # bounds a hung run only

SQLITE_CONFIG_MALLOC, SQLITE_CONFIG_GETMALLOC, SQLITE_CONFIG_MEMSTATUS = 4, 5, 9
HEAP_LIMIT = 1 << 30
system_sqlite = ctypes.CDLL("libsqlite3.so.0")
system_sqlite.sqlite3_soft_heap_limit64.restype = ctypes.c_int64
system_sqlite.sqlite3_soft_heap_limit64.argtypes = [ctypes.c_int64]
system_sqlite.sqlite3_vfs_find.restype = ctypes.c_void_p
system_sqlite.sqlite3_vfs_find.argtypes = [ctypes.c_char_p]
system_sqlite.sqlite3_vfs_register.argtypes = [ctypes.c_void_p, ctypes.c_int]


def host_settings():
    """The host's own SQLite settings: its heap limit and default VFS."""
    default = system_sqlite.sqlite3_vfs_find(None)
    names = [b"unix", b"unix-none", b"unix-dotfile", b"unix-excl"]
    return {"softHeapLimit": system_sqlite.sqlite3_soft_heap_limit64(-1),
            "defaultVfs": next((name.decode() for name in names
                                if system_sqlite.sqlite3_vfs_find(name) == default), "?")}


ondrix = None
if CASE == "nostats":
    if system_sqlite.sqlite3_config(SQLITE_CONFIG_MEMSTATUS, ctypes.c_int(0)) != 0:
        raise SystemExit("SQLite kept its memory statistics")
if CASE == "replaced":
    methods = (ctypes.c_void_p * 8)()  # sqlite3_mem_methods
    if system_sqlite.sqlite3_config(SQLITE_CONFIG_GETMALLOC, methods) != 0:
        raise SystemExit("SQLite did not give its allocator")
if CASE in ("loadfirst", "replaced"):
    ondrix = ctypes.CDLL(LIBRARY)
if CASE == "replaced":
    if system_sqlite.sqlite3_config(SQLITE_CONFIG_MALLOC, methods) != 0:
        raise SystemExit("SQLite did not take the allocator")

import sqlite3  # noqa: E402  (imported after the set-up on purpose)

system_sqlite.sqlite3_soft_heap_limit64(HEAP_LIMIT)
system_sqlite.sqlite3_vfs_register(system_sqlite.sqlite3_vfs_find(b"unix-none"), 1)

host = None
if CASE in ("closed", "kept", "loadfirst", "nostats"):
    host = sqlite3.connect(HOST_DATABASE, check_same_thread=False)
    host.execute("CREATE TABLE IF NOT EXISTS host_rows(n INTEGER PRIMARY KEY, text TEXT)")
    host.executemany("INSERT INTO host_rows(text) VALUES (?)", [("before %d" % i,) for i in range(100)])
    host.commit()
    if CASE in ("closed", "nostats"):
        host.close()
        host = None

if ondrix is None:
    ondrix = ctypes.CDLL(LIBRARY)

# The callback table: 70 pointers; the slots used here by index.
ID_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p)
ID_JSON_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p)
LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p)
ON_GROUP_CREATED, ON_EVENT_ENDED, ON_REPORT, ON_REPORT_FAILED = 7, 49, 50, 51

condition = threading.Condition()
seen = {"created": 0, "ended": 0, "reports": [], "failed": 0, "warnings": []}


def note(key, value=None):
    with condition:
        if value is None:
            seen[key] += 1
        else:
            seen[key].append(value)
        condition.notify_all()


def wait_for(predicate):
    with condition:
        if not condition.wait_for(predicate, WAIT_SECONDS):
            raise SystemExit("timed out waiting for the engine: %r" % seen)


callbacks = {
    ON_GROUP_CREATED: ID_CALLBACK(lambda group, extra: note("created")),
    ON_EVENT_ENDED: ID_JSON_CALLBACK(lambda group, event, extra: note("ended")),
    ON_REPORT: ID_JSON_CALLBACK(lambda group, report, extra: note("reports", json.loads(report.decode()))),
    ON_REPORT_FAILED: ID_CALLBACK(lambda group, extra: note("failed")),
}
table = (ctypes.c_void_p * 70)()
for slot, function in callbacks.items():
    table[slot] = ctypes.cast(function, ctypes.c_void_p)


def log_line(level, tag, message):
    if level == 2:  # warnings
        note("warnings", message.decode(errors="replace"))


log_callback = LOG_CALLBACK(log_line)

ondrix.ondrixInitialize.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
ondrix.ondrixAddGroupTimelineEvent.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint64]
for name in ("ondrixCreateGroup",):
    getattr(ondrix, name).argtypes = [ctypes.c_char_p]
ondrix.ondrixQueryGroupTimeline.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
ondrix.ondrixSetLoggingOutputOverride.argtypes = [LOG_CALLBACK]
ondrix.ondrixRegisterEventCallbacks.argtypes = [ctypes.c_void_p]


def check(result, what):
    if result != 0:
        raise SystemExit("%s returned %d" % (what, result))


ondrix.ondrixSetLoggingOutputOverride(log_callback)
check(ondrix.ondrixRegisterEventCallbacks(ctypes.addressof(table)), "ondrixRegisterEventCallbacks")
with open(POLICY, "rb") as policy:
    check(ondrix.ondrixInitialize(policy.read(), b'{"userId":"python-host"}', None), "ondrixInitialize")
settings = host_settings()
check(ondrix.ondrixStart(), "ondrixStart")
check(ondrix.ondrixCreateGroup(b'{"type":3,"id":"notes","name":"Notes"}'), "ondrixCreateGroup")
wait_for(lambda: seen["created"] == 1)

attachment = json.dumps({"note": "n" * (NOTE_BYTES - 1) + "z"}, separators=(",", ":")).encode()
check(ondrix.ondrixAddGroupTimelineEvent(b"notes", attachment, None, 0), "ondrixAddGroupTimelineEvent")
wait_for(lambda: seen["ended"] == 1)

if host is None:
    host = sqlite3.connect(HOST_DATABASE, check_same_thread=False)
    host.execute("CREATE TABLE IF NOT EXISTS host_rows(n INTEGER PRIMARY KEY, text TEXT)")
host.executemany("INSERT INTO host_rows(text) VALUES (?)", [("during %d" % i,) for i in range(100)])
host.commit()

copies = "WITH v(s) AS (SELECT printf('%.*c', 16000000, 'x')) SELECT " + ", ".join(
    "s AS c%d" % i for i in range(10)) + " FROM v"
queries = [
    {"sql": "SELECT length(metadata) AS n, metadata FROM timeline_events WHERE type = 3"},
    {"sql": copies},
    {"onlyType": 3, "maxCount": 1},
]
for number, query in enumerate(queries, 1):
    check(ondrix.ondrixQueryGroupTimeline(b"notes", json.dumps(query).encode()), "ondrixQueryGroupTimeline")
    wait_for(lambda: len(seen["reports"]) == number)

check(ondrix.ondrixStop(), "ondrixStop")
check(ondrix.ondrixShutdown(), "ondrixShutdown")
ondrix.ondrixRegisterEventCallbacks(None)

host.executemany("INSERT INTO host_rows(text) VALUES (?)", [("after %d" % i,) for i in range(100)])
host.commit()
integrity = host.execute("PRAGMA integrity_check").fetchone()[0]
rows = host.execute("SELECT COUNT(*) FROM host_rows").fetchone()[0]
host.close()


def shortened(value):
    """The report with each long text as its length and its last characters."""
    if isinstance(value, dict):
        return {key: shortened(item) for key, item in value.items()}
    if isinstance(value, list):
        return [shortened(item) for item in value]
    if isinstance(value, str) and len(value) > 4096:
        return "%d bytes ending %s" % (len(value), value[-3:])
    return value


def read_whole(report):
    """Whether the raw read answered the note whole, with its length."""
    records = report.get("records") or [{}]
    metadata = records[0].get("metadata", "")
    return attachment.decode() in metadata and records[0].get("n") == str(len(metadata))


print(json.dumps({
    "reports": [shortened(report) for report in seen["reports"]],
    "noteReadWhole": read_whole(seen["reports"][0]),
    "warnings": seen["warnings"],
    "settings": settings,
    "integrity": integrity,
    "rows": rows,
}))
