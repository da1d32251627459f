"""AES-128-CTR keystream from the `cryptography` package, for one pass over a whole sequence.

Usage: aes_ctr_peer.py KEY_HEX IV_HEX LENGTH

Prints the first LENGTH keystream bytes (the encryption of LENGTH zero bytes) as hex.
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key = bytes.fromhex(sys.argv[1])
    iv = bytes.fromhex(sys.argv[2])
    length = int(sys.argv[3])
    encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    print((encryptor.update(bytes(length)) + encryptor.finalize()).hex())


if __name__ == "__main__":
    main()
