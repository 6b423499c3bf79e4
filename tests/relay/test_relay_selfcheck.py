#!/usr/bin/python3
"""Checks the test relay (test_relay.py) against clients that share nothing
with it: python's ssl with frames laid out byte by byte here, the
python3-websockets client and openssl s_client. The C++ relay tests trust
what the relay sends and logs, so its framing and byte order are pinned down
here first."""
import asyncio
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "test_relay.py")
MAKE_CERTS = os.path.join(HERE, "..", "net", "make_certs.py")
LABEL = "EXPORTER-ondrix-relay-v1"
SUBPROTOCOL = "vkl-veskapoint-v1"
# The key and accept value of RFC 6455's own example.
RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
# How long a step may take before the check counts as hung.
TIMEOUT = 60

folder = None


def setUpModule():
    global folder
    folder = tempfile.TemporaryDirectory(prefix="relay-selfcheck-")
    subprocess.run([sys.executable, MAKE_CERTS, folder.name], check=True)


def tearDownModule():
    folder.cleanup()


def path(name):
    return os.path.join(folder.name, name)


def frame(op, transaction_id, body=b""):
    if isinstance(body, dict):
        body = json.dumps(body, separators=(",", ":")).encode()
    return bytes([1, 0, op >> 8, op & 0xFF]) + transaction_id.to_bytes(4, "big") \
        + len(body).to_bytes(2, "big") + body


def invert(data):
    return bytes(b ^ 0xFF for b in data)


def read_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError("connection ended after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def read_frame(sock):
    head = read_exact(sock, 10)
    return head + read_exact(sock, int.from_bytes(head[8:10], "big"))


def body(relay_frame):
    return json.loads(relay_frame[10:])


def client_context(certificate=True):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(path("ca.pem"))
    if certificate:
        context.load_cert_chain(path("client.pem"), path("client.key"))
    return context


def tls_connect(port, certificate=True):
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return client_context(certificate).wrap_socket(raw, server_hostname="localhost")


def probe_session(udp, offer, crypto_type, iv_bytes):
    """Sends one probe on the session `offer` names from `udp`: the session's
    sealer and the clear text of the relay's reply."""
    sys.path.insert(0, HERE)
    from skus_peer import Sealer  # python3-cryptography, needed only here
    sealer = Sealer(crypto_type, offer["streamingPwd"], iv_bytes, b"048fa728-a21d-4f0d-b3c5-ad411bb78295")
    session = offer["sessionId"].to_bytes(8, "big")
    udp.sendto(sealer.seal(bytes([1, 0, 1]) + session + (offer["lastCtr"] + 1).to_bytes(4, "big") + b"probe..."),
               ("127.0.0.1", offer["port"]))
    return sealer, sealer.open(udp.recv(4096))


class Relay:
    """One relay process with its control connection and log."""

    def __init__(self, *arguments):
        self.log_path = tempfile.mktemp(suffix=".jsonl", dir=folder.name)
        self.process = subprocess.Popen(
            [sys.executable, RELAY, "--cert", path("server.pem"), "--key", path("server.key"),
             "--log", self.log_path] + list(arguments),
            stdout=subprocess.PIPE, text=True)
        control_port = None
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("relay ended before listening")
            word, _, number = line.partition(" ")
            if word == "CONTROL":
                control_port = int(number)
            elif word == "LISTENING":
                self.port = int(number)
                break
        self.control = socket.create_connection(("127.0.0.1", control_port), timeout=TIMEOUT)
        self.replies = self.control.makefile("r")

    def command(self, **command):
        self.control.sendall(json.dumps(command).encode() + b"\n")
        reply = json.loads(self.replies.readline())
        if not reply.pop("ok"):
            raise AssertionError("relay refused %s: %s" % (command, reply["error"]))
        return reply

    def events(self, event, **match):
        # A control reply comes after the log lines written before it.
        self.command(cmd="mark", text="read")
        with open(self.log_path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
        return [r for r in records if r["event"] == event and all(r.get(k) == v for k, v in match.items())]

    def next_connection(self):
        return self.command(cmd="stats")["connections"] + 1

    def stop(self):
        self.control.close()
        self.replies.close()
        self.process.terminate()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


class TlsFraming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay("--ca", path("ca.pem"), "--export-label", LABEL)

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def setUp(self):
        self.relay.command(cmd="script", set={})

    def test_answers_carry_the_transaction_id_in_network_order(self):
        conn = self.relay.next_connection()
        stream = frame(9, 0, b"\x12\x34" + bytes(range(200)))
        with tls_connect(self.relay.port) as sock:
            sock.sendall(frame(19, 0, {"capabilities": ["udpStreaming"]})
                         + frame(10, 0x01020304, {"clientTs": 1234567})
                         + frame(1, 0x0A0B0C0D, {"clientToken": 7, "streamId": "s"})
                         + frame(3, 0x00000102, {"serverToken": 1})
                         + stream
                         + frame(25, 0xFFFFFFFE, {"cert": "c", "sig": "AB"}))
            answers = [read_frame(sock) for _ in range(6)]
        for answer, head, json_body in [
            (answers[0], "0100" "0013" "00000000", {"capabilities": []}),
            (answers[2], "0100" "0002" "0a0b0c0d", {"result": "OK", "clientToken": 7, "serverToken": 1}),
            (answers[3], "0100" "0004" "00000102", {"result": "OK", "serverToken": 1}),
            (answers[5], "0100" "0019" "fffffffe", {"result": "OK"}),
        ]:
            self.assertEqual(answer[:8].hex(), head)
            self.assertEqual(body(answer), json_body)
        self.assertEqual(answers[1][:8].hex(), "0100000b01020304")
        roundtrip = body(answers[1])
        self.assertEqual(roundtrip["clientTs"], 1234567)
        self.assertGreater(roundtrip["serverIoRxTsNs"], 0)
        self.assertGreaterEqual(roundtrip["serverIoTxTsNs"], roundtrip["serverIoRxTsNs"])
        self.assertEqual(answers[4], stream)

        (tls,) = self.relay.events("tls", conn=conn)
        self.assertIn(tls["version"], ("TLSv1.2", "TLSv1.3"))
        self.assertEqual((tls["clientCN"], tls["sni"]), ("client", "localhost"))
        (logged,) = self.relay.events("frame", conn=conn, dir="in", hex=frame(10, 0x01020304,
                                                                             {"clientTs": 1234567}).hex())
        self.assertEqual(logged["header"], {"version": 1, "reserved": 0, "op": 10, "transactionId": 0x01020304,
                                            "payloadLength": 20})
        self.assertEqual(logged["json"], {"clientTs": 1234567})
        (echo,) = self.relay.events("frame", conn=conn, dir="out", hex=stream.hex())
        self.assertEqual(echo["streamToken"], 0x1234)

    def test_frames_sent_on_command_are_laid_out_as_asked(self):
        with tls_connect(self.relay.port) as sock:
            sock.sendall(frame(19, 0))
            read_frame(sock)
            for command, wire in [
                ({"op": 24, "transactionId": 77, "json": {"material": "abc"}},
                 "0100" "0018" "0000004d" "0012" + b'{"material":"abc"}'.hex()),
                ({"op": 19, "header": {"version": 2}}, "0200" "0013" "00000000" "0000"),
                ({"op": 9, "hex": "00", "header": {"payloadLength": 31745}}, "0100" "0009" "00000000" "7c01" "00"),
                ({"op": 0x1234, "transactionId": 5, "header": {"reserved": 9}, "hex": "beef"},
                 "0109" "1234" "00000005" "0002" "beef"),
            ]:
                self.relay.command(cmd="send", **command)
                self.assertEqual(read_exact(sock, len(wire) // 2).hex(), wire, command)
            self.relay.command(cmd="raw", hex="00ff")
            self.assertEqual(read_exact(sock, 2), b"\x00\xff")

    def test_exporter_matches_openssl(self):
        conn = self.relay.next_connection()
        result = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.relay.port, "-CAfile", path("ca.pem"),
             "-cert", path("client.pem"), "-key", path("client.key"),
             "-keymatexport", LABEL, "-keymatexportlen", "32"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        material = [line.split(":")[1].strip() for line in result.stdout.splitlines()
                    if "Keying material:" in line]
        self.assertEqual(len(material), 1, result.stdout + result.stderr)
        self.relay.command(cmd="wait", until={"closed": conn})
        (exporter,) = self.relay.events("exporter", conn=conn)
        self.assertEqual(exporter["hex"], material[0].lower())

    def test_close_after_frames(self):
        conn = self.relay.next_connection()
        self.relay.command(cmd="script", set={"perConnection": {str(conn): {"closeAfterFrames": 2}}})
        with tls_connect(self.relay.port) as sock:
            sock.sendall(b"".join(frame(10, n, {"clientTs": n}) for n in (1, 2, 3)))
            self.assertEqual([body(read_frame(sock))["clientTs"] for _ in range(2)], [1, 2])
            self.assertEqual(sock.recv(100), b"")
        self.relay.command(cmd="wait", until={"closed": conn})
        self.assertEqual(len(self.relay.events("frame", conn=conn, dir="in")), 2)
        # The next connection is not affected.
        with tls_connect(self.relay.port) as sock:
            sock.sendall(b"".join(frame(10, n, {"clientTs": n}) for n in (1, 2, 3)))
            self.assertEqual([body(read_frame(sock))["clientTs"] for _ in range(3)], [1, 2, 3])

    def test_relay_mode_bridges_a_group_by_tls_and_udp(self):
        # Three clients: a and b in group (m, s), c in (m, other). Stream data
        # reaches the other members of its group only, with their tokens;
        # a UDP offer brings a's path up, and media a sends by UDP reaches b
        # by TLS and comes back to a by UDP until the relay falls silent.
        sys.path.insert(0, HERE)
        from skus_peer import Sealer
        self.relay.command(cmd="script", set={"bridge": True, "firstServerToken": 40,
                                              "perConnection": {}})
        clients = {}
        for name, stream in (("a", "s"), ("b", "s"), ("c", "other")):
            sock = tls_connect(self.relay.port)
            sock.sendall(frame(1, 5, {"missionId": "m", "streamId": stream, "clientToken": 1}))
            clients[name] = (sock, body(read_frame(sock))["serverToken"])
        self.assertEqual([t for _, t in clients.values()], [40, 40, 40])
        (a, _), (b, _), (c, _) = clients.values()
        try:
            a.sendall(frame(9, 0, b"\x00\x28" + b"from-a"))
            self.assertEqual(read_frame(b), frame(9, 0, b"\x00\x28" + b"from-a"))
            b.sendall(frame(9, 0, b"\x00\x28" + b"from-b"))
            self.assertEqual(read_frame(a), frame(9, 0, b"\x00\x28" + b"from-b"))
            c.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                c.recv(1)

            # UDP: the offer comes after the hello's answer.
            self.relay.command(cmd="script", merge={"udp": {"cryptoType": 3, "bytesInIvField": 64,
                                                            "pepper": "pepper"}})
            a.sendall(frame(19, 0, {"capabilities": []}))
            self.assertEqual(read_frame(a)[2:4], b"\x00\x13")
            offer_frame = read_frame(a)
            self.assertEqual(offer_frame[2:4], b"\x00\x10")
            offer = body(offer_frame)
            self.assertEqual((offer["cryptoType"], offer["bytesInIvField"], offer["address"]), (3, 64, "127.0.0.1"))
            sealer = Sealer(3, offer["streamingPwd"], 64, b"pepper")
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            clients["udp"] = (udp, None)
            udp.settimeout(TIMEOUT)
            relay_udp = ("127.0.0.1", offer["port"])

            def datagram(op, counter, payload):
                return sealer.seal(bytes([1, 0, op]) + offer["sessionId"].to_bytes(8, "big")
                                   + counter.to_bytes(4, "big") + payload)

            def receive():
                clear = sealer.open(udp.recv(4096))
                self.assertEqual(clear[:3], b"\x01\x00" + clear[2:3])
                self.assertEqual(int.from_bytes(clear[3:11], "big"), offer["sessionId"])
                return clear[2], int.from_bytes(clear[11:15], "big"), clear[15:]

            udp.sendto(datagram(1, offer["lastCtr"] + 1, b"12345678"), relay_udp)
            self.assertEqual(receive(), (2, 1, b"12345678"))
            # Before op 17 the relay sends a's share by TLS; after, by UDP.
            b.sendall(frame(9, 0, b"\x00\x28" + b"b-tls"))
            self.assertEqual(read_frame(a), frame(9, 0, b"\x00\x28" + b"b-tls"))
            a.sendall(frame(17, 0))
            self.assertEqual(read_frame(a), frame(17, 0))
            b.sendall(frame(9, 0, b"\x00\x28" + b"b-udp"))
            self.assertEqual(receive(), (0, 2, frame(9, 0, b"\x00\x28" + b"b-udp")))
            udp.sendto(datagram(0, offer["lastCtr"] + 2, frame(9, 0, b"\x00\x28" + b"a-udp")), relay_udp)
            self.assertEqual(read_frame(b), frame(9, 0, b"\x00\x28" + b"a-udp"))
            # A replayed counter is refused.
            udp.sendto(datagram(0, offer["lastCtr"] + 2, frame(9, 0, b"\x00\x28" + b"again")), relay_udp)

            # Silent: no probe answer, and b's data goes to a by TLS.
            self.relay.command(cmd="udp", silent=True)
            udp.sendto(datagram(1, offer["lastCtr"] + 3, b"abcdefgh"), relay_udp)
            b.sendall(frame(9, 0, b"\x00\x28" + b"b-silent"))
            self.assertEqual(read_frame(a), frame(9, 0, b"\x00\x28" + b"b-silent"))
            self.relay.command(cmd="udp", silent=False)
            udp.sendto(datagram(1, offer["lastCtr"] + 4, b"ABCDEFGH"), relay_udp)
            self.assertEqual(receive(), (2, 3, b"ABCDEFGH"))
            stats = self.relay.command(cmd="stats")
            self.assertEqual((stats["udpIn"], stats["udpOut"], stats["udpDropped"]),
                             ({"0": 1, "1": 2}, {"0": 1, "2": 2}, 1))
            self.assertEqual(stats["errors"], 1)  # the replay
            with open(self.relay.log_path, encoding="utf-8") as log:
                self.assertNotIn(offer["streamingPwd"], log.read())

            # Silent without knowing it: b's data still goes to a by UDP,
            # where it is lost, until a leaves the path (op 18); then by TLS.
            self.relay.command(cmd="udp", silent=True, unnoticed=True)
            b.sendall(frame(9, 0, b"\x00\x28" + b"b-lost"))
            deadline = time.monotonic() + TIMEOUT
            while self.relay.command(cmd="stats")["udpLost"] < 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            a.sendall(frame(18, 0))
            self.assertEqual(read_frame(a), frame(18, 0))
            b.sendall(frame(9, 0, b"\x00\x28" + b"b-after"))
            self.assertEqual(read_frame(a), frame(9, 0, b"\x00\x28" + b"b-after"))
            udp.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                udp.recv(4096)
            self.assertEqual(self.relay.command(cmd="stats")["udpLost"], 1)
            self.relay.command(cmd="udp", silent=False)

            # Leaving: b's op 3 ends its membership.
            b.sendall(frame(3, 6, {"serverToken": 40}))
            self.assertEqual(body(read_frame(b)), {"result": "OK", "serverToken": 40})
            a.sendall(frame(9, 0, b"\x00\x28" + b"nobody"))
            b.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                b.recv(1)
            self.assertEqual(self.relay.events("bridge")[-1]["to"], [])
        finally:
            for sock, _ in clients.values():
                sock.close()

    def test_floods_follow_the_client_name(self):
        # A flood set for the client's certificate name reaches each of its
        # connections, with the payload the script names; a payload nested
        # too deep for python's own JSON reader is sent (and logged) all the
        # same.
        deep = '{"material":"m","deep":' + "[" * 3000 + "]" * 3000 + "}"
        for plan, payload in [({"json": {"material": "m"}}, b'{"material":"m"}'),
                              ({"text": deep}, deep.encode())]:
            with self.subTest(payload=payload[:20]):
                conn = self.relay.next_connection()
                self.relay.command(cmd="script", set={"perClient": {"client": {"flood": dict(
                    plan, op=24, perSecond=1000)}, "other": {"flood": {"perSecond": 1000}}}})
                with tls_connect(self.relay.port) as sock:
                    for _ in range(20):
                        self.assertEqual(read_frame(sock), frame(24, 0, payload))
                self.relay.command(cmd="wait", until={"closed": conn})
                self.assertEqual(self.relay.events("error", conn=conn), [])

    def test_a_new_offer_and_noise_on_the_udp_path(self):
        # An offer on command, with options of its own, replaces the session;
        # noise goes to where the path's last valid datagram came from, once
        # one came.
        # A relay of its own: the others' checks count the datagrams of theirs.
        relay = Relay("--ca", path("ca.pem"), "--script-json",
                      json.dumps({"udp": {}, "udpFlood": {"perSecond": 2000, "bytes": 48}}))
        self.addCleanup(relay.stop)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(TIMEOUT)
        with tls_connect(relay.port) as sock, udp:
            sock.sendall(frame(19, 0, {"capabilities": []}))
            read_frame(sock)
            first = body(read_frame(sock))
            relay.command(cmd="udpOffer", conn=1, udp={"bytesInIvField": 64})
            offer = body(read_frame(sock))
            self.assertEqual((first["bytesInIvField"], offer["bytesInIvField"]), (0, 64))
            self.assertNotEqual(first["sessionId"], offer["sessionId"])
            _, reply = probe_session(udp, offer, 1, 64)
            session = offer["sessionId"].to_bytes(8, "big")
            self.assertEqual(reply[:11] + b"...", bytes([1, 0, 2]) + session + b"...")
            noise = [udp.recv(4096) for _ in range(100)]
            self.assertEqual({len(d) for d in noise}, {48})
        stats = relay.command(cmd="stats")
        self.assertEqual(stats["udpIn"], {"1": 1})
        self.assertGreaterEqual(stats["udpFlood"], 100)

    def udp_relay(self, udp=None):
        # A relay that offers the UDP path at the hello (with the options
        # `udp`), and a UDP socket to speak to it.
        relay = Relay("--ca", path("ca.pem"), "--script-json", json.dumps({"udp": udp or {}}))
        self.addCleanup(relay.stop)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(TIMEOUT)
        return relay, udp

    @staticmethod
    def two_replies(sock, udp):
        # The hello, the offer it brings (AES, full IVs), and two probes
        # answered: the session's sealer and the second reply as sent.
        sock.sendall(frame(19, 0, {"capabilities": []}))
        read_frame(sock)
        offer = body(read_frame(sock))
        sealer, _ = probe_session(udp, offer, 1, 0)
        session = offer["sessionId"].to_bytes(8, "big")
        udp.sendto(sealer.seal(bytes([1, 0, 1]) + session + (offer["lastCtr"] + 2).to_bytes(4, "big") +
                               b"probe 2."), ("127.0.0.1", offer["port"]))
        return sealer, udp.recv(4096)

    def test_a_forged_copy_differs_only_in_the_flipped_bits(self):
        # "udpForge" resends the relay's last datagram with clear-text bits
        # flipped through the IV (AES, full IVs) or the cipher text
        # (ChaCha20): it opens under the session's key as that datagram with
        # the counter 2^30 further, or as far as its "jump" asks (bits of
        # one counter byte or of several flipped). An AES datagram with a
        # pooled IV cannot be forged so.
        relay, udp = self.udp_relay()
        with tls_connect(relay.port) as sock, udp:
            sock.sendall(frame(19, 0, {"capabilities": []}))
            read_frame(sock)
            read_frame(sock)  # the offer made at the hello
            for crypto_type, iv_bytes in ((1, 0), (3, 0), (3, 64), (1, 64)):
                with self.subTest(crypto_type=crypto_type, iv_bytes=iv_bytes):
                    relay.command(cmd="udpOffer", conn=1, udp={"cryptoType": crypto_type, "bytesInIvField": iv_bytes})
                    offer = body(read_frame(sock))
                    sealer, reply = probe_session(udp, offer, crypto_type, iv_bytes)
                    if crypto_type == 1 and iv_bytes:
                        with self.assertRaises(AssertionError):
                            relay.command(cmd="udpForge", conn=1)
                        continue
                    counter = int.from_bytes(reply[11:15], "big")
                    for command, jump in (({}, 1 << 30), ({"jump": 16}, 16), ({"jump": 300}, 300)):
                        relay.command(cmd="udpForge", conn=1, **command)
                        forged = sealer.open(udp.recv(4096))
                        self.assertEqual(forged[:11] + forged[15:], reply[:11] + reply[15:])
                        self.assertEqual(int.from_bytes(forged[11:15], "big"), counter + jump)
        self.assertEqual(relay.command(cmd="stats")["udpForged"], 9)

    def test_a_forged_pair_and_a_replay_are_made_from_the_datagrams_sent(self):
        # "udpForge" with "pair" copies the relay's last two datagrams, each
        # with its own counter moved as far, and with "mark" flips the first
        # byte of the payload too; "udpReplay" sends what the relay sent
        # again, byte for byte, in order.
        relay, udp = self.udp_relay()
        with tls_connect(relay.port) as sock, udp:
            sealer, second = self.two_replies(sock, udp)
            relay.command(cmd="udpReplay", conn=1)
            replayed = [udp.recv(4096), udp.recv(4096)]
            self.assertEqual(replayed[1], second)
            relay.command(cmd="udpForge", conn=1, jump=48, pair=True)
            forged = [sealer.open(udp.recv(4096)) for _ in range(2)]
            sent = [sealer.open(d) for d in replayed]
            for copy, original in zip(forged, sent):
                self.assertEqual(copy[:11] + copy[15:], original[:11] + original[15:])
                self.assertEqual(int.from_bytes(copy[11:15], "big"), int.from_bytes(original[11:15], "big") + 48)
            self.assertEqual(int.from_bytes(sent[1][11:15], "big"), int.from_bytes(sent[0][11:15], "big") + 1)
            # Marked: the first payload byte has bit 7 flipped as well.
            relay.command(cmd="udpForge", conn=1, jump=48, mark=True)
            marked = sealer.open(udp.recv(4096))
            self.assertEqual(marked[:11] + bytes([marked[15] ^ 0x80]) + marked[16:], sent[1][:11] + sent[1][15:])
        stats = relay.command(cmd="stats")
        self.assertEqual((stats["udpForged"], stats["udpReplayed"]), (3, 2))

    def test_a_forged_run_and_a_far_track_follow_on(self):
        # "udpForge" with "run" sends copies of the last datagram at
        # consecutive counters from "jump" on, and with "far" copies on a far
        # track after them: opened by a pair a million ahead the first time,
        # each later copy's counter the next after the last one sent there.
        relay, udp = self.udp_relay()
        with tls_connect(relay.port) as sock, udp:
            sealer, second = self.two_replies(sock, udp)
            last = sealer.open(second)
            counter = int.from_bytes(last[11:15], "big")

            def counters(count):
                # The counters of the next `count` copies, each opening as a
                # datagram of the session.
                opened = [sealer.open(udp.recv(4096)) for _ in range(count)]
                self.assertTrue(all(copy[:11] == last[:11] for copy in opened))
                return [int.from_bytes(copy[11:15], "big") for copy in opened]

            relay.command(cmd="udpForge", conn=1, jump=1, run=3, far=2)
            far = counter + 1000000
            self.assertEqual(counters(7), [counter + 1, counter + 2, counter + 3, far - 1, far, far + 1, far + 2])
            relay.command(cmd="udpForge", conn=1, jump=1, far=1)
            self.assertEqual(counters(2), [counter + 1, far + 3])
        self.assertEqual(relay.command(cmd="stats")["udpForged"], 9)

    def test_a_standing_forger_steals_replies_runs_after_every_nth_and_copies_one_at_a_leave(self):
        # "udpForge" with "standing": before each reply a copy of the last
        # datagram at the reply's counter, after it the reply moved onto the
        # far track (opened by a pair the first time); after every n-th
        # datagram a run at the next counters and pairs at new far places;
        # 1 ms after an op 18 the last reply moved onto the far track.
        relay, udp = self.udp_relay()
        with tls_connect(relay.port) as sock, udp:
            sock.sendall(frame(19, 0, {"capabilities": []}))
            read_frame(sock)
            offer = body(read_frame(sock))
            sealer, first = probe_session(udp, offer, 1, 0)
            session = offer["sessionId"].to_bytes(8, "big")
            start = int.from_bytes(first[11:15], "big")
            far = start + 1000000

            def probe(n):
                udp.sendto(sealer.seal(bytes([1, 0, 1]) + session + (offer["lastCtr"] + n).to_bytes(4, "big") +
                                       b"probe %d." % n), ("127.0.0.1", offer["port"]))

            def received(count):
                opened = [sealer.open(udp.recv(4096)) for _ in range(count)]
                self.assertTrue(all(clear[:11] == first[:11] for clear in opened))
                return [(int.from_bytes(clear[11:15], "big"), clear[15:]) for clear in opened]

            relay.command(cmd="udpForge", conn=1, standing={"steal": True, "every": 3, "run": 2, "pairs": 1})
            probe(2)
            self.assertEqual(received(5), [(start + 1, b"probe..."), (start + 1, b"probe 2."), (far, b"probe..."),
                                           (far + 1, b"probe 2."), (far + 2, b"probe 2.")])
            probe(3)
            self.assertEqual(received(3), [(start + 2, b"probe 2."), (start + 2, b"probe 3."),
                                           (far + 3, b"probe 3.")])
            probe(4)
            self.assertEqual(received(7), [(start + 3, b"probe 3."), (start + 3, b"probe 4."), (far + 4, b"probe 4."),
                                           (start + 4, b"probe 4."), (start + 5, b"probe 4."),
                                           (start + 2000002, b"probe 3."), (start + 2000003, b"probe 4.")])
            relay.command(cmd="udpForge", conn=1, standing={"leaveCopy": True})
            sock.sendall(frame(18, 0))
            self.assertEqual(received(1), [(far + 5, b"probe 4.")])
            relay.command(cmd="udpForge", conn=1, standing=None)
            probe(5)
            self.assertEqual(received(1), [(start + 4, b"probe 5.")])
        self.assertEqual(relay.command(cmd="stats")["udpForged"], 13)

    def test_the_relays_own_counter_starts_where_asked_and_jumps_across_the_wrap(self):
        # "firstCtr" numbers the relay's first datagram; "udpJump" moves its
        # next one that many steps on, 0 skipped as the relay counts.
        relay, udp = self.udp_relay({"firstCtr": 4294967290})
        with tls_connect(relay.port) as sock, udp:
            sock.sendall(frame(19, 0, {"capabilities": []}))
            read_frame(sock)
            offer = body(read_frame(sock))
            sealer, first = probe_session(udp, offer, 1, 0)
            self.assertEqual(int.from_bytes(first[11:15], "big"), 4294967290)
            session = offer["sessionId"].to_bytes(8, "big")
            replies = []
            for n, by in ((2, 10), (3, 1000000)):
                jumped = relay.command(cmd="udpJump", conn=1, by=by)["jumped"]
                udp.sendto(sealer.seal(bytes([1, 0, 1]) + session + (offer["lastCtr"] + n).to_bytes(4, "big") +
                                       b"probe %d." % n), ("127.0.0.1", offer["port"]))
                reply = sealer.open(udp.recv(4096))
                replies.append((jumped[0]["next"], int.from_bytes(reply[11:15], "big")))
            self.assertEqual(replies, [(5, 5), (1000005, 1000005)])

    def test_control_on_stdin_lasts_through_busy_connections(self):
        # Commands on stdin are still answered after the relay has handled
        # (and collected the garbage of) thousands of frames.
        process = subprocess.Popen([sys.executable, RELAY, "--cert", path("server.pem"), "--key", path("server.key"),
                                    "--control", "stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.stdin.close)
        self.addCleanup(process.wait, TIMEOUT)
        self.addCleanup(process.terminate)
        port = int(process.stdout.readline().split()[1])
        with tls_connect(port, certificate=False) as sock:
            for _ in range(5):
                sock.sendall(b"".join(frame(10, n + 1, {"clientTs": n}) for n in range(1000)))
                for _ in range(1000):
                    read_frame(sock)
        process.stdin.write(json.dumps({"cmd": "stats"}) + "\n")
        process.stdin.flush()
        reply = [None]
        reader = threading.Thread(target=lambda: reply.__setitem__(0, process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(TIMEOUT)
        self.assertTrue((reply[0] or "").startswith("REPLY "), reply[0])
        self.assertEqual(json.loads(reply[0][6:])["framesIn"], {"10": 5000})

    def test_client_without_certificate_is_refused(self):
        conn = self.relay.next_connection()
        with self.assertRaises((ssl.SSLError, EOFError, ConnectionError)):
            with tls_connect(self.relay.port, certificate=False) as sock:
                sock.sendall(frame(19, 0))
                read_frame(sock)
        self.relay.command(cmd="wait", until={"closed": conn})
        self.assertEqual(len(self.relay.events("tlsError", conn=conn)), 1)


def upgrade_request(key=RFC_KEY, protocols=SUBPROTOCOL):
    return ["GET /relay HTTP/1.1", "Host: localhost:443", "Upgrade: websocket", "Connection: Upgrade",
            "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: " + protocols]


def upgrade(sock, lines):
    """Sends the request lines; returns the answer's status line and headers
    (lower-case names) and any bytes after its head."""
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("connection ended in the answer head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status, *fields = head.decode().split("\r\n")
    return status, {n.strip().lower(): v.strip() for n, _, v in (f.partition(":") for f in fields)}, rest


class WebSocketFraming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay("--transport", "wss")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def setUp(self):
        self.relay.command(cmd="script", set={})

    def test_upgrade_and_server_frames(self):
        conn = self.relay.next_connection()
        with tls_connect(self.relay.port, certificate=False) as sock:
            status, headers, rest = upgrade(sock, upgrade_request())
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            self.assertEqual(headers["sec-websocket-accept"], RFC_ACCEPT)
            self.assertEqual((headers["upgrade"], headers["connection"], headers["sec-websocket-protocol"]),
                             ("websocket", "Upgrade", SUBPROTOCOL))
            self.assertEqual(rest, b"")
            hello = frame(19, 0, {"capabilities": []})
            for command, wire in [
                # Unmasked binary frame of the complemented relay frame.
                ({"cmd": "send", "op": 19, "json": {"capabilities": []}},
                 bytes([0x82, len(hello)]) + invert(hello)),
                # Masked: the version byte 01 goes out as 01 ^ ff ^ 11 = ef.
                ({"cmd": "send", "op": 19, "ws": {"mask": True, "maskKey": "11223344"}},
                 bytes.fromhex("828a11223344" "ef" "dd" "cc" "a8" "ee" "dd" "cc" "bb" "ee" "dd")),
                ({"cmd": "send", "op": 19, "ws": {"rsv": 4}}, bytes.fromhex("c20a") + invert(frame(19, 0))),
                ({"cmd": "ws", "opcode": "ping", "length": 126}, bytes.fromhex("897e007e") + bytes(range(126))),
                ({"cmd": "ws", "opcode": "text", "text": "hello"}, b"\x81\x05hello"),
                ({"cmd": "ws", "opcode": "close", "hex": "03e8"}, bytes.fromhex("880203e8")),
            ]:
                self.relay.command(**command)
                self.assertEqual(read_exact(sock, len(wire)).hex(), wire.hex(), command)
        (request,) = self.relay.events("upgradeRequest", conn=conn)
        self.assertEqual(request["lines"], upgrade_request())
        self.assertEqual((request["accept"], request["protocols"]), (RFC_ACCEPT, [SUBPROTOCOL]))

    def test_relay_frames_through_an_independent_client(self):
        conn = self.relay.next_connection()

        async def talk():
            async with websockets.connect("wss://localhost:%d/relay" % self.relay.port, ssl=client_context(False),
                                          subprotocols=[SUBPROTOCOL], compression=None,
                                          open_timeout=TIMEOUT) as ws:
                self.assertEqual(ws.subprotocol, SUBPROTOCOL)
                await ws.send(invert(frame(10, 0x01020304, {"clientTs": 5})))
                answer = invert(await ws.recv())
                self.assertEqual(answer[:8].hex(), "0100000b01020304")
                self.assertEqual(body(answer)["clientTs"], 5)
                stream = frame(9, 0, b"\x00\x07" + bytes(300))
                await ws.send(invert(stream))
                self.assertEqual(invert(await ws.recv()), stream)
                # The relay answers a ping, and the client answers the relay's.
                await asyncio.wait_for(await ws.ping(b"xy"), TIMEOUT)
                # The control connection blocks; the client must keep reading meanwhile.
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, lambda: self.relay.command(cmd="ws", opcode="ping", hex="cafe"))
                await loop.run_in_executor(None, lambda: self.relay.command(cmd="wait", until={"wsIn": {"10": 1}}))

        asyncio.run(talk())
        (pong,) = self.relay.events("ws", conn=conn, dir="in", opcode=10)
        self.assertEqual((pong["hex"], pong["masked"]), ("cafe", True))
        self.assertEqual(len(self.relay.events("error", conn=conn)), 0)

    def test_answers_other_than_switching_protocols(self):
        for plan, status_line, location in [
            ({"status": 302, "location": "wss://localhost:8443/p"}, "HTTP/1.1 302 Found", "wss://localhost:8443/p"),
            ({"status": 301, "location": "https://localhost/q"}, "HTTP/1.1 301 Moved Permanently",
             "https://localhost/q"),
            ({"status": 307}, "HTTP/1.1 307 Temporary Redirect", None),
            ({"status": 200}, "HTTP/1.1 200 OK", None),
        ]:
            with self.subTest(plan=plan):
                self.relay.command(cmd="script", set={"upgrade": plan})
                with tls_connect(self.relay.port, certificate=False) as sock:
                    status, headers, _ = upgrade(sock, upgrade_request())
                self.assertEqual(status, status_line)
                self.assertEqual(headers.get("location"), location)
                self.assertNotIn("sec-websocket-accept", headers)


def read_text(name):
    with open(name, encoding="ascii") as f:
        return f.read()


def sign(material, key_file="client.key"):
    """The link's signature of a challenge, made here with python3-cryptography:
    SHA-256 ECDSA (the test keys are P-256), DER, upper-case hex."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    with open(path(key_file), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return key.sign(material.encode("utf-8"), ec.ECDSA(hashes.SHA256())).hex().upper()


class StrictRelay(unittest.TestCase):
    """--strict: the relay sends only what docs/relay-protocol.md lets a relay
    send, and checks each peer-authentication answer it gets."""

    @classmethod
    def setUpClass(cls):
        cls.relay = Relay("--ca", path("ca.pem"), "--strict")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def setUp(self):
        self.relay.command(cmd="script", set={})

    def refusal(self, **command):
        self.relay.control.sendall(json.dumps(command).encode() + b"\n")
        reply = json.loads(self.relay.replies.readline())
        self.assertFalse(reply["ok"], command)
        return reply["error"]

    def test_what_a_relay_does_not_send_is_refused(self):
        conn = self.relay.next_connection()
        with tls_connect(self.relay.port) as sock:
            sock.sendall(frame(19, 0, {"capabilities": []}))
            self.assertEqual(read_frame(sock)[:8].hex(), "0100001300000000")
            for command in [
                {"cmd": "raw", "hex": "00"},
                {"cmd": "send", "op": 12, "json": {}},
                {"cmd": "send", "op": 1, "json": {}},
                {"cmd": "send", "op": 2, "transactionId": 5, "json": {"result": "OK"}},
                {"cmd": "send", "op": 11, "json": {"clientTs": 1}},
                {"cmd": "send", "op": 24, "transactionId": 3, "json": {"material": "m"}},
                {"cmd": "send", "op": 24, "json": {"material": ""}},
                {"cmd": "send", "op": 25, "json": {"result": "OK"}},
                {"cmd": "send", "op": 16, "text": "not json"},
                {"cmd": "send", "op": 9, "hex": "00"},
                {"cmd": "send", "op": 19, "header": {"version": 2}},
                {"cmd": "send", "op": 19, "header": {"payloadLength": 3}},
                {"cmd": "send", "op": 6, "ws": {"complement": False}},
                {"cmd": "script", "set": {"ops": {"25": "ignore"}}},
                {"cmd": "script", "set": {"ops": {"10": "ignore"}}},
                {"cmd": "script", "set": {"ops": {"1": {"hex": "00"}}}},
                {"cmd": "script", "set": {"noTls": True}},
                {"cmd": "script", "set": {"upgrade": {"status": 200}}},
                {"cmd": "script", "set": {"onConnect": [{"cmd": "raw", "hex": "00"}]}},
            ]:
                with self.subTest(command=command):
                    self.assertIn("strict", self.refusal(**command))
            # What the document names goes out as asked, and the answers of the
            # link's requests carry their ids.
            self.relay.command(cmd="send", op=6)
            self.relay.command(cmd="send", op=24, json={"material": "m"})
            sock.sendall(frame(10, 9, {"clientTs": 5}))
            self.assertEqual(read_frame(sock), frame(6, 0))
            self.assertEqual(read_frame(sock), frame(24, 0, {"material": "m"}))
            self.assertEqual(read_frame(sock)[:8].hex(), "0100000b00000009")
        self.assertEqual(self.relay.command(cmd="stats")["perConnection"][str(conn)]["errors"], 0)

    def test_each_answer_to_a_challenge_is_checked_and_answered_with_its_id(self):
        conn = self.relay.next_connection()
        self.relay.command(cmd="script", set={"challengeEveryMs": 20})
        with tls_connect(self.relay.port) as sock:
            materials = []
            while len(materials) < 3:
                challenge = read_frame(sock)
                self.assertEqual(challenge[:8].hex(), "0100001800000000")
                materials.append(body(challenge)["material"])
            self.relay.command(cmd="script", set={})
            self.assertEqual(len(set(materials)), 3)
            # Signed as the link signs; a signature of other bytes; the right
            # bytes signed with a certificate the link did not present in TLS.
            client, server = read_text(path("client.pem")), read_text(path("server.pem"))
            sock.sendall(frame(25, 7, {"cert": client, "sig": sign(materials[0])})
                         + frame(25, 8, {"cert": client, "sig": sign("other")})
                         + frame(25, 9, {"cert": server, "sig": sign(materials[2], "server.key")}))
            answers = []
            while len(answers) < 3:
                answer = read_frame(sock)
                if answer[2:4] != b"\x00\x18":
                    answers.append(answer)
        self.assertEqual([(a[:8].hex(), body(a)) for a in answers],
                         [("0100001900000007", {"result": "OK"}),
                          ("0100001900000008", {"result": "Failed"}),
                          ("0100001900000009", {"result": "Failed"})])
        self.assertEqual([r["verified"] for r in self.relay.events("peerAuth", conn=conn)], [True, False, False])


if __name__ == "__main__":
    unittest.main(verbosity=2)
