"""A screen-mirroring sender for tests: a real H.264 clip, made here with Debian's ffmpeg
(libx264), sent as mirroring packets with its frames encrypted by the `cryptography` package.

Usage: video_sender.py HOST PORT KEY_HEX IV_HEX WORKDIR [BIND_ADDRESS]

Makes a short clip in WORKDIR, takes its AVC configuration record from the MP4 file and its
access units (already length-prefixed there) by the packet sizes ffprobe reports, and sends:
the configuration, a property list, then the frames with unencrypted packets between them (an
empty packet, property lists, a packet of another type, the configuration again). Frames are
encrypted with one AES-128-CTR keystream over all frames in order. Closes, then prints one line
per packet that carries a payload: its kind, its timestamp and its payload in hex (frames in
clear), in the order sent.
"""
import json
import plistlib
import socket
import struct
import subprocess
import sys
from pathlib import Path

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FRAMES = 12


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def make_clip(workdir):
    mp4 = workdir / "clip.mp4"
    raw = workdir / "clip.bin"
    run("ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-frames:v", str(FRAMES),
        "-c:v", "libx264", "-preset", "veryfast", "-g", "5", "-bf", "0", "-pix_fmt", "yuv420p", str(mp4))
    avcc, frames = read_clip(mp4, raw)
    if len(frames) != FRAMES:
        sys.exit("clip packets do not add up")
    return avcc, frames


def read_clip(mp4, raw):
    """The AVC configuration record of an MP4 file and its access units with their timestamps on
    the sender's clock; raw is where the stream's bytes are written on the way."""
    run("ffmpeg", "-nostdin", "-y", "-i", str(mp4), "-map", "0:v", "-c", "copy", "-f", "data", str(raw))
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "packet=pts,size:stream=time_base", "-of", "json", str(mp4)],
                           check=True, capture_output=True, timeout=60)
    info = json.loads(probe.stdout)
    num, den = (int(x) for x in info["streams"][0]["time_base"].split("/"))
    data = raw.read_bytes()
    frames = []
    at = 0
    for p in info["packets"]:
        size = int(p["size"])
        # The sender's clock: 32.32 fixed-point seconds.
        timestamp = (int(p["pts"]) * num << 32) // den
        frames.append((timestamp, data[at:at + size]))
        at += size
    if at != len(data):
        sys.exit("clip packets do not add up")
    box = mp4.read_bytes()
    i = box.index(b"avcC")
    length = int.from_bytes(box[i - 4:i], "big")
    avcc = box[i + 4:i - 4 + length]
    return avcc, frames


def packet(payload_type, timestamp, payload):
    header = struct.pack("<IB3xQ", len(payload), payload_type, timestamp) + bytes(112)
    return header + payload


def main():
    host, port, key, iv, workdir = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), bytes.fromhex(
        sys.argv[4]), Path(sys.argv[5])
    bind = sys.argv[6] if len(sys.argv) > 6 else None
    avcc, frames = make_clip(workdir)
    encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    plist = plistlib.dumps({"name": 1}, fmt=plistlib.FMT_BINARY)

    wire = bytearray()
    expected = []

    def add(payload_type, timestamp, clear, kind):
        sent = encryptor.update(clear) if payload_type == 0 else clear
        wire.extend(packet(payload_type, timestamp, sent))
        if clear:
            expected.append((kind, timestamp, clear))

    add(1, 0, avcc, "AvcC")
    add(5, 0, plist, "Plist")
    for n, (timestamp, frame) in enumerate(frames):
        add(0, timestamp, frame, "Payload")
        between = n % 4
        if between == 0:
            add(0, timestamp, b"", None)
        elif between == 1:
            add(5, timestamp, plist, "Plist")
        elif between == 2:
            add(2, timestamp, b"\x01\x02\x03", "Other(2)")
        else:
            add(1, timestamp, avcc, "AvcC")

    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.settimeout(30)
        if bind:
            s.bind((bind, 0))
        s.connect((host, port))
        # Uneven pieces, so headers and payloads straddle the receiver's reads.
        for at in range(0, len(wire), 1777):
            s.sendall(wire[at:at + 1777])
        s.shutdown(socket.SHUT_WR)
        # The receiver closes once it has taken everything.
        while s.recv(4096):
            pass

    for kind, timestamp, clear in expected:
        print(kind, timestamp, clear.hex())


if __name__ == "__main__":
    main()
