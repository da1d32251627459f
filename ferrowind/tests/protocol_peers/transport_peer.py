"""The sender's side of an encrypted channel, built only on the `cryptography` package.

Usage: transport_peer.py SECRET_HEX control|event RECEIVER_FRAMES_HEX SENDER_PLAINTEXT_HEX

Derives both keys from the secret, opens the receiver's frames with the sender's read key and
seals the given plaintext with the sender's write key. Prints five lines: the sender's read key,
the sender's write key, the opened plaintext, the sealed frames (all hex), and the number of
frames opened.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# (salt, info of the sender's read key, info of the sender's write key)
LABELS = {
    "control": (b"Control-Salt", b"Control-Read-Encryption-Key", b"Control-Write-Encryption-Key"),
    "event": (b"Events-Salt", b"Events-Write-Encryption-Key", b"Events-Read-Encryption-Key"),
}


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=salt, info=info).derive(secret)


def nonce(counter):
    return b"\0\0\0\0" + counter.to_bytes(8, "little")


def main():
    secret = bytes.fromhex(sys.argv[1])
    salt, read_info, write_info = LABELS[sys.argv[2]]
    frames = bytes.fromhex(sys.argv[3])
    plaintext = bytes.fromhex(sys.argv[4])
    read_key = hkdf(secret, salt, read_info)
    write_key = hkdf(secret, salt, write_info)

    opened = b""
    counter = 0
    pos = 0
    while pos + 2 <= len(frames):
        length = int.from_bytes(frames[pos:pos + 2], "little")
        body = frames[pos + 2:pos + 2 + length + 16]
        opened += ChaCha20Poly1305(read_key).decrypt(nonce(counter), body, frames[pos:pos + 2])
        counter += 1
        pos += 2 + length + 16
    if pos != len(frames):
        sys.exit("trailing bytes in the receiver's frames")

    sealed = b""
    for i, start in enumerate(range(0, len(plaintext), 1024)):
        block = plaintext[start:start + 1024]
        header = len(block).to_bytes(2, "little")
        sealed += header + ChaCha20Poly1305(write_key).encrypt(nonce(i), block, header)

    print(read_key.hex())
    print(write_key.hex())
    print(opened.hex())
    print(sealed.hex())
    print(counter)


if __name__ == "__main__":
    main()
