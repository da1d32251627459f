"""Decodes a binary property list with Python's plistlib.

Usage: plist_peer.py BYTES_HEX

Prints one line per value, depth first in stored order: PATH TYPE VALUE, where PATH joins
dictionary keys with "." and array indexes as [i], TYPE is the Python type name, and VALUE is
the value for scalars (bytes in hex) and the entry count for containers.
"""
import plistlib
import sys


def walk(path, value):
    if isinstance(value, dict):
        print(path or "$", "dict", len(value))
        for key, item in value.items():
            walk(f"{path}.{key}" if path else key, item)
    elif isinstance(value, list):
        print(path or "$", "list", len(value))
        for i, item in enumerate(value):
            walk(f"{path}[{i}]", item)
    elif isinstance(value, bytes):
        print(path, "bytes", value.hex())
    else:
        print(path, type(value).__name__, value)


walk("", plistlib.loads(bytes.fromhex(sys.argv[1]), fmt=plistlib.FMT_BINARY))
