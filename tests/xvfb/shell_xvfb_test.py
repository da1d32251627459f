#!/usr/bin/env python3
"""The desktop program in a real X server, judged from outside with xprop and xwininfo.

Starts its own Xvfb; exits 77 (skipped) when that cannot be done.

--mode probe (the program with the test pages): the splash window is mapped undecorated, above
the others and off the taskbar; "main" stays unmapped until its page calls close_splashscreen,
then it is mapped, undecorated; the page's own checks of the bridge all pass, WebKit's generated
microphone and camera among them (the program's page gets their tracks and is told they are
granted; a page of another origin, served by this test on loopback, is refused them); the page
starts a native session and restarts the program, whose exit path stops the session and ends
with 0.
--mode program (the program with its embedded web client): its page hands over, "main" is
mapped and the splash closed; closing "main" as a window manager does (WM_DELETE_WINDOW) ends
the program with 0 and frees the single instance, so a new launch shows its own window.
Both: a second launch hands over and ends, leaving one program; a screenshot is kept.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
WAIT_SECONDS = 60


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok: {name}")
        else:
            self.failed += 1
            print(f"FAILED: {name} {detail}")
        return ok


def run(cmd, env, timeout=10):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def windows_by_role(env, below_frames=False):
    """Maps each WM_WINDOW_ROLE of a top-level window to (id, map state, properties); with
    below_frames, of client windows inside a window manager's frames too."""
    tree = run(["xwininfo", "-root", "-tree" if below_frames else "-children"], env).stdout
    found = {}
    for line in tree.splitlines():
        m = re.match(r"\s+(0x[0-9a-f]+) ", line)
        if not m:
            continue
        wid = m.group(1)
        props = run(["xprop", "-id", wid, "WM_WINDOW_ROLE", "_NET_WM_STATE", "_MOTIF_WM_HINTS"], env).stdout
        role = re.search(r'WM_WINDOW_ROLE\(STRING\) = "([^"]*)"', props)
        if not role:
            continue
        info = run(["xwininfo", "-id", wid], env).stdout
        state = re.search(r"Map State: (\w+)", info)
        found.setdefault(role.group(1), []).append((wid, state.group(1) if state else "", props))
    return found


def viewable(windows, role):
    return [w for w in windows.get(role, []) if w[1] == "IsViewable"]


def undecorated(props):
    # Motif hints: flags, functions, decorations, ...; flag 2 says decorations are given.
    m = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
    if not m:
        return False
    fields = [int(x, 16) for x in m.group(1).split(",")]
    return len(fields) >= 3 and (fields[0] & 2) and fields[2] == 0


def wait_until(predicate, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def start_xvfb(env, size="1600x1000"):
    if not shutil.which("Xvfb") or not shutil.which("xprop") or not shutil.which("xwininfo"):
        print("skipped: Xvfb, xprop or xwininfo missing")
        return None, None
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 20
    os.set_blocking(read_fd, False)
    while time.monotonic() < deadline and not number.endswith(b"\n") and xvfb.poll() is None:
        try:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        except BlockingIOError:
            time.sleep(0.05)
    os.close(read_fd)
    if not number.strip().isdigit():
        xvfb.kill()
        xvfb.wait()
        print("skipped: Xvfb did not start")
        return None, None
    return xvfb, ":" + number.strip().decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--pages")
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--mode", choices=("probe", "program", "overlay"), default="probe")
    parser.add_argument("--close-window", help="the X client that closes a window (program mode)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="shell-xvfb-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    compositor = None
    site = None
    first = None
    monitor = None
    restarted = None
    relaunched = None
    try:
        pages = os.path.join(work, "pages")
        if args.mode == "overlay":
            shutil.copytree(args.pages, pages)
            open(os.path.join(pages, "overlay-mode"), "w").close()
            compositor = start_compositor(env, display)
            if not compositor:
                return SKIP
        if args.mode == "probe":
            shutil.copytree(args.pages, pages)
            site = ForeignSite()
            with open(os.path.join(pages, "foreign"), "w") as f:
                f.write(site.url)
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        env.update({
            "DISPLAY": display,
            "GDK_BACKEND": "x11",
            "HOME": work,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "ORBELUNE_PROBE_PAGES": pages,
            # The probe as a development build: the webview's developer tools on.
            "ORBELUNE_PROBE_DEVTOOLS": "1",
            "NO_AT_BRIDGE": "1",
            # A receiver started by a page stays on this machine: no mDNS, no PTP ports.
            "CI": "1",
            "FERROWIND_NO_PTP": "",
        })
        # Under LeakSanitizer the libraries' own end-of-process allocations are not the program's.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "suppressions=" + suppressions]))
        ubsan = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")
        env["UBSAN_OPTIONS"] = ":".join(filter(None, [env.get("UBSAN_OPTIONS"), "suppressions=" + ubsan]))
        monitor = start_session_bus(work, env) if args.mode == "probe" else None
        out_path = os.path.join(work, "first.out")
        with open(out_path, "w") as out, open(os.path.join(work, "first.err"), "w") as err:
            first = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)

        def reports():
            with open(out_path) as f:
                return f.read()

        if args.mode == "overlay":
            overlay_mode_checks(checks, env, pages, reports, args.artefacts)
        else:
            if args.mode == "probe":
                probe_checks(checks, env, pages, reports)
                result = annotation_report(checks, reports)
                if result is not None:
                    checks.check("without a compositing manager the overlay is refused",
                                 isinstance(result["opened"], str) and "compositing" in result["opened"], str(result))
            else:
                windows = wait_until(lambda: (lambda w: w if viewable(w, "main") and not w.get("splashscreen") else None)(
                    windows_by_role(env))) or windows_by_role(env)
                main_windows = viewable(windows, "main")
                if checks.check("main mapped after the hand-over", len(main_windows) == 1, str(windows)):
                    checks.check("main undecorated by the setup hook", undecorated(main_windows[0][2]), main_windows[0][2])
                checks.check("splash closed", not windows.get("splashscreen"), str(windows))
            if args.mode == "probe":
                overlay_checks(checks, env, pages, reports)
                playback_checks(checks, reports)
                media_checks(checks, reports, site)
                if monitor:
                    checks.check("notification sent on the session bus",
                                 wait_until(lambda: notify_seen(monitor[1]), 20), open(monitor[1]).read()[-2000:])

            os.makedirs(args.artefacts, exist_ok=True)
            if shutil.which("import"):
                shot = os.path.join(args.artefacts, f"desktop_shell_{args.mode}.png")

                def painted():
                    # The webview paints a moment after the window maps: take the picture once the
                    # page's text is on it (more than the page's and the root's colours).
                    r = run(["import", "-window", "root", shot], env, timeout=30)
                    if r.returncode != 0 or not shutil.which("identify"):
                        return r.returncode == 0
                    colours = run(["identify", "-format", "%k", shot], env).stdout.strip()
                    return colours.isdigit() and int(colours) > 3

                wait_until(painted, 20)
                checks.check("screenshot kept", os.path.exists(shot) and os.path.getsize(shot) > 0)

            second = subprocess.run([args.program, "--from-second-launch"], env=env, capture_output=True, text=True,
                                    timeout=WAIT_SECONDS)
            checks.check("second launch hands over and exits 0", second.returncode == 0, second.stderr[-2000:])
            checks.check("first instance still running", first.poll() is None)
            windows = windows_by_role(env)
            checks.check("one main window after the second launch", len(windows.get("main", [])) == 1, str(windows))
            if args.mode == "probe":
                restarted = restart_checks(checks, args, env, pages, first, reports)
            else:
                relaunched = close_checks(checks, args, env, work, first)
    finally:
        if compositor:
            compositor.terminate()
            compositor.wait(timeout=10)
        if site:
            site.close()
        if restarted:
            stop_pid(restarted)
        for proc in (monitor or [None, None, []])[2]:
            proc.terminate()
            proc.wait(timeout=10)
        for proc in (relaunched, first, xvfb):
            stop_child(proc)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


def probe_checks(checks, env, pages, reports):
    # The splash first: the program hands over by itself 12 s after its start. Its properties
    # are read afresh once it is mapped: a reading taken while it maps may predate them.
    wait_until(lambda: viewable(windows_by_role(env), "splashscreen"))
    windows = windows_by_role(env)
    checks_line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"checks".*)$', reports(), re.M))
    if checks.check("main page ran its checks", checks_line is not None, reports()):
        results = re.findall(r'"(\w[^"]*)":(true|false)', checks_line.group(1))
        for name, value in results:
            checks.check(f"page check {name}", value == "true")
        checks.check("page checks reported", len(results) >= 11, str(results))

    splash = viewable(windows, "splashscreen")
    if checks.check("splash window mapped", len(splash) == 1, str(windows)):
        props = splash[0][2]
        icon = run(["xprop", "-id", splash[0][0], "_NET_WM_ICON"], env).stdout
        checks.check("splash carries the default window icon", "Icon (32 x 32)" in icon, icon[:300])
        checks.check("splash undecorated", undecorated(props), props)
        checks.check("splash keep-above", "_NET_WM_STATE_ABOVE" in props, props)
        checks.check("splash skip-taskbar", "_NET_WM_STATE_SKIP_TASKBAR" in props, props)
    checks.check("main hidden before close_splashscreen", not viewable(windows, "main"), str(windows))

    # The page calls close_splashscreen once this file exists.
    open(os.path.join(pages, "go"), "w").close()
    handed = wait_until(lambda: '"stage":"handover"' in reports())
    checks.check("close_splashscreen answered null", handed and '"answer":null' in reports(), reports())
    windows = wait_until(lambda: (lambda w: w if viewable(w, "main") and not viewable(w, "splashscreen") else None)(
        windows_by_role(env))) or windows_by_role(env)
    main_windows = viewable(windows, "main")
    if checks.check("main mapped after close_splashscreen", len(main_windows) == 1, str(windows)):
        checks.check("main undecorated by the setup hook", undecorated(main_windows[0][2]), main_windows[0][2])
        icon = run(["xprop", "-id", main_windows[0][0], "_NET_WM_ICON"], env).stdout
        checks.check("main carries the default window icon", "Icon (32 x 32)" in icon, icon[:300])
    checks.check("splash closed", not windows.get("splashscreen"), str(windows))


def playback_checks(checks, reports):
    """The decoders and the autoplay policy the page's AirPlay source relies on."""
    line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"playback".*)$', reports(), re.M))
    if checks.check("main page ran its playback checks", line is not None, reports()):
        for name, value in json.loads(line.group(1))["playback"].items():
            checks.check(f"page playback check {name}", value is True)


def warp_pointer(display, x, y):
    """Moves the pointer as a user does, through Xlib directly: the window under it sees the motion."""
    import ctypes
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 2 + [ctypes.c_int] * 2
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        return False
    try:
        root = x11.XDefaultRootWindow(d)
        for dx in (0, 2, 4):
            x11.XWarpPointer(d, 0, root, 0, 0, 0, 0, x + dx, y)
            x11.XFlush(d)
            time.sleep(0.05)
        return True
    finally:
        x11.XCloseDisplay(d)


def tooltip_windows(env):
    """The ids of mapped top-level windows that are tooltips."""
    tree = run(["xwininfo", "-root", "-children"], env).stdout
    found = []
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
        kind = run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], env).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" not in kind:
            continue
        if "IsViewable" in run(["xwininfo", "-id", wid], env).stdout:
            found.append(wid)
    return found


def tooltip_checks(checks, env, pages, reports):
    """A page's tooltip is GTK's window of its own: minimising the window from the page must not
    leave it on the screen."""
    line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"tooltip-ready".*)$', reports(), re.M))
    if not checks.check("the tooltip's button is ready", line is not None, reports()):
        return
    spot = json.loads(line.group(1))
    main_windows = viewable(windows_by_role(env), "main")
    geometry = window_geometry(env, main_windows[0][0]) if main_windows else ""
    m = re.match(r"\d+x\d+\+(-?\d+)\+(-?\d+)", geometry)
    if checks.check("main's place on the screen known", m is not None, geometry):
        warp_pointer(env["DISPLAY"], int(m.group(1)) + spot["x"], int(m.group(2)) + spot["y"])
    shown = wait_until(lambda: tooltip_windows(env), 20)
    checks.check("the button's tooltip is shown under the pointer", bool(shown))
    open(os.path.join(pages, "minimise"), "w").close()
    done = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"tooltip-minimised".*)$', reports(), re.M))
    if checks.check("the page minimised its window", done is not None and '"minimised":null' in done.group(1),
                    reports()):
        left = wait_until(lambda: not tooltip_windows(env), 10)
        checks.check("no tooltip is left on the screen after the window was minimised", left, str(tooltip_windows(env)))


def overlay_checks(checks, env, pages, reports):
    """The platform requests of the overlay commands, made by the probe off the UI thread."""
    line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"window".*)$', reports(), re.M))
    if checks.check("main window's own operations reported", line is not None, reports()):
        for name, value in json.loads(line.group(1))["windowState"].items():
            checks.check(f"main window operation {name}", value is True)
    line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"operations".*)$', reports(), re.M))
    if checks.check("the client's operations reported", line is not None, reports()):
        result = json.loads(line.group(1))
        checks.check("every operation the client calls is served", result["unserved"] == [], str(result["unserved"]))
        for name, value in result["devtools"].items():
            checks.check(f"developer tools {name}", value is True, str(result["devtools"]))
    tooltip_checks(checks, env, pages, reports)
    line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"platform".*)$', reports(), re.M))
    if not checks.check("platform requests reported", line is not None, reports()):
        return
    result = json.loads(line.group(1))["platform"]
    checks.check("one monitor of the screen's size", result.get("monitors") == [[0, 0, 1600, 1000, 1.0]], str(result))
    for name in ("built", "duplicate_refused", "destroyed", "rebuilt", "granted", "placed", "shown", "missing_refused",
                 "notified" if env.get("DBUS_SESSION_BUS_ADDRESS") else "shown"):
        checks.check(f"overlay {name}", result.get(name) is True, str(result))
    checks.check("overlay page address", result.get("url") == "orbelune://localhost/index.html?annotation=second",
                 str(result))
    checks.check("overlay page loaded with its query",
                 wait_until(lambda: '"search":"?annotation=second"' in reports()), reports())
    checks.check("overlay may not use window or notification operations",
                 '"refused":{"minimize":true,"notify":true}' in reports(), reports())
    checks.check("event from the overlay reaches main with the overlay's label",
                 wait_until(lambda: re.search(r'^probe main \d+: .*"from":"annotation".*"stage":"overlay-ready"', reports(),
                                              re.M)), reports())
    checks.check("event from main reaches the overlay with main's label",
                 wait_until(lambda: re.search(r'^probe annotation \d+: .*"from":"main".*"stage":"overlay-ping"', reports(),
                                              re.M)), reports())
    windows = wait_until(lambda: (lambda w: w if viewable(w, "annotation") else None)(windows_by_role(env)))
    windows = windows or windows_by_role(env)
    overlays = viewable(windows, "annotation")
    if checks.check("one overlay mapped", len(overlays) == 1 and len(windows.get("annotation", [])) == 1,
                    str(windows)):
        wid, _, props = overlays[0]
        checks.check("overlay undecorated", undecorated(props), props)
        checks.check("overlay keep-above and off the taskbar",
                     "_NET_WM_STATE_ABOVE" in props and "_NET_WM_STATE_SKIP_TASKBAR" in props, props)
        geometry = wait_until(lambda: (lambda g: g if g == "1600x1000+0+0" else None)(window_geometry(env, wid)), 20)
        checks.check("overlay covers the monitor", geometry == "1600x1000+0+0", str(window_geometry(env, wid)))


FOREIGN_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>foreign</title></head><body><script>
(async () => {
  let error = null;
  try {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
    s.getTracks().forEach((t) => t.stop());
  } catch (e) {
    error = String(e && e.name);
  }
  const states = [];
  for (const name of ["microphone", "camera"])
    states.push(await navigator.permissions.query({ name }).then((s) => s.state, (e) => String(e)));
  await fetch("/report", { method: "POST", body: JSON.stringify({ error, states, bridge: typeof window.__ORBELUNE__ }) });
})();
</script></body></html>"""


class ForeignSite:
    """A page of another origin on loopback, and what it reported."""

    def __init__(self):
        self.reports = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(FOREIGN_PAGE)))
                self.end_headers()
                self.wfile.write(FOREIGN_PAGE)

            def do_POST(self):
                length = min(int(self.headers.get("Content-Length", "0")), 65536)
                site.reports.append(self.rfile.read(length).decode(errors="replace"))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/foreign.html"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def media_checks(checks, reports, site):
    for window, stage in (("main", "media"), ("annotation", "overlay-media")):
        line = wait_until(lambda: re.search(rf'^probe {window} \d+: (.*"stage":"{stage}".*)$', reports(), re.M))
        if checks.check(f"{window}: page of the program's origin reported its devices", line is not None, reports()):
            media = json.loads(line.group(1))["media"]
            checks.check(f"{window}: the program's page gets a microphone and a camera track", media["track"] is True,
                         str(media))
            checks.check(f"{window}: the program's page is told microphone and camera are granted",
                         media["states"] == ["granted", "granted"], str(media))
    report = wait_until(lambda: site.reports, 30)
    if checks.check("page of another origin reported", bool(report), str(site.reports)):
        result = json.loads(report[0])
        checks.check("page of another origin is refused the devices", result["error"] == "NotAllowedError", str(result))
        checks.check("page of another origin is not told they are granted", "granted" not in result["states"],
                     str(result))
        checks.check("page of another origin has no bridge", result["bridge"] == "undefined", str(result))


def compositing_active(display):
    """Whether a compositing manager holds the screen's selection, asked of Xlib directly."""
    import ctypes
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        return False
    try:
        return x11.XGetSelectionOwner(d, x11.XInternAtom(d, b"_NET_WM_CM_S0", 0)) != 0
    finally:
        x11.XCloseDisplay(d)


def start_compositor(env, display):
    if not shutil.which("xcompmgr"):
        print("skipped: xcompmgr missing")
        return None
    compositor = subprocess.Popen(["xcompmgr"], env=dict(env, DISPLAY=display), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    if not wait_until(lambda: compositing_active(display), 20):
        compositor.terminate()
        compositor.wait(timeout=10)
        print("skipped: xcompmgr did not take the screen")
        return None
    return compositor


def pixel(shot, env, x, y):
    out = run(["convert", shot, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"], env).stdout
    m = re.search(r"#([0-9A-Fa-f]{6})", out)
    return m.group(1).upper() if m else ""


def shoot(env, path):
    return run(["import", "-window", "root", path], env, timeout=30).returncode == 0


def colour_box(env, shot, colour, fuzz=None, least=(20, 10)):
    """The bounding box (x, y, w, h) of the screenshot's pixels in the colour (within the fuzz, an
    ImageMagick distance such as "10%"), or None when it is smaller than least (width, height)."""
    near = ["-fuzz", fuzz] if fuzz else []
    box = run(["convert", shot, *near, "-fill", "black", "+opaque", colour, "-format", "%@", "info:"], env,
              timeout=30).stdout
    m = re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box.strip())
    if not m or int(m.group(1)) < least[0] or int(m.group(2)) < least[1]:
        return None
    w, h, x, y = map(int, m.groups())
    return x, y, w, h


def centre(box):
    x, y, w, h = box
    return x + w // 2, y + h // 2


def annotation_report(checks, reports):
    line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"annotation".*)$', reports(), re.M))
    if not checks.check("overlay commands reported", line is not None, reports()):
        return None
    result = json.loads(line.group(1))["annotation"]
    checks.check("annotation_monitors lists the screen", result["monitors"] == [{"index": 0, "width": 1600, "height": 1000}],
                 str(result))
    checks.check("a monitor past the list is unavailable", result["unavailable"] == "Monitor unavailable", str(result))
    return result


def overlay_mode_checks(checks, env, pages, reports, artefacts):
    """With a compositing manager: the overlay opened by the client's commands is mapped over the
    whole monitor with a visual that has an alpha channel, and the desktop shows through it."""
    open(os.path.join(pages, "go"), "w").close()
    result = annotation_report(checks, reports)
    if result is not None:
        checks.check("open_annotation answers null", result["opened"] is None, str(result))
    line = wait_until(lambda: re.search(r'^probe annotation \d+: (.*"stage":"overlay-shown".*)$', reports(), re.M))
    if checks.check("overlay page shown itself", line is not None, reports()):
        shown = json.loads(line.group(1))
        checks.check("show_annotation answers null", shown["shown"] is None and shown["owner"] == "probe-owner", str(shown))
    wait_until(lambda: viewable(windows_by_role(env), "annotation"))
    windows = windows_by_role(env)
    overlays = viewable(windows, "annotation")
    if not checks.check("one overlay mapped", len(overlays) == 1, str(windows)):
        return
    wid, _, props = overlays[0]
    checks.check("overlay undecorated", undecorated(props), props)
    checks.check("overlay keep-above and off the taskbar",
                 "_NET_WM_STATE_ABOVE" in props and "_NET_WM_STATE_SKIP_TASKBAR" in props, props)
    geometry = wait_until(lambda: (lambda g: g if g == "1600x1000+0+0" else None)(window_geometry(env, wid)), 20)
    checks.check("overlay covers the monitor", geometry == "1600x1000+0+0", str(window_geometry(env, wid)))
    info = run(["xwininfo", "-id", wid], env).stdout
    checks.check("overlay has a visual with alpha", re.search(r"Depth: 32", info) is not None, info)
    if not shutil.which("import") or not shutil.which("convert"):
        print("note: no ImageMagick, the picture is not checked")
        return
    os.makedirs(artefacts, exist_ok=True)
    shot = os.path.join(artefacts, "desktop_shell_overlay.png")

    def composed():
        # The overlay's mark over its corner, and the main window's colour through the rest.
        if run(["import", "-window", "root", shot], env, timeout=30).returncode != 0:
            return None
        seen = (pixel(shot, env, 50, 50), pixel(shot, env, 800, 500))
        return seen if seen == ("0000FF", "E63946") else None

    seen = wait_until(composed, 30)
    checks.check("the overlay's mark is drawn over the monitor", seen is not None and seen[0] == "0000FF",
                 f"{pixel(shot, env, 50, 50)} at 50,50")
    checks.check("the desktop shows through the overlay", seen is not None and seen[1] == "E63946",
                 f"{pixel(shot, env, 800, 500)} at 800,500")
    checks.check("screenshot kept", os.path.exists(shot) and os.path.getsize(shot) > 0)


def restart_checks(checks, args, env, pages, first, reports):
    """The page restarts the program: the first process ends, a new one takes over. Returns
    the new process's id, to be stopped."""
    with open(os.path.join(pages, "restart"), "w") as f:
        f.write(str(first.pid))
    try:
        code = first.wait(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        code = None
    with open(os.path.join(os.path.dirname(pages), "first.err"), errors="replace") as f:
        errors = f.read()[-4000:]
    session = re.search(r'^probe main \d+: (.*"stage":"session".*)$', reports(), re.M)
    checks.check("a native session runs when the page restarts",
                 session is not None and re.search(r'"name":"Orbelune-[0-9A-F]{6}"', session.group(1)), reports())
    checks.check("restart with a running session ends the first process with 0", code == 0, f"{code}\n{errors}")
    line = wait_until(lambda: re.search(r'^probe main (\d+): .*"stage":"checks"', "\n".join(
        l for l in reports().splitlines() if not l.startswith(f"probe main {first.pid}:")), re.M))
    if not checks.check("restarted program runs its page", line is not None, reports()):
        return None
    pid = int(line.group(1))
    second = subprocess.run([args.program, "--after-restart"], env=env, capture_output=True, text=True,
                            timeout=WAIT_SECONDS)
    checks.check("the restarted program holds the single instance", second.returncode == 0, second.stderr[-2000:])
    return pid


def close_checks(checks, args, env, work, first):
    """The user closes "main": the program ends with 0 and leaves no single-instance socket;
    a new launch shows its own window. Returns the new process, to be stopped."""
    main_windows = viewable(windows_by_role(env), "main")
    if not checks.check("main mapped before it is closed", len(main_windows) == 1):
        return None
    sent = run([args.close_window, main_windows[0][0]], env)
    checks.check("close request sent to main", sent.returncode == 0, sent.stderr)
    try:
        code = first.wait(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        code = None
    with open(os.path.join(work, "first.err"), errors="replace") as f:
        errors = f.read()[-4000:]
    checks.check("closing main ends the program with 0", code == 0, f"{code}\n{errors}")
    if code is None:
        return None
    runtime = env["XDG_RUNTIME_DIR"]
    sockets = [name for name in os.listdir(runtime) if name.endswith(".sock")]
    checks.check("single-instance socket removed", not sockets, str(sockets))
    with open(os.path.join(work, "relaunch.out"), "w") as out, open(os.path.join(work, "relaunch.err"), "w") as err:
        relaunched = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)
    windows = wait_until(lambda: (lambda w: w if viewable(w, "main") and not w.get("splashscreen") else None)(
        windows_by_role(env))) or windows_by_role(env)
    checks.check("a launch after the close shows main", len(viewable(windows, "main")) == 1, str(windows))
    checks.check("the launch after the close keeps running", relaunched.poll() is None)
    return relaunched


def stop_child(proc):
    """SIGTERM, then SIGKILL after 10 s, for a child of this test still running."""
    if not proc or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    # Not our child: wait for it to go by looking for it.
    wait_until(lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z", 10)


def start_session_bus(work, env):
    """A private session bus with a monitor of the notification calls; None without dbus."""
    if not shutil.which("dbus-daemon") or not shutil.which("dbus-monitor"):
        print("note: no dbus-daemon, notifications not checked")
        return None
    address = "unix:path=" + os.path.join(work, "session-bus")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + address],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: os.path.exists(os.path.join(work, "session-bus")), 10):
        bus.terminate()
        bus.wait(timeout=10)
        print("note: dbus-daemon did not start, notifications not checked")
        return None
    log = os.path.join(work, "monitor.txt")
    with open(log, "w") as out:
        monitor = subprocess.Popen(["dbus-monitor", "--address", address,
                                    "interface='org.freedesktop.Notifications'"],
                                   stdout=out, stderr=subprocess.STDOUT)
    # Becoming a monitor takes the monitor's own name away: from then on it sees the calls.
    if not wait_until(lambda: "member=NameLost" in open(log).read(), 20):
        for proc in (monitor, bus):
            proc.terminate()
            proc.wait(timeout=10)
        print("note: dbus-monitor did not start, notifications not checked")
        return None
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    return address, log, [monitor, bus]


def notify_seen(log):
    text = open(log).read()
    return "member=Notify" in text and '"Probe notification"' in text and '"from the shell probe"' in text


def window_geometry(env, wid):
    info = run(["xwininfo", "-id", wid], env).stdout
    m = re.search(r"-geometry (\S+)", info)
    return m.group(1) if m else ""


if __name__ == "__main__":
    sys.exit(main())
