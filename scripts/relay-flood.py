#!/usr/bin/python3
"""A hostile relay floods a listening host; what the host keeps and hears.

Two talk-host processes meet through the test relay (tests/relay/
test_relay.py, relay mode). The relay floods the listener's connection from
the moment it opens: relay frames of op 9 for a stream token no stream has
("op9"), frames of an op no relay sends ("unknown", op 77), or WebSocket
Pings ("ping", over wss), as fast as the connection takes them. The
listener, like every example host, takes the engine's log through the log
callback. After --seconds of flood the talker sends a 1 kHz tone through the
same relay, and the listener must hear it.

Prints, per attack: the listener's RSS at the start of the flood, its peak
and at the end; its engine log's size and how many lines the flood left
there; the frames the relay flooded; the packets the talker sent and the
listener received; and the tone's level and frequency in the recording
(sox). Exits 1 when an attack left the tone unheard or the host failed.

    scripts/relay-flood.py [--attacks op9,unknown,ping] [--seconds 30]
                           [--talk-host build/asan/examples/talk-host/talk-host]
                           [--per-second 200000]

Judge memory on a plain build of talk-host: under AddressSanitizer its RSS
includes the sanitizer's allocator.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from talk_relay import free_ports, make_run_files

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP_KEY = "00112233445566778899aabbccddeeff"
ATTACKS = {"op9": ("tls", {"op": 9}), "unknown": ("tls", {"op": 77}), "ping": ("wss", {"ping": True})}
# The lines a flood would write once per frame when unbounded.
FLOOD_LINES = re.compile(r"stream \d+ not found|unsupported op|WebSocket Pong|failed to allocate buffer")


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def tone_facts(path):
    out = subprocess.run(["sox", path, "-n", "remix", "1", "silence", "1", "0.02", "2%", "trim", "0.3", "2", "stat"],
                         capture_output=True, text=True).stderr
    facts = {}
    for key, label in (("rms", "RMS     amplitude:"), ("hz", "Rough   frequency:")):
        match = re.search(re.escape(label) + r"\s*([-0-9.e]+)", out)
        if match:
            facts[key] = float(match.group(1))
    return facts


def stats_of(output, role):
    """The group statistics a talk-host printed ("stats of 'talk': {...}")."""
    for line in output.splitlines():
        if line.startswith(role + ":") and "stats of 'talk': " in line:
            try:
                return json.loads(line.split("stats of 'talk': ", 1)[1])
            except ValueError:
                pass
    return {}


def run_attack(name, args, folder):
    transport, flood = ATTACKS[name]
    flood = dict(flood, perSecond=args.per_second)
    work = os.path.join(folder, name)
    os.makedirs(os.path.join(work, "listener"))
    os.makedirs(os.path.join(work, "talker"))
    certs = os.path.join(folder, "certs")
    script = {"bridge": True, "perConnection": {"1": {"flood": flood}}}
    relay = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/relay/test_relay.py"), "--cert",
                              os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                              "--transport", transport, "--control", "stdin", "--quiet-stream", "--log",
                              os.path.join(work, "relay.log"), "--script-json", json.dumps(script)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = None
    for line in relay.stdout:
        if line.startswith("LISTENING "):
            port = int(line.split()[1])
            break
    if port is None:
        raise RuntimeError("the test relay did not start")
    listen_port, talk_port = free_ports(2)
    common = ["--cert", os.path.join(folder, "identity.pem"), "--key", os.path.join(folder, "identity.key"),
              "--relay-port", str(port), "--relay-ca", os.path.join(certs, "ca.pem"), "--group-key", GROUP_KEY]
    if transport == "wss":
        common += ["--relay-protocol", "wss"]
    ready = os.path.join(work, "listener.ready")
    listener = subprocess.Popen([args.talk_host, "listen", "--data", os.path.join(work, "listener"), "--rx-port",
                                 str(listen_port), "--tx-port", str(talk_port), "--record",
                                 os.path.join(work, "heard.wav"), "--ready", ready,
                                 "--seconds", str(int(args.seconds) + 120)] + common,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    listened = []
    reader = threading.Thread(target=lambda: listened.extend(("listener: " + l) for l in listener.stdout))
    reader.start()
    deadline = time.monotonic() + 120
    while not os.path.exists(ready) and listener.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    start_rss = rss_mb(listener.pid)
    samples = [start_rss or 0]
    flood_start = time.monotonic()
    flood_end = flood_start + args.seconds
    while time.monotonic() < flood_end and listener.poll() is None:
        time.sleep(0.5)
        samples.append(rss_mb(listener.pid) or 0)
    talker = subprocess.run([args.talk_host, "talk", "--data", os.path.join(work, "talker"), "--rx-port",
                             str(talk_port), "--tx-port", str(listen_port), "--alias", "talker", "--file",
                             os.path.join(folder, "tone.wav")] + common, capture_output=True, text=True)
    while listener.poll() is None:
        samples.append(rss_mb(listener.pid) or samples[-1])
        time.sleep(0.5)
    reader.join()
    flood_seconds = time.monotonic() - flood_start
    relay.stdin.write(json.dumps({"cmd": "stats"}) + "\n")
    relay.stdin.flush()
    stats = {}
    for line in relay.stdout:
        if line.startswith("REPLY "):
            stats = json.loads(line[6:])
            break
    relay.stdin.close()
    relay.wait(timeout=30)
    log = os.path.join(work, "listener", "engine.log")
    with open(log, errors="replace") as f:
        flood_lines = sum(1 for line in f if FLOOD_LINES.search(line))
    flooded = stats.get("wsOut", {}).get("9", 0) if flood.get("ping") else stats.get("framesOut", {}).get(
        str(flood["op"]), 0)
    sent = stats_of("\n".join("talker: " + l for l in talker.stdout.splitlines()), "talker")
    heard = stats_of("\n".join(listened), "listener")
    tone = tone_facts(os.path.join(work, "heard.wav")) if os.path.exists(os.path.join(work, "heard.wav")) else {}
    result = {"attack": name, "transport": transport, "flooded": flooded,
              "floodPerSecond": round(flooded / flood_seconds),
              "rssStartMB": round(start_rss or 0, 1), "rssPeakMB": round(max(samples), 1),
              "rssEndMB": round(samples[-1], 1), "logKB": round(os.path.getsize(log) / 1024.0, 1),
              "floodLines": flood_lines,
              "txPackets": sent.get("groupStats", {}).get("txTraffic", {}).get("packets"),
              "rxPackets": heard.get("groupStats", {}).get("rxTraffic", {}).get("packets"),
              "toneHz": tone.get("hz"), "toneRms": tone.get("rms"),
              "exits": [talker.returncode, listener.returncode]}
    ok = talker.returncode == 0 and listener.returncode == 0 and abs(tone.get("hz", 0) - 1000) < 30
    result["ok"] = ok
    print(json.dumps(result), flush=True)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--attacks", default="op9,unknown,ping")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--per-second", type=int, default=200000)
    parser.add_argument("--talk-host", default=os.path.join(ROOT, "build/asan/examples/talk-host/talk-host"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    unknown = [a for a in args.attacks.split(",") if a not in ATTACKS]
    if unknown:
        parser.error("unknown attack %s (known: %s)" % (", ".join(unknown), ", ".join(ATTACKS)))
    folder = tempfile.mkdtemp(prefix="ondrix-relay-flood-")
    try:
        make_run_files(folder, "relay-flood", 3)
        results = [run_attack(name, args, folder) for name in args.attacks.split(",")]
    finally:
        if args.keep:
            print("work folder: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
