#!/usr/bin/env python3
"""The overlay in a real Wayland session: Debian's weston with its desktop shell (a panel along
the top of each output), run by this test with two outputs of different sizes, and the shell
probe on GDK's Wayland backend. A Wayland compositor ignores a window's requested position and
places a new window in its work area, below the panel; the overlay opened by the client's
commands on the second output must cover that whole output and nothing of the first, its marks
in the output's top-left corner over the panel and in its bottom-right corner, judged from
weston's own screenshot. weston's headless backend has one output, so the test's weston runs
nested in a headless one, on the Wayland backend, which makes several. weston is a listed
dependency of the build, so its absence fails.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_xvfb_test import Checks, colour_box, pixel, stop_child, wait_until  # noqa: E402

# The outputs, left to right as weston lays them out; the overlay opens on the second.
OUTPUTS = [(1600, 1000), (1280, 720)]
CHOSEN = 1
PARENT_SOCKET = "orbelune-overlay-host"
SOCKET = "orbelune-overlay"
MARK = 100


def start_weston(env, work, name, arguments):
    """A weston on its own socket; the process and whether its socket came up."""
    log = open(os.path.join(work, f"{name}.log"), "w")
    weston = subprocess.Popen(["weston", f"--socket={name}", "--idle-time=0", *arguments],
                              env=env, cwd=work, stdout=log, stderr=subprocess.STDOUT)
    socket = os.path.join(env["XDG_RUNTIME_DIR"], name)
    if not wait_until(lambda: os.path.exists(socket) or weston.poll() is not None, 30) or weston.poll() is not None:
        return weston, False
    return weston, True


def start_westons(env, work):
    """The host (headless, drawing nothing) and the test's weston inside it, with the outputs of
    OUTPUTS: the host's process, the nested one's, and whether both came up."""
    host_env = {k: v for k, v in env.items() if k != "WAYLAND_DISPLAY"}
    # Large enough that both outputs' windows lie on it and are repainted.
    host, up = start_weston(host_env, work, PARENT_SOCKET,
                            ["--backend=headless-backend.so", "--width=4000", "--height=2000", "--no-config"])
    if not up:
        return host, None, False
    config = os.path.join(work, "weston.ini")
    with open(config, "w") as f:
        for i, (width, height) in enumerate(OUTPUTS):
            f.write(f"[output]\nname=wayland{i}\nmode={width}x{height}\n\n")
    # The screenshooter protocol is offered only with --debug; the pixman renderer draws into
    # memory, so the screenshot shows what the outputs would.
    nested, up = start_weston(dict(env, WAYLAND_DISPLAY=PARENT_SOCKET), work, SOCKET,
                              ["--backend=wayland-backend.so", "--use-pixman", f"--output-count={len(OUTPUTS)}",
                               "--debug", f"--config={config}"])
    return host, nested, up


def screenshot(env, work):
    """A new screenshot of all outputs side by side, taken by weston itself; its path, or None."""
    before = set(os.listdir(work))
    if subprocess.run(["weston-screenshooter"], env=env, cwd=work, capture_output=True, timeout=30).returncode != 0:
        return None
    taken = sorted(f for f in set(os.listdir(work)) - before if f.endswith(".png"))
    if not taken:
        return None
    # Below the smaller output the picture is transparent; on black, a colour's box is its own.
    shot = os.path.join(work, taken[-1])
    flattened = subprocess.run(["convert", shot, "-background", "black", "-flatten", shot], env=env, timeout=30)
    return shot if flattened.returncode == 0 else None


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
    host = weston = program = None
    try:
        host, weston, up = start_westons(env, work)
        logs = "".join(open(os.path.join(work, f"{name}.log")).read()[-2000:]
                       for name in (PARENT_SOCKET, SOCKET) if os.path.exists(os.path.join(work, f"{name}.log")))
        if not checks.check("weston runs with two outputs", up, logs):
            return 1
        desktop = screenshot(env, work)
        if not checks.check("weston takes a screenshot", desktop is not None):
            return 1
        left = sum(width for width, _ in OUTPUTS[:CHOSEN])
        width, height = OUTPUTS[CHOSEN]
        panel = pixel(desktop, env, left + width // 2, 5)
        checks.check("the desktop shell's panel runs along the chosen output's top", panel not in ("", "0000FF"), panel)

        pages = os.path.join(work, "pages")
        shutil.copytree(args.pages, pages)
        open(os.path.join(pages, "overlay-mode"), "w").close()
        with open(os.path.join(pages, "overlay-monitor"), "w") as f:
            f.write(str(CHOSEN))
        env["ORBELUNE_PROBE_PAGES"] = pages
        out_path = os.path.join(work, "probe.out")
        with open(out_path, "w") as out, open(os.path.join(work, "probe.err"), "w") as err:
            program = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)

        def reports():
            with open(out_path) as f:
                return f.read()

        open(os.path.join(pages, "go"), "w").close()
        line = wait_until(lambda: re.search(r'^probe main \d+: (.*"stage":"annotation".*)$', reports(), re.M))
        if checks.check("overlay commands reported", line is not None, reports()):
            result = json.loads(line.group(1))["annotation"]
            listed = [{"index": i, "width": w, "height": h} for i, (w, h) in enumerate(OUTPUTS)]
            checks.check("annotation_monitors lists both outputs in order", result["monitors"] == listed, str(result))
            checks.check("a monitor past the list is unavailable", result["unavailable"] == "Monitor unavailable",
                         str(result))
            checks.check("open_annotation on the second output answers null", result["opened"] is None, str(result))
        shown = wait_until(lambda: re.search(r'^probe annotation \d+: (.*"stage":"overlay-shown".*)$', reports(), re.M))
        if not checks.check("overlay page shown itself", shown is not None,
                            reports() + open(os.path.join(work, "probe.err")).read()[-3000:]):
            return 1

        os.makedirs(args.artefacts, exist_ok=True)
        kept = os.path.join(args.artefacts, "overlay_wayland.png")
        # Each mark's box over the whole picture: on the chosen output only, at its two corners.
        corner = (left, 0, MARK, MARK)
        opposite = (left + width - MARK, height - MARK, MARK, MARK)

        def marks(shot):
            return (colour_box(env, shot, "#0000FF", least=(1, 1)), colour_box(env, shot, "#FF00FF", least=(1, 1)))

        def covering():
            shot = screenshot(env, work)
            if not shot:
                return None
            shutil.copyfile(shot, kept)
            return shot if marks(shot) == (corner, opposite) else None

        wait_until(covering, 30)
        seen = marks(kept) if os.path.exists(kept) else (None, None)
        checks.check("the overlay's top-left mark sits in the chosen output's corner, over its panel",
                     seen[0] == corner, f"{seen[0]}, expected {corner}")
        checks.check("the overlay's bottom-right mark sits in the chosen output's opposite corner: it has the "
                     "output's size", seen[1] == opposite, f"{seen[1]}, expected {opposite}")
    finally:
        stop_child(program)
        stop_child(weston)
        stop_child(host)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
