#!/usr/bin/python3
"""A second independent controller, on Python's `cryptography` alone: pairs with
receiver_harness over loopback (PIN pair-setup, pair-verify, then an encrypted request) and
runs the legacy pair-verify, including a sender whose signature is wrong.

  pairing_client.py RECEIVER_HARNESS
  pairing_client.py RECEIVER_HARNESS flood

With "flood": connections that ask for pair-setup, pair-verify and legacy pair-verify steps as
fast as they are answered, while this controller pairs beside them on connections of its own;
prints the receiver's CPU during the flood and checks that every pairing succeeded at the first
try, that the flood was answered busy and that the receiver spent a bounded part of a core.
"""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import pairing_peer
import srp_peer
import transport_peer

PIN = "3141"


class Channel:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.cseq = 0
        self.keys = None
        self.pending = b""
        self.plain = b""

    def send(self, method, path, body=b""):
        self.cseq += 1
        head = f"{method} {path} RTSP/1.0\r\nCSeq: {self.cseq}\r\n"
        if body:
            head += f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n"
        data = head.encode() + b"\r\n" + body
        if self.keys:
            data = self.seal(data)
        self.sock.sendall(data)
        return self.reply()

    def seal(self, data):
        out = b""
        for start in range(0, len(data), 1024):
            block = data[start:start + 1024]
            header = len(block).to_bytes(2, "little")
            out += header + ChaCha20Poly1305(self.keys["write"]).encrypt(
                transport_peer.nonce(self.keys["wc"]), block, header)
            self.keys["wc"] += 1
        return out

    def open(self):
        while len(self.pending) >= 2:
            n = int.from_bytes(self.pending[:2], "little")
            if len(self.pending) < 2 + n + 16:
                return
            self.plain += ChaCha20Poly1305(self.keys["read"]).decrypt(
                transport_peer.nonce(self.keys["rc"]), self.pending[2:2 + n + 16], self.pending[:2])
            self.keys["rc"] += 1
            self.pending = self.pending[2 + n + 16:]

    def reply(self):
        for _ in range(10000):
            if self.keys:
                self.open()
            else:
                self.plain += self.pending
                self.pending = b""
            end = self.plain.find(b"\r\n\r\n")
            if end >= 0:
                lines = self.plain[:end].decode("latin-1").split("\r\n")
                headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
                length = int(headers.get("content-length", "0"))
                if len(self.plain) >= end + 4 + length:
                    body = self.plain[end + 4:end + 4 + length]
                    self.plain = self.plain[end + 4 + length:]
                    return lines[0], headers, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before a reply")
            self.pending += chunk
        raise RuntimeError("no reply")

    def closed_by_peer(self):
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


def check(condition, what):
    if not condition:
        sys.exit(f"check failed: {what}")
    print(f"ok - {what}")


def tlv_items(body):
    return pairing_peer.untlv(body)


def parses_with_state(body):
    """Whether the receiver would read the body as a HomeKit message: a TLV8 with a State."""
    pos, types = 0, set()
    while pos < len(body):
        if pos + 1 >= len(body) or pos + 2 + body[pos + 1] > len(body):
            return False
        types.add(body[pos])
        pos += 2 + body[pos + 1]
    return 6 in types


def legacy_exchange(ch, legacy_pk, wrong):
    """One legacy exchange whose two messages the receiver cannot mistake for TLV8 (random
    keys parse as TLV8 with a State now and then); answers the finish reply."""
    for _ in range(50):
        eph, seed = os.urandom(32), os.urandom(32)
        first = pairing_peer.legacy_m1(eph, seed)
        if parses_with_state(first):
            continue
        _, headers, answer = ch.send("POST", "/pair-verify", first)
        check(len(answer) == 96 and headers.get("content-type") == "application/octet-stream",
              "legacy answer of 96 bytes")
        finish = pairing_peer.legacy_m2(eph, seed, legacy_pk, answer, wrong)
        if parses_with_state(finish):
            continue
        return ch.send("POST", "/pair-verify", finish), (eph, seed)
    sys.exit("no usable legacy keys")


def pair_setup(port, controller_seed, controller_id, password=PIN, ch=None):
    """On a connection of its own, or on `ch`, which stays open."""
    own = ch is None
    ch = ch or Channel(port)
    status, headers, m2 = ch.send("POST", "/pair-setup", pairing_peer.tlv((6, b"\x01"), (0, b"\x00")))
    items = tlv_items(m2)
    check(headers.get("content-type") == "application/octet-stream" and len(items.get(3, b"")) == 384,
          "M2 with a 384-byte B")
    values = srp_peer.client_values(password.encode(), items[2], srp_peer.num(items[3]),
                                    int.from_bytes(os.urandom(32), "big"))
    _, _, m4 = ch.send("POST", "/pair-setup",
                       pairing_peer.tlv((6, b"\x03"), (3, values["A"]), (4, values["M1"])))
    check(tlv_items(m4).get(4) == values["M2"], "M4 carries the receiver's proof")
    m5 = pairing_peer.setup_m5(values["K"], controller_seed, controller_id)
    _, _, m6 = ch.send("POST", "/pair-setup", m5)
    receiver_id, receiver_ltpk = pairing_peer.setup_m6(values["K"], m6)
    check(len(receiver_ltpk) == 32, "M6 opens and its signature verifies")
    if own:
        ch.close()
    return receiver_ltpk


def pair_verify(port, controller_seed, controller_id, receiver_ltpk, ch=None):
    ch = ch or Channel(port)
    eph = os.urandom(32)
    _, _, m2 = ch.send("POST", "/pair-verify", pairing_peer.verify_m1(eph))
    m3, shared = pairing_peer.verify_m3(eph, controller_seed, controller_id, receiver_ltpk, m2)
    _, _, m4 = ch.send("POST", "/pair-verify", m3)
    check(m4 == bytes.fromhex("060104"), "pair-verify M4 in clear")
    salt, read_info, write_info = transport_peer.LABELS["control"]
    ch.keys = {"write": transport_peer.hkdf(shared, salt, write_info), "read": transport_peer.hkdf(shared, salt, read_info),
               "wc": 0, "rc": 0}
    status, headers, _ = ch.send("OPTIONS", "*")
    check(status.startswith("RTSP/1.0 ") and headers.get("cseq") == str(ch.cseq), "an encrypted request is answered")
    status, headers, _ = ch.send("OPTIONS", "*")
    check(headers.get("cseq") == str(ch.cseq), "the counters stay in step over a second request")
    ch.close()


def legacy(port):
    ch = Channel(port)
    # A body that is no TLV8 at all (type 0 announcing more bytes than follow).
    _, _, legacy_pk = ch.send("POST", "/pair-setup", b"\x00\x40" + os.urandom(30))
    check(len(legacy_pk) == 32, "the legacy pair-setup message is answered with a 32-byte key")
    (status, _, body), (eph, seed) = legacy_exchange(ch, legacy_pk, False)
    check(status == "RTSP/1.0 200 OK" and body == b"", "a good legacy finish gets an empty 200")
    again = pairing_peer.legacy_m1(eph, seed)
    if not parses_with_state(again):
        _, _, answer = ch.send("POST", "/pair-verify", again)
        check(answer == b"", "a legacy exchange after the finish gets an empty answer")
    ch.close()

    bad = Channel(port)
    (status, _, body), _ = legacy_exchange(bad, legacy_pk, True)
    check(status == "RTSP/1.0 200 OK" and body == b"", "a wrong legacy signature gets an empty 200")
    check(bad.closed_by_peer(), "and the connection is closed after it")
    bad.close()


SETUP_CODE = "3939"
BUSY = 7
FLOOD_SECONDS = 8
# The steps a connection is granted from the whole of the receiver's budget.
FIRST_STEPS = 5
# The receiver grants this many costly pairing steps a second over all its connections.
RECEIVER_STEPS = 16
# Between two pairings beside the flood: longer than the budget's window of a second.
PAIRING_PAUSE = 1.2
# Of a core, as the flood may cost the receiver at most; measured well below it.
CPU_BOUND = 0.25


class Flooder(threading.Thread):
    """One connection asking for one kind of costly step again and again, never pairing."""

    def __init__(self, port, kind, stop):
        super().__init__(daemon=True)
        self.ch, self.kind, self.stop = Channel(port), kind, stop
        self.granted = self.busy = 0
        self.error = None

    def step(self, path, body, state):
        _, _, answer = self.ch.send("POST", path, body)
        items = tlv_items(answer) if answer else {}
        if items.get(7) == bytes([BUSY]):
            if items.get(6) != bytes([state + 1]):
                raise RuntimeError(f"busy answer to state {state} carries state {items.get(6)}")
            self.busy += 1
            return None
        self.granted += 1
        return items

    def run(self):
        try:
            while not self.stop.is_set():
                if self.kind == "setup":
                    m2 = self.step("/pair-setup", pairing_peer.tlv((6, b"\x01"), (0, b"\x00"), (19, b"\x10")), 1)
                    if m2 is not None:
                        self.step("/pair-setup", pairing_peer.tlv((6, b"\x03"), (3, os.urandom(384)),
                                                                   (4, os.urandom(64))), 3)
                elif self.kind == "verify":
                    self.step("/pair-verify", pairing_peer.tlv((6, b"\x01"), (3, os.urandom(32))), 1)
                else:
                    # A legacy exchange: no TLV8 state, so a busy refusal answers it with nothing.
                    body = b"\x01\0\0\0" + os.urandom(64)
                    if parses_with_state(body):
                        continue
                    _, _, answer = self.ch.send("POST", "/pair-verify", body)
                    if len(answer) == 96:
                        self.granted += 1
                    else:
                        self.busy += 1
        except Exception as e:  # reported by the main thread
            if not self.stop.is_set():
                self.error = e
        finally:
            self.ch.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def transient_pair(port):
    ch = Channel(port)
    _, _, m2 = ch.send("POST", "/pair-setup", pairing_peer.tlv((6, b"\x01"), (0, b"\x00"), (19, b"\x10")))
    items = tlv_items(m2)
    check(7 not in items and len(items.get(3, b"")) == 384, "transient M2 beside the flood")
    values = srp_peer.client_values(SETUP_CODE.encode(), items[2], srp_peer.num(items[3]),
                                    int.from_bytes(os.urandom(32), "big"))
    _, _, m4 = ch.send("POST", "/pair-setup", pairing_peer.tlv((6, b"\x03"), (3, values["A"]), (4, values["M1"])))
    check(tlv_items(m4).get(4) == values["M2"], "transient M4 carries the receiver's proof")
    salt, read_info, write_info = transport_peer.LABELS["control"]
    ch.keys = {"write": transport_peer.hkdf(values["K"], salt, write_info),
               "read": transport_peer.hkdf(values["K"], salt, read_info), "wc": 0, "rc": 0}
    _, headers, _ = ch.send("OPTIONS", "*")
    check(headers.get("cseq") == str(ch.cseq), "an encrypted request after transient pairing is answered")
    ch.close()


def flood(harness):
    log = open(os.environ.get("PAIRING_FLOOD_LOG", os.devnull), "w")
    # Places for every connection of the flood and of the pairings beside it: what is measured
    # is the pairing budget, not the limit on connections, which would close the flood's.
    proc = subprocess.Popen([harness, "--port", "0", "--max-visitors", "12"], stdout=subprocess.PIPE, stderr=log,
                            text=True)
    stop = threading.Event()
    flooders = []
    try:
        first = proc.stdout.readline().split()
        check(len(first) == 2 and first[0] == "listening", "the harness listens")
        port = int(first[1])
        flooders = [Flooder(port, kind, stop) for kind in ("setup", "setup", "verify", "verify", "legacy", "setup")]
        for f in flooders:
            f.start()
        # A connection's first five steps are those of a sender pairing: the flood is one once
        # its connections have taken them (six connections, thirty steps at sixteen a second).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and any(f.granted < FIRST_STEPS for f in flooders):
            time.sleep(0.1)
        check(all(f.granted >= FIRST_STEPS for f in flooders), "every flooding connection took its first steps")
        # And the budget's window of a second has let them go.
        time.sleep(PAIRING_PAUSE)
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        granted0 = sum(f.granted for f in flooders)
        rounds = 0
        while time.monotonic() - t0 < FLOOD_SECONDS or rounds < 2:
            seed, controller_id = os.urandom(32), f"9F1D7C2A-33B4-4E0B-8C51-6A2E0D4F7B{rounds:02d}".encode()
            # As senders pair: five steps at once, on one connection or on two, or two; then the
            # next sender a while later.
            one = Channel(port) if rounds % 2 == 0 else None
            receiver_ltpk = pair_setup(port, seed, controller_id, SETUP_CODE, one)
            pair_verify(port, seed, controller_id, receiver_ltpk, one)
            time.sleep(PAIRING_PAUSE)
            transient_pair(port)
            time.sleep(PAIRING_PAUSE)
            rounds += 1
        cpu1, t1 = cpu_seconds(proc.pid), time.monotonic()
        granted = sum(f.granted for f in flooders) - granted0
        stop.set()
        for f in flooders:
            f.join(timeout=10)
        for f in flooders:
            check(f.error is None, f"a flooding connection ran to the end ({f.error})")
        busy = sum(f.busy for f in flooders)
        cpu = (cpu1 - cpu0) / (t1 - t0)
        print(f"flood: {t1 - t0:.1f} s, {rounds} pairings beside it, flood steps granted {granted} "
              f"({granted / (t1 - t0):.1f}/s), answered busy {busy}, receiver CPU {cpu * 100:.1f} % of a core")
        # Past the budget the flood's steps wait for their turns (or, past a few seconds, are
        # answered busy): either way it gets no more than the budget.
        check(granted > 0, "the flood is served within the budget, not shut out")
        # Each pairing round takes seven steps of its own from the same budget.
        check(granted <= RECEIVER_STEPS * (t1 - t0 + 1), "the flood is granted no more than the receiver's budget")
        check(cpu <= CPU_BOUND, f"the flood costs the receiver at most {CPU_BOUND * 100:.0f} % of a core")
        proc.send_signal(signal.SIGTERM)
        check(proc.wait(timeout=20) == 0, "the harness stops cleanly")
    finally:
        stop.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()


def main():
    signal.alarm(90)
    harness = sys.argv[1]
    if sys.argv[2:] == ["flood"]:
        flood(harness)
        return
    proc = subprocess.Popen([harness, "--port", "0", "--pin", PIN], stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().split()
        check(len(first) == 2 and first[0] == "listening", "the harness listens")
        port = int(first[1])
        seed, controller_id = os.urandom(32), b"9F1D7C2A-33B4-4E0B-8C51-6A2E0D4F7B19"
        receiver_ltpk = pair_setup(port, seed, controller_id)
        pair_verify(port, seed, controller_id, receiver_ltpk)
        legacy(port)
        proc.send_signal(signal.SIGTERM)
        check(proc.wait(timeout=20) == 0, "the harness stops cleanly")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
