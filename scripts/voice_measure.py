#!/usr/bin/env python3
"""Measures the voice path of the engine through its C interface.

  voice_measure.py delay --probe VOICE_PROBE --out FOLDER [--codecs ...] [--seconds N]
      Mouth-to-ear delay per codec: two voice-probe hosts on 127.0.0.1, the
      talker's microphone fed a tone-burst train at real-time pace, a UDP tap
      between them that timestamps every RTP packet, the listener's speaker
      pulled at real-time pace. Each burst is found by the same onset
      detector in what the talker fed, in the packets on the wire (decoded
      here, with the codec libraries themselves or, for G.711, PCM and CVSD,
      in python) and in what the listener pulled. With --relay tls|udp the
      hosts meet through the python3 test relay (tests/relay/test_relay.py)
      instead of the tap, its media on the TLS streams or on its UDP path;
      there is no wire column then.
  voice_measure.py cost --probe VOICE_PROBE --out FOLDER [--talkers 1 8 32] ...
      CPU and memory per talker of a listening host and of a GStreamer
      pipeline that receive the same G.711 streams at the same time.
  voice_measure.py tap|send ...
      The pieces on their own (see --help).

Times are CLOCK_MONOTONIC (time.monotonic_ns), the clock voice-probe logs.
"""

import argparse
import ctypes
import ctypes.util
import json
import math
import os
import signal
import socket
import struct
import subprocess
import sys
import time

# ---------------------------------------------------------------------------
# RTP
# ---------------------------------------------------------------------------


def rtp_payload(datagram):
    """(payload type, sequence, timestamp, ssrc, payload) of an RTP packet, or
    None when it is not one."""
    if len(datagram) < 12 or datagram[0] >> 6 != 2:
        return None
    padding = datagram[0] & 0x20
    extension = datagram[0] & 0x10
    csrcs = datagram[0] & 0x0F
    pt = datagram[1] & 0x7F
    seq, ts, ssrc = struct.unpack_from("!HII", datagram, 2)
    at = 12 + 4 * csrcs
    if extension:
        if len(datagram) < at + 4:
            return None
        words = struct.unpack_from("!H", datagram, at + 2)[0]
        at += 4 + 4 * words
    end = len(datagram)
    if padding and end > at:
        end -= datagram[-1]
    if at > end:
        return None
    return pt, seq, ts, ssrc, datagram[at:end]


# ---------------------------------------------------------------------------
# G.711 (both laws), written out here so no deprecated module is needed
# ---------------------------------------------------------------------------


def ulaw_to_linear(byte):
    byte = ~byte & 0xFF
    magnitude = ((((byte & 0x0F) << 3) + 0x84) << ((byte & 0x70) >> 4)) - 0x84
    return -magnitude if byte & 0x80 else magnitude


def alaw_to_linear(byte):
    byte ^= 0x55
    mantissa = (byte & 0x0F) << 4
    segment = (byte & 0x70) >> 4
    if segment == 0:
        value = mantissa + 8
    elif segment == 1:
        value = mantissa + 0x108
    else:
        value = (mantissa + 0x108) << (segment - 1)
    return value if byte & 0x80 else -value


def linear_to_ulaw(sample):
    bias, clip = 0x84, 32635
    sign = 0x80 if sample < 0 else 0
    sample = min(abs(sample), clip) + bias
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not sample & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (sample >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


ULAW = [ulaw_to_linear(b) for b in range(256)]
ALAW = [alaw_to_linear(b) for b in range(256)]

# ---------------------------------------------------------------------------
# Decoders of the engine's payloads: each turns one payload into samples of
# one channel at its `rate`, keeping its state from packet to packet.
# ---------------------------------------------------------------------------


def load(name):
    path = ctypes.util.find_library(name)
    if path is None:
        raise RuntimeError(f"library {name} not found")
    return ctypes.CDLL(path)


class PcmDecoder:
    def __init__(self, rate, channels):
        self.rate, self.channels = rate, channels

    def decode(self, payload):
        count = len(payload) // 2
        samples = struct.unpack(f"<{count}h", payload[: 2 * count])
        return list(samples[:: self.channels])


class G711Decoder:
    rate = 8000

    def __init__(self, table):
        self.table = table

    def decode(self, payload):
        return [self.table[b] for b in payload]


class CvsdState:
    """One side of the engine's CVSD link: a leaking integrator with a step
    that grows on runs of equal bits (float32 in the engine; float64 here,
    which moves no onset by a sample)."""

    def __init__(self):
        self.integrator, self.step, self.run, self.last = 0.0, 2000.0, 0, 0

    def integrate(self, bit):
        self.integrator = self.integrator * 0.98 + (self.step if bit else -self.step)
        if bit == self.last:
            self.run += 1
            if self.run >= 3:
                self.step = min(16000.0, self.step * 1.06)
        else:
            self.run, self.last = 1, bit
            self.step = max(50.0, self.step * 0.98)


class CvsdDecoder(CvsdState):
    rate = 8000

    def decode(self, payload):
        out = []
        for byte in payload:
            for shift in range(7, -1, -1):
                self.integrate((byte >> shift) & 1)
                out.append(int(max(-32768.0, min(32767.0, self.integrator))))
        return out


class FrameDecoder:
    """A codec whose payload is whole frames of `frame_bytes`, each decoding
    to `frame_samples` at 8 kHz through `decode_frame`."""

    rate = 8000

    def __init__(self, frame_bytes, frame_samples, decode_frame):
        self.frame_bytes, self.frame_samples, self.decode_frame = frame_bytes, frame_samples, decode_frame
        self.out = (ctypes.c_short * frame_samples)()

    def decode(self, payload):
        samples = []
        for at in range(0, len(payload) - self.frame_bytes + 1, self.frame_bytes):
            frame = ctypes.create_string_buffer(bytes(payload[at : at + self.frame_bytes]), self.frame_bytes)
            self.decode_frame(frame, self.out)
            samples.extend(self.out)
        return samples


def gsm_decoder():
    lib = load("gsm")
    lib.gsm_create.restype = ctypes.c_void_p
    lib.gsm_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_short)]
    state = lib.gsm_create()
    return FrameDecoder(33, 160, lambda frame, out: lib.gsm_decode(state, frame, out))


def g729_decoder():
    lib = load("bcg729")
    lib.initBcg729DecoderChannel.restype = ctypes.c_void_p
    lib.bcg729Decoder.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8,
                                  ctypes.c_uint8, ctypes.POINTER(ctypes.c_short)]
    state = lib.initBcg729DecoderChannel()
    return FrameDecoder(10, 80, lambda frame, out: lib.bcg729Decoder(state, frame, 10, 0, 0, 0, out))


class AmrDecoder:
    """AMR-NB as the engine sends it: a codec mode request byte, then one
    frame in the IETF storage format."""

    rate = 8000

    def __init__(self):
        self.lib = load("opencore-amrnb")
        self.lib.Decoder_Interface_init.restype = ctypes.c_void_p
        self.lib.Decoder_Interface_Decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                      ctypes.POINTER(ctypes.c_short), ctypes.c_int]
        self.state = self.lib.Decoder_Interface_init()
        self.out = (ctypes.c_short * 160)()

    def decode(self, payload):
        payload = payload[1:] if payload[:1] == b"\xf0" else payload
        if not payload:
            return []
        self.lib.Decoder_Interface_Decode(self.state, bytes(payload), self.out, 0)
        return list(self.out)


class SpeexDecoder:
    """Speex narrowband, 160-sample frames packed one after another, with the
    perceptual enhancer on as the engine's decoder has it."""

    rate = 8000

    def __init__(self):
        self.lib = load("speex")
        self.lib.speex_lib_get_mode.restype = ctypes.c_void_p
        self.lib.speex_decoder_init.restype = ctypes.c_void_p
        self.lib.speex_decoder_init.argtypes = [ctypes.c_void_p]
        self.lib.speex_decoder_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        self.lib.speex_decode_int.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_short)]
        self.lib.speex_bits_init.argtypes = [ctypes.c_void_p]
        self.lib.speex_bits_read_from.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.speex_bits_remaining.argtypes = [ctypes.c_void_p]
        self.state = self.lib.speex_decoder_init(self.lib.speex_lib_get_mode(0))
        enhance = ctypes.c_int(1)
        self.lib.speex_decoder_ctl(self.state, 0, ctypes.byref(enhance))  # SPEEX_SET_ENH
        self.bits = ctypes.create_string_buffer(256)  # larger than SpeexBits
        self.lib.speex_bits_init(self.bits)
        self.out = (ctypes.c_short * 160)()

    def decode(self, payload):
        # One frame per 20 ms packet (a frame of digital silence may take so
        # few bits that the rest of its packet would read as more frames).
        self.lib.speex_bits_read_from(self.bits, bytes(payload), len(payload))
        if self.lib.speex_decode_int(self.state, self.bits, self.out) != 0:
            return []
        return list(self.out)


class OpusDecoder:
    """Opus, mono at the engine's internal rate."""

    def __init__(self, rate):
        self.rate = rate
        self.lib = load("opus")
        self.lib.opus_decoder_create.restype = ctypes.c_void_p
        self.lib.opus_decoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        self.lib.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.c_int]
        error = ctypes.c_int(0)
        self.state = self.lib.opus_decoder_create(rate, 1, ctypes.byref(error))
        self.out = (ctypes.c_short * (rate // 10))()

    def decode(self, payload):
        n = self.lib.opus_decode(self.state, bytes(payload), len(payload), self.out, len(self.out), 0)
        return list(self.out[: max(n, 0)])


# Codec number ("encoder" of the group's "txAudio") -> (name, algorithmic
# delay in ms beyond framing, whether it runs at 8 kHz, decoder maker).
CODECS = {
    5: ("PCM", 0.0, False, lambda rate, channels: PcmDecoder(rate, channels)),
    1: ("G.711 mu-law", 0.0, True, lambda rate, channels: G711Decoder(ULAW)),
    2: ("G.711 A-law", 0.0, True, lambda rate, channels: G711Decoder(ALAW)),
    60: ("CVSD", 0.0, True, lambda rate, channels: CvsdDecoder()),
    3: ("GSM 06.10", 0.0, True, lambda rate, channels: gsm_decoder()),
    4: ("G.729A", 5.0, True, lambda rate, channels: g729_decoder()),
    17: ("AMR-NB 12.2", 5.0, True, lambda rate, channels: AmrDecoder()),
    33: ("Speex NB 8k", 10.0, True, lambda rate, channels: SpeexDecoder()),
    25: ("Opus 16k", None, False, lambda rate, channels: OpusDecoder(rate)),
}
DEFAULT_CODECS = [5, 1, 2, 60, 3, 4, 17, 33, 25]

# ---------------------------------------------------------------------------
# The UDP tap: forwards every datagram and keeps its arrival time
# ---------------------------------------------------------------------------


def run_tap(listen_port, forward_port, out_path, ready_path=None):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    inbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    inbound.bind(("127.0.0.1", listen_port))
    inbound.settimeout(0.2)
    outbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = ("127.0.0.1", forward_port)
    if ready_path:
        open(ready_path, "w").close()
    records = []
    while not stop:
        try:
            datagram = inbound.recv(65536)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        arrived = time.monotonic_ns()
        outbound.sendto(datagram, target)
        records.append((arrived, time.monotonic_ns(), datagram))
    with open(out_path, "wb") as out:
        for arrived, forwarded, datagram in records:
            out.write(struct.pack("<qqI", arrived, forwarded, len(datagram)))
            out.write(datagram)


def read_tap(path):
    records = []
    with open(path, "rb") as source:
        data = source.read()
    at = 0
    while at + 20 <= len(data):
        arrived, forwarded, length = struct.unpack_from("<qqI", data, at)
        at += 20
        records.append((arrived, forwarded, data[at : at + length]))
        at += length
    return records


# ---------------------------------------------------------------------------
# Onsets
# ---------------------------------------------------------------------------


def envelope(samples, rate):
    """RMS over a sliding 1 ms window (one period of the burst's tone),
    centred on each sample."""
    import numpy as np

    x = np.asarray(samples, dtype=np.float64)
    width = max(1, rate // 1000)
    power = np.convolve(x * x, np.ones(width) / width, mode="same")
    return np.sqrt(power)


# A burst begins where its envelope first reaches this part of its peak: low
# enough that a codec slow to reach full level (CVSD) is timed by its first
# sound, high enough to stand clear of codec noise.
ONSET_FRACTION = 0.3


def onset(env, start, end, floor):
    """The index where the envelope within [start, end) first rises to
    ONSET_FRACTION of its peak, interpolated to a fraction of a sample; None
    when the peak is below `floor`."""
    import numpy as np

    start, end = max(0, start), min(len(env), end)
    if end - start < 2:
        return None
    peak_at = start + int(np.argmax(env[start:end]))
    threshold = env[peak_at] * ONSET_FRACTION
    if env[peak_at] < floor:
        return None
    i = start + int(np.argmax(env[start : peak_at + 1] >= threshold))
    if i == start:
        return float(i)
    below, above = env[i - 1], env[i]
    return (i - 1) + (threshold - below) / (above - below) if above > below else float(i)


def read_probe_log(path):
    """The header fields (from '# key value ...') and the rows of a
    voice-probe log."""
    header, rows = {}, []
    with open(path) as log:
        for line in log:
            if line.startswith("#"):
                words = line[1:].split()
                if len(words) % 2 == 0 and all(not w.isdigit() for w in words[::2]):
                    header.update({k: int(v) for k, v in zip(words[::2], words[1::2]) if v.lstrip("-").isdigit()})
                continue
            if line.strip():
                rows.append([int(v) for v in line.split()])
    return header, rows


def read_raw(path):
    import numpy as np

    return np.fromfile(path, dtype="<i2").astype(np.float64)


def median(values):
    values = sorted(values)
    if not values:
        return float("nan")
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


# ---------------------------------------------------------------------------
# One codec's delay run
# ---------------------------------------------------------------------------


def free_ports(n):
    sockets = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def wait_for_file(path, process, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        if process is not None and process.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def stop_process(process, seconds=15):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def identity(folder):
    pem, key = os.path.join(folder, "identity.pem"), os.path.join(folder, "identity.key")
    if not (os.path.exists(pem) and os.path.exists(key)):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", pem, "-subj", "/CN=ondrix-voice-probe/O=Ondrix", "-days", "365"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key, 0o600)
    return ["--cert", pem, "--key", key]


RELAY_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "relay")
RELAY_SCRIPTS = {"tls": {"bridge": True}, "udp": {"bridge": True, "udp": {"cryptoType": 1}}}


def start_relay(args, folder):
    """The test relay in relay mode for --relay; (process, its port, the
    options that send a host through it)."""
    certs = os.path.join(args.out, "relay-certs")
    if not os.path.exists(os.path.join(certs, "ca.pem")):
        os.makedirs(certs, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(RELAY_DIR, "..", "net", "make_certs.py"), certs], check=True,
                       stdout=subprocess.DEVNULL)
    relay = subprocess.Popen([sys.executable, os.path.join(RELAY_DIR, "test_relay.py"), "--cert",
                              os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                              "--control", "none", "--log", os.path.join(folder, "relay.jsonl"),
                              "--script-json", json.dumps(RELAY_SCRIPTS[args.relay])],
                             stdout=subprocess.PIPE, text=True)
    line = relay.stdout.readline()
    if not line.startswith("LISTENING "):
        stop_process(relay)
        raise RuntimeError("the test relay did not start")
    port = int(line.split()[1])
    return relay, ["--relay-port", str(port), "--relay-ca", os.path.join(certs, "ca.pem")]


def delay_run(args, codec, folder):
    """Runs talker, tap (or relay) and listener for one codec and analyses the
    run."""
    os.makedirs(folder, exist_ok=True)
    for name in ("listener", "talker"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    cert = identity(args.out)
    listener_port, tap_port, talker_port, unused_port = free_ports(4)
    fmt = ["--rate", str(args.rate), "--channels", str(args.channels), "--codec", str(codec)]
    fmt += ["--group-key", args.group_key] if args.group_key else []
    if args.relay != "none":
        return relay_delay_run(args, codec, folder, cert, fmt, listener_port, talker_port)
    ready = os.path.join(folder, "listener.ready")
    tap_ready = os.path.join(folder, "tap.ready")
    for path in (ready, tap_ready):
        if os.path.exists(path):
            os.remove(path)
    talk_seconds = args.spurts * (args.seconds + 1)
    listener = subprocess.Popen([args.probe, "listen", "--data", os.path.join(folder, "listener"), "--rx-port",
                                 str(listener_port), "--tx-port", str(unused_port), "--out",
                                 os.path.join(folder, "heard"), "--ready", ready, "--seconds",
                                 str(talk_seconds + 60)] + cert + fmt)
    tap = subprocess.Popen([sys.executable, os.path.abspath(__file__), "tap", "--listen", str(tap_port), "--forward",
                            str(listener_port), "--out", os.path.join(folder, "wire.bin"), "--ready", tap_ready])
    try:
        if not wait_for_file(ready, listener, 30) or not wait_for_file(tap_ready, tap, 10):
            raise RuntimeError("the listener or the tap did not start")
        talker = subprocess.run([args.probe, "talk", "--data", os.path.join(folder, "talker"), "--rx-port",
                                 str(talker_port), "--tx-port", str(tap_port), "--out", os.path.join(folder, "sent"),
                                 "--spurts", str(args.spurts), "--seconds", str(args.seconds)] + cert + fmt,
                                timeout=talk_seconds + 60)
        if talker.returncode != 0:
            raise RuntimeError(f"the talker failed ({talker.returncode}; see {folder}/talker/engine.log)")
        time.sleep(0.5)  # the last burst is long heard by now
    finally:
        stop_process(tap)
        stop_process(listener)
    return analyse(args, codec, folder)


def relay_delay_run(args, codec, folder, cert, fmt, listener_port, talker_port):
    """delay_run through the test relay: no tap, so no wire moments."""
    relay, through = start_relay(args, folder)
    ready = os.path.join(folder, "listener.ready")
    if os.path.exists(ready):
        os.remove(ready)
    open(os.path.join(folder, "wire.bin"), "wb").close()
    talk_seconds = args.spurts * (args.seconds + 1)
    listener = subprocess.Popen([args.probe, "listen", "--data", os.path.join(folder, "listener"), "--rx-port",
                                 str(listener_port), "--tx-port", str(talker_port), "--out",
                                 os.path.join(folder, "heard"), "--ready", ready, "--seconds",
                                 str(talk_seconds + 60)] + cert + fmt + through)
    try:
        if not wait_for_file(ready, listener, 30):
            raise RuntimeError("the listener did not start")
        talker = subprocess.run([args.probe, "talk", "--data", os.path.join(folder, "talker"), "--rx-port",
                                 str(talker_port), "--tx-port", str(listener_port), "--out",
                                 os.path.join(folder, "sent"), "--spurts", str(args.spurts), "--seconds",
                                 str(args.seconds)] + cert + fmt + through, timeout=talk_seconds + 60)
        if talker.returncode != 0:
            raise RuntimeError(f"the talker failed ({talker.returncode}; see {folder}/talker/engine.log)")
        time.sleep(0.5)
    finally:
        stop_process(listener)
        stop_process(relay)
    run = analyse(args, codec, folder)
    run["forward_us"] = relay_forwarding_us(os.path.join(folder, "relay.jsonl"))
    return run


def relay_forwarding_us(log_path):
    """The relay's own time per forwarded media frame, from its log: each
    frame's arrival (op 9 in, or a media datagram in) to the next frame it
    sent on (logging included)."""
    out, arrived = [], None
    with open(log_path, encoding="utf-8") as log:
        for line in log:
            record = json.loads(line)
            event, op = record["event"], record.get("op", record.get("header", {}).get("op"))
            if not ((event == "frame" and op == 9) or (event == "udp" and op == 0)):
                continue
            if record["dir"] == "in":
                arrived = record["monoNs"]
            elif arrived is not None:
                out.append((record["monoNs"] - arrived) / 1000.0)
                arrived = None
    return out


# A gap in the blocks fed (or in the packets on the wire) longer than this
# separates two transmissions.
SPURT_GAP_NS = 150_000_000


def burst_starts(env, rate):
    """Where each burst of the fed signal rises through a quarter of the
    loudest one's envelope."""
    import numpy as np

    above = env > 0.25 * env.max()
    rising = np.flatnonzero(above[1:] & ~above[:-1]) + 1
    starts, last = [], -rate
    for r in rising:
        if r - last > rate // 10:
            starts.append(int(r))
        last = r
    return starts


def analyse(args, codec, folder):
    """Each burst's moments: spoken (mouth), its packet's arrival at the tap
    (wire) and heard (ear), with the transmission it belongs to."""
    import numpy as np

    name, _, _, make_decoder = CODECS[codec]
    sent_header, sent_rows = read_probe_log(os.path.join(folder, "sent.log"))
    rate = sent_header["rate"]
    block = sent_header["block"]
    handed = {row[0]: row[1] for row in sent_rows}
    spurt_of_block, spurt, previous = {}, 0, None
    for first_sample, at in sent_rows:
        if previous is not None and at - previous > SPURT_GAP_NS:
            spurt += 1
        spurt_of_block[first_sample], previous = spurt, at
    sent_env = envelope(read_raw(os.path.join(folder, "sent.raw")), rate)

    heard_header, heard_rows = read_probe_log(os.path.join(folder, "heard.log"))
    heard_env = envelope(read_raw(os.path.join(folder, "heard.raw")), rate)
    pull_first = np.array([row[0] for row in heard_rows], dtype=np.int64)
    pull_time = np.array([row[1] for row in heard_rows], dtype=np.int64)

    # The wire: every packet decoded in arrival order (a new decoder for each
    # transmission), each decoded sample remembering its packet's arrival.
    # Only the media packets: the group also sends talker start packets of a
    # payload type of their own.
    packets = [(arrived, forwarded, rtp_payload(datagram))
               for arrived, forwarded, datagram in read_tap(os.path.join(folder, "wire.bin"))]
    types = [parsed[0] for _, _, parsed in packets if parsed is not None and parsed[4]]
    media_type = max(set(types), key=types.count) if types else None
    decoder, last_arrival = None, None
    wire_samples, wire_arrival, forward_us = [], [], []
    for arrived, forwarded, parsed in packets:
        forward_us.append((forwarded - arrived) / 1000.0)
        if parsed is None or not parsed[4] or parsed[0] != media_type:
            continue
        if decoder is None or arrived - last_arrival > SPURT_GAP_NS:
            decoder = make_decoder(args.rate, args.channels)
        last_arrival = arrived
        decoded = decoder.decode(parsed[4])
        wire_samples.extend(decoded)
        wire_arrival.extend([arrived] * len(decoded))
    wire_env = envelope(wire_samples, decoder.rate) if wire_samples else np.zeros(0)
    wire_arrival = np.asarray(wire_arrival, dtype=np.int64)

    def floor(env):
        # Well above the signal between bursts, whatever a codec does to
        # the bursts' level.
        return max(30.0, 8.0 * float(np.median(env))) if len(env) else 0.0

    floor_sent, floor_heard, floor_wire = floor(sent_env), floor(heard_env), floor(wire_env)
    results = []
    for start in burst_starts(sent_env, rate):
        s = onset(sent_env, start - rate // 200, start + rate // 50, floor_sent)
        b = int(s) // block * block if s is not None else None
        if b not in handed:
            continue
        mouth = handed[b] - (b + block - s) / rate * 1e9
        result = {"spurt": spurt_of_block[b], "mouth": mouth, "ear": None, "wire": None}
        results.append(result)
        # Ear: in the pulls returned within (mouth, mouth + 450 ms].
        lo = int(np.searchsorted(pull_time, mouth))
        hi = int(np.searchsorted(pull_time, mouth + 0.45e9, side="right"))
        if hi > lo:
            end = int(pull_first[hi - 1]) + int(heard_rows[hi - 1][2])
            h = onset(heard_env, int(pull_first[lo]), end, floor_heard)
            if h is not None:
                p = int(np.searchsorted(pull_first, h, side="right")) - 1
                result["ear"] = pull_time[p] + (h - pull_first[p]) / rate * 1e9
        # Wire: in the packets that arrived within (mouth - 20 ms, ear].
        if len(wire_arrival):
            w_lo = int(np.searchsorted(wire_arrival, mouth - 0.02e9))
            until = result["ear"] if result["ear"] is not None else mouth + 0.45e9
            w_hi = int(np.searchsorted(wire_arrival, until, side="right"))
            w = onset(wire_env, w_lo, w_hi, floor_wire)
            if w is not None:
                result["wire"] = int(wire_arrival[int(w)])
    return {"codec": codec, "name": name, "bursts": results, "forward_us": forward_us}


def summarise(run):
    """Per transmission, the median of its bursts (within one transmission the
    path's delay hardly moves; from one to the next it does), for the
    mouth-to-ear delay and its parts."""
    spurts = sorted({r["spurt"] for r in run["bursts"]})
    summary = {"m2e": [], "c2w": [], "w2e": [], "bursts": len(run["bursts"]),
               "heard": sum(r["ear"] is not None for r in run["bursts"]), "forward_us": median(run["forward_us"])}
    for spurt in spurts:
        mine = [r for r in run["bursts"] if r["spurt"] == spurt and r["ear"] is not None]
        if not mine:
            continue
        summary["m2e"].append(median([(r["ear"] - r["mouth"]) / 1e6 for r in mine]))
        both = [r for r in mine if r["wire"] is not None]
        if both:
            summary["c2w"].append(median([(r["wire"] - r["mouth"]) / 1e6 for r in both]))
            summary["w2e"].append(median([(r["ear"] - r["wire"]) / 1e6 for r in both]))
    return summary


def fmt_stat(values):
    if not values:
        return f"{'n/a':^20}"
    return f"{median(values):6.1f} [{min(values):5.1f}-{max(values):5.1f}]"


def command_delay(args):
    os.makedirs(args.out, exist_ok=True)
    args.out = os.path.abspath(args.out)
    path = {"none": "direct UDP through a tap", "tls": "through the test relay, TLS",
            "udp": "through the test relay, its UDP path"}[args.relay]
    print(f"delay: {path}{', group key' if args.group_key else ''}; internal format {args.rate} Hz x {args.channels}; per codec {args.spurts} transmissions of "
          f"{args.seconds} s, a 20 ms tone burst every 487 ms, 20 ms packets.\nPer transmission the median over its "
          f"bursts; shown: median [min-max] over the transmissions, in ms. load: 1-minute load average.")
    header = (f"{'codec':<14} {'load':>5}  {'mouth-to-ear':^20}  {'capture-to-wire':^20}  {'wire-to-ear':^20}"
              f"  {'heard':>7}  {'vs PCM':>7}")
    print(header)
    print("-" * len(header))
    summaries = {}
    for codec in args.codecs:
        load_before = loadavg()
        if args.analyse:
            # The runs kept in the folders named, their transmissions pooled.
            runs = [analyse(args, codec, os.path.join(folder, f"codec-{codec}")) for folder in args.analyse]
            run = runs[0]
            parts = [summarise(r) for r in runs]
            s = {key: sum((p[key] for p in parts), []) for key in ("m2e", "c2w", "w2e")}
            s.update(bursts=sum(p["bursts"] for p in parts), heard=sum(p["heard"] for p in parts),
                     forward_us=median([p["forward_us"] for p in parts]))
        else:
            run = delay_run(args, codec, os.path.join(args.out, f"codec-{codec}"))
            s = summarise(run)
        s["load"] = None if args.analyse else (load_before + loadavg()) / 2
        summaries[codec] = s
        versus = ""
        if 5 in summaries and codec != 5 and s["m2e"] and summaries[5]["m2e"]:
            versus = f"{median(s['m2e']) - median(summaries[5]['m2e']):+7.1f}"
        load = f"{s['load']:5.1f}" if s["load"] is not None else f"{'-':>5}"
        print(f"{run['name']:<14} {load}  {fmt_stat(s['m2e'])}  {fmt_stat(s['c2w'])}  {fmt_stat(s['w2e'])}"
              f"  {s['heard']:>3}/{s['bursts']:<3}  {versus:>7}", flush=True)
    tap_us = median([s["forward_us"] for s in summaries.values()])
    between = "the tap's own forwarding" if args.relay == "none" else "the relay's forwarding (logging included)"
    print(f"(heard: bursts found in the listener's pulls / bursts fed; {between} took a median "
          f"{tap_us:.0f} us, inside wire-to-ear)")
    if 5 in summaries and summaries[5]["m2e"]:
        pcm = median(summaries[5]["m2e"])
        conversions = 16.0 if args.rate == 16000 else 0.0
        print(f"\ntarget: an 8 kHz codec's mouth-to-ear within PCM's ({pcm:.1f} ms) + its algorithmic delay + 5 ms;"
              f"\n  'with conv.': the two 8<->16 kHz conversions ({conversions:.0f} ms) counted as part of the codec "
              f"path; 'strict': not counted")
        print("  'alone': the codec's own onset lag on the same bursts, coded and decoded by its library at 8 kHz "
              "without the engine;\n  'rest': what is left of 'added' after the conversions and 'alone' (what the "
              "engine adds beyond its conversions)")
        print(f"{'codec':<14} {'added':>7} {'algorithmic':>11} {'with conv.':>10} {'verdict':>8} {'strict':>7}"
              f" {'verdict':>8} {'alone':>6} {'rest':>6}")
        for codec, s in summaries.items():
            name, algorithmic, narrow, _ = CODECS[codec]
            if not narrow or not s["m2e"]:
                continue
            added = median(s["m2e"]) - pcm
            with_conv = algorithmic + conversions + 5.0
            strict = algorithmic + 5.0
            alone = codec_alone_lag(codec)
            rest = f"{added - conversions - alone:6.1f}" if alone is not None else f"{'n/a':>6}"
            alone = f"{alone:6.1f}" if alone is not None else f"{'n/a':>6}"
            print(f"{name:<14} {added:7.1f} {algorithmic:11.1f} {with_conv:10.1f} "
                  f"{'holds' if added <= with_conv else 'MISSED':>8} {strict:7.1f} "
                  f"{'holds' if added <= strict else 'MISSED':>8} {alone} {rest}")
    return 0


# ---------------------------------------------------------------------------
# The codecs alone: the same burst train coded and decoded by each codec's
# library at 8 kHz, with no engine around it, so a codec's own onset lag on
# this signal (look-ahead, and how slowly it builds up a burst after silence)
# can be told from what the engine adds.
# ---------------------------------------------------------------------------


def burst_train_8k(bursts=20):
    """The talker's bursts (1 kHz, 20 ms, 2 ms raised-cosine edges, 16000)
    at 8 kHz, every 487 ms from half a second on; with where each starts."""
    import numpy as np

    rate, length, edge = 8000, 160, 16
    period, first = int(0.487 * rate), rate // 2
    x = np.zeros(first + bursts * period, dtype=np.int16)
    for k in range(bursts):
        for at in range(length):
            from_edge = min(at, length - 1 - at)
            window = 1.0 if from_edge >= edge else 0.5 - 0.5 * math.cos(math.pi * from_edge / edge)
            x[first + k * period + at] = round(16000 * window * math.sin(2 * math.pi * 1000 * at / rate))
    return x, [first + k * period for k in range(bursts)]


class CvsdEncoder(CvsdState):
    """The engine's CVSD modulator, one bit per sample, first bit in the high
    bit; `encode` takes a multiple of 8 samples."""

    def __init__(self):
        super().__init__()
        self.previous = 0.0

    def encode(self, samples):
        out, current, count = bytearray(), 0, 0
        for s in samples:
            y = float(s) - self.previous + 0.995 * self.previous
            self.previous = float(s)
            bit = 1 if y >= self.integrator else 0
            current, count = (current << 1) | bit, count + 1
            if count == 8:
                out.append(current)
                current, count = 0, 0
            self.integrate(bit)
        return bytes(out)


def frame_encoder(codec):
    """(samples per call, encode(samples) -> payload) for an 8 kHz codec."""
    short_array = ctypes.c_short * 160
    if codec == 1:
        return 160, lambda f: bytes(linear_to_ulaw(int(s)) for s in f)
    if codec == 2:
        return 160, alaw_encode
    if codec == 60:
        return 160, CvsdEncoder().encode
    if codec == 3:
        lib = load("gsm")
        lib.gsm_create.restype = ctypes.c_void_p
        lib.gsm_encode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_short), ctypes.c_char_p]
        state = lib.gsm_create()

        def gsm(f):
            out = ctypes.create_string_buffer(33)
            lib.gsm_encode(state, short_array(*f), out)
            return out.raw
        return 160, gsm
    if codec == 4:
        lib = load("bcg729")
        lib.initBcg729EncoderChannel.restype = ctypes.c_void_p
        lib.initBcg729EncoderChannel.argtypes = [ctypes.c_uint8]
        lib.bcg729Encoder.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_short), ctypes.c_char_p,
                                      ctypes.POINTER(ctypes.c_uint8)]
        state = lib.initBcg729EncoderChannel(0)

        def g729(f):
            out, n = ctypes.create_string_buffer(10), ctypes.c_uint8(0)
            lib.bcg729Encoder(state, (ctypes.c_short * 80)(*f), out, ctypes.byref(n))
            return out.raw[: n.value]
        return 80, g729
    if codec == 17:
        lib = load("opencore-amrnb")
        lib.Encoder_Interface_init.restype = ctypes.c_void_p
        lib.Encoder_Interface_init.argtypes = [ctypes.c_int]
        lib.Encoder_Interface_Encode.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_short),
                                                 ctypes.c_char_p, ctypes.c_int]
        state = lib.Encoder_Interface_init(0)

        def amr(f):
            out = ctypes.create_string_buffer(64)
            n = lib.Encoder_Interface_Encode(state, 7, short_array(*f), out, 0)  # MR122
            return b"\xf0" + out.raw[:n]
        return 160, amr
    if codec == 33:
        lib = load("speex")
        lib.speex_lib_get_mode.restype = ctypes.c_void_p
        lib.speex_encoder_init.restype = ctypes.c_void_p
        lib.speex_encoder_init.argtypes = [ctypes.c_void_p]
        lib.speex_encoder_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        lib.speex_encode_int.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_short), ctypes.c_void_p]
        lib.speex_bits_init.argtypes = [ctypes.c_void_p]
        lib.speex_bits_reset.argtypes = [ctypes.c_void_p]
        lib.speex_bits_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        state = lib.speex_encoder_init(lib.speex_lib_get_mode(0))
        bitrate = ctypes.c_int(8000)
        lib.speex_encoder_ctl(state, 18, ctypes.byref(bitrate))  # SPEEX_SET_BITRATE
        bits = ctypes.create_string_buffer(256)
        lib.speex_bits_init(bits)

        def speex(f):
            lib.speex_bits_reset(bits)
            lib.speex_encode_int(state, short_array(*f), bits)
            out = ctypes.create_string_buffer(200)
            written = lib.speex_bits_write(bits, out, 200)
            return out.raw[:written]
        return 160, speex
    return None


def alaw_encode(samples):
    """G.711 A-law of 16-bit samples."""
    out = bytearray()
    for s in samples:
        s = int(s)
        sign = 0x80 if s >= 0 else 0
        magnitude = min(abs(s) if s >= 0 else abs(s) - 1, 32767) >> 3
        if magnitude < 32:
            code = magnitude >> 1
        else:
            exponent = magnitude.bit_length() - 5
            code = (exponent << 4) | ((magnitude >> exponent) & 0x0F)
        out.append((sign | code) ^ 0x55)
    return bytes(out)


def codec_alone_lag(codec):
    """Median onset lag in ms of the burst train through the codec alone;
    None for a codec that is not an 8 kHz one."""
    import numpy as np

    made = frame_encoder(codec)
    if made is None:
        return None
    size, encode = made
    x, starts = burst_train_8k()
    decoder = CODECS[codec][3](8000, 1)
    y = []
    for at in range(0, len(x) - size + 1, size):
        y.extend(decoder.decode(encode(x[at : at + size])))
    ex, ey = envelope(x, 8000), envelope(np.asarray(y), 8000)
    floor = max(30.0, 8.0 * float(np.median(ey)))
    lags = []
    for s in starts:
        a = onset(ex, s - 40, s + 160, 100.0)
        b = onset(ey, s - 40, s + 800, floor)
        if a is not None and b is not None:
            lags.append((b - a) / 8.0)
    return median(lags) if lags else None


# ---------------------------------------------------------------------------
# RTP senders
# ---------------------------------------------------------------------------


def ulaw_tone(hz, seconds, amplitude=8000):
    n = int(8000 * seconds)
    return bytes(linear_to_ulaw(int(round(amplitude * math.sin(2 * math.pi * hz * i / 8000)))) for i in range(n))


def run_senders(talkers, targets, seconds, ready_path=None):
    """`talkers` G.711 mu-law streams of 20 ms packets at real-time pace, each
    a tone of its own and an SSRC of its own, every packet sent to each port
    of `targets(i)`."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tones = [ulaw_tone(300 + 37 * i, 1.0) for i in range(talkers)]
    ssrcs = [0x5EED0000 + i for i in range(talkers)]
    ports = [targets(i) for i in range(talkers)]
    if ready_path:
        open(ready_path, "w").close()
    start = time.monotonic()
    tick = 0
    while not stop and tick * 0.02 < seconds:
        at = (tick % 50) * 160
        for i in range(talkers):
            packet = struct.pack("!BBHII", 0x80, 0x80 if tick == 0 else 0, tick & 0xFFFF, (tick * 160) & 0xFFFFFFFF,
                                 ssrcs[i]) + tones[i][at : at + 160]
            for port in ports[i]:
                sock.sendto(packet, ("127.0.0.1", port))
        tick += 1
        delay = start + tick * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)


# ---------------------------------------------------------------------------
# Per-talker cost
# ---------------------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def gst_command(ports, convert):
    caps = "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"
    # Without caps the mixer picks a format of its own (S32LE, 44.1 kHz,
    # stereo here) and converts every branch to it.
    raw = f"audio/x-raw,format=S16LE,rate={convert[0]},channels={convert[1]}" if convert else None
    command = ["gst-launch-1.0", "-q", "audiomixer", "name=mix", "!"] + ([raw, "!"] if raw else [])
    command += ["fakesink", "sync=true"]
    for port in ports:
        command += ["udpsrc", f"port={port}", f"caps={caps}", "!", "rtpjitterbuffer", "!", "rtppcmudepay", "!",
                    "mulawdec", "!", "audioconvert", "!", "audioresample", "!"]
        if raw:
            command += [raw, "!"]
        command += ["mix."]
    return command


def cost_run(args, talkers, folder, cert):
    """Starts the listening host and the GStreamer pipeline, sends `talkers`
    streams to both, and measures both over the same window."""
    os.makedirs(os.path.join(folder, "listener"), exist_ok=True)
    ports = free_ports(2 + talkers)
    engine_port, unused_port, gst_ports = ports[0], ports[1], ports[2:]
    ready = os.path.join(folder, "listener.ready")
    if os.path.exists(ready):
        os.remove(ready)
    total = args.warmup + args.window + 5
    listener = subprocess.Popen([args.probe, "listen", "--data", os.path.join(folder, "listener"), "--rx-port",
                                 str(engine_port), "--tx-port", str(unused_port), "--ready", ready, "--seconds",
                                 str(total + 30), "--rate", str(args.rate), "--channels", str(args.channels)] + cert)
    convert = (args.rate, args.channels) if args.gst_format == "engine" else None
    gst = subprocess.Popen(gst_command(gst_ports, convert), stdout=subprocess.DEVNULL) if talkers > 0 else None
    senders = None
    try:
        if not wait_for_file(ready, listener, 30):
            raise RuntimeError("the listening host did not join")
        if talkers > 0:
            senders = subprocess.Popen([sys.executable, os.path.abspath(__file__), "send", "--talkers", str(talkers),
                                        "--engine-port", str(engine_port), "--gst-ports",
                                        ",".join(map(str, gst_ports)), "--seconds", str(total)])
        time.sleep(args.warmup)
        pids = {"engine": listener.pid}
        if gst is not None:
            if gst.poll() is not None:
                raise RuntimeError("the GStreamer pipeline ended")
            pids["gstreamer"] = gst.pid
        load_before = loadavg()
        before = {k: cpu_seconds(p) for k, p in pids.items()}
        wall_before = time.monotonic()
        time.sleep(args.window)
        after = {k: cpu_seconds(p) for k, p in pids.items()}
        wall = time.monotonic() - wall_before
        rss = {k: rss_kib(p) for k, p in pids.items()}
        load = (load_before + loadavg()) / 2
        if senders is not None and senders.poll() is not None:
            raise RuntimeError("the senders ended early")
    finally:
        if senders is not None:
            stop_process(senders)
        if gst is not None:
            stop_process(gst)
        stop_process(listener)
    return {k: {"cpu": 100.0 * (after[k] - before[k]) / wall, "rss": rss[k] / 1024.0} for k in pids} | {"load": load}


def command_cost(args):
    os.makedirs(args.out, exist_ok=True)
    args.out = os.path.abspath(args.out)
    cert = identity(args.out)
    gst_form = (f"each branch converted to {args.rate} Hz x {args.channels}" if args.gst_format == "engine"
                else "the format left to the mixer (S32LE, 44.1 kHz, stereo here), every branch converted to it")
    print(f"talker cost: G.711 mu-law, 20 ms packets, real-time pace; engine at {args.rate} Hz x {args.channels} "
          f"pulled every 20 ms;\nGStreamer: udpsrc ! rtpjitterbuffer ! rtppcmudepay ! mulawdec ! audioconvert ! "
          f"audioresample ! audiomixer ! fakesink sync=true,\n{gst_form}; CPU over {args.window} s after "
          f"{args.warmup} s of warm-up, % of one core; RSS in MiB")
    counts = sorted(set(args.talkers))
    rounds = []
    for r in range(args.rounds):
        results = {}
        for n in counts:
            results[n] = cost_run(args, n, os.path.join(args.out, f"round-{r}-talkers-{n}"), cert)
        rounds.append(results)
        base = counts[0]
        print(f"\nround {r + 1}")
        print(f"{'talkers':>7} {'load':>5} | {'engine CPU':>10} {'per talker':>10} {'marginal':>9} {'RSS':>6} |"
              f" {'gst CPU':>8} {'per talker':>10} {'marginal':>9} {'RSS':>6} | {'ratio':>5} {'marg.':>5}")
        for n in counts:
            e, g = results[n]["engine"], results[n].get("gstreamer")
            per_e = e["cpu"] / n if n else float("nan")
            marg_e = (e["cpu"] - results[base]["engine"]["cpu"]) / (n - base) if n > base else float("nan")
            line = f"{n:>7} {results[n]['load']:5.1f} | {e['cpu']:10.2f} {per_e:10.3f} {marg_e:9.3f} {e['rss']:6.1f} |"
            if g is not None:
                per_g = g["cpu"] / n
                marg_g = ((g["cpu"] - results[base]["gstreamer"]["cpu"]) / (n - base)
                          if n > base and "gstreamer" in results[base] else float("nan"))
                line += (f" {g['cpu']:8.2f} {per_g:10.3f} {marg_g:9.3f} {g['rss']:6.1f} |"
                         f" {per_e / per_g:5.2f} {marg_e / marg_g if marg_g == marg_g and marg_g > 0 else float('nan'):5.2f}")
            print(line, flush=True)
    if args.rounds > 1:
        top = counts[-1]
        base = counts[0]
        print(f"\nover {args.rounds} rounds, at {top} talkers: median [min-max]")

        def stat(values, digits=3):
            return f"{median(values):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"

        per_e = [rd[top]["engine"]["cpu"] / top for rd in rounds]
        per_g = [rd[top]["gstreamer"]["cpu"] / top for rd in rounds]
        print(f"  per talker CPU %: engine {stat(per_e)}, GStreamer {stat(per_g)}, "
              f"ratio {stat([a / b for a, b in zip(per_e, per_g)], 2)}")
        if top > base:
            marg_e = [(rd[top]["engine"]["cpu"] - rd[base]["engine"]["cpu"]) / (top - base) for rd in rounds]
            marg_g = [(rd[top]["gstreamer"]["cpu"] - rd[base]["gstreamer"]["cpu"]) / (top - base) for rd in rounds]
            print(f"  marginal CPU % per talker ({base}->{top}): engine {stat(marg_e)}, GStreamer {stat(marg_g)}, "
                  f"ratio {stat([a / b for a, b in zip(marg_e, marg_g)], 2)}")
            rss_e = [(rd[top]["engine"]["rss"] - rd[base]["engine"]["rss"]) / (top - base) * 1024 for rd in rounds]
            rss_g = [(rd[top]["gstreamer"]["rss"] - rd[base]["gstreamer"]["rss"]) / (top - base) * 1024
                     for rd in rounds]
            print(f"  marginal RSS KiB per talker: engine {stat(rss_e, 0)}, GStreamer {stat(rss_g, 0)}")
    return 0


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    delay = sub.add_parser("delay", help="mouth-to-ear delay per codec")
    delay.add_argument("--probe", required=True, help="the built voice-probe program")
    delay.add_argument("--out", required=True, help="a folder for the runs' files")
    delay.add_argument("--codecs", type=int, nargs="+", default=DEFAULT_CODECS, choices=sorted(CODECS))
    delay.add_argument("--spurts", type=int, default=8, help="transmissions per codec")
    delay.add_argument("--seconds", type=int, default=2, help="length of each transmission")
    delay.add_argument("--analyse", nargs="+", metavar="FOLDER",
                       help="run nothing: analyse the runs kept in these --out folders, pooling their transmissions "
                            "(load then is today's)")
    delay.add_argument("--rate", type=int, default=16000, choices=(8000, 16000))
    delay.add_argument("--channels", type=int, default=2, choices=(1, 2))
    delay.add_argument("--relay", choices=("none", "tls", "udp"), default="none",
                       help="meet through the test relay, media on its TLS streams or its UDP path")
    delay.add_argument("--group-key", help="the group's media key (hex) on both hosts")

    cost = sub.add_parser("cost", help="per-talker CPU and memory beside GStreamer")
    cost.add_argument("--probe", required=True)
    cost.add_argument("--out", required=True)
    cost.add_argument("--talkers", type=int, nargs="+", default=[1, 8, 32])
    cost.add_argument("--rounds", type=int, default=3)
    cost.add_argument("--warmup", type=float, default=4.0)
    cost.add_argument("--window", type=float, default=15.0)
    cost.add_argument("--rate", type=int, default=16000, choices=(8000, 16000))
    cost.add_argument("--channels", type=int, default=2, choices=(1, 2))
    cost.add_argument("--gst-format", choices=("engine", "native"), default="engine",
                      help="convert each GStreamer branch to the engine's format (default) or leave it as decoded")

    tap = sub.add_parser("tap", help="forward UDP datagrams, keeping their arrival times")
    tap.add_argument("--listen", type=int, required=True)
    tap.add_argument("--forward", type=int, required=True)
    tap.add_argument("--out", required=True)
    tap.add_argument("--ready")

    send = sub.add_parser("send", help="G.711 RTP talkers at real-time pace")
    send.add_argument("--talkers", type=int, required=True)
    send.add_argument("--engine-port", type=int, required=True)
    send.add_argument("--gst-ports", default="", help="comma-separated, one per talker")
    send.add_argument("--seconds", type=float, required=True)
    send.add_argument("--ready")

    args = parser.parse_args()
    if args.command == "delay":
        return command_delay(args)
    if args.command == "cost":
        return command_cost(args)
    if args.command == "tap":
        run_tap(args.listen, args.forward, args.out, args.ready)
        return 0
    gst_ports = [int(p) for p in args.gst_ports.split(",") if p]
    run_senders(args.talkers, lambda i: [args.engine_port] + ([gst_ports[i]] if i < len(gst_ports) else []),
                args.seconds, args.ready)
    return 0


if __name__ == "__main__":
    sys.exit(main())
