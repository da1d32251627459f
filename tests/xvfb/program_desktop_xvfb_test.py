#!/usr/bin/env python3
"""The program with its embedded web client under Xvfb, used the way a user does: the test
clicks and drags through the XTEST extension, finds the page's buttons on screenshots by their
colours and judges the windows from outside with xprop and xwininfo. The X server runs a
compositing manager (xcompmgr) and a window manager (openbox), both started by the test.

Overlay: "Draw on a monitor" offers the monitor; choosing it lays the overlay over it; a stroke
dragged across the overlay goes to the main page and comes back to be drawn: the screenshot shows
the pen's colour along the line and the desktop unchanged beside it. The overlay covers the one
monitor, so the user reaches the main page as from a taskbar (the window manager is asked to
bring it forward) and takes "Stop drawing" with the keyboard, where the page put the focus: the
overlay is removed.
Title bar: its maximise button maximises the window and restores it; a double press on the bar
maximises it once; minimise iconifies it; its close button ends the program with 0.

Exits 77 (skipped) when Xvfb, xcompmgr, openbox, ImageMagick or libXtst is missing.
"""

import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb_program import cache_dir, program_environment, stop, tail  # noqa: E402
from shell_xvfb_test import (Checks, centre, colour_box, pixel, run, shoot, start_compositor, start_xvfb,  # noqa: E402
                             undecorated, wait_until, windows_by_role)
from program_airplay_xvfb_test import Pointer  # noqa: E402

SKIP = 77
MONITOR = (0, 0, 1600, 1000)
DRAW_COLOUR = "#2a9d8f"
MONITOR_COLOUR = "#f4a261"
XK_RETURN = 0xFF0D
PEN = "FF5C5C"
# The title bar: 32 pixels high, its three buttons 46 pixels wide at its right end.
BAR_HEIGHT = 32
BUTTON_WIDTH = 46


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessage), ("pad", ctypes.c_long * 24)]


class Display:
    """What a taskbar asks of the window manager."""

    def __init__(self, name):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x = self.x11
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x.XOpenDisplay(name.encode())
        if not self.display:
            raise OSError("cannot open the display")
        self.root = x.XDefaultRootWindow(self.display)

    def activate(self, window):
        """Asks the window manager to bring the window forward, as a taskbar does."""
        event = XEvent()
        event.client.type = 33  # ClientMessage
        event.client.send_event = 1
        event.client.window = window
        event.client.message_type = self.x11.XInternAtom(self.display, b"_NET_ACTIVE_WINDOW", 0)
        event.client.format = 32
        event.client.data[0] = 2  # from a pager
        mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
        self.x11.XSendEvent(self.display, self.root, 0, mask, ctypes.byref(event))
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class Drag(Pointer):
    def press(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.2)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.x11.XFlush(self.display)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)

    def release(self):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)

    def key(self, keysym):
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        code = self.x11.XKeysymToKeycode(self.display, keysym)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)

    def double_click(self, x, y):
        self.move(x, y)
        time.sleep(0.2)
        for _ in range(2):
            self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
            self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
            self.x11.XFlush(self.display)
            time.sleep(0.05)


def client_windows(env):
    return windows_by_role(env, below_frames=True)


def geometry(env, wid):
    """Absolute position and size of the window."""
    info = run(["xwininfo", "-id", wid], env).stdout
    numbers = [re.search(rf"{k}:\s+(-?\d+)", info) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width",
                                                              "Height")]
    return tuple(int(n.group(1)) for n in numbers) if all(numbers) else None


def viewable(windows, role):
    return [w for w in windows.get(role, []) if w[1] == "IsViewable"]


def maximized(props):
    return "_NET_WM_STATE_MAXIMIZED_VERT" in props and "_NET_WM_STATE_MAXIMIZED_HORZ" in props


def shot_colour_box(env, shot, colour):
    """The box of the colour on a fresh screenshot, or None."""
    return colour_box(env, shot, colour) if shoot(env, shot) else None


def window_manager_running(env):
    return "_NET_SUPPORTING_WM_CHECK(WINDOW)" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env).stdout


def overlay_checks(checks, env, pointer, display, artefacts):
    before = os.path.join(artefacts, "program_desktop_before_overlay.png")
    draw = wait_until(lambda: shot_colour_box(env, before, DRAW_COLOUR), 60)
    if not checks.check('"Draw on a monitor" is on the page', draw is not None):
        return False
    # The page settles before the click, as a user's would.
    time.sleep(2)
    shoot(env, before)
    pointer.click(*centre(draw))
    choice_shot = os.path.join(artefacts, "program_desktop_monitor_choice.png")
    choice = wait_until(lambda: shot_colour_box(env, choice_shot, MONITOR_COLOUR), 30)
    if not checks.check("the page offers the monitor", choice is not None):
        return False
    pointer.click(*centre(choice))
    overlays = wait_until(lambda: viewable(client_windows(env), "annotation"), 30)
    if not checks.check("the overlay is mapped", bool(overlays), str(client_windows(env))):
        return False
    checks.check("overlay undecorated", undecorated(overlays[0][2]), overlays[0][2])
    wid = overlays[0][0]
    placed = wait_until(lambda: geometry(env, wid) == MONITOR, 20)
    checks.check("the overlay covers the monitor", placed, str(geometry(env, wid)))

    # Below the main window, over the bare desktop; the page shows itself before the stroke.
    time.sleep(1)
    y = 950
    start, end = 200, 1400
    pointer.press(start, y)
    for step in range(1, 61):
        pointer.move(start + (end - start) * step // 60, y)
        time.sleep(0.02)
    pointer.release()
    after = os.path.join(artefacts, "program_desktop_overlay_stroke.png")
    middle = (start + end) // 2
    points = range(start + 20, end - 20, 60)

    # The picture is taken once the whole stroke has made its round trip through the main page.
    def drawn():
        return shoot(env, after) and all(pixel(after, env, x, y) == PEN for x in (start + 20, middle, end - 20))

    wait_until(drawn, 30)
    along = [pixel(after, env, x, y) for x in points]
    checks.check("the stroke is drawn on the overlay in the pen's colour", all(p == PEN for p in along),
                 f"{along} along the line")
    # Beside the line, and inside the main window away from its drawing panel.
    beside = [(x, y - 30) for x in (start, middle, end)] + [(x, 990) for x in (start, end)] + [(150, 200), (1200, 300)]
    unchanged = [(pixel(before, env, *p), pixel(after, env, *p)) for p in beside]
    checks.check("beside the stroke the desktop shows through unchanged",
                 all(a == b and a != "" for a, b in unchanged), str(unchanged))

    main = viewable(client_windows(env), "main")
    if not checks.check("the main window is still there", bool(main), str(client_windows(env))):
        return False
    display.activate(int(main[0][0], 16))
    focused = wait_until(lambda: "_NET_WM_STATE_FOCUSED" in (lambda w: w[0][2] if w else "")(
        viewable(client_windows(env), "main")) or None, 10)
    time.sleep(1)
    pointer.key(XK_RETURN)
    gone = wait_until(lambda: not client_windows(env).get("annotation"), 20)
    checks.check("stopping from the main page removes the overlay", gone,
                 f"main focused: {bool(focused)}; {client_windows(env)}")
    return bool(gone)


def title_bar_checks(checks, env, pointer, display, program):
    def main_window():
        found = viewable(client_windows(env), "main")
        return found[0] if found else None

    def button(window, index_from_right):
        x, y, w, _ = geometry(env, window[0])
        return x + w - BUTTON_WIDTH * index_from_right - BUTTON_WIDTH // 2, y + BAR_HEIGHT // 2

    window = wait_until(main_window, 20)
    if not checks.check("main window found", window is not None, str(client_windows(env))):
        return
    wid = window[0]
    restored = geometry(env, wid)
    pointer.click(*button(window, 1))
    window = wait_until(lambda: (lambda w: w if w and maximized(w[2]) else None)(main_window()), 20)
    if checks.check("the maximise button maximises", window is not None, str(main_window())):
        checks.check("the maximised window fills its monitor", geometry(env, wid) == MONITOR, str(geometry(env, wid)))
        pointer.click(*button(window, 1))
        window = wait_until(lambda: (lambda w: w if w and not maximized(w[2]) else None)(main_window()), 20)
        checks.check("pressed again it restores", window is not None and geometry(env, wid) == restored,
                     f"{main_window()} {geometry(env, wid)}")
    window = main_window()
    if window:
        x, y, w, _ = geometry(env, wid)
        pointer.double_click(x + w // 3, y + BAR_HEIGHT // 2)
        window = wait_until(lambda: (lambda w: w if w and maximized(w[2]) else None)(main_window()), 20)
        checks.check("a double press on the bar maximises", window is not None, str(main_window()))
        # A second toggle would come right behind the first.
        time.sleep(2)
        window = main_window()
        checks.check("and toggles once", window is not None and maximized(window[2]), str(window))
        if window:
            pointer.click(*button(window, 1))
            wait_until(lambda: (lambda w: w if w and not maximized(w[2]) else None)(main_window()), 20)
    window = main_window()
    if not window:
        return
    pointer.click(*button(window, 2))
    iconic = wait_until(lambda: (lambda w: w if w and w[0][1] != "IsViewable" and "_NET_WM_STATE_HIDDEN" in w[0][2]
                                 else None)(client_windows(env).get("main")), 20)
    checks.check("the minimise button iconifies", iconic is not None, str(client_windows(env).get("main")))
    display.activate(int(wid, 16))
    window = wait_until(main_window, 20)
    if not checks.check("brought back by the window manager", window is not None, str(client_windows(env).get("main"))):
        return
    time.sleep(1)
    pointer.click(*button(window, 0))
    try:
        code = program.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = None
    checks.check("the close button ends the program with 0", code == 0, f"exit {code}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cache", required=True, help="cache directory kept across runs")
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    for tool in ("import", "convert", "xcompmgr", "openbox"):
        if not shutil.which(tool):
            print(f"skipped: {tool} missing")
            return SKIP
    work = tempfile.mkdtemp(prefix="program-desktop-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    xvfb, display_name = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    compositor = window_manager = program = pointer = display = None
    try:
        try:
            display = Display(display_name)
            pointer = Drag(display_name)
        except OSError as e:
            print(f"skipped: {e}")
            return SKIP
        program_environment(env, work, display_name, {
            "XDG_CACHE_HOME": cache_dir(args.cache),
            "CI": "1",
            "FERROWIND_NO_PTP": "1",
        })
        compositor = start_compositor(env, display_name)
        if not compositor:
            return SKIP
        window_manager = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        if not checks.check("the window manager runs", wait_until(lambda: window_manager_running(env), 20)):
            return 1
        os.makedirs(args.artefacts, exist_ok=True)
        with open(os.path.join(work, "program.out"), "w") as out, open(os.path.join(work, "program.err"), "w") as err:
            program = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)
        if not checks.check("main window mapped", wait_until(lambda: viewable(client_windows(env), "main"), 60),
                            str(client_windows(env))):
            return 1
        if overlay_checks(checks, env, pointer, display, args.artefacts):
            title_bar_checks(checks, env, pointer, display, program)
        if checks.failed:
            print("--- program's errors ---\n" + tail(os.path.join(work, "program.err")))
    finally:
        for closable in (pointer, display):
            if closable:
                closable.close()
        stop(program)
        for proc in (window_manager, compositor):
            if proc:
                proc.terminate()
                proc.wait(timeout=10)
        stop(xvfb, signal.SIGTERM, 10)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
