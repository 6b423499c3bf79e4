"""What the scripts that have talk-host processes meet through the test relay
(tests/relay/test_relay.py) share: free ports on 127.0.0.1 and the files of a
run (the relay's certificates, the hosts' identity, the tone they send)."""
import os
import socket
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_ports(count):
    """`count` UDP ports on 127.0.0.1 that were free a moment ago."""
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def make_run_files(folder, name, seconds):
    """In `folder`: certs/ (tests/net/make_certs.py: the relay's server.pem and
    key, the ca.pem the hosts trust), identity.pem and identity.key (the
    hosts' P-256 identity, CN `name`), tone.wav (1 kHz, `seconds` long, 16
    kHz stereo 16-bit)."""
    os.makedirs(os.path.join(folder, "certs"))
    subprocess.run([sys.executable, os.path.join(ROOT, "tests/net/make_certs.py"), os.path.join(folder, "certs")],
                   check=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", os.path.join(folder, "identity.key"), "-out", os.path.join(folder, "identity.pem"),
                    "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True)
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "2", "-b", "16", os.path.join(folder, "tone.wav"), "synth",
                    str(seconds), "sine", "1000", "vol", "0.25"], check=True)
