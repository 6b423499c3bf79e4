#!/usr/bin/env python3
"""Writes the manifests that pin the speech of the MELPe codebooks.

    scripts/melpe-corpus.py corpus > data/melpe/corpus.manifest
    scripts/melpe-corpus.py subset            # data/melpe/subset/ and its manifest
    scripts/melpe-corpus.py decode            # the decoded files of corpus.manifest

`corpus` lists, from the installed Debian packages, every file each speaker
contributes (sorted, with its SHA-256), the speakers' genders and roles
(train or held out) and what each package holds that is left out, with the
reason. Package files that are not 8 or 16 kHz 16-bit PCM (Ogg Vorbis, GSM
06.10, 44.1 kHz WAV) are decoded by SoX into 8 kHz WAV files under
build/melpe-corpus/; the manifest pins both the package file and the decoded
one, and `decode` (run by melpe-regen.sh and melpe-quality.py) makes them
again from the installed packages. `subset` copies the few files of the short training that every test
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
LINPHONE = "/usr/share/sounds/linphone"
MANIFEST = os.path.join(ROOT, "data", "melpe", "corpus.manifest")
DECODED = os.path.join(ROOT, "build", "melpe-corpus")
# Dither off and the default random numbers: the same bytes on every run;
# the gain is lowered where resampling would clip.
SOX = ["sox", "-V1", "-D", "-R", "-G"]

# name, version, licence of its speech, SHA-256 of the .deb
PACKAGES = [
    ("asterisk-core-sounds-en-wav", "1.6.1-1", "CC-BY-SA-3.0"),
    ("asterisk-core-sounds-es-wav", "1.6.1-1", "CC-BY-SA-3.0"),
    ("asterisk-core-sounds-it-wav", "1.6.1-1", "CC-BY-3.0"),
    ("asterisk-core-sounds-ru-wav", "1.6.1-1", "CC-BY-3.0"),
    ("asterisk-prompt-it-menardi-wav", "1:1.4.22+mm20110907-3.1", "CC-BY-SA-3.0"),
    ("festvox-ru", "0.5+dfsg-6", "BSD-like"),
    ("ktuberling-data", "4:22.12.3-1", "GPL-2+"),
    ("klettres-data", "4:22.12.3-1", "GPL-2+"),
    ("asterisk-core-sounds-fr-wav", "1.6.1-1", "CC-BY-SA-3.0"),
    ("pocketsphinx-testdata", "0.8+5prealpha+1-15", "BSD-2-Clause"),
    ("codec2-examples", "1.0.5-1", "LGPL-2.1"),
    ("asterisk-prompt-fr-armelle", "20070613-2.2", "BSD-like"),
    ("asterisk-prompt-es-co", "0.20070403-2.1", "GPL-2"),
    ("linphone-common", "5.1.65-4", "GPL-3+"),
]

# The studio prompt voices: prompt-style speech, counted with synthetic voices
# (the LSF codebook only, at most 40 % of its frames).
PROMPT_VOICES = {"en-allison", "es-allison", "it-carlo", "ru-maxim", "it-menardi", "fr-june"}

# Recordings of real people in the KDE games, by language folder. A speaker
# is the folders whose median pitch agrees (the letters and syllables of
# KLettres are mostly one voice); gender by median pitch (below 165 Hz male),
# children's voices counted as female. A language is either trained on or
# held out as a whole, since its folders in both games may share a voice.
#   speaker, gender, role, folders (relative to /usr/share)
KDE_SPEAKERS = [
    ("kt-ca", "female", "train", ["ktuberling/sounds/ca"]),
    ("kt-da", "female", "train", ["ktuberling/sounds/da"]),
    ("kt-el", "male", "train", ["ktuberling/sounds/el"]),
    ("kt-fi", "female", "train", ["ktuberling/sounds/fi"]),
    ("kt-fr", "male", "train", ["ktuberling/sounds/fr"]),
    ("kt-ga", "male", "train", ["ktuberling/sounds/ga"]),
    ("kt-gl", "female", "train", ["ktuberling/sounds/gl"]),
    ("kt-lt", "male", "train", ["ktuberling/sounds/lt"]),
    ("kt-nds", "male", "train", ["ktuberling/sounds/nds"]),
    ("kt-pt", "female", "train", ["ktuberling/sounds/pt"]),
    ("kt-ro", "female", "train", ["ktuberling/sounds/ro"]),
    ("kt-sl", "male", "train", ["ktuberling/sounds/sl"]),
    ("kt-sr", "female", "train", ["ktuberling/sounds/sr"]),
    ("kt-sv", "female", "train", ["ktuberling/sounds/sv"]),
    ("kt-uk", "female", "train", ["ktuberling/sounds/uk"]),
    ("kt-wa", "male", "train", ["ktuberling/sounds/wa"]),
    ("kl-ar", "female", "train", ["klettres/ar/alpha"]),
    ("kl-cs", "female", "train", ["klettres/cs/alpha", "klettres/cs/syllab"]),
    ("kl-da", "male", "train", ["klettres/da/alpha", "klettres/da/syllab"]),
    ("kl-fr", "male", "train", ["klettres/fr/alpha", "klettres/fr/syllab"]),
    ("kl-he", "male", "train", ["klettres/he/alpha", "klettres/he/syllab"]),
    ("kl-hu", "female", "train", ["klettres/hu/alpha", "klettres/hu/syllab"]),
    ("kl-lt", "male", "train", ["klettres/lt/alpha", "klettres/lt/syllab"]),
    ("kl-ml", "male", "train", ["klettres/ml/alpha", "klettres/ml/syllab"]),
    ("kl-nb", "female", "train", ["klettres/nb/alpha"]),
    ("kl-nds", "male", "train", ["klettres/nds/alpha", "klettres/nds/syllab"]),
    ("kl-pt-br", "female", "train", ["klettres/pt_BR/alpha", "klettres/pt_BR/syllab"]),
    ("kl-tn", "female", "train", ["klettres/tn/alpha", "klettres/tn/syllab"]),
    ("kl-uk", "female", "train", ["klettres/uk/alpha", "klettres/uk/syllab"]),
    ("kt-en", "female", "heldout", ["ktuberling/sounds/en"]),
    ("kl-en", "male", "heldout", ["klettres/en/alpha", "klettres/en/syllab"]),
    ("kl-en-gb", "female", "heldout", ["klettres/en_GB/alpha", "klettres/en_GB/syllab"]),
    ("kt-de", "male", "heldout", ["ktuberling/sounds/de"]),
    ("kl-de-alpha", "female", "heldout", ["klettres/de/alpha"]),
    ("kl-de-syllab", "male", "heldout", ["klettres/de/syllab"]),
    ("kt-es", "male", "heldout", ["ktuberling/sounds/es"]),
    ("kl-es", "female", "heldout", ["klettres/es/alpha", "klettres/es/syllab"]),
    ("kt-it", "female", "heldout", ["ktuberling/sounds/it"]),
    ("kl-it", "female", "heldout", ["klettres/it/alpha", "klettres/it/syllab"]),
    ("kt-nl", "female", "heldout", ["ktuberling/sounds/nl"]),
    ("kl-nl", "female", "heldout", ["klettres/nl/alpha", "klettres/nl/syllab"]),
    ("kt-ru", "female", "heldout", ["ktuberling/sounds/ru"]),
    ("kl-ru", "female", "heldout", ["klettres/ru/alpha", "klettres/ru/syllab"]),
]
KDE_DUPLICATES = {
    "ktuberling/sounds/sr@ijekavian": "the same recordings as ktuberling/sounds/sr",
    "ktuberling/sounds/sr@ijekavianlatin": "the same recordings as ktuberling/sounds/sr",
    "ktuberling/sounds/sr@latin": "the same recordings as ktuberling/sounds/sr",
}

# Speech that passed through a GSM 06.10 coder (the prompts are shipped GSM
# coded) or over HF radio, held out: speaker, gender, package, files.
GSM_HELD_OUT = [
    ("gsm-fr-armelle", "female", "asterisk-prompt-fr-armelle", "/usr/share/asterisk/sounds/fr/"),
    ("gsm-es-co", "female", "asterisk-prompt-es-co", "/usr/share/asterisk/sounds/es/"),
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
    # single-sideband HF radio
    ("radio-vk5qi", "male", "raw/vk5qi.raw"),
    ("radio-ve9qrp", "male", "raw/ve9qrp.raw"),
    ("radio-cq-ref", "male", "raw/cq_ref.raw"),
    ("radio-g3plx", "male", "raw/g3plx.raw"),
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
    "raw/ve9qrp_10s.raw": "an excerpt of ve9qrp",
    "wav/vk5qi.wav": "the same samples as raw/vk5qi.raw",
    "wav/ve9qrp.wav": "the same samples as raw/ve9qrp.raw",
    "wav/vk2tpm_004.wav": "HF radio recording with a noise floor near the speech",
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


def deb_sha256(name, version):
    """The SHA-256 of the package's .deb as the archive lists it."""
    result = subprocess.run(["apt-cache", "show", f"{name}={version}"], capture_output=True, text=True)
    for line in result.stdout.split("\n"):
        if line.startswith("SHA256: "):
            return line.split()[1]
    fail(f"the archive does not list {name} {version} (run apt-get update)")


def needs_decoding(path):
    """Whether melpe-train cannot read the file as it is: it takes the plain
    WAV header (a 16-byte fmt chunk of 16-bit PCM at 8 or 16 kHz, the data
    chunk next, the sizes those of the file) and headerless 8 kHz samples."""
    if path.endswith(".raw"):
        return False
    with open(path, "rb") as f:
        head = f.read(44)
    size = os.path.getsize(path)
    return not (len(head) == 44 and head[0:4] == b"RIFF" and head[8:16] == b"WAVEfmt " and
                int.from_bytes(head[4:8], "little") + 8 == size and
                int.from_bytes(head[40:44], "little") <= size - 44 and
                int.from_bytes(head[16:20], "little") == 16 and int.from_bytes(head[20:22], "little") == 1 and
                int.from_bytes(head[24:28], "little") in (8000, 16000) and
                int.from_bytes(head[34:36], "little") == 16 and head[36:40] == b"data")


def decoded_path(source):
    return os.path.join(DECODED, os.path.relpath(source, "/usr/share")) + ".wav"


def decode(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    subprocess.run(SOX + [source, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", target], check=True)


def as_used(path):
    """(format, path read, path shown, source or None) for one package file,
    decoding it first when melpe-train cannot read it as it is."""
    if path.endswith(".raw"):
        return ("raw8k", path, path, None)
    if not needs_decoding(path):
        return ("wav", path, path, None)
    target = decoded_path(path)
    decode(path, target)
    return ("wav", target, os.path.relpath(target, os.path.dirname(MANIFEST)), path)


class Manifest:
    def __init__(self):
        self.lines = []

    def package(self, name):
        for n, v, licence in PACKAGES:
            if n == name:
                self.lines.append(f"package {n} {v} {licence} {deb_sha256(n, v)}")

    def speaker(self, speaker, gender, role, package, files):
        flag = " prompt" if speaker in PROMPT_VOICES else ""
        self.lines.append(f"speaker {speaker} {gender} {role} {package}{flag}")
        for entry in files:
            fmt, path, shown = entry[:3]
            if len(entry) > 3 and entry[3]:
                self.lines.append(f"decoded {shown} {sha256(entry[3])} {entry[3]}")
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

    kde_voices(m, "train")

    prompt_voice(m, "asterisk-core-sounds-fr-wav", f"{ASTERISK}/fr_CA_f_June", "fr-june", "female", "heldout")
    kde_voices(m, "heldout")
    for speaker, gender, package, folder in GSM_HELD_OUT:
        m.package(package)
        m.speaker(speaker, gender, "heldout", package,
                  [as_used(p) for p in package_files(package) if p.startswith(folder) and p.endswith(".gsm")])
    m.package("linphone-common")
    hello = f"{LINPHONE}/hello8000.wav"
    m.speaker("linphone-hello", "male", "heldout", "linphone-common", [as_used(hello)])
    for p in package_files("linphone-common"):
        if p != hello and p.startswith(LINPHONE + "/"):
            m.exclude("linphone-common", p, "the same words at 16 kHz" if p.endswith("hello16000.wav") else
                      "not speech audio")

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
        "the Debian packages named below, each pinned by version and the SHA-256 of its",
        ".deb; melpe-train refuses any file whose SHA-256 differs. A speaker's files are",
        "joined, in the order listed, into one stream. Speakers marked prompt are studio",
        "prompt voices, counted with synthetic speech: they train the LSF codebook only,",
        "at most 40 % of its frames. Genders are by median pitch (below 165 Hz male,",
        "children counted as female) or the voice's name.",
        "",
        "Package files melpe-train cannot read as they are (Ogg Vorbis, GSM 06.10, 44.1",
        "kHz) are decoded to 8 kHz 16-bit WAV by SoX 14.4.2 without dither or clipping",
        "(scripts/melpe-corpus.py decode) under build/melpe-corpus/; a decoded line",
        "pins the package file, the file line after it the decoded one. The gsm-*",
        "speakers are real voices shipped GSM 06.10 coded; the radio-* speakers were",
        "recorded off single-sideband HF radio.",
        "",
        "package <name> <version> <licence> <sha256 of the .deb>",
        "speaker <id> <female|male> <train|heldout> <package> [prompt]",
        "decoded <path> <sha256 of the package file> <package file>",
        "file <speaker> <wav|raw8k|raw16k> <sha256> <path>",
        "exclude <package> <path> <reason>",
    ]))


def kde_voices(m, role):
    """The KTuberling and KLettres speakers of `role`; with the training ones
    come the packages and what they hold that is left out."""
    if role == "train":
        m.package("ktuberling-data")
        m.package("klettres-data")
    for speaker, gender, speaker_role, folders in KDE_SPEAKERS:
        if speaker_role != role:
            continue
        package = "ktuberling-data" if folders[0].startswith("ktuberling") else "klettres-data"
        files = []
        for folder in folders:
            files += [as_used(p) for p in package_files(package) if os.path.dirname(p) == "/usr/share/" + folder]
        m.speaker(speaker, gender, role, package, files)
    if role != "train":
        return
    used = {"/usr/share/" + f for _, _, _, folders in KDE_SPEAKERS for f in folders}
    for package in ("ktuberling-data", "klettres-data"):
        for p in package_files(package):
            folder = os.path.dirname(p)
            if folder in used:
                continue
            relative = os.path.relpath(folder, "/usr/share")
            m.exclude(package, p, KDE_DUPLICATES.get(relative, "not speech audio"))


def decode_all():
    """Makes the decoded files of the corpus manifest from the installed packages."""
    wanted = {}
    with open(MANIFEST) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    for n, words in enumerate(lines):
        if words[0] == "decoded":
            following = lines[n + 1]
            wanted[words[1]] = (words[2], words[3], following[3])
    made = 0
    for shown, (source_sha, source, sha) in sorted(wanted.items()):
        target = os.path.normpath(os.path.join(os.path.dirname(MANIFEST), shown))
        if os.path.exists(target) and sha256(target) == sha:
            continue
        if not os.path.exists(source):
            fail(f"{source} is missing: install the packages of {MANIFEST}")
        if sha256(source) != source_sha:
            fail(f"{source} differs from the manifest")
        decode(source, target)
        if sha256(target) != sha:
            fail(f"decoding {source} gave other bytes than the manifest pins (another SoX or codec library?)")
        made += 1
    print(f"melpe-corpus: {len(wanted)} decoded files in place ({made} made now)")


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
    if len(sys.argv) != 2 or sys.argv[1] not in ("corpus", "subset", "decode"):
        fail("usage: melpe-corpus.py corpus|subset|decode")
    {"corpus": corpus, "subset": subset, "decode": decode_all}[sys.argv[1]]()
