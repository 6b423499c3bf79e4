#!/usr/bin/python3
"""What a listener hears while its host adds timeline notes.

Two talk-host processes (examples/talk-host) meet on unicast UDP on
127.0.0.1, each with the engine's watchdog as the policy has it by default
(on). The talker sends a 1 kHz tone (8 s, --tone-seconds, made with sox);
the listener records what it hears and times its engine's answer to a call
every 20 ms (--probe-ms). In each case but the baseline the listener's group
keeps a timeline (its received spurt is stored too), and --notes-after-ms
(1000) after it first hears the talker the listener adds its notes at once
(talk-host --notes):

  baseline    no notes, no timeline (talk-host as it runs by default)
  timeline    no notes, the timeline on
  16mb        one note of 16 MB
  20-fsync20  20 notes of 100 bytes, every fsync and fdatasync of the
              listener 20 ms slower (bench/SlowFsync.c preloaded)
  20-fsync100 the same with 100 ms

Reported per run (one JSON line) and per case (a table of the runs' worst
and median): the silent 20 ms blocks between the first and the last loud
one of the heard tone, the longest run of them, the engine probe's slowest
answer, and the notes stored and failed, with the time from the add to the
last note's end. The listener's engine keeps its timeline database in
memory (the default policy), so only the notes' files sync.

  scripts/measure-notes-speech.py [--runs 3] [--cases NAME,...]
      [--talk-host build/release/examples/talk-host/talk-host]
      [--slow-fsync build/release/bench/libslow_fsync.so] [--keep FOLDER]

Build first: cmake --build build/release --target talk-host slow_fsync.
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("relay_flood", os.path.join(ROOT, "scripts", "relay-flood.py"))
flood = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(flood)

# name: (talk-host options of the listener, fsync wait of its disk in ms)
CASES = {
    "baseline": ([], 0),
    "timeline": (["--timeline", "1"], 0),
    "16mb": (["--notes", "1", "--note-bytes", "16000000"], 0),
    "20-fsync20": (["--notes", "20", "--note-bytes", "100"], 20),
    "20-fsync100": (["--notes", "20", "--note-bytes", "100"], 100),
}
BLOCK_MS = 20
NOTES_LINE = re.compile(r"listener: notes: (\d+) stored, (\d+) failed of (\d+)")
NOTE_END = re.compile(r"listener: note \d+ (?:stored|FAILED.*), (-?\d+) ms after the notes were added")


def make_identity(folder):
    pem, key = os.path.join(folder, "identity.pem"), os.path.join(folder, "identity.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", pem, "-subj", "/CN=ondrix-notes-speech/O=Ondrix", "-days", "2"],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    return pem, key


def longest_run(levels):
    """The longest run of silent blocks in `levels` (tone_levels)."""
    longest = run = 0
    for level in levels:
        run = run + 1 if level <= flood.SILENT_LEVEL else 0
        longest = max(longest, run)
    return longest


def run_case(name, run, args, folder, identity, tone):
    options, fsync_ms = CASES[name]
    work = os.path.join(folder, "%s-%d" % (name, run))
    os.makedirs(work)
    listen_port, talk_port = flood.free_ports(2)
    common = ["--cert", identity[0], "--key", identity[1], "--watchdog", "1", "--probe-ms", str(args.probe_ms)]
    ready = os.path.join(work, "listener.ready")
    heard_wav = os.path.join(work, "heard.wav")
    listener_command = [args.talk_host, "listen", "--data", os.path.join(work, "listener"), "--rx-port",
                        str(listen_port), "--tx-port", str(talk_port), "--record", heard_wav, "--ready", ready,
                        "--seconds", str(int(args.tone_seconds + 60))] + common + options
    if "--notes" in options:
        listener_command += ["--notes-after-ms", str(args.notes_after_ms)]
    # The slow disk is the listener's alone.
    slow = ["env", "LD_PRELOAD=" + args.slow_fsync, "ONDRIX_SLOW_FSYNC_MS=%d" % fsync_ms] if fsync_ms else []
    listener = flood.Host(slow + listener_command)
    talker = None
    try:
        deadline = time.monotonic() + 120
        while not os.path.exists(ready) and listener.alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        talker = flood.Host([args.talk_host, "talk", "--data", os.path.join(work, "talker"), "--rx-port",
                             str(talk_port), "--tx-port", str(listen_port), "--alias", "talker", "--file", tone]
                            + common)
        talker_exit, listener_exit = talker.finish(), listener.finish()
    finally:
        for host in (talker, listener):
            if host is not None:
                host.kill()
    for role, host in (("listener", listener), ("talker", talker)):
        with open(os.path.join(work, role + ".out"), "w") as f:
            f.write("\n".join(host.lines) + "\n")
    recording = heard_wav if os.path.exists(heard_wav) else flood.partial_recording(heard_wav)
    levels = flood.tone_levels(recording)
    probe_ms, probe_ended = flood.probe_of(listener.lines, "listener")
    stored = failed = None
    ends = []
    for line in listener.lines:
        match = NOTES_LINE.match(line)
        if match:
            stored, failed = int(match.group(1)), int(match.group(2))
        match = NOTE_END.match(line)
        if match:
            ends.append(int(match.group(1)))
    return {"case": name, "run": run, "fsyncMs": fsync_ms,
            "listenerExit": flood.exit_text(listener_exit), "talkerExit": flood.exit_text(talker_exit),
            "toneMs": None if levels is None else len(levels) * BLOCK_MS,
            "toneHz": flood.tone_facts(recording).get("hz") if recording else None,
            "silentBlocks": flood.silent_blocks(recording),
            "longestSilenceMs": None if levels is None else longest_run(levels) * BLOCK_MS,
            "probeMs": probe_ms, "probeEnded": probe_ended,
            "notesStored": stored, "notesFailed": failed, "lastNoteEndMs": max(ends) if ends else None}


def worst_and_median(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return "%g / %g" % (max(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--talk-host", default=os.path.join(ROOT, "build/release/examples/talk-host/talk-host"))
    parser.add_argument("--slow-fsync", default=os.path.join(ROOT, "build/release/bench/libslow_fsync.so"))
    parser.add_argument("--tone-seconds", type=float, default=8)
    parser.add_argument("--notes-after-ms", type=int, default=1000)
    parser.add_argument("--probe-ms", type=int, default=20)
    parser.add_argument("--keep", help="keep every run's files in this folder")
    args = parser.parse_args()
    cases = args.cases.split(",")
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        parser.error("unknown cases: %s (known: %s)" % (", ".join(unknown), ", ".join(CASES)))
    for path in [args.talk_host] + ([args.slow_fsync] if any(CASES[c][1] for c in cases) else []):
        if not os.path.exists(path):
            parser.error("%s is missing: build talk-host and slow_fsync first" % path)
    args.slow_fsync = os.path.abspath(args.slow_fsync)

    folder = args.keep or tempfile.mkdtemp(prefix="ondrix-notes-speech-")
    os.makedirs(folder, exist_ok=True)
    identity = make_identity(folder)
    tone = os.path.join(folder, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "2", "-b", "16", tone, "synth", str(args.tone_seconds), "sine",
                    "1000", "vol", "0.25"], check=True)
    results = []
    for run in range(1, args.runs + 1):
        for name in cases:
            result = run_case(name, run, args, folder, identity, tone)
            print(json.dumps(result), flush=True)
            results.append(result)

    print("\n| case | silent blocks | longest silence ms | slowest probe ms | notes stored/failed | last note end ms |"
          " exits |")
    print("|---|---|---|---|---|---|---|")
    for name in cases:
        mine = [r for r in results if r["case"] == name]
        notes = sorted({"%s/%s" % (r["notesStored"], r["notesFailed"]) for r in mine if r["notesStored"] is not None})
        exits = sorted({"%s/%s" % (r["listenerExit"], r["talkerExit"]) for r in mine})
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            name, worst_and_median(r["silentBlocks"] for r in mine),
            worst_and_median(r["longestSilenceMs"] for r in mine), worst_and_median(r["probeMs"] for r in mine),
            ", ".join(notes) or "-", worst_and_median(r["lastNoteEndMs"] for r in mine), ", ".join(exits)))
    print("(worst / median of %d runs%s)" % (args.runs, "; files in " + folder if args.keep else ""))
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if all(r["listenerExit"] == "0" and r["talkerExit"] == "0" for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
