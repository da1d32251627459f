"""Binary property lists as Python's standard library reads and writes them.

Usage:
  plist_judge.py describe FILE   decode the binary property list in FILE and print its description
  plist_judge.py make NAME FILE  write the named sample to FILE and print the sample's description

A description spells out every value with its type and keeps dictionary order:
  true / false, i:<decimal>, r:<IEEE-754 bits in hex>, s:<UTF-8 hex>, d:<hex>,
  t:<bits of the seconds since 2001-01-01 in hex>, u:<decimal>, [a,b], {<key UTF-8 hex>=value,...}
"""
import datetime
import plistlib
import struct
import sys

EPOCH = datetime.datetime(2001, 1, 1)


def describe(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "r:" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        return "s:" + v.encode("utf-8").hex()
    if isinstance(v, bytes):
        return "d:" + v.hex()
    if isinstance(v, datetime.datetime):
        return "t:" + struct.pack(">d", (v - EPOCH).total_seconds()).hex()
    if isinstance(v, plistlib.UID):
        return "u:%d" % v.data
    if isinstance(v, list):
        return "[" + ",".join(describe(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ",".join(k.encode("utf-8").hex() + "=" + describe(x) for k, x in v.items()) + "}"
    raise TypeError(type(v))


SAMPLES = {
    "mixed": lambda: {
        "zeta": -1,
        "alpha": 2**64 - 1,
        "mid": [True, False, 0, 255, 256, 65535, 65536, 2**32, 2**63 - 1, 2**63, -(2**63), -129],
        "real": 44100.0,
        "neg": -0.25,
        "text": "Gr\u00fc\u00dfe \u266b \U0001f3b5",
        "empty": "",
        "data": bytes(range(20)),
        "blob": b"",
        "date": datetime.datetime(2001, 1, 2),
        "uid": plistlib.UID(300),
        "nested": {"a": {"b": {"c": []}}},
    },
    # Shared objects, more than 255 references and offsets past 65535.
    "big": lambda: {
        "streams": [{"type": 103, "sr": 44100.0, "n": i} for i in range(300)],
        "long": "x" * 70000,
        "keys": {"k%02d" % i: i for i in range(20)},
    },
    "top_array": lambda: ["peer-1", "peer-2", "fe80::1"],
}


def main():
    if sys.argv[1] == "describe":
        with open(sys.argv[2], "rb") as f:
            print(describe(plistlib.loads(f.read(), fmt=plistlib.FMT_BINARY)))
    elif sys.argv[1] == "make":
        value = SAMPLES[sys.argv[2]]()
        with open(sys.argv[3], "wb") as f:
            f.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
        print(describe(value))


main()
