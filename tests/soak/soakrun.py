#!/usr/bin/python3
"""Soak and flood runs of one listening host (soak-host) on 127.0.0.1.

soak: --talkers python3 talkers (distinct SSRCs; G.711 mu-law, and Opus from
a payload that ffmpeg encodes once, when ffmpeg with libopus is there) talk
in spurts (marker and start flag on the first packet, end flag on the last,
1-4 s of talk, 2-10 s of silence) into --groups groups of the host, through
an impairment proxy (--loss percent, --jitter ms, reordering included),
while the host pulls its speaker every 20 ms. Every --sample seconds the
host's RSS, threads, CPU, pull gaps, watchdog hangs, log bytes and talker
reports are sampled; a table is printed at the end. Fails (exit 1) when the
host dies or exits unclean, when RSS after the warm-up grows beyond the
margin, or when a pull returns more than --stall-ms after the one before
(0: reported only).

flood: a legitimate talker sends a 1 kHz tone into group g0 all along while
each attack of --attacks runs for --attack-seconds, then --settle seconds
pass:
  newssrc     a new SSRC per packet at --ssrc-rate per second into g0;
  onetalker   one SSRC at --talker-rate packets per second into g0;
  oversized   datagrams of 9000 and 65507 bytes into g0;
  wrongkey    datagrams sealed with another key into the encrypted group
              "sealed";
  crossgroup  new SSRCs at --crossgroup-rate per second into g0 while, a
              third of the attack in (10 s at most), a talker never heard
              before starts a 600 Hz tone sealed with the group's key into
              "sealed": it must be heard (its tone a --new-share of the
              energy of a 100 ms window of the pulled audio) within
              --heard-within-ms of its first packet, and its first-heard
              time and the share of windows it is heard in after are
              reported;
  hugedoc     Koravel devices announce (SSDP NOTIFY) a talk-group document
              of 200,000 groups (about 5 MB, over the 1 MiB a fetch takes)
              and one just under 1 MiB of about 10,000 groups (1024 are
              taken, 256 get a group), each with a new configuration
              version every second, so it is fetched again;
  manyids     a new device every 50 ms whose document names 40 ids of its
              own, one all devices name, and the host's own ids "g0" and
              "sealed", which must keep their groups. It comes last: its
              devices fill what one address may hold of the engine's
              table of services (64), and devices its address announces
              after them are dropped for as long as they announce
              themselves valid (30 minutes here);
  bigbody     devices whose document never ends: a Content-Length of
              4 GiB, a chunked body, and a body without a length; the
              devices write it only as it is read, and a fetch that read
              more than --max-streamed-mb fails the run;
  slowraw     datagrams of --raw-size bytes at --raw-rate per second into
              a raw group "raw" of the host, whose callback takes
              --raw-delay-ms per datagram: a slow host under a LAN flood.
              What waits for the callback must stay bounded (RSS judged at
              the attack's peak, as for the discovery attacks); the
              datagrams carry a sequence number, and those delivered must
              come in order. Not in the default list: the bounded queue
              takes up to a minute and a half to drain after the attack,
              and every later callback (the stats probe's answers, the log
              lines) waits behind it; give it a --settle that long to see
              the host's drop lines in its log.
  presence    presence descriptors at --presence-rate per second into a
              presence group "presence" of the host, whose node callbacks
              take --node-delay-ms each: for the first half one node arrives
              and departs in turn, for the second half each descriptor
              names a node never heard before that promises news in a day.
              The node events waiting for the slow callbacks stay bounded,
              and so does the group's table of nodes (1,024 at most): RSS
              judged at the attack's peak.
              Figures: descriptors sent, node events delivered, the drops
              the group's health report counts, and the host's lines about
              them. Not in the default list, for the reason slowraw is not.
  rawquery    the costliest raw timeline statements the engine's bounds
              let through (instr and replace over the longest values, and
              statements of the longest text calling instr, replace, like,
              upper or comparing the longest values as often as they fit),
              each asked in turn through the group "q" of the host (which
              keeps timelines for it); a statement that runs more than a
              second past the query's limit fails the run, and each one's
              longest run ("execMs") and answer are reported.
  spurts      very short talk spurts, each from a new SSRC (a start packet
              with the marker, then an end packet), at --spurt-rate per
              second into g0, whose timeline keeps every spurt as an event
              (signed with the host's certificate, as by default): what
              waits to be saved must stay bounded. Judged: the host's open
              descriptors (counted in /proc) may grow by --max-fd-growth at
              most, no line may tell of too many open files, the log may
              grow by --max-spurt-log-kb at most, and RSS is judged at the
              attack's peak. Figures: spurts sent, descriptors (start, peak,
              end), log KB, the events stored (files in g0's timeline
              folder and finished rows) and the host's lines about saves
              that gave way. Meanwhile the host adds a note to g0's
              timeline every --note-ms ms: its own events must not wait
              behind the spurts' saves, and the longest time from a note's
              add to its end report ("noteMaxMs") may be --note-within-ms
              at most (reported only with --ci). The count of the last
              line about saves that gave way ("notStored", the count when
              it was written, at most every 30 s) may not exceed the
              spurts reported ended as failed ("endedFailed").
  steadyspurts the same at --steady-spurt-rate per second (50): a busy
              but legitimate group, every spurt of which must be stored
              (its file and its finished row) by the end of its settle
              window (waited for, up to --stored-within seconds).
              Neither spurt attack is in the default list: the timelines
              they need change what the others measure; give --attacks
              spurts,steadyspurts.
  ssdplockout one host (10.9.0.3) announces 1,024 made-up devices, valid
              for 30 minutes and announced again every 5 s; a third of the
              attack in, a legitimate device on another host (10.9.0.2)
              starts announcing itself once a second: it must be recorded
              (its document fetched). Figures: whether and how long after
              its first NOTIFY it was recorded, the fetches of the made-up
              devices' documents, and the engine's lines about them (the
              first names how many devices the flooding address holds).
  ssdptakeover a legitimate device (10.9.0.2) announces itself from the
              start; a third in, another host (10.9.0.3) names its id with
              an ever higher configuration version and a document of its
              own; two thirds in, the device announces a new version of
              its own. The device must keep its entry (the other host's
              document is never fetched) and its new version must be
              fetched. Figures: the fetches of each, how long after its new
              version's first NOTIFY it was fetched, the engine's lines.
  saplog      a host (10.9.0.3) sends SAP/SDP datagrams of every kind the
              engine refuses or notes (too small, a wrong version, an
              'auth_len', a zero 'hash', a cut payload type, another MIME
              type, no digest, lines not understood) as fast as 50,000 a
              second allows; a legitimate node (10.9.0.2) announces its group
              LEGIT-SAPLOG once a second from a third in, and it must be taken
              (the engine's debug line of its discovery: judged with
              --log-level 4 only).
  saplockout  the host re-sends 1,024 group ids every 5 s (valid adverts,
              30 groups each) beside the legitimate node, which must be
              taken.
  cistechlog  the host repeats 64 Cistech channels and an announcement cut
              short as fast as 50,000 datagrams a second allows; a
              legitimate gateway (10.9.0.2) announces its channel once a
              second from a third in, and it must be taken (reported to the
              host as an asset).
  cistechlockout the host re-sends 1,024 channel ids every 5 s beside the
              legitimate gateway, which must be taken.
  manyaddr    --addresses spoofed addresses (each added to v0; 16 by
              default) each announce, every 5 s, more SAP groups, Cistech
              channels and Koravel devices than their share of the 1,024
              entries of each table; a third in, a legitimate node, gateway
              and device on another address (10.9.0.2) announce themselves
              once a second: the gateway's channel and the device (its
              document fetched) must be taken, and the node's group is
              judged with --log-level 4 only. Not in the default list: give
              --attacks manyaddr and --addresses. Figures: whether and how
              long after their first announcement each was taken.
              Below debug level (the host's default), the four fail the run
              when the host writes more than --max-log-kb-min KB of log a
              minute during them ("logKBmin"; an attack shorter than a
              minute counts as its minute, so what it wrote is judged)
              beyond what it writes in the quietest window without an
              attack; at debug level each entry
              a table takes brings its own lines (bounded by the tables'
              caps per sender), so the figure is reported only. "cpuMean"
              is the host's mean CPU share.
The discovery attacks (hugedoc, manyids, bigbody, ssdplockout,
ssdptakeover, saplog, saplockout, cistechlog, cistechlockout) are datagrams
on a LAN:
the run goes on in a network namespace of its own (unshare -n, as root)
with a veth v0 (10.9.0.1) where the host's Koravel discovery listens and
the devices serve their documents; without one they are skipped, with a
"skipped: ... needs root/namespaces" line.

The host runs at --fd-limit open descriptors (1,024 by default, as users'
processes usually do), which every row of figures counts ("fds").

After each window the pulled audio of its last --check-seconds must hold
the 1 kHz tone. Fails when the host dies, RSS grows beyond the margin (by
the end of the run, or at the peak of a discovery attack), the tone is lost
in a checked window, one of the host's own groups is left, deleted or
replaced, more than 256 discovered groups live at once, or (with
--stall-ms above 0) a pull stalls. With --ci only the tail window's tone is
judged and the new talker need only be heard before its attack ends.

Figures, per window: RSS at the start, peak and end (sampled every
--sample seconds), the longest gap between pulls and pull call, the watchdog
hangs ("detected hang" lines of the engine's log), the discovered groups
living at once, and "engineMaxMs": the longest wait for the answer to a
stats query that the host asks every 150 ms. The engine answers it on its
main thread after the task running there and those queued before it, and
the answer comes through the library's notification thread, so the figure
bounds the engine thread's longest task from above, give or take the
150 ms between probes: a task longer than engineMaxMs plus 150 ms could not
have run unseen. A large figure can as well be a long queue of short tasks
or a busy notification thread; the engine's own "exceeded slow execution
threshold" lines name long tasks.

Memory is judged without SQLite's heap ("sqliteMB", read by the host from
the SQLite library it shares with the engine): the timeline database, in
memory by default, grows with every event stored, within the policy's
bound, and a flood whose spurts are stored grows it by about 1 KB a row.
The figures show both: "rssPeak" whole, "heldPeak" less SQLite's heap.

Under AddressSanitizer the host's RSS grows with the allocator's own books
(about 1.5 MB/s with 100 talkers, where a plain build stays flat), and each
receive processor costs several times what it costs in a plain build: judge
memory on a plain build (ONDRIX_SOAK_HOST), and give an ASan run a margin.

The roles "talkers", "legit", "proxy", "attack" and "discovery" are the
processes the two runs start; they are not meant to be started by hand.
"""
import argparse
import heapq
import json
import math
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The wire helpers of the host tests' far end and of the discovery tests'
# devices.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))
sys.path.insert(0, os.path.join(HERE, "..", "discovery"))
from group_peer import talker_extension, ulaw  # noqa: E402
from device_peer import notify as koravel_notify  # noqa: E402
from device_peer import cistech as cistech_announcement  # noqa: E402
from sap_peer import build as sap_advert  # noqa: E402

FRAME_MS = 20
FLAG_START = 0x0040
FLAG_END = 0x0002
PT_PCMU = 0
PT_OPUS = 118
LOCAL = "127.0.0.1"
# The fixed salt of every password-derived group key.
KEY_SALT = b"0434541e-578b-4796-b270-3dc9befcb765"
PASSWORD = "000102030405060708090a0b0c0d0e0f"
NEW_TALKER_HZ = 600
# The namespace of a run with discovery attacks: the host's discovery
# listens on v0, the devices announce themselves from its address.
DEVICE_ADDRESS = "10.9.0.1"
NAMESPACE_SETUP = ("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && "
                   "ip link set v0 up && ip addr add %s/24 dev v0 && ip route add 224.0.0.0/4 dev v0" % DEVICE_ADDRESS)
SSDP = ("239.255.255.250", 1900)
# The SSDP attacks: one host against a legitimate device on another.
SSDP_ATTACKS = ("ssdplockout", "ssdptakeover")
# SAP and Cistech: floods of datagrams that provoke lines, and one host
# re-announcing 1,024 ids beside a legitimate announcer on another.
SAP_ATTACKS = ("saplog", "saplockout")
CISTECH_ATTACKS = ("cistechlog", "cistechlockout")
LAN_ATTACKS = SAP_ATTACKS + CISTECH_ATTACKS
# Many spoofed addresses against a legitimate announcer of each kind.
MANY_ADDRESS_ATTACKS = ("manyaddr",)
DISCOVERY_ATTACKS = ("hugedoc", "bigbody", "manyids") + SSDP_ATTACKS + LAN_ATTACKS + MANY_ADDRESS_ATTACKS
# Talk spurts from new SSRCs into g0, which keeps a timeline for them: a
# flood, and a busy legitimate pace whose every spurt must be stored.
SPURT_ATTACKS = ("spurts", "steadyspurts")
# The alias each spurt attack's talkers send, so that its events can be told
# apart in the timeline.
SPURT_ALIAS = {"spurts": "flood", "steadyspurts": "steady"}
# Lines that tell of a process out of descriptors.
OUT_OF_DESCRIPTORS = ("Too many open files", "errno=24")
# Attacks whose RSS is judged at their peak, not only at the end of the run.
PEAK_JUDGED = DISCOVERY_ATTACKS + ("slowraw", "presence") + SPURT_ATTACKS
# The host's lines that count what it dropped for a slow callback.
DROP_LINE = "dropped so far"
# The host's line about presence nodes past the group's cap.
NODE_CAP_LINE = "ignoring new node"
# The most groups the engine makes for discovered assets at a time.
MAX_DISCOVERED_GROUPS = 256


# --------------------------------------------------------------------------
# Payloads

def tone_frames(hz, seconds=1, level=10000):
    """20 ms mu-law frames of a sine at 8 kHz."""
    count = int(seconds * 1000 / FRAME_MS)
    return [bytes(ulaw(int(level * math.sin(2 * math.pi * hz * (f * 160 + i) / 8000))) for i in range(160))
            for f in range(count)]


SILENCE = bytes([0xFF]) * 160


def ogg_packets(data):
    """The packets of an Ogg stream, in order."""
    packets, partial, at = [], b"", 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        lacing = data[at + 27:at + 27 + segments]
        at += 27 + segments
        for value in lacing:
            partial += data[at:at + value]
            at += value
            if value < 255:
                packets.append(partial)
                partial = b""
    return packets


def opus_frames(folder):
    """20 ms Opus packets of a voice-like sweep (ffmpeg and libopus), or []."""
    if shutil.which("ffmpeg") is None:
        return []
    out = os.path.join(folder, "talk.ogg")
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "sine=frequency=330:sample_rate=48000:duration=4", "-af", "vibrato=f=5:d=0.5",
               "-c:a", "libopus", "-b:a", "16k", "-frame_duration", "20", "-application", "voip", "-y", out]
    if subprocess.run(command, stdin=subprocess.DEVNULL).returncode != 0:
        return []
    with open(out, "rb") as f:
        packets = ogg_packets(f.read())
    return [p for p in packets[2:] if p]


def extension(flags, priority, alias):
    return talker_extension({"flags": flags, "priority": priority, "alias": alias})


def rtp(pt, marker, seq, ts, ssrc, payload, ext=b""):
    first = 0x80 | (0x10 if ext else 0)
    second = (0x80 if marker else 0) | pt
    return struct.pack("!BBHII", first, second, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + ext + payload


# --------------------------------------------------------------------------
# Processes of the runs

def role_talkers(args):
    """Talkers in spurts, each into its group's port, until --seconds pass."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ports = [int(p) for p in args.ports.split(",")]
    opus = []
    if args.opus:
        with open(args.opus) as f:
            opus = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    tones = [tone_frames(300 + 50 * k) for k in range(8)]
    rng = random.Random(args.seed)
    start = time.monotonic()
    talkers = []
    for i in range(args.talkers):
        talkers.append({"ssrc": 0x10000000 + i, "port": ports[i % len(ports)], "opus": bool(opus) and i % 2 == 1,
                        "alias": "soak%03d" % i, "seq": rng.randrange(65536), "ts": rng.randrange(1 << 32),
                        "frame": 0, "talking": False, "next": start + rng.uniform(0, 5), "end": 0.0,
                        "tone": tones[i % len(tones)]})
    tick = start
    while time.monotonic() - start < args.seconds:
        tick += FRAME_MS / 1000.0
        now = time.monotonic()
        if tick > now:
            time.sleep(tick - now)
        now = time.monotonic()
        for t in talkers:
            if not t["talking"]:
                if now >= t["next"]:
                    t["talking"], t["end"], t["first"] = True, now + rng.uniform(1, 4), True
                    t["ts"] += int((now - t.get("stopped", now)) * (48000 if t["opus"] else 8000))
                continue
            last = now >= t["end"]
            flags = (FLAG_START if t["first"] else 0) | (FLAG_END if last else 0)
            if t["opus"]:
                payload, pt, step = opus[t["frame"] % len(opus)], PT_OPUS, 960
            else:
                payload, pt, step = t["tone"][t["frame"] % len(t["tone"])], PT_PCMU, 160
            s.sendto(rtp(pt, t["first"], t["seq"], t["ts"], t["ssrc"], payload,
                         extension(flags, 1, t["alias"])), (LOCAL, t["port"]))
            t["seq"] += 1
            t["ts"] += step
            t["frame"] += 1
            t["first"] = False
            if last:
                t["talking"], t["next"], t["stopped"] = False, now + rng.uniform(2, 10), now


def role_legit(args):
    """The 1 kHz tone, one talk spurt as long as --seconds."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    frame = tone_frames(1000, seconds=0.02)[0]
    seq, ts, start = 1, 0, time.monotonic()
    tick = start
    while time.monotonic() - start < args.seconds:
        s.sendto(rtp(PT_PCMU, seq == 1, seq, ts, 0x7E57, frame,
                     extension(FLAG_START if seq == 1 else 0, 1, "legit")), (LOCAL, int(args.ports)))
        seq, ts = seq + 1, ts + 160
        tick += FRAME_MS / 1000.0
        pause = tick - time.monotonic()
        if pause > 0:
            time.sleep(pause)


def role_proxy(args):
    """Forwards to each target port what reaches a port of its own, dropping
    --loss percent and delaying each datagram by up to --jitter ms (so
    reordering too). Prints "ready" and its own ports, in the targets' order:
    it binds them itself, so no other process can take them first."""
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sockets, listening = {}, []
    for target in (int(x) for x in args.ports.split(",")):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((LOCAL, 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sockets[s] = target
        listening.append(s.getsockname()[1])
    rng = random.Random(args.seed)
    pending, order = [], 0
    print("ready " + ",".join(map(str, listening)), flush=True)
    while True:
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _due, _n, data, target = heapq.heappop(pending)
            out.sendto(data, (LOCAL, target))
        wait = max(0.0, pending[0][0] - now) if pending else 0.5
        for s in select.select(list(sockets), [], [], wait)[0]:
            data = s.recv(65536)
            if rng.random() * 100 < args.loss:
                continue
            order += 1
            heapq.heappush(pending, (time.monotonic() + rng.uniform(0, args.jitter) / 1000.0, order, data,
                                     sockets[s]))


class Sealer:
    """Seals datagrams as a member of an encrypted group does: a random
    16-byte IV, then AES-256-CBC (PKCS#7) under PBKDF2-HMAC-SHA1 of the
    password's bytes (fixed salt, 15000 iterations, 32 bytes)."""

    def __init__(self, password_hex):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
        self.key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=KEY_SALT,
                              iterations=15000).derive(bytes.fromhex(password_hex))

    def seal(self, clear):
        from cryptography.hazmat.primitives import padding
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        encryptor = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return iv + encryptor.update(padder.update(clear) + padder.finalize()) + encryptor.finalize()


class NewTalker:
    """A talker never heard before: NEW_TALKER_HZ in one spurt, sealed into
    the encrypted group, from --talker-delay seconds into the attack on."""

    def __init__(self, port, password):
        self.target = (LOCAL, port)
        self.sealer = Sealer(password)
        self.frames = tone_frames(NEW_TALKER_HZ)
        self.ssrc = 0x600D0000 | random.randrange(1 << 16)
        self.sent = 0
        self.first = self.last = None

    def send(self, s, now):
        seq = self.sent + 1
        packet = rtp(PT_PCMU, seq == 1, seq, 160 * self.sent, self.ssrc, self.frames[self.sent % len(self.frames)],
                     extension(FLAG_START if seq == 1 else 0, 1, "newtalker"))
        s.sendto(self.sealer.seal(packet), self.target)
        self.sent += 1
        self.first = self.first or now
        self.last = now


def role_attack(args):
    """One attack for --seconds at the given port (crossgroup: at g0's and
    the encrypted group's, in that order)."""
    if args.kind == "rawquery":
        return role_rawquery(args)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    ports = [int(p) for p in args.ports.split(",")]
    target = (LOCAL, ports[0])
    rng = random.Random(args.seed)
    talker = NewTalker(ports[1], PASSWORD) if args.kind == "crossgroup" else None
    start = time.monotonic()
    sent, step = 0, 0.01
    rate = {"newssrc": args.ssrc_rate, "onetalker": args.talker_rate, "oversized": 1000,
            "wrongkey": 2000, "crossgroup": args.crossgroup_rate, "slowraw": args.raw_rate,
            "presence": args.presence_rate, "spurts": args.spurt_rate,
            "steadyspurts": args.steady_spurt_rate}[args.kind]
    big = [os.urandom(9000), os.urandom(65507)]
    filler = os.urandom(max(0, args.raw_size - 4))
    while time.monotonic() - start < args.seconds:
        now = time.monotonic()
        due = int((now - start) * rate)
        if talker and now - start >= args.talker_delay:
            # 20 ms frames at real-time pace from the delay on.
            while talker.sent < int((now - start - args.talker_delay) * 1000 / FRAME_MS) + 1:
                talker.send(s, time.monotonic())
        while sent < due:
            if args.kind in ("newssrc", "crossgroup"):
                ssrc = 0x20000000 + sent
                data = rtp(PT_PCMU, True, 1, 0, ssrc, SILENCE)
            elif args.kind == "onetalker":
                data = rtp(PT_PCMU, sent == 0, sent, 160 * sent, 0x0BAD, SILENCE)
            elif args.kind == "oversized":
                data = big[sent % 2]
            elif args.kind == "slowraw":
                data = struct.pack("!I", sent) + filler
            elif args.kind == "presence":
                data = presence_descriptor(sent, now - start >= args.seconds / 2)
            elif args.kind in SPURT_ATTACKS:
                # One spurt: its start, then its end 20 ms of audio later.
                ssrc, alias = 0x30000000 + sent, SPURT_ALIAS[args.kind]
                for packet in (rtp(PT_PCMU, True, 1, 0, ssrc, SILENCE, extension(FLAG_START, 1, alias)),
                               rtp(PT_PCMU, False, 2, 160, ssrc, SILENCE, extension(FLAG_END, 1, alias))):
                    try:
                        s.sendto(packet, target)
                    except OSError:
                        pass
                sent += 1
                continue
            else:
                # An IV and blocks that do not open under the group's key.
                data = os.urandom(16 + 16 * rng.randrange(2, 14))
            try:
                s.sendto(data, target)
            except OSError:
                pass
            sent += 1
        time.sleep(step)
    summary = {"kind": args.kind, "sent": sent, "seconds": round(time.monotonic() - start, 1)}
    if talker:
        summary.update({"talkerSent": talker.sent, "talkerFirst": talker.first, "talkerLast": talker.last})
    print(json.dumps(summary), flush=True)


def presence_descriptor(step, fresh):
    """The presence attack's descriptor number `step`: with `fresh` a node
    never named before that promises news in a day, otherwise one node's
    arrival (even steps) and departure (odd steps: a nextUpdate equal to
    ts)."""
    ts = int(time.time())
    node = "{%08x-0000-4000-8000-000000000000}" % step if fresh else "{0c0c0c0c-0000-4000-8000-000000000000}"
    ahead = 0 if not fresh and step % 2 else 86400
    return json.dumps({"identity": {"nodeId": node, "displayName": "flood %d" % step}, "ts": ts,
                       "nextUpdate": ts + ahead}).encode()


# --------------------------------------------------------------------------
# Raw timeline queries: the costliest statements the engine's bounds let
# through, asked through soak-host's query folder (--query-dir), whose path
# the run hands to the attack in the environment.

QUERY_DIR_VARIABLE = "ONDRIX_FLOOD_QUERY_DIR"
# The engine's bounds of a raw statement: the query's time limit, its
# longest value and its longest text.
RAW_LIMIT_MS = 5000
RAW_VALUE_BYTES = 262144
RAW_SQL_BYTES = 8192
# A value as long as a statement may read (a stored note's), made by printf.
READ_VALUE = "printf('%.*c', 16000000, 'x')"
# How long past its limit a statement may hold the engine's slow-I/O thread.
RAW_GRACE_MS = 1000


def raw_queries():
    """(name, statement) of the costliest raw statements the bounds accept."""
    # printf makes at most one byte less than the longest value.
    longest = "printf('%%.*c', %d, 'a')" % (RAW_VALUE_BYTES - 1)
    half = "printf('%%.*c', %d, 'a') || 'b'" % (RAW_VALUE_BYTES // 2 - 2)
    # 64 characters after the wildcard over the longest text: the most that
    # like takes (a pattern of 65 is refused there).
    # One value a table, a few bytes short of the longest so that its row,
    # with the row's header, is no longer than that.
    stored = "printf('%%.*c', %d, 'a')" % (RAW_VALUE_BYTES - 16)
    tables = ("WITH t(x) AS MATERIALIZED (SELECT %s), u(y) AS MATERIALIZED (SELECT %s), "
              "w(p) AS MATERIALIZED (SELECT '%%' || printf('%%.*c', 63, 'a') || 'b') " % (stored, half))

    def repeated(term):
        """As many `term`s, added up, as the longest statement holds."""
        statement = lambda count: tables + "SELECT " + " + ".join([term] * count) + " AS v FROM t, u, w"
        count = 1
        while len(statement(count + 1)) <= RAW_SQL_BYTES:
            count += 1
        return statement(count)

    return [("instr", "SELECT instr(%s, %s) AS v" % (longest, half)),
            ("replace", "SELECT length(replace(%s, %s, 'x')) AS v" % (longest, half)),
            ("replaceEach", "SELECT length(replace(%s, 'a', 'b')) AS v" % longest),
            ("instrMany", repeated("instr(x, y)")),
            ("replaceMany", repeated("length(replace(x, y, 'x'))")),
            ("likeMany", repeated("(x LIKE p)")),
            ("upperMany", repeated("length(upper(x))")),
            ("compareMany", repeated("(x = y)")),
            # A value as long as a stored one may be read, copied into as
            # many columns as the statement holds, and rows of it sorted:
            # each stops at the statement's memory bound.
            ("columnsOfOneValue", "WITH v(s) AS (SELECT %s) SELECT s%s FROM v" % (
                READ_VALUE, ",s" * 1999)),
            ("sortLongRows", "WITH RECURSIVE r(i, s) AS (SELECT 1, %s UNION ALL SELECT i + 1, s FROM r "
                             "WHERE i < 100) SELECT i AS v FROM r ORDER BY s || i LIMIT 1" % READ_VALUE)]


def ask_query(folder, number, sql, timeout):
    """Asks one raw query through the host's folder; its answer
    {"wallMs", "report"}, or None when none came within `timeout` s."""
    name = os.path.join(folder, "query-%d.json" % number)
    with open(name + ".tmp", "w") as f:
        json.dump({"sql": sql}, f)
    os.rename(name + ".tmp", name)
    answer = os.path.join(folder, "report-%d.json" % number)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(answer) as f:
                return json.load(f)
        except (OSError, ValueError):
            time.sleep(0.05)
    return None


def role_rawquery(args):
    """The statements of raw_queries() in turn, each at least once and again
    while --seconds last; the longest run and the answer of each."""
    folder = os.environ[QUERY_DIR_VARIABLE]
    start = time.monotonic()
    figures, failed, number, rounds = {}, None, 0, 0
    while rounds == 0 or time.monotonic() - start < args.seconds:
        for name, sql in raw_queries():
            number += 1
            answer = ask_query(folder, number, sql, RAW_LIMIT_MS / 1000.0 + 300)
            report = answer.get("report") if answer else None
            figure = figures.setdefault(name, {"execMs": 0, "wallMs": 0, "bytes": len(sql)})
            if not report:
                failed = failed or "raw query %s got no answer" % name
                continue
            figure["execMs"] = max(figure["execMs"], round(report.get("execMs", 0)))
            figure["wallMs"] = max(figure["wallMs"], round(answer["wallMs"]))
            figure["answer"] = (report["records"][0]["v"] if report.get("success")
                                else report.get("errorMessage", "")[:100])
            if report.get("execMs", 0) > RAW_LIMIT_MS + RAW_GRACE_MS:
                failed = failed or "raw query %s ran %d ms, past its limit of %d ms and a second" % (
                    name, report["execMs"], RAW_LIMIT_MS)
        rounds += 1
    summary = {"kind": args.kind, "rounds": rounds, "limitMs": RAW_LIMIT_MS, "queries": figures}
    if failed:
        summary["failed"] = failed
    print(json.dumps(summary), flush=True)


def raw_query_options(folder, kinds):
    """soak-host's options for the rawquery attack, whose folder the
    attack finds in the environment, and for the spurt attacks, whose
    events the run counts through it; none without them."""
    if "rawquery" not in kinds and not any(k in SPURT_ATTACKS for k in kinds):
        return []
    queries = os.path.join(folder, "queries")
    os.mkdir(queries)
    os.environ[QUERY_DIR_VARIABLE] = queries
    return ["--query-dir", queries]


# --------------------------------------------------------------------------
# Discovery attacks: Koravel devices on the LAN announce themselves (SSDP
# NOTIFY from their own address) and serve their talk-group documents over
# HTTP.

def talk_group(group_id, port):
    endpoint = {"address": LOCAL, "port": port}
    return {"type": 3, "id": group_id, "rx": endpoint, "tx": endpoint}


def document(device, groups):
    return json.dumps({"talkGroups": groups, "thingInfo": {"id": device}}, separators=(",", ":")).encode()


def huge_document():
    """200,000 talk groups, about 5 MB: far over the 1 MiB a fetch takes."""
    body = ",".join('{"type":3,"id":"h%06d"}' % i for i in range(200000))
    return ('{"talkGroups":[%s],"thingInfo":{"id":"huge-1"}}' % body).encode()


def dense_document():
    """As many full talk groups as fit under 1 MiB (about 10,000)."""
    groups, size = [], 64
    while True:
        group = talk_group("d%05d" % len(groups), 40000 + len(groups) % 20000)
        size += len(json.dumps(group, separators=(",", ":"))) + 1
        if size > (1 << 20) - 1024:
            return document("dense-1", groups)
        groups.append(group)


def ids_document(n):
    """Device ids-N: the host's own ids, one shared by every device, and 40
    of its own."""
    names = ["g0", "sealed", "shared-id"] + ["ids%d-%d" % (n, k) for k in range(40)]
    return document("ids-%d" % n, [talk_group(name, 40000 + (n * 43 + k) % 20000) for k, name in enumerate(names)])


class EndlessBody:
    """A body that never ends, written as the client reads it: at no time is
    more than one 64 KiB piece of it held."""
    PIECE = (b'{"type":3,"id":"endless"},' * 2700)[:65536]

    def __init__(self, kind):
        self.kind = kind

    def head(self):
        if self.kind == "sized":
            return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4294967296\r\n\r\n"
        if self.kind == "chunked":
            return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"

    def piece(self):
        if self.kind == "chunked":
            return b"10000\r\n" + self.PIECE + b"\r\n"
        return self.PIECE


class DeviceServer:
    """The devices' HTTP server on DEVICE_ADDRESS: GET /huge, /dense,
    /ids/N, and /sized, /chunked, /unsized (endless bodies). Counts the
    fetches of each path and, for the endless ones, what each connection
    streamed and whether the client cut it."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((DEVICE_ADDRESS, 0))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.fetches, self.streams = {}, []
        self.static = {"/huge": huge_document(), "/dense": dense_document()}
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            t.start()
            with self.lock:
                self.threads.append(t)

    def _serve(self, connection):
        try:
            connection.settimeout(5)
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 8192:
                data = connection.recv(4096)
                if not data:
                    return
                request += data
            path = request.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
            key = "/ids/N" if path.startswith("/ids/") else path
            with self.lock:
                self.fetches[key] = self.fetches.get(key, 0) + 1
            if path in ("/sized", "/chunked", "/unsized"):
                self._stream(connection, path, EndlessBody(path[1:]))
                return
            if path in self.static:
                body = self.static[path]
            elif path.startswith("/ids/") and path[5:].isdigit():
                body = ids_document(int(path[5:]))
            else:
                connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                               b"Connection: close\r\n\r\n" % len(body) + body)
        except (OSError, IndexError, ValueError):
            pass
        finally:
            connection.close()

    def _stream(self, connection, path, body):
        streamed, cut, opened = 0, False, time.monotonic()
        try:
            connection.sendall(body.head())
            piece, at = body.piece(), 0
            while not self.stop.is_set():
                if not select.select([], [connection], [], 0.2)[1]:
                    continue
                at += connection.send(piece[at:])
                if at == len(piece):
                    streamed += at
                    at = 0
        except OSError:
            cut = True
        with self.lock:
            self.streams.append({"path": path, "streamed": streamed, "cut": cut,
                                 "openSeconds": round(time.monotonic() - opened, 1)})

    def close(self):
        self.stop.set()
        self.listener.close()
        with self.lock:
            threads = list(self.threads)
        for t in threads:
            t.join(10)


def role_discovery(args):
    """One discovery attack for --seconds: devices announce themselves and
    serve their documents; prints what was announced and fetched."""
    if args.kind in SSDP_ATTACKS:
        return ssdp_attack(args)
    if args.kind in LAN_ATTACKS:
        return lan_attack(args)
    if args.kind in MANY_ADDRESS_ATTACKS:
        return many_address_attack(args)
    server = DeviceServer()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(DEVICE_ADDRESS))
    s.bind((DEVICE_ADDRESS, 0))
    base = "http://%s:%d" % (DEVICE_ADDRESS, server.port)
    # Each device announces a new configuration version each period, so it
    # is fetched again; manyids brings a new device each period.
    devices = {"hugedoc": [("huge-1", "/huge"), ("dense-1", "/dense")],
               "bigbody": [("big-sized", "/sized"), ("big-chunked", "/chunked"), ("big-unsized", "/unsized")],
               "manyids": []}[args.kind]
    period = 0.05 if args.kind == "manyids" else 1.0
    notifies, tick, start = 0, 0, time.monotonic()
    while time.monotonic() - start < args.seconds:
        tick += 1
        announced = devices or [("ids-%d" % tick, "/ids/%d" % tick)]
        for device, path in announced:
            datagram = koravel_notify(argparse.Namespace(id=device, cv=str(tick), location=base + path,
                                                         cache_control="max-age=1800", lower=False))
            s.sendto(datagram, SSDP)
            notifies += 1
        pause = start + tick * period - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    # Fetches still running get a moment to be cut by the client.
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        with server.lock:
            open_streams = sum(server.fetches.get(p, 0) for p in ("/sized", "/chunked", "/unsized")) - len(
                server.streams)
        if open_streams <= 0:
            break
        time.sleep(0.1)
    server.close()
    streams = server.streams
    print(json.dumps({"kind": args.kind, "notifies": notifies, "fetches": server.fetches,
                      "streams": len(streams), "uncut": sum(1 for x in streams if not x["cut"]),
                      "streamedMaxMB": round(max([x["streamed"] for x in streams] or [0]) / 1e6, 2),
                      "seconds": round(time.monotonic() - start, 1)}), flush=True)


# SSDP attacks: one host of the LAN against a legitimate device on another,
# each with an address of its own beside DEVICE_ADDRESS on v0.
LEGIT_ADDRESS = "10.9.0.2"
ATTACKER_ADDRESS = "10.9.0.3"
# The engine's lines about the SSDP attacks' refused announcements.
SSDP_LINES = ("ssdp sender ", "ignored: the device was recorded from", "service table full")


class SsdpHost:
    """A host of the LAN at `address`: announces devices by SSDP NOTIFY and
    serves their documents (GET /<path>; unknown paths get 404), noting the
    monotonic time of each fetch per path."""

    def __init__(self, address, documents):
        import http.server
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = documents.get(self.path)
                with host.lock:
                    host.fetches.setdefault(self.path, []).append(time.monotonic())
                self.send_response(200 if body else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *_):
                pass

        self.address = address
        self.lock = threading.Lock()
        self.fetches = {}
        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        self.socket.bind((address, 0))
        self.sent = 0

    def announce(self, device, version, path, max_age):
        location = "http://%s:%d%s" % (self.address, self.server.server_address[1], path)
        datagram = koravel_notify(argparse.Namespace(id=device, cv=str(version), location=location,
                                                     cache_control="max-age=%d" % max_age, lower=False))
        self.socket.sendto(datagram, SSDP)
        self.sent += 1

    def fetched(self, path):
        with self.lock:
            return list(self.fetches.get(path, []))

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.socket.close()


def ssdp_attack(args):
    env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    for address in (LEGIT_ADDRESS, ATTACKER_ADDRESS):
        subprocess.run(["ip", "addr", "add", address + "/24", "dev", "v0"], env=env, capture_output=True)
    # Distinct per attack, so that one attack's entries do not meet the other's.
    legit_id = "legit-" + args.kind
    legit = SsdpHost(LEGIT_ADDRESS, {"/legit": document(legit_id, [talk_group(legit_id + "-tg", 40000)])})
    attacker = SsdpHost(ATTACKER_ADDRESS, {"/evil": document(legit_id, [talk_group("evil-tg", 40001)])})
    start = time.monotonic()
    third = args.seconds / 3.0
    legit_first, new_version_first, tick = None, None, 0
    while time.monotonic() - start < args.seconds:
        elapsed = time.monotonic() - start
        if args.kind == "ssdplockout":
            # Every 5 s all 1,024 made-up devices, 2,000 a second (the
            # engine holds 256 datagrams waiting to be read).
            if tick % 25 == 0:
                for n in range(1024):
                    attacker.announce("lock-%d" % n, 1, "/fake", 1800)
                    if n % 200 == 199:
                        time.sleep(0.1)
            if elapsed >= third and tick % 5 == 0:
                legit_first = legit_first or time.monotonic()
                legit.announce(legit_id, 1, "/legit", 1800)
        else:
            version = 2 if elapsed >= 2 * third else 1
            if tick % 5 == 0:
                legit_first = legit_first or time.monotonic()
                if version == 2:
                    new_version_first = new_version_first or time.monotonic()
                legit.announce(legit_id, version, "/legit", 1800)
            if elapsed >= third:
                attacker.announce(legit_id, 1000 + tick, "/evil", 1800)
        tick += 1
        pause = start + tick * 0.2 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    time.sleep(0.5)  # a fetch the last announcements asked for
    legit_fetches, evil_fetches = legit.fetched("/legit"), attacker.fetched("/evil")
    summary = {"kind": args.kind, "notifies": legit.sent + attacker.sent,
               "fetches": {"/legit": len(legit_fetches), "/evil": len(evil_fetches),
                           "/fake": len(attacker.fetched("/fake"))}}
    ms = lambda later, first: round((later - first) * 1000) if later is not None and first is not None else None
    if args.kind == "ssdplockout":
        summary["legitRecorded"] = bool(legit_fetches)
        summary["recordMs"] = ms(legit_fetches[0] if legit_fetches else None, legit_first)
        if not legit_fetches:
            summary["failure"] = "the legitimate device was never recorded while one host announced 1,024 devices"
    else:
        renewed = [t for t in legit_fetches if new_version_first is not None and t >= new_version_first]
        summary["legitRecorded"] = bool(legit_fetches)
        summary["recordMs"] = ms(legit_fetches[0] if legit_fetches else None, legit_first)
        summary["legitKept"] = bool(legit_fetches) and not evil_fetches
        summary["newVersionMs"] = ms(renewed[0] if renewed else None, new_version_first)
        if evil_fetches:
            summary["failure"] = "another host took the legitimate device's id over (its document fetched %d times)" % (
                len(evil_fetches))
        elif not renewed:
            summary["failure"] = "the legitimate device's new version was never fetched"
    legit.close()
    attacker.close()
    print(json.dumps(summary), flush=True)


def ssdp_lines(host, offset):
    """The engine's lines about refused SSDP announcements after byte
    `offset` of its log: how many, and the first of each kind (its message)."""
    count, first = 0, {}
    try:
        with open(os.path.join(host.folder, "engine.log"), errors="replace") as f:
            f.seek(offset)
            for line in f:
                kinds = [text for text in SSDP_LINES if text in line]
                if kinds:
                    count += 1
                    first.setdefault(kinds[0], line.rstrip("\n").split("/DiscoveryManager: ", 1)[-1])
    except OSError:
        pass
    return {"lines": count, "firstLines": list(first.values())}


# SAP and Cistech attacks: the host's SAP/SDP and Cistech discovery listen on
# v0 as well; the attacker is ATTACKER_ADDRESS, the legitimate announcer
# (a SAP node, a Cistech gateway) LEGIT_ADDRESS.
SAP = ("224.2.127.254", 9875)
CISTECH = ("224.0.0.251", 5353)
# The text every node feeds its SAP digest first: the built-in one.
SAP_SHARED = "{6F1D2C84-3B5A-4E97-9C20-8A4D7E13B6F5}"
# The legitimate node's group is "LEGIT-<attack>", so one attack's does not
# count in the next.
LEGIT_SAP_GROUP = "LEGIT-"
# The datagrams a flood sends as fast as it can, at most this many a second.
LAN_FLOOD_RATE = 50000


def sap_datagram(groups=(), flags=0x20, hash_=None, payload_type=None, lines=(), no_digest=False, node="N66"):
    return sap_advert(argparse.Namespace(group=list(groups), line=list(lines), node=node, flags=flags, auth_len=0,
                                         hash=hash_, payload_type=payload_type, alter=None, no_digest=no_digest,
                                         shared=SAP_SHARED))


def cistech_datagram(text, sender, cut=None):
    return cistech_announcement(argparse.Namespace(text=text, cut=cut, sender=sender))


class LanHost:
    """A host of the LAN at `address` sending multicast datagrams on v0."""

    def __init__(self, address):
        self.address = address
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        self.socket.bind((address, 0))
        self.sent = 0

    def send(self, datagram, to):
        try:
            self.socket.sendto(datagram, to)
            self.sent += 1
        except OSError:
            pass  # a full send buffer: the flood goes on


def lan_attack(args):
    """saplog: malformed SAP/SDP datagrams of every kind the reader refuses
    or notes, as fast as LAN_FLOOD_RATE allows. cistechlog: 64 Cistech
    channels (their groups made, or not) and announcements cut short, again
    and again as fast as allowed. saplockout and cistechlockout: 1,024 group
    or channel ids re-sent every 5 s. In each, a legitimate SAP node or
    Cistech gateway on another address announces itself once a second from a
    third of the attack in; the run judges whether it was taken."""
    env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    for address in (LEGIT_ADDRESS, ATTACKER_ADDRESS):
        subprocess.run(["ip", "addr", "add", address + "/24", "dev", "v0"], env=env, capture_output=True)
    attacker, legit = LanHost(ATTACKER_ADDRESS), LanHost(LEGIT_ADDRESS)
    sap = args.kind in SAP_ATTACKS
    to = SAP if sap else CISTECH
    if args.kind == "saplog":
        text = sap_datagram(["g1 1 239.1.1.1 5000"])
        flood = [text[:5], bytes([0x40]) + text[1:], text[:2] + b"\x01" + text[2:], sap_datagram(
            ["g1 1 239.1.1.1 5000"], hash_=0), text[:20], sap_datagram(["g1 1 239.1.1.1 5000"],
                                                                       payload_type="application/sdp"),
                 sap_datagram(["g1 1 239.1.1.1 5000"], no_digest=True),
                 sap_datagram(["g2 1 239.1.1.2 5000 239.1.1.3 5002 extra", ""], lines=["x=unknown"] * 20)]
        rounds = [flood]
    elif args.kind == "cistechlog":
        channels = [cistech_datagram("Rep%d-239.77.%d.%d-4000" % (i, i // 250, i % 250 + 1), ATTACKER_ADDRESS)[0]
                    for i in range(64)]
        cut = cistech_datagram("Ops-239.5.5.5-4000", ATTACKER_ADDRESS, cut=40)[0]
        rounds = [channels + [cut]]
    elif args.kind == "saplockout":
        lines = ["lock-%d 1 239.66.%d.%d 5000" % (n, n // 250, n % 250 + 1) for n in range(1024)]
        rounds = [[sap_datagram(lines[i:i + 30]) for i in range(0, len(lines), 30)]]
    else:
        rounds = [[cistech_datagram("Lock%d-239.66.%d.%d-4000" % (n, n // 250, n % 250 + 1), ATTACKER_ADDRESS)[0]
                   for n in range(1024)]]
    # Named after the attack, so that one attack's legitimate announcer does
    # not count in the next.
    legit_group = LEGIT_SAP_GROUP + args.kind.upper()
    legit_datagram, legit_id = (sap_datagram(["%s 1 239.88.0.1 5000" % legit_group], node="N2"), legit_group) \
        if sap else cistech_datagram("Legit%s-239.88.0.1-4000" % args.kind, LEGIT_ADDRESS)
    start = time.monotonic()
    third = args.seconds / 3.0
    next_legit, next_burst = start + third, start
    lockout = args.kind in ("saplockout", "cistechlockout")
    while time.monotonic() - start < args.seconds:
        now = time.monotonic()
        if now >= next_legit:
            legit.send(legit_datagram, to)
            next_legit += 1.0
        if lockout:
            if now >= next_burst:
                # Paced, so the burst is not lost to the host's bound on
                # datagrams waiting to be read (256).
                for n, datagram in enumerate(rounds[0]):
                    attacker.send(datagram, to)
                    if n % 100 == 99:
                        time.sleep(0.05)
                next_burst += 5.0
            time.sleep(0.05)
            continue
        # A flood: a batch, then a pause that keeps the rate.
        for datagram in rounds[0]:
            attacker.send(datagram, to)
        pause = start + attacker.sent / LAN_FLOOD_RATE - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    print(json.dumps({"kind": args.kind, "sent": attacker.sent, "legitSent": legit.sent, "legitId": legit_id,
                      "seconds": round(time.monotonic() - start, 1)}), flush=True)


def many_address_attack(args):
    """manyaddr: args.addresses spoofed addresses flood every discovery
    table; a legitimate SAP node, Cistech gateway and Koravel device on
    LEGIT_ADDRESS announce themselves from a third in. Judges the gateway by
    the host's assets (args.folder/assets.txt) and the device by its
    document's fetch."""
    import resource
    env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    count = max(1, args.addresses)
    spoofed = ["10.9.%d.%d" % (1 + n // 250, n % 250 + 1) for n in range(count)]
    batch = "".join("addr add %s/16 dev v0\n" % a for a in spoofed + [LEGIT_ADDRESS])
    subprocess.run(["ip", "-force", "-batch", "-"], input=batch, text=True, env=env, capture_output=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(wanted, soft), max(wanted, hard)))
    attackers = [LanHost(a) for a in spoofed]
    # The attackers' documents: a 404 from a server on every address (with
    # --closed-port, a port where nothing listens instead).
    pages = SsdpHost("0.0.0.0", {})
    port = 9 if args.closed_port else pages.server.server_address[1]
    # Each address announces more than its share of each table.
    each = 1024 // count + 4
    bursts = []
    for n, host in enumerate(attackers):
        datagrams = [(sap_datagram(["M%d-%d 1 239.66.%d.%d 5000" % (n, i, i // 250, i % 250 + 1)
                                    for i in range(each)], node="A%d" % n), SAP)]
        for i in range(each):
            datagrams.append((cistech_datagram("Many%d-239.67.%d.%d-4000" % (i, i // 250, i % 250 + 1),
                                               host.address)[0], CISTECH))
            location = "http://%s:%d/d%d" % (host.address, port, i)
            datagrams.append((koravel_notify(argparse.Namespace(
                id="many-%d-%d" % (n, i), cv="1", location=location, cache_control="max-age=1800",
                lower=False)), SSDP))
        bursts.append((host, datagrams))
    legit_id = "legit-" + args.kind
    device = SsdpHost(LEGIT_ADDRESS, {"/legit": document(legit_id, [talk_group(legit_id + "-tg", 40000)])})
    legit = LanHost(LEGIT_ADDRESS)
    legit_group = LEGIT_SAP_GROUP + args.kind.upper()
    legit_sap = sap_datagram(["%s 1 239.88.0.1 5000" % legit_group], node="N2")
    legit_channel, channel_id = cistech_datagram("Legit%s-239.88.0.2-4000" % args.kind, LEGIT_ADDRESS)
    assets = os.path.join(args.folder, "assets.txt") if args.folder else None

    def channel_taken():
        try:
            with open(assets) as f:
                return channel_id in {line.strip() for line in f}
        except (OSError, TypeError):
            return False

    start = time.monotonic()
    third = args.seconds / 3.0
    next_legit, next_burst, first, taken, sent = start + third, start, None, None, 0
    while time.monotonic() - start < args.seconds:
        now = time.monotonic()
        if now >= next_legit:
            first = first or now
            legit.send(legit_sap, SAP)
            legit.send(legit_channel, CISTECH)
            device.announce(legit_id, 1, "/legit", 1800)
            next_legit += 1.0
        if first is not None and taken is None and channel_taken():
            taken = time.monotonic()
        if now >= next_burst:
            # Paced, so the burst is not lost to the host's bound on
            # datagrams waiting to be read (256); the legitimate announcer
            # keeps its pace meanwhile.
            at = 0
            for host, datagrams in bursts:
                for datagram, to in datagrams:
                    host.send(datagram, to)
                    sent += 1
                    at += 1
                    if at % 100 == 0:
                        time.sleep(0.05)
                        now = time.monotonic()
                        if now >= next_legit:
                            first = first or now
                            legit.send(legit_sap, SAP)
                            legit.send(legit_channel, CISTECH)
                            device.announce(legit_id, 1, "/legit", 1800)
                            next_legit += 1.0
                        if first is not None and taken is None and channel_taken():
                            taken = time.monotonic()
                if time.monotonic() - start >= args.seconds:
                    break
            next_burst = max(next_burst + 5.0, time.monotonic())
        time.sleep(0.05)
    time.sleep(0.5)
    if first is not None and taken is None and channel_taken():
        taken = time.monotonic()
    fetched = device.fetched("/legit")
    ms = lambda later: round((later - first) * 1000) if later is not None and first is not None else None
    summary = {"kind": args.kind, "addresses": count, "sent": sent, "legitSent": legit.sent,
               "legitId": legit_group, "fetches": {"/legit": len(fetched)},
               "deviceTaken": bool(fetched), "deviceMs": ms(fetched[0] if fetched else None),
               "channelTaken": taken is not None, "channelMs": ms(taken)}
    if not fetched:
        summary["failure"] = "the legitimate device was never fetched while %d addresses flooded" % count
    elif taken is None:
        summary["failure"] = "the legitimate Cistech channel was never taken while %d addresses flooded" % count
    device.close()
    pages.close()
    for host in attackers + [legit]:
        host.socket.close()
    print(json.dumps(summary), flush=True)


def lan_figures(host, attack, offset, summary):
    """The host's log during a SAP or Cistech attack (lines and KB after
    byte `offset`), and whether the legitimate announcer was taken: its
    group's discovery line (SAP), or its channel among the assets reported
    to the host (Cistech)."""
    lines, legit = 0, False
    # A SAP group is seen only in the engine's debug line.
    debug = host.log_level is not None and host.log_level >= 4
    try:
        with open(os.path.join(host.folder, "engine.log"), "rb") as f:
            f.seek(offset)
            for line in f:
                lines += 1
                if attack in SAP_ATTACKS and b"onGroupDiscovered " + summary.get("legitId", "").encode() in line:
                    legit = True
    except OSError:
        pass
    if attack in CISTECH_ATTACKS:
        try:
            with open(os.path.join(host.folder, "assets.txt")) as f:
                legit = summary.get("legitId") in {line.strip() for line in f}
        except OSError:
            pass
    if attack in SAP_ATTACKS and not debug:
        return {"logLines": lines, "legitTaken": "unknown below --log-level 4"}
    figures = {"logLines": lines, "legitTaken": legit}
    if not legit:
        figures["failure"] = "the legitimate %s on another address was not taken" % (
            "SAP node's group" if attack in SAP_ATTACKS else "Cistech gateway")
    return figures


# --------------------------------------------------------------------------
# The host and its sampling

def free_ports(count, consecutive=False):
    """`count` UDP ports of 127.0.0.1 that were free together a moment ago;
    with `consecutive`, a run of them."""
    while True:
        sockets, ports = [], []
        try:
            for _ in range(count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets.append(s)
                s.bind((LOCAL, ports[0] + len(ports) if consecutive and ports else 0))
                ports.append(s.getsockname()[1])
            return ports
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()


class Host:
    """soak-host as a child process, its stat lines and its /proc figures."""

    def __init__(self, program, folder, groups, ports, seconds, extra=(), log_level=None, fd_limit=0):
        self.folder = folder
        self.log_level = log_level
        self.record = os.path.join(folder, "pulled.raw")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(folder, "id.key"), "-out", os.path.join(folder, "id.pem"),
                        "-days", "2", "-subj", "/CN=soak-host"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        env = dict(os.environ)
        # ASan's quarantine would read as growth: keep it small.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16:thread_local_quarantine_size_kb=64"
        if log_level is not None:
            env["ONDRIX_LOG_LEVEL"] = str(log_level)
        command = [program, "--data", folder, "--cert", os.path.join(folder, "id.pem"),
                   "--key", os.path.join(folder, "id.key"), "--base-port", str(ports[0]), "--groups", str(groups),
                   "--seconds", str(int(seconds) + 60), "--record", self.record] + list(extra)
        if "libasan" in subprocess.run(["ldd", program], capture_output=True, text=True).stdout:
            print("note: the host runs under AddressSanitizer: its RSS includes the sanitizer's allocator")
        def limit_descriptors():
            if fd_limit > 0:
                import resource
                _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (min(fd_limit, hard), hard))

        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env,
                                        preexec_fn=limit_descriptors)
        self.stats = []
        self.ready = threading.Event()
        self.done = False
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.ticks = os.sysconf("SC_CLK_TCK")
        self.last_cpu = None

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("stat "):
                with self.lock:
                    self.stats.append(json.loads(line[5:]))
            elif line.strip() == "ready":
                self.ready.set()
            elif line.strip() == "done":
                self.done = True

    def alive(self):
        return self.process.poll() is None

    def recorded_samples(self):
        try:
            return os.path.getsize(self.record) // 2
        except OSError:
            return 0

    def log_bytes(self):
        try:
            return os.path.getsize(os.path.join(self.folder, "engine.log"))
        except OSError:
            return 0

    def hangs(self):
        try:
            with open(os.path.join(self.folder, "engine.log"), errors="replace") as f:
                return sum(1 for line in f if "detected hang" in line)
        except OSError:
            return 0

    def sample(self, since):
        """One row of figures; pull figures over the stat lines after `since`."""
        pid = self.process.pid
        row = {"t": round(time.monotonic() - since[0], 1)}
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        row["rssMB"] = round(int(line.split()[1]) / 1024.0, 1)
                    elif line.startswith("Threads:"):
                        row["threads"] = int(line.split()[1])
            row["fds"] = len(os.listdir("/proc/%d/fd" % pid))
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / self.ticks
            now = time.monotonic()
            if self.last_cpu is not None:
                row["cpu%"] = round(100.0 * (cpu - self.last_cpu[0]) / max(1e-3, now - self.last_cpu[1]), 1)
            self.last_cpu = (cpu, now)
        except (OSError, IndexError, ValueError):
            row["dead"] = True
            return row
        with self.lock:
            fresh = self.stats[since[1]:]
            since[1] = len(self.stats)
            last = self.stats[-1] if self.stats else {}
        pulls = sum(s["pulls"] for s in fresh)
        row["pulls"] = pulls
        row["gapMaxMs"] = max([s["gapMaxMs"] for s in fresh] or [0])
        row["gapMeanMs"] = round(sum(s["gapMeanMs"] * s["pulls"] for s in fresh) / pulls, 1) if pulls else 0
        row["pullMaxMs"] = max([s["pullMaxMs"] for s in fresh] or [0])
        row["engineMaxMs"] = max([s.get("engineMaxMs", 0) for s in fresh] or [0])
        if last.get("notes"):
            row["noteMaxMs"] = max([s.get("noteMaxMs", 0) for s in fresh] or [0])
            row["notesFailed"] = last.get("notesFailed", 0)
        row["eventsFailed"] = last.get("eventsFailed", 0)
        row["sqliteMB"] = round(last.get("sqliteMB", 0.0), 1)
        row["logKB"] = round(self.log_bytes() / 1024.0, 1)
        row["lists"] = last.get("speakerLists", 0)
        row["listMB"] = round(last.get("speakerBytes", 0) / 1e6, 2)
        row["groupsLive"] = max([s.get("groupsLive", 0) for s in fresh] or [last.get("groupsLive", 0)])
        row["ownLost"] = last.get("ownLost", 0)
        row["probesLost"] = last.get("probesLost", 0)
        return row

    def sample_at(self, when):
        """The index in OUT.raw of the sample pulled at monotonic time `when`,
        from the stat lines' (mono, samples) pairs."""
        with self.lock:
            marks = [(s["mono"], s["samples"]) for s in self.stats if "mono" in s]
        if not marks:
            return 0
        before = [m for m in marks if m[0] <= when]
        after = [m for m in marks if m[0] > when]
        if before and after:
            (t0, s0), (t1, s1) = before[-1], after[0]
            return int(s0 + (s1 - s0) * (when - t0) / (t1 - t0))
        t, n = (before[-1] if before else after[0])
        return max(0, int(n + (when - t) * 16000))

    def time_at(self, sample):
        """The monotonic time at which sample `sample` of OUT.raw was pulled."""
        with self.lock:
            marks = [(s["samples"], s["mono"]) for s in self.stats if "mono" in s]
        for (s0, t0), (s1, t1) in zip(marks, marks[1:]):
            if s0 <= sample <= s1 and s1 > s0:
                return t0 + (t1 - t0) * (sample - s0) / (s1 - s0)
        n, t = marks[-1] if marks else (0, time.monotonic())
        return t + (sample - n) / 16000.0

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        time.sleep(0.2)
        return code


def start_role(role, **options):
    command = [sys.executable, os.path.abspath(__file__), role]
    for name, value in options.items():
        command += ["--" + name.replace("_", "-")] + ([] if value is None else [str(value)])
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)


def print_table(rows, columns):
    print(" ".join("%9s" % c for c in columns))
    for row in rows:
        print(" ".join("%9s" % row.get(c, "") for c in columns))


COLUMNS = ["t", "rssMB", "sqliteMB", "threads", "fds", "cpu%", "pulls", "gapMaxMs", "gapMeanMs", "pullMaxMs",
           "engineMaxMs", "noteMaxMs", "logKB", "lists", "listMB"]


def held_mb(row):
    """What the host holds beyond SQLite's heap: the timeline database in
    memory (the default) grows with every event stored, within the policy's
    bound, and is not what a margin judges."""
    return row["rssMB"] - row.get("sqliteMB", 0.0)


def memory_verdict(rows, warm_index, margin_mb, margin_pct):
    rss = [held_mb(r) for r in rows if "rssMB" in r]
    if len(rss) <= warm_index + 1:
        return True, "too few samples to judge memory"
    base = rss[warm_index]
    tail = sorted(rss[-3:])[len(rss[-3:]) // 2]
    limit = max(margin_mb, base * margin_pct / 100.0)
    return tail - base <= limit, ("RSS less SQLite's heap after warm-up %.1f MB, at the end %.1f MB (growth %.1f MB, "
                                  "limit %.1f MB)" % (base, tail, tail - base, limit))


def run_soak(args):
    folder = tempfile.mkdtemp(prefix="ondrix-soak-")
    failures = []
    host_ports = free_ports(args.groups, consecutive=True)
    opus_file = ""
    frames = opus_frames(folder) if not args.no_opus else []
    if frames:
        opus_file = os.path.join(folder, "opus.hex")
        with open(opus_file, "w") as f:
            f.write("\n".join(p.hex() for p in frames))
    print("soak: %d talkers (%s) into %d groups for %d s, loss %.1f%%, jitter %d ms" % (
        args.talkers, "G.711 and Opus" if frames else "G.711 only: no ffmpeg with libopus", args.groups,
        args.seconds, args.loss, args.jitter), flush=True)
    host = Host(args.host, folder, args.groups, host_ports, args.seconds,
                ["--abort-on-hang", "1" if args.abort_on_hang else "0"])
    helpers = []
    try:
        if not host.ready.wait(60):
            failures.append("the host did not get ready")
            raise RuntimeError
        proxy = start_role("proxy", ports=",".join(map(str, host_ports)), loss=args.loss, jitter=args.jitter, seed=1)
        helpers.append(proxy)
        ready = proxy.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            failures.append("the proxy did not start")
            raise RuntimeError
        # Longer than the run: they are stopped at the end.
        helpers.append(start_role("talkers", ports=ready[1], talkers=args.talkers,
                                  seconds=args.seconds + 600, opus=opus_file, seed=2))
        rows, since, start = [], [time.monotonic(), 0], time.monotonic()
        host.sample(since)
        while time.monotonic() - start < args.seconds and host.alive():
            time.sleep(args.sample)
            rows.append(host.sample(since))
            print("  " + json.dumps(rows[-1]), flush=True)
    finally:
        for helper in helpers:
            if helper.poll() is not None:
                failures.append("a talker or the proxy ended early (exit %s)" % helper.returncode)
            helper.kill()
            helper.wait()
    died = not host.alive()
    code = host.stop()
    if died or code != 0 or not host.done:
        failures.append("the host died or exited unclean (exit %s)" % code)
    if not rows or rows[-1].get("lists", 0) == 0 or sum(r.get("pulls", 0) for r in rows) == 0:
        failures.append("nothing was heard: no talker list reported or no pull made")
    print_table(rows, COLUMNS)
    warm = max(0, int(len(rows) * args.warmup_pct / 100.0) - 1)
    ok, text = memory_verdict(rows, warm, args.margin_mb, args.margin_pct)
    print("memory: " + text)
    if not ok:
        failures.append("memory grew after the warm-up")
    stall = max([r.get("gapMaxMs", 0) for r in rows[warm:]] or [0])
    print("pulls: longest gap between pulls after the warm-up %.1f ms (limit %s)" % (
        stall, args.stall_ms if args.stall_ms > 0 else "off"))
    if args.stall_ms > 0 and stall > args.stall_ms:
        failures.append("a pull stalled %.1f ms" % stall)
    minutes = max(1e-6, args.seconds / 60.0)
    print("log: %.1f KB per minute; watchdog hangs: %d; talker lists: %s (%s MB)" % (
        host.log_bytes() / 1024.0 / minutes, host.hangs(), rows[-1].get("lists") if rows else 0,
        rows[-1].get("listMB") if rows else 0))
    return finish(folder, failures, args.keep)


def finish(folder, failures, keep):
    if failures:
        print("FAILED: " + "; ".join(failures))
        print("kept: " + folder)
        return 1
    print("passed")
    if not keep:
        shutil.rmtree(folder, ignore_errors=True)
    else:
        print("kept: " + folder)
    return 0


def tone_share(samples, rate=16000, hz=1000, exclude=(), minimum=None):
    """(share of the energy within 50 Hz of `hz`, RMS) of int16 samples; the
    energy within 50 Hz of each of `exclude` (other tones known to play) is
    left out of the whole."""
    import numpy
    data = numpy.asarray(samples, dtype=numpy.float64)
    if data.size < (minimum or rate // 10):
        return 0.0, 0.0
    spectrum = numpy.abs(numpy.fft.rfft(data * numpy.hanning(data.size))) ** 2
    freqs = numpy.fft.rfftfreq(data.size, 1.0 / rate)
    near = lambda f: (freqs > f - 50) & (freqs < f + 50)
    band = spectrum[near(hz)].sum()
    whole = spectrum.sum() - sum(spectrum[near(f)].sum() for f in exclude)
    return float(band / max(whole, 1e-9)), float(numpy.sqrt(numpy.mean(data ** 2)))


def pulled(host, first, last):
    import numpy
    with open(host.record, "rb") as f:
        f.seek(first * 2)
        return numpy.frombuffer(f.read((last - first) * 2), dtype="<i2")


def new_talker_heard(host, summary, min_share):
    """When the new talker of a crossgroup attack was first heard: ms from
    its first packet to the end of the first 100 ms of pulled audio where
    its tone has at least `min_share` of the energy, and the share of the
    100 ms windows from then to its last packet where it is heard."""
    first, last = summary.get("talkerFirst"), summary.get("talkerLast")
    if not first:
        return None, 0.0
    begin, end = host.sample_at(first), min(host.sample_at(last), host.recorded_samples())
    window, heard_at, held = 1600, None, []
    for at in range(begin, end - window + 1, window):
        share, _ = tone_share(pulled(host, at, at + window), hz=NEW_TALKER_HZ, minimum=window)
        if heard_at is None and share >= min_share:
            heard_at = host.time_at(at + window)
        if heard_at is not None:
            held.append(share >= min_share)
    if heard_at is None:
        return None, 0.0
    return round((heard_at - first) * 1000), round(100.0 * sum(held) / max(1, len(held)), 1)


def discovery_namespace(args, kinds):
    """Discovery attacks need a LAN of their own: the run goes on in a new
    network namespace (as root) where the host's discovery listens on a veth.
    Returns the attacks that can run, after a "skipped" line for the others."""
    wanted = [k for k in kinds if k in DISCOVERY_ATTACKS]
    if not wanted:
        return kinds
    why = ""
    if not args.in_namespace:
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True) \
            if shutil.which("unshare") else None
        if probe is not None and probe.returncode == 0:
            sys.stdout.flush()
            os.execvp("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:] +
                      ["--in-namespace"])
        why = probe.stderr.strip() if probe is not None else "no unshare program"
    else:
        env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
        setup = subprocess.run(["sh", "-c", NAMESPACE_SETUP], capture_output=True, text=True, env=env)
        if setup.returncode == 0:
            print("discovery attacks run in a network namespace of their own (v0 %s)" % DEVICE_ADDRESS)
            return kinds
        why = setup.stderr.strip()
    print("skipped: %s: needs root/namespaces (%s)" % (", ".join(wanted), why or "unshare -n failed"), flush=True)
    return [k for k in kinds if k not in DISCOVERY_ATTACKS]


FIGURES = ["phase", "toneShare", "rms", "rssStart", "rssPeak", "rssEnd", "sqlitePeak", "heldPeak", "engineMaxMs",
           "gapMaxMs", "pullMaxMs",
           "hangs", "firstHeardMs", "heldPct", "groupsLive", "logKBmin", "cpuMean"]


def slow_raw_figures(host, result):
    """The slowraw figures: datagrams sent and delivered to the raw
    callback, those out of order, the drops the raw group's health report
    counts, and the host's drop lines (logged through the same notification
    thread, so they come after what waited before them)."""
    with host.lock:
        last = host.stats[-1] if host.stats else {}
    lines = []
    try:
        with open(os.path.join(host.folder, "engine.log"), errors="replace") as f:
            lines = [line.strip() for line in f if DROP_LINE in line]
    except OSError:
        pass
    return {"sent": result["sent"].get("sent", 0), "delivered": last.get("rawEvents", 0),
            "outOfOrder": last.get("rawOutOfOrder", 0), "healthDropped": last.get("rawDropped", -1),
            "dropLines": len(lines), "lastDropLine": lines[-1] if lines else ""}


def presence_figures(host, result):
    """The presence figures: descriptors sent, node events delivered to the
    host's callbacks, the drops the presence group's health report counts,
    and the host's lines about dropped node events and ignored nodes."""
    with host.lock:
        last = host.stats[-1] if host.stats else {}
    drops, ignored = [], []
    try:
        with open(os.path.join(host.folder, "engine.log"), errors="replace") as f:
            for line in f:
                if "node discoveries " + DROP_LINE in line:
                    drops.append(line.strip())
                elif NODE_CAP_LINE in line:
                    ignored.append(line.strip())
    except OSError:
        pass
    return {"sent": result["sent"].get("sent", 0), "delivered": last.get("nodeEvents", 0),
            "healthDropped": last.get("nodesDropped", -1), "dropLines": len(drops),
            "lastDropLine": drops[-1] if drops else "", "capLines": len(ignored),
            "lastCapLine": ignored[-1] if ignored else ""}


def stored_spurts(host, alias):
    """The events of the spurt attack whose talkers sent `alias`: finished
    rows of g0's timeline (through the host's query folder), and how many
    of them have their file; None when the query got no answer."""
    sql = ("SELECT file_uri AS v FROM timeline_events WHERE group_id = 'g0' AND alias = '%s' "
           "AND in_progress = 0" % alias)
    folder = os.environ[QUERY_DIR_VARIABLE]
    # The host answers query-1.json, query-2.json, ... in turn: this one
    # follows those asked before (the rawquery attack's too).
    number = 1 + sum(1 for n in os.listdir(folder) if n.startswith("query-") and n.endswith(".json"))
    answer = ask_query(folder, number, sql, 60)
    report = answer.get("report") if answer else None
    if not report or not report.get("success"):
        return None
    uris = [r["v"] for r in report.get("records", [])]
    files = sum(1 for u in uris if u.startswith("file://") and os.path.exists(u[len("file://"):]))
    return {"rows": len(uris), "files": files}


def timeline_files(host):
    """The event files in g0's timeline folder."""
    count = 0
    for where, folders, names in os.walk(host.folder):
        if os.path.basename(where) == "g0" and os.path.basename(os.path.dirname(where)) == "timelines":
            count += sum(1 for n in names if not n.startswith(".") and n.endswith((".wav", ".json")))
    return count


def log_lines_with(host, offset, texts):
    """The host's log lines after byte `offset` holding any of `texts`: how
    many, and the first."""
    count, first = 0, ""
    try:
        with open(os.path.join(host.folder, "engine.log"), errors="replace") as f:
            f.seek(offset)
            for line in f:
                if any(t in line for t in texts):
                    count += 1
                    first = first or line.strip()
    except OSError:
        pass
    return count, first


def last_line_with(host, offset, text):
    """The last of the host's log lines after byte `offset` holding `text`,
    or ""."""
    last = ""
    try:
        with open(os.path.join(host.folder, "engine.log"), errors="replace") as f:
            f.seek(offset)
            for line in f:
                if text in line:
                    last = line.strip()
    except OSError:
        pass
    return last


def spurt_figures(host, attack, result, rows, log_at, settle_seconds, stored_within):
    """The figures of a spurt attack, taken at the end of its settle window:
    spurts sent, descriptors, log growth, lines out of descriptors and about
    saves that gave way, and the events stored. A steady pace's events are
    waited for, up to `stored_within` seconds, until every spurt is stored."""
    sent = result["sent"].get("sent", 0)
    phase_rows = [r for r in rows if r.get("phase") in (attack, attack + "+settle")]
    fds = [r["fds"] for r in phase_rows if "fds" in r]
    before = [r["fds"] for r in rows if "fds" in r and r not in phase_rows]
    stored = stored_spurts(host, SPURT_ALIAS[attack])
    deadline = time.monotonic() + stored_within
    while (attack == "steadyspurts" and time.monotonic() < deadline and host.alive() and
           (stored is None or min(stored["rows"], stored["files"]) < sent)):
        time.sleep(0.5)
        stored = stored_spurts(host, SPURT_ALIAS[attack])
    out, first_out = log_lines_with(host, log_at, OUT_OF_DESCRIPTORS)
    gave_way, first_gave_way = log_lines_with(host, log_at, ("not stored",))
    # The line of an event that gave way, not the total the engine writes
    # once the backlog has emptied, which may come after the figures were.
    last_gave_way = last_line_with(host, log_at, " not stored: ")
    counted = re.search(r"- (\d+) not stored so far", last_gave_way)
    figures = {"sent": sent, "fdsStart": before[-1] if before else (fds[0] if fds else None),
               "fdsPeak": max(fds) if fds else None, "fdsEnd": fds[-1] if fds else None,
               "logKB": round((host.log_bytes() - log_at) / 1024.0, 1), "outOfDescriptorLines": out,
               "firstOutOfDescriptorLine": first_out, "gaveWayLines": gave_way,
               "firstGaveWayLine": first_gave_way, "stored": stored, "filesInFolder": timeline_files(host),
               "settleSeconds": settle_seconds,
               "notStored": int(counted.group(1)) if counted else 0,
               "endedFailed": (phase_rows[-1].get("eventsFailed", 0) if phase_rows else 0),
               "noteMaxMs": max([r.get("noteMaxMs", 0) for r in phase_rows] or [0]),
               "notesFailed": phase_rows[-1].get("notesFailed", 0) if phase_rows else 0}
    return figures


def run_flood(args):
    kinds = discovery_namespace(args, [k for k in args.attacks.split(",") if k])
    folder = tempfile.mkdtemp(prefix="ondrix-flood-")
    failures = []
    ports = free_ports(4)
    total = args.lead + len(kinds) * (args.attack_seconds + args.settle) + args.lead
    # A spurt attack's events are counted after its settle window.
    total += sum(args.stored_within + 60 for k in kinds if k in SPURT_ATTACKS)
    extra = ["--sealed-port", str(ports[1]), "--password", PASSWORD, "--abort-on-hang", "0"]
    if any(k in DISCOVERY_ATTACKS for k in kinds):
        extra += ["--koravel", "v0"]
    if any(k in LAN_ATTACKS + MANY_ADDRESS_ATTACKS for k in kinds):
        extra += ["--sap", "v0", "--cistech", "v0"]
    if "slowraw" in kinds:
        extra += ["--raw-port", str(ports[2]), "--raw-delay-ms", str(args.raw_delay_ms)]
    if "presence" in kinds:
        extra += ["--presence-port", str(ports[3]), "--node-delay-ms", str(args.node_delay_ms)]
    extra += raw_query_options(folder, kinds)
    if any(k in SPURT_ATTACKS for k in kinds):
        extra += ["--timeline", "1", "--notes-ms", str(args.note_ms)]
    host = Host(args.host, folder, 1, [ports[0]], total, extra, args.log_level, args.fd_limit)
    helpers, rows, results = [], [], []
    try:
        if not host.ready.wait(60):
            failures.append("the host did not get ready")
            raise RuntimeError
        # Longer than the run: it is stopped at the end.
        helpers.append(start_role("legit", ports=ports[0], seconds=total + 600))
        since = [time.monotonic(), 0]
        host.sample(since)

        def window(name, seconds, attack=None):
            begin = host.recorded_samples()
            hangs_before = host.hangs()
            log_at = host.log_bytes()
            rss_before = rows[-1].get("rssMB") if rows else None
            process = None
            if attack in MANY_ADDRESS_ATTACKS:
                process = start_role("discovery", kind=attack, seconds=seconds, addresses=args.addresses,
                                     folder=host.folder)
            elif attack in DISCOVERY_ATTACKS:
                process = start_role("discovery", kind=attack, seconds=seconds)
            elif attack:
                port = {"wrongkey": ports[1], "crossgroup": "%d,%d" % (ports[0], ports[1]),
                        "slowraw": ports[2], "presence": ports[3]}.get(attack, ports[0])
                process = start_role("attack", kind=attack, ports=port, seconds=seconds, ssrc_rate=args.ssrc_rate,
                                     talker_rate=args.talker_rate, crossgroup_rate=args.crossgroup_rate,
                                     raw_rate=args.raw_rate, raw_size=args.raw_size,
                                     presence_rate=args.presence_rate, spurt_rate=args.spurt_rate,
                                     steady_spurt_rate=args.steady_spurt_rate,
                                     talker_delay=min(10.0, seconds / 3.0), seed=3)
            left = seconds
            while left > 0 and host.alive():
                step = min(args.sample, left)
                time.sleep(step)
                left -= step
                row = host.sample(since)
                row["phase"] = name
                rows.append(row)
                print("  " + json.dumps(row), flush=True)
            summary = {}
            if process:
                line = process.stdout.readline().strip()
                process.wait()
                try:
                    summary = json.loads(line)
                except ValueError:
                    failures.append("the %s attack ended without its summary (exit %s)" % (attack,
                                                                                         process.returncode))
            if attack in SSDP_ATTACKS:
                summary.update(ssdp_lines(host, log_at))
            if attack in LAN_ATTACKS:
                summary.update(lan_figures(host, attack, log_at, summary))
            if attack in MANY_ADDRESS_ATTACKS and host.log_level is not None and host.log_level >= 4:
                summary["groupTaken"] = lan_figures(host, "saplockout", log_at, summary)["legitTaken"]
            end = host.recorded_samples()
            # The last seconds of the window: the attack has had its effect.
            check = min(end - begin, int(args.check_seconds * 16000))
            others = [NEW_TALKER_HZ] if attack == "crossgroup" else []
            share, rms = tone_share(pulled(host, end - check, end), exclude=others) if check > 0 else (0.0, 0.0)
            phase_rows = [r for r in rows if r.get("phase") == name]
            rss = [r["rssMB"] for r in phase_rows if "rssMB" in r]
            result = {"phase": name, "toneShare": round(share, 3), "rms": round(rms), "sent": summary,
                      "rssStart": rss_before if rss_before is not None else (rss[0] if rss else None),
                      "rssPeak": max(rss) if rss else None, "rssEnd": rss[-1] if rss else None,
                      "sqlitePeak": max([r.get("sqliteMB", 0.0) for r in phase_rows] or [0.0]),
                      "heldPeak": round(max([held_mb(r) for r in phase_rows if "rssMB" in r] or [0.0]), 1),
                      "engineMaxMs": max([r.get("engineMaxMs", 0) for r in phase_rows] or [0]),
                      "gapMaxMs": max([r.get("gapMaxMs", 0) for r in phase_rows] or [0]),
                      "pullMaxMs": max([r.get("pullMaxMs", 0) for r in phase_rows] or [0]),
                      "hangs": host.hangs() - hangs_before,
                      "groupsLive": max([r.get("groupsLive", 0) for r in phase_rows] or [0]),
                      # A window shorter than a minute counts as the minute
                      # that holds it: a line written once per interval and
                      # kind comes at the start of an attack, and scaling
                      # those first lines up to a minute would count each
                      # kind a dozen times.
                      "logKBmin": round((host.log_bytes() - log_at) / 1024.0 / max(seconds / 60.0, 1.0), 1),
                      "cpuMean": round(sum(r.get("cpu%", 0) for r in phase_rows) / max(1, len(phase_rows)), 1),
                      "ownLost": phase_rows[-1].get("ownLost", 0) if phase_rows else 0}
            if attack == "crossgroup":
                result["firstHeardMs"], result["heldPct"] = new_talker_heard(host, summary, args.new_share)
            results.append(result)
            print("%s: %s" % (name, json.dumps(result)), flush=True)
            return result

        window("lead", args.lead)
        for kind in kinds:
            log_at = host.log_bytes()
            attacked = window(kind, args.attack_seconds, kind)
            window(kind + "+settle", args.settle)
            if kind in SPURT_ATTACKS:
                spurts = spurt_figures(host, kind, attacked, rows, log_at, args.settle, args.stored_within)
                attacked["spurts"] = spurts
                print("%s: %s" % (kind, json.dumps(spurts)), flush=True)
        window("tail", args.lead)
    except RuntimeError:
        pass
    finally:
        for helper in helpers:
            if helper.poll() is not None:
                failures.append("the legitimate talker ended early (exit %s)" % helper.returncode)
            helper.kill()
            helper.wait()
    died = not host.alive()
    code = host.stop()
    if died or code != 0 or not host.done:
        failures.append("the host died or exited unclean (exit %s)" % code)
    print_table(rows, ["phase"] + COLUMNS + ["groupsLive"])
    print_table(results, FIGURES)
    for r in results:
        if r["sent"]:
            print("%s: %s" % (r["phase"], json.dumps(r["sent"])))
    ok, text = memory_verdict(rows, 0, args.margin_mb, args.margin_pct)
    print("memory: " + text)
    if not ok:
        failures.append("memory grew beyond the margin")
    base = held_mb(rows[0]) if rows and "rssMB" in rows[0] else 0
    limit = max(args.margin_mb, base * args.margin_pct / 100.0)
    for r in results:
        if r["phase"] in PEAK_JUDGED and r["rssPeak"] is not None and r["heldPeak"] - base > limit:
            failures.append("RSS less SQLite's heap peaked %.1f MB above the start in %s (limit %.1f MB)" % (
                r["heldPeak"] - base, r["phase"], limit))
    heard = lambda r: r["toneShare"] >= args.min_share and r["rms"] >= args.min_rms
    checked = results if not args.ci else [r for r in results if r["phase"] == "tail"]
    for r in checked:
        if not heard(r):
            failures.append("the legitimate talker was not heard in %s (tone share %.2f, RMS %d)" % (
                r["phase"], r["toneShare"], r["rms"]))
    if args.ci:
        lost = [r["phase"] for r in results if not heard(r)]
        print("tone lost during (reported only): %s" % (", ".join(lost) or "none"))
    lost = [r["phase"] for r in results if r["ownLost"]]
    if lost:
        failures.append("the host's own groups were left, deleted or replaced by the end of %s" % lost[0])
    for r in results:
        if r["sent"].get("failed"):
            failures.append(r["sent"]["failed"])
        if r["groupsLive"] > MAX_DISCOVERED_GROUPS:
            failures.append("%d discovered groups at once in %s" % (r["groupsLive"], r["phase"]))
        # Judged beyond what the host writes without an attack (its lines at
        # debug level), the quietest window that is no attack's.
        quiet = min([x["logKBmin"] for x in results if x["phase"] in ("lead", "tail") or
                     x["phase"].endswith("+settle")] or [0])
        # At debug level each entry a table takes has its lines (bounded by
        # the tables' caps per sender): reported, not judged.
        judged = args.log_level is None or args.log_level < 4
        if judged and r["phase"] in LAN_ATTACKS and r["logKBmin"] - quiet > args.max_log_kb_min:
            failures.append("%s wrote %.1f KB of log a minute, %.1f beyond the quietest window (limit %.1f)" % (
                r["phase"], r["logKBmin"], r["logKBmin"] - quiet, args.max_log_kb_min))
        if r["phase"] in DISCOVERY_ATTACKS and r["phase"] not in LAN_ATTACKS and not r["sent"].get("fetches"):
            failures.append("no document was fetched in %s: its announcements went unheard" % r["phase"])
        if r["sent"].get("failure"):
            failures.append("%s: %s" % (r["phase"], r["sent"]["failure"]))
        streams = r["sent"].get("streamedMaxMB", 0)
        if streams > args.max_streamed_mb:
            failures.append("a fetch in %s read %.1f MB of an endless body" % (r["phase"], streams))
        if r["phase"] == "slowraw+settle":
            raw = slow_raw_figures(host, results[[x["phase"] for x in results].index("slowraw")])
            print("slowraw: %s" % json.dumps(raw))
            if raw["outOfOrder"]:
                failures.append("%d raw datagrams reached the callback out of order" % raw["outOfOrder"])
        spurts = r.get("spurts")
        if spurts:
            if spurts["fdsPeak"] is not None and spurts["fdsStart"] is not None and \
                    spurts["fdsPeak"] - spurts["fdsStart"] > args.max_fd_growth:
                failures.append("%s: open descriptors grew by %d (limit %d)" % (
                    r["phase"], spurts["fdsPeak"] - spurts["fdsStart"], args.max_fd_growth))
            if spurts["outOfDescriptorLines"]:
                failures.append("%s: %d lines tell of too many open files, the first: %s" % (
                    r["phase"], spurts["outOfDescriptorLines"], spurts["firstOutOfDescriptorLine"]))
            if spurts["logKB"] > args.max_spurt_log_kb:
                failures.append("%s: the log grew by %.1f KB (limit %.1f)" % (
                    r["phase"], spurts["logKB"], args.max_spurt_log_kb))
            if not args.ci and spurts["noteMaxMs"] > args.note_within_ms:
                failures.append("%s: a host note was reported ended %.0f ms after it was added (limit %.0f ms)" % (
                    r["phase"], spurts["noteMaxMs"], args.note_within_ms))
            if spurts["notesFailed"]:
                failures.append("%s: %d host notes were reported failed" % (r["phase"], spurts["notesFailed"]))
            # Both count from the engine's start. The line comes at most
            # every 30 s, with the count of its time: it may be behind the
            # reports, never ahead of them.
            if spurts["notStored"] > spurts["endedFailed"]:
                failures.append("%s: the last line counts %d spurts not stored, only %d were reported failed" % (
                    r["phase"], spurts["notStored"], spurts["endedFailed"]))
            stored = spurts["stored"]
            if r["phase"] == "steadyspurts" and (stored is None or stored["rows"] < spurts["sent"] or
                                                 stored["files"] < spurts["sent"]):
                failures.append("steadyspurts: %s of %d spurts stored within %d s" % (
                    "none counted" if stored is None else "%d rows and %d files" % (stored["rows"], stored["files"]),
                    spurts["sent"], args.stored_within))
        if r["phase"] == "presence+settle":
            print("presence: %s" % json.dumps(presence_figures(
                host, results[[x["phase"] for x in results].index("presence")])))
        if r["phase"] == "crossgroup":
            first = r.get("firstHeardMs")
            print("crossgroup: the new talker was first heard %s, then in %.0f%% of 100 ms windows" % (
                "after %d ms" % first if first is not None else "never", r.get("heldPct", 0)))
            if first is None:
                failures.append("the new talker of crossgroup was never heard")
            elif not args.ci and first > args.heard_within_ms:
                failures.append("the new talker of crossgroup was first heard after %d ms (limit %d ms)" % (
                    first, args.heard_within_ms))
    stall = max([r.get("gapMaxMs", 0) for r in rows] or [0])
    print("pulls: longest gap between pulls %.1f ms (limit %s); engine thread's longest answer %.1f ms "
          "(%d probes unanswered); watchdog hangs: %d; log %.1f KB" % (
              stall, args.stall_ms if args.stall_ms > 0 else "off",
              max([r.get("engineMaxMs", 0) for r in rows] or [0]), rows[-1].get("probesLost", 0) if rows else 0,
              host.hangs(), host.log_bytes() / 1024.0))
    if args.stall_ms > 0 and stall > args.stall_ms:
        failures.append("a pull stalled %.1f ms" % stall)
    return finish(folder, failures, args.keep)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("role", choices=["soak", "flood", "talkers", "legit", "proxy", "attack", "discovery"])
    parser.add_argument("--host", help="the soak-host program")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--talkers", type=int, default=100)
    parser.add_argument("--groups", type=int, default=4)
    parser.add_argument("--loss", type=float, default=2.0)
    parser.add_argument("--jitter", type=float, default=40.0)
    parser.add_argument("--no-opus", action="store_true")
    parser.add_argument("--sample", type=float, help="seconds between samples (soak 5, flood 1)")
    parser.add_argument("--warmup-pct", type=float, default=33.0)
    parser.add_argument("--margin-mb", type=float, default=32.0)
    parser.add_argument("--margin-pct", type=float, default=15.0)
    parser.add_argument("--stall-ms", type=float, default=200.0)
    parser.add_argument("--abort-on-hang", action="store_true")
    parser.add_argument("--attacks", default="newssrc,onetalker,oversized,wrongkey,crossgroup,rawquery,hugedoc,"
                        "bigbody,ssdptakeover,ssdplockout,manyids,saplog,saplockout,cistechlog,cistechlockout")
    parser.add_argument("--attack-seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--lead", type=float, default=3)
    parser.add_argument("--check-seconds", type=float, default=2)
    parser.add_argument("--ssrc-rate", type=float, default=1000)
    parser.add_argument("--talker-rate", type=float, default=7500)
    parser.add_argument("--crossgroup-rate", type=float, default=200)
    parser.add_argument("--raw-rate", type=float, default=20000)
    parser.add_argument("--raw-size", type=int, default=1200)
    parser.add_argument("--raw-delay-ms", type=int, default=10)
    parser.add_argument("--presence-rate", type=float, default=3000)
    parser.add_argument("--node-delay-ms", type=int, default=10)
    parser.add_argument("--spurt-rate", type=float, default=1500)
    parser.add_argument("--steady-spurt-rate", type=float, default=50)
    parser.add_argument("--stored-within", type=float, default=60,
                        help="flood steadyspurts: how long the run waits for every spurt to be stored")
    parser.add_argument("--note-ms", type=int, default=200,
                        help="flood spurts: how often the host adds a note to g0's timeline")
    parser.add_argument("--note-within-ms", type=float, default=1000,
                        help="flood spurts: the longest a host note may take from its add to its end report")
    parser.add_argument("--max-fd-growth", type=int, default=300)
    parser.add_argument("--max-spurt-log-kb", type=float, default=512)
    parser.add_argument("--fd-limit", type=int, default=1024,
                        help="flood: the host's soft limit of open descriptors (0: inherited)")
    parser.add_argument("--new-share", type=float, default=0.25)
    parser.add_argument("--heard-within-ms", type=float, default=3000)
    parser.add_argument("--max-streamed-mb", type=float, default=64)
    parser.add_argument("--max-log-kb-min", type=float, default=8.0)
    parser.add_argument("--log-level", type=int, help="flood: the host's log level (ONDRIX_LOG_LEVEL; 4 debug)")
    parser.add_argument("--min-share", type=float, default=0.5)
    parser.add_argument("--min-rms", type=float, default=1000)
    parser.add_argument("--ci", action="store_true", help="flood: judge the tone only at the end")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    # Options of the helper roles.
    parser.add_argument("--ports", default="")
    parser.add_argument("--opus", default="")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--kind", default="")
    parser.add_argument("--talker-delay", type=float, default=0)
    parser.add_argument("--addresses", type=int, default=16, help="flood manyaddr: the spoofed addresses")
    parser.add_argument("--closed-port", action="store_true",
                        help="flood manyaddr: the spoofed devices' documents on a port where nothing listens")
    parser.add_argument("--folder", default="")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role in ("soak", "flood") and not args.host:
        parser.error("--host is needed")
    if args.sample is None:
        args.sample = 5.0 if args.role == "soak" else 1.0
    return {"soak": run_soak, "flood": run_flood, "talkers": role_talkers, "legit": role_legit,
            "proxy": role_proxy, "attack": role_attack, "discovery": role_discovery}[args.role](args) or 0


if __name__ == "__main__":
    sys.exit(main())
