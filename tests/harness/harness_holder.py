#!/usr/bin/python3
"""Who holds the receiver, against receiver_harness with one holder (--max-clients 1) over
loopback. The senders are written for the test from the protocol: AirPlay 1, L16 over UDP at
their real pace, each playing a tone of its own, and a paired AirPlay 2 sender that claims. The receiver's quiet time is shortened to
REPLACE_AFTER_MS; the recordings, at the source rate, must hold each source sample for sample.

- A paused sender is kept through looks from other connections (GET /info, OPTIONS, a bare
  connection) and plays on afterwards.
- A claim while a sender plays (an ANNOUNCE; a paired sender's session SETUP) is answered 453,
  the claimants' looks are answered, and the first stream is whole.
- A quiet holder is replaced by another sender's claim, whose audio is then played.
- An honest sender is served among bare connections opened twice a second.
- An honest sender is served after a holder whose stream carries no audio: bare headers,
  resent-packet datagrams that hold no packet, packets too short for a frame, from any of its
  ports.
- A connect flood is counted in one WARN, not logged connection by connection, and a sender is
  served after it.
- A paused sender is kept through requests from another address that claim nothing: an ANNOUNCE
  refused 415 (an RSA-wrapped key), one without a body, one of binary junk, one without
  rtpmap, a SETUP of an empty property list, a SET_PARAMETER; it plays on, and only a valid
  claim replaces it.
- TEARDOWN with a body the receiver cannot read (text, an XML property list) ends the session
  and closes its connection: the next sender is served at once.

  harness_holder.py RECEIVER_HARNESS
"""
import os
import plistlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "senders"))
import ap1_senders  # noqa: E402
import ap2_road  # noqa: E402

RATE = 44100
FRAMES_PER_PACKET = 352
REPLACE_AFTER_MS = 1000
QUIET = 1.5 * REPLACE_AFTER_MS / 1000
SDP = ("v=0\r\no=test 1 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/%d/2\r\n" % RATE).encode()


def check(condition, what):
    if not condition:
        sys.exit(f"check failed: {what}")


def tone(hz, seconds):
    """A stereo tone as 16-bit samples, left and right at different levels."""
    t = np.arange(int(RATE * seconds)) / RATE
    left = np.round(9000 * np.sin(2 * np.pi * hz * t)).astype(np.int16)
    return np.stack([left, (left // 2).astype(np.int16)], axis=1)


class Harness:
    def __init__(self, harness, work, name):
        self.record = os.path.join(work, name)
        os.makedirs(self.record)
        self.proc = subprocess.Popen([harness, "--max-clients", "1", "--replace-after-ms",
                                      str(REPLACE_AFTER_MS), "--output-rate", str(RATE), "--record", self.record],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log = []
        self.reader = threading.Thread(target=lambda: self.log.extend(self.proc.stderr), daemon=True)
        self.reader.start()
        first = self.proc.stdout.readline().split()
        check(len(first) == 2 and first[0] == "listening", f"the harness listens ({first})")
        self.port = int(first[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            check(self.proc.wait(timeout=20) == 0, "the harness stops cleanly")
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(timeout=10)

    def lines(self, text):
        return [line for line in self.log if text in line]

    def recorded(self):
        rate, got = ap1_senders.read_float_wav(os.path.join(self.record, "audio.wav"))
        check(rate == RATE, f"recorded at the source rate ({rate})")
        return got

    def wait_frames(self, frames, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if len(self.recorded()) >= frames:
                return True
            time.sleep(0.05)
        return False


def plays(got, pcm, what):
    """The source appears in the recording sample for sample: L16 at the output rate is written
    as it came, each sample times 2^-15."""
    want = pcm.astype(np.float32) / 32768.0
    head = want[:64]
    for at in np.nonzero(got[:, 0] == want[0, 0])[0]:
        if at + len(want) <= len(got) and np.array_equal(got[at:at + len(head)], head) and \
                np.array_equal(got[at:at + len(want)], want):
            return
    sys.exit(f"check failed: {what}: the recording ({len(got)} frames) does not hold the source's {len(want)}")


class Sender:
    """One AirPlay 1 sender: its control connection and its three UDP sockets."""

    def __init__(self, port, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                             source_address=(source, 0) if source else None)
        self.file = self.sock.makefile("rb")
        self.cseq = 0
        self.seq = 0
        self.udp = []
        self.server_port = self.control_port = None

    def request(self, method, headers=(), body=b""):
        """The answer's status code and headers; no code once the receiver has closed."""
        self.cseq += 1
        lines = [f"{method} {'*' if method == 'OPTIONS' else 'rtsp://127.0.0.1/7'} RTSP/1.0", f"CSeq: {self.cseq}"]
        lines += [f"{name}: {value}" for name, value in headers]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        try:
            self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
            status = self.file.readline().decode("ascii", "replace")
        except (BrokenPipeError, ConnectionResetError):
            return None, {}
        if not status:
            return None, {}
        answer = {}
        while True:
            line = self.file.readline().decode("ascii", "replace").rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            answer[name.strip().lower()] = value.strip()
        if "content-length" in answer:
            self.file.read(int(answer["content-length"]))
        check(answer.get("cseq") == str(self.cseq), f"{method} answered with its CSeq")
        return int(status.split()[1]), answer

    def announce(self):
        return self.request("ANNOUNCE", [("Content-Type", "application/sdp")], SDP)[0]

    def set_up(self):
        """ANNOUNCE, SETUP and RECORD; the receiver's data and control ports."""
        check(self.request("OPTIONS")[0] == 200, "OPTIONS is answered")
        check(self.announce() == 200, "the ANNOUNCE of a sender when nobody plays is taken")
        self.udp = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
        for s in self.udp:
            s.bind(("127.0.0.1", 0))
        status, answer = self.request("SETUP", [("Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;"
                                                 f"control_port={self.udp[1].getsockname()[1]};"
                                                 f"timing_port={self.udp[2].getsockname()[1]}")])
        check(status == 200, "SETUP is answered")
        ports = dict(piece.split("=", 1) for piece in answer["transport"].split(";") if "=" in piece)
        self.server_port, self.control_port = int(ports["server_port"]), int(ports["control_port"])
        check(self.request("RECORD", [("Session", answer["session"]), ("RTP-Info", "seq=0;rtptime=0")])[0] == 200,
              "RECORD is answered")

    def play(self, pcm):
        """The frames as L16 packets at the sender's real pace; the sequence goes on from the
        last packet sent, so a pause between two calls is no gap."""
        start = time.monotonic()
        for n, at in enumerate(range(0, len(pcm), FRAMES_PER_PACKET)):
            payload = pcm[at:at + FRAMES_PER_PACKET].astype(">i2").tobytes()
            header = struct.pack(">BBHII", 0x80, 0xE0 if self.seq == 0 else 0x60, self.seq & 0xFFFF,
                                 (self.seq * FRAMES_PER_PACKET) & 0xFFFFFFFF, 0x5EED)
            self.udp[0].sendto(header + payload, ("127.0.0.1", self.server_port))
            self.seq += 1
            delay = start + (n + 1) * FRAMES_PER_PACKET / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def closed_by_receiver(self):
        self.sock.settimeout(10)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.file.close()
        self.sock.close()
        for s in self.udp:
            s.close()


def look(port):
    """Another device looks at the receiver: GET /info and OPTIONS, answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        answers = sock.makefile("rb")
        for cseq, line in ((1, "GET /info RTSP/1.0"), (2, "OPTIONS * RTSP/1.0")):
            try:
                sock.sendall(f"{line}\r\nCSeq: {cseq}\r\n\r\n".encode())
                status = answers.readline()
            except (BrokenPipeError, ConnectionResetError):
                status = b""
            check(status.startswith(b"RTSP/1.0 200 OK"), f"{line} from another connection is answered")
            length = 0
            while (header := answers.readline()) not in (b"\r\n", b""):
                if header.lower().startswith(b"content-length:"):
                    length = int(header.split(b":")[1])
            answers.read(length)
        answers.close()


def ap2_claim(port):
    """A paired AirPlay 2 sender's session SETUP, then a look on its encrypted channel: the
    answers' status lines."""
    control = ap2_road.Control(port)
    try:
        ap2_road.transient_pair(control)
        body = plistlib.dumps({"timingProtocol": "PTP", "deviceID": "AA:BB:CC:DD:EE:01"}, fmt=plistlib.FMT_BINARY)
        setup, _, _ = control.request("SETUP", ap2_road.URL, body, "application/x-apple-binary-plist")
        info, _, _ = control.request("GET", "/info")
        return [setup, info]
    finally:
        control.close()


def paused_sender_is_kept(harness_path, work):
    harness = Harness(harness_path, work, "paused")
    try:
        first, second = tone(440, 1.0), tone(660, 1.0)
        sender = Sender(harness.port)
        sender.set_up()
        sender.play(first)
        # Paused with its connection kept, longer than the quiet time, while others look.
        bare = socket.create_connection(("127.0.0.1", harness.port), timeout=10)
        paused_until = time.monotonic() + QUIET
        while time.monotonic() < paused_until:
            look(harness.port)
            time.sleep(0.2)
        check(sender.request("OPTIONS")[0] == 200, "the paused sender is answered after the looks")
        sender.play(second)
        check(harness.wait_frames(len(first) + len(second)), "the paused sender's audio after the pause is played")
        got = harness.recorded()
        plays(got, np.concatenate([first, second]), "the paused sender, before and after its pause")
        check(sender.request("TEARDOWN")[0] == 200, "TEARDOWN is answered")
        sender.close()
        bare.close()
    finally:
        harness.stop()
    check(not harness.lines("Control connection replaced by a new sender"), "nobody replaced the paused sender")
    check(not harness.lines("reason=replaced"), "no connection was closed as replaced")


def claim_while_playing_is_refused(harness_path, work):
    harness = Harness(harness_path, work, "busy")
    try:
        pcm = tone(550, 2.0)
        sender = Sender(harness.port)
        sender.set_up()
        answers = []

        def claimants():
            time.sleep(0.5)
            other = Sender(harness.port)
            answers.extend([other.request("OPTIONS")[0], other.announce(), other.request("OPTIONS")[0]])
            other.close()
            answers.extend(ap2_claim(harness.port))

        other = threading.Thread(target=claimants)
        other.start()
        sender.play(pcm)
        other.join(timeout=15)
        check(answers == [200, 453, 200, "RTSP/1.0 453 Not Enough Bandwidth", "RTSP/1.0 200 OK"],
              f"a claim while a sender plays is answered 453, looks 200 ({answers})")
        check(harness.wait_frames(len(pcm)), "the first sender's stream is played")
        plays(harness.recorded(), pcm, "the first sender's stream beside the refused claim")
        check(sender.request("TEARDOWN")[0] == 200, "the first sender is still answered")
        sender.close()
    finally:
        harness.stop()
    # The second refusal comes within the WARN's interval: counted for the next line.
    refused = harness.lines("Sender refused: another sender is playing")
    check(len(refused) == 1 and " WARN " in refused[0] and "remote=127.0.0.1:" in refused[0],
          f"the refusal is a WARN naming the claimant ({refused})")


def quiet_holder_is_replaced(harness_path, work):
    harness = Harness(harness_path, work, "replaced")
    try:
        first, second = tone(330, 0.5), tone(770, 1.0)
        holder = Sender(harness.port)
        holder.set_up()
        holder.play(first)
        check(harness.wait_frames(len(first)), "the holder's audio is played")
        time.sleep(QUIET)
        newcomer = Sender(harness.port)
        newcomer.set_up()
        check(holder.closed_by_receiver(), "the quiet holder's connection is closed")
        newcomer.play(second)
        check(harness.wait_frames(len(first) + len(second)), "the new holder's audio is played")
        plays(harness.recorded(), second, "the sender that replaced a quiet one")
        newcomer.close()
        holder.close()
    finally:
        harness.stop()
    replaced = harness.lines("Control connection replaced by a new sender")
    check(len(replaced) == 1 and " INFO " in replaced[0], f"the replacement is logged once ({replaced})")


def served_among_bare_connections(harness_path, work):
    harness = Harness(harness_path, work, "bare")
    stop = threading.Event()
    bare = []

    def open_bare():
        while not stop.is_set():
            bare.append(socket.create_connection(("127.0.0.1", harness.port), timeout=10))
            stop.wait(0.5)

    opener = threading.Thread(target=open_bare)
    opener.start()
    try:
        time.sleep(2.5)
        pcm = tone(880, 1.0)
        sender = Sender(harness.port)
        sender.set_up()
        sender.play(pcm)
        check(harness.wait_frames(len(pcm)), "the sender among bare connections is played")
        plays(harness.recorded(), pcm, "the sender among bare connections")
        sender.close()
    finally:
        stop.set()
        opener.join(timeout=10)
        for s in bare:
            s.close()
        harness.stop()
    check(len(bare) >= 5, f"bare connections were opened ({len(bare)})")
    check(harness.lines("Max connections reached"), "the bare connections made room for each other")


def served_after_a_holder_without_audio(harness_path, work):
    harness = Harness(harness_path, work, "silent")
    try:
        holder = Sender(harness.port)
        holder.set_up()
        header = struct.pack(">BBHII", 0x80, 0x60, 1, 352, 0x5EED)
        ports = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
        until = time.monotonic() + QUIET
        n = 0
        while time.monotonic() < until:
            out = ports[n % len(ports)]
            out.sendto(header, ("127.0.0.1", holder.server_port))
            out.sendto(header + b"\x01", ("127.0.0.1", holder.server_port))
            out.sendto(b"\x80\xd6\x00\x00" + header, ("127.0.0.1", holder.control_port))
            n += 1
            time.sleep(0.1)
        for s in ports:
            s.close()
        pcm = tone(990, 1.0)
        sender = Sender(harness.port)
        sender.set_up()
        check(holder.closed_by_receiver(), "the holder whose stream held no audio is replaced")
        sender.play(pcm)
        check(harness.wait_frames(len(pcm)), "the next sender's audio is played")
        got = harness.recorded()
        check(len(got) == len(pcm), f"nothing but the next sender's audio is recorded ({len(got)} frames)")
        plays(got, pcm, "the sender after a holder without audio")
        sender.close()
        holder.close()
    finally:
        harness.stop()
    check(len(harness.lines("Control connection replaced by a new sender")) == 1, "the silent holder is replaced once")


def connect_flood_is_counted(harness_path, work):
    harness = Harness(harness_path, work, "flood")
    flood = []
    try:
        before = len(harness.log)
        for _ in range(400):
            flood.append(socket.create_connection(("127.0.0.1", harness.port), timeout=10))
        pcm = tone(220, 0.5)
        sender = Sender(harness.port)
        sender.set_up()
        sender.play(pcm)
        check(harness.wait_frames(len(pcm)), "a sender after the flood is played")
        plays(harness.recorded(), pcm, "the sender after a connect flood")
        sender.close()
        during = harness.log[before:]
    finally:
        for s in flood:
            s.close()
        harness.stop()
    warned = [line for line in during if "Max connections reached" in line]
    # (A second line only on a machine so slow that the flood outlasts the WARN's interval.)
    check(1 <= len(warned) <= 2 and " WARN " in warned[0] and "refused=1" in warned[0],
          f"the flood's first refusal is one WARN, the rest counted for the next ({warned})")
    # Beyond the WARN: the four connections that found a place free, and the sender's own lines.
    loud = [line for line in during if " INFO " in line or " WARN " in line]
    per_connection = [line for line in loud if "New connection" in line or "Connection closed" in line]
    check(len(per_connection) <= 6, f"{len(per_connection)} lines for 400 connections:\n" + "".join(per_connection))
    print(f"connect flood: 400 connections, {len(loud)} lines at INFO or above, "
          f"{sum(len(line) for line in loud)} bytes")


def ask_once(port, method, headers=(), body=b"", source="127.0.0.2"):
    """One request from a connection of its own, from another address: the answer's status code."""
    sender = Sender(port, source)
    try:
        return sender.request(method, headers, body)[0]
    finally:
        sender.close()


def refused_claims_change_nothing(harness_path, work):
    harness = Harness(harness_path, work, "refused")
    try:
        first, second, third = tone(523, 1.0), tone(587, 1.0), tone(659, 1.0)
        sender = Sender(harness.port)
        sender.set_up()
        sender.play(first)
        check(harness.wait_frames(len(first)), "the sender's audio before its pause is played")
        time.sleep(QUIET)
        # Quiet for longer than the replacement time: any claim that took effect would cut it off.
        rsa = SDP + b"a=rsaaeskey:AAAA\r\na=aesiv:AAAAAAAAAAAAAAAAAAAAAA\r\n"
        answers = [
            ask_once(harness.port, "ANNOUNCE", [("Content-Type", "application/sdp")], rsa),
            ask_once(harness.port, "ANNOUNCE", [("Content-Type", "application/sdp")]),
            ask_once(harness.port, "ANNOUNCE", [("Content-Type", "application/sdp")], bytes(range(256)) * 4),
            ask_once(harness.port, "ANNOUNCE", [("Content-Type", "application/sdp")],
                     b"v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 96\r\n"),
            ask_once(harness.port, "SETUP", [("Content-Type", "application/x-apple-binary-plist")],
                     plistlib.dumps({}, fmt=plistlib.FMT_BINARY)),
            ask_once(harness.port, "SET_PARAMETER", [("Content-Type", "text/parameters")], b"volume: -144.0\r\n"),
        ]
        check(answers == [415, 400, 400, 400, 200, 200], f"the requests are answered as before ({answers})")
        check(sender.request("OPTIONS")[0] == 200, "the paused sender is still answered")
        sender.play(second)
        check(harness.wait_frames(len(first) + len(second)), "the paused sender's audio after the pause is played")
        plays(harness.recorded(), np.concatenate([first, second]), "the paused sender beside the refused claims")
        check(not harness.lines("Control connection replaced by a new sender"), "no refused claim replaced it")
        time.sleep(QUIET)
        newcomer = Sender(harness.port)
        newcomer.set_up()
        check(sender.closed_by_receiver(), "a valid claim replaces the paused sender")
        newcomer.play(third)
        check(harness.wait_frames(len(first) + len(second) + len(third)), "the new sender's audio is played")
        plays(harness.recorded(), third, "the sender whose claim succeeded")
        newcomer.close()
        sender.close()
    finally:
        harness.stop()
    check(len(harness.lines("Control connection replaced by a new sender")) == 1, "only the valid claim replaced")


def teardown_frees_the_receiver(harness_path, work):
    harness = Harness(harness_path, work, "teardown")
    try:
        xml = plistlib.dumps({"streams": [{"type": 96}]}, fmt=plistlib.FMT_XML)
        for n, (kind, body) in enumerate(((b"text/parameters", b"streams: all\r\n"),
                                          (b"application/x-apple-plist", xml))):
            pcm = tone(440 + 110 * n, 0.5)
            sender = Sender(harness.port)
            sender.set_up()
            sender.play(pcm)
            check(harness.wait_frames(len(pcm)), f"the sender before its TEARDOWN is played ({kind})")
            plays(harness.recorded(), pcm, f"the sender before its TEARDOWN ({kind})")
            check(sender.request("TEARDOWN", [("Content-Type", kind.decode())], body)[0] == 200,
                  f"TEARDOWN with a {kind} body is answered 200")
            check(sender.closed_by_receiver(), f"TEARDOWN with a {kind} body closes the connection")
            sender.close()
            # Logged once the connection's place is free; long before a holder could be replaced.
            deadline = time.monotonic() + 5
            while len(harness.lines("Connection closed")) < n + 1 and time.monotonic() < deadline:
                time.sleep(0.02)
        check(ask_once(harness.port, "ANNOUNCE", [("Content-Type", "application/sdp")], SDP) == 200,
              "the next sender's ANNOUNCE is taken at once")
    finally:
        harness.stop()
    warned = harness.lines("TEARDOWN body is no property list; the whole session is torn down")
    check(len(warned) == 1 and " WARN " in warned[0], f"the unreadable body is one WARN, the second counted ({warned})")


def main():
    signal.alarm(150)
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        paused_sender_is_kept(harness, work)
        claim_while_playing_is_refused(harness, work)
        quiet_holder_is_replaced(harness, work)
        served_among_bare_connections(harness, work)
        served_after_a_holder_without_audio(harness, work)
        connect_flood_is_counted(harness, work)
        refused_claims_change_nothing(harness, work)
        teardown_frees_the_receiver(harness, work)
    print("ok")


if __name__ == "__main__":
    main()
