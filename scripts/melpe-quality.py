#!/usr/bin/python3
"""Quality harness of the MELPe 2400 bit/s codebooks built into the codec.

    scripts/melpe-quality.py [--role heldout|all] [--out FILE] [--before FILE]

Runs the encoder (melpe-train evaluate, built in Release into $BUILD, default
build/melpe) over the speakers of data/melpe/corpus.manifest, installing the
corpus packages it needs at their pinned versions and decoding the files the
manifest decodes, and reports per speaker:

- the LSF spectral distortion between the LPC spectra of the unquantised and
  the quantised LSFs, over 0-3 kHz and 0-4 kHz: the mean over active frames,
  and the shares of frames between 2 and 4 dB and above 4 dB;
- the Fourier-magnitude distortion of the active voiced frames: the mean
  squared error of the weighted magnitudes and the signal-to-error ratio.

The spectra come straight from the LSFs, |A|^2 = (|P|^2 + |Q|^2) / 4 with P
and Q the products of their second-order factors, in double precision with
numpy: no code is shared with the codec. The report (Markdown, by default
data/melpe/quality-2400.md) ends with the held-out figures over 0-3 kHz
against the targets: mean distortion at most 1.05 dB, under 3 % of frames
between 2 and 4 dB and under 0.2 % above 4 dB; pooled over all frames, by
gender, and with each speaker weighted alike (so that no long recording
stands for the rest). With --before (by default
data/melpe/quality-2400-previous.md when it is there: the previous codebooks
judged on this corpus) the per-speaker figures of that report are set beside
the new ones.

Debian's python3 with python3-numpy (installed when missing).

    scripts/melpe-quality.py --decoded [--rate 2400|1200|600] [--build DIR | --codec PATH] [--speaker ID ...]
                             [--jobs N] [--out FILE]

judges the decoded speech instead: MELPe at the rate (through
tools/melpe-codec, built in Release into DIR, default build/release) on the
held-out speakers, by mel-cepstral distortion, gross pitch error, voicing
error and word accuracy (scripts/melpe_decoded.py says how): at 2400 bit/s
(the default) beside codec2 2400, Speex at its lowest rate and GSM full rate;
at 1200 bit/s beside MELPe 2400 and codec2 1200; at 600 bit/s beside MELPe
1200 and codec2 700C. It writes by default data/melpe/quality-decoded-R.md
for the rate R. --speaker limits it to some held-out
speakers (and their prompts), for a quick look; --codec names a melpe-codec
already built, and then nothing is built or installed. It also needs sptk,
sox, codec2, speex, pocketsphinx and pocketsphinx-en-us
(scripts/install-deps.sh --quality installs them).
"""

import argparse
import csv
import os
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
MANIFEST = os.path.join(ROOT, "data", "melpe", "corpus.manifest")
BINS = 512  # over 0-4 kHz, bin centres at (k + 0.5) 4000 / 512 Hz
PREVIOUS = os.path.join(ROOT, "data", "melpe", "quality-2400-previous.md")
TARGET_MEAN, TARGET_MID, TARGET_HIGH = 1.05, 3.0, 0.2  # dB, % of frames at 2-4 dB, % above 4 dB


def run(command, **kwargs):
    subprocess.run(command, check=True, cwd=ROOT, **kwargs)


def ensure_packages(roles):
    """The packages of the speakers of `roles`, at the manifest's versions."""
    versions, needed = {}, set()
    with open(MANIFEST) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "package":
                versions[words[1]] = words[2]
            elif words and words[0] == "speaker" and words[3] in roles:
                needed.add(words[4])
    wanted = []
    for package in sorted(needed):
        have = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True).stdout
        if have != versions[package]:
            wanted.append(f"{package}={versions[package]}")
    if wanted:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run(sudo + ["apt-get", "update", "-qq"], env=env)
        run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + wanted, env=env,
            stdout=subprocess.DEVNULL)


def import_numpy():
    try:
        import numpy
    except ImportError:
        run(["scripts/install-deps.sh", "python3-numpy"])
        import numpy
    return numpy


def decoded(np, args, default_out):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import melpe_decoded
    if args.codec:
        codec = os.path.abspath(args.codec)
    else:
        run(["scripts/install-deps.sh", "--quality"])
        ensure_packages({"heldout"})
        with open(MANIFEST) as f:
            if any(line.startswith("decoded ") for line in f):
                run([sys.executable, "scripts/melpe-corpus.py", "decode"], stdout=subprocess.DEVNULL)
        run(["cmake", "-S", ".", "-B", args.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DONDRIX_BUILD_TESTS=OFF"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", args.build, "--target", "melpe-codec"], stdout=subprocess.DEVNULL)
        codec = os.path.join(ROOT, args.build, "tools", "melpe-codec", "melpe-codec")
    out = args.out if args.out != default_out else os.path.join(ROOT, "data", "melpe",
                                                                f"quality-decoded-{args.rate}.md")
    melpe_decoded.run(np, MANIFEST, codec, out, set(args.speaker or []), args.jobs, args.rate)


def power_spectra(np, lsf_q15, cos_w, half_cos2, half_sin2):
    """|A(e^jw)|^2 at the bins for each row of LSFs (Q15, 1.0 = 4000 Hz)."""
    c = np.cos(np.pi * lsf_q15.astype(np.float64) / 32768.0)  # frames x 10
    d = 4.0 * (cos_w[None, None, :] - c[:, :, None]) ** 2       # frames x 10 x bins
    p = 4.0 * half_cos2[None, :] * np.prod(d[:, 0::2, :], axis=1)
    q = 4.0 * half_sin2[None, :] * np.prod(d[:, 1::2, :], axis=1)
    return np.maximum((p + q) / 4.0, 1e-30)


def spectral_distortion(np, lsf, lsf_q):
    w = np.pi * (np.arange(BINS) + 0.5) / BINS
    cos_w, half_cos2, half_sin2 = np.cos(w), np.cos(w / 2) ** 2, np.sin(w / 2) ** 2
    low = (np.arange(BINS) + 0.5) * 4000.0 / BINS < 3000.0
    sd3, sd4 = [], []
    for start in range(0, len(lsf), 2048):
        a = power_spectra(np, lsf[start:start + 2048], cos_w, half_cos2, half_sin2)
        b = power_spectra(np, lsf_q[start:start + 2048], cos_w, half_cos2, half_sin2)
        diff2 = (10.0 * np.log10(b / a)) ** 2
        sd3.append(np.sqrt(diff2[:, low].mean(axis=1)))
        sd4.append(np.sqrt(diff2.mean(axis=1)))
    return np.concatenate(sd3), np.concatenate(sd4)


def sd_summary(sd):
    n = len(sd)
    if n == 0:
        return "-", "-", "-"
    mid = ((sd >= 2.0) & (sd <= 4.0)).sum() * 100.0 / n
    high = (sd > 4.0).sum() * 100.0 / n
    return f"{sd.mean():.3f}", f"{mid:.2f}", f"{high:.2f}"


def previous_rows(path):
    """speaker -> (frames, SD 0-3 kHz, 2-4 dB %, >4 dB %) from an earlier report."""
    rows = {}
    if not path or not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 12 and cells[2].isdigit():
                rows[cells[0]] = (cells[2], cells[3], cells[4], cells[5])
    return rows


def target_row(np, name, sds):
    """One line of the targets table for the frames of `sds` (a list of
    per-speaker arrays), pooled and with the speakers weighted alike."""
    sd = np.concatenate(sds)
    pooled = (sd.mean(), ((sd >= 2.0) & (sd <= 4.0)).mean() * 100.0, (sd > 4.0).mean() * 100.0)
    alike = tuple(np.mean([f(s) for s in sds]) for f in (
        lambda s: s.mean(), lambda s: ((s >= 2.0) & (s <= 4.0)).mean() * 100.0, lambda s: (s > 4.0).mean() * 100.0))
    lines = []
    for how, (mean, mid, high) in (("pooled", pooled), ("speakers alike", alike)):
        met = "yes" if mean <= TARGET_MEAN and mid < TARGET_MID and high < TARGET_HIGH else "no"
        lines.append(f"| {name} | {how} | {len(sds)} | {len(sd)} | {mean:.3f} | {mid:.2f} | {high:.2f} | {met} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--decoded", action="store_true", help="judge the decoded speech of the held-out speakers")
    parser.add_argument("--build", default="build/release", help="with --decoded: the Release build folder")
    parser.add_argument("--codec", help="with --decoded: this melpe-codec, as built; nothing is built or installed")
    parser.add_argument("--speaker", action="append", help="with --decoded: only this held-out speaker")
    parser.add_argument("--jobs", type=int, default=3, help="with --decoded: programs run at once")
    parser.add_argument("--rate", type=int, choices=[2400, 1200, 600], default=2400,
                        help="with --decoded: the MELPe rate judged")
    parser.add_argument("--role", choices=["heldout", "all"], default="all")
    parser.add_argument("--out", default=os.path.join(ROOT, "data", "melpe", "quality-2400.md"))
    parser.add_argument("--before", default=PREVIOUS)
    args = parser.parse_args()
    if args.rate != 2400 and not args.decoded:
        parser.error("--rate is for --decoded; the codebook report covers 2400 bit/s")
    np = import_numpy()
    if args.decoded:
        decoded(np, args, parser.get_default("out"))
        return
    roles = {"heldout"} if args.role == "heldout" else {"heldout", "train"}
    ensure_packages(roles)
    run([sys.executable, "scripts/melpe-corpus.py", "decode"], stdout=subprocess.DEVNULL)
    before = previous_rows(args.before) if os.path.abspath(args.before) != os.path.abspath(args.out) else {}

    build = os.environ.get("BUILD", "build/melpe")
    run(["scripts/install-deps.sh"])
    run(["cmake", "-S", ".", "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DONDRIX_BUILD_TESTS=OFF"],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build, "--target", "melpe-train"], stdout=subprocess.DEVNULL)

    with tempfile.TemporaryDirectory() as folder:
        run([os.path.join(build, "tools", "melpe-train", "melpe-train"), "evaluate", "--manifest", MANIFEST,
             "--out", folder, "--role", args.role])
        with open(os.path.join(folder, "speakers.csv")) as f:
            speakers = list(csv.DictReader(f))
        rows, pooled = [], {}
        for s in speakers:
            data = np.loadtxt(os.path.join(folder, s["speaker"] + ".csv"), delimiter=",", skiprows=1,
                              dtype=np.int64, ndmin=2)
            active = data[:, 1] == 1
            voiced = active & (data[:, 2] == 1)
            lsf, lsf_q = data[active, 4:14], data[active, 14:24]
            sd3, sd4 = spectral_distortion(np, lsf, lsf_q)
            target, chosen = data[voiced, 24:34] / 8192.0, data[voiced, 34:44] / 8192.0
            error = ((target - chosen) ** 2).sum(axis=1)
            fs_mse = f"{error.mean():.4f}" if len(error) else "-"
            fs_snr = f"{10 * np.log10((target ** 2).sum() / max(error.sum(), 1e-30)):.2f}" if len(error) else "-"
            rows.append((s["role"], s["speaker"], s["gender"], int(active.sum())) + sd_summary(sd3) +
                        sd_summary(sd4) + (int(voiced.sum()), fs_mse, fs_snr))
            if s["role"] == "heldout":
                pooled.setdefault(s["gender"], []).append(sd3)
                pooled.setdefault("all", []).append(sd3)

    out = ["# MELPe 2400 bit/s codebooks: quality", "",
           "Written by scripts/melpe-quality.py for the codebooks in src/codecs/melpe/tables_2400.cpp. "
           "Spectral distortion (dB) between the LPC spectra of the unquantised and the quantised LSFs of the "
           "active frames; Fourier-magnitude distortion of the active voiced frames (weighted magnitudes, squared "
           "error summed over the ten harmonics, and the signal-to-error ratio in dB).", ""]
    for role, title in (("heldout", "Held-out speakers"), ("train", "Training speakers (for comparison)")):
        chosen = [r for r in rows if r[0] == role]
        if not chosen:
            continue
        out += [f"## {title}", "",
                "| speaker | gender | frames | SD 0-3 kHz | 2-4 dB % | >4 dB % | SD 0-4 kHz | 2-4 dB % | >4 dB % | "
                "voiced frames | Fourier MSE | Fourier SNR dB |",
                "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        out += ["| " + " | ".join(str(v) for v in r[1:]) + " |" for r in chosen]
        out.append("")
    if before:
        out += ["## Against the previous codebooks (0-3 kHz)", "",
                f"Before: {os.path.relpath(args.before, ROOT)}, the previous codebooks judged on this corpus.", "",
                "| role | speaker | gender | frames | SD before | SD after | 2-4 dB % before | after | "
                ">4 dB % before | after |", "|---|---|---|---|---|---|---|---|---|---|"]
        for r in rows:
            b = before.get(r[1], ("-", "-", "-", "-"))
            out.append(f"| {r[0]} | {r[1]} | {r[2]} | {r[3]} | {b[1]} | {r[4]} | {b[2]} | {r[5]} | {b[3]} | {r[6]} |")
        out.append("")
    out += ["## Targets (held-out speakers, 0-3 kHz)", "",
            f"Mean SD at most {TARGET_MEAN} dB, under {TARGET_MID} % of frames at 2-4 dB, under {TARGET_HIGH} % "
            "above 4 dB.", "",
            "| speakers | weighting | count | frames | mean SD | 2-4 dB % | >4 dB % | met |",
            "|---|---|---|---|---|---|---|---|"]
    for name in ("all", "female", "male"):
        if name in pooled:
            out += target_row(np, name, pooled[name])
    text = "\n".join(out) + "\n"
    with open(args.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
