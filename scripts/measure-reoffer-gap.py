#!/usr/bin/python3
"""A talker's uploads as its relay sees them when the relay offers the UDP
path again mid-tone, over TLS, WebSocket or QUIC, on a loaded machine.

One talk-host talker (the Release build, watchdog on as the policy has it
by default) sends an 8 s tone through a relay that offers the shared-key
UDP path at the link's hello (full IV). Once the tone has gone up by UDP for
a second (50 datagrams), the relay offers a new session with an IV pool of
--pool bytes (its key and pool are the costly part of a session's set-up).
Each of the talker's uploads, on the stream (op 9) or by UDP (datagram op
0), is timed by the kernel's receive time, so that the relay's own delays
on the loaded cores do not count; from them, per run:

  gapMs        the longest gap between two uploads from the last one before
               the offer to 3 s after it;
  gapBeforeMs  the longest gap in the second before the offer (the same
               machine's noise, with no offer in it);
  afterByStream, afterByUdp   the uploads of the 3 s after the offer by path;
  offerAfterCloseMs  (quic with --close-old) how long after closing the old
               port the relay sent the offer.

With --close-old the relay closes the old session's port before it offers
the new one, as a relay whose sessions have ports of their own may (the
relay protocol document asks relays to keep taking the old session's
datagrams for a moment): the uploads already on their way to it are lost,
and the old session's reader is in the pause between two sockets when the
offer comes.

Relays: over tls and wss the test relay (tests/relay/test_relay.py, which
makes the sessions itself; the uploads timed by a dumpcap capture on the
loopback: every segment with data the link sent, and every datagram but
the probes); over quic quic_peer (tests/net, bridge mode, its "upload"
times and "offer" command) with the UDP side of the sessions in this script
(a thread answering probes and timing media datagrams, sealed as
tests/relay/skus_peer.py seals them).

The relay and the talker run pinned to --cores beside --busy busy loops on
the same cores (default: cores 0,1 and two loops), as the project's
loaded-machine checks do. Prints a JSON line per run, then a summary per
transport: the runs, the largest and median gapMs and gapBeforeMs, and how
many runs had a gap after the offer above --target ms (60) while the
second before it had none. As root (dumpcap on the loopback), on a Release
build with the tests (-DONDRIX_BUILD_TESTS=ON: quic_peer is one of them).

  scripts/measure-reoffer-gap.py [--transports quic,tls,wss] [--runs 20]
      [--pool 512] [--cores 0,1] [--busy 2] [--target 60] [--close-old]
      [--talk-host build/release/examples/talk-host/talk-host]
      [--quic-peer build/release/tests/net/quic_peer] [--keep]
"""
import argparse
import importlib.util
import json
import os
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))
from skus_peer import Sealer  # noqa: E402  (python3-cryptography)
# relay-flood.py's helpers (its name is no module name).
_spec = importlib.util.spec_from_file_location("relay_flood", os.path.join(ROOT, "scripts", "relay-flood.py"))
relay_flood = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(relay_flood)

GROUP_KEY = "00112233445566778899aabbccddeeff"
ENGINE_PEPPER = b"048fa728-a21d-4f0d-b3c5-ad411bb78295"
TONE_SECONDS = 8
UDP_UPLOADS_BEFORE_OFFER = 50
WINDOW_NS = 3 * 10**9
# --close-old over tls and wss: how long the test relay's one UDP port is
# closed before the new offer (a relay whose sessions have ports of their own
# closes the old one).
CLOSED_PORT_SECONDS = 0.05
# Linux's SO_TIMESTAMPNS (and SCM_TIMESTAMPNS), which the socket module lacks.
SO_TIMESTAMPNS = 35


def received_ns(ancillary):
    """The kernel's receive time of a datagram (SO_TIMESTAMPNS, realtime) on
    the CLOCK_MONOTONIC scale; now when it has none."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            seconds, nanos = struct.unpack("qq", data[:16])
            return seconds * 10**9 + nanos - time.time_ns() + time.monotonic_ns()
    return time.monotonic_ns()


class UdpSide(threading.Thread):
    """The relay's end of the QUIC runs' UDP sessions: answers probes, times
    media datagrams (op 0) by the kernel's receive time, so that this
    thread's own delays do not count. Each session has a port of its own;
    with `close_old`, a new offer closes the older sessions' ports before
    it goes out (their datagrams then meet a closed port), as a relay that
    drops a session when it offers the next may."""

    def __init__(self, close_old=False):
        super().__init__(daemon=True)
        self.close_old = close_old
        self.sessions = []  # newest first: [id, sealer, tx counter, socket]
        self.lock = threading.Lock()
        self.closing = []
        self.closed = threading.Event()
        self.closed_ns = None
        self.uploads = []
        self.running = True

    def offer(self, pool):
        """A new session's op 16 payload; the session opens datagrams from now on."""
        session_id = int.from_bytes(os.urandom(8), "big") | (1 << 63)
        password = os.urandom(16).hex()
        sealer = Sealer(1, password, pool, ENGINE_PEPPER)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.bind(("127.0.0.1", 0))
        with self.lock:
            if self.close_old and self.sessions:
                self.closing, self.sessions = self.sessions, []
                self.closed.clear()
            self.sessions.insert(0, [session_id, sealer, 0, sock])
        if self.closing:
            self.closed.wait(5)
        return {"cryptoType": 1, "sessionId": session_id, "lastCtr": 1000, "address": "127.0.0.1",
                "port": sock.getsockname()[1], "keepaliveIntervalSecs": 5, "streamingPwd": password,
                "bytesInIvField": pool}

    def run(self):
        while self.running:
            with self.lock:
                for session in self.closing:
                    # What reached the port before it closes was received.
                    session[3].setblocking(False)
                    while True:
                        try:
                            data, ancillary, _, peer = session[3].recvmsg(65536, 64)
                        except BlockingIOError:
                            break
                        self.take([session], data, received_ns(ancillary), session[3], peer)
                    session[3].close()
                    self.closed_ns = time.monotonic_ns()
                if self.closing:
                    self.closing = []
                    self.closed.set()
                sessions = list(self.sessions)
            ready, _, _ = select.select([session[3] for session in sessions], [], [], 0.01)
            for sock in ready:
                data, ancillary, _, peer = sock.recvmsg(65536, 64)
                self.take(sessions, data, received_ns(ancillary), sock, peer)

    def take(self, sessions, data, now, sock, peer):
        for session in sessions:
            if session[3] is not sock:
                continue
            try:
                clear = session[1].open(data)
            except Exception:
                return
            if len(clear) < 15:
                return
            version, _, op, sid, _ = struct.unpack_from("!BBBQI", clear)
            if version != 1 or sid != session[0]:
                return
            if op == 0:
                self.uploads.append((now, "udp"))
            elif op == 1:
                session[2] += 1
                reply = struct.pack("!BBBQI", 1, 0, 2, sid, session[2]) + clear[15:23]
                sock.sendto(session[1].seal(reply), peer)
            return

    def stop(self):
        self.running = False
        self.join()
        for session in self.sessions:
            session[3].close()


class QuicRelay:
    def __init__(self, args, certs, work, pool):
        self.udp = UdpSide(args.close_old)
        self.udp.start()
        self.pool = pool
        self.uploads = self.udp.uploads
        self.offered = None
        first = self.udp.offer(0)
        self.process = subprocess.Popen(
            args.pin + [args.quic_peer, "--cert", os.path.join(certs, "server.pem"), "--key",
                        os.path.join(certs, "server.key"), "--ca", os.path.join(certs, "ca.pem"), "--mode", "bridge",
                        "--connections", "1", "--lifetime-ms", "120000", "--times", "on", "--commands", "on",
                        "--offer-udp", json.dumps(first, separators=(",", ":"))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            raise RuntimeError("quic_peer did not start: %r" % ready)
        self.port = int(ready[1])
        self.reader = threading.Thread(target=lambda: [self.on_line(line) for line in self.process.stdout],
                                       daemon=True)
        self.reader.start()

    def on_line(self, line):
        words = line.split()
        if words[:1] == ["upload"]:
            self.uploads.append((int(words[2]), "stream"))
        elif words[:1] == ["offered"] and self.offered is None:
            self.offered = int(words[2])

    def udp_uploads(self):
        return sum(1 for _, path in list(self.uploads) if path == "udp")

    def offer_again(self):
        offer = self.udp.offer(self.pool)
        self.process.stdin.write("offer %s\n" % json.dumps(offer, separators=(",", ":")))
        self.process.stdin.flush()

    def finish(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join(5)
        self.udp.stop()
        deadline = time.monotonic() + 2
        while self.offered is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.closed_ns = self.udp.closed_ns
        return sorted(self.uploads), self.offered


class TestRelay(relay_flood.Relay):
    def __init__(self, args, certs, work, pool, transport):
        self.pool = pool
        self.close_old = args.close_old
        self.log = os.path.join(work, "relay.log")
        super().__init__(args.pin + [sys.executable, os.path.join(ROOT, "tests/relay/test_relay.py"), "--cert",
                                     os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                                     "--ca", os.path.join(certs, "ca.pem"), "--transport", transport, "--control",
                                     "stdin", "--log", self.log, "--script-json", json.dumps({"udp": {}})])
        # The relay's own times are its reads, late whenever the loaded cores
        # hold it up: the uploads are timed by a capture on the loopback
        # (the kernel's times), as the datagrams of the QUIC runs are.
        self.udp_port = None
        deadline = time.monotonic() + 10
        while self.udp_port is None and time.monotonic() < deadline:
            with open(self.log, errors="replace") as f:
                for line in f:
                    if '"udpListening"' in line:
                        self.udp_port = json.loads(line)["port"]
            time.sleep(0.05)
        if self.udp_port is None:
            raise RuntimeError("the test relay has no UDP port")
        self.capture = os.path.join(work, "uploads.pcapng")
        self.dumpcap = subprocess.Popen(
            ["dumpcap", "-q", "-i", "lo", "-f", "tcp dst port %d or udp dst port %d" % (self.port, self.udp_port),
             "-w", self.capture], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # dumpcap says "File: ..." once it captures.
        self.dumpcap.stderr.readline()

    def udp_uploads(self):
        reply = self.command(cmd="stats")
        return sum(c.get("udpIn", {}).get("0", 0) for c in reply.get("perConnection", {}).values())

    def offer_again(self):
        if self.close_old:
            # The port closed long enough for an upload or two to meet it,
            # then open again for the new session.
            self.command(cmd="udpPort", open=False)
            time.sleep(CLOSED_PORT_SECONDS)
            self.command(cmd="udpPort", open=True)
        self.command(cmd="udpOffer", udp={"bytesInIvField": self.pool})

    def finish(self):
        self.stop()
        time.sleep(0.5)
        self.dumpcap.terminate()
        self.dumpcap.wait()
        offers = []
        with open(self.log, errors="replace") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if record.get("event") == "frame" and record.get("header", {}).get("op") == 16 and \
                        record.get("dir") == "out":
                    offers.append(record["monoNs"])
        # Every segment with data the link sent (its uploads, and now and
        # then a request of its own) and every datagram to the UDP port but
        # the probes' (18 + 15 + 8 bytes sealed, 34 or 50 bytes).
        fields = subprocess.run(["tshark", "-r", self.capture, "-T", "fields", "-e", "frame.time_epoch", "-e",
                                 "tcp.len", "-e", "udp.length"], capture_output=True, text=True).stdout
        offset = time.time_ns() - time.monotonic_ns()
        uploads = []
        for line in fields.splitlines():
            parts = line.split("\t")
            when = int(round(float(parts[0]) * 1e9)) - offset
            if len(parts) > 1 and parts[1] and int(parts[1]) > 0:
                uploads.append((when, "stream"))
            elif len(parts) > 2 and parts[2] and int(parts[2]) - 8 > 50:
                uploads.append((when, "udp"))
        # The first offer is the hello's; the measured one is the second.
        return sorted(uploads), offers[1] if len(offers) > 1 else None


def gaps(uploads, offered):
    before = [t for t, _ in uploads if offered - 10**9 <= t <= offered]
    after = [(t, path) for t, path in uploads if offered < t <= offered + WINDOW_NS]
    times = before[-1:] + [t for t, _ in after]
    gap = max((b - a for a, b in zip(times, times[1:])), default=None)
    gap_before = max((b - a for a, b in zip(before, before[1:])), default=None)
    return {"gapMs": None if gap is None else round(gap / 1e6, 1),
            "gapBeforeMs": None if gap_before is None else round(gap_before / 1e6, 1),
            "afterByStream": sum(1 for _, p in after if p == "stream"),
            "afterByUdp": sum(1 for _, p in after if p == "udp")}


def run_once(args, certs, folder, transport, number):
    work = os.path.join(folder, "%s-%d" % (transport, number))
    os.makedirs(work)
    relay = QuicRelay(args, certs, work, args.pool) if transport == "quic" else \
        TestRelay(args, certs, work, args.pool, transport)
    talker = None
    try:
        rx, tx = relay_flood.free_ports(2)
        talker = relay_flood.Host(
            args.pin + [args.talk_host, "talk", "--data", os.path.join(work, "talker"), "--cert",
                        args.identity[0], "--key", args.identity[1], "--relay-port", str(relay.port),
                        "--relay-ca", os.path.join(certs, "ca.pem"), "--relay-protocol", transport,
                        "--group-key", GROUP_KEY, "--watchdog", "1", "--rx-port", str(rx), "--tx-port", str(tx),
                        "--alias", "talker", "--file", args.tone])
        offered = False
        while talker.alive():
            if not offered and relay.udp_uploads() >= UDP_UPLOADS_BEFORE_OFFER:
                relay.offer_again()
                offered = True
            time.sleep(0.02)
        exit_code = talker.finish()
    finally:
        if talker is not None:
            talker.kill()
        uploads, offer_ns = relay.finish()
    result = {"transport": transport, "run": number, "talkerExit": exit_code, "offered": offer_ns is not None,
              "uploads": len(uploads)}
    if offer_ns is not None:
        result.update(gaps(uploads, offer_ns))
        if getattr(relay, "closed_ns", None) is not None:
            # How long the relay took from closing the old port to sending
            # the offer: uploads meanwhile meet the closed port.
            result["offerAfterCloseMs"] = round((offer_ns - relay.closed_ns) / 1e6, 1)
    log = os.path.join(work, "talker", "engine.log")
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            text = f.read()
        result["hangs"] = text.count("detected hang")
    return result


def summary(transport, results, target):
    measured = [r for r in results if r.get("gapMs") is not None]
    if not measured:
        return "%s: no run measured" % transport
    after = [r["gapMs"] for r in measured]
    before = [r["gapBeforeMs"] for r in measured if r.get("gapBeforeMs") is not None]
    over = sum(1 for r in measured if r["gapMs"] > target and (r.get("gapBeforeMs") or 0) <= target)
    return ("%s: %d runs; gap after the offer max %.1f ms, median %.1f ms; in the second before it max %.1f ms, "
            "median %.1f ms; runs with a gap over %d ms after the offer and none before it: %d"
            % (transport, len(measured), max(after), statistics.median(after), max(before or [0]),
               statistics.median(before or [0]), target, over))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--transports", default="quic,tls,wss")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--pool", type=int, default=512)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--busy", type=int, default=2)
    parser.add_argument("--target", type=int, default=60)
    parser.add_argument("--talk-host", default=os.path.join(ROOT, "build/release/examples/talk-host/talk-host"))
    parser.add_argument("--quic-peer", default=os.path.join(ROOT, "build/release/tests/net/quic_peer"))
    parser.add_argument("--close-old", action="store_true",
                        help="the relay closes the old session's port before it offers the new one")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.pin = ["taskset", "-c", args.cores] if args.cores else []
    folder = tempfile.mkdtemp(prefix="ondrix-reoffer-")
    busy = [subprocess.Popen(args.pin + ["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    results = {}
    try:
        certs = os.path.join(folder, "certs")
        os.makedirs(certs)
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/net/make_certs.py"), certs], check=True)
        args.identity = (os.path.join(certs, "client.pem"), os.path.join(certs, "client.key"))
        args.tone = os.path.join(folder, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "2", "-b", "16", args.tone, "synth", str(TONE_SECONDS),
                        "sine", "1000", "vol", "0.25"], check=True)
        for number in range(1, args.runs + 1):
            for transport in args.transports.split(","):
                result = run_once(args, certs, folder, transport, number)
                results.setdefault(transport, []).append(result)
                print(json.dumps(result), flush=True)
        for transport, runs in results.items():
            print(summary(transport, runs, args.target), flush=True)
    finally:
        for process in busy:
            process.kill()
            process.wait()
        if args.keep:
            print("work folder: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
