#!/usr/bin/env python3
"""Writes provisional MELPe 600 bit/s codebooks to src/codecs/melpe/tables_600.cpp.

They let the 600 bit/s coder run before melpe-train has trained its own
codebooks, and are built deterministically from the trained 2400 bit/s LSF
stages (tables_2400.cpp) and regular gain grids; the given means and first
rows come from fixed_tables_600.cpp. Run from the top of the tree:

    scripts/melpe-provisional-600.py [OUTPUT]
"""
import re
import sys

MELPE = "src/codecs/melpe/"
MEAN_2400 = [2858, 4291, 6569, 9792, 12935, 15703, 19199, 21921, 25572, 27909]


def numbers(text, name):
    match = re.search(re.escape(name) + r"\[[^=]*=\s*\{(.*?)\};", text, re.S)
    body = re.sub(r"//[^\n]*", "", match.group(1)).replace("{", " ").replace("}", " ")
    return [int(x) for x in body.replace("\n", " ").split(",") if x.strip()]


def clamp(v):
    return max(-32768, min(32767, int(v)))


stages_2400 = numbers(open(MELPE + "tables_2400.cpp").read(), "kLsfStages2400")
fixed = open(MELPE + "fixed_tables_600.cpp").read()
class0_mean = numbers(fixed, "kLsfClass0Mean600")
class0_first = numbers(fixed, "kLsfClass0FirstRow600")
gain_first = numbers(fixed, "kGainFirstRows600")
gain_first = [gain_first[8 * k:8 * k + 8] for k in range(5)]


def book_2400(stage):
    start, size = [(0, 128), (1280, 64), (1920, 64), (2560, 64)][stage]
    return [stages_2400[start + 10 * j:start + 10 * j + 10] for j in range(size)]


def first_stage(count, mean):
    """Both frames of a half alike: 2400 stage-1 vectors, moved to this mean."""
    src = book_2400(0)
    step = 128 // count
    out = []
    for j in range(count):
        v = [clamp(x + 4 * (m - mm)) for x, m, mm in zip(src[j * step], MEAN_2400, mean[:10])]
        w = [clamp(x + 4 * (m - mm)) for x, m, mm in zip(src[j * step], MEAN_2400, mean[10:])]
        out.append(v + w)
    return out


def later_stage(count, stage, scale):
    """Corrections in Q19: the first half of the vectors move both frames
    alike, the second half move them apart."""
    src = book_2400(stage)
    out = []
    for j in range(count):
        v = [clamp(scale * x) for x in src[j % len(src)]]
        out.append(v + v if j < count // 2 else v + [clamp(-x) for x in v])
    return out


def lsf_set(sizes, mean, first_row=None):
    stage_sources = [None, (2, 4), (3, 4), (3, 2)]
    vectors = first_stage(sizes[0], mean)
    if first_row is not None:
        vectors[0] = first_row
    for s in range(1, len(sizes)):
        stage, scale = stage_sources[s]
        vectors += later_stage(sizes[s], stage, scale)
    return vectors


def gain_stage_a(count, shapes, first_row):
    """Levels from 10 to 77 dB, each with a few contours over the four frames."""
    out = []
    levels = count // len(shapes)
    for j in range(count):
        level = 2560 + (j // len(shapes)) * (19712 - 2560) // (levels - 1)
        shape = shapes[j % len(shapes)]
        out.append([clamp(level + s) for s in shape])
    out[0] = first_row
    return out


def gain_stage_b(count, first_row):
    """Small corrections: a tilt and a bump over the eight half frames."""
    out = []
    for j in range(count):
        tilt = (j % 4 - 1.5) * 256
        bump = (j // 4 % 4 - 1.5) * 256
        sign = -1 if (j // 16) % 2 else 1
        out.append([clamp(round(sign * tilt * (k - 3.5) / 3.5 + bump * (1 if 2 <= k <= 5 else -1)))
                    for k in range(8)])
    out[0] = first_row
    return out


RAMP = [round((k - 3.5) * 1536 / 3.5) for k in range(8)]
SHAPES4 = [[0] * 8, RAMP, [-x for x in RAMP], [768 if 2 <= k <= 5 else -768 for k in range(8)]]
SHAPES8 = SHAPES4 + [[x // 2 for x in s] for s in SHAPES4[1:]] + [[1536 if k >= 4 else -1536 for k in range(8)]]


def emit(out, name, vectors, comment):
    out.append("const int16_t %s = {" % name)
    out.append("    // " + comment)
    for j, v in enumerate(vectors):
        out.append("    " + ", ".join(str(x) for x in v) + ",  // %d" % j)
    out.append("};")


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else MELPE + "tables_600.cpp"
    out = [
        "// Provisional 600 bit/s codebooks, written by scripts/melpe-provisional-600.py",
        "// from the 2400 bit/s LSF stages and regular gain grids so that the coder",
        "// runs before its own codebooks are trained; melpe-train replaces this file.",
        '#include "codecs/melpe/tables_600.h"',
        "",
    ]
    emit(out, "kLsfClass0Stages600[kLsfClass0Vectors600 * kLsfDim600]",
         lsf_set([64, 16, 16, 16], class0_mean, class0_first), "stages of 64 (Q17), 16, 16, 16 (Q19)")
    full_mean = MEAN_2400 + MEAN_2400
    out.append("")
    out.append("const int16_t kLsfFullMeans600[5][kLsfDim600] = {")
    for _ in range(5):
        out.append("    {" + ", ".join(str(x) for x in full_mean) + "},")
    out.append("};")
    out.append("const int16_t kLsfReducedMeans600[5][kLsfDim600] = {")
    for _ in range(5):
        out.append("    {" + ", ".join(str(x) for x in full_mean) + "},")
    out.append("};")
    for name, sizes, rows in (("kLsfFullStages600", [128, 32, 16], "kLsfFullVectors600"),
                              ("kLsfReducedStages600", [64, 32, 16], "kLsfReducedVectors600")):
        out.append("")
        out.append("const int16_t %s[5][%s * kLsfDim600] = {" % (name, rows))
        for c in range(5):
            out.append("    {")
            out.append("        // class %d: stages of %d (Q17), %d, %d (Q19)" % ((c + 1,) + tuple(sizes)))
            for j, v in enumerate(lsf_set(sizes, full_mean)):
                out.append("        " + ", ".join(str(x) for x in v) + ",  // %d" % j)
            out.append("    },")
        out.append("};")
    out.append("")
    emit(out, "kGainA0_600[128 * kGainDim600]", gain_stage_a(128, SHAPES4, gain_first[0]), "variant 0, stage A")
    emit(out, "kGainB0_600[64 * kGainDim600]", gain_stage_b(64, gain_first[1]), "variant 0, stage B")
    emit(out, "kGainA1_600[64 * kGainDim600]", gain_stage_a(64, SHAPES4, gain_first[2]), "variant 1, stage A")
    emit(out, "kGainB1_600[32 * kGainDim600]", gain_stage_b(32, gain_first[3]), "variant 1, stage B")
    emit(out, "kGain2_600[512 * kGainDim600]", gain_stage_a(512, SHAPES8, gain_first[4]), "variant 2")
    with open(target, "w") as f:
        f.write("\n".join(out) + "\n")


main()
