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
each attack runs for --attack-seconds: "newssrc" (a new SSRC per packet at
--ssrc-rate per second), "onetalker" (one SSRC at --talker-rate packets per
second), "oversized" (datagrams of 9000 and 65507 bytes), "wrongkey"
(datagrams sealed with another key into the encrypted group "sealed").
After each attack the pulled audio of its last seconds must hold the tone.
Fails when the host dies, RSS grows beyond the margin, the tone is lost in
a checked window, or (with --stall-ms above 0) a pull stalls.

Under AddressSanitizer the host's RSS grows with the allocator's own books
(about 1.5 MB/s with 100 talkers, where a plain build stays flat), and each
receive processor costs several times what it costs in a plain build: judge
memory on a plain build (ONDRIX_SOAK_HOST), and give an ASan run a margin.

The roles "talkers", "legit", "proxy" and "attack" are the processes the two
runs start; they are not meant to be started by hand.
"""
import argparse
import heapq
import json
import math
import os
import random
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

# The wire helpers of the host tests' far end.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from group_peer import talker_extension, ulaw  # noqa: E402

FRAME_MS = 20
FLAG_START = 0x0040
FLAG_END = 0x0002
PT_PCMU = 0
PT_OPUS = 118
LOCAL = "127.0.0.1"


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


def role_attack(args):
    """One attack for --seconds at the given port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    target = (LOCAL, int(args.ports))
    rng = random.Random(args.seed)
    start = time.monotonic()
    sent, step = 0, 0.01
    rate = {"newssrc": args.ssrc_rate, "onetalker": args.talker_rate, "oversized": 1000,
            "wrongkey": 2000}[args.kind]
    big = [os.urandom(9000), os.urandom(65507)]
    while time.monotonic() - start < args.seconds:
        due = int((time.monotonic() - start) * rate)
        while sent < due:
            if args.kind == "newssrc":
                ssrc = 0x20000000 + sent
                data = rtp(PT_PCMU, True, 1, 0, ssrc, SILENCE)
            elif args.kind == "onetalker":
                data = rtp(PT_PCMU, sent == 0, sent, 160 * sent, 0x0BAD, SILENCE)
            elif args.kind == "oversized":
                data = big[sent % 2]
            else:
                # An IV and blocks that do not open under the group's key.
                data = os.urandom(16 + 16 * rng.randrange(2, 14))
            try:
                s.sendto(data, target)
            except OSError:
                pass
            sent += 1
        time.sleep(step)
    print(json.dumps({"kind": args.kind, "sent": sent, "seconds": round(time.monotonic() - start, 1)}), flush=True)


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

    def __init__(self, program, folder, groups, ports, seconds, extra=()):
        self.folder = folder
        self.record = os.path.join(folder, "pulled.raw")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(folder, "id.key"), "-out", os.path.join(folder, "id.pem"),
                        "-days", "2", "-subj", "/CN=soak-host"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        env = dict(os.environ)
        # ASan's quarantine would read as growth: keep it small.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16:thread_local_quarantine_size_kb=64"
        command = [program, "--data", folder, "--cert", os.path.join(folder, "id.pem"),
                   "--key", os.path.join(folder, "id.key"), "--base-port", str(ports[0]), "--groups", str(groups),
                   "--seconds", str(int(seconds) + 60), "--record", self.record] + list(extra)
        if "libasan" in subprocess.run(["ldd", program], capture_output=True, text=True).stdout:
            print("note: the host runs under AddressSanitizer: its RSS includes the sanitizer's allocator")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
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
        row["logKB"] = round(self.log_bytes() / 1024.0, 1)
        row["lists"] = last.get("speakerLists", 0)
        row["listMB"] = round(last.get("speakerBytes", 0) / 1e6, 2)
        return row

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
        command += ["--" + name.replace("_", "-"), str(value)]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)


def print_table(rows, columns):
    print(" ".join("%9s" % c for c in columns))
    for row in rows:
        print(" ".join("%9s" % row.get(c, "") for c in columns))


COLUMNS = ["t", "rssMB", "threads", "cpu%", "pulls", "gapMaxMs", "gapMeanMs", "pullMaxMs", "logKB", "lists", "listMB"]


def memory_verdict(rows, warm_index, margin_mb, margin_pct):
    rss = [r["rssMB"] for r in rows if "rssMB" in r]
    if len(rss) <= warm_index + 1:
        return True, "too few samples to judge memory"
    base = rss[warm_index]
    tail = sorted(rss[-3:])[len(rss[-3:]) // 2]
    limit = max(margin_mb, base * margin_pct / 100.0)
    return tail - base <= limit, "RSS after warm-up %.1f MB, at the end %.1f MB (growth %.1f MB, limit %.1f MB)" % (
        base, tail, tail - base, limit)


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


def tone_share(samples, rate=16000, hz=1000):
    """(share of the energy within 50 Hz of `hz`, RMS) of int16 samples."""
    import numpy
    data = numpy.asarray(samples, dtype=numpy.float64)
    if data.size < rate // 10:
        return 0.0, 0.0
    spectrum = numpy.abs(numpy.fft.rfft(data * numpy.hanning(data.size))) ** 2
    freqs = numpy.fft.rfftfreq(data.size, 1.0 / rate)
    band = spectrum[(freqs > hz - 50) & (freqs < hz + 50)].sum()
    return float(band / max(spectrum.sum(), 1e-9)), float(numpy.sqrt(numpy.mean(data ** 2)))


def pulled(host, first, last):
    import numpy
    with open(host.record, "rb") as f:
        f.seek(first * 2)
        return numpy.frombuffer(f.read((last - first) * 2), dtype="<i2")


def run_flood(args):
    folder = tempfile.mkdtemp(prefix="ondrix-flood-")
    failures = []
    ports = free_ports(2)
    password = "000102030405060708090a0b0c0d0e0f"
    kinds = [k for k in args.attacks.split(",") if k]
    total = args.lead + len(kinds) * (args.attack_seconds + args.settle) + args.lead
    host = Host(args.host, folder, 1, [ports[0]], total,
                ["--sealed-port", str(ports[1]), "--password", password, "--abort-on-hang", "0"])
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
            process = None
            if attack:
                port = ports[1] if attack == "wrongkey" else ports[0]
                process = start_role("attack", kind=attack, ports=port, seconds=seconds, ssrc_rate=args.ssrc_rate,
                                     talker_rate=args.talker_rate, seed=3)
            left = seconds
            while left > 0 and host.alive():
                step = min(args.sample, left)
                time.sleep(step)
                left -= step
                row = host.sample(since)
                row["phase"] = name
                rows.append(row)
                print("  " + json.dumps(row), flush=True)
            sent = ""
            if process:
                sent = process.stdout.readline().strip()
                process.wait()
            end = host.recorded_samples()
            # The last seconds of the window: the attack has had its effect.
            check = min(end - begin, int(args.check_seconds * 16000))
            share, rms = tone_share(pulled(host, end - check, end)) if check > 0 else (0.0, 0.0)
            phase_rows = [r for r in rows if r.get("phase") == name]
            result = {"phase": name, "toneShare": round(share, 3), "rms": round(rms), "sent": sent,
                      "gapMaxMs": max([r.get("gapMaxMs", 0) for r in phase_rows] or [0]),
                      "pullMaxMs": max([r.get("pullMaxMs", 0) for r in phase_rows] or [0]),
                      "rssMB": phase_rows[-1].get("rssMB") if phase_rows else None}
            results.append(result)
            print("%s: %s" % (name, json.dumps(result)), flush=True)
            return result

        window("lead", args.lead)
        for kind in kinds:
            window(kind, args.attack_seconds, kind)
            window(kind + "+settle", args.settle)
        window("tail", args.lead)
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
    print_table(rows, ["phase"] + COLUMNS)
    print_table(results, ["phase", "toneShare", "rms", "gapMaxMs", "pullMaxMs", "rssMB"])
    ok, text = memory_verdict(rows, 0, args.margin_mb, args.margin_pct)
    print("memory: " + text)
    if not ok:
        failures.append("memory grew beyond the margin")
    heard = lambda r: r["toneShare"] >= args.min_share and r["rms"] >= args.min_rms
    checked = results if not args.ci else [r for r in results if r["phase"] == "tail"]
    for r in checked:
        if not heard(r):
            failures.append("the legitimate talker was not heard in %s (tone share %.2f, RMS %d)" % (
                r["phase"], r["toneShare"], r["rms"]))
    if args.ci:
        lost = [r["phase"] for r in results if not heard(r)]
        print("tone lost during (reported only): %s" % (", ".join(lost) or "none"))
    stall = max([r.get("gapMaxMs", 0) for r in rows] or [0])
    print("pulls: longest gap between pulls %.1f ms (limit %s); watchdog hangs: %d; log %.1f KB" % (
        stall, args.stall_ms if args.stall_ms > 0 else "off", host.hangs(), host.log_bytes() / 1024.0))
    if args.stall_ms > 0 and stall > args.stall_ms:
        failures.append("a pull stalled %.1f ms" % stall)
    return finish(folder, failures, args.keep)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("role", choices=["soak", "flood", "talkers", "legit", "proxy", "attack"])
    parser.add_argument("--host", help="the soak-host program")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--talkers", type=int, default=100)
    parser.add_argument("--groups", type=int, default=4)
    parser.add_argument("--loss", type=float, default=2.0)
    parser.add_argument("--jitter", type=float, default=40.0)
    parser.add_argument("--no-opus", action="store_true")
    parser.add_argument("--sample", type=float, default=5.0)
    parser.add_argument("--warmup-pct", type=float, default=33.0)
    parser.add_argument("--margin-mb", type=float, default=32.0)
    parser.add_argument("--margin-pct", type=float, default=15.0)
    parser.add_argument("--stall-ms", type=float, default=200.0)
    parser.add_argument("--abort-on-hang", action="store_true")
    parser.add_argument("--attacks", default="newssrc,onetalker,oversized,wrongkey")
    parser.add_argument("--attack-seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--lead", type=float, default=3)
    parser.add_argument("--check-seconds", type=float, default=2)
    parser.add_argument("--ssrc-rate", type=float, default=1000)
    parser.add_argument("--talker-rate", type=float, default=7500)
    parser.add_argument("--min-share", type=float, default=0.5)
    parser.add_argument("--min-rms", type=float, default=1000)
    parser.add_argument("--ci", action="store_true", help="flood: judge the tone only at the end")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    # Options of the helper roles.
    parser.add_argument("--ports", default="")
    parser.add_argument("--opus", default="")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--kind", default="")
    args = parser.parse_args()
    if args.role in ("soak", "flood") and not args.host:
        parser.error("--host is needed")
    return {"soak": run_soak, "flood": run_flood, "talkers": role_talkers, "legit": role_legit,
            "proxy": role_proxy, "attack": role_attack}[args.role](args) or 0


if __name__ == "__main__":
    sys.exit(main())
