#!/usr/bin/env python3
"""WebKitGTK plays the web client's AirPlay source under Xvfb: the shell probe loads the
browser tests' page (the client's own modules and worklet) from a directory, with a real x264
clip made by Debian's ffmpeg beside it; the page reports through "probe_report".

Exits 77 (skipped) when Xvfb or ffmpeg is missing.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb_program import cache_dir, program_environment, stop, tail  # noqa: E402
from shell_xvfb_test import Checks, start_xvfb, wait_until  # noqa: E402

SKIP = 77
WAIT_SECONDS = 180


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cache", required=True, help="cache directory kept across runs")
    parser.add_argument("--harness", required=True)
    parser.add_argument("--make-clip", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="playback-xvfb-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    pages = os.path.join(work, "pages")
    shutil.copytree(args.harness, pages)
    os.rename(os.path.join(pages, "harness.html"), os.path.join(pages, "index.html"))
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "splashscreen.html"), pages)
    made = subprocess.run([sys.executable, args.make_clip, pages], timeout=300)
    if made.returncode == SKIP:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    if made.returncode != 0:
        print("FAILED: make_clip.py")
        return 1
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    program = None
    try:
        program_environment(env, work, display, {
            # GStreamer's plugin registry lives in the cache: one scan for every run, not one per
            # test, as the scan is slow on a busy machine.
            "XDG_CACHE_HOME": cache_dir(args.cache),
            "ORBELUNE_PROBE_PAGES": pages,
        })
        out_path = os.path.join(work, "program.out")
        with open(out_path, "w") as out, open(os.path.join(work, "program.err"), "w") as err:
            program = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)

        def report():
            with open(out_path) as f:
                m = re.search(r'^probe main \d+: (.*"stage":"playback".*)$', f.read(), re.M)
            return json.loads(m.group(1))["result"] if m else None

        result = wait_until(report, WAIT_SECONDS)
        if not checks.check("the page reported", result is not None,
                            tail(out_path) + "\n--- program's errors ---\n" + tail(os.path.join(work, "program.err"))):
            return 1
        decode, sine = result["decode"], result["sine"]
        print(f"decode: {decode}\nsine: {sine}")
        checks.check("no policy violations", result["violations"] == [], str(result["violations"]))
        checks.check("decoding ran", "error" not in decode, str(decode))
        checks.check("a frame was drawn", decode.get("outcome") == "drawn", str(decode))
        checks.check("the source did not end", decode.get("ends") == [], str(decode))
        checks.check("drawn at the clip's size", decode.get("size") == decode.get("referenceSize"), str(decode))
        checks.check("the seven delta frames before the key frame were held", " held7 " in decode.get("report", ""),
                     decode.get("report", ""))
        difference = decode.get("difference", -1)
        checks.check("the first picture is ffmpeg's key frame", 0 <= difference < 3.5, str(difference))
        checks.check("the worklet ran", "error" not in sine and sine.get("accepted") == sine.get("messages"), str(sine))
        checks.check("the worklet played 1 kHz", abs(sine.get("frequency", 0) - 1000) < 10, str(sine))
        checks.check("at the sine's level", 0.45 < sine.get("peak", 0) < 0.55, str(sine))
    finally:
        stop(program)
        stop(xvfb, signal.SIGTERM, 10)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
