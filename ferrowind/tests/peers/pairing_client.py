#!/usr/bin/python3
"""A second independent controller, on Python's `cryptography` alone: pairs with
receiver_harness over loopback (PIN pair-setup, pair-verify, then an encrypted request) and
runs the legacy pair-verify, including a sender whose signature is wrong.

  pairing_client.py RECEIVER_HARNESS
"""
import os
import signal
import socket
import subprocess
import sys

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


def pair_setup(port, controller_seed, controller_id):
    ch = Channel(port)
    status, headers, m2 = ch.send("POST", "/pair-setup", pairing_peer.tlv((6, b"\x01"), (0, b"\x00")))
    items = tlv_items(m2)
    check(headers.get("content-type") == "application/octet-stream" and len(items[3]) == 384, "M2 with a 384-byte B")
    values = srp_peer.client_values(PIN.encode(), items[2], srp_peer.num(items[3]),
                                    int.from_bytes(os.urandom(32), "big"))
    _, _, m4 = ch.send("POST", "/pair-setup",
                       pairing_peer.tlv((6, b"\x03"), (3, values["A"]), (4, values["M1"])))
    check(tlv_items(m4).get(4) == values["M2"], "M4 carries the receiver's proof")
    m5 = pairing_peer.setup_m5(values["K"], controller_seed, controller_id)
    _, _, m6 = ch.send("POST", "/pair-setup", m5)
    receiver_id, receiver_ltpk = pairing_peer.setup_m6(values["K"], m6)
    check(len(receiver_ltpk) == 32, "M6 opens and its signature verifies")
    ch.close()
    return receiver_ltpk


def pair_verify(port, controller_seed, controller_id, receiver_ltpk):
    ch = Channel(port)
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


def main():
    signal.alarm(90)
    harness = sys.argv[1]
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
