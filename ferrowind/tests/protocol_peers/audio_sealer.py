"""A sender's sealing of AirPlay 2 audio packets, built only on the `cryptography` package.

Usage: audio_sealer.py KEY_HEX IN_FILE OUT_FILE

IN_FILE holds records of a 4-byte RTP timestamp, a 4-byte SSRC word, a 2-byte sequence number
(all big-endian), a 4-byte little-endian payload length and the payload. Each becomes one
packet: the 12-byte RTP header, the payload sealed with ChaCha20-Poly1305 under the key (nonce:
4 zero bytes and an 8-byte tail, here the sequence number little-endian; additional data: the
timestamp and SSRC bytes of the header), its 16-byte tag, then the nonce tail. OUT_FILE gets
each packet after a 4-byte little-endian length.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def main():
    aead = ChaCha20Poly1305(bytes.fromhex(sys.argv[1]))
    data = open(sys.argv[2], "rb").read()
    out = bytearray()
    pos = 0
    while pos < len(data):
        rtp, ssrc, seq, length = struct.unpack_from(">IIH", data, pos) + struct.unpack_from("<I", data, pos + 10)
        payload = data[pos + 14:pos + 14 + length]
        pos += 14 + length
        header = struct.pack(">BBHII", 0x80, 0x60, seq, rtp, ssrc)
        tail = struct.pack("<Q", seq)
        packet = header + aead.encrypt(b"\0\0\0\0" + tail, payload, header[4:12]) + tail
        out += struct.pack("<I", len(packet)) + packet
    open(sys.argv[3], "wb").write(out)


if __name__ == "__main__":
    main()
