#!/usr/bin/python3
"""An AirPlay 2 sender written for the test, on Python's standard library and `cryptography`
alone, runs the AirPlay 2 road against receiver_harness over loopback: pairing (transient
pair-setup, or PIN pair-setup then pair-verify), the encrypted control channel, the session
SETUP and its event channel, the playback and control requests, and TEARDOWN.

Its streams: screen mirroring (a real H.264 clip from Debian's ffmpeg in encrypted mirroring
packets, recorded by the harness as it was sent), buffered AAC-LC audio played from its rate
anchor and realtime ALAC audio (both recorded as PCM matching their source), and a mirroring
SETUP from a second loopback address, which does not get the first sender's media key.

  ap2_road.py RECEIVER_HARNESS
"""
import hashlib
import os
import plistlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

ROOT = Path(__file__).resolve().parents[2]
PEERS = ROOT / "ferrowind" / "tests" / "protocol_peers"
sys.path.insert(0, str(PEERS))
sys.path.insert(0, str(ROOT / "tests" / "senders"))
import ap1_senders  # noqa: E402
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


def prefix16(*parts):
    return hashlib.sha512(b"".join(parts)).digest()[:16]


def stream_setup(control, stream):
    answer = control.plist("SETUP", URL, {"streams": [stream]})
    check(answer is not None and len(answer["streams"]) == 1, f"stream SETUP of type {stream['type']} is answered")
    return answer["streams"][0]


def mirroring_keys(media_key, secret, stream_id):
    """The stream's AES-CTR key and IV: the media key bound to the pairing, then the stream's
    connection id's 64 bits as decimal text."""
    base = prefix16(media_key, secret)
    text = str(stream_id % 2**64).encode()
    return prefix16(b"AirPlayStreamKey" + text, base), prefix16(b"AirPlayStreamIV" + text, base)


def mirror(control, media_key, secret, stream_id, work):
    """Stream SETUP 110, then the clip under the keys the receiver must derive."""
    answer = stream_setup(control, {"type": 110, "streamConnectionID": stream_id, "latencyMs": 90,
                                    "timestampInfo": [{"name": "SubSu"}]})
    check(answer.order == ["type", "dataPort"], "the mirroring stream answers type and dataPort")
    key, iv = mirroring_keys(media_key, secret, stream_id)
    clip = os.path.join(work, "clip")
    os.mkdir(clip)
    sent = subprocess.run(["/usr/bin/python3", str(PEERS / "video_sender.py"), "127.0.0.1", str(answer["dataPort"]),
                           key.hex(), iv.hex(), clip], check=True, capture_output=True, text=True, timeout=120)
    return [line.split(" ") for line in sent.stdout.splitlines()]


KINDS = {"AvcC": 0, "Payload": 2, "Plist": 3, "Other(2)": 4}


def recorded_video(record):
    data = Path(record, "video.bin").read_bytes()
    events, at = [], 0
    while at < len(data):
        kind, timestamp, length = struct.unpack_from("<BQI", data, at)
        at += 13
        events.append((kind, timestamp, data[at:at + length]))
        at += length
    return events


def check_video(record, sent):
    got = recorded_video(record)
    want = [(KINDS[kind], int(timestamp), bytes.fromhex(payload)) for kind, timestamp, payload in sent]
    check(len(want) > 12 and got == want, "the harness recorded the clip's packets, frames decrypted, as sent")


def aac_units(src, work):
    """AAC-LC access units of the source at 44,100 Hz from Debian's ffmpeg, ADTS headers cut off."""
    adts = os.path.join(work, "src.aac")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, "-c:a", "aac", "-b:a", "256k",
                    "-ar", "44100", "-ac", "2", "-f", "adts", adts], check=True, timeout=60)
    data, units, at = Path(adts).read_bytes(), [], 0
    while at + 7 <= len(data):
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        header = 7 if data[at + 1] & 1 else 9
        units.append(data[at + header:at + length])
        at += length
    return units


def seal_packet(key, seq, timestamp, ssrc, payload):
    header = struct.pack(">BBHII", 0x80, 0x60, seq & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc)
    tail = seq.to_bytes(8, "little")
    return header + ChaCha20Poly1305(key).encrypt(bytes(4) + tail, payload, header[4:12]) + tail


def buffered(control, src, work, record):
    shk = os.urandom(32)
    answer = stream_setup(control, {"type": 103, "shk": shk, "audioFormat": 0x400000, "ct": 4, "spf": 1024,
                                    "audioMode": "default", "clientID": "road"})
    check(answer.order == ["type", "dataPort", "audioBufferSize"] and answer["audioBufferSize"] == 0x100000,
          "the buffered stream answers type, dataPort and audioBufferSize")
    check(control.plist("POST", "/feedback")["streams"] == [{"type": 103, "sr": 44100.0}],
          "feedback describes the buffered stream")
    units = aac_units(src, work)
    with socket.create_connection(("127.0.0.1", answer["dataPort"]), timeout=15) as data:
        for n, unit in enumerate(units):
            packet = seal_packet(shk, n, n * 1024, 0x16000000, unit)
            data.sendall((len(packet) + 2).to_bytes(2, "big") + packet)
        # Audio before the anchor waits in the receiver's store; the anchor starts playout.
        time.sleep(0.3)
        control.plist("SETRATEANCHORTIME", URL, {"rate": 1, "rtpTime": 0, "networkTimeSecs": 1, "networkTimeFrac": 0})
        ap1_senders.wait_recorded(record)
        control.plist("FLUSHBUFFERED", URL, {"flushFromSeq": 0, "flushUntilSeq": len(units), "flushUntilTS": len(units) * 1024})
        teardown(control)


def alac_escape_frame(pcm):
    """One uncompressed ALAC frame of 16-bit stereo frames with its frame count, as senders
    without an encoder send them: stereo element, escape bit, then the samples big-endian."""
    bits = [(1, 3), (0, 4), (0, 12), (1, 1), (0, 2), (1, 1), (len(pcm) // 4, 32)]
    for i in range(0, len(pcm), 2):
        bits.append((int.from_bytes(pcm[i:i + 2], "little"), 16))
    bits.append((7, 3))
    value, count = 0, 0
    for v, n in bits:
        value, count = (value << n) | v, count + n
    pad = -count % 8
    return (value << pad).to_bytes((count + pad) // 8, "big")


def realtime(control, src, work, record):
    shk = os.urandom(32)
    answer = stream_setup(control, {"type": 96, "shk": shk, "ct": 2, "audioFormat": 0x40000, "sr": 44100, "spf": 352,
                                    "controlPort": 6001, "latencyMin": 11025, "streamConnectionID": 7})
    check(answer.order == ["type", "dataPort", "controlPort"], "the realtime stream answers type, dataPort and controlPort")
    raw = os.path.join(work, "src.s16")
    subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw], check=True)
    pcm = Path(raw).read_bytes()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
        step = 352 * 4
        for n, at in enumerate(range(0, len(pcm) - step + 1, step)):
            out.sendto(seal_packet(shk, n, n * 352, 0x12345678, alac_escape_frame(pcm[at:at + step])),
                       ("127.0.0.1", answer["dataPort"]))
            # About twice real time: the socket's buffer never fills.
            time.sleep(0.004)
    ap1_senders.wait_recorded(record)
    teardown(control)


def slot_refused(port):
    """A second sender at 127.0.0.2 does not get the media key the first one stored; another
    connection of the first sender does."""
    other = Control(port, "127.0.0.2")
    transient_pair(other)
    status, _, body = other.request("SETUP", URL, plistlib.dumps({"streams": [{"type": 110, "streamConnectionID": 1}]},
                                                                 fmt=plistlib.FMT_BINARY), "application/x-apple-binary-plist")
    check(status == "RTSP/1.0 415 Unsupported Media Type" and body == b"",
          f"mirroring from 127.0.0.2 without its own media key is refused with 415 ({status})")
    other.close()
    same = Control(port)
    transient_pair(same)
    answer = stream_setup(same, {"type": 110, "streamConnectionID": 1})
    check(answer["dataPort"] > 0, "another connection of the same sender takes the stored key")
    same.close()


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
    record = os.path.join(work, "record")
    os.mkdir(record)
    src = ap1_senders.make_source(work)
    harness = Harness(harness_path, record)
    try:
        control = Control(harness.port)
        secret = transient_pair(control)
        info = control.plist("GET", "/info")
        check(info["statusFlags"] == 0x4, "GET /info over the encrypted channel")
        media_key = os.urandom(16)
        _, events = session_setup(control, secret, {"ekey": media_key, "eiv": os.urandom(16)})
        sent = mirror(control, media_key, secret, -1, work)
        slot_refused(harness.port)
        playback_requests(control)
        buffered(control, src, work, record)
        events.close()
        harness.stop()
    finally:
        harness.kill()
    log = harness.log_text()
    check("AP2 play start" in log and "rtp_time=1000" in log, "the rate anchor is logged")
    check("FLUSHBUFFERED from_seq=1 until_seq=9" in log, "the flush range is logged")
    events = Path(record, "events.log").read_text().splitlines()
    check("error crypto error: AES error: video stream key derivation: no encryption keys available" in events,
          "the refused mirroring SETUP reaches the application as an error")
    check_video(record, sent)
    ap1_senders.check(record, src, work, "buffered AAC-LC")


def pin_road(harness_path, work):
    record = os.path.join(work, "record")
    os.mkdir(record)
    src = ap1_senders.make_source(work)
    harness = Harness(harness_path, record, "--pin", PIN)
    try:
        seed, controller_id = os.urandom(32), b"5A1C1B2D-0000-4E0B-8C51-6A2E0D4F7B19"
        receiver_ltpk = pin_pair(harness.port, seed, controller_id)
        control = Control(harness.port)
        shared = pair_verify(control, seed, controller_id, receiver_ltpk)
        media_key = os.urandom(16)
        _, events = session_setup(control, shared, {"ekey": media_key, "eiv": os.urandom(16)})
        sent = mirror(control, media_key, shared, 2**63 + 5, work)
        playback_requests(control)
        realtime(control, src, work, record)
        events.close()
        harness.stop()
    finally:
        harness.kill()
    check_video(record, sent)
    ap1_senders.check(record, src, work, "realtime ALAC")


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
