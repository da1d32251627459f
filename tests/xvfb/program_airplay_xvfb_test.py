#!/usr/bin/env python3
"""The program with its embedded web client under Xvfb starts a native AirPlay session the way
a user does: the test finds the "Start AirPlay" button on a screenshot by its colour and clicks
it through the XTEST extension. It learns the receiver's port from the log file, raised for the
listener's address through ORBELUNE_LOG, and asks the receiver for its information on that
port.

Then a test sender (transient pairing, the encrypted control channel, session and stream
SETUP) mirrors a real x264 clip into the session at its frame rate: a second of moving test
picture, then four colour regions held to the end. The page's preview must show the held
picture (the page shows its preview only once it has drawn a frame): the regions in their
places at the clip's shape, and its pixels, scaled back to the clip's size, within a small
tolerance of ffmpeg's own decoding of the clip's last frame. The screenshot is kept. Once the
sender has stopped, the log file counts every packet it sent. A second sender then mirrors the
regions turned a quarter, into the same session, and the preview must show that picture.

Exits 77 (skipped) when Xvfb, ImageMagick, ffmpeg or libXtst is missing.
"""

import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from xvfb_program import cache_dir, program_environment, stop, tail  # noqa: E402
from shell_xvfb_test import (Checks, centre, colour_box, run, shoot, start_xvfb, viewable, wait_until,  # noqa: E402
                             windows_by_role)

SKIP = 77
START_COLOUR = "#7b68ee"
CLIP_WIDTH, CLIP_HEIGHT, CLIP_FPS = 320, 240, 30
MOVING_FRAMES, HELD_FRAMES = 30, 60
# Colours far from the page's own and from each other, so each region is found on its own.
REGIONS = ("0xd03030", "0x30c040", "0x3050d0", "0xe0d040")
# The second sender's clip holds the same regions turned a quarter clockwise.
TURNED = (REGIONS[2], REGIONS[0], REGIONS[3], REGIONS[1])
# The mean difference per channel (0-255) the scaled preview may have from ffmpeg's frame; the
# region edges the webview's scaling softens stay well below it, a wrong or shifted picture does not.
TOLERANCE = 6.0
STREAM_IDS = (0x5EED0F0D1CE5, 0x5EED0F0D1CE6)
PORT_LINE = re.compile(r"DEBUG ferrowind::net::server: Listener bound addr=(?:0\.0\.0\.0|\[::\]|127\.0\.0\.1):(\d+)")


class Pointer:
    """Clicks through XTEST, as a user's mouse would."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise OSError("cannot open the display")

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.2)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def find_colour(env, shot, colour):
    """The centre of the region painted in the colour on a fresh screenshot, or None."""
    box = colour_box(env, shot, colour) if shoot(env, shot) else None
    return centre(box) if box else None


def mirroring_clip(work, name, colours):
    """The clip holding the colours top left, top right, bottom left, bottom right: an MP4 file
    (its configuration record and access units) and ffmpeg's decoding of its last frame as 8-bit RGB."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
    import make_clip as browser_clip
    held = MOVING_FRAMES + HELD_FRAMES
    size = f"{CLIP_WIDTH // 2}x{CLIP_HEIGHT // 2}"
    regions = "".join(f"color=c={c}:s={size}:r={CLIP_FPS}[q{i}];" for i, c in enumerate(colours))
    graph = (f"testsrc2=size={CLIP_WIDTH}x{CLIP_HEIGHT}:rate={CLIP_FPS}:duration={MOVING_FRAMES / CLIP_FPS}[moving];"
             f"{regions}[q0][q1][q2][q3]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0[held];"
             "[moving][held]concat=n=2:v=1:a=0")
    mp4 = os.path.join(work, name + ".mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", str(held),
                    *browser_clip.X264, mp4], check=True, timeout=120)
    reference = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-vf", f"select=eq(n\\,{held - 1})",
                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                               check=True, capture_output=True, timeout=120).stdout
    return mp4, reference


def region_colours(reference):
    """The colour of each region at its centre in ffmpeg's frame, as ImageMagick names it."""
    colours = []
    for x, y in ((1, 1), (3, 1), (1, 3), (3, 3)):
        at = (y * CLIP_HEIGHT // 4 * CLIP_WIDTH + x * CLIP_WIDTH // 4) * 3
        colours.append("#%02x%02x%02x" % tuple(reference[at:at + 3]))
    return colours


def held_picture(env, shot, colours):
    """The box of the held picture on a fresh screenshot: the four regions found, each a quarter
    of their union in its own corner, the union at the clip's shape. None otherwise."""
    if not shoot(env, shot):
        return None
    boxes = [colour_box(env, shot, c, fuzz="10%", least=(20, 20)) for c in colours]
    if None in boxes:
        return None
    left, top = min(b[0] for b in boxes), min(b[1] for b in boxes)
    right, bottom = max(b[0] + b[2] for b in boxes), max(b[1] + b[3] for b in boxes)
    width, height = right - left, bottom - top
    slack = max(4, width // 40)
    for (x, y, w, h), (cx, cy) in zip(boxes, ((0, 0), (1, 0), (0, 1), (1, 1))):
        if abs(w - width / 2) > slack or abs(h - height / 2) > slack:
            return None
        if abs(x - (left + cx * width / 2)) > slack or abs(y - (top + cy * height / 2)) > slack:
            return None
    if abs(width * CLIP_HEIGHT - height * CLIP_WIDTH) > slack * CLIP_WIDTH:
        return None
    return left, top, width, height


def preview_difference(env, shot, box, reference):
    """The mean difference per channel between the preview, scaled to the clip's size, and ffmpeg's frame."""
    x, y, w, h = box
    scaled = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-resize",
                             f"{CLIP_WIDTH}x{CLIP_HEIGHT}!", "-depth", "8", "rgb:-"],
                            env=env, capture_output=True, timeout=30).stdout
    if len(scaled) != len(reference):
        return -1.0
    return sum(abs(a - b) for a, b in zip(scaled, reference)) / len(reference)


class Mirroring:
    """A sender mirroring the clip into the receiver over loopback, as an AirPlay 2 sender does."""

    def __init__(self, port, mp4, work, stream_id):
        sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
        import ap2_road
        import video_sender
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        self.road = ap2_road
        self.avcc, self.frames = video_sender.read_clip(Path(mp4), Path(mp4).with_suffix(".bin"))
        self.packet = video_sender.packet
        self.control = ap2_road.Control(port)
        secret = ap2_road.transient_pair(self.control)
        media_key = os.urandom(16)
        _, self.events = ap2_road.session_setup(self.control, secret, {
            "ekey": media_key, "eiv": os.urandom(16), "isScreenMirroringSession": True})
        answer = ap2_road.stream_setup(self.control, {"type": 110, "streamConnectionID": stream_id, "latencyMs": 90,
                                                      "timestampInfo": [{"name": "SubSu"}]})
        key, iv = ap2_road.mirroring_keys(media_key, secret, stream_id)
        self.encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        self.data = socket.create_connection(("127.0.0.1", answer["dataPort"]), timeout=15)

    def send_clip(self):
        """The configuration, then each frame at the clip's rate; answers the frames sent."""
        self.data.sendall(self.packet(1, 0, self.avcc))
        for timestamp, frame in self.frames:
            self.data.sendall(self.packet(0, timestamp, self.encryptor.update(frame)))
            time.sleep(1 / CLIP_FPS)
        return len(self.frames)

    def end(self):
        """Closes the stream as a sender that stops mirroring, then ends the session."""
        self.data.shutdown(socket.SHUT_WR)
        while self.data.recv(4096):
            pass
        self.data.close()
        self.road.teardown(self.control)
        self.events.close()

    def close(self):
        for s in (self.data, self.events):
            s.close()
        self.control.close()


def mirrored(checks, env, log, sender, n, what, reference, shot):
    """The sender mirrors its clip, the preview shows its held picture, the sender stops and the
    log file counts its packets as the receiver's n-th stream (from 0). False when the picture
    did not come."""
    read = lambda: open(log, errors="replace").read()  # noqa: E731
    sent = sender.send_clip()
    box = wait_until(lambda: held_picture(env, shot, region_colours(reference)), 60)
    if not checks.check(f"the preview shows the {what} sender's held picture", box is not None,
                        f"after {sent} frames; see {shot}\n" + read()[-3000:]):
        return False
    difference = preview_difference(env, shot, box, reference)
    print(f"{what} sender: preview at {box[2]}x{box[3]}+{box[0]}+{box[1]}, mean difference {difference:.2f} "
          "from ffmpeg's frame")
    checks.check(f"the preview's pixels are ffmpeg's frame of the {what} sender's clip", 0 <= difference < TOLERANCE,
                 f"{difference:.2f}")
    sender.end()
    ended = wait_until(lambda: len(re.findall(r"Video stream ended .*packets=(\d+)", read())) > n, 10)
    counts = re.findall(r"Video stream ended .*packets=(\d+)", read())
    checks.check(f"the receiver took every packet the {what} sender sent", ended and int(counts[n]) == sent + 1,
                 read()[-3000:])
    return True


def ask_info(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        return s.recv(4096)


def started_session(checks, env, work, display, program_path, cache, pointer, shot):
    """The program started under the display with its log raised for the listener's address, and
    "Start AirPlay" clicked as a user does: the program's process, its log file and the
    receiver's port, None when the session did not start (the failed check says why)."""
    program_environment(env, work, display, {
        # GStreamer's plugin registry lives in the cache: one scan for every run, not one per
        # test, as the scan is slow on a busy machine.
        "XDG_CACHE_HOME": cache_dir(cache),
        # Loopback only: no mDNS announcement, no PTP ports.
        "CI": "1",
        "FERROWIND_NO_PTP": "1",
        "ORBELUNE_LOG": "ferrowind::net::server=debug",
    })
    log = os.path.join(work, "data", "app.orbelune.desktop", "logs", "airplay.log")
    with open(os.path.join(work, "program.out"), "w") as out, open(os.path.join(work, "program.err"), "w") as err:
        program = subprocess.Popen([program_path], env=env, stdout=out, stderr=err)
    main_window = wait_until(lambda: viewable(windows_by_role(env), "main"), 60)
    if not checks.check("main window mapped", bool(main_window), str(windows_by_role(env))):
        return program, log, None
    os.makedirs(os.path.dirname(shot), exist_ok=True)
    button = wait_until(lambda: find_colour(env, shot, START_COLOUR), 30)
    if not checks.check("the start button is on the page", button is not None):
        return program, log, None
    # The page settles before the click, as a user's would; the button goes disabled once
    # the start has begun.
    time.sleep(2)
    pointer.click(*button)
    checks.check("the page took the click",
                 wait_until(lambda: find_colour(env, os.path.join(work, "check.png"), START_COLOUR) is None, 15))

    def port():
        if not os.path.exists(log):
            return None
        m = PORT_LINE.search(open(log, errors="replace").read())
        return int(m.group(1)) if m else None

    found = wait_until(port, 90)
    text = open(log, errors="replace").read() if os.path.exists(log) else "(no log file)"
    if not checks.check("the log file names the receiver's port", found is not None,
                        text[-3000:] + "\n--- program's errors ---\n" + tail(os.path.join(work, "program.err"))):
        # What the page says about the start.
        shoot(env, shot)
    return program, log, found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cache", required=True, help="cache directory kept across runs")
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    if not shutil.which("import") or not shutil.which("convert"):
        print("skipped: ImageMagick missing")
        return SKIP
    if not shutil.which("ffmpeg"):
        print("skipped: ffmpeg missing")
        return SKIP
    work = tempfile.mkdtemp(prefix="program-airplay-")
    try:
        clips = [mirroring_clip(work, "first", REGIONS), mirroring_clip(work, "second", TURNED)]
    except subprocess.SubprocessError as e:
        print(f"FAILED: the clip could not be made: {e}")
        shutil.rmtree(work, ignore_errors=True)
        return 1
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    program = None
    pointer = None
    sender = None
    try:
        try:
            pointer = Pointer(display)
        except OSError as e:
            print(f"skipped: {e}")
            return SKIP
        program, log, found = started_session(checks, env, work, display, args.program, args.cache, pointer,
                                              os.path.join(args.artefacts, "program_airplay_started.png"))
        if found is None:
            return 1
        text = open(log, errors="replace").read()
        reply = ask_info(found)
        checks.check("the receiver answers on that port", reply.startswith(b"RTSP/1.0 200"), repr(reply[:200]))
        checks.check("the request is in the log file",
                     wait_until(lambda: "RTSP request" in open(log, errors="replace").read() and "/info" in
                                open(log, errors="replace").read(), 10), text[-3000:])
        # A user stops mirroring on one device and starts on another: each picture reaches the preview.
        for n, (what, (mp4, reference)) in enumerate(zip(("first", "second"), clips)):
            sender = Mirroring(found, mp4, work, STREAM_IDS[n])
            if not mirrored(checks, env, log, sender, n, what, reference,
                            os.path.join(args.artefacts, f"program_airplay_mirrored_{what}.png")):
                return 1
            sender = None
    finally:
        if sender:
            sender.close()
        if pointer:
            pointer.close()
        stop(program)
        stop(xvfb, signal.SIGTERM, 10)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
