#!/usr/bin/python3
"""Scriptable test relay: a stand-in for the relay server the relay link talks
to, for tests. Standard library only (ssl, asyncio; ctypes for the
exporter, which the ssl module lacks); independent of the C++
link, so a misread byte order or framing on either side shows as a failure
instead of cancelling out.

COMMAND LINE
  test_relay.py --cert server.pem --key server.key [options]
    --transport tls|wss    tls: relay frames back to back on TLS (default);
                           wss: HTTP/1.1 upgrade, then WebSocket frames
    --host 127.0.0.1|::1   listening address (default 127.0.0.1)
    --port N               listening port (default 0: any)
    --ca FILE              require a client certificate issued by this CA
    --tls-min 1.2|1.3, --tls-max 1.2|1.3   protocol versions (default 1.2..1.3)
    --log FILE             JSON lines log (below); none when absent
    --quiet-stream         op 9 frames are counted, not logged one by one
    --script FILE          JSON script (below); --script-json TEXT inline
    --control tcp|stdin|none
                           tcp (default): a control port on 127.0.0.1;
                           stdin: commands on stdin, replies on stdout as
                           "REPLY <json>", end of stdin stops the relay
    --export-label LABEL   log the 32-byte TLS exporter (RFC 5705, no
                           context) of each connection
    --strict               send only what docs/relay-protocol.md lets a relay
                           send (below, STRICT)
  Start-up lines on stdout: "CONTROL <port>" (tcp control only), then
  "LISTENING <port>" last. SIGTERM/SIGINT or the death of the parent stop it.

LOG (one JSON object per line, every line has "event" and "monoNs", the
CLOCK_MONOTONIC time; most have "conn", the 1-based connection number)
  listening {host, port, transport}; stopped;
  open {peer}; closing {mode, reason} when the relay closes a connection;
  close {reason: "peer" (end of stream), "ioError" or the closing reason};
  tls {version, cipher, sni, clientCN};
  tlsError {error}; ioError {error}; exporter {label, hex} or {label, error};
  upgradeRequest {lines, path, key, accept, protocols};
  upgradeAnswer {status, lines};
  frame {dir "in"|"out", hex (the relay frame as on the wire, network order,
    after undoing the WebSocket complement), header {version, reserved, op,
    transactionId, payloadLength}, json (when the payload parses),
    streamToken (op 9), ws {fin, rsv, opcode, masked, maskKey, length}};
  ws {dir, opcode, fin, rsv, masked, hex} for WebSocket frames that carry no
    relay frame (ping, pong, close, text, ...); raw {dir, hex} for bytes sent
    with "raw" and bytes read without TLS; error {error, ...}; mark {text};
  udpListening {port}; udp {dir, conn, op, session, counter, size, frame (the
    opened relay frame of a media datagram, hex)}, bridge {conn, streamToken,
    group, to: [[conn, token, "udp"|"tls"], ...]} (these two not with
    --quiet-stream); udpDrop {reason, peer} for datagrams in, {reason "lost",
    conn, op} for datagrams out that an unnoticed silence lost (not with
    --quiet-stream); streamDrop {streamToken, reason}
    (stream data for a token that names no stream); udpSwitch {enabled} (the
    link's op 17/18); udpSilent {silent, unnoticed}; reading {stopped} (the script's
    "stopReading" taking effect on a connection);
  peerAuth {verified, error} (--strict: the check of each op 25 the link sent);
  strict {error} (--strict: a frame of the link that breaks the document).
  The streaming password never reaches the log.

SCRIPT (JSON object; every key optional; the control command "script" can
replace or merge it while the relay runs)
  "ops": {"<op>": RULE}      what to do with received relay frames of an op
     RULE is "answer" | "ignore" | "echo" | "count" or an object
     {"action": ..., "answerOp": n, "json": {merged over the default answer;
      null drops a key},
      "body": {replaces it}, "hex": "raw payload", "header": {overrides},
      "ws": {frame overrides}, "delayMs": n, "then": [ACTION...]}
     Defaults: 1 -> 2 {result "OK", clientToken of the request, serverToken
     1, 2, ... per connection}; 3 -> 4 {result "OK", serverToken};
     10 -> 11 {clientTs echoed, serverIoRxTsNs, serverIoTxTsNs};
     19 -> 19 {capabilities []}; 25 -> 25 {result "OK"} (--strict: "OK" or
     "Failed" as the check of the signature finds); 17 -> 17 and
     18 -> 18 (empty); 9: echo (the same frame back); other ops: logged only.
     Answers carry the request's transactionId; "ignore" and "count" send
     nothing.
  "firstServerToken": n      first server token of each connection (1)
  "closeAfterFrames": n      close once n relay frames came in (after
                             handling the n-th); "closeMode": see "close"
  "noTls": true              accept TCP and never start TLS (silent unless
                             "onConnect" writes raw bytes)
  "upgrade": {"answer": false (never answer), "status": 101, "reason": text,
     "location": url (3xx), "accept": text (wrong accept value),
     "protocol": text or null (Sec-WebSocket-Protocol; default the offered
     "vkl-veskapoint-v1"), "headers": {name: value or null},
     "raw": text sent instead of a built answer, "closeAfterAnswer": bool,
     "upgradeFields": true (a status other than 101 carries the Upgrade,
     Connection, Sec-WebSocket-Accept and -Protocol fields of a 101 too)}
  "onConnect": [ACTION...]   run once TLS (and the upgrade) is done
  "pong": false              do not answer the client's WebSocket pings
  "closeReply": false        do not answer the client's Close with a Close
  "perConnection": {"<n>": SCRIPT}  merged over the script for connection n
  "perClient": {"<CN>": SCRIPT}  merged over the script for the connections
                             whose client certificate has that common name
                             (with --ca), before "perConnection"; so a role
                             keeps its script across reconnections
  "challengeEveryMs": n      every n ms, a peer-authentication challenge (op
                             24, transaction 0, a fresh "material") on each
                             open connection
  "pingEveryMs": n           every n ms, a WebSocket Ping (8 random bytes) on
                             each open WebSocket connection
  "flood": {"perSecond": n, "op": n (9), "token": n (65535), "bytes": n (30),
     "json": {...}, "text": "...", "ping": bool}
                             a hostile relay: while the connection is open,
                             n copies a second of one relay frame (op 9 for a
                             stream token no stream has, or any other op,
                             with "bytes" zero payload bytes, or the payload
                             "json" or "text" names, e.g. a challenge or an
                             offer) or, with "ping", of one WebSocket Ping,
                             written every 10 ms as fast as the connection
                             takes them. The first copy is logged, the rest
                             only counted (stats, and a "flood {sent}" line
                             at the end). A script that drops the key stops
                             it. Not with --strict.
  "stopReading": true         read nothing more from the connections (the
                             transport pauses reading, so the link's writes
                             back up as behind a black-holed path, without a
                             reset); a script without it reads again
  "udpFlood": {"perSecond": n, "bytes": n (64)}
                             random datagrams of "bytes" bytes from the
                             relay's UDP port to where the connection's UDP
                             path last sent from, n a second, once it has
                             sent (counted as "udpFlood" in stats, a
                             "udpFlood {sent}" line at the end). Not with
                             --strict.
  "bridge": true             relay mode: the server token an op 2 answer
                             gives names the stream of the op 1's missionId
                             and streamId (the group); an op 9 from one
                             connection goes to the stream of that group on
                             every other connection, with the receiver's
                             server token: by UDP when that connection's UDP
                             path is up (below), else as op 9 on its stream.
                             Op 3 and the end of a connection remove streams
                             (data still on its way is forwarded for 1 s).
  "udp": {"cryptoType": 1|2|3|4 (1), "bytesInIvField": 0|n (0),
     "keepaliveIntervalSecs": n (5), "lastCtr": n (1000), "pepper": text,
     "firstCtr": n (1): the counter of the relay's own first datagram}
                             offer the shared-key UDP path (op 16, with a
                             session id and password of the connection's own)
                             when the connection's hello (op 19) arrives, as
                             soon as the session's key and IV pool are made (on
                             a worker thread: the relay forwards meanwhile). The
                             relay answers probes (op 1) with op 2 and, in
                             relay mode, forwards media datagrams to the
                             other members. A connection's UDP path is up
                             once a valid datagram came from it and it sent
                             op 17 (answered with op 17), until op 18. A new
                             offer's session replaces the old one, which
                             still opens datagrams for 1 s (they may be on
                             their way).
  Unknown keys and wrong types are refused (at start-up, or by the command).

ACTIONS (in "onConnect"/"then", or as control commands; "conn": n picks a
connection, default every open one)
  {"cmd": "send", "op": n, "transactionId": n, "json": {...} | "hex": "..." |
   "text": "...", "header": {"version", "reserved", "op", "transactionId",
   "payloadLength"}, "ws": {"fin", "rsv", "opcode", "mask": bool,
   "maskKey": "hex8", "complement": bool}, "split": [n...], "gapMs": n}
     a relay frame; over wss one binary frame of the complemented frame;
     "split" writes it in pieces of those sizes, gapMs apart
  {"cmd": "ws", "opcode": "ping"|"pong"|"close"|"text"|"binary"|
   "continuation"|n, "hex": "..." | "text": "..." | "length": n (bytes
   0, 1, 2, ...), "fin", "rsv", "mask", "maskKey"}
  {"cmd": "raw", "hex": "..."}       bytes as they are (TLS or plain)
  {"cmd": "batch", "actions": [...]} the bytes of send/ws/raw in one write
  {"cmd": "sleep", "ms": n}
  {"cmd": "close", "mode": "tls" (close_notify, FIN) | "abort" (FIN without
   close_notify) | "reset" (RST)}
CONTROL only: {"cmd": "script", "set": SCRIPT} or {"cmd": "script", "merge":
  SCRIPT} (objects merge deeply, null removes a key); {"cmd": "stats"};
  {"cmd": "wait", "until": {"connections": n, "closed": n, "open": n,
   "framesIn": {"<op>": n}, "framesOut", "wsIn", "wsOut": {"<opcode>": n},
   "udpIn", "udpOut": {"<datagram op>": n}},
   "timeoutMs": n (60000)}: replies once all hold, refuses after the time;
  {"cmd": "connections"} (each with "conn", "state", "closing", "clientCN");
  {"cmd": "mark", "text": ...}; {"cmd": "quit"};
  {"cmd": "udp", "silent": bool, "unnoticed": bool}: a silent relay drops
   every datagram (no probe answers, no forwarding) and forwards to every
   member by TLS; with "unnoticed" true it does not know it is silent, as
   behind a path that stopped carrying its datagrams both ways while its
   socket stays open: each connection's UDP path stays as the link's op 17
   and op 18 leave it, the relay goes on forwarding by UDP where it is up,
   and every datagram it sends is lost ("udpLost" in stats);
  {"cmd": "udpPort", "open": bool}: closes the relay's UDP port (datagrams
   to it then get ICMP "port unreachable") or binds the same port again;
  {"cmd": "udpOffer", "udp": {...}} (with "conn" or to every open one): op
   16 with a new session, "udp" (keys as the script's) merged over the
   script's "udp"; replied to once it is sent.
  {"cmd": "udpForge", "conn": n, "offset": n (11), "mask": n (64)}: what an
   attacker who captured the relay's last datagram to that connection can
   send without the key, since nothing in a datagram is authenticated: a
   copy of it with the bits of `mask` flipped in clear-text byte `offset`
   (below 16), by flipping the same bits of the IV (AES-CBC with full IVs)
   or of the cipher text (ChaCha20). The default moves the counter 2^30
   ahead (from where the relay's counters start). With "jump": n instead
   the copy's counter is the relay's n steps ahead (1 to 2^31, 0 skipped as
   the relay counts): the counter bits that differ are flipped, as an
   attacker who guesses the counter would (one who does not flips a low
   bit and moves it so ahead every other time). With "pair": true two
   copies go back to back, of the relay's last two datagrams (consecutive
   counters, so they confirm each other), each moved as said. With "mark":
   true the first byte of the relay frame a copy carries (its version) has
   bit 7 flipped too, so that a link drops the frame of a copy whatever its
   counter window makes of it (a measure can then count what it delivers).
   With "run": n (and "jump") n copies of the last datagram go instead,
   their counters "jump", "jump" + 1, ... ahead. With "far": n, n more
   copies of the last datagram follow at once on the session's far track:
   counters one after the other, after those the last "far" sent; the
   first "far" opens that track with a pair (as "pair", a million ahead)
   before its copies. AES-CBC with
   an IV pool cannot be forged so (an error). Replied to once it is sent
   ("udpForged" in stats counts each copy, a "udpForge {conn, offset, mask}"
   or "udpForge {conn, jump}" line, with "pair", "run" and "far"). Not with
   --strict.
   With "standing": {...} instead, the relay forges by itself from then on,
   as one that sees its own datagrams as they leave would ("standing": null
   stops it; replied to at once): "steal": true, just before each reply
   (op 2) it sends, a copy of its last datagram moved onto the counter the
   reply carries, then, after the reply, the reply moved onto the far track
   (opened by a pair the first time, as "far"); "leaveCopy": true, 1 ms
   after each op 18 of the link, a copy of the last reply sent before it,
   moved onto the far track; "every": n, after every n-th datagram the
   relay sends from then on, "run" copies (1) of its last datagram at its
   next counters from "jump" (1) on, then "pairs" (0) pairs of copies of its
   last two datagrams, each pair at a new far place (2, 3, ... million ahead
   of the relay's counter, after the far track). "mark": true marks every
   copy but the moved replies, as above. Each batch is counted in
   "udpForged" and logged as "udpForge {conn, standing: steal|leaveCopy|
   every, count}".
  {"cmd": "udpJump", "conn": n, "by": n}: the relay's own counter jumps, as
   a relay's may: its next datagram on the session carries the counter `by`
   steps after its last (1 to 2^32 - 1, 0 skipped as it counts; from
   "firstCtr" on, a jump across the wrap). Replied to with the next counter
   ("jumped": [{conn, next}]); a "udpJump {conn, next}" line.
  {"cmd": "udpReplay", "conn": n, "count": n}: what an attacker who captured
   the relay's datagrams to that connection can send: the last `count` of
   them (default: all the relay keeps, its last 4096 on the session), again,
   exactly as they were sent, in order. Replied to once they are sent
   ("udpReplayed" in stats, a "udpReplay {conn, count}" line). Not with
   --strict.
  Each command line gets one reply line: {"ok": true, ...} or {"ok": false,
  "error": text}. stats: {"connections", "open", "closed", "framesIn",
  "framesOut", "wsIn", "wsOut", "udpIn", "udpOut" (datagrams by op, valid
  ones in, all out), "udpDropped", "udpLost", "udpFlood", "udpForged", "udpReplayed", "errors",
  "perConnection":
  {"<n>": {...}}}.

STRICT (--strict): the relay sends a link only what docs/relay-protocol.md
names, and answers as it says.
  - Relay frames: version 1, reserved 0, the payload's own length (at most
    31744), an op a relay sends (2, 4, 6, 8, 9, 11, 16 to 22, 24, 25); JSON
    objects where the document has JSON (an op 24 with a non-empty
    "material", an op 25 with "result" "OK" or "Failed"), an empty payload
    or a JSON object where the link reads nothing, a stream token in op 9.
    Answers (2, 4, 11, 25) carry the id of a request of the link still
    waiting for that answer (op 1, 3, 10, 25 in turn); every other frame
    carries 0. Over wss a relay frame is one complemented, unmasked, final
    binary frame; other WebSocket frames are Ping, Pong and Close only,
    final, unmasked, at most 125 bytes.
  - Every op 25 of the link is checked against the oldest challenge (op 24)
    it has not answered yet: "sig" must be upper-case hex of a SHA-256
    signature (RSA PKCS#1 v1.5 or ECDSA) of the material with the key of the
    first certificate in "cert", and that certificate must be the one the
    link presented in TLS, when it presented one. The answer is op 25
    {"result": "OK"}, or {"result": "Failed"}, with the op 25's id.
  - What would break this is refused: "raw" actions, "header", "ws", "hex"
    and "answerOp" in actions and rules, other frames (a command's error, an
    answer's or rule's "error" log line), rules for op 25, rules that leave
    ops 1, 3 or 10 unanswered, "noTls", and an "upgrade" that is not a 101
    or a redirect with a "location" (its keys "raw", "accept", "protocol",
    "headers" and "upgradeFields").
  - The link's frames are checked too: ops a link sends (1, 3, 9, 10, 17,
    18, 19, 25), a transaction id on requests (1, 3, 10, 25) and 0 on the
    others; a breach is a "strict" log line and counts as an error.
"""
import argparse
import asyncio
import base64
import collections
import ctypes
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import time

HEADER = struct.Struct("!BBHIH")
HEADER_FIELDS = ("version", "reserved", "op", "transactionId", "payloadLength")
MAX_PAYLOAD = 31744
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SUBPROTOCOL = "vkl-veskapoint-v1"
INVERT = bytes(255 - i for i in range(256))
OPCODES = {"continuation": 0, "text": 1, "binary": 2, "close": 8, "ping": 9, "pong": 10}
REASONS = {101: "Switching Protocols", 200: "OK", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect"}
ANSWER_OPS = {1: 2, 3: 4, 10: 11, 17: 17, 18: 18, 19: 19, 25: 25}
# What docs/relay-protocol.md lets each side send, for --strict.
RELAY_SENDS = {2, 4, 6, 8, 9, 11, 16, 17, 18, 19, 20, 21, 22, 24, 25}
LINK_SENDS = {1, 3, 9, 10, 17, 18, 19, 25}
# The longest control command line.
CONTROL_LINE_LIMIT = 64 << 20
REQUESTS = {1, 3, 10, 25}                 # the link's requests, each answered once
ANSWERS = {2: 1, 4: 3, 11: 10, 25: 25}    # answer op -> the request op it answers
JSON_OPS = {2, 4, 11, 16, 24, 25}          # payloads the link reads as JSON objects
STRICT_UPGRADE_KEYS = {"answer", "status", "reason", "location", "closeAfterAnswer"}
STRICT_REFUSED_KEYS = ("header", "ws", "hex", "answerOp")
READ_CHUNK = 65536
# How long a control "wait" waits when it names no limit: it ends when its
# counters hold, and the limit only ends a hung test.
WAIT_LIMIT_MS = 60000
HEAD_LIMIT = 16384
# The datagrams of a session the relay keeps for "udpForge" and "udpReplay".
SENT_KEPT = 4096


class CommandError(Exception):
    pass


# The tasks started in the background. The event loop keeps only weak
# references to tasks, and a task that waits on a stream reader (as the
# control on stdin does) is referenced by nothing else: the garbage collector
# would end it midway.
BACKGROUND = set()


def background(coroutine):
    task = asyncio.ensure_future(coroutine)
    BACKGROUND.add(task)
    task.add_done_callback(BACKGROUND.discard)
    return task


def describe_error(error):
    return str(error) if isinstance(error, CommandError) else "%s: %s" % (type(error).__name__, error)


def complement(data):
    return data.translate(INVERT)


def xor_mask(data, key):
    n = len(data)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode("ascii")).digest()).decode("ascii")


def ws_frame(opcode, payload, fin=True, rsv=0, mask_key=None):
    first = (0x80 if fin else 0) | ((rsv & 7) << 4) | (opcode & 0x0F)
    mask_bit = 0x80 if mask_key is not None else 0
    n = len(payload)
    if n <= 125:
        head = bytes([first, mask_bit | n])
    elif n <= 0xFFFF:
        head = bytes([first, mask_bit | 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, mask_bit | 127]) + struct.pack("!Q", n)
    if mask_key is not None:
        return head + mask_key + xor_mask(payload, mask_key)
    return head + payload


def relay_frame(op, transaction_id, payload, header=None):
    fields = {"version": 1, "reserved": 0, "op": op, "transactionId": transaction_id,
              "payloadLength": len(payload)}
    for name, value in (header or {}).items():
        if name not in fields:
            raise CommandError("unknown header field %r" % name)
        fields[name] = value
    try:
        return HEADER.pack(*(int(fields[name]) for name in HEADER_FIELDS)) + payload
    except (struct.error, TypeError, ValueError) as e:
        raise CommandError("header: %s" % e)


def encode_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def payload_of(spec):
    """The payload bytes an action or rule names by "json", "hex", "text" or "length"."""
    try:
        if "hex" in spec:
            return bytes.fromhex(spec["hex"])
        if "text" in spec:
            return spec["text"].encode("utf-8")
        if "length" in spec:
            n = int(spec["length"])
            return (bytes(range(256)) * (n // 256 + 1))[:n]
        if "json" in spec:
            return encode_json(spec["json"])
    except (ValueError, TypeError, AttributeError) as e:
        raise CommandError("payload: %s" % e)
    return b""


def merge(base, change):
    """Objects merge key by key, null removes a key, anything else replaces."""
    if not isinstance(base, dict) or not isinstance(change, dict):
        return change
    out = dict(base)
    for key, value in change.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = merge(out.get(key), value)
    return out


SCRIPT_KEYS = {"ops": dict, "firstServerToken": int, "closeAfterFrames": int, "closeMode": str, "noTls": bool,
               "upgrade": dict, "onConnect": list, "perConnection": dict, "pong": bool, "closeReply": bool,
               "bridge": bool, "udp": dict, "challengeEveryMs": int, "pingEveryMs": int, "flood": dict,
               "perClient": dict, "udpFlood": dict, "stopReading": bool}
# Keys that name scripts of their own, not allowed inside those.
NESTING_KEYS = ("perConnection", "perClient")
CLOSE_MODES = ("tls", "abort", "reset")
UDP_KEYS = {"cryptoType": int, "bytesInIvField": int, "keepaliveIntervalSecs": int, "lastCtr": int, "pepper": str,
            "firstCtr": int}
FLOOD_KEYS = {"perSecond": int, "op": int, "token": int, "bytes": int, "ping": bool, "json": dict, "text": str}
UDP_FLOOD_KEYS = {"perSecond": int, "bytes": int}
# The largest datagram payload over IPv4.
MAX_DATAGRAM = 65507
# The key-material pepper of the engine's shared-key path (a fixed text of
# its build); "udp": {"pepper"} names another.
ENGINE_PEPPER = "048fa728-a21d-4f0d-b3c5-ad411bb78295"
# How long a stream that left (op 3, or its connection's end) still takes
# data that was on its way: UDP and TLS do not keep each other's order.
RETIRED_SECS = 1.0


def check_script(script, nested=False, strict=False):
    """Refuses a script the relay would stumble over later, naming the key
    (with `strict`, also what would send a link more than the document
    names)."""
    if not isinstance(script, dict):
        raise CommandError("a script is a JSON object")
    for key, value in script.items():
        kind = SCRIPT_KEYS.get(key)
        if kind is None or (nested and key in NESTING_KEYS):
            raise CommandError("unknown script key %r" % key)
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise CommandError("script key %r needs a JSON %s" % (key, {dict: "object", list: "array", int: "integer",
                                                                        str: "text", bool: "boolean"}[kind]))
    for op, rule in script.get("ops", {}).items():
        if not op.isdigit() or not isinstance(rule, (str, dict)):
            raise CommandError("ops: %r needs an op number and a text or object rule" % op)
    if script.get("closeMode", "tls") not in CLOSE_MODES:
        raise CommandError("closeMode is one of %s" % ", ".join(CLOSE_MODES))
    check_udp_options(script.get("udp", {}))
    check_keys("flood", script.get("flood", {}), FLOOD_KEYS)
    flood = script.get("flood")
    if flood is not None and not (0 < flood.get("perSecond", 0) <= 1000000 and 0 <= flood.get("op", 9) <= 65535
                                  and 0 <= flood.get("token", 65535) <= 65535
                                  and 0 <= flood.get("bytes", 30) <= MAX_PAYLOAD - 2
                                  and len(flood_payload(flood)) <= MAX_PAYLOAD):
        raise CommandError("flood: perSecond 1-1000000, op and token 0-65535, payloads up to %d bytes"
                           % MAX_PAYLOAD)
    check_keys("udpFlood", script.get("udpFlood", {}), UDP_FLOOD_KEYS)
    udp_flood = script.get("udpFlood")
    if udp_flood is not None and not (0 < udp_flood.get("perSecond", 0) <= 1000000
                                      and 0 < udp_flood.get("bytes", 64) <= MAX_DATAGRAM):
        raise CommandError("udpFlood: perSecond 1-1000000, bytes 1-%d" % MAX_DATAGRAM)
    for number, part in script.get("perConnection", {}).items():
        if not number.isdigit():
            raise CommandError("perConnection: %r is not a connection number" % number)
        check_script(part, nested=True, strict=strict)
    for part in script.get("perClient", {}).values():
        check_script(part, nested=True, strict=strict)
    if strict:
        check_strict_script(script)


def check_keys(name, values, kinds):
    for key, value in values.items():
        kind = kinds.get(key)
        if kind is None or not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise CommandError("%s: unknown key or wrong type %r" % (name, key))


def check_udp_options(options):
    if not isinstance(options, dict):
        raise CommandError("udp: a JSON object")
    check_keys("udp", options, UDP_KEYS)
    if options.get("cryptoType", 1) not in (1, 2, 3, 4):
        raise CommandError("udp: cryptoType is 1 to 4")
    if not 1 <= options.get("firstCtr", 1) <= 0xFFFFFFFF:
        raise CommandError("udp: firstCtr is 1 to 4294967295")


def flood_payload(plan):
    """The payload of a "flood" frame (its stream token aside)."""
    if "json" in plan:
        return encode_json(plan["json"])
    if "text" in plan:
        return plan["text"].encode("utf-8")
    return bytes(plan.get("bytes", 30))


def check_strict_script(script):
    if script.get("noTls"):
        raise CommandError("strict: noTls")
    for key in ("flood", "udpFlood"):
        if key in script:
            raise CommandError("strict: %s" % key)
    upgrade = script.get("upgrade", {})
    for key in upgrade:
        if key not in STRICT_UPGRADE_KEYS:
            raise CommandError("strict: upgrade key %r" % key)
    status = upgrade.get("status", 101)
    if status != 101 and not (isinstance(status, int) and 300 <= status <= 399 and upgrade.get("location")):
        raise CommandError("strict: an upgrade answer is 101 or a redirect with a location")
    for op, rule in script.get("ops", {}).items():
        rule = {"action": rule} if isinstance(rule, str) else rule
        if int(op) == 25:
            raise CommandError("strict: the answer to op 25 is the relay's check")
        if int(op) in REQUESTS and rule.get("action", "answer") != "answer":
            raise CommandError("strict: op %s is a request and is answered" % op)
        for key in STRICT_REFUSED_KEYS:
            if key in rule:
                raise CommandError("strict: %r in the rule for op %s" % (key, op))
    for action in script.get("onConnect", []):
        check_strict_action(action)
    for rule in script.get("ops", {}).values():
        for action in (rule.get("then", []) if isinstance(rule, dict) else []):
            check_strict_action(action)


def check_strict_action(action):
    if not isinstance(action, dict):
        raise CommandError("an action is a JSON object")
    if action.get("cmd") == "raw":
        raise CommandError("strict: raw bytes")
    for key in ("header", "ws"):
        if key in action:
            raise CommandError("strict: %r in an action" % key)
    for inner in action.get("actions", []) if action.get("cmd") == "batch" else []:
        check_strict_action(inner)


def mask_key_of(spec):
    if not spec.get("mask"):
        return None
    if "maskKey" in spec:
        try:
            key = bytes.fromhex(spec["maskKey"])
        except (ValueError, TypeError) as e:
            raise CommandError("maskKey: %s" % e)
        if len(key) != 4:
            raise CommandError("maskKey needs 4 bytes")
        return key
    return os.urandom(4)


def opcode_of(value):
    if isinstance(value, str):
        if value not in OPCODES:
            raise CommandError("unknown opcode %r" % value)
        return OPCODES[value]
    if not isinstance(value, int) or not 0 <= value <= 15:
        raise CommandError("opcode must be a name or 0..15")
    return value


def client_common_name(ssl_object):
    try:
        certificate = ssl_object.getpeercert()
    except (ValueError, ssl.SSLError):
        return None
    for rdn in (certificate or {}).get("subject", ()):
        for name, value in rdn:
            if name == "commonName":
                return value
    return None


def export_keying_material(ssl_object, label, size=32):
    """RFC 5705 exporter of a connection. Python's ssl module (3.11) has no
    call for it, so this reaches the connection's SSL pointer through the
    layout of CPython 3.11's _ssl._SSLSocket (object head, socket weakref,
    SSL*, context) and calls OpenSSL directly. The layout is proved before the
    pointer is used: the context slot must be the object's own context and
    OpenSSL must report the same protocol version as Python; otherwise the
    exporter is reported unavailable instead."""
    inner = getattr(ssl_object, "_sslobj", None)
    if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11) or inner is None \
            or ctypes.sizeof(ctypes.c_void_p) != 8 or type(inner).__basicsize__ != 96:
        raise OSError("not available in this python's ssl module")
    slots = (ctypes.c_void_p * 5).from_address(id(inner))
    if slots[4] != id(inner.context):
        raise OSError("unexpected _ssl object layout")
    libssl = ctypes.CDLL("libssl.so.3")
    libssl.SSL_get_version.restype = ctypes.c_char_p
    libssl.SSL_get_version.argtypes = [ctypes.c_void_p]
    if libssl.SSL_get_version(slots[3]).decode() != ssl_object.version():
        raise OSError("unexpected _ssl object layout")
    libssl.SSL_export_keying_material.restype = ctypes.c_int
    libssl.SSL_export_keying_material.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
        ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    out = ctypes.create_string_buffer(size)
    raw_label = label.encode("ascii")
    if libssl.SSL_export_keying_material(slots[3], out, size, raw_label, len(raw_label), None, 0, 0) != 1:
        raise OSError("SSL_export_keying_material failed")
    return out.raw.hex()


class Log:
    """JSON lines, flushed once per pass of the event loop so a reader of the
    file sees every line of a burst without a write call per frame."""

    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.flush_pending = False

    def write(self, event, **fields):
        if self.file is None:
            return
        record = {"event": event, "monoNs": time.monotonic_ns()}
        record.update(fields)
        self.file.write(json.dumps(record, ensure_ascii=False) + "\n")
        if not self.flush_pending:
            self.flush_pending = True
            asyncio.get_running_loop().call_soon(self.flush)

    def flush(self):
        self.flush_pending = False
        if self.file is not None:
            self.file.flush()

    def close(self):
        if self.file is not None:
            self.file.flush()
            self.file.close()
            self.file = None


class Counters:
    def __init__(self):
        self.frames_in = collections.Counter()
        self.frames_out = collections.Counter()
        self.ws_in = collections.Counter()
        self.ws_out = collections.Counter()
        self.udp_in = collections.Counter()
        self.udp_out = collections.Counter()
        self.udp_dropped = 0
        self.udp_lost = 0
        self.udp_flood = 0
        self.udp_forged = 0
        self.udp_replayed = 0
        self.errors = 0

    def report(self):
        return {"framesIn": {str(k): v for k, v in sorted(self.frames_in.items())},
                "framesOut": {str(k): v for k, v in sorted(self.frames_out.items())},
                "wsIn": {str(k): v for k, v in sorted(self.ws_in.items())},
                "wsOut": {str(k): v for k, v in sorted(self.ws_out.items())},
                "udpIn": {str(k): v for k, v in sorted(self.udp_in.items())},
                "udpOut": {str(k): v for k, v in sorted(self.udp_out.items())},
                "udpDropped": self.udp_dropped,
                "udpLost": self.udp_lost,
                "udpFlood": self.udp_flood,
                "udpForged": self.udp_forged,
                "udpReplayed": self.udp_replayed,
                "errors": self.errors}


def describe_frame(frame, quiet_stream):
    """Log fields of a relay frame in network order; None when it is op 9 and
    stream frames are not logged."""
    fields = dict(zip(HEADER_FIELDS, HEADER.unpack_from(frame)))
    if quiet_stream and fields["op"] == 9:
        return None
    out = {"hex": frame.hex(), "header": fields}
    payload = frame[10:]
    if fields["op"] == 9:
        if len(payload) >= 2:
            out["streamToken"] = struct.unpack_from("!H", payload)[0]
    elif payload:
        try:
            out["json"] = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError) as e:
            out["jsonError"] = str(e)
        if isinstance(out.get("json"), dict) and "streamingPwd" in out["json"]:
            # The UDP path's secret: its length only.
            out["json"]["streamingPwd"] = "<%d characters>" % len(str(out["json"]["streamingPwd"]))
            del out["hex"]
    return out


class Connection:
    def __init__(self, relay, number, reader, writer):
        self.relay = relay
        self.number = number
        self.reader = reader
        self.writer = writer
        self.state = "tcp"              # tcp, tls, upgrading, open, closed
        self.websocket = relay.args.transport == "wss"
        self.counters = Counters()
        self.frames_received = 0
        self.next_server_token = None
        self.inbuf = bytearray()
        self.out = []                   # bytes of the current read pass, written together
        self.closing = False
        self.close_reason = "peer"
        self.script_cache = (-1, None)
        self.streams = {}               # relay mode: server token -> group (missionId, streamId)
        self.retired = {}               # server token -> (group, until): streams gone a moment ago
        self.udp = None                 # the UdpSession of this connection's offer
        self.pending = {}               # --strict: the link's requests not answered yet: id -> op
        self.challenges = collections.deque()  # --strict: materials of op 24s the link has not answered
        self.client_der = None          # the certificate the link presented in TLS (DER)
        self.client_cn = None           # its common name, once TLS is up

    # -- script -------------------------------------------------------------
    @property
    def script(self):
        key, cached = self.script_cache
        if key != (self.relay.script_version, self.client_cn):
            base = self.relay.script
            cached = base
            if self.client_cn is not None:
                cached = merge(cached, base.get("perClient", {}).get(self.client_cn, {}))
            cached = merge(cached, base.get("perConnection", {}).get(str(self.number), {}))
            if not isinstance(cached, dict):
                cached = {}
            self.script_cache = ((self.relay.script_version, self.client_cn), cached)
        return cached

    def log(self, event, **fields):
        self.relay.log.write(event, conn=self.number, **fields)

    def error(self, text, **fields):
        self.counters.errors += 1
        self.relay.counters.errors += 1
        self.log("error", error=text, **fields)

    # -- output -------------------------------------------------------------
    def write(self, data):
        if self.state == "closed" or self.closing or self.writer.transport.is_closing():
            return False
        self.writer.write(data)
        return True

    def flush_out(self):
        if self.out:
            data = b"".join(self.out)
            self.out.clear()
            self.write(data)

    def relay_bytes(self, frame, ws_spec=None):
        """Wire bytes of one relay frame (as built, network order), logged."""
        if self.relay.args.strict:
            self.check_strict_frame(frame, ws_spec)
        ws_spec = ws_spec or {}
        fields = describe_frame(frame, self.relay.args.quiet_stream)
        if not self.websocket:
            wire = frame
        else:
            opcode = opcode_of(ws_spec.get("opcode", 2))
            body = complement(frame) if ws_spec.get("complement", True) else frame
            key = mask_key_of(ws_spec)
            rsv = int(ws_spec.get("rsv", 0))
            fin = bool(ws_spec.get("fin", True))
            wire = ws_frame(opcode, body, fin, rsv, key)
            if fields is not None:
                fields["ws"] = {"fin": fin, "rsv": rsv, "opcode": opcode, "masked": key is not None,
                                "maskKey": key.hex() if key else None, "length": len(body)}
        op = struct.unpack_from("!H", frame, 2)[0]
        self.counters.frames_out[op] += 1
        self.relay.counters.frames_out[op] += 1
        if fields is not None:
            self.log("frame", dir="out", **fields)
        return wire

    def check_strict_frame(self, frame, ws_spec):
        """Refuses (CommandError) a relay frame the document does not let a
        relay send; keeps the answers and challenges it lets through."""
        if ws_spec:
            raise CommandError("strict: WebSocket frame overrides")
        version, reserved, op, transaction_id, length = HEADER.unpack_from(frame)
        payload = frame[10:]
        if version != 1 or reserved != 0:
            raise CommandError("strict: version %d, reserved %d" % (version, reserved))
        if length != len(payload) or length > MAX_PAYLOAD:
            raise CommandError("strict: payloadLength %d for %d payload bytes" % (length, len(payload)))
        if op not in RELAY_SENDS:
            raise CommandError("strict: a relay does not send op %d" % op)
        if op in ANSWERS:
            if transaction_id == 0 or self.pending.get(transaction_id) != ANSWERS[op]:
                raise CommandError("strict: op %d with transaction %d answers no op %d of the link"
                                   % (op, transaction_id, ANSWERS[op]))
        elif transaction_id != 0:
            raise CommandError("strict: op %d is no answer and carries transaction 0" % op)
        body = None
        if op == 9:
            if len(payload) < 2:
                raise CommandError("strict: op 9 without a stream token")
        elif payload or op in JSON_OPS:
            try:
                body = json.loads(payload.decode("utf-8"))
            except (UnicodeDecodeError, ValueError, RecursionError) as e:
                raise CommandError("strict: op %d payload is not JSON: %s" % (op, e))
            if not isinstance(body, dict):
                raise CommandError("strict: op %d payload is not a JSON object" % op)
        if op == 24 and not (isinstance(body.get("material"), str) and body["material"]):
            raise CommandError("strict: op 24 without a material")
        if op == 25 and body.get("result") not in ("OK", "Failed"):
            raise CommandError("strict: op 25 result is \"OK\" or \"Failed\"")
        if op in ANSWERS:
            del self.pending[transaction_id]
        if op == 24:
            self.challenges.append(body["material"])

    def ws_bytes(self, spec):
        opcode = opcode_of(spec.get("opcode", "ping"))
        payload = payload_of(spec)
        key = mask_key_of(spec)
        rsv = int(spec.get("rsv", 0))
        fin = bool(spec.get("fin", True))
        if self.relay.args.strict and (opcode not in (8, 9, 10) or not fin or rsv or key is not None
                                       or len(payload) > 125):
            raise CommandError("strict: WebSocket frames besides relay frames are final, unmasked Ping, "
                               "Pong or Close of at most 125 bytes")
        self.counters.ws_out[opcode] += 1
        self.relay.counters.ws_out[opcode] += 1
        self.log("ws", dir="out", opcode=opcode, fin=fin, rsv=rsv, masked=key is not None, hex=payload.hex())
        return ws_frame(opcode, payload, fin, rsv, key)

    def action_bytes(self, action):
        """Bytes of one send/ws/raw action."""
        cmd = action.get("cmd")
        if cmd == "send":
            try:
                op = int(action.get("op", 0))
                transaction_id = int(action.get("transactionId", 0))
            except (TypeError, ValueError) as e:
                raise CommandError(str(e))
            return self.relay_bytes(relay_frame(op, transaction_id, payload_of(action), action.get("header")),
                                    action.get("ws"))
        if cmd == "ws":
            return self.ws_bytes(action)
        if cmd == "raw":
            if self.relay.args.strict:
                raise CommandError("strict: raw bytes")
            data = payload_of(action)
            self.log("raw", dir="out", hex=data.hex())
            return data
        raise CommandError("%r cannot be batched" % cmd)

    async def perform(self, action):
        """One action on this connection."""
        cmd = action.get("cmd")
        if cmd in ("send", "ws", "raw"):
            data = self.action_bytes(action)
            split = action.get("split")
            if not split:
                self.write(data)
            else:
                gap = float(action.get("gapMs", 0)) / 1000.0
                pieces, at = [], 0
                for size in split:
                    pieces.append(data[at:at + int(size)])
                    at += int(size)
                pieces.append(data[at:])
                for i, piece in enumerate(p for p in pieces if p):
                    if i and gap:
                        await asyncio.sleep(gap)
                    if self.write(piece):
                        await self.writer.drain()
        elif cmd == "batch":
            self.write(b"".join(self.action_bytes(a) for a in action.get("actions", [])))
        elif cmd == "sleep":
            await asyncio.sleep(float(action.get("ms", 0)) / 1000.0)
        elif cmd == "close":
            mode = action.get("mode", "tls")
            if mode not in CLOSE_MODES:
                raise CommandError("close mode is one of %s" % ", ".join(CLOSE_MODES))
            self.close(mode, "asked")
        else:
            raise CommandError("unknown action %r" % cmd)
        if not self.closing and not self.writer.transport.is_closing():
            try:
                await self.writer.drain()
            except (ConnectionError, OSError):
                pass

    async def perform_all(self, actions):
        for action in actions or []:
            try:
                await self.perform(action)
            except Exception as e:  # a bad action in a script must not end the relay
                self.error("script action: %s" % describe_error(e), action=action)

    def close(self, mode, reason):
        if self.closing or self.state == "closed":
            return
        self.flush_out()
        self.closing = True
        self.close_reason = reason
        self.log("closing", mode=mode, reason=reason)
        transport = self.writer.transport
        if mode == "reset":
            sock = transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            transport.abort()
        elif mode == "abort":
            transport.abort()
        else:
            transport.close()
            # The TLS close waits for the peer's close_notify; a peer that
            # never sends one must not hold the connection for long.
            asyncio.get_running_loop().call_later(2.0, transport.abort)

    # -- lifecycle ----------------------------------------------------------
    async def run(self):
        peer = self.writer.get_extra_info("peername")
        self.log("open", peer="%s:%d" % (peer[0], peer[1]) if peer else None)
        try:
            await self.serve()
        except (ConnectionError, OSError, asyncio.IncompleteReadError, ssl.SSLError) as e:
            if not self.closing:
                self.close_reason = "ioError"
                self.log("ioError", error=str(e) or type(e).__name__)
        except Exception as e:  # a fault of the relay ends this connection only
            self.close_reason = "relayFault"
            self.error("relay fault: %s" % describe_error(e))
        finally:
            self.flush_out()
            self.state = "closed"
            self.relay.closed += 1
            self.relay.forget(self)
            self.log("close", reason=self.close_reason)
            if not self.writer.transport.is_closing():
                self.writer.transport.abort()

    async def serve(self):
        if self.script.get("noTls"):
            await self.perform_all(self.script.get("onConnect"))
            await self.read_plain()
            return
        try:
            await self.writer.start_tls(self.relay.tls_context)
        except (ssl.SSLError, ConnectionError, OSError, asyncio.TimeoutError) as e:
            self.log("tlsError", error=str(e) or type(e).__name__)
            return
        self.state = "tls"
        ssl_object = self.writer.get_extra_info("ssl_object")
        self.client_cn = client_common_name(ssl_object)
        self.log("tls", version=ssl_object.version(), cipher=(ssl_object.cipher() or [None])[0],
                 sni=getattr(ssl_object, "relay_sni", None), clientCN=self.client_cn)
        try:
            self.client_der = ssl_object.getpeercert(binary_form=True)
        except (ValueError, ssl.SSLError):
            self.client_der = None
        label = self.relay.args.export_label
        if label:
            try:
                self.log("exporter", label=label, hex=export_keying_material(ssl_object, label))
            except OSError as e:
                self.log("exporter", label=label, error=str(e))
        if self.websocket:
            self.state = "upgrading"
            if not await self.upgrade():
                return
        self.state = "open"
        await self.perform_all(self.script.get("onConnect"))
        background(self.every("challengeEveryMs", self.challenge))
        if self.websocket:
            background(self.every("pingEveryMs", self.ping))
        background(self.flood())
        background(self.udp_flood())
        await self.read_frames()

    async def every(self, key, send):
        """send() every script[key] ms while the connection is open; a script
        without the key (or 0) pauses it."""
        while self.state == "open" and not self.closing:
            interval = self.script.get(key, 0)
            await asyncio.sleep(interval / 1000.0 if interval > 0 else 0.1)
            if interval > 0 and self.script.get(key, 0) > 0 and self.state == "open" and not self.closing:
                try:
                    send()
                except Exception as e:  # a fault of the relay ends this connection only
                    self.error("%s: %s" % (key, describe_error(e)))

    async def flood(self):
        """The script's "flood" (see SCRIPT) while the connection is open; a
        script without it pauses the flood."""
        sent, plan, wire = 0, None, None
        try:
            while self.state == "open" and not self.closing:
                if self.script.get("flood") != plan:
                    plan, wire = self.script.get("flood"), None
                if not plan:
                    await asyncio.sleep(0.05)
                    continue
                if wire is None:
                    if plan.get("ping"):
                        wire, counters, key = self.ws_bytes({"opcode": "ping", "hex": "00" * 8}), "ws_out", 9
                    else:
                        op = plan.get("op", 9)
                        payload = flood_payload(plan)
                        if op == 9:
                            payload = struct.pack("!H", plan.get("token", 65535)) + payload
                        wire, counters, key = self.relay_bytes(relay_frame(op, 0, payload)), "frames_out", op
                    sent += self.write(wire)
                    done, start = 1, time.monotonic()
                await asyncio.sleep(0.01)
                if self.script.get("flood") != plan:
                    continue  # stopped or changed meanwhile: nothing more of this one
                count = int((time.monotonic() - start) * plan["perSecond"]) - done
                if count > 0 and self.write(wire * count):
                    sent += count
                    done += count
                    getattr(self.counters, counters)[key] += count
                    getattr(self.relay.counters, counters)[key] += count
                    # As fast as the connection takes them: TCP's own pace.
                    await self.writer.drain()
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        except Exception as e:  # a fault of the relay ends this connection only
            self.error("flood: %s" % describe_error(e))
        if sent:
            self.log("flood", sent=sent)

    async def udp_flood(self):
        """The script's "udpFlood" (see SCRIPT) while the connection is open
        and its UDP path has a peer."""
        sent, plan, start, done = 0, None, None, 0
        try:
            while self.state == "open" and not self.closing:
                session = self.udp
                if self.script.get("udpFlood") != plan or session is None or session.peer is None:
                    plan, start = self.script.get("udpFlood"), None
                if not plan or session is None or session.peer is None:
                    await asyncio.sleep(0.05)
                    continue
                if start is None:
                    start, done = time.monotonic(), 0
                await asyncio.sleep(0.01)
                count = int((time.monotonic() - start) * plan["perSecond"]) - done
                size = plan.get("bytes", 64)
                noise = os.urandom(count * size) if count > 0 else b""
                for at in range(0, len(noise), size):
                    if self.relay.udp_transport is not None:
                        self.relay.udp_transport.sendto(noise[at:at + size], session.peer)
                if count > 0:
                    done += count
                    sent += count
                    self.counters.udp_flood += count
                    self.relay.counters.udp_flood += count
        except OSError:
            pass
        except Exception as e:  # a fault of the relay ends this connection's flood only
            self.error("udpFlood: %s" % describe_error(e))
        if sent:
            self.log("udpFlood", sent=sent)

    def challenge(self):
        material = "challenge-%d-%s" % (self.number, os.urandom(16).hex())
        self.write(self.relay_bytes(relay_frame(24, 0, encode_json({"material": material}))))

    def ping(self):
        self.write(self.ws_bytes({"opcode": "ping", "hex": os.urandom(8).hex()}))

    async def read_plain(self):
        while not self.closing:
            data = await self.reader.read(READ_CHUNK)
            if not data:
                return
            self.log("raw", dir="in", hex=data.hex())

    # -- WebSocket upgrade --------------------------------------------------
    async def upgrade(self):
        buffer = bytearray()
        while b"\r\n\r\n" not in buffer:
            if len(buffer) > HEAD_LIMIT:
                self.error("upgrade request head over %d bytes" % HEAD_LIMIT)
                return False
            data = await self.reader.read(4096)
            if not data:
                self.log("upgradeRequest", lines=buffer.decode("latin-1").split("\r\n"), complete=False)
                return False
            buffer += data
        head, _, rest = bytes(buffer).partition(b"\r\n\r\n")
        self.inbuf += rest
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if colon:
                headers[name.strip().lower()] = value.strip()
        request = lines[0].split(" ")
        key = headers.get("sec-websocket-key", "")
        offered = [p.strip() for p in headers.get("sec-websocket-protocol", "").split(",") if p.strip()]
        accept = accept_value(key) if key else None
        self.log("upgradeRequest", lines=lines, path=request[1] if len(request) > 1 else None, key=key,
                 accept=accept, protocols=offered)
        if len(request) != 3 or request[0] != "GET" or request[2] != "HTTP/1.1" or not key:
            self.error("not a WebSocket upgrade request")

        plan = self.script.get("upgrade", {})
        if plan.get("answer", True) is False:
            await self.read_plain()
            return False
        status = int(plan.get("status", 101))
        if "raw" in plan:
            answer = plan["raw"].encode("utf-8")
        else:
            fields = []
            if status == 101 or plan.get("upgradeFields", False):
                fields += [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                           ("Sec-WebSocket-Accept", plan.get("accept", accept or ""))]
                protocol = plan.get("protocol", SUBPROTOCOL if SUBPROTOCOL in offered else None)
                if protocol is not None:
                    fields.append(("Sec-WebSocket-Protocol", protocol))
            if status != 101:
                if plan.get("location") is not None:
                    fields.append(("Location", plan["location"]))
                fields.append(("Content-Length", "0"))
            for name, value in plan.get("headers", {}).items():
                fields = [f for f in fields if f[0].lower() != name.lower()]
                if value is not None:
                    fields.append((name, str(value)))
            reason = plan.get("reason", REASONS.get(status, "Status"))
            answer_lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % f for f in fields]
            answer = ("\r\n".join(answer_lines) + "\r\n\r\n").encode("utf-8")
        self.log("upgradeAnswer", status=status, lines=answer.decode("utf-8", "replace").split("\r\n"))
        # The answer goes out as a write (and TLS record) of its own: frames
        # that follow must not share the read that returns the head.
        self.write(answer)
        await self.writer.drain()
        if status != 101 or plan.get("closeAfterAnswer"):
            if plan.get("closeAfterAnswer", False):
                self.close(self.script.get("closeMode", "tls"), "upgrade answered")
            await self.read_plain()
            return False
        return True

    # -- reading ------------------------------------------------------------
    async def read_frames(self):
        parse = self.parse_websocket if self.websocket else self.parse_relay_stream
        paused = False
        while not self.closing:
            if bool(self.script.get("stopReading")) != paused:
                paused = not paused
                transport = self.writer.transport
                (transport.pause_reading if paused else transport.resume_reading)()
                self.log("reading", stopped=paused)
            if paused:
                await asyncio.sleep(0.05)
                continue
            if self.inbuf:
                received_ns = time.monotonic_ns()
                parse(received_ns)
                self.flush_out()
                if self.closing:
                    return
                await self.writer.drain()
            data = await self.reader.read(READ_CHUNK)
            if not data:
                return
            self.inbuf += data

    def parse_relay_stream(self, received_ns):
        buffer, at = self.inbuf, 0
        try:
            while len(buffer) - at >= 10 and not self.closing:
                version, _, _, _, length = HEADER.unpack_from(buffer, at)
                if version != 1 or length > MAX_PAYLOAD:
                    self.error("invalid protocol version" if version != 1 else "invalid payload size",
                               hex=bytes(buffer[at:at + 10]).hex())
                    self.close("abort", "bad header")
                    return
                if len(buffer) - at < 10 + length:
                    break
                frame = bytes(buffer[at:at + 10 + length])
                at += 10 + length
                self.on_frame(frame, received_ns, None)
        finally:
            del buffer[:at]

    def parse_websocket(self, received_ns):
        buffer, at = self.inbuf, 0
        try:
            while not self.closing:
                available = len(buffer) - at
                if available < 2:
                    return
                first, second = buffer[at], buffer[at + 1]
                fin, rsv, opcode = bool(first & 0x80), (first >> 4) & 7, first & 0x0F
                masked, length = bool(second & 0x80), second & 0x7F
                head = 2
                if length == 126:
                    if available < 4:
                        return
                    length = struct.unpack_from("!H", buffer, at + 2)[0]
                    head = 4
                elif length == 127:
                    if available < 10:
                        return
                    length = struct.unpack_from("!Q", buffer, at + 2)[0]
                    head = 10
                limit = 125 if opcode >= 8 else 10 + MAX_PAYLOAD
                if length > limit:
                    self.error("WebSocket frame of %d bytes over %d" % (length, limit), opcode=opcode)
                    self.close("abort", "oversized WebSocket frame")
                    return
                key = None
                if masked:
                    if available < head + 4:
                        return
                    key = bytes(buffer[at + head:at + head + 4])
                    head += 4
                if available < head + length:
                    return
                payload = bytes(buffer[at + head:at + head + length])
                at += head + length
                if key is not None:
                    payload = xor_mask(payload, key)
                info = {"fin": fin, "rsv": rsv, "opcode": opcode, "masked": masked,
                        "maskKey": key.hex() if key else None, "length": length}
                self.on_websocket_frame(info, payload, received_ns)
        finally:
            del buffer[:at]

    def on_websocket_frame(self, info, payload, received_ns):
        opcode = info["opcode"]
        if not info["masked"]:
            self.error("client WebSocket frame without mask", ws=info)
        if info["rsv"]:
            self.error("client WebSocket frame with RSV bits", ws=info)
        if opcode == 2 and info["fin"]:
            frame = complement(payload)
            if len(frame) < 10:
                self.error("binary frame shorter than a relay header", ws=info, hex=frame.hex())
                return
            version, _, _, _, length = HEADER.unpack_from(frame)
            if version != 1 or length > MAX_PAYLOAD or length != len(frame) - 10:
                self.error("relay frame does not fill its binary frame" if version == 1 and length <= MAX_PAYLOAD
                           else ("invalid protocol version" if version != 1 else "invalid payload size"),
                           ws=info, hex=frame.hex())
                return
            self.on_frame(frame, received_ns, info)
            return
        self.counters.ws_in[opcode] += 1
        self.relay.counters.ws_in[opcode] += 1
        self.log("ws", dir="in", hex=payload.hex(), **info)
        if opcode == 9:
            if self.script.get("pong", True):
                self.out.append(self.ws_bytes({"opcode": "pong", "hex": payload.hex()}))
        elif opcode == 8:
            if self.script.get("closeReply", True):
                self.out.append(self.ws_bytes({"opcode": "close", "hex": payload[:2].hex()}))
            self.close("tls", "WebSocket close received")
        elif opcode != 10:
            self.error("unexpected WebSocket frame from the client", ws=info)

    # -- relay frames -------------------------------------------------------
    def on_frame(self, frame, received_ns, ws_info):
        _, _, op, transaction_id, _ = HEADER.unpack_from(frame)
        self.counters.frames_in[op] += 1
        self.relay.counters.frames_in[op] += 1
        self.frames_received += 1
        fields = describe_frame(frame, self.relay.args.quiet_stream)
        if fields is not None:
            if ws_info is not None:
                fields["ws"] = ws_info
            self.log("frame", dir="in", **fields)
        strict = self.relay.args.strict
        if strict:
            self.check_link_frame(op, transaction_id)
            if op in REQUESTS and transaction_id != 0:
                self.pending[transaction_id] = op

        script = self.script
        rule = script.get("ops", {}).get(str(op), {})
        if isinstance(rule, str):
            rule = {"action": rule}
        bridge = bool(script.get("bridge"))
        action = rule.get("action") or ("bridge" if op == 9 and bridge else "echo" if op == 9
                                        else "answer" if op in ANSWER_OPS else "log")
        if strict and op == 25:
            body = (fields or {}).get("json")
            rule = {"body": {"result": self.check_peer_auth(body if isinstance(body, dict) else {})}}
            action = "answer"
        try:
            if action == "echo":
                self.out.append(self.relay_bytes(frame, rule.get("ws")))
            elif action == "bridge":
                if len(frame) < 12:
                    self.error("op 9 without a stream token", hex=frame.hex())
                else:
                    self.relay.bridge(self, struct.unpack_from("!H", frame, 10)[0], frame[12:])
            elif action == "answer":
                body = (fields or {}).get("json")
                request = body if isinstance(body, dict) else {}
                delay = float(rule.get("delayMs", 0))
                if delay > 0:
                    asyncio.get_running_loop().call_later(
                        delay / 1000.0, self.send_answer, op, transaction_id, request, rule, received_ns, True)
                else:
                    self.send_answer(op, transaction_id, request, rule, received_ns, False)
            elif action not in ("ignore", "count", "log"):
                self.error("unknown rule action %r for op %d" % (action, op))
        except Exception as e:
            self.error("rule for op %d: %s" % (op, describe_error(e)))
        self.follow_control(op, fields)
        if rule.get("then"):
            self.flush_out()
            background(self.perform_all(rule["then"]))
        limit = script.get("closeAfterFrames")
        if limit and self.frames_received >= int(limit):
            self.close(script.get("closeMode", "tls"), "closeAfterFrames")

    def check_link_frame(self, op, transaction_id):
        """--strict: the link's frames as the document has them."""
        problem = None
        if op not in LINK_SENDS:
            problem = "a link does not send op %d" % op
        elif op in REQUESTS and transaction_id == 0:
            problem = "op %d is a request without a transaction id" % op
        elif op not in REQUESTS and transaction_id != 0:
            problem = "op %d carries transaction %d" % (op, transaction_id)
        if problem is not None:
            self.counters.errors += 1
            self.relay.counters.errors += 1
            self.log("strict", error=problem)

    def check_peer_auth(self, answer):
        """--strict: "OK" when the link's op 25 signs the oldest challenge it
        has not answered, with the certificate it presented; else "Failed"."""
        error = None
        if not self.challenges:
            error = "op 25 answers no challenge"
        else:
            material = self.challenges.popleft()
            try:
                from cryptography import x509  # python3-cryptography, needed only here
                from cryptography.hazmat.primitives import hashes, serialization
                from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
                sig = answer.get("sig")
                if not isinstance(sig, str) or not sig or sig != sig.upper():
                    raise ValueError("sig is not upper-case hex")
                signature = bytes.fromhex(sig)
                certificate = x509.load_pem_x509_certificate(str(answer.get("cert", "")).encode("ascii"))
                if self.client_der is not None and \
                        certificate.public_bytes(serialization.Encoding.DER) != self.client_der:
                    raise ValueError("cert is not the certificate of the TLS session")
                key = certificate.public_key()
                if isinstance(key, rsa.RSAPublicKey):
                    key.verify(signature, material.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())
                elif isinstance(key, ec.EllipticCurvePublicKey):
                    key.verify(signature, material.encode("utf-8"), ec.ECDSA(hashes.SHA256()))
                else:
                    raise ValueError("a %s key" % type(key).__name__)
            except Exception as e:  # any flaw of the answer is the link's failure
                error = describe_error(e)
        self.log("peerAuth", verified=error is None, error=error)
        if error is not None:
            self.error("peer authentication: %s" % error)
        return "OK" if error is None else "Failed"

    def send_answer(self, op, transaction_id, request, rule, received_ns, now):
        answer_op = int(rule.get("answerOp", ANSWER_OPS.get(op, op)))
        if "hex" in rule:
            payload = payload_of({"hex": rule["hex"]})
        else:
            if "body" in rule:
                body = rule["body"]
            else:
                body = self.default_answer(op, request, received_ns)
                if "json" in rule:
                    body = merge(body, rule["json"])
            payload = encode_json(body) if body is not None else b""
        try:
            data = self.relay_bytes(relay_frame(answer_op, transaction_id, payload, rule.get("header")),
                                    rule.get("ws"))
        except CommandError as e:
            self.error("answer to op %d: %s" % (op, e))
            return
        if now:
            self.write(data)
        else:
            self.out.append(data)

    def follow_control(self, op, fields):
        """What the relay mode and the UDP path keep of received control
        frames: streams leaving, the link's hello (the moment to offer UDP)
        and its UDP switch."""
        body = (fields or {}).get("json")
        if op == 3 and self.script.get("bridge") and isinstance(body, dict):
            self.relay.unregister(self, body.get("serverToken"))
        elif op == 19 and "udp" in self.script:
            background(self.offer_udp())
        elif op in (17, 18) and self.udp is not None:
            self.udp.enabled = op == 17
            self.log("udpSwitch", enabled=self.udp.enabled)
            if op == 18 and self.udp.standing:
                asyncio.get_running_loop().call_later(0.001, self.relay.standing_left, self.udp)

    async def offer_udp(self, options=None):
        """Op 16 with a new session of this connection's own, `options`
        merged over the script's "udp". The session's key and IV pool are
        made on a worker thread (their PBKDF2 runs outside the interpreter's
        lock), so the relay goes on forwarding meanwhile, as a relay must."""
        options = merge(self.script.get("udp", {}), options or {})
        session = await asyncio.get_running_loop().run_in_executor(
            None, UdpSession, self.relay, self, options)
        if self.state != "open" or self.closing:
            return
        self.relay.add_udp_session(self, session)
        self.out.append(self.relay_bytes(relay_frame(16, 0, encode_json(session.offer()))))
        self.flush_out()

    def default_answer(self, op, request, received_ns):
        if op == 1:
            if self.next_server_token is None:
                self.next_server_token = int(self.script.get("firstServerToken", 1))
            token = self.next_server_token & 0xFFFF
            self.next_server_token += 1
            if self.script.get("bridge"):
                self.relay.register(self, token, request)
            return {"result": "OK", "clientToken": request.get("clientToken", 0), "serverToken": token}
        if op == 3:
            return {"result": "OK", "serverToken": request.get("serverToken", 0)}
        if op == 10:
            return {"clientTs": request.get("clientTs", 0), "serverIoRxTsNs": received_ns,
                    "serverIoTxTsNs": time.monotonic_ns()}
        if op == 19:
            return {"capabilities": []}
        if op == 25:
            return {"result": "OK"}
        return None  # 17, 18 and others: empty payload


class UdpSession:
    """The relay's end of one connection's shared-key UDP path."""

    def __init__(self, relay, connection, options):
        from skus_peer import Sealer  # python3-cryptography, needed only here
        self.relay = relay
        self.connection = connection
        self.id = int.from_bytes(os.urandom(8), "big") | (1 << 63)
        self.password = os.urandom(16).hex()
        self.crypto_type = int(options.get("cryptoType", 1))
        self.iv_bytes = int(options.get("bytesInIvField", 0))
        self.keepalive = int(options.get("keepaliveIntervalSecs", 5))
        self.last_ctr = int(options.get("lastCtr", 1000))
        self.sealer = Sealer(self.crypto_type, self.password, self.iv_bytes,
                             options.get("pepper", ENGINE_PEPPER).encode("ascii"))
        self.tx_counter = int(options.get("firstCtr", 1)) - 1 or 0xFFFFFFFF
        self.rx_counter = 0
        # The datagrams sent, sealed, with their counters: the last is what
        # "udpForge" copies, all of them what "udpReplay" sends again.
        self.sent = collections.deque(maxlen=SENT_KEPT)
        self.peer = None                 # where the last valid datagram came from
        self.enabled = False             # op 17 from the link, until op 18
        self.far_last = None             # the far track's last counter ("udpForge" "far")
        self.standing = None             # "udpForge" "standing": what the relay forges by itself
        self.standing_sent = 0           # datagrams sent since "standing" began
        self.far_places = 0              # the standing pairs' far places used so far
        self.last_reply = None           # (counter, datagram) of the last reply (op 2) sent

    def offer(self):
        return {"cryptoType": self.crypto_type, "sessionId": self.id, "lastCtr": self.last_ctr,
                "address": self.relay.args.host, "port": self.relay.udp_port,
                "keepaliveIntervalSecs": self.keepalive, "streamingPwd": self.password,
                "bytesInIvField": self.iv_bytes}

    def up(self):
        return self.enabled and self.peer is not None and not self.relay.silence_noticed() \
            and self.connection.state != "closed" and not self.connection.closing

    def open(self, datagram):
        """(op, counter, payload) of a datagram of this session, None when it
        does not open as one."""
        try:
            clear = self.sealer.open(datagram)
        except Exception:  # wrong key, padding or length: not this session's
            return None
        if len(clear) < 15:
            return None
        version, _, op, session, counter = struct.unpack_from("!BBBQI", clear)
        if version != 1 or session != self.id:
            return None
        return op, counter, clear[15:]

    def seal(self, op, payload):
        self.tx_counter = self.tx_counter % 0xFFFFFFFF + 1
        return self.sealer.seal(struct.pack("!BBBQI", 1, 0, op, self.id, self.tx_counter) + payload)

    def forge(self, flips, datagram):
        """The sealed `datagram` with each clear-text byte at an offset of
        `flips` ({offset: mask}) XORed with its mask, made as an attacker
        would: from the sealed bytes alone."""
        if not flips or any(not 0 <= offset < 16 or not 0 < mask < 256 for offset, mask in flips.items()):
            raise CommandError("udpForge: offset 0-15, mask 1-255")
        if self.sealer.pool is None:
            start = 0 if self.sealer.aes else 16
        elif not self.sealer.aes:
            start = 2
        else:
            raise CommandError("udpForge: an AES-CBC datagram with a pooled IV cannot be forged by flipping bits")
        forged = bytearray(datagram)
        for offset, mask in flips.items():
            forged[start + offset] ^= mask
        return bytes(forged)

    def counter_flips(self, counter, jump):
        """{offset: mask} that turn `counter` into the one `jump` of the
        relay's steps ahead."""
        if not 0 < jump <= 1 << 31:
            raise CommandError("udpForge: jump 1 to 2^31")
        return self.flips_to(counter, (counter - 1 + jump) % 0xFFFFFFFF + 1)

    @staticmethod
    def flips_to(counter, target):
        """{offset: mask} that turn `counter` into `target`."""
        diff = (counter ^ target).to_bytes(4, "big")
        return {11 + i: mask for i, mask in enumerate(diff) if mask}

    def copies(self, count, jump, flips, mark, run=1, far=0):
        """Forged copies of the last `count` datagrams sent, in order: each
        with its counter `jump` ahead, or with `flips`; `run` copies of the
        last one, `jump` to `jump` + `run` - 1 ahead, instead; then `far`
        copies of the last one on the far track (opened by a pair a million
        ahead the first time). `mark`: with the relay frame's version byte
        flipped too."""
        needed = 2 if far and self.far_last is None else count
        if len(self.sent) < needed:
            raise CommandError("udpForge: fewer than %d datagrams sent on this session yet" % needed)
        if run > 1 and jump is None:
            raise CommandError("udpForge: a run needs a jump")
        made = []

        def copy(moved, datagram):
            made.append(self.forge(self.marked(moved, mark), datagram))

        if run > 1:
            counter, datagram = self.sent[-1]
            for step in range(run):
                copy(self.counter_flips(counter, jump + step), datagram)
        else:
            for counter, datagram in list(self.sent)[-count:]:
                copy(self.counter_flips(counter, jump) if jump is not None else flips, datagram)
        if far:
            counter, datagram = self.sent[-1]
            for _ in range(far):
                made.extend(self.onto_far_track(counter, datagram, mark))
        return made

    def onto_far_track(self, counter, datagram, mark=False, moved_mark=True):
        """A copy of `datagram`, sent with `counter`, at the far track's next
        counter, after the pair that opens the track (copies of the last two
        datagrams sent, a million ahead) the first time; `mark` as in
        `copies`, for the copy itself only with `moved_mark`."""
        made = []
        if self.far_last is None:
            if len(self.sent) < 2:
                raise CommandError("udpForge: fewer than 2 datagrams sent on this session yet")
            for sent_counter, sent in list(self.sent)[-2:]:
                made.append(self.forge(self.marked(self.counter_flips(sent_counter, 1000000), mark), sent))
            self.far_last = (self.sent[-1][0] - 1 + 1000000) % 0xFFFFFFFF + 1
        self.far_last = self.far_last % 0xFFFFFFFF + 1
        made.append(self.forge(self.marked(self.flips_to(counter, self.far_last), mark and moved_mark), datagram))
        return made

    @staticmethod
    def marked(flips, mark):
        """`flips` with the relay frame's version byte flipped too when `mark`."""
        flips = dict(flips)
        if mark:
            flips[15] = flips.get(15, 0) ^ 0x80
        return flips

    def standing_before(self, op):
        """What the standing forger sends just before the relay sends a
        datagram of `op`: with "steal", before a reply, a copy of the last
        datagram at the reply's counter."""
        if op != 2 or not self.standing.get("steal") or not self.sent:
            return []
        counter, datagram = self.sent[-1]
        return [self.forge(self.marked(self.counter_flips(counter, 1), self.standing.get("mark")), datagram)]

    def standing_after(self, op, counter, datagram):
        """What it sends right after the relay sent `datagram` (`op`, with
        `counter`), by kind: the reply moved onto the far track ("steal"),
        and after every "every"-th datagram the run and the far pairs."""
        mark = bool(self.standing.get("mark"))
        batches = []
        if op == 2 and self.standing.get("steal"):
            batches.append(("steal", self.onto_far_track(counter, datagram, mark, moved_mark=False)))
        self.standing_sent += 1
        every = int(self.standing.get("every", 0))
        if every and self.standing_sent % every == 0:
            jump, run = int(self.standing.get("jump", 1)), int(self.standing.get("run", 1))
            made = [self.forge(self.marked(self.counter_flips(counter, jump + step), mark), datagram)
                    for step in range(run)]
            for _ in range(int(self.standing.get("pairs", 0))):
                if len(self.sent) < 2:
                    break
                self.far_places = self.far_places % 2000 + 1
                for sent_counter, sent in list(self.sent)[-2:]:
                    made.append(self.forge(
                        self.marked(self.counter_flips(sent_counter, (1 + self.far_places) * 1000000), mark), sent))
            batches.append(("every", made))
        return batches

    def standing_left(self):
        """What it sends 1 ms after the link's op 18: with "leaveCopy", the
        last reply sent moved onto the far track."""
        if not self.standing or not self.standing.get("leaveCopy") or self.last_reply is None:
            return []
        counter, datagram = self.last_reply
        return self.onto_far_track(counter, datagram, bool(self.standing.get("mark")), moved_mark=False)


class UdpEndpoint(asyncio.DatagramProtocol):
    def __init__(self, relay):
        self.relay = relay

    def datagram_received(self, data, addr):
        try:
            self.relay.on_datagram(data, addr)
        except Exception as e:  # a fault of the relay drops the datagram only
            self.relay.counters.errors += 1
            self.relay.log.write("error", error="udp: %s" % describe_error(e))


class Relay:
    def __init__(self, args, script):
        self.args = args
        self.script = script
        self.script_version = 0
        self.log = Log(args.log)
        self.counters = Counters()
        self.connections = {}            # open ones by number
        self.connection_counters = {}    # every one by number
        self.accepted = 0
        self.closed = 0
        self.stopped = None
        self.tls_context = self.make_tls_context()
        self.groups = {}                 # relay mode: (missionId, streamId) -> {(connection, token)}
        self.sessions = []               # UdpSession of every open connection that has one
        self.udp_transport = None
        self.udp_port = 0
        self.udp_silent = False
        self.udp_silence_unnoticed = False

    def silence_noticed(self):
        return self.udp_silent and not self.udp_silence_unnoticed

    def make_tls_context(self):
        versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = versions[self.args.tls_min]
        context.maximum_version = versions[self.args.tls_max]
        context.load_cert_chain(self.args.cert, self.args.key)
        if self.args.ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(self.args.ca)

        def remember_server_name(ssl_object, name, _context):
            ssl_object.relay_sni = name
            return None
        context.sni_callback = remember_server_name
        return context

    # -- relay mode -----------------------------------------------------------
    def register(self, connection, token, request):
        group = (str(request.get("missionId", "")), str(request.get("streamId", "")))
        self.unregister(connection, token)
        connection.streams[token] = group
        self.groups.setdefault(group, set()).add((connection, token))

    def unregister(self, connection, token):
        group = connection.streams.pop(token, None)
        if group is not None:
            self.groups.get(group, set()).discard((connection, token))
            connection.retired[token] = (group, time.monotonic() + RETIRED_SECS)

    def forget(self, connection):
        for token in list(connection.streams):
            self.unregister(connection, token)
        if connection.udp in self.sessions:
            # Datagrams sent before the connection ended may still come.
            asyncio.get_running_loop().call_later(RETIRED_SECS, self.drop_session, connection.udp)

    def drop_session(self, session):
        if session in self.sessions:
            self.sessions.remove(session)

    def bridge(self, source, token, data):
        """Stream data of `source`'s stream `token` to the other members."""
        group = source.streams.get(token)
        if group is None and token in source.retired and time.monotonic() < source.retired[token][1]:
            # Data sent before the stream left, come by the other path.
            group = source.retired[token][0]
        if group is None:
            # Not a fault by itself: a datagram sent before an op 3 may come
            # after it.
            source.log("streamDrop", streamToken=token, reason="names no stream")
            return
        sent = []
        for connection, their_token in sorted(self.groups.get(group, ()), key=lambda m: (m[0].number, m[1])):
            if connection is source or connection.state != "open" or connection.closing:
                continue
            frame = relay_frame(9, 0, struct.pack("!H", their_token) + data)
            if connection.udp is not None and connection.udp.up():
                self.send_datagram(connection.udp, 0, frame)
                sent.append([connection.number, their_token, "udp"])
            else:
                connection.write(connection.relay_bytes(frame))
                sent.append([connection.number, their_token, "tls"])
        if not self.args.quiet_stream:
            self.log.write("bridge", conn=source.number, streamToken=token, group=list(group), to=sent)

    # -- shared-key UDP path ---------------------------------------------------
    def add_udp_session(self, connection, session):
        """`session` replaces `connection`'s own."""
        if connection.udp in self.sessions:
            # Datagrams sealed under the old offer may still be on their way.
            asyncio.get_running_loop().call_later(RETIRED_SECS, self.drop_session, connection.udp)
        connection.udp = session
        self.sessions.append(session)

    def udp_session_of(self, connection, cmd):
        """The connection's UDP session, to forge or replay on."""
        session = connection.udp
        if session is None or session.peer is None or self.udp_transport is None:
            raise CommandError("%s: connection %d has no UDP path" % (cmd, connection.number))
        return session

    def count_udp(self, session, direction, op):
        for counters in (self.counters, session.connection.counters):
            (counters.udp_in if direction == "in" else counters.udp_out)[op] += 1

    def send_datagram(self, session, op, payload):
        if self.udp_transport is None:  # the port is closed ("udpPort")
            return
        if self.udp_silent:  # lost on its way
            for counters in (self.counters, session.connection.counters):
                counters.udp_lost += 1
            if not self.args.quiet_stream:
                self.log.write("udpDrop", reason="lost", conn=session.connection.number, op=op)
            return
        if session.standing:
            self.send_forged(session, "steal", session.standing_before(op))
        datagram = session.seal(op, payload)
        session.sent.append((session.tx_counter, datagram))
        if op == 2:
            session.last_reply = (session.tx_counter, datagram)
        self.udp_transport.sendto(datagram, session.peer)
        self.count_udp(session, "out", op)
        if not self.args.quiet_stream:
            fields = {"frame": payload.hex()} if op == 0 else {}
            self.log.write("udp", dir="out", conn=session.connection.number, op=op, session=session.id,
                           counter=session.tx_counter, size=len(payload), **fields)
        if session.standing:
            for kind, copies in session.standing_after(op, session.tx_counter, datagram):
                self.send_forged(session, kind, copies)

    def send_forged(self, session, kind, copies):
        """The standing forger's copies of one kind (\"udpForge\" \"standing\")."""
        if not copies or self.udp_transport is None or session.peer is None:
            return
        for copy in copies:
            self.udp_transport.sendto(copy, session.peer)
        for counters in (self.counters, session.connection.counters):
            counters.udp_forged += len(copies)
        self.log.write("udpForge", conn=session.connection.number, standing=kind, count=len(copies))

    def standing_left(self, session):
        """1 ms after the link's op 18: the standing forger's copy."""
        if session in self.sessions:
            try:
                self.send_forged(session, "leaveCopy", session.standing_left())
            except CommandError as e:
                self.log.write("error", error="udpForge standing: %s" % e)

    def drop_datagram(self, reason, addr):
        self.counters.udp_dropped += 1
        if not self.args.quiet_stream:
            self.log.write("udpDrop", reason=reason, peer="%s:%d" % addr[:2])

    def on_datagram(self, data, addr):
        if self.udp_silent:
            self.drop_datagram("silent", addr)
            return
        # The session of the datagram's sender first, then any other.
        sessions = sorted(self.sessions, key=lambda x: x.peer != addr)
        for session in sessions:
            opened = session.open(data)
            if opened is not None:
                break
        else:
            self.drop_datagram("no session opens it", addr)
            return
        op, counter, payload = opened
        if session.rx_counter and (counter == 0 or ((counter - session.rx_counter) & 0xFFFFFFFF) >= 0x80000000
                                   or counter == session.rx_counter):
            session.connection.error("datagram counter %d after %d" % (counter, session.rx_counter))
            return
        session.rx_counter = counter
        session.peer = addr
        self.count_udp(session, "in", op)
        if not self.args.quiet_stream:
            fields = {"frame": payload.hex()} if op == 0 else {}
            self.log.write("udp", dir="in", conn=session.connection.number, op=op, session=session.id,
                           counter=counter, size=len(payload), **fields)
        if op == 1:
            self.send_datagram(session, 2, payload[:8])
        elif op == 0:
            if len(payload) < 12:
                session.connection.error("media datagram without a stream frame", hex=payload.hex())
                return
            version, _, frame_op, _, length = HEADER.unpack_from(payload)
            if version != 1 or frame_op != 9 or length != len(payload) - 10:
                session.connection.error("media datagram does not hold one op 9 frame", hex=payload.hex())
                return
            if session.connection.script.get("bridge"):
                self.bridge(session.connection, struct.unpack_from("!H", payload, 10)[0], payload[12:])
        else:
            session.connection.error("datagram op %d" % op)

    def set_standing(self, command):
        """\"udpForge\" with \"standing\": what the relay forges by itself."""
        standing = command["standing"]
        if standing is not None:
            if not isinstance(standing, dict) or set(standing) - {"steal", "leaveCopy", "every", "jump", "run",
                                                                 "pairs", "mark"}:
                raise CommandError("udpForge: standing takes steal, leaveCopy, every, jump, run, pairs, mark")
            every, jump = int(standing.get("every", 0)), int(standing.get("jump", 1))
            run, pairs = int(standing.get("run", 1)), int(standing.get("pairs", 0))
            if not 0 <= every <= 4096 or not 1 <= run <= 4096 or not 0 <= pairs <= 64 or not 0 < jump <= 1 << 31:
                raise CommandError("udpForge: standing every 0 to 4096, run 1 to 4096, pairs 0 to 64, jump 1 to 2^31")
        sent = []
        for connection in self.targets(command, ("open",)):
            session = self.udp_session_of(connection, "udpForge")
            session.standing = dict(standing) if standing is not None else None
            session.standing_sent = 0
            self.log.write("udpForge", conn=connection.number, standing=standing)
            sent.append(connection.number)
        return {"conns": sent}

    def set_script(self, script):
        check_script(script, strict=self.args.strict)
        self.script = script
        self.script_version += 1

    async def accept(self, reader, writer):
        self.accepted += 1
        connection = Connection(self, self.accepted, reader, writer)
        self.connections[connection.number] = connection
        self.connection_counters[connection.number] = connection.counters
        try:
            await connection.run()
        finally:
            self.connections.pop(connection.number, None)

    # -- control ------------------------------------------------------------
    def targets(self, command, states):
        if "conn" in command:
            connection = self.connections.get(command["conn"])
            if connection is None:
                raise CommandError("no connection %r" % command["conn"])
            return [connection]
        chosen = [c for c in self.connections.values() if c.state in states and not c.closing]
        if not chosen:
            raise CommandError("no open connection")
        return chosen

    def stats(self):
        report = {"connections": self.accepted, "closed": self.closed,
                  "open": sum(1 for c in self.connections.values() if c.state != "closed")}
        report.update(self.counters.report())
        report["perConnection"] = {str(n): c.report() for n, c in self.connection_counters.items()}
        return report

    def satisfied(self, until):
        stats = self.stats()
        for key in ("connections", "closed"):
            if key in until and stats[key] < int(until[key]):
                return False
        if "open" in until and stats["open"] != int(until["open"]):
            return False
        for key in ("framesIn", "framesOut", "wsIn", "wsOut", "udpIn", "udpOut"):
            for op, count in until.get(key, {}).items():
                if stats[key].get(str(op), 0) < int(count):
                    return False
        return True

    async def command(self, command):
        if not isinstance(command, dict):
            raise CommandError("a command is a JSON object")
        cmd = command.get("cmd")
        if cmd == "stats":
            return self.stats()
        if cmd == "script":
            if "set" in command:
                self.set_script(command["set"])
            elif "merge" in command:
                self.set_script(merge(self.script, command["merge"]))
            return {"script": self.script}
        if cmd == "wait":
            until = command.get("until", {})
            deadline = time.monotonic() + float(command.get("timeoutMs", WAIT_LIMIT_MS)) / 1000.0
            while not self.satisfied(until):
                if time.monotonic() >= deadline:
                    raise CommandError("timed out; stats %s" % json.dumps(self.stats()))
                await asyncio.sleep(0.005)
            return self.stats()
        if cmd == "connections":
            return {"connections": [{"conn": n, "state": c.state, "closing": c.closing, "clientCN": c.client_cn}
                                    for n, c in sorted(self.connections.items())]}
        if cmd == "mark":
            self.log.write("mark", text=command.get("text"))
            return {}
        if cmd == "quit":
            self.stopped.set()
            return {}
        if cmd == "udp":
            if not isinstance(command.get("silent"), bool) or \
                    not isinstance(command.get("unnoticed", False), bool):
                raise CommandError("udp needs \"silent\": true or false (and \"unnoticed\": true or false)")
            self.udp_silent = command["silent"]
            self.udp_silence_unnoticed = command.get("unnoticed", False)
            self.log.write("udpSilent", silent=self.udp_silent, unnoticed=self.udp_silence_unnoticed)
            return {"silent": self.udp_silent, "unnoticed": self.udp_silence_unnoticed}
        if cmd == "udpPort":
            if not isinstance(command.get("open"), bool):
                raise CommandError("udpPort needs \"open\": true or false")
            if command["open"] and self.udp_transport is None:
                self.udp_transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
                    lambda: UdpEndpoint(self), local_addr=(self.args.host, self.udp_port))
            elif not command["open"] and self.udp_transport is not None:
                self.udp_transport.close()
                self.udp_transport = None
            self.log.write("udpPort", open=command["open"])
            return {"open": command["open"]}
        if cmd == "udpOffer":
            check_udp_options(command.get("udp", {}))
            chosen = self.targets(command, ("open",))
            await asyncio.gather(*(connection.offer_udp(command.get("udp")) for connection in chosen))
            return {"conns": [c.number for c in chosen]}
        if cmd == "udpForge":
            if self.args.strict:
                raise CommandError("udpForge: not with --strict")
            jump = command.get("jump")
            offset, mask = int(command.get("offset", 11)), int(command.get("mask", 64))
            pair = bool(command.get("pair", False))
            if "standing" in command:
                return self.set_standing(command)
            run, far = int(command.get("run", 1)), int(command.get("far", 0))
            if not 1 <= run <= 4096 or not 0 <= far <= 4096:
                raise CommandError("udpForge: run 1 to 4096, far 0 to 4096")
            sent = []
            for connection in self.targets(command, ("open",)):
                session = self.udp_session_of(connection, "udpForge")
                copies = session.copies(2 if pair else 1, None if jump is None else int(jump), {offset: mask},
                                        bool(command.get("mark", False)), run, far)
                for copy in copies:
                    self.udp_transport.sendto(copy, session.peer)
                for counters in (self.counters, connection.counters):
                    counters.udp_forged += len(copies)
                how = {"jump": int(jump)} if jump is not None else {"offset": offset, "mask": mask}
                how.update({key: True for key in ("pair", "mark") if command.get(key)})
                how.update({key: value for key, value in (("run", run), ("far", far)) if key in command})
                self.log.write("udpForge", conn=connection.number, **how)
                sent.append(connection.number)
            return {"conns": sent}
        if cmd == "udpJump":
            by = int(command.get("by", 0))
            if not 1 <= by <= 0xFFFFFFFF:
                raise CommandError("udpJump: by 1 to 2^32 - 1")
            jumped = []
            for connection in self.targets(command, ("open",)):
                session = self.udp_session_of(connection, "udpJump")
                target = (session.tx_counter - 1 + by) % 0xFFFFFFFF + 1
                session.tx_counter = target - 1 or 0xFFFFFFFF
                self.log.write("udpJump", conn=connection.number, next=target)
                jumped.append({"conn": connection.number, "next": target})
            return {"jumped": jumped}
        if cmd == "udpReplay":
            if self.args.strict:
                raise CommandError("udpReplay: not with --strict")
            sent = []
            for connection in self.targets(command, ("open",)):
                session = self.udp_session_of(connection, "udpReplay")
                kept = list(session.sent)
                replayed = kept[-int(command.get("count", len(kept))):] if kept else []
                for _, datagram in replayed:
                    self.udp_transport.sendto(datagram, session.peer)
                for counters in (self.counters, connection.counters):
                    counters.udp_replayed += len(replayed)
                self.log.write("udpReplay", conn=connection.number, count=len(replayed))
                sent.append(connection.number)
            return {"conns": sent}
        if cmd in ("raw", "close"):
            states = ("tcp", "tls", "upgrading", "open")
        elif cmd in ("send", "ws", "batch"):
            states = ("open",)
        else:
            raise CommandError("unknown command %r" % cmd)
        chosen = self.targets(command, states)
        for connection in chosen:
            await connection.perform(command)
        return {"conns": [c.number for c in chosen]}

    async def answer_line(self, line):
        try:
            reply = await self.command(json.loads(line))
            reply["ok"] = True
        except Exception as e:  # a bad command gets an answer, never ends the relay
            reply = {"ok": False, "error": describe_error(e)}
        return json.dumps(reply)

    async def control_client(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if line.strip():
                    writer.write((await self.answer_line(line)).encode("utf-8") + b"\n")
                    await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def control_stdin(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=CONTROL_LINE_LIMIT)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                self.stopped.set()
                return
            if line.strip():
                print("REPLY " + await self.answer_line(line), flush=True)

    async def run(self):
        loop = asyncio.get_running_loop()
        self.stopped = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, self.stopped.set)
        background(watch_parent(self.stopped))
        server = await asyncio.start_server(self.accept, self.args.host, self.args.port)
        self.udp_transport, _ = await loop.create_datagram_endpoint(
            lambda: UdpEndpoint(self), local_addr=(self.args.host, 0))
        self.udp_port = self.udp_transport.get_extra_info("sockname")[1]
        self.log.write("udpListening", port=self.udp_port)
        control = None
        if self.args.control == "tcp":
            # Batches of thousands of frames come as one command line.
            control = await asyncio.start_server(self.control_client, "127.0.0.1", 0, limit=CONTROL_LINE_LIMIT)
            print("CONTROL %d" % control.sockets[0].getsockname()[1], flush=True)
        elif self.args.control == "stdin":
            background(self.control_stdin())
        port = server.sockets[0].getsockname()[1]
        self.log.write("listening", host=self.args.host, port=port, transport=self.args.transport)
        print("LISTENING %d" % port, flush=True)
        await self.stopped.wait()
        server.close()
        if self.udp_transport is not None:
            self.udp_transport.close()
        if control is not None:
            control.close()
        for connection in list(self.connections.values()):
            connection.writer.transport.abort()
        self.log.write("stopped")
        self.log.close()


async def watch_parent(stopped):
    """A relay whose test died must not outlive it: once the parent is gone
    the relay is handed to another process and stops."""
    parent = os.getppid()
    while not stopped.is_set():
        if os.getppid() != parent:
            stopped.set()
            return
        await asyncio.sleep(0.5)


def main():
    parser = argparse.ArgumentParser(description="Scriptable test relay (see the file's head).")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca")
    parser.add_argument("--transport", choices=("tls", "wss"), default="tls")
    parser.add_argument("--host", choices=("127.0.0.1", "::1"), default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-min", choices=("1.2", "1.3"), default="1.2")
    parser.add_argument("--tls-max", choices=("1.2", "1.3"), default="1.3")
    parser.add_argument("--log")
    parser.add_argument("--quiet-stream", action="store_true")
    parser.add_argument("--script")
    parser.add_argument("--script-json")
    parser.add_argument("--control", choices=("tcp", "stdin", "none"), default="tcp")
    parser.add_argument("--export-label")
    parser.add_argument("--strict", action="store_true")
    args = parser.parse_args()
    script = {}
    try:
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
        if args.script_json:
            script = merge(script, json.loads(args.script_json))
    except (OSError, ValueError) as e:
        parser.error("script: %s" % e)
    try:
        check_script(script, strict=args.strict)
    except CommandError as e:
        parser.error("script: %s" % e)
    try:
        relay = Relay(args, script)
    except (OSError, ssl.SSLError) as e:
        parser.error("set-up: %s" % e)
    asyncio.run(relay.run())


if __name__ == "__main__":
    main()
