"""The sender's side of an event channel, built only on the `cryptography` package.

Usage: event_client.py HOST PORT SECRET_HEX first
       event_client.py HOST PORT SECRET_HEX stream COUNT FRAMES [CORRUPT_AT]

first:  reads the receiver's first request (complete by its Content-Length), prints it in hex.
stream: sends FRAMES sealed frames of its own while it reads COUNT requests of the form
        "POST /m/N ..." (N counting from 0, in order), then closes and prints "ok COUNT".
        With CORRUPT_AT, the frame of that index has its tag spoiled; the frames after it are
        sealed under the next counters as a sender would.
"""
import socket
import sys
import threading

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(secret, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=b"Events-Salt", info=info).derive(secret)


def nonce(counter):
    return b"\0\0\0\0" + counter.to_bytes(8, "little")


class Reader:
    def __init__(self, sock, key):
        self.sock = sock
        self.aead = ChaCha20Poly1305(key)
        self.counter = 0
        self.buffer = b""
        self.plain = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            sys.exit("receiver closed the channel")
        self.buffer += data
        while len(self.buffer) >= 2:
            length = int.from_bytes(self.buffer[:2], "little")
            if len(self.buffer) < 2 + length + 16:
                break
            frame, self.buffer = self.buffer[:2 + length + 16], self.buffer[2 + length + 16:]
            self.plain += self.aead.decrypt(nonce(self.counter), frame[2:], frame[:2])
            self.counter += 1

    def request(self):
        while b"\r\n\r\n" not in self.plain:
            self.fill()
        head, rest = self.plain.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            self.fill()
            head, rest = self.plain.split(b"\r\n\r\n", 1)
        self.plain = rest[length:]
        return head + b"\r\n\r\n" + rest[:length]


def main():
    host, port, secret, mode = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
    read_key = hkdf(secret, b"Events-Write-Encryption-Key")
    write_key = hkdf(secret, b"Events-Read-Encryption-Key")
    sock = socket.create_connection((host, port), timeout=30)
    reader = Reader(sock, read_key)
    if mode == "first":
        print(reader.request().hex())
        sock.close()
        return

    count, frames = int(sys.argv[5]), int(sys.argv[6])
    corrupt_at = int(sys.argv[7]) if len(sys.argv) > 7 else -1

    def send():
        aead = ChaCha20Poly1305(write_key)
        for i in range(frames):
            block = (b"sender data %d " % i) * 20
            header = len(block).to_bytes(2, "little")
            sealed = bytearray(header + aead.encrypt(nonce(i), block, header))
            if i == corrupt_at:
                sealed[-1] ^= 0x01
            sock.sendall(sealed)

    sender = threading.Thread(target=send)
    sender.start()
    for n in range(count):
        request = reader.request()
        if not request.startswith(b"POST /m/%d " % n):
            sys.exit("request %d out of order: %r" % (n, request[:40]))
    sender.join()
    sock.close()
    print("ok", count)


if __name__ == "__main__":
    main()
