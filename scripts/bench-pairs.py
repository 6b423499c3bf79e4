#!/usr/bin/env python3
"""Runs two sides of a Google Benchmark program alternately (A B A B ...),
each side in a process of its own pinned to the same cores, and reports for
every measure the median and spread of each side and of their ratio.

  bench-pairs.py BENCH --a REGEX --b REGEX [--rounds 7] [--cpus 2,3]
                 [--min-time 0.3] [--same WORD=WORD ...]

A benchmark of side A and one of side B are the same measure when their
names agree once each --same pair's words are taken as equal (for example
--same Ondrix=Spdlog, or --same OndrixQueue=BareQueue). Measures: real time
per iteration, and every counter of the benchmark. The ratio is A / B per
round (rounds pair the neighbouring runs, which saw the same load); the
1-minute load average is printed for each round.
"""

import argparse
import json
import subprocess
import sys


def run_side(args, regex):
    command = ["taskset", "-c", args.cpus, args.bench, f"--benchmark_filter={regex}",
               f"--benchmark_min_time={args.min_time}", "--benchmark_format=json"]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    measures = {}
    for b in json.loads(out)["benchmarks"]:
        name = b["name"]
        for a_word, b_word in args.same:
            name = name.replace(b_word, a_word)
        values = {"time_" + b.get("time_unit", "ns"): b["real_time"]}
        for key, value in b.items():
            if key in ("real_time", "cpu_time", "iterations", "repetitions", "repetition_index", "threads",
                       "family_index", "per_family_instance_index"):
                continue
            if isinstance(value, (int, float)):
                values[key] = value
        measures[name] = values
    return measures


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def spread(values):
    return f"{median(values):.4g} [{min(values):.4g}-{max(values):.4g}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench")
    parser.add_argument("--a", required=True)
    parser.add_argument("--b", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpus", default="2,3")
    parser.add_argument("--min-time", default="0.3")
    parser.add_argument("--same", action="append", default=[], help="WORD_A=WORD_B")
    args = parser.parse_args()
    args.same = [tuple(pair.split("=", 1)) for pair in args.same]

    rounds = []
    for r in range(args.rounds):
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        a = run_side(args, args.a)
        b = run_side(args, args.b)
        rounds.append((a, b))
        print(f"round {r + 1}/{args.rounds}: load {load}", file=sys.stderr, flush=True)

    names = [n for n in rounds[0][0] if all(n in a and n in b for a, b in rounds)]
    print(f"{'measure':<52} {'A median [min-max]':>28} {'B median [min-max]':>28} {'A/B per round':>26}")
    for name in names:
        for key in rounds[0][0][name]:
            if key not in rounds[0][1][name]:
                continue
            a_values = [a[name][key] for a, _ in rounds]
            b_values = [b[name][key] for _, b in rounds]
            ratios = [x / y for x, y in zip(a_values, b_values) if y]
            if not ratios or all(v == 0 for v in a_values + b_values):
                continue
            print(f"{name + ' ' + key:<52} {spread(a_values):>28} {spread(b_values):>28} {spread(ratios):>26}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
