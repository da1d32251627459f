#!/usr/bin/python3
"""An AirPlay 2 sender written for the test, on Python's standard library and `cryptography`
alone, runs the AirPlay 2 road against receiver_harness over loopback: pairing (transient
pair-setup, or PIN pair-setup then pair-verify), the encrypted control channel, the session
SETUP and its event channel, the playback and control requests, and TEARDOWN.

  ap2_road.py RECEIVER_HARNESS
"""
import os
import plistlib
import signal
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "ferrowind" / "tests" / "peers"))
import pairing_peer  # noqa: E402
import srp_peer  # noqa: E402
import transport_peer  # noqa: E402

PIN = "2718"
SETUP_CODE = "3939"
URL = "rtsp://127.0.0.1/9144321"


def check(condition, what):
    if not condition:
        sys.exit(f"check failed: {what}")
    print(f"ok - {what}")


class Sealed:
    """One direction pair of an encrypted channel: 1,024-byte blocks under ChaCha20-Poly1305."""

    def __init__(self, secret, kind):
        salt, read_info, write_info = transport_peer.LABELS[kind]
        self.write = ChaCha20Poly1305(transport_peer.hkdf(secret, salt, write_info))
        self.read = ChaCha20Poly1305(transport_peer.hkdf(secret, salt, read_info))
        self.wc = 0
        self.rc = 0
        self.pending = b""

    def seal(self, data):
        out = b""
        for start in range(0, len(data), 1024):
            block = data[start:start + 1024]
            header = len(block).to_bytes(2, "little")
            out += header + self.write.encrypt(transport_peer.nonce(self.wc), block, header)
            self.wc += 1
        return out

    def open(self, data):
        self.pending += data
        plain = b""
        while len(self.pending) >= 2:
            n = int.from_bytes(self.pending[:2], "little")
            if len(self.pending) < 2 + n + 16:
                break
            plain += self.read.decrypt(transport_peer.nonce(self.rc), self.pending[2:2 + n + 16], self.pending[:2])
            self.rc += 1
            self.pending = self.pending[2 + n + 16:]
        return plain


def split_message(plain):
    """One complete head and body from the front of the bytes, or None."""
    end = plain.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = plain[:end].decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    if len(plain) < end + 4 + length:
        return None
    return lines[0], headers, plain[end + 4:end + 4 + length], plain[end + 4 + length:]


class Control:
    """The control connection, in clear until pairing gives it keys."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.settimeout(15)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.cseq = 0
        self.channel = None
        self.plain = b""

    def request(self, method, path=URL, body=b"", content_type=None, headers=None):
        self.cseq += 1
        head = f"{method} {path} RTSP/1.0\r\nCSeq: {self.cseq}\r\nUser-Agent: AirPlay/665.13\r\n"
        for name, value in (headers or {}).items():
            head += f"{name}: {value}\r\n"
        if body:
            head += f"Content-Type: {content_type or 'application/octet-stream'}\r\nContent-Length: {len(body)}\r\n"
        data = head.encode() + b"\r\n" + body
        self.sock.sendall(self.channel.seal(data) if self.channel else data)
        return self.reply()

    def plist(self, method, path=URL, value=None):
        body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY) if value is not None else b""
        status, headers, body = self.request(method, path, body, "application/x-apple-binary-plist")
        check(status == "RTSP/1.0 200 OK", f"{method} {path} is answered 200")
        if not body:
            return None
        check(headers.get("content-type") == "application/x-apple-binary-plist", f"{method} answers a binary plist")
        return plistlib.loads(body, dict_type=list_dict)

    def reply(self):
        while True:
            message = split_message(self.plain)
            if message:
                status, headers, body, self.plain = message
                if headers.get("cseq") != str(self.cseq):
                    sys.exit(f"check failed: reply {self.cseq} carries CSeq {headers.get('cseq')}")
                return status, headers, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before a reply")
            self.plain += self.channel.open(chunk) if self.channel else chunk

    def closed_by_peer(self):
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


class list_dict(dict):
    """A dictionary that remembers the order its keys were read in, for the key order checks."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.order = list(self.keys())

    def __setitem__(self, key, value):
        if key not in self:
            self.order.append(key)
        super().__setitem__(key, value)


def transient_pair(control):
    _, _, m2 = control.request("POST", "/pair-setup", pairing_peer.tlv((6, b"\x01"), (0, b"\x00"), (19, b"\x10")))
    items = pairing_peer.untlv(m2)
    values = srp_peer.client_values(SETUP_CODE.encode(), items[2], srp_peer.num(items[3]),
                                    int.from_bytes(os.urandom(32), "big"))
    _, _, m4 = control.request("POST", "/pair-setup", pairing_peer.tlv((6, b"\x03"), (3, values["A"]), (4, values["M1"])))
    check(pairing_peer.untlv(m4).get(4) == values["M2"], "transient M4 carries the receiver's proof, in clear")
    control.channel = Sealed(values["K"], "control")
    return values["K"]


def pin_pair(port, controller_seed, controller_id):
    """PIN pair-setup on a connection of its own; returns the receiver's long-term key."""
    control = Control(port)
    _, _, m2 = control.request("POST", "/pair-setup", pairing_peer.tlv((6, b"\x01"), (0, b"\x00")))
    items = pairing_peer.untlv(m2)
    values = srp_peer.client_values(PIN.encode(), items[2], srp_peer.num(items[3]), int.from_bytes(os.urandom(32), "big"))
    _, _, m4 = control.request("POST", "/pair-setup", pairing_peer.tlv((6, b"\x03"), (3, values["A"]), (4, values["M1"])))
    check(pairing_peer.untlv(m4).get(4) == values["M2"], "PIN M4 carries the receiver's proof")
    _, _, m6 = control.request("POST", "/pair-setup", pairing_peer.setup_m5(values["K"], controller_seed, controller_id))
    _, receiver_ltpk = pairing_peer.setup_m6(values["K"], m6)
    control.close()
    return receiver_ltpk


def pair_verify(control, controller_seed, controller_id, receiver_ltpk):
    eph = os.urandom(32)
    _, _, m2 = control.request("POST", "/pair-verify", pairing_peer.verify_m1(eph))
    m3, shared = pairing_peer.verify_m3(eph, controller_seed, controller_id, receiver_ltpk, m2)
    _, _, m4 = control.request("POST", "/pair-verify", m3)
    check(m4 == bytes.fromhex("060104"), "pair-verify M4 in clear")
    control.channel = Sealed(shared, "control")
    return shared


def read_event(sock, channel):
    plain = b""
    while True:
        message = split_message(plain)
        if message:
            return message
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("event channel closed")
        plain += channel.open(chunk)


def session_setup(control, secret, extra):
    body = {"timingProtocol": "PTP", "deviceID": "AA:BB:CC:DD:EE:FF", "sessionUUID": "8EB266BA-B741-40C5",
            "isScreenMirroringSession": False, "timingPeerInfo": {"Addresses": ["127.0.0.1"], "ID": "127.0.0.1"}}
    body.update(extra)
    answer = control.plist("SETUP", URL, body)
    check(answer.order == ["timingPeerInfo", "eventPort", "timingPort"], "session SETUP answers its keys in order")
    check(answer["timingPeerInfo"] == {"Addresses": ["127.0.0.1"], "ID": "127.0.0.1"}, "timingPeerInfo names the receiver")
    check(answer["timingPort"] == 0, "no NTP timing port for a paired sender")
    events = socket.create_connection(("127.0.0.1", answer["eventPort"]), timeout=15)
    channel = Sealed(secret, "event")
    line, headers, body, _ = read_event(events, channel)
    update = plistlib.loads(body)
    check(line == "POST /command RTSP/1.0" and update["type"] == "updateInfo", "the event channel's first request is updateInfo")
    check(update["value"]["features"] == 0x527FFEE6, "updateInfo carries the features")
    return answer, events


def playback_requests(control):
    status, headers, _ = control.request("RECORD")
    check(status == "RTSP/1.0 200 OK" and headers.get("audio-latency") == "0", "RECORD answers Audio-Latency 0")
    control.plist("SETPEERS", URL, ["127.0.0.1", "::1"])
    control.plist("SETPEERSX", URL, [{"ID": "x"}, "127.0.0.1"])
    control.plist("SETRATEANCHORTIME", URL, {"rate": 1, "rtpTime": 1000, "networkTimeSecs": 10, "networkTimeFrac": 0})
    control.plist("FLUSHBUFFERED", URL, {"flushFromSeq": 1, "flushUntilSeq": 9, "flushFromTS": 352, "flushUntilTS": 3520})
    control.plist("POST", "/command", {"type": "updateMRNowPlayingInfo", "params": {}})
    control.plist("POST", "/audioMode", {"audioMode": "default"})
    check(control.plist("POST", "/feedback") is None, "feedback without a buffered stream is an empty 200")


def teardown(control):
    status, headers, _ = control.request("TEARDOWN")
    check(status == "RTSP/1.0 200 OK" and headers.get("connection") == "close", "TEARDOWN answers Connection: close")
    check(control.closed_by_peer(), "the control connection closes after TEARDOWN")


class Harness:
    def __init__(self, harness, record, *args):
        self.log = open(os.path.join(record, "harness.log"), "w")
        self.proc = subprocess.Popen([harness, "--record", record, *args], stdout=subprocess.PIPE, stderr=self.log,
                                     text=True)
        first = self.proc.stdout.readline().split()
        check(len(first) == 2 and first[0] == "listening", "the harness listens")
        self.port = int(first[1])
        self.record = record

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        check(self.proc.wait(timeout=20) == 0, "the harness stops cleanly")
        self.log.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def log_text(self):
        return Path(self.record, "harness.log").read_text(errors="replace")


def transient_road(harness_path, work):
    harness = Harness(harness_path, work)
    try:
        control = Control(harness.port)
        secret = transient_pair(control)
        info = control.plist("GET", "/info")
        check(info["statusFlags"] == 0x4, "GET /info over the encrypted channel")
        _, events = session_setup(control, secret, {"ekey": os.urandom(16), "eiv": os.urandom(16)})
        playback_requests(control)
        teardown(control)
        events.close()
        harness.stop()
    finally:
        harness.kill()
    log = harness.log_text()
    check("AP2 play start" in log and "rtp_time=1000" in log, "the rate anchor is logged")
    check("FLUSHBUFFERED from_seq=1 until_seq=9" in log, "the flush range is logged")
    check("SETPEERS peers=\"[127.0.0.1, ::1]\"" in log or "SETPEERS peers=[127.0.0.1, ::1]" in log, "the peers are logged")


def pin_road(harness_path, work):
    harness = Harness(harness_path, work, "--pin", PIN)
    try:
        seed, controller_id = os.urandom(32), b"5A1C1B2D-0000-4E0B-8C51-6A2E0D4F7B19"
        receiver_ltpk = pin_pair(harness.port, seed, controller_id)
        control = Control(harness.port)
        shared = pair_verify(control, seed, controller_id, receiver_ltpk)
        _, events = session_setup(control, shared, {"ekey": os.urandom(16), "eiv": os.urandom(16)})
        playback_requests(control)
        teardown(control)
        events.close()
        harness.stop()
    finally:
        harness.kill()


def main():
    signal.alarm(150)
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "transient"))
        os.mkdir(os.path.join(work, "pin"))
        transient_road(harness, os.path.join(work, "transient"))
        pin_road(harness, os.path.join(work, "pin"))


if __name__ == "__main__":
    main()
