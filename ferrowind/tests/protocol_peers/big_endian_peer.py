"""Packs a seeded run of unsigned big-endian fields with Python's struct module.

Usage: big_endian_peer.py SEED COUNT

Prints the packed bytes in hex on the first line, then one line per field: WIDTH VALUE, in the
order the fields were packed. Widths are 1, 2, 4 and 8 (struct's B, H, I and Q) and 3 and 6
(the low bytes of I and Q), each value drawn at random over its whole width, the largest and
the smallest among them.
"""
import random
import struct
import sys

FORMATS = {1: ">B", 2: ">H", 4: ">I", 8: ">Q"}

rng = random.Random(int(sys.argv[1]))
packed = bytearray()
fields = []
for i in range(int(sys.argv[2])):
    width = rng.choice([1, 2, 3, 4, 6, 8])
    value = [0, (1 << (8 * width)) - 1][i % 2] if i < 12 else rng.getrandbits(8 * width)
    if width in FORMATS:
        packed += struct.pack(FORMATS[width], value)
    else:
        whole = 4 if width == 3 else 8
        packed += struct.pack(FORMATS[whole], value)[whole - width:]
    fields.append((width, value))
print(packed.hex())
for width, value in fields:
    print(width, value)
