#!/usr/bin/python3
"""A hostile relay attacks a listening host; what the host keeps and hears.

Two talk-host processes meet through the test relay (tests/relay/
test_relay.py, relay mode), each with the engine's watchdog as the policy
has it by default (on: a hang of the engine's main thread aborts the
process) and with its own client certificate, so the relay tells the
listener's connections from the talker's across reconnections. The relay
attacks the listener's connections from the moment they open; after
--seconds of attack the talker sends a 1 kHz tone (3 s, --tone-seconds)
through the same relay, and the listener must hear it. The attacks
(--attacks, each NAME or NAME@VALUE; the default runs every one with its
default values):

  op9         relay frames of op 9 for a stream token no stream has,
  unknown     frames of an op no relay sends (op 77),
  ping        WebSocket Pings (over wss), each as fast as the connection
              takes them (VALUE: frames a second, default --per-second);
  slow-offer  offers of the UDP path (op 16, complete, full IV) naming a
              host whose name lookup never answers, VALUE a second (default
              200, then 1). The relay and the hosts run in a network
              namespace of this run's own (ip netns, as root) whose
              resolver is a silent name server on its loopback, so no
              lookup leaves the machine; skipped with a line where
              namespaces are not allowed;
  deep-json   peer-authentication challenges (op 24) carrying 31.6 KB of
              JSON nested 15,800 levels deep, VALUE a second (2,000);
  flat-json   round-trip answers (op 11) that answer no request of the
              link's, each a flat JSON array of 15,850 numbers (31.7 KB),
              VALUE a second (500);
  flat-challenge
              peer-authentication challenges (op 24) without material, each
              a flat JSON array of 15,850 numbers (31.7 KB), VALUE a second
              (3,900): every challenge counts against the link's four a
              second before it is read, whatever it carries;
  challenge-flood, challenge-flood-answered
              plain challenges, VALUE a second (20,000); the relay leaves
              the link's answers (op 25) unanswered, or answers each with
              {"result": "OK"} under its transaction id. Unanswered, each
              answer's transaction times out and the link drops the
              connection, as it does for every request left unanswered: the
              listener reconnects every ten seconds or so and misses the
              tone's packets meanwhile, so its share heard is not judged;
  bad-datagrams
              the listener's link takes a UDP offer (full IV, the relay's
              own address), then random 64-byte datagrams come from the
              relay's UDP address, VALUE a second (15,000), until the end;
  iv-pool-offer
              no attack but a measurement: both hosts take a UDP offer (full
              IV) at their hello; once the talker's tone (8 s) has gone up by
              UDP for a second, the relay sends the talker a new offer with
              "bytesInIvField" VALUE (512, then 0: a full IV again). Reported:
              the longest gap between the talker's uploads (relay frames by
              TLS or datagrams, by the relay's receive times) from the offer
              to 3 s after it, the longest before it, and the silent blocks
              in the tone. The target: no gap over 60 ms, no silent block.
  forged-datagram
              no flood but forged datagrams: both hosts take a UDP offer
              (full IV) at their hello; once the talker's tone has reached
              the listener by UDP for half a second (25 datagrams), the
              relay sends the listener VALUE copies (1; 0: none, the run's
              baseline) of its last datagram to it with bit 30 of the
              counter flipped through the IV, as anyone who captured that
              datagram can without the key ("udpForge"), marked: the version byte of the relay frame
              it carries flipped as well (through the IV or the cipher
              text, as the counter), so that the link, whatever its counter
              window makes of the copy, drops its frame and the packets the
              listener receives are the tone's own; with --forge-jump N
              each copy's counter is the
              relay's N ahead instead (16: what flipping bit 4 of a counter
              does every other time), and with --forge-per-second R one
              more copy follows R times a second until the tone has ended;
              with --forge-pairs each copy is a pair instead, copies of the
              relay's last two datagrams sent back to back (consecutive
              counters, so they confirm each other); with --forge-run N
              each copy is a run instead, N copies of the relay's last
              datagram at consecutive counters from the jump on (+1..+N with
              --forge-jump 1); with --forge-far-track M, M more copies of it
              follow each copy (or run) back to back on a far track of their
              own (opened by a pair a million ahead the first time, each
              later copy the next counter there), as a sender would that
              wants the copies before them forgotten; with --forge-far-pairs
              N, N pairs a million apart (the first a million ahead) go
              before the first copies; with --forge-after N the first
              copies wait for N datagrams of the tone (25) instead. With
              --forge-steal, --forge-leave-copy or --forge-every N the relay
              forges by itself from then on instead of the copies, as a
              sender that sees its datagrams as they leave would ("udpForge"
              "standing"): --forge-steal, just before each reply (op 2) to a
              probe, a copy of its last datagram at the counter the reply
              carries, and after the reply the reply moved onto a far track
              (opened by a pair the first time); --forge-leave-copy, 1 ms
              after each op 18 of the listener, a copy of the last reply
              before it moved onto that far track; --forge-every N, after
              every N-th datagram it sends, a run of --forge-run copies of
              its last one from --forge-jump on (default +1) and
              --forge-new-pairs P pairs at new far places (2, 3, ... million
              ahead). So --forge-steal --forge-every 26 --forge-jump 1
              --forge-run 24 --forge-new-pairs 2 steals each reply and keeps
              pushing tracks out, and --forge-leave-copy --forge-every 26
              --forge-jump 1 --forge-run 24 brings a left path back with an
              old reply unless only a fresh reply may.
              Reported besides the
              tone: the copies sent, the share of the tone's packets the
              listener received, the datagrams the relay sent the listener
              by UDP after the first copy, the op 18s and op 17s the
              listener sent after it (it left its path, and the tone went
              on by TLS, then it came back), the longest time from the
              first copy to the tone's end in which the relay sent the
              listener no media by UDP (its path was down), and each time
              the listener was off its path (from its op 18 to its op 17,
              as the relay received them): how long, when the listener's
              first probe after the op 18 came, and how many probes came
              and replies the relay sent meanwhile (each reply but the last
              one a forged copy took, since a reply brings the path back).
              The
              target: 90 % of the tone's packets received;
  replayed-datagrams
              forged pairs, then replays: both hosts take a UDP offer (full
              IV) at their hello; once the tone has reached the listener by
              UDP for half a second (25 datagrams), the relay sends it two
              forged pairs (copies of its last two datagrams with bit 30 of
              the counter flipped, then with bit 31; marked as above), and
              then, every
              second until the tone has ended, every datagram it has sent
              the listener so far once more, exactly as sent ("udpReplay",
              what a sniffer on the way could send). Reported: the tone's
              packets sent and heard, the copies and replays sent, the op
              18s. The target: 90 % of the tone's packets received, and none
              more than the tone's (a replay taken would count);
  counter-jump
              no attack but a relay whose own counter truly jumps: both
              hosts take a UDP offer (full IV) at their hello; once the
              tone has reached the listener by UDP for half a second (25
              datagrams, or --forge-after), the relay's counter to the
              listener jumps VALUE steps ahead (1000000), and again 100
              datagrams later ("udpJump"); VALUE 0: the relay's counters
              start at 4294901760 ("firstCtr") and jump 1000000 ahead, the
              first jump across the wrap. Reported as under forged
              datagrams; the target:
              every packet of the tone heard and no op 18 from the listener;
  udp-silence no attack but a path gone dead: both hosts take a UDP offer
              (full IV) at their hello; once the listener's path is up (its
              op 17), the relay's UDP side falls silent without the relay
              noticing ("udp" "silent" "unnoticed": datagrams are lost both
              ways, the sockets stay open, and the relay forwards by UDP
              wherever a link's path is up by its op 17 and 18, as the relay
              protocol document has it); the tone starts --seconds later (at
              least 15 s, past the time the listener takes to find its path
              dead) and must be heard. "relay sent" counts the datagrams
              lost.

Three more runs measure how the engine lets go of links. Their host is
this script itself, calling the Release build's libondrix.so (--library)
through ctypes in a process of its own, with the watchdog as the policy has
it by default. The first two let go of links whose relays stopped reading
(a black-holed path: no reset, nothing read): the host joins groups (opaque
payloads) through test relays; once the relays have accepted every stream
they stop reading ("stopReading") and the groups of each link send 8 MB (at
least 16 KB each), more than the sockets take, so every link's writes back
up behind its connection; then:

  stall-shutdown
              one group on each of VALUE relays (8, then 16); ondrixShutdown
              is timed (the target: within about a second);
  stall-leave VALUE groups through one relay (250) leave together; timed
              from the first ondrixLeaveGroup until the engine answers a
              call queued behind them. Then the engine is probed every 20 ms
              until its housekeeping has stopped the idle link (8 s), and the
              slowest answer is reported; then ondrixShutdown is timed.

The third lets links come and go:

  churn       VALUE relays (40), one group each, joined; each link connects,
              its relay ends the connection (TLS close) and it connects
              again, then the groups leave and housekeeping stops the idle
              links; three rounds. The relays read all along. Reported: the
              host process's threads (/proc/self/task) with the links made
              and not started, with them running, and once they have
              stopped, per round; "ok" when every round ends with the
              threads it started with.

Each prints the host process's exit (SIGABRT: the watchdog's abort), the
watchdog's "detected hang" lines, the longest task of the engine's main
thread by its slow-task lines, and the times; "ok" when no hang was seen and
the shutdown took at most 1.5 s (the churn run: as said there).

Prints, per attack, a summary line and a JSON line:
  - the listener's exit: 0, 1 (the tone unheard), or a signal (SIGABRT is the
    watchdog's abort), the watchdog's "detected hang" lines (engine log and
    standard error) with the queue and the task they name, and the talker's
    exit;
  - the engine's main thread, two ways. "probeMs": the slowest answer of the
    listener's engine to a call the host times (talk-host --probe-ms 100:
    every 100 ms a host thread calls ondrixGetAudioDevices, which the engine
    answers on its main thread after every task queued before it, so no
    task of that thread longer than the slowest answer plus 100 ms ran
    unseen). It is timed by the host, so no lost log line hides it, and it
    covers the attack and the tone, from the join until the host's work is
    done; it stops before the host leaves the group. "slowTask": the
    longest task of that thread by its own "exceeded slow execution
    threshold" lines (tasks of 100 ms and more that ended, leaving and
    shutting down included), naming the task; these lines go through the
    log callback, whose queue drops lines when the host falls behind
    ("logLinesDropped" counts them), and a task that never ends leaves only
    the watchdog's hang line;
  - the tone's packets sent and received (the groups' statistics), its
    frequency and level, and the silent 20 ms blocks of the recording
    between the tone's first and last loud block;
  - the listener's RSS at the start of the attack, its peak and at the end,
    and its processor time during the attack before the tone, in percent of
    one core ("floodCpuPercent"), and while the tone played, from the
    talker's start to its last half-second sample ("toneCpuPercent");
    its engine log's size, the lines the attack left there ("floodLines",
    the kinds a relay can provoke per frame or datagram) and the lines the
    engine counted as suppressed instead;
  - what the relay sent (frames, datagrams), the listener's connections to
    it, and the name server's queries (slow-offer).
Exits 1 when an attack left the tone unheard (or 5 % of its packets, 10 %
under forged datagrams), the listener failed or a watchdog reported a hang
(or a measurement missed its target), 2 for a bad command line.

    scripts/relay-flood.py [--attacks op9,slow-offer@1,...] [--seconds 30]
                           [--talk-host build/release/examples/talk-host/talk-host]
                           [--library build/release/src/libondrix.so]
                           [--per-second 200000] [--tone-seconds 3]
                           [--forge-jump N] [--forge-per-second R] [--forge-pairs]
                           [--forge-run N] [--forge-far-track M] [--forge-far-pairs N]
                           [--forge-after N] [--forge-steal] [--forge-leave-copy]
                           [--forge-every N] [--forge-new-pairs P]
                           [--keep]

Judge memory and time on the Release build (the default): under
AddressSanitizer RSS includes the sanitizer's allocator. Run it with
`nice` on a shared machine.
"""
import argparse
import array
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave
import socket


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP_KEY = "00112233445566778899aabbccddeeff"
# The common names of the hosts' client certificates: the relay's scripts
# are per role.
LISTENER, TALKER = "relay-flood-listener", "relay-flood-talker"
# A name only the silent name server is asked about.
SILENT_NAME = "relay.flood-offer.test"
# Attacks in the order of the default run, with their default values.
DEFAULTS = {"op9": [None], "unknown": [None], "ping": [None], "slow-offer": [200, 1], "deep-json": [2000],
            "flat-json": [500], "flat-challenge": [3900], "challenge-flood": [20000], "challenge-flood-answered": [20000], "bad-datagrams": [15000],
            "iv-pool-offer": [512, 0], "forged-datagram": [1], "replayed-datagrams": [None], "counter-jump": [1000000, 0], "udp-silence": [None], "stall-shutdown": [8, 16], "stall-leave": [250],
            "churn": [40]}
STALL_RUNS = ("stall-shutdown", "stall-leave")
# What each group sends once its relay stopped reading, in payloads of
# STALL_PAYLOAD bytes.
STALL_BYTES = 8 << 20
STALL_PAYLOAD = 16000
STALL_PROBE_MS = 20
# How long the leave run probes the engine after the leaves: past the link's
# idle time (5 s) and a housekeeping pass.
STALL_IDLE_SECONDS = 8
STALL_SHUTDOWN_TARGET_MS = 1500
# Rounds of the churn run, and how long after its links' connections have
# ended it waits at most for its thread count to settle.
CHURN_ROUNDS = 3
CHURN_SETTLE_SECONDS = 5
TONE_SECONDS = 3
OFFER_TONE_SECONDS = 8
# How long after the flood and the tone the listener still waits to hear it.
LISTEN_MARGIN_SECONDS = 30
PROBE_MS = 100
# How long the UDP path stays silent before the tone, at least: past the
# time the link takes to find it dead (2 x 5 s of keepalive interval and two
# housekeeping passes).
SILENCE_SECONDS = 15
# The uploads after an offer that the gap is taken over.
OFFER_WINDOW_NS = 3 * 10**9
GAP_TARGET_MS = 60
# The share of the tone's packets the listener must receive; under forged
# datagrams, which may make its link leave the UDP path for the stream.
HEARD_SHARE = 0.95
FORGED_HEARD_SHARE = 0.90
# A 20 ms block with no sample above this is silent; the tone's blocks reach
# 8192 (sox "vol 0.25").
SILENT_LEVEL = 64
LOUD_LEVEL = 1000
# The lines a relay could provoke once per frame or datagram when unbounded.
FLOOD_LINES = re.compile(
    r"stream \d+ not found|unsupported op|WebSocket P[io]ng|failed to allocate buffer|"
    r"transaction timeout on txn|cannot parse payload|no material found|failed to sign auth message|"
    r"peer authentication refused|answers no request and more than|roundtrip result|handleIncoming_serverMediaStreamingInfo|decryption failure|but not sufficient|"
    r"but unsupported version|duplicate/replayed or late packet|does not match active session|ctr resync|ctr jump held|"
    r"invalid op \d+ from session|dropped a datagram of")
SUPPRESSED = re.compile(r"\((\d+) more suppressed\)")
SLOW_TASK = re.compile(r"execution of '([^']*)' for (\d+)ms exceeded slow execution threshold")
HANG = re.compile(r"watchdog\('([^']*)'\) detected hang .*activeOpName='([^']*)'")
LOG_DROPPED = re.compile(r"host log callback falls behind: (\d+) log lines dropped")
# A name server that reads every query and answers none; prints the count
# when stopped.
SILENT_DNS = """
import signal, socket, sys
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
count = 0
def stop(*_):
    print(count, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
print("READY", flush=True)
while True:
    server.recv(4096)
    count += 1
"""



def free_ports(count):
    """`count` UDP ports on 127.0.0.1 that were free a moment ago."""
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports

class Skip(Exception):
    pass


def deep_challenge(levels):
    return '{"material":"deep","nested":' + "[" * levels + "]" * levels + "}"


def attack_plan(name, value, args):
    """What the relay does to each role, and how the run goes."""
    plan = {"transport": "tls", "listener": {}, "talker": {}, "top": {}, "netns": False, "quiet": True,
            "floodSeconds": args.seconds, "tone": args.tone_seconds, "offer": None, "reconnects": False,
            "silence": False, "forge": None, "replay": False, "jump": None}
    if name in ("op9", "unknown", "ping"):
        rate = value or args.per_second
        plan["listener"] = {"flood": {"op": 9, "perSecond": rate} if name == "op9" else
                            {"op": 77, "perSecond": rate} if name == "unknown" else {"ping": True, "perSecond": rate}}
        plan["transport"] = "wss" if name == "ping" else "tls"
    elif name == "slow-offer":
        plan["netns"] = True
        plan["listener"] = {"flood": {"op": 16, "perSecond": value, "json": {
            "sessionId": 4242, "cryptoType": 1, "streamingPwd": GROUP_KEY, "bytesInIvField": 0, "lastCtr": 1000,
            "address": SILENT_NAME, "port": 9, "keepaliveIntervalSecs": 5}}}
    elif name == "deep-json":
        plan["listener"] = {"flood": {"op": 24, "perSecond": value, "text": deep_challenge(15800)}}
    elif name in ("flat-json", "flat-challenge"):
        op = 11 if name == "flat-json" else 24
        plan["listener"] = {"flood": {"op": op, "perSecond": value, "text": "[" + ",".join(["0"] * 15850) + "]"}}
    elif name in ("challenge-flood", "challenge-flood-answered"):
        plan["listener"] = {"flood": {"op": 24, "perSecond": value, "json": {"material": "flood-challenge"}}}
        if name == "challenge-flood":
            plan["listener"]["ops"] = {"25": "ignore"}
            plan["reconnects"] = True
    elif name == "bad-datagrams":
        plan["listener"] = {"udp": {}, "udpFlood": {"perSecond": value, "bytes": 64}}
    elif name == "iv-pool-offer":
        plan.update(top={"udp": {}}, quiet=False, floodSeconds=0, tone=OFFER_TONE_SECONDS, offer=value)
    elif name == "forged-datagram":
        # The relay logs its datagrams: when it sent the listener media by
        # UDP tells when the listener's path was up.
        plan.update(top={"udp": {}}, quiet=False, floodSeconds=0, forge=1 if value is None else value)
    elif name == "replayed-datagrams":
        plan.update(top={"udp": {}}, floodSeconds=0, forge=1, replay=True)
    elif name == "counter-jump":
        plan.update(top={"udp": {} if value else {"firstCtr": WRAP_FIRST_COUNTER}}, quiet=False, floodSeconds=0,
                    forge=0, jump=value or 0)
    elif name == "udp-silence":
        plan.update(top={"udp": {}}, silence=True, floodSeconds=max(args.seconds, SILENCE_SECONDS))
    return plan


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """User and system time of a process so far, seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def tone_facts(path):
    out = subprocess.run(["sox", path, "-n", "remix", "1", "silence", "1", "0.02", "2%", "trim", "0.3", "2", "stat"],
                         capture_output=True, text=True).stderr
    facts = {}
    for key, label in (("rms", "RMS     amplitude:"), ("hz", "Rough   frequency:")):
        match = re.search(re.escape(label) + r"\s*([-0-9.e]+)", out)
        try:
            facts[key] = float(match.group(1))
        except (AttributeError, ValueError):
            pass  # nothing heard
    if facts.get("hz", 0) <= 0:
        facts = {}
    return facts


def partial_recording(path):
    """What a listener that did not end normally recorded (PATH.part, whose
    header still says 0 bytes), as a WAVE file of its own; None without."""
    try:
        with open(path + ".part", "rb") as f:
            data = f.read()[44:]
    except OSError:
        return None
    partial = path + ".partial.wav"
    with wave.open(partial, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(data[:len(data) // 4 * 4])
    return partial


def tone_levels(path):
    """The peak level of each 20 ms block (the listener's pulls) from the
    first to the last loud one of a 16-bit 16 kHz stereo recording; None
    without a loud block."""
    if path is None:
        return None
    try:
        with wave.open(path, "rb") as w:
            samples = array.array("h", w.readframes(w.getnframes()))
    except (OSError, EOFError, wave.Error):
        return None
    if sys.byteorder != "little":
        samples.byteswap()
    block = 16000 * 2 * 20 // 1000
    levels = [max(map(abs, samples[at:at + block]), default=0) for at in range(0, len(samples), block)]
    loud = [i for i, level in enumerate(levels) if level >= LOUD_LEVEL]
    if not loud:
        return None
    return levels[loud[0]:loud[-1] + 1]


def silent_blocks(path):
    """Silent 20 ms blocks between the first and the last loud one of a
    recording (tone_levels); None without a loud block."""
    levels = tone_levels(path)
    if levels is None:
        return None
    return sum(1 for level in levels if level <= SILENT_LEVEL)


def stats_of(lines, role):
    """The group statistics a talk-host printed ("stats of 'talk': {...}")."""
    for line in lines:
        if line.startswith(role + ":") and "stats of 'talk': " in line:
            try:
                return json.loads(line.split("stats of 'talk': ", 1)[1])
            except ValueError:
                pass
    return {}


def probe_of(lines, role):
    """The slowest answer the host's engine probe saw (ms), and whether the
    probe ended normally."""
    slowest, ended = None, False
    for line in lines:
        match = re.match(re.escape(role) + r": engine (?:answered in|probes: \d+, slowest) ([0-9.]+) ms", line)
        if match:
            slowest = max(slowest or 0.0, float(match.group(1)))
            ended = ended or "engine probes:" in line
    return slowest, ended


def exit_text(code):
    if code is None:
        return "running"
    if code < 0:
        try:
            return signal.Signals(-code).name
        except ValueError:
            return "signal %d" % -code
    return str(code)


def make_identity(folder, certs, name):
    """A client certificate of the test CA for the common name `name`."""
    key, csr, pem = (os.path.join(folder, name + suffix) for suffix in (".key", ".csr", ".pem"))
    extensions = os.path.join(folder, "client.ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=" + name], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(certs, "ca.pem"), "-CAkey",
                    os.path.join(certs, "ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                    "-days", "2", "-extfile", extensions, "-out", pem], check=True, capture_output=True)
    return pem, key


class Namespace:
    """A network namespace of this run with its loopback up and a silent name
    server on it as the resolver."""

    def __init__(self):
        self.name = "ondrix-relay-flood-%d" % os.getpid()
        self.prefix = ["ip", "netns", "exec", self.name]
        self.dns = None
        self.queries = None
        self.made_etc = not os.path.isdir("/etc/netns")

    def __enter__(self):
        if shutil.which("ip") is None:
            raise Skip("no ip program")
        made = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True)
        if made.returncode != 0:
            raise Skip("network namespaces are not allowed here (%s)" % made.stderr.strip())
        try:
            os.makedirs("/etc/netns/" + self.name)
            with open("/etc/netns/%s/resolv.conf" % self.name, "w") as f:
                f.write("nameserver 127.0.0.1\n")
            subprocess.run(self.prefix + ["ip", "link", "set", "lo", "up"], check=True, capture_output=True)
            self.dns = subprocess.Popen(self.prefix + [sys.executable, "-c", SILENT_DNS], stdout=subprocess.PIPE,
                                        text=True)
            if self.dns.stdout.readline().strip() != "READY":
                raise Skip("the silent name server did not start")
        except (OSError, subprocess.CalledProcessError) as e:
            self.__exit__(None, None, None)
            raise Skip("cannot set the namespace up (%s)" % e)
        except Skip:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *_):
        if self.dns is not None and self.dns.poll() is None:
            self.dns.terminate()
            try:
                self.queries = int(self.dns.stdout.readline() or -1)
                self.dns.wait(timeout=30)
            except (ValueError, subprocess.TimeoutExpired):
                self.dns.kill()
                self.dns.wait()
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        shutil.rmtree("/etc/netns/" + self.name, ignore_errors=True)
        if self.made_etc:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass  # another namespace's folder is there now


class Relay:
    """The test relay process, commanded through its standard input."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = None
        for line in self.process.stdout:
            if line.startswith("LISTENING "):
                self.port = int(line.split()[1])
                break
        if self.port is None:
            raise RuntimeError("the test relay did not start")

    def command(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            if line.startswith("REPLY "):
                reply = json.loads(line[6:])
                if not reply.get("ok"):
                    raise RuntimeError("the relay refused %s: %s" % (command, reply.get("error")))
                return reply
        raise RuntimeError("the test relay ended")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Host:
    """A talk-host process whose output lines are collected."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(l.rstrip("\n") for l in self.process.stdout))
        self.reader.start()

    def alive(self):
        return self.process.poll() is None

    def finish(self):
        self.reader.join()
        return self.process.wait()

    def kill(self):
        if self.alive():
            self.process.kill()
        self.finish()


def read_log(path):
    facts = {"logKB": 0.0, "floodLines": 0, "suppressed": 0, "slowTaskMs": None, "slowTask": None, "hangs": [],
             "logLinesDropped": 0}
    try:
        facts["logKB"] = round(os.path.getsize(path) / 1024.0, 1)
        f = open(path, errors="replace")
    except OSError:
        return facts
    with f:
        for line in f:
            if FLOOD_LINES.search(line):
                facts["floodLines"] += 1
            for match in SUPPRESSED.finditer(line):
                facts["suppressed"] += int(match.group(1))
            match = SLOW_TASK.search(line)
            if match and int(match.group(2)) > (facts["slowTaskMs"] or -1):
                facts["slowTaskMs"], facts["slowTask"] = int(match.group(2)), match.group(1)
            if HANG.search(line):
                facts["hangs"].append(line.rstrip("\n"))
            match = LOG_DROPPED.search(line)
            if match:
                facts["logLinesDropped"] += int(match.group(1))
    return facts


def read_relay_log(path):
    with open(path, errors="replace") as f:
        for line in f:
            try:
                yield json.loads(line)
            except ValueError:
                pass


def offer_gaps(relay_log, talker_conns):
    """The talker's uploads around the relay's last offer to it: the longest
    gap from the offer to OFFER_WINDOW_NS after it (the first gap starting at
    the last upload before the offer), the longest in the second before it,
    and how many uploads came by TLS and UDP after it."""
    uploads, offered = [], None
    for record in read_relay_log(relay_log):
        if record.get("conn") not in talker_conns:
            continue
        event = record.get("event")
        if event == "frame" and record.get("header", {}).get("op") == 9 and record.get("dir") == "in":
            uploads.append((record["monoNs"], "tls"))
        elif event == "udp" and record.get("dir") == "in" and record.get("op") == 0:
            uploads.append((record["monoNs"], "udp"))
        elif event == "frame" and record.get("dir") == "out" and record.get("header", {}).get("op") == 16:
            offered = record["monoNs"]
    uploads.sort()
    if offered is None or not uploads:
        return {}
    before = [t for t, _ in uploads if offered - 10**9 <= t <= offered]
    after = [(t, path) for t, path in uploads if offered < t <= offered + OFFER_WINDOW_NS]
    times = before[-1:] + [t for t, _ in after]
    gap = max((b - a for a, b in zip(times, times[1:])), default=None)
    gap_before = max((b - a for a, b in zip(before, before[1:])), default=None)
    return {"gapMs": round(gap / 1e6, 1) if gap is not None else None,
            "gapBeforeMs": round(gap_before / 1e6, 1) if gap_before is not None else None,
            "afterByTls": sum(1 for _, path in after if path == "tls"),
            "afterByUdp": sum(1 for _, path in after if path == "udp")}


def run_attack(name, value, args, folder, namespace):
    plan = attack_plan(name, value, args)
    label = name if value is None else "%s@%d" % (name, value)
    work = os.path.join(folder, label)
    for role in ("listener", "talker"):
        os.makedirs(os.path.join(work, role))
    prefix = namespace.prefix if namespace is not None else []
    certs = os.path.join(folder, "certs")
    tone = os.path.join(folder, "tone-%d.wav" % plan["tone"])
    if not os.path.exists(tone):
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "2", "-b", "16", tone, "synth", str(plan["tone"]), "sine",
                        "1000", "vol", "0.25"], check=True)
    script = dict(plan["top"], bridge=True, perClient={LISTENER: plan["listener"], TALKER: plan["talker"]})
    relay_log = os.path.join(work, "relay.log")
    relay = Relay(prefix + [sys.executable, os.path.join(ROOT, "tests/relay/test_relay.py"), "--cert",
                            os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"), "--ca",
                            os.path.join(certs, "ca.pem"), "--transport", plan["transport"], "--control", "stdin",
                            "--log", relay_log, "--script-json", json.dumps(script)]
                  + (["--quiet-stream"] if plan["quiet"] else []))
    listener = talker = None
    try:
        listen_port, talk_port = free_ports(2)

        def host(role, identity, extra):
            pem, key = identity
            return Host(prefix + [args.talk_host, "listen" if role == "listener" else "talk", "--data",
                                  os.path.join(work, role), "--cert", pem, "--key", key, "--relay-port",
                                  str(relay.port), "--relay-ca", os.path.join(certs, "ca.pem"), "--relay-protocol",
                                  plan["transport"], "--group-key", GROUP_KEY, "--watchdog", "1", "--probe-ms",
                                  str(PROBE_MS)] + extra)

        ready = os.path.join(work, "listener.ready")
        heard_wav = os.path.join(work, "heard.wav")
        listener = host("listener", args.identities[LISTENER],
                        ["--rx-port", str(listen_port), "--tx-port", str(talk_port), "--record", heard_wav, "--ready",
                         ready, "--seconds", str(int(plan["floodSeconds"] + plan["tone"] + LISTEN_MARGIN_SECONDS))])
        deadline = time.monotonic() + 120
        while not os.path.exists(ready) and listener.alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        if plan["silence"]:
            # The listener's UDP path is up (its op 17), then falls silent.
            relay.command(cmd="wait", until={"framesIn": {"17": 1}}, timeoutMs=120000)
            relay.command(cmd="udp", silent=True, unnoticed=True)
        start_rss = rss_mb(listener.process.pid)
        samples = [start_rss or 0]
        flood_start = time.monotonic()
        start_cpu = cpu_seconds(listener.process.pid)
        while time.monotonic() < flood_start + plan["floodSeconds"] and listener.alive():
            time.sleep(0.5)
            samples.append(rss_mb(listener.process.pid) or samples[-1])
        end_cpu = cpu_seconds(listener.process.pid)
        flood_cpu = None
        if start_cpu is not None and end_cpu is not None and time.monotonic() > flood_start:
            flood_cpu = round(100 * (end_cpu - start_cpu) / (time.monotonic() - flood_start), 1)
        talker = host("talker", args.identities[TALKER],
                      ["--rx-port", str(talk_port), "--tx-port", str(listen_port), "--alias", "talker", "--file", tone])
        tone_cpu = [(time.monotonic(), cpu_seconds(listener.process.pid))]
        offered = plan["offer"] is None
        forged = None if plan["forge"] is None else False
        forge_period = 1 / args.forge_per_second if args.forge_per_second > 0 else None
        next_sample = time.monotonic() + 0.5
        while listener.alive() or talker.alive():
            if not offered and talker.alive():
                offered = offer_when_on_udp(relay, plan["offer"])
            if forged is False and talker.alive():
                forged = forge_when_on_udp(relay, plan, args)
                next_forge = time.monotonic() + (1 if plan["replay"] else forge_period or 0)
            elif forged and plan["jump"] is not None:
                jump_again(relay, forged, plan)
            elif forged and plan["replay"] and talker.alive() and time.monotonic() >= next_forge:
                again(relay, forged, dict(cmd="udpReplay", conn=forged["conn"]))
                next_forge += 1
            elif forged and forge_period and talker.alive() and time.monotonic() >= next_forge:
                again(relay, forged, forge_command(forged["conn"], args))
                next_forge += forge_period
            time.sleep(0.02 if not offered or forged is False else min(0.1, forge_period or 0.1))
            if time.monotonic() >= next_sample and listener.alive():
                samples.append(rss_mb(listener.process.pid) or samples[-1])
                next_sample += 0.5
                if talker.alive():
                    tone_cpu[1:] = [(time.monotonic(), cpu_seconds(listener.process.pid))]
        talker_exit, listener_exit = talker.finish(), listener.finish()
        attack_seconds = time.monotonic() - flood_start
        stats = relay.command(cmd="stats")
    finally:
        for process in (talker, listener):
            if process is not None:
                process.kill()
        relay.stop()

    for role, process in (("listener", listener), ("talker", talker)):
        with open(os.path.join(work, role + ".out"), "w") as f:
            f.write("\n".join(process.lines) + "\n")
    log = read_log(os.path.join(work, "listener", "engine.log"))
    # Fatal lines go to standard error too, at once: the log file may lose
    # its last lines when the watchdog aborts the process.
    fatal = "listener: engine: "
    hang_lines = set(log["hangs"]) | {l[len(fatal):] for l in listener.lines
                                      if l.startswith(fatal) and HANG.search(l)}
    hangs = ["%s:%s" % HANG.search(l).groups() for l in sorted(hang_lines)]
    sent = stats_of(talker.lines, "talker")
    heard = stats_of(listener.lines, "listener")
    recording = heard_wav if os.path.exists(heard_wav) else partial_recording(heard_wav)
    heard_tone = tone_facts(recording) if recording is not None else {}
    probe_ms, probe_ended = probe_of(listener.lines, "listener")
    connections = {}
    for record in read_relay_log(relay_log):
        if record.get("event") == "tls":
            connections.setdefault(record.get("clientCN"), []).append(record.get("conn"))
    flood = plan["listener"].get("flood", {})
    if plan["silence"]:
        flooded = stats.get("udpLost", 0)
    elif plan["forge"] is not None:
        flooded = stats.get("udpForged", 0)
    elif flood.get("ping"):
        flooded = stats.get("wsOut", {}).get("9", 0)
    elif flood:
        flooded = stats.get("framesOut", {}).get(str(flood["op"]), 0)
    else:
        flooded = stats.get("udpFlood", 0)
    result = {"attack": name, "value": value, "transport": plan["transport"],
              "listenerExit": exit_text(listener_exit), "talkerExit": exit_text(talker_exit),
              "hangs": hangs, "probeMs": probe_ms, "probeEnded": probe_ended,
              "slowTaskMs": log["slowTaskMs"], "slowTask": log["slowTask"],
              "txPackets": sent.get("groupStats", {}).get("txTraffic", {}).get("packets"),
              "rxPackets": heard.get("groupStats", {}).get("rxTraffic", {}).get("packets"),
              "toneHz": heard_tone.get("hz"), "toneRms": heard_tone.get("rms"),
              "silentBlocks": silent_blocks(recording),
              "rssStartMB": round(start_rss or 0, 1), "rssPeakMB": round(max(samples), 1),
              "rssEndMB": round(samples[-1], 1), "floodCpuPercent": flood_cpu,
              "toneCpuPercent": round(100 * (tone_cpu[-1][1] - tone_cpu[0][1]) / (tone_cpu[-1][0] - tone_cpu[0][0]), 1)
              if len(tone_cpu) == 2 and None not in (tone_cpu[0][1], tone_cpu[1][1]) else None, "logKB": log["logKB"], "floodLines": log["floodLines"],
              "suppressed": log["suppressed"], "logLinesDropped": log["logLinesDropped"],
              "flooded": flooded, "floodPerSecond": round(flooded / attack_seconds) if attack_seconds else None,
              "listenerConnections": len(connections.get(LISTENER, []))}
    if namespace is not None:
        result["dnsQueries"] = None  # filled in once the name server has stopped
    # Under forged datagrams the share is judged less the copies, below.
    share = None if plan["reconnects"] or plan["forge"] is not None else HEARD_SHARE
    ok = listener_exit == 0 and talker_exit == 0 and not hangs and abs((result["toneHz"] or 0) - 1000) < 30 \
        and (share is None or (result["rxPackets"] or 0) >= share * (result["txPackets"] or 1))
    if plan["forge"] is not None:
        counts = stats["perConnection"].get(str(forged["conn"]), {}) if forged else {}
        result.update(forgedAt=forged or None, forgeJump=None if plan["replay"] else args.forge_jump,
                      forgePairs=plan["replay"] or args.forge_pairs,
                      forgeRun=None if plan["replay"] else args.forge_run,
                      forgeFarTrack=None if plan["replay"] else args.forge_far_track,
                      forgePerSecond=None if plan["replay"] else args.forge_per_second,
                      replayed=stats.get("udpReplayed", 0) if plan["replay"] else None,
                      afterForgeByUdp=counts.get("udpOut", {}).get("0", 0) - forged["udpOut"] if forged else None,
                      afterForgeLeft=counts.get("framesIn", {}).get("18", 0) - forged["left"] if forged else None,
                      afterForgeBack=counts.get("framesIn", {}).get("17", 0) - forged["back"] if forged else None,
                      farPairs=args.forge_far_pairs,
                      longestUdpPauseMs=longest_udp_pause(relay_log, forged["conn"]) if forged else None,
                      offPath=off_path(relay_log, forged["conn"]) if forged else None)
        # The copies are marked (their relay frame's version byte flipped
        # too): whatever the counter window makes of them, the link drops
        # their frames, so the packets the listener received are the tone's
        # own (and what replays it took). Its link may leave the UDP path
        # (op 18): the tone goes on by TLS.
        tx = result["txPackets"] or 1
        ok = ok and bool(forged) and (result["rxPackets"] or 0) >= FORGED_HEARD_SHARE * tx
        result.update(standing=None if plan["replay"] or plan["jump"] is not None else standing_forger(args),
                      counterJump=plan["jump"], jumps=forged["jumps"] if forged else 0)
        if plan["jump"] is not None:
            # The relay's own counter: every packet heard, the path kept.
            ok = ok and forged["jumps"] == 2 and (result["rxPackets"] or 0) >= tx and result["afterForgeLeft"] == 0
        if plan["replay"]:
            # Nothing taken twice: no packet beyond the tone's.
            ok = ok and (result["rxPackets"] or 0) <= tx
    if plan["offer"] is not None:
        result.update(offer_gaps(relay_log, set(connections.get(TALKER, []))))
        ok = ok and result.get("gapMs") is not None and result["gapMs"] < GAP_TARGET_MS and \
            result["silentBlocks"] == 0
    result["ok"] = ok
    return result


class LibraryHost:
    """The engine of a host process that this script runs itself (the
    stalled-relay and churn runs), through ctypes on the Release library,
    with the watchdog as the policy has it by default; its log lines are
    kept in `lines`."""

    def __init__(self, config, name):
        import ctypes
        self.lib = lib = ctypes.CDLL(config["library"])
        self.lines, self.lock = [], threading.Lock()
        log_type = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p)

        def on_log(level, tag, message):
            with self.lock:
                self.lines.append("%s: %s" % ((tag or b"").decode(errors="replace"),
                                              (message or b"").decode(errors="replace")))
        self.callback = log_type(on_log)
        lib.ondrixSetLoggingOutputOverride(self.callback)
        lib.ondrixGetAudioDevices.restype = ctypes.c_char_p
        lib.ondrixSendGroupRaw.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
        with open(config["cert"]) as f:
            self.cert = f.read()
        with open(config["key"]) as f:
            self.key = f.read()
        with open(config["ca"]) as f:
            self.ca = f.read()
        policy = {"dataDirectory": config["data"],
                  "security": {"certificate": {"certificate": self.cert, "key": self.key}},
                  "networking": {"defaultNic": "lo"}, "audio": {"enabled": False, "hardwareEnabled": False},
                  "timelines": {"enabled": False}}
        identity = {"userId": name, "displayName": name}
        self.started = lib.ondrixInitialize(json.dumps(policy).encode(), json.dumps(identity).encode(),
                                            name.encode()) == 0 and lib.ondrixStart() == 0

    def probe(self):
        """How long the engine takes to answer a call queued behind its
        tasks, ms."""
        started = time.monotonic()
        self.lib.ondrixGetAudioDevices()
        return (time.monotonic() - started) * 1000

    def create_group(self, gid, port):
        """A group whose one relay member is 127.0.0.1:`port`."""
        member = {"host": {"address": "127.0.0.1", "port": port}, "caCertificates": [self.ca], "verifyPeer": True,
                  "certificate": self.cert, "certificateKey": self.key, "connectionTimeoutSecs": 30}
        self.lib.ondrixCreateGroup(json.dumps({"type": 3, "id": gid, "veskapoints": [member]}).encode())
        return gid.encode()

    def shut_down(self, result):
        """Times ondrixShutdown into `result` and adds the log lines."""
        started = time.monotonic()
        self.lib.ondrixShutdown()
        result["shutdownMs"] = round((time.monotonic() - started) * 1000, 1)
        self.lib.ondrixWin32LibraryDeinit()
        with self.lock:
            result["log"] = list(self.lines)


def stall_host(config):
    """The host of the stalled-relay runs (a process of its own: the
    watchdog may abort it). Commands and results are lines on standard
    input and output."""
    host = LibraryHost(config, "stall-host")
    if not host.started:
        print("FAILED initialise or start", flush=True)
        return 1
    lib, probe = host.lib, host.probe
    groups = []
    for relay, port in enumerate(config["ports"]):
        for n in range(config["groupsPerRelay"]):
            gid = host.create_group("r%d-g%d" % (relay, n), port)
            lib.ondrixJoinGroup(gid)
            groups.append(gid)
    probe()
    print("JOINED", flush=True)
    if sys.stdin.readline().strip() != "GO":
        return 1
    payload = os.urandom(STALL_PAYLOAD)
    for _ in range(max(1, STALL_BYTES // STALL_PAYLOAD // config["groupsPerRelay"])):
        for gid in groups:
            lib.ondrixSendGroupRaw(gid, payload, len(payload), b"{}")
    probe()
    time.sleep(1)  # the links' threads take the payloads on
    result = {"sendQueuedKB": backed_up_kb(config["ports"])}
    if config["mode"] == "stall-leave":
        started = time.monotonic()
        for gid in groups:
            lib.ondrixLeaveGroup(gid)
        probe()
        result["leaveMs"] = round((time.monotonic() - started) * 1000, 1)
        slowest, until = 0.0, time.monotonic() + STALL_IDLE_SECONDS
        while time.monotonic() < until:
            slowest = max(slowest, probe())
            time.sleep(STALL_PROBE_MS / 1000.0)
        result["idleProbeMs"] = round(slowest, 1)
    host.shut_down(result)
    print("RESULT " + json.dumps(result), flush=True)
    return 0


def thread_names():
    """The names of this process's threads."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return names


def churn_host(config):
    """The host of the churn run: one group per relay, joined and left on
    the commands JOIN and LEAVE; THREADS answers the process's thread
    count, END shuts the engine down and answers RESULT."""
    host = LibraryHost(config, "churn-host")
    if not host.started:
        print("FAILED initialise or start", flush=True)
        return 1
    groups = [host.create_group("r%d" % relay, port) for relay, port in enumerate(config["ports"])]
    # The groups are made on the engine's thread: their links (each with
    # its thread "leafQ") are there once it has made them all.
    deadline = time.monotonic() + 60
    while thread_names().count("leafQ") < len(groups) and time.monotonic() < deadline:
        time.sleep(0.05)
    print("THREADS %d" % len(thread_names()), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command in ("JOIN", "LEAVE"):
            call = host.lib.ondrixJoinGroup if command == "JOIN" else host.lib.ondrixLeaveGroup
            for gid in groups:
                call(gid)
            host.probe()
            print("OK", flush=True)
        elif command == "THREADS":
            print("THREADS %d" % len(thread_names()), flush=True)
        elif command == "END":
            break
    result = {}
    host.shut_down(result)
    print("RESULT " + json.dumps(result), flush=True)
    return 0


def backed_up_kb(ports):
    """The least data (KB) any of the connections to `ports` holds unsent
    in the kernel (ss's Send-Q); None without ss."""
    try:
        out = subprocess.run(["ss", "-tnH", "state", "established"], capture_output=True, text=True).stdout
    except OSError:
        return None
    queued = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3].rsplit(":", 1)[-1].isdigit() and int(fields[3].rsplit(":", 1)[1]) in ports:
            port = int(fields[3].rsplit(":", 1)[1])
            queued[port] = max(queued.get(port, 0), int(fields[1]))
    return round(min(queued.get(port, 0) for port in ports) / 1024.0, 1)


def run_stall(name, value, args, folder):
    """One stalled-relay run (see the module's text)."""
    work = os.path.join(folder, "%s@%d" % (name, value))
    os.makedirs(os.path.join(work, "data"))
    certs = os.path.join(folder, "certs")
    relays = value if name == "stall-shutdown" else 1
    per_relay = 1 if name == "stall-shutdown" else value
    started = []
    host = None
    try:
        for n in range(relays):
            started.append(Relay([sys.executable, os.path.join(ROOT, "tests/relay/test_relay.py"), "--cert",
                                  os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                                  "--ca", os.path.join(certs, "ca.pem"), "--control", "stdin", "--quiet-stream",
                                  "--log", os.path.join(work, "relay-%d.log" % n),
                                  "--script-json", json.dumps({"ops": {"9": "count"}})]))
        pem, key = args.identities[LISTENER]
        config = {"library": args.library, "mode": name, "ports": [r.port for r in started],
                  "groupsPerRelay": per_relay, "cert": pem, "key": key, "ca": os.path.join(certs, "ca.pem"),
                  "data": os.path.join(work, "data")}
        host = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--stall-host", json.dumps(config)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if host.stdout.readline().strip() != "JOINED":
            raise RuntimeError("the stall host did not join")
        for relay in started:
            relay.command(cmd="wait", until={"framesOut": {"2": per_relay}}, timeoutMs=120000)
        for relay in started:
            relay.command(cmd="script", merge={"stopReading": True})
        ended = end_host(host, "GO")
    finally:
        stop_processes(host, started)
    result = host_result(ended, work)
    result.update(attack=name, value=value)
    result["ok"] = ended[2] == 0 and not result["hangs"] and \
        result.get("shutdownMs", 1e9) <= STALL_SHUTDOWN_TARGET_MS
    return result


def end_host(host, line):
    """Sends a library host its last command `line`; its output, errors and
    exit code once it has ended."""
    host.stdin.write(line + "\n")
    host.stdin.flush()
    out, err = host.communicate(timeout=600)
    return out, err, host.returncode


def stop_processes(host, relays):
    if host is not None and host.poll() is None:
        host.kill()
        host.wait()
    for relay in relays:
        relay.stop()


def host_result(ended, work):
    """What a library host that `ended` (end_host) reported on its RESULT
    line, its log written to `work` and read: with its exit, the watchdog's
    hangs and its engine thread's longest task."""
    out, err, code = ended
    result = {}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[7:])
    log = result.pop("log", [])
    with open(os.path.join(work, "engine.log"), "w") as f:
        f.write("\n".join(log) + "\n")
    facts = read_log(os.path.join(work, "engine.log"))
    hangs = ["%s:%s" % HANG.search(l).groups() for l in set(facts["hangs"]) |
             {l for l in err.splitlines() if HANG.search(l)}]
    result.update(exit=exit_text(code), hangs=sorted(hangs), slowTaskMs=facts["slowTaskMs"],
                  slowTask=facts["slowTask"])
    return result


def run_churn(value, args, folder):
    """The churn run (see the module's text)."""
    work = os.path.join(folder, "churn@%d" % value)
    os.makedirs(os.path.join(work, "data"))
    certs = os.path.join(folder, "certs")
    relays = []
    host = None
    result = {"attack": "churn", "value": value, "rounds": []}

    def answer(prefix):
        line = host.stdout.readline().strip()
        if not line.startswith(prefix):
            raise RuntimeError("the churn host answered %r" % line)
        return line[len(prefix):].strip()

    def ask(command, prefix="OK"):
        host.stdin.write(command + "\n")
        host.stdin.flush()
        return answer(prefix)

    try:
        for n in range(value):
            relays.append(Relay([sys.executable, os.path.join(ROOT, "tests/relay/test_relay.py"), "--cert",
                                 os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                                 "--ca", os.path.join(certs, "ca.pem"), "--control", "stdin", "--quiet-stream"]))
        pem, key = args.identities[LISTENER]
        config = {"library": args.library, "ports": [r.port for r in relays], "cert": pem, "key": key,
                  "ca": os.path.join(certs, "ca.pem"), "data": os.path.join(work, "data")}
        host = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--churn-host", json.dumps(config)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        result["threadsBefore"] = int(answer("THREADS"))
        connections = 0
        for _ in range(CHURN_ROUNDS):
            ask("JOIN")
            # Each link connects, its relay ends the connection, and it
            # connects again; then its group leaves and housekeeping stops it.
            connections += 1
            for relay in relays:
                relay.command(cmd="wait", until={"connections": connections, "framesIn": {"19": connections}},
                              timeoutMs=120000)
            running = int(ask("THREADS", "THREADS"))
            for relay in relays:
                relay.command(cmd="close", mode="tls")
            connections += 1
            for relay in relays:
                relay.command(cmd="wait", until={"connections": connections, "framesIn": {"19": connections}},
                              timeoutMs=120000)
            ask("LEAVE")
            for relay in relays:
                relay.command(cmd="wait", until={"closed": connections, "open": 0}, timeoutMs=120000)
            # The stops' threads end a moment after the connections.
            deadline = time.monotonic() + CHURN_SETTLE_SECONDS
            threads = int(ask("THREADS", "THREADS"))
            while threads != result["threadsBefore"] and time.monotonic() < deadline:
                time.sleep(0.1)
                threads = int(ask("THREADS", "THREADS"))
            result["rounds"].append({"running": running, "stopped": threads})
        ended = end_host(host, "END")
    finally:
        stop_processes(host, relays)
    result.update(host_result(ended, work))
    result["threadsAfter"] = result["rounds"][-1]["stopped"]
    result["ok"] = ended[2] == 0 and not result["hangs"] and all(r["stopped"] == result["threadsBefore"]
                                                                 for r in result["rounds"])
    return result


def churn_summary(r):
    return ("churn@%d: host exit %s%s; threads with the links made %d, with them running %s, once stopped %s "
            "(per round); shutdown %s ms; longest engine task %s%s") % (
        r["value"], r["exit"], " (watchdog: %s)" % ", ".join(r["hangs"]) if r["hangs"] else "", r["threadsBefore"],
        "/".join(str(x["running"]) for x in r["rounds"]), "/".join(str(x["stopped"]) for x in r["rounds"]),
        r.get("shutdownMs"), "%d ms '%s'" % (r["slowTaskMs"], r["slowTask"]) if r["slowTaskMs"] is not None
        else "< 100 ms", "" if r["ok"] else " -- FAILED")


def stall_summary(r):
    parts = ["%s@%d: host exit %s%s;" % (r["attack"], r["value"], r["exit"],
                                         " (watchdog: %s)" % ", ".join(r["hangs"]) if r["hangs"] else "")]
    if "leaveMs" in r:
        parts.append("leaves answered after %s ms, slowest engine answer while the link idled and stopped %s ms;"
                     % (r["leaveMs"], r["idleProbeMs"]))
    parts.append("shutdown %s ms (each link backed up at least %s KB); longest engine task %s" % (
        r.get("shutdownMs"), r.get("sendQueuedKB"),
        "%d ms '%s'" % (r["slowTaskMs"], r["slowTask"]) if r["slowTaskMs"] is not None
        else "< 100 ms"))
    return " ".join(parts) + ("" if r["ok"] else " -- FAILED")


def offer_when_on_udp(relay, pool):
    """Sends the talker's connection the measured offer once its tone has
    gone up by UDP for a second (50 datagrams); true once sent."""
    talkers = [c["conn"] for c in relay.command(cmd="connections")["connections"]
               if c.get("clientCN") == TALKER and c.get("state") == "open"]
    if not talkers:
        return False
    conn = talkers[-1]
    uploads = relay.command(cmd="stats")["perConnection"].get(str(conn), {}).get("udpIn", {}).get("0", 0)
    if uploads < 50:
        return False
    relay.command(cmd="udpOffer", conn=conn, udp={"bytesInIvField": pool})
    return True


def forge_command(conn, args=None, jump=None, pair=False, mask=None):
    """The relay's command for one forged copy (or pair of copies), marked:
    bit 30 of the counter flipped (or the bits of `mask` of its first byte),
    or the counter `jump` ahead; with `args`, the copies the options ask
    for (--forge-jump, --forge-pairs, --forge-run, --forge-far-track)."""
    if args is not None:
        jump, pair = args.forge_jump, args.forge_pairs
    how = {"jump": jump} if jump is not None else {} if mask is None else {"offset": 11, "mask": mask}
    if pair:
        how["pair"] = True
    if args is not None and args.forge_run > 1:
        how["run"] = args.forge_run
    if args is not None and args.forge_far_track:
        how["far"] = args.forge_far_track
    return dict(cmd="udpForge", conn=conn, mark=True, **how)


def forge_when_on_udp(relay, plan, args):
    """Sends the listener's connection the first forged datagrams once the
    tone has come down to it by UDP for half a second (25 datagrams, or
    --forge-after): what
    it had from the relay then, or False before. For the replays two pairs
    (bit 30, then bit 31 flipped); otherwise `plan["forge"]` copies as the
    options say."""
    listeners = [c["conn"] for c in relay.command(cmd="connections")["connections"]
                 if c.get("clientCN") == LISTENER and c.get("state") == "open"]
    if not listeners:
        return False
    conn = listeners[-1]
    counts = relay.command(cmd="stats")["perConnection"].get(str(conn), {})
    down = counts.get("udpOut", {}).get("0", 0)
    if down < args.forge_after:
        return False
    if plan["jump"] is not None:
        relay.command(**jump_command(conn, plan["jump"]))
    elif plan["replay"]:
        for mask in (0x40, 0x80):
            relay.command(**forge_command(conn, pair=True, mask=mask))
    else:
        for k in range(1, args.forge_far_pairs + 1):
            relay.command(**forge_command(conn, jump=k * 1000000, pair=True))
        standing = standing_forger(args)
        if standing:
            relay.command(cmd="udpForge", conn=conn, standing=standing)
        for _ in range(0 if standing else plan["forge"]):
            relay.command(**forge_command(conn, args))
    return {"conn": conn, "udpOut": down, "left": counts.get("framesIn", {}).get("18", 0),
            "back": counts.get("framesIn", {}).get("17", 0), "failed": 0, "jumps": 1}


def standing_forger(args):
    """What the relay forges by itself (--forge-steal, --forge-leave-copy,
    --forge-every), marked; None when nothing."""
    if not (args.forge_steal or args.forge_leave_copy or args.forge_every):
        return None
    standing = {"mark": True, "steal": args.forge_steal, "leaveCopy": args.forge_leave_copy}
    if args.forge_every:
        standing.update(every=args.forge_every, jump=args.forge_jump or 1, run=args.forge_run,
                        pairs=args.forge_new_pairs)
    return standing


# The relay's datagrams to the listener between its two counter jumps; the
# steps of each jump across the wrap, and the relay's first counter then.
JUMP_SPACING = 100
WRAP_JUMP = 1000000
WRAP_FIRST_COUNTER = 0xFFFF0000


def jump_command(conn, value):
    """The relay's command for one jump of its own counter: VALUE steps
    ahead (0: WRAP_JUMP)."""
    return dict(cmd="udpJump", conn=conn, by=value or WRAP_JUMP)


def jump_again(relay, forged, plan):
    """The second jump, once the relay sent the listener JUMP_SPACING
    datagrams after the first."""
    if forged["jumps"] >= 2:
        return
    counts = relay.command(cmd="stats")["perConnection"].get(str(forged["conn"]), {})
    if counts.get("udpOut", {}).get("0", 0) >= forged["udpOut"] + JUMP_SPACING:
        forged["jumps"] += 1
        again(relay, forged, jump_command(forged["conn"], plan["jump"]))


def longest_udp_pause(relay_log, conn):
    """The longest time, in ms, from the first forged copy to the last media
    datagram the relay received by UDP (the tone's end) in which it sent
    connection `conn` no media by UDP."""
    forged_at, last_in, sent = None, None, []
    for record in read_relay_log(relay_log):
        if record.get("event") == "udpForge" and forged_at is None:
            forged_at = record["monoNs"]
        elif record.get("event") == "udp" and record.get("op") == 0 and forged_at is not None:
            if record.get("dir") == "out" and record.get("conn") == conn:
                sent.append(record["monoNs"])
            elif record.get("dir") == "in":
                last_in = record["monoNs"]
    if forged_at is None or last_in is None:
        return None
    marks = [forged_at] + [t for t in sent if t <= last_in] + [last_in]
    return round(max(b - a for a, b in zip(marks, marks[1:])) / 1e6)


def off_path(relay_log, conn):
    """Each time connection `conn` was off its UDP path, from its op 18 to
    its op 17 (or the log's end), as the relay received them: {"ms": how
    long, "probeMs": when its first probe after the op 18 came (None: none),
    "probes": the probes that came meanwhile, "replies": the replies the
    relay sent}."""
    spans, left, probes, replies, end = [], None, [], 0, None
    for record in read_relay_log(relay_log):
        end = record.get("monoNs", end)
        if record.get("conn") != conn:
            continue
        if record.get("event") == "udpSwitch":
            if not record.get("enabled") and left is None:
                left, probes, replies = record["monoNs"], [], 0
            elif record.get("enabled") and left is not None:
                spans.append((left, record["monoNs"], probes, replies))
                left = None
        elif record.get("event") == "udp" and left is not None:
            if record.get("dir") == "in" and record.get("op") == 1:
                probes.append(record["monoNs"])
            elif record.get("dir") == "out" and record.get("op") == 2:
                replies += 1
    if left is not None and end is not None:
        spans.append((left, end, probes, replies))
    return [{"ms": round((back - left) / 1e6), "probeMs": round((probes[0] - left) / 1e6) if probes else None,
             "probes": len(probes), "replies": replies} for left, back, probes, replies in spans]


def again(relay, forged, command):
    """One more forged copy, pair or replay to the connection of the first
    ones; counted in `forged` when the relay cannot send it (the connection
    or its path has gone)."""
    try:
        relay.command(**command)
    except RuntimeError:
        forged["failed"] += 1


def summary(r):
    parts = ["%s%s (%s):" % (r["attack"], "" if r["value"] is None else "@%d" % r["value"], r["transport"]),
             "listener exit %s%s, talker exit %s;" % (
                 r["listenerExit"], " (watchdog: %s)" % ", ".join(r["hangs"]) if r["hangs"] else "",
                 r["talkerExit"]),
             "engine thread: slowest probe answer %s ms%s, longest task %s;" % (
                 r["probeMs"], "" if r["probeEnded"] else " (probe cut short)",
                 "%d ms '%s'" % (r["slowTaskMs"], r["slowTask"]) if r["slowTaskMs"] is not None else "< 100 ms"),
             "tone packets sent %s, heard %s (%s Hz, %s silent blocks);" % (
                 r["txPackets"], r["rxPackets"], r["toneHz"] or "-", "-" if r["silentBlocks"] is None
                 else r["silentBlocks"]),
             "RSS %.1f/%.1f/%.1f MB;" % (r["rssStartMB"], r["rssPeakMB"], r["rssEndMB"]),
             "CPU during the attack %s %%, while the tone played %s %%;" % (r["floodCpuPercent"],
                                                                           r["toneCpuPercent"]),
             "log %.1f KB, %d flood lines, %d suppressed%s;" % (
                 r["logKB"], r["floodLines"], r["suppressed"],
                 ", %d lines dropped" % r["logLinesDropped"] if r["logLinesDropped"] else ""),
             "relay sent %d (%s/s), listener connections %d" % (r["flooded"], r["floodPerSecond"],
                                                                r["listenerConnections"])]
    if "dnsQueries" in r:
        parts.append("; name server queries %s" % r["dnsQueries"])
    if "afterForgeByUdp" in r and r.get("counterJump") is not None:
        parts.append("; the relay's counter jumped %d times (%s), tone packets heard %s of %s, after the first: %s "
                     "datagrams down by UDP, %s op 18 and %s op 17 from the listener" % (
                         r["jumps"], "%d ahead%s" % (r["counterJump"] or WRAP_JUMP,
                                                     "" if r["counterJump"] else ", the first across the wrap"),
                         r["rxPackets"], r["txPackets"], r["afterForgeByUdp"], r["afterForgeLeft"],
                         r["afterForgeBack"]))
    elif "afterForgeByUdp" in r:
        counter = "bits 30, then 31 flipped" if r["replayed"] is not None else \
            "bit 30 flipped" if r["forgeJump"] is None else "+%d" % r["forgeJump"]
        if (r.get("forgeRun") or 1) > 1:
            counter += " to +%d" % (r["forgeJump"] + r["forgeRun"] - 1)
        counter = "counter " + counter
        standing = r.get("standing")
        if standing:
            said = (["stealing each reply"] if standing.get("steal") else []) + \
                (["an old reply 1 ms after each op 18"] if standing.get("leaveCopy") else [])
            if standing.get("every"):
                said.append("after every %d datagrams +%d to +%d and %d new far pairs" % (
                    standing["every"], standing["jump"], standing["jump"] + standing["run"] - 1, standing["pairs"]))
            counter = ", ".join(said)
        parts.append("; %s forged (%s%s%s%s)%s, tone packets heard %.1f %%, after the first: %s datagrams "
                     "down by UDP, %s op 18 and %s op 17 from the listener, longest pause of media by UDP %s ms" % (
                         r["flooded"], "%d far pairs, then " % r["farPairs"] if r["farPairs"] else "", counter,
                         ", in pairs" if r["forgePairs"] else "",
                         ", then %d on a far track" % r["forgeFarTrack"] if r.get("forgeFarTrack") else "",
                         "" if r["replayed"] is None else ", %d replayed" % r["replayed"],
                         100.0 * (r["rxPackets"] or 0) / (r["txPackets"] or 1), r["afterForgeByUdp"],
                         r["afterForgeLeft"], r["afterForgeBack"], r["longestUdpPauseMs"]))
        if r.get("offPath"):
            parts.append("; off the path: %s" % ", ".join(
                "%d ms (first probe after %s ms, %d probes, %d replies)" % (
                    span["ms"], "-" if span["probeMs"] is None else span["probeMs"], span["probes"],
                    span["replies"]) for span in r["offPath"]))
    if "gapMs" in r:
        parts.append("; uploads: longest gap after the offer %s ms (before it %s ms), then %d by TLS, %d by UDP" % (
            r["gapMs"], r["gapBeforeMs"], r["afterByTls"], r["afterByUdp"]))
    return " ".join(parts) + ("" if r["ok"] else " -- FAILED")


def parse_attacks(text, parser):
    chosen = []
    for item in text.split(","):
        name, at, value = item.partition("@")
        if name not in DEFAULTS:
            parser.error("unknown attack %s (known: %s)" % (name, ", ".join(DEFAULTS)))
        if at:
            try:
                chosen.append((name, int(value)))
            except ValueError:
                parser.error("%s: %r is not a number" % (name, value))
        else:
            chosen += [(name, v) for v in DEFAULTS[name]]
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--attacks", default=",".join(DEFAULTS))
    parser.add_argument("--seconds", type=float, default=30, help="attack before the tone (default 30)")
    parser.add_argument("--per-second", type=int, default=200000, help="frames a second of op9, unknown and ping")
    parser.add_argument("--tone-seconds", type=int, default=TONE_SECONDS,
                        help="the talker's tone, but for iv-pool-offer (default %d)" % TONE_SECONDS)
    parser.add_argument("--forge-jump", type=int, help="forged-datagram: each copy's counter this far ahead of "
                        "the relay's last (default: bit 30 flipped)")
    parser.add_argument("--forge-per-second", type=float, default=0,
                        help="forged-datagram: one more copy this often until the tone ends (default 0: none)")
    parser.add_argument("--forge-after", type=int, default=25,
                        help="forged-datagram: the tone's datagrams down by UDP before the first copies (default 25)")
    parser.add_argument("--forge-far-pairs", type=int, default=0,
                        help="forged-datagram: this many pairs a million apart before the first copies")
    parser.add_argument("--forge-pairs", action="store_true",
                        help="forged-datagram: each copy a pair of copies sent back to back")
    parser.add_argument("--forge-run", type=int, default=1,
                        help="forged-datagram: each copy a run of this many at consecutive counters from the jump on")
    parser.add_argument("--forge-far-track", type=int, default=0,
                        help="forged-datagram: this many copies on a far track of their own after each copy or run")
    parser.add_argument("--forge-steal", action="store_true",
                        help="forged-datagram: the relay steals each reply's counter and moves the reply far")
    parser.add_argument("--forge-leave-copy", action="store_true",
                        help="forged-datagram: the relay sends an old reply moved far 1 ms after each op 18")
    parser.add_argument("--forge-every", type=int, default=0,
                        help="forged-datagram: after every N-th datagram the relay sends, a run (--forge-run) "
                             "and --forge-new-pairs pairs")
    parser.add_argument("--forge-new-pairs", type=int, default=0,
                        help="forged-datagram: with --forge-every, this many pairs at new far places")
    parser.add_argument("--talk-host", default=os.path.join(ROOT, "build/release/examples/talk-host/talk-host"))
    parser.add_argument("--library", default=os.path.join(ROOT, "build/release/src/libondrix.so"),
                        help="the library the stalled-relay runs load")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--stall-host", help=argparse.SUPPRESS)
    parser.add_argument("--churn-host", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.stall_host:
        return stall_host(json.loads(args.stall_host))
    if args.churn_host:
        return churn_host(json.loads(args.churn_host))
    if args.forge_jump is not None and not 0 < args.forge_jump <= 1 << 31:
        parser.error("--forge-jump: 1 to 2^31")
    if not 1 <= args.forge_run <= 4096 or (args.forge_run > 1 and args.forge_jump is None):
        parser.error("--forge-run: 1 to 4096, with --forge-jump")
    if not 0 <= args.forge_far_track <= 4096:
        parser.error("--forge-far-track: 0 to 4096")
    if not 0 <= args.forge_every <= 4096 or not 0 <= args.forge_new_pairs <= 64:
        parser.error("--forge-every: 0 to 4096, --forge-new-pairs: 0 to 64")
    attacks = parse_attacks(args.attacks, parser)
    folder = tempfile.mkdtemp(prefix="ondrix-relay-flood-")
    results = []
    try:
        certs = os.path.join(folder, "certs")
        os.makedirs(certs)
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/net/make_certs.py"), certs], check=True)
        args.identities = {role: make_identity(folder, certs, role) for role in (LISTENER, TALKER)}
        for name, value in attacks:
            if name == "churn":
                result = run_churn(value, args, folder)
                print(churn_summary(result), flush=True)
                print(json.dumps(result), flush=True)
                results.append(result["ok"])
                continue
            if name in STALL_RUNS:
                result = run_stall(name, value, args, folder)
                print(stall_summary(result), flush=True)
                print(json.dumps(result), flush=True)
                results.append(result["ok"])
                continue
            try:
                if attack_plan(name, value, args)["netns"]:
                    with Namespace() as namespace:
                        result = run_attack(name, value, args, folder, namespace)
                    result["dnsQueries"] = namespace.queries
                else:
                    result = run_attack(name, value, args, folder, None)
            except Skip as e:
                print("skipped: %s%s: %s" % (name, "" if value is None else "@%d" % value, e), flush=True)
                continue
            print(summary(result), flush=True)
            print(json.dumps(result), flush=True)
            results.append(result["ok"])
    finally:
        if args.keep:
            print("work folder: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
