#!/usr/bin/env python3
"""Writes the manifests that pin the speech of the MELPe codebooks.

    scripts/melpe-corpus.py corpus > data/melpe/corpus.manifest
    scripts/melpe-corpus.py subset            # data/melpe/subset/ and its manifest

`corpus` lists, from the installed Debian packages, every file each speaker
contributes (sorted, with its SHA-256), the speakers' genders and roles
(train or held out) and what each package holds that is left out, with the
reason. `subset` copies the few files of the short training that every test
run repeats into data/melpe/subset/ and writes subset.manifest beside them.
Both refuse to run when a package is missing or at another version than the
one pinned below. Run them only to change the corpus; the trainer checks the
files against the committed manifests.
"""

import hashlib
import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ASTERISK = "/usr/share/asterisk/sounds"
FESTVOX = "/usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav"
SPHINX = "/usr/share/pocketsphinx/test/data"
CODEC2 = "/usr/share/codec2"

# name, version, licence of its speech
PACKAGES = [
    ("asterisk-core-sounds-en-wav", "1.6.1-1", "CC-BY-SA-3.0"),
    ("asterisk-core-sounds-es-wav", "1.6.1-1", "CC-BY-SA-3.0"),
    ("asterisk-core-sounds-it-wav", "1.6.1-1", "CC-BY-3.0"),
    ("asterisk-core-sounds-ru-wav", "1.6.1-1", "CC-BY-3.0"),
    ("asterisk-prompt-it-menardi-wav", "1:1.4.22+mm20110907-3.1", "CC-BY-SA-3.0"),
    ("festvox-ru", "0.5+dfsg-6", "BSD-like"),
    ("asterisk-core-sounds-fr-wav", "1.6.1-1", "CC-BY-SA-3.0"),
    ("pocketsphinx-testdata", "0.8+5prealpha+1-15", "BSD-2-Clause"),
    ("codec2-examples", "1.0.5-1", "LGPL-2.1"),
]

# Prompt files that are not speech, by name in every prompt voice.
PROMPT_NOT_SPEECH = {
    "beep.wav": "a beep",
    "beeperr.wav": "an error beep",
    "ascending-2tone.wav": "two tones",
    "descending-2tone.wav": "two tones",
    "tt-monkeys.wav": "monkey noises",
}

CODEC2_HELD_OUT = [
    # speaker, gender, file (8 kHz raw)
    ("c2-forig", "female", "raw/forig.raw"),
    ("c2-hts2", "female", "raw/hts2.raw"),
    ("c2-morig", "male", "raw/morig.raw"),
    ("c2-hts1", "male", "raw/hts1.raw"),
    ("c2-mmt1", "male", "raw/mmt1.raw"),
    ("c2-cross", "male", "raw/cross.raw"),
    ("c2-big-dog", "male", "raw/big_dog.raw"),
    ("c2-kristoff", "male", "raw/kristoff.raw"),
]
CODEC2_LEFT_OUT = {
    "raw/f2400.raw": "another coder's output (forig coded at 2400 bit/s)",
    "raw/m2400.raw": "another coder's output (morig coded at 2400 bit/s)",
    "wav/f2400.wav": "another coder's output (forig coded at 2400 bit/s)",
    "wav/m2400.wav": "another coder's output (morig coded at 2400 bit/s)",
    "raw/700d_end_over.raw": "modem signal",
    "raw/testframes_700d.raw": "modem signal",
    "raw/test_datac1_006.raw": "modem signal",
    "raw/sine1k_2Hz_spread.raw": "a tone",
    "raw/sine1k_2ms_delay_2Hz_spread.raw": "a tone",
    "raw/hts.raw": "hts1 and hts2 joined (used as those)",
    "raw/hts1a.raw": "an excerpt of hts1",
    "raw/hts2a.raw": "an excerpt of hts2",
    "raw/cq_ref.raw": "HF radio recording",
    "raw/g3plx.raw": "HF radio recording",
    "raw/ve9qrp.raw": "HF radio recording",
    "raw/ve9qrp_10s.raw": "HF radio recording",
    "raw/vk5qi.raw": "HF radio recording",
    "wav/vk5qi.wav": "HF radio recording",
    "wav/ve9qrp.wav": "HF radio recording",
    "wav/vk2tpm_004.wav": "HF radio recording",
    "wav/david4.wav": "radio recording with a high noise floor",
    "raw/speech_orig_16k.wav": "two speakers in one file",
    "wav/wia_16kHz.wav": "one second of an unknown speaker",
    "wav/all.wav": "the other recordings joined",
}
for _, _, name in CODEC2_HELD_OUT:
    wav = "wav/" + os.path.basename(name)[:-4] + ".wav"
    if os.path.basename(wav) in ("forig.wav", "morig.wav", "hts1a.wav", "hts2a.wav", "mmt1.wav", "cross.wav",
                                 "big_dog.wav"):
        CODEC2_LEFT_OUT[wav] = "the same samples as " + name
CODEC2_LEFT_OUT["wav/hts1a.wav"] = "an excerpt of hts1"
CODEC2_LEFT_OUT["wav/hts2a.wav"] = "an excerpt of hts2"


def fail(message):
    sys.exit("melpe-corpus: " + message)


def installed_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def check_packages(names):
    for name, version, _ in PACKAGES:
        if name not in names:
            continue
        found = installed_version(name)
        if found != version:
            fail(f"{name} is {'not installed' if found is None else 'at version ' + found}; the corpus pins {version}")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def package_files(package):
    result = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True)
    return sorted(p for p in result.stdout.split("\n") if os.path.isfile(p) and "/usr/share/doc/" not in p)


class Manifest:
    def __init__(self):
        self.lines = []

    def package(self, name):
        for n, v, licence in PACKAGES:
            if n == name:
                self.lines.append(f"package {n} {v} {licence}")

    def speaker(self, speaker, gender, role, package, files):
        self.lines.append(f"speaker {speaker} {gender} {role} {package}")
        for fmt, path, shown in files:
            self.lines.append(f"file {speaker} {fmt} {sha256(path)} {shown}")

    def exclude(self, package, path, reason):
        self.lines.append(f"exclude {package} {path} {reason}")

    def text(self, header):
        return "".join("# " + h + "\n" if h else "#\n" for h in header) + "\n".join(self.lines) + "\n"


def prompt_voice(m, package, folder, speaker, gender, role):
    m.package(package)
    files, left = [], []
    for path in package_files(package):
        if not path.endswith(".wav"):
            continue
        relative = os.path.relpath(path, folder)
        if relative.startswith("silence/"):
            left.append((path, "silence"))
        elif relative in PROMPT_NOT_SPEECH:
            left.append((path, PROMPT_NOT_SPEECH[relative]))
        else:
            files.append(("wav", path, path))
    m.speaker(speaker, gender, role, package, files)
    for path, reason in left:
        m.exclude(package, path, reason)


def corpus():
    check_packages({p[0] for p in PACKAGES})
    m = Manifest()
    prompt_voice(m, "asterisk-core-sounds-en-wav", f"{ASTERISK}/en_US_f_Allison", "en-allison", "female", "train")
    prompt_voice(m, "asterisk-core-sounds-es-wav", f"{ASTERISK}/es_MX_f_Allison", "es-allison", "female", "train")
    prompt_voice(m, "asterisk-core-sounds-it-wav", f"{ASTERISK}/it_IT_m_Carlo", "it-carlo", "male", "train")
    prompt_voice(m, "asterisk-core-sounds-ru-wav", f"{ASTERISK}/ru_RU_f_IvrvoiceRU", "ru-maxim", "female", "train")
    prompt_voice(m, "asterisk-prompt-it-menardi-wav", f"{ASTERISK}/it_IT_f_Menardi", "it-menardi", "female", "train")
    m.package("festvox-ru")
    m.speaker("ru-nsh", "male", "train", "festvox-ru",
              [("wav", p, p) for p in package_files("festvox-ru") if p.startswith(FESTVOX + "/") and p.endswith(".wav")])
    for p in package_files("festvox-ru"):
        if not p.startswith(FESTVOX + "/"):
            m.exclude("festvox-ru", p, "not in the wav folder")

    prompt_voice(m, "asterisk-core-sounds-fr-wav", f"{ASTERISK}/fr_CA_f_June", "fr-june", "female", "heldout")

    m.package("pocketsphinx-testdata")
    used = set()
    for speaker, names in [("ps-librivox", [f"librivox/sense_and_sensibility_01_austen_64kb-{n}.wav" for n in
                                            ("0870", "0880", "0890", "0920", "0930")]),
                           ("ps-cards", [f"cards/00{n}.wav" for n in range(1, 6)]),
                           ("ps-commands", ["goforward.raw", "numbers.raw", "something.raw"]),
                           ("ps-tidigits", ["tidigits/dhd.2934z.raw"])]:
        files = []
        for name in names:
            path = f"{SPHINX}/{name}"
            used.add(path)
            files.append(("wav" if name.endswith(".wav") else "raw16k", path, path))
        m.speaker(speaker, "male", "heldout", "pocketsphinx-testdata", files)
    for p in package_files("pocketsphinx-testdata"):
        if p not in used:
            m.exclude("pocketsphinx-testdata", p, "not speech audio")

    m.package("codec2-examples")
    used = set()
    for speaker, gender, name in CODEC2_HELD_OUT:
        path = f"{CODEC2}/{name}"
        used.add(path)
        m.speaker(speaker, gender, "heldout", "codec2-examples", [("raw8k", path, path)])
    for p in package_files("codec2-examples"):
        relative = os.path.relpath(p, CODEC2)
        if p not in used:
            m.exclude("codec2-examples", p, CODEC2_LEFT_OUT.get(relative, "not speech audio"))

    sys.stdout.write(m.text([
        "The speech the MELPe 2400 bit/s codebooks are trained on (role train) and judged",
        "on (role heldout), pinned file by file. Written by scripts/melpe-corpus.py from",
        "the Debian packages named below; melpe-train refuses any file whose SHA-256",
        "differs. A speaker's files are joined, in the order listed, into one stream.",
        "Genders of the held-out speakers are by their median pitch (the codec2 and",
        "pocketsphinx speakers) or the voice's name.",
        "",
        "package <name> <version> <licence>",
        "speaker <id> <female|male> <train|heldout> <package>",
        "file <speaker> <wav|raw8k|raw16k> <sha256> <path>",
        "exclude <package> <path> <reason>",
    ]))


SUBSET_PROMPTS = ["agent-loggedoff", "agent-newlocation", "agent-pass", "all-circuits-busy-now",
                  "at-tone-time-exactly", "call-fwd-no-ans", "call-fwd-on-busy", "call-fwd-unconditional"]
SUBSET_FESTVOX = ["ru_0274", "ru_0683"]


def subset():
    check_packages({"asterisk-core-sounds-ru-wav", "festvox-ru"})
    folder = os.path.join(ROOT, "data", "melpe", "subset")
    os.makedirs(folder, exist_ok=True)
    m = Manifest()
    for package, source, names, speaker, gender in [
            ("asterisk-core-sounds-ru-wav", f"{ASTERISK}/ru_RU_f_IvrvoiceRU", SUBSET_PROMPTS, "ru-maxim", "female"),
            ("festvox-ru", FESTVOX, SUBSET_FESTVOX, "ru-nsh", "male")]:
        m.package(package)
        files = []
        for name in names:
            target = f"{speaker}-{name}.wav"
            shutil.copyfile(f"{source}/{name}.wav", os.path.join(folder, target))
            files.append(("wav", os.path.join(folder, target), target))
        m.speaker(speaker, gender, "train", package, files)
    with open(os.path.join(folder, "subset.manifest"), "w") as out:
        out.write(m.text([
            "A small fixed subset of the training speech (the files beside this manifest,",
            "copied unchanged from the packages named below): every test run trains on it",
            "with the short schedule and compares the result with golden.sha256. Written",
            "by scripts/melpe-corpus.py subset. Licences and authors: ../ATTRIBUTION.",
        ]))


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("corpus", "subset"):
        fail("usage: melpe-corpus.py corpus|subset")
    corpus() if sys.argv[1] == "corpus" else subset()
