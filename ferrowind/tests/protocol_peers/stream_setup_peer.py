"""The sender's side of the AirPlay 2 SETUP keys, on Python's hashlib and `cryptography` alone.

Usage: stream_setup_peer.py stream-keys BASE_KEY_HEX ID...
         one line per id (a signed or unsigned decimal): the stream key and IV of a mirroring
         stream, hex, separated by a space
       stream_setup_peer.py bound-key MEDIA_KEY_HEX SECRET_HEX
         the media key bound to a pairing: SHA-512 of the key then the secret, first 16 bytes
       stream_setup_peer.py cbc KEY_HEX IV_HEX PAYLOAD_HEX...
         each payload with its whole 16-byte blocks AES-128-CBC encrypted from the IV and the
         rest in clear, as an AirPlay 1 sender sends RTP audio; one hex line each
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def prefix16(*parts):
    return hashlib.sha512(b"".join(parts)).digest()[:16]


def main():
    mode = sys.argv[1]
    if mode == "stream-keys":
        base = bytes.fromhex(sys.argv[2])
        for text in sys.argv[3:]:
            unsigned = str(int(text) % 2**64).encode()
            print(prefix16(b"AirPlayStreamKey" + unsigned, base).hex(), prefix16(b"AirPlayStreamIV" + unsigned, base).hex())
    elif mode == "bound-key":
        print(prefix16(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])).hex())
    elif mode == "cbc":
        key, iv = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
        for text in sys.argv[4:]:
            payload = bytes.fromhex(text)
            whole = len(payload) // 16 * 16
            encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
            print((encryptor.update(payload[:whole]) + encryptor.finalize() + payload[whole:]).hex())
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
