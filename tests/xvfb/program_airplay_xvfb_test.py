#!/usr/bin/env python3
"""The program with its embedded web client under Xvfb starts a native AirPlay session the way
a user does: the test finds the "Start AirPlay" button on a screenshot by its colour and clicks
it through the XTEST extension. It learns the receiver's port from the log file, raised for the
listener's address through ORBELUNE_LOG, and asks the receiver for its information on that
port. A screenshot with the receiver name on the page is kept.

Exits 77 (skipped) when Xvfb, ImageMagick or libXtst is missing.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb_program import cache_dir, program_environment, stop, tail  # noqa: E402
from shell_xvfb_test import Checks, run, start_xvfb, viewable, wait_until, windows_by_role  # noqa: E402

SKIP = 77
START_COLOUR = "#7b68ee"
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
    """The centre of the region painted in the colour, or None."""
    if run(["import", "-window", "root", shot], env, timeout=30).returncode != 0:
        return None
    box = run(["convert", shot, "-fill", "black", "+opaque", colour, "-format", "%@", "info:"], env, timeout=30).stdout
    m = re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box.strip())
    if not m or int(m.group(1)) < 20 or int(m.group(2)) < 10:
        return None
    w, h, x, y = map(int, m.groups())
    return x + w // 2, y + h // 2


def ask_info(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        return s.recv(4096)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cache", required=True, help="cache directory kept across runs")
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    if not shutil.which("import") or not shutil.which("convert"):
        print("skipped: ImageMagick missing")
        return SKIP
    work = tempfile.mkdtemp(prefix="program-airplay-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    program = None
    pointer = None
    try:
        try:
            pointer = Pointer(display)
        except OSError as e:
            print(f"skipped: {e}")
            return SKIP
        data = os.path.join(work, "data")
        program_environment(env, work, display, {
            # GStreamer's plugin registry lives in the cache: one scan for every run, not one per
            # test, as the scan is slow on a busy machine.
            "XDG_CACHE_HOME": cache_dir(args.cache),
            # Loopback only: no mDNS announcement, no PTP ports.
            "CI": "1",
            "FERROWIND_NO_PTP": "1",
            "ORBELUNE_LOG": "ferrowind::net::server=debug",
        })
        with open(os.path.join(work, "program.out"), "w") as out, open(os.path.join(work, "program.err"), "w") as err:
            program = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)
        main_window = wait_until(lambda: viewable(windows_by_role(env), "main"), 60)
        if not checks.check("main window mapped", bool(main_window), str(windows_by_role(env))):
            return 1
        os.makedirs(args.artefacts, exist_ok=True)
        shot = os.path.join(args.artefacts, "program_airplay_started.png")
        button = wait_until(lambda: find_colour(env, shot, START_COLOUR), 30)
        if not checks.check("the start button is on the page", button is not None):
            return 1
        # The page settles before the click, as a user's would; the button goes disabled once
        # the start has begun.
        time.sleep(2)
        pointer.click(*button)
        checks.check("the page took the click",
                     wait_until(lambda: find_colour(env, os.path.join(work, "check.png"), START_COLOUR) is None, 15))
        log = os.path.join(data, "app.orbelune.desktop", "logs", "airplay.log")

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
            run(["import", "-window", "root", shot], env, timeout=30)
            return 1
        reply = ask_info(found)
        checks.check("the receiver answers on that port", reply.startswith(b"RTSP/1.0 200"), repr(reply[:200]))
        checks.check("the request is in the log file",
                     wait_until(lambda: "RTSP request" in open(log, errors="replace").read() and "/info" in
                                open(log, errors="replace").read(), 10), text[-3000:])
        # The page shows the receiver name to pick on the sender once the start answered.
        time.sleep(6)
        checks.check("screenshot kept", run(["import", "-window", "root", shot], env, timeout=30).returncode == 0)
    finally:
        if pointer:
            pointer.close()
        stop(program)
        stop(xvfb, signal.SIGTERM, 10)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
