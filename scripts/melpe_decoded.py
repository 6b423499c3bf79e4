"""Decoded-speech quality of MELPe at one of its rates beside other low-rate codecs.

Run through `scripts/melpe-quality.py --decoded [--rate R] [--build DIR]`,
which builds tools/melpe-codec in Release first. Every held-out recording of
data/melpe/corpus.manifest (checked against its SHA-256) is brought to
8000 Hz 16-bit mono with sox and coded by each codec of the rate:

- at 2400 bit/s: MELPe 2400; codec2 2400; Speex at its lowest rate;
  GSM full rate;
- at 1200 bit/s: MELPe 1200; MELPe 2400; codec2 1200;
- at 600 bit/s: MELPe 600; MELPe 1200; codec2 700C;

where MELPe is tools/melpe-codec (the codec's run entries, with the noise
pre-processor and the postfilter), codec2 Debian's c2enc/c2dec in that mode,
Speex Debian's speexenc --quality 0 (narrowband 2150 bit/s) and speexdec, and
GSM full rate (13 kbit/s) sox's GSM 06.10 writer and reader; the uncoded
8 kHz speech is measured alongside as the ceiling. The word-accuracy gap line
compares MELPe at the rate with the codec2 mode of that rate.

Judges, all outside the codec:

- mel-cepstral distortion: SPTK `mcep` (order 24, all-pass constant 0.31,
  25 ms Blackman frames every 10 ms) on the original and on the decoded
  speech, compared frame by frame by SPTK `cdist` (dB, c1..c24); the mean is
  over the active frames, those within 30 dB of the speaker's loud frames
  (95th percentile of the original's frame energies). Both speeches first
  pass the same steep 100 Hz high-pass (the magnitude of an order-24
  Butterworth: -3 dB at 100 Hz, -22 dB at 90 Hz, -46 dB at 80 Hz; applied
  without phase shift to the whole stream), and the frame energies are those
  of the filtered original. MELPe's input filter removes that band by design,
  and many recordings carry a DC offset, hum or rumble there (a quarter of
  the energy of some speakers). Unfiltered, the cepstra charged a codec with
  whatever it left in that band or took out of it (a stand-in "codec" that
  only cuts below 100 Hz scored 3.4 dB on the digit string, 0.3 dB
  filtered), and frames holding only a DC level or rumble counted as active
  speech. The pitch judges and the recogniser hear the speech unfiltered.
  On high-passed speech RAPT's voicing decisions on low voices waver (on
  c2-kristoff the voicing errors of MELPe, codec2 and Speex grew from 14-21
  to 34-38 %, GSM FR's from 3 to 8 %), so the pitch figures keep what losing a low voice's fundamental
  costs every codec that drops the band (the stand-in above: 2.5 % GPE and
  8 % voicing error on seven held-out speakers); the models' filter bank
  starts at 130 Hz;
- pitch: SPTK `pitch` (RAPT, 60-400 Hz, 10 ms) on both. Voicing error: the
  share of all frames whose voiced/unvoiced decision differs. Gross pitch
  error: among the frames voiced in both, the share whose F0 is more than 20 %
  off the original's;
- word accuracy, (N - substitutions - deletions - insertions) / N: Debian's
  pocketsphinx_continuous with the pocketsphinx-en-us models on the held-out
  prompts whose words are known, each decoded against a closed grammar. The
  8 kHz speech is upsampled to the models' 16 kHz with sox and its empty 4-8
  kHz band filled with faint white noise (-40 dBFS before a 4 kHz high-pass):
  a band with no energy at all throws the wideband models far more than the
  narrow band itself (isolated letters: 4 of 26 right without the fill, 18
  with it, on the uncoded speech). The uncoded row shows what the narrow band
  still costs.

The decoded speech is aligned to the original before framing. Each speaker
shows a delay: the lag (0-100 ms) maximising the correlation of the 5 ms
amplitude envelopes, refined to the sample by the waveform correlation when
that has a clear peak; a codec's delay is the median over the speakers.
A speaker's recordings are joined into one stream, as the trainer does.
"""

import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

RATE = 8000
SHIFT = 80           # 10 ms
FRAME = 200          # 25 ms
MCEP_ORDER = 24
ALPHA = 0.31         # all-pass constant for 8 kHz
ACTIVE_RANGE_DB = 30.0
GROSS_LIMIT = 0.20
MAX_LAG = 800        # 100 ms
FILL_LEVEL = 0.01    # white noise amplitude (of full scale) before the 4 kHz high-pass
HIGHPASS_HZ = 100.0  # the band the MCD judges starts here
HIGHPASS_ORDER = 24

POCKETSPHINX = "/usr/share/pocketsphinx"
MODEL = os.path.join(POCKETSPHINX, "model", "en-us", "en-us")
DICTIONARY = os.path.join(POCKETSPHINX, "model", "en-us", "cmudict-en-us.dict")
TESTDATA = os.path.join(POCKETSPHINX, "test", "data")

DIGITS_GRAMMAR = """#JSGF V1.0;
grammar digits;
public <digits> = ( zero | oh | one | two | three | four | five | six | seven | eight | nine )+ ;
"""

# Held-out prompts whose words are known, with the closed grammar each is
# recognised against: the card-game utterances with their own transcription
# and grammar, the digit string named by its file (a digit loop), and the
# robot command of the command grammar's fixed sentence. Where the manifest
# holds them out, the English letters of KLettres (each file says the letter
# it is named after) are recognised against the 26 letters, and the
# KTuberling objects named by one dictionary word against those words.
def word_prompts(files):
    prompts = []
    cards = os.path.join(TESTDATA, "cards")
    with open(os.path.join(cards, "cards.transcription")) as f:
        for line in f:
            m = re.match(r"\s*<s>(.*)</s>\s*\((\w+)\)", line)
            if m:
                prompts.append(("ps-cards", os.path.join(cards, m.group(2) + ".wav"), m.group(1).split(),
                                ("file", os.path.join(cards, "cards.gram"))))
    prompts.append(("ps-tidigits", os.path.join(TESTDATA, "tidigits", "dhd.2934z.raw"),
                    "two nine three four zero".split(), ("text", DIGITS_GRAMMAR)))
    prompts.append(("ps-commands", os.path.join(TESTDATA, "goforward.raw"), "go forward ten meters".split(),
                    ("file", os.path.join(TESTDATA, "goforward.gram"))))

    def named(speaker, pattern, vocabulary=None):
        chosen = []
        for _, _, path in files.get(speaker, []):
            m = re.fullmatch(pattern, os.path.basename(path))
            if m and (vocabulary is None or m.group(1).lower() in vocabulary):
                chosen.append((path, m.group(1).lower()))
        if chosen:
            words = sorted({w for _, w in chosen})
            grammar = f"#JSGF V1.0;\ngrammar {speaker.replace('-', '_')};\npublic <word> = {' | '.join(words)} ;\n"
            prompts.extend((speaker, path, [w], ("text", grammar)) for path, w in chosen)

    named("kl-en", r"([A-Z])\..*")
    if "kt-en" in files:
        with open(DICTIONARY) as f:
            dictionary = {line.split(" ", 1)[0] for line in f}
        named("kt-en", r"([a-z]+)\..*", dictionary)
    return prompts


def tag(name):
    """A codec's name as a file-name part."""
    return re.sub(r"\W+", "-", name)


def sh(command, **kwargs):
    return subprocess.run(command, check=True, shell=isinstance(command, str), **kwargs)


def sptk(name):
    return "sptk " + name


# The codec2 mode each MELPe rate is compared with, and its bit rate.
CODEC2_MODES = {2400: ("2400", "2400"), 1200: ("1200", "1200"), 600: ("700C", "700")}


def melpe_name(rate):
    return f"MELPe {rate}"


def codec2_name(rate):
    return f"codec2 {CODEC2_MODES[rate][0]}"


def codes_rate(melpe_codec, rate):
    """Whether the melpe-codec build codes `rate` (one frame of silence through it)."""
    with tempfile.TemporaryDirectory() as folder:
        src, dst = os.path.join(folder, "silence.raw"), os.path.join(folder, "decoded.raw")
        with open(src, "wb") as f:
            f.write(bytes(2 * 720))
        return subprocess.run([melpe_codec, "--rate", str(rate), src, dst], capture_output=True).returncode == 0


def codec_commands(melpe_codec, rate=2400):
    """name, bit rate, and a function coding raw `src` into raw `dst` (work files beside dst)."""
    def melpe_at(bits):
        def melpe(src, dst):
            sh([melpe_codec, "--rate", str(bits), src, dst])
        return melpe

    def codec2(src, dst):
        mode = CODEC2_MODES[rate][0]
        sh(["c2enc", mode, src, dst + ".c2"])
        sh(["c2dec", mode, dst + ".c2", dst], stderr=subprocess.DEVNULL)

    def speex(src, dst):
        sh(["speexenc", "-n", "--quality", "0", "--rate", "8000", "--le", "--16bit", src, dst + ".spx"],
           stderr=subprocess.DEVNULL)
        sh(["speexdec", dst + ".spx", dst + ".pcm"], stderr=subprocess.DEVNULL)
        os.replace(dst + ".pcm", dst)

    def gsm(src, dst):
        raw = ["-t", "raw", "-r", "8000", "-e", "signed-integer", "-b", "16", "-c", "1"]
        sh(["sox", "-V1"] + raw + [src, dst + ".gsm"])
        sh(["sox", "-V1", dst + ".gsm"] + raw + [dst])

    def original(src, dst):
        shutil.copyfile(src, dst)

    uncoded = ("uncoded 8 kHz", "128000", original)
    melpe = (melpe_name(rate), str(rate), melpe_at(rate))
    codec2_row = (codec2_name(rate), CODEC2_MODES[rate][1], codec2)
    if rate == 2400:
        return [uncoded, melpe, codec2_row, ("Speex q0", "2150", speex), ("GSM FR", "13200", gsm)]
    higher = 2 * rate
    return [uncoded, melpe, (melpe_name(higher), str(higher), melpe_at(higher)), codec2_row]


def to_8k(np, kind, path, dst):
    """Writes the recording as 8000 Hz 16-bit mono raw; returns the samples."""
    out = ["-D", "-t", "raw", "-r", "8000", "-e", "signed-integer", "-b", "16", "-c", "1", dst]
    if kind == "raw8k":
        shutil.copyfile(path, dst)
    elif kind == "raw16k":
        sh(["sox", "-V1", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16", "-c", "1", path] + out)
    else:
        sh(["sox", "-V1", path] + out)
    return np.fromfile(dst, dtype="<i2")


def heldout_files(manifest, only):
    """Held-out speaker -> gender, and speaker -> [(kind, sha256, path)]; relative paths are the manifest's."""
    folder = os.path.dirname(os.path.abspath(manifest))
    speakers, files = {}, {}
    with open(manifest) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "speaker" and words[3] == "heldout":
                speakers[words[1]] = words[2]
            elif words and words[0] == "file" and words[1] in speakers:
                path = os.path.normpath(os.path.join(folder, " ".join(words[4:])))
                files.setdefault(words[1], []).append((words[2], words[3], path))
    if only:
        unknown = set(only) - set(speakers)
        if unknown:
            sys.exit(f"melpe-quality: not held-out speakers: {', '.join(sorted(unknown))}")
        speakers = {s: g for s, g in speakers.items() if s in only}
        files = {s: f for s, f in files.items() if s in speakers}
    return speakers, files


def check_file(sha256, path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    if h.hexdigest() != sha256:
        sys.exit(f"melpe-quality: {path} differs from the manifest (SHA-256 {h.hexdigest()})")


def envelope(np, x, width):
    a = np.abs(x.astype(np.float64))
    c = np.cumsum(np.concatenate(([0.0], a)))
    return (c[width:] - c[:-width]) / width


def correlate(np, a, b, max_lag):
    """c[k] = sum a[n] b[n + k] for k in 0..max_lag."""
    n = len(a) + len(b)
    size = 1 << (n - 1).bit_length()
    spec = np.conj(np.fft.rfft(a, size)) * np.fft.rfft(b, size)
    return np.fft.irfft(spec, size)[:max_lag + 1]


def delay(np, ref, dec):
    """The lag of dec behind ref, in samples."""
    ea, eb = envelope(np, ref, 40), envelope(np, dec, 40)
    coarse = int(np.argmax(correlate(np, ea - ea.mean(), eb - eb.mean(), MAX_LAG)))
    a, b = ref.astype(np.float64), dec.astype(np.float64)
    wave = correlate(np, a, b, MAX_LAG)
    low, high = max(0, coarse - 40), min(MAX_LAG, coarse + 40)
    fine = low + int(np.argmax(wave[low:high + 1]))
    norm = np.sqrt((a * a).sum() * (b * b).sum())
    return fine if norm > 0 and wave[fine] / norm > 0.3 else coarse


def shifted(np, dec, lag, length):
    """dec advanced by lag samples, cut or padded with silence to length."""
    out = np.zeros(length, dtype=np.int16)
    part = dec[lag:lag + length]
    out[:len(part)] = part
    return out


def highpassed(np, x):
    """x without its band below HIGHPASS_HZ, rounded to 16 bits: the Butterworth
    magnitude applied to the stream's spectrum, so nothing shifts in time (the
    padding keeps the two ends from ringing into each other)."""
    size = 1 << (len(x) + RATE - 1).bit_length()
    f = np.fft.rfftfreq(size, 1.0 / RATE)
    gain = np.zeros(len(f))
    gain[1:] = 1.0 / np.sqrt(1.0 + (HIGHPASS_HZ / f[1:]) ** (2 * HIGHPASS_ORDER))
    y = np.fft.irfft(np.fft.rfft(x.astype(np.float64), size) * gain, size)[:len(x)]
    return np.clip(np.round(y), -32768, 32767).astype(np.int16)


def write_judged(np, x, path):
    """Writes x to path and, for the cepstra, x high-passed to path.hp; returns the latter."""
    x.tofile(path)
    filtered = highpassed(np, x)
    filtered.tofile(path + ".hp")
    return filtered


def analyse(path):
    """SPTK mel-cepstra of path.hp and F0 of path (see write_judged), written beside path."""
    sh(f"{sptk('x2x')} +sf {path}.hp | {sptk('frame')} -l {FRAME} -p {SHIFT} | {sptk('window')} -l {FRAME} -L 256 | "
       f"{sptk('mcep')} -l 256 -m {MCEP_ORDER} -a {ALPHA} -e 1e-6 > {path}.mcep")
    sh(f"{sptk('x2x')} +sf {path} | {sptk('pitch')} -a 0 -s 8 -p {SHIFT} -L 60 -H 400 -o 1 > {path}.f0")


def frame_energy_db(np, x):
    """Energy of the frames SPTK `frame` cuts (the first centred on sample 0)."""
    padded = np.concatenate((np.zeros(FRAME // 2), x.astype(np.float64), np.zeros(FRAME)))
    count = (len(x) + SHIFT - 1) // SHIFT
    c = np.cumsum(np.concatenate(([0.0], padded ** 2)))
    starts = np.arange(count) * SHIFT
    return 10 * np.log10((c[starts + FRAME] - c[starts]) / FRAME + 1e-3)


def code_speaker(np, folder, speaker, samples, codec):
    """The speaker's stream through the codec, and the delay it shows."""
    name, _, code = codec
    dec_path = os.path.join(folder, f"{speaker}.{tag(name)}.decoded.raw")
    code(os.path.join(folder, f"{speaker}.raw"), dec_path)
    dec = np.fromfile(dec_path, dtype="<i2")
    return dec, delay(np, samples, dec)


def measure_speaker(np, folder, speaker, filtered, name, dec, lag):
    """The judges on the decoded speech; `filtered` is the high-passed original."""
    ref_path = os.path.join(folder, f"{speaker}.raw")
    out_path = os.path.join(folder, f"{speaker}.{tag(name)}.raw")
    write_judged(np, shifted(np, dec, lag, len(filtered)), out_path)
    analyse(out_path)
    cd = subprocess.run(f"{sptk('cdist')} -m {MCEP_ORDER} -f {ref_path}.mcep {out_path}.mcep", shell=True,
                        check=True, capture_output=True).stdout
    cd = np.frombuffer(cd, dtype="<f4").astype(np.float64)
    energy = frame_energy_db(np, filtered)
    n = min(len(cd), len(energy))
    active = energy[:n] > np.percentile(energy, 95) - ACTIVE_RANGE_DB
    f0r = np.fromfile(ref_path + ".f0", dtype="<f4")
    f0d = np.fromfile(out_path + ".f0", dtype="<f4")
    m = min(len(f0r), len(f0d))
    f0r, f0d = f0r[:m].astype(np.float64), f0d[:m].astype(np.float64)
    vr, vd = f0r > 0, f0d > 0
    both = vr & vd
    gross = int((np.abs(f0d[both] - f0r[both]) > GROSS_LIMIT * f0r[both]).sum())
    return {"mcd": cd[:n][active], "frames": m, "voicing_errors": int((vr != vd).sum()), "both_voiced": int(both.sum()),
            "gross": gross}


def wideband(raw, wav):
    """The 8 kHz speech at the models' 16 kHz, its empty upper band filled with faint noise."""
    upsampled = wav + ".up.wav"
    sh(["sox", "-V1", "-t", "raw", "-r", "8000", "-e", "signed-integer", "-b", "16", "-c", "1", raw,
        "-D", "-r", "16000", upsampled])
    seconds = subprocess.run(["soxi", "-D", upsampled], check=True, capture_output=True, text=True).stdout.strip()
    noise = wav + ".noise.wav"
    sh(["sox", "-R", "-V1", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", noise, "synth", seconds, "whitenoise",
        "vol", str(FILL_LEVEL), "highpass", "4000", "highpass", "4000"])
    sh(["sox", "-R", "-V1", "-D", "-m", upsampled, noise, wav])


def recognise(wav, grammar):
    result = subprocess.run(["pocketsphinx_continuous", "-infile", wav, "-hmm", MODEL, "-dict", DICTIONARY,
                             "-jsgf", grammar, "-logfn", "/dev/null"], check=True, capture_output=True, text=True)
    return result.stdout.split()


def word_errors(ref, hyp):
    """Substitutions + deletions + insertions of the best alignment."""
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
    return d[len(hyp)]


def word_accuracy(np, folder, codec, prompts, kinds, only):
    """Words, word errors and (file, said, recognised) of the prompts through the codec."""
    name, _, code = codec
    words = errors = 0
    results = []
    for k, (speaker, path, ref, grammar) in enumerate(prompts):
        if only and speaker not in only:
            continue
        base = os.path.join(folder, f"prompt{k}")
        if not os.path.exists(base + ".raw"):
            to_8k(np, kinds[path], path, base + ".raw")
        coded, wav = f"{base}.{tag(name)}.raw", f"{base}.{tag(name)}.wav"
        code(base + ".raw", coded)
        wideband(coded, wav)
        if grammar[0] == "text":
            gram = os.path.join(folder, f"prompt{k}.gram")
            with open(gram, "w") as f:
                f.write(grammar[1])
        else:
            gram = grammar[1]
        hyp = recognise(wav, gram)
        words += len(ref)
        errors += word_errors(ref, hyp)
        results.append((os.path.basename(path), " ".join(ref), " ".join(hyp)))
    return words, errors, results


def run(np, manifest, melpe_codec, out, only=None, jobs=3, rate=2400):
    for bits in [rate] if rate == 2400 else [rate, 2 * rate]:
        if not codes_rate(melpe_codec, bits):
            sys.exit(f"melpe-quality: {melpe_codec} does not code MELPe at {bits} bit/s")
    codecs = codec_commands(melpe_codec, rate)
    speakers, files = heldout_files(manifest, only)
    prompts = word_prompts(files)
    pinned = {path: sha256 for speaker in files for _, sha256, path in files[speaker]}
    kinds = {path: kind for speaker in files for kind, _, path in files[speaker]}
    # Only held-out recordings are recognised; a prompt the manifest does not hold out is left out.
    prompts = [p for p in prompts if p[1] in pinned]
    for _, path, _, _ in prompts:
        check_file(pinned[path], path)
    with tempfile.TemporaryDirectory() as folder:
        streams, filtered = {}, {}
        for speaker in speakers:
            parts = []
            for k, (kind, sha256, path) in enumerate(files[speaker]):
                check_file(sha256, path)
                parts.append(to_8k(np, kind, path, os.path.join(folder, f"part-{speaker}-{k}.raw")))
                os.remove(os.path.join(folder, f"part-{speaker}-{k}.raw"))
            streams[speaker] = np.concatenate(parts).astype(np.int16)
            filtered[speaker] = write_judged(np, streams[speaker], os.path.join(folder, f"{speaker}.raw"))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            # The originals are analysed first: every codec's distances are taken against them.
            list(pool.map(lambda s: analyse(os.path.join(folder, f"{s}.raw")), streams))
            recognised = {}
            for c in codecs:
                prompt_folder = os.path.join(folder, "words-" + tag(c[0]))
                os.makedirs(prompt_folder)
                recognised[c[0]] = pool.submit(word_accuracy, np, prompt_folder, c, prompts, kinds, only)
            coding = {(s, c[0]): pool.submit(code_speaker, np, folder, s, streams[s], c)
                      for s in streams for c in codecs}
            coded = {k: v.result() for k, v in coding.items()}
            # A codec's delay is one figure: the median of what the speakers show.
            delays = {c[0]: int(np.median([coded[(s, c[0])][1] for s in streams])) for c in codecs}
            pending = {(s, name): pool.submit(measure_speaker, np, folder, s, filtered[s], name,
                                              coded[(s, name)][0], delays[name])
                       for (s, name) in coded}
            measures = {k: v.result() for k, v in pending.items()}
            for k in measures:
                measures[k]["lag"] = coded[k][1]
            accuracy = {k: v.result() for k, v in recognised.items()}
    text = report(np, codecs, streams, measures, delays, accuracy, only, rate)
    with open(out, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return accuracy


def package_versions():
    names = ["codec2", "speex", "sox", "sptk", "pocketsphinx", "pocketsphinx-en-us"]
    result = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n"] + names, capture_output=True, text=True)
    return ", ".join(line for line in result.stdout.splitlines() if line.strip()) or "unknown"


def percent(a, b):
    return 100.0 * a / b if b else float("nan")


def figures(np, chosen):
    """MCD dB, GPE %, voicing error % of a list of speaker measures, pooled over their frames."""
    mcd = np.concatenate([m["mcd"] for m in chosen])
    return (mcd.mean() if len(mcd) else float("nan"),
            percent(sum(m["gross"] for m in chosen), sum(m["both_voiced"] for m in chosen)),
            percent(sum(m["voicing_errors"] for m in chosen), sum(m["frames"] for m in chosen)))


def report(np, codecs, streams, measures, delays, accuracy, only, rate=2400):
    seconds = sum(len(s) for s in streams.values()) / RATE
    lines = [f"# MELPe {rate} bit/s: decoded-speech quality", "",
             "Written by `scripts/melpe-quality.py --decoded"
             + (f" --rate {rate}" if rate != 2400 else "") + "` for the codec as built (codebooks in "
             f"src/codecs/melpe/tables_{rate}.cpp): the held-out speakers of data/melpe/corpus.manifest"
             + (f" (only {', '.join(sorted(only))})" if only else "") +
             f", {len(streams)} speakers, {seconds:.0f} s at 8000 Hz, coded by each codec; the uncoded 8 kHz speech "
             "is the ceiling. scripts/melpe_decoded.py describes the judges. "
             f"Debian packages: {package_versions()}.", "",
             "- MCD: mel-cepstral distortion, SPTK `mcep` (order 24, alpha 0.31, 25 ms frames every 10 ms) and "
             "`cdist` (c1..c24, dB) over the active frames (within 30 dB of the speaker's loud frames). The original "
             f"and every codec's decoded speech first pass the same {HIGHPASS_HZ:.0f} Hz high-pass (the magnitude of "
             f"an order-{HIGHPASS_ORDER} Butterworth, without phase shift), and the active frames are found in the "
             "filtered original: MELPe's input filter removes that band by design, and no codec is marked down for "
             "dropping a recording's DC offset, hum or rumble there. Pitch and words are judged on the unfiltered "
             "speech.",
             "- GPE: gross pitch error, the frames voiced in both whose F0 is more than 20 % off the original's; "
             "voicing error: the frames whose voicing differs (SPTK `pitch`, RAPT, 60-400 Hz, 10 ms).",
             "- Word accuracy, (N - S - D - I) / N: pocketsphinx with the en-us models on the held-out prompts whose "
             "words are known, each against a closed grammar: the five card-game utterances of pocketsphinx-testdata "
             "against their own grammar (ranks, suits, \"of\"), the digit string dhd.2934z against a loop of the "
             "digits, and goforward.raw against the robot-command grammar (and, where the manifest holds them out, "
             "the English KLettres letters against the 26 letters and the one-word KTuberling objects against those "
             "words). The speech is upsampled to the models' 16 kHz with its empty upper band filled with faint "
             "noise; the uncoded row shows what the narrow band still costs.", "",
             "The MCD, GPE and voicing columns are means over the speakers (each held-out speaker weighs the same, "
             "whatever its length); the per-speaker table below ends with the figures pooled over all frames.", "",
             "| codec | bit/s | delay ms | MCD dB | GPE % | voicing error % | word accuracy % | words |",
             "|---|---|---|---|---|---|---|---|"]
    for name, bits, _ in codecs:
        per = np.array([figures(np, [measures[(s, name)]]) for s in streams])
        mean = np.nanmean(per, axis=0) if len(per) else [float("nan")] * 3
        words, errors, _ = accuracy[name]
        lines.append(f"| {name} | {bits} | {1000.0 * delays[name] / RATE:.1f} | {mean[0]:.2f} | {mean[1]:.1f} | "
                     f"{mean[2]:.1f} | "
                     f"{percent(words - errors, words):.1f} | {words} |")
    melpe, codec2 = accuracy[melpe_name(rate)], accuracy[codec2_name(rate)]
    if melpe[0]:
        gap = percent(melpe[0] - melpe[1], melpe[0]) - percent(codec2[0] - codec2[1], codec2[0])
        lines += ["", f"Word accuracy of {melpe_name(rate)} minus {codec2_name(rate)}: {gap:+.1f} points "
                  f"(at least -10 required): {'met' if gap >= -10.0 else 'NOT met'}."]
    lines += ["", "## Per speaker: MCD dB / GPE % / voicing error % (delay found in the speaker's speech, samples)", "",
              "| speaker | seconds | active frames | " + " | ".join(n for n, _, _ in codecs) + " |",
              "|---|---|---|" + "---|" * len(codecs)]

    def cell(figs, lag=None):
        text = " / ".join("-" if f != f else f"{f:.{2 if k == 0 else 1}f}" for k, f in enumerate(figs))
        return text if lag is None else f"{text} ({lag})"

    for s in streams:
        cells = [cell(figures(np, [measures[(s, n)]]), measures[(s, n)]["lag"]) for n, _, _ in codecs]
        lines.append(f"| {s} | {len(streams[s]) / RATE:.1f} | {len(measures[(s, codecs[0][0])]['mcd'])} | "
                     + " | ".join(cells) + " |")
    active = sum(len(measures[(s, codecs[0][0])]["mcd"]) for s in streams)
    lines.append(f"| all frames pooled | {seconds:.1f} | {active} | "
                 + " | ".join(cell(figures(np, [measures[(s, n)] for s in streams])) for n, _, _ in codecs) + " |")
    lines += ["", "## Recognised words", "", "| codec | file | said | recognised |", "|---|---|---|---|"]
    for name, _, _ in codecs:
        for file, ref, hyp in accuracy[name][2]:
            lines.append(f"| {name} | {file} | {ref} | {hyp} |")
    return "\n".join(lines) + "\n"
