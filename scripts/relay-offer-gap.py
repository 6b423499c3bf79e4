#!/usr/bin/python3
"""A relay offers its UDP path while a host talks: how long the talker's
uploads stop, and what the listener hears.

Two talk-host processes meet through the test relay (tests/relay/
test_relay.py, relay mode). While the talker sends a 1 kHz tone, the relay
offers the talker's connection the shared-key UDP path (op 16) --offers
times, --interval seconds apart, the first --first-offer seconds into the
talk; each offer after the first replaces the session (a re-offer). A
capture on the loopback interface (dumpcap) stamps every upload of the
talker as it leaves (a TCP segment with data on its relay connection, or a
datagram to the relay's UDP port), so the script finds the longest gap
between two uploads around each offer (from the offer until 1.5 s after it)
and, for comparison, the longest one in the talk before the first offer
(from 0.5 s after its first upload). Without the right to capture, the
relay's log stamps the uploads as they arrive instead ("judge": "relay"),
which adds the relay's own delays. The listener's recording gives the
silent 20 ms blocks inside the tone.

Prints one JSON line per IV form (--pools: 0 is a full IV in every
datagram, N > 0 an IV pool of N bytes) and round: the gaps in ms per offer,
the baseline gap, the uploads by stream and by UDP, the silent blocks
heard. Exits 1 when a run failed (a host's exit code, no tone heard).

    scripts/relay-offer-gap.py [--pools 0,64] [--rounds 1] [--offers 2]
                               [--interval 2] [--first-offer 1.5] [--seconds 8]
                               [--talk-host build/release/examples/talk-host/talk-host]

Measure with a Release build of talk-host; capturing needs root or
dumpcap's capabilities.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

from talk_relay import free_ports, make_run_files

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP_KEY = "00112233445566778899aabbccddeeff"
TALKER_CONN = 2  # the listener connects first
WINDOW_NS = 1_500_000_000
SETTLE_NS = 500_000_000


class Relay:
    """The test relay with its control on stdin, one command at a time."""

    def __init__(self, folder, log):
        certs = os.path.join(folder, "certs")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests/relay/test_relay.py"), "--cert",
             os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"), "--control", "stdin",
             "--log", log, "--script-json", json.dumps({"bridge": True})],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = None
        for line in self.process.stdout:
            if line.startswith("LISTENING "):
                self.port = int(line.split()[1])
                break
        if self.port is None:
            raise RuntimeError("the test relay did not start")
        self.lock = threading.Lock()

    def command(self, command):
        with self.lock:
            self.process.stdin.write(json.dumps(command) + "\n")
            self.process.stdin.flush()
            for line in self.process.stdout:
                if line.startswith("REPLY "):
                    return json.loads(line[6:])
        return {}

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def offer_during_talk(relay, args, pool, stop):
    """Waits for the talker's first upload, then sends the offers."""
    while not stop.is_set():
        stats = relay.command({"cmd": "stats"}).get("perConnection", {}).get(str(TALKER_CONN), {})
        if stats.get("framesIn", {}).get("9", 0) > 0:
            break
        time.sleep(0.02)
    udp = {"cryptoType": 2 if pool else 1, "bytesInIvField": pool, "keepaliveIntervalSecs": 5}
    relay.command({"cmd": "script", "merge": {"perConnection": {str(TALKER_CONN): {"udp": udp}}}})
    for i in range(args.offers):
        if stop.wait(args.first_offer if i == 0 else args.interval):
            return
        relay.command({"cmd": "udpOffer", "conn": TALKER_CONN})


def silent_blocks(path):
    """20 ms blocks inside the tone (first to last loud block) that are silent."""
    with wave.open(path) as w:
        frames = w.readframes(w.getnframes())
        channels, rate = w.getnchannels(), w.getframerate()
    samples = memoryview(frames).cast("h")
    block = rate // 50 * channels
    levels = []
    for start in range(0, len(samples) - block + 1, block):
        chunk = samples[start:start + block:channels]
        levels.append((sum(s * s for s in chunk) / len(chunk)) ** 0.5)
    if not levels or max(levels) == 0:
        return None, 0
    loud = [i for i, level in enumerate(levels) if level > 0.1 * max(levels)]
    inside = levels[loud[0]:loud[-1] + 1]
    typical = sorted(inside)[len(inside) // 2]
    return sum(1 for level in inside if level < 0.01 * typical), len(inside)


def start_capture(pcap, relay_port):
    """dumpcap on the loopback interface, for the relay's TCP port and any
    UDP; None when it cannot capture."""
    if shutil.which("dumpcap") is None:
        return None
    capture = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "tcp port %d or udp" % relay_port, "-w", pcap],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while capture.poll() is None and not os.path.exists(pcap) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)  # dumpcap writes its file before the capture runs
    if capture.poll() is not None:
        return None
    return capture


def captured_uploads(pcap, talker_port, relay_port, udp_port):
    """(CLOCK_MONOTONIC ns, "stream" | "udp") of each upload of the talker in
    the capture: its TCP segments with data to the relay, its datagrams to
    the relay's UDP port."""
    if talker_port is None or udp_port is None or not os.path.exists(pcap):
        return None
    shown = "(tcp.srcport==%d && tcp.dstport==%d && tcp.len>0) || udp.dstport==%d" % (
        talker_port, relay_port, udp_port)
    out = subprocess.run(["tshark", "-r", pcap, "-Y", shown, "-T", "fields", "-e", "frame.time_epoch", "-e",
                          "udp.dstport"], capture_output=True, text=True).stdout
    # The capture's wall clock, on the relay's monotonic one.
    offset = time.time_ns() - time.monotonic_ns()
    uploads = []
    for line in out.splitlines():
        fields = line.split("\t")
        uploads.append((int(float(fields[0]) * 1e9) - offset, "udp" if len(fields) > 1 and fields[1] else "stream"))
    return uploads


def run(args, pool, round_, folder):
    work = os.path.join(folder, "pool%d-%d" % (pool, round_))
    os.makedirs(os.path.join(work, "listener"))
    os.makedirs(os.path.join(work, "talker"))
    log = os.path.join(work, "relay.log")
    relay = Relay(folder, log)
    listen_port, talk_port = free_ports(2)
    common = ["--cert", os.path.join(folder, "identity.pem"), "--key", os.path.join(folder, "identity.key"),
              "--relay-port", str(relay.port), "--relay-ca", os.path.join(folder, "certs", "ca.pem"),
              "--group-key", GROUP_KEY]
    pcap = os.path.join(work, "lo.pcapng")
    capture = start_capture(pcap, relay.port)
    ready = os.path.join(work, "listener.ready")
    heard = os.path.join(work, "heard.wav")
    listener = subprocess.Popen([args.talk_host, "listen", "--data", os.path.join(work, "listener"), "--rx-port",
                                 str(listen_port), "--tx-port", str(talk_port), "--record", heard, "--ready", ready,
                                 "--seconds", str(int(args.seconds) + 60)] + common,
                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while not os.path.exists(ready) and listener.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    stop = threading.Event()
    offers = threading.Thread(target=offer_during_talk, args=(relay, args, pool, stop))
    offers.start()
    talker = subprocess.run([args.talk_host, "talk", "--data", os.path.join(work, "talker"), "--rx-port",
                             str(talk_port), "--tx-port", str(listen_port), "--alias", "talker", "--file",
                             os.path.join(folder, "tone.wav")] + common, capture_output=True, text=True)
    stop.set()
    offers.join()
    listener.wait(timeout=120)
    relay.stop()
    if capture is not None:
        capture.send_signal(signal.SIGINT)
        capture.wait(timeout=30)

    uploads, offered = [], []
    talker_peer, udp_port = None, None
    with open(log) as f:
        for line in f:
            event = json.loads(line)
            kind = event["event"]
            if kind == "udpListening":
                udp_port = event["port"]
            if event.get("conn") != TALKER_CONN:
                continue
            if kind == "open":
                talker_peer = int(event["peer"].rsplit(":", 1)[1])
            elif kind == "frame" and event["dir"] == "in" and event["header"]["op"] == 9:
                uploads.append((event["monoNs"], "stream"))
            elif kind == "udp" and event["dir"] == "in" and event["op"] == 0:
                uploads.append((event["monoNs"], "udp"))
            elif kind == "frame" and event["dir"] == "out" and event["header"]["op"] == 16:
                offered.append(event["monoNs"])
    judge = "relay"
    captured = captured_uploads(pcap, talker_peer, relay.port, udp_port) if capture is not None else None
    if captured:
        uploads, judge = captured, "capture"
    uploads.sort()
    times = [t for t, _ in uploads]

    def longest_gap(begin, end, ending_before=False):
        """The longest gap between uploads that overlaps begin..end (or,
        with ending_before, lies inside it)."""
        gaps = [b - a for a, b in zip(times, times[1:])
                if ((a >= begin and b <= end) if ending_before else (b > begin and a < end))]
        return round(max(gaps) / 1e6, 1) if gaps else None

    silent, blocks = silent_blocks(heard) if os.path.exists(heard) else (None, 0)
    result = {"ivPool": pool, "round": round_, "judge": judge, "offers": len(offered),
              "gapAroundOfferMs": [longest_gap(t, t + WINDOW_NS) for t in offered],
              "gapBeforeOffersMs": longest_gap(times[0] + SETTLE_NS, offered[0], True) if times and offered else None,
              "uploadsByStream": sum(1 for _, how in uploads if how == "stream"),
              "uploadsByUdp": sum(1 for _, how in uploads if how == "udp"),
              "silentBlocksHeard": silent, "toneBlocksHeard": blocks,
              "exits": [talker.returncode, listener.returncode]}
    print(json.dumps(result), flush=True)
    return talker.returncode == 0 and listener.returncode == 0 and blocks > 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pools", default="0,64")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--offers", type=int, default=2)
    parser.add_argument("--interval", type=float, default=2.0)
    parser.add_argument("--first-offer", type=float, default=1.5)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--talk-host", default=os.path.join(ROOT, "build/release/examples/talk-host/talk-host"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="ondrix-offer-gap-")
    try:
        make_run_files(folder, "relay-offer-gap", args.seconds)
        results = [run(args, int(pool), r, folder) for r in range(args.rounds) for pool in args.pools.split(",")]
    finally:
        if args.keep:
            print("work folder: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
