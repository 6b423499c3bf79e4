#!/usr/bin/env python3
"""What a flood of one-packet talk spurts from new sources costs the host,
measured from outside the process as a host's operator would (ps, ls
/proc/PID/fd): its resident memory, its open descriptors and what they name,
and the spurts it stored.

  scripts/measure-flood-cost.py [--seconds S] [--rate R] [--rounds N]
                                [--database memory|file] [--data-path-chars L]

memory (the default policy, the timeline database in memory): the flood run's
spurt attack (scripts/flood.sh --attacks spurts, or --attacks
spurts,steadyspurts) against the Release soak-host, which adds a note to g0's
timeline every 200 ms meanwhile; the flood run's own figures of each attack
are given beside the ones measured here.
file: bench/stop_measure flood S R, whose database is a file. Either keeps
the engine's watchdog on. Every --interval seconds the host process's VmRSS
and descriptors are read (each descriptor's target, so that a folder held by
more than one shows), and every second the WAVE files in g0's timeline
folder, one per spurt stored, are counted.

One JSON line per round: "rssStartMB" (before the flood), "rssPeakMB" (in it),
"kbPerSpurt" (KiB of resident memory per spurt stored, from --after seconds
into the flood to its end: RSS growth over the spurts stored meanwhile; the
flood is the seconds in which g0's folder took a tenth of --rate or more),
"stored" (spurts stored by the flood's end), "fdsStart", "fdsPeak",
"fdsPeakByMinute" (the peak of each minute of the flood: a count that grows
with the flood's length shows there), "eventFilesAtPeak" (descriptors of
event files at the peak), "mostOnOneFolder" (the most descriptors naming one
folder at one sample, with the folder and when), "baseMB" (the peak less what
the spurts stored by then hold at "kbPerSpurt": what a host sizes beside its
rows), "keptUp" (memory: whether every spurt sent was stored; when the machine
falls behind, spurts give way and the audio of the saves waiting counts in
"kbPerSpurt" as well, so size from rounds that kept up).

A row's texts cost memory as well: each spurt's row names its file, under the
data folder, so a longer data folder costs more a spurt. The flood's data
folder is made in the system's temporary folder (TMPDIR); --data-path-chars L
makes it one of L characters (a folder of padding is made for it and removed
after), so that a host measures with a data folder as long as its own. Each
line gives what it was measured under: "dataPathChars", "database", the
processors the run may use and their model ("cpus", "cpuModel"), the
transparent huge pages setting ("thp"), the kernel ("kernel"), the load
average at the start and the end ("load1", "load1End") and the program
measured ("program").
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def children(pid):
    """The pids whose parent is `pid`."""
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    out.append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def find_host(launcher, name, deadline):
    """The process named `name` among `launcher` and its descendants."""
    while time.monotonic() < deadline and launcher.poll() is None:
        pending = [launcher.pid]
        while pending:
            pid = pending.pop()
            if comm(pid) == name:
                return pid
            pending += children(pid)
        time.sleep(0.05)
    return None


def machine():
    """The processors this run may use, their model and the transparent huge
    pages setting: the conditions a figure is measured under."""
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    thp = ""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            thp = re.search(r"\[(\w+)\]", f.read()).group(1)
    except (OSError, AttributeError):
        pass
    return {"cpus": len(os.sched_getaffinity(0)), "cpuModel": model, "thp": thp, "kernel": os.uname().release}


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


# What each program adds to the temporary folder to make its data folder:
# soakrun.py's tempfile.mkdtemp(prefix="ondrix-flood-") and stop_measure's
# "ondrix-stop-measure-XXXXXX".
DATA_FOLDER_NAME = {"memory": len("/ondrix-flood-") + 8, "file": len("/ondrix-stop-measure-") + 6}


def padded_temporary_folder(database, chars):
    """A new folder in the system's temporary folder whose path, with the
    data folder's name that the program adds, makes `chars` characters."""
    base = tempfile.mkdtemp(prefix="ondrix-path-")
    want = chars - DATA_FOLDER_NAME[database]
    if want < len(base):
        shutil.rmtree(base)
        raise SystemExit("--data-path-chars %d: at least %d here" % (chars, len(base) + DATA_FOLDER_NAME[database]))
    path = base
    while want - len(path) > 201:
        path = os.path.join(path, "p" * 100)
    if want - len(path) == 1:
        shutil.rmtree(base)
        raise SystemExit("--data-path-chars %d: one more or one fewer, please" % chars)
    if want > len(path):
        path = os.path.join(path, "p" * (want - len(path) - 1))
    os.makedirs(path)
    return base, path


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def descriptors(pid):
    """The targets of the process's descriptors."""
    folder = "/proc/%d/fd" % pid
    targets = []
    for fd in os.listdir(folder):
        try:
            targets.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return targets


class Watch:
    """Samples one process until it ends."""

    def __init__(self, pid, interval):
        self.pid = pid
        self.interval = interval
        self.rss = []  # (t, KiB)
        self.fds = []  # (t, count)
        self.files = []  # (t, WAVE files in g0's folder)
        self.fd_peak = (0, 0.0, [], [])
        self.most_on_folder = (0, "", 0.0)
        self.root = None
        self.data_folder = None
        self.done = threading.Event()

    def sample_descriptors(self, t):
        targets = descriptors(self.pid)
        self.fds.append((t, len(targets)))
        counts = {}
        for target in targets:
            if target.startswith("/") and os.path.isdir(target):
                counts[target] = counts.get(target, 0) + 1
                if self.root is None and os.path.basename(target) == "timelines":
                    self.root = target
                    self.data_folder = os.path.dirname(target)
        if len(targets) > self.fd_peak[0]:
            self.fd_peak = (len(targets), t, targets, sorted(counts))
        for folder, count in counts.items():
            if count > self.most_on_folder[0]:
                self.most_on_folder = (count, folder, t)

    def run(self, start):
        next_files = start
        while not self.done.is_set():
            t = time.monotonic() - start
            try:
                rss = rss_kb(self.pid)
                if rss is None:
                    break
                self.rss.append((t, rss))
                self.sample_descriptors(t)
            except OSError:
                break
            if time.monotonic() >= next_files and self.root is not None:
                next_files += 1.0
                try:
                    wav = sum(1 for n in os.listdir(os.path.join(self.root, "g0")) if n.endswith(".wav"))
                    self.files.append((time.monotonic() - start, wav))
                except OSError:
                    pass
            time.sleep(self.interval)


def at(series, t):
    """The value of `series` (pairs of time and value) last sampled at or
    before `t`."""
    before = [v for (s, v) in series if s <= t]
    return before[-1] if before else series[0][1]


def figures(watch, rate, after):
    """The round's figures from what `watch` sampled."""
    files = watch.files
    # The flood: from the second before the first in which files grew by a
    # tenth of the rate or more, to the last such second.
    busy = [i for i in range(1, len(files)) if files[i][1] - files[i - 1][1] >= rate / 10]
    if not busy:
        return {"error": "no flood seen in g0's folder"}
    begin, end = files[busy[0] - 1][0], files[busy[-1]][0]
    from_t = begin + after
    stored_from, stored_end = at(files, from_t), at(files, end)
    rss_from, rss_end = at(watch.rss, from_t), at(watch.rss, end)
    flood_fds = [(t, n) for (t, n) in watch.fds if begin <= t <= end + 2]
    by_minute = {}
    for t, n in flood_fds:
        minute = int((t - begin) // 60)
        by_minute[minute] = max(by_minute.get(minute, 0), n)
    peak, peak_t, targets, folders = watch.fd_peak
    kb_per_spurt = (rss_end - rss_from) / max(1, stored_end - stored_from)
    rss_peak, peak_at = max((v, t) for (t, v) in watch.rss if begin <= t <= end)
    return {
        "dataPathChars": len(watch.data_folder) if watch.data_folder else None,
        "floodSeconds": round(end - begin, 1),
        "rssStartMB": round(at(watch.rss, begin) / 1024.0, 1),
        "rssPeakMB": round(rss_peak / 1024.0, 1),
        "rssEndMB": round(rss_end / 1024.0, 1),
        "kbPerSpurt": round(kb_per_spurt, 3),
        "baseMB": round((rss_peak - kb_per_spurt * at(files, peak_at)) / 1024.0, 1),
        "storedFromAfter": stored_end - stored_from,
        "stored": stored_end,
        "fdsStart": at(watch.fds, begin),
        "fdsPeak": peak,
        "fdsPeakAtS": round(peak_t - begin, 1),
        "fdsPeakByMinute": [by_minute[m] for m in sorted(by_minute)],
        "eventFilesAtPeak": sum(1 for x in targets if re.search(r"/timelines/[^/]+/\.", x)),
        "foldersAtPeak": folders,
        "mostOnOneFolder": {"count": watch.most_on_folder[0], "folder": watch.most_on_folder[1],
                            "atS": round(watch.most_on_folder[2] - begin, 1)},
    }


def one_round(args):
    if args.database == "memory":
        host = os.environ.get("ONDRIX_SOAK_HOST", os.path.join(ROOT, "build/release/tests/soak/soak-host"))
        command = [os.path.join(ROOT, "scripts/flood.sh"), "--host", host, "--attacks", args.attacks,
                   "--attack-seconds", str(args.seconds), "--spurt-rate", str(args.rate), "--lead", "5",
                   "--settle", "5", "--ci"]
        name = "soak-host"
    else:
        command = [os.path.join(ROOT, os.environ.get("ONDRIX_RELEASE_BUILD", "build/release"), "bench/stop_measure"),
                   "flood", str(args.seconds), str(args.rate)]
        name = "stop_measure"
    environment = dict(os.environ)
    padding = None
    if args.data_path_chars:
        padding, environment["TMPDIR"] = padded_temporary_folder(args.database, args.data_path_chars)
    load = load1()
    launcher = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                env=environment)
    start = time.monotonic()
    pid = find_host(launcher, name, start + 60)
    if pid is None:
        launcher.kill()
        launcher.wait()
        if padding:
            shutil.rmtree(padding, ignore_errors=True)
        return {"error": "no %s process" % name}
    watch = Watch(pid, args.interval)
    sampler = threading.Thread(target=watch.run, args=(start,))
    sampler.start()
    output = launcher.stdout.read()
    launcher.wait()
    watch.done.set()
    sampler.join()
    if padding:
        shutil.rmtree(padding, ignore_errors=True)
    result = {"database": args.database, "seconds": args.seconds, "rate": args.rate, "load1": load,
              "load1End": load1(), "program": command[0] if args.database == "file" else command[2]}
    result.update(machine())
    result.update(figures(watch, args.rate, args.after))
    if args.database == "memory":
        # The flood run's own figures of each attack: its window's memory,
        # and the spurts, notes and log it counted.
        for line in output.splitlines():
            attack, _, text = line.partition(": ")
            if attack not in args.attacks.split(",") or not text.startswith("{"):
                continue
            figures_of = json.loads(text)
            mine = result.setdefault(attack, {})
            if "rssPeak" in figures_of:
                mine.update({k: figures_of.get(k) for k in ("rssStart", "rssPeak", "sqlitePeak", "heldPeak")})
            elif "stored" in figures_of:
                mine.update({k: figures_of.get(k) for k in ("sent", "stored", "fdsStart", "fdsPeak", "logKB",
                                                             "noteMaxMs", "notesFailed", "endedFailed")})
        spurts = result.get("spurts", {})
        # Whether the machine kept up: a spurt that found the backlog of saves
        # full was not stored (and reported failed), and while saves wait
        # their audio counts in "kbPerSpurt" too. The rows are counted by a
        # raw query, which a large table can take past its limit.
        if "sent" in spurts and isinstance(spurts.get("stored"), dict):
            result["keptUp"] = spurts["stored"].get("rows") == spurts["sent"]
        elif "endedFailed" in spurts:
            result["keptUp"] = spurts["endedFailed"] == 0
        result["soakrunExit"] = launcher.returncode
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rate", type=int, default=1500)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--database", choices=("memory", "file"), default="memory")
    parser.add_argument("--attacks", default="spurts",
                        help="memory: the flood run's attacks (spurts, or spurts,steadyspurts)")
    parser.add_argument("--interval", type=float, default=0.05, help="seconds between samples of RSS and descriptors")
    parser.add_argument("--after", type=float, default=10, help="seconds into the flood that memory is counted from")
    parser.add_argument("--data-path-chars", type=int, default=0,
                        help="make the data folder's path this many characters long (default: as the temporary "
                        "folder makes it)")
    args = parser.parse_args()
    for _ in range(args.rounds):
        print(json.dumps(one_round(args)), flush=True)


if __name__ == "__main__":
    main()
