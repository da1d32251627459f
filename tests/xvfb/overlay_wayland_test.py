#!/usr/bin/env python3
"""The overlay in a real Wayland session: Debian's weston, headless, run by this test with its
desktop shell (a panel along the top of its one output), and the shell probe on GDK's Wayland
backend. A Wayland compositor ignores a window's requested position and places a new window in
its work area, below the panel; the overlay opened by the client's commands must still cover the
whole chosen output, its own mark in the output's top-left corner over the panel, judged from
weston's own screenshot. weston is a listed dependency of the build, so its absence fails.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_xvfb_test import Checks, annotation_report, colour_box, pixel, stop_child, wait_until  # noqa: E402

WIDTH, HEIGHT = 1600, 1000
SOCKET = "orbelune-overlay"


def start_weston(env, work):
    log = open(os.path.join(work, "weston.log"), "w")
    # The screenshooter protocol is offered only with --debug; the pixman renderer draws into
    # memory, so the screenshot shows what the output would.
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--use-pixman", f"--width={WIDTH}",
                               f"--height={HEIGHT}", f"--socket={SOCKET}", "--idle-time=0", "--debug", "--no-config"],
                              env=env, cwd=work, stdout=log, stderr=subprocess.STDOUT)
    socket = os.path.join(env["XDG_RUNTIME_DIR"], SOCKET)
    if not wait_until(lambda: os.path.exists(socket) or weston.poll() is not None, 30) or weston.poll() is not None:
        return weston, False
    return weston, True


def screenshot(env, work):
    """A new screenshot of the output, taken by weston itself; its path, or None."""
    before = set(os.listdir(work))
    if subprocess.run(["weston-screenshooter"], env=env, cwd=work, capture_output=True, timeout=30).returncode != 0:
        return None
    taken = sorted(f for f in set(os.listdir(work)) - before if f.endswith(".png"))
    return os.path.join(work, taken[-1]) if taken else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()

    checks = Checks()
    for tool in ("weston", "weston-screenshooter", "convert"):
        if not checks.check(f"{tool} is installed", shutil.which(tool) is not None):
            return 1
    work = tempfile.mkdtemp(prefix="overlay-wayland-")
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update({
        "XDG_RUNTIME_DIR": runtime,
        "WAYLAND_DISPLAY": SOCKET,
        "GDK_BACKEND": "wayland",
        "HOME": work,
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "NO_AT_BRIDGE": "1",
        "CI": "1",
        "FERROWIND_NO_PTP": "",
    })
    here = os.path.dirname(os.path.abspath(__file__))
    env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "suppressions=" + os.path.join(here, "lsan.supp")]))
    env["UBSAN_OPTIONS"] = ":".join(filter(None, [env.get("UBSAN_OPTIONS"), "suppressions=" + os.path.join(here, "ubsan.supp")]))
    weston = None
    program = None
    try:
        weston, up = start_weston(env, work)
        if not checks.check("weston runs headless", up, open(os.path.join(work, "weston.log")).read()[-2000:]):
            return 1
        desktop = screenshot(env, work)
        if not checks.check("weston takes a screenshot", desktop is not None):
            return 1
        panel = pixel(desktop, env, WIDTH // 2, 5)
        checks.check("the desktop shell's panel runs along the top", panel not in ("", "0000FF"), panel)

        pages = os.path.join(work, "pages")
        shutil.copytree(args.pages, pages)
        open(os.path.join(pages, "overlay-mode"), "w").close()
        env["ORBELUNE_PROBE_PAGES"] = pages
        out_path = os.path.join(work, "probe.out")
        with open(out_path, "w") as out, open(os.path.join(work, "probe.err"), "w") as err:
            program = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)

        def reports():
            with open(out_path) as f:
                return f.read()

        open(os.path.join(pages, "go"), "w").close()
        result = annotation_report(checks, reports)
        if result is not None:
            checks.check("open_annotation answers null on Wayland", result["opened"] is None, str(result))
        shown = wait_until(lambda: re.search(r'^probe annotation \d+: (.*"stage":"overlay-shown".*)$', reports(), re.M))
        if not checks.check("overlay page shown itself", shown is not None,
                            reports() + open(os.path.join(work, "probe.err")).read()[-3000:]):
            return 1

        os.makedirs(args.artefacts, exist_ok=True)
        kept = os.path.join(args.artefacts, "overlay_wayland.png")

        def covering():
            shot = screenshot(env, work)
            if not shot:
                return None
            shutil.copyfile(shot, kept)
            box = colour_box(env, shot, "#0000FF", least=(90, 90))
            return box if box == (0, 0, 100, 100) else None

        box = wait_until(covering, 30)
        checks.check("the overlay's mark sits in the output's top-left corner, over the panel", box is not None,
                     str(colour_box(env, kept, "#0000FF", least=(1, 1))) if os.path.exists(kept) else "no screenshot")
    finally:
        stop_child(program)
        stop_child(weston)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
