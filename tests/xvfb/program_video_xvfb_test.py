#!/usr/bin/env python3
"""The program's picture as a viewer sees it. The program runs under Xvfb, the test clicks
"Start AirPlay", and a sender written from the protocol mirrors an x264 clip (High profile) into
the session at the clip's own rate: a grey moving test picture under a band that carries the
frame's number as a bar code (14 black or white cells between two green markers). The screen is
read back 60 times a second along the band (ffmpeg's x11grab), and each reading is decoded to
the frame number it shows.

For each case (720p30 and 1080p30): the session lives to the end of the clip and the picture
still moves then, no frame is shown after a newer one, and the latency (a frame's first reading
on the screen less its sending) of the last 10 s has a median within 200 ms of the first 10 s'.
The frames shown, the latency's median and 95th percentile are printed, and the picture left on
the screen at the end: its size and its PSNR against ffmpeg's area-scaled decoding of the same
frame; a failure names the case, the figure and the case's stats line.

Exits 77 (skipped) when Xvfb, ImageMagick, ffmpeg or libXtst is missing.
PROGRAM_VIDEO_SECONDS=N mirrors N seconds per case (default 24); PROGRAM_VIDEO_CASES=720p30,1080p60
chooses the cases (portrait30 is a 1080x1920 phone). With --bare PROBE the same figures are taken of a bare page in the same
WebKitGTK (video_pages/, loaded by the shell probe), which decodes the clip itself, for a
comparison; nothing is judged then.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from program_airplay_xvfb_test import Mirroring, Pointer, started_session  # noqa: E402
from shell_xvfb_test import Checks, colour_box, shoot, start_xvfb, wait_until  # noqa: E402
from xvfb_program import cache_dir, program_environment, stop, tail  # noqa: E402

SKIP = 77
CASES = {"720p30": (1280, 720, 30), "1080p30": (1920, 1080, 30), "720p60": (1280, 720, 60),
         "1080p60": (1920, 1080, 60), "portrait30": (1080, 1920, 30)}
CELLS, BITS = 16, 14
# Each case numbers its frames from its own multiple of this, so that the last picture of the
# case before, still on the screen, is never read as one of its frames.
CASE_NUMBERS = 4096
MARKER = "#00ff00"
READS_PER_SECOND = 60
# The growth of the latency a case may show, last 10 s against the first 10 s.
WINDOW_SECONDS = 10.0
MAX_GROWTH_MS = 200.0
# The picture must still move this close to the clip's end.
LIVE_SECONDS = 3.0
STREAM_IDS = iter(range(0x5EED0F0D2000, 0x5EED0F0D2100))
SESSION_END = re.compile(r"^.*Native AirPlay session ends.*$", re.M)


def clip(cache, name, width, height, fps, seconds, first):
    """The clip as an MP4 file in the cache (made once per shape): the band on top, an even
    number of rows high, numbering the frames from first, the grey test picture below."""
    path = os.path.join(cache, f"video-{name}-{seconds}s-from{first}.mp4")
    if os.path.exists(path):
        return path
    band = (height // 8) & ~1
    marker = "eq(X,0)+eq(X,15)"
    bit = f"255*mod(floor((N+{first})/pow(2,X-1)),2)"
    graph = (f"color=c=black:s={CELLS}x1:r={fps}:d={seconds},format=rgb24,"
             f"geq=r='if({marker},0,{bit})':g='if({marker},255,{bit})':b='if({marker},0,{bit})',"
             f"scale={width}:{band}:flags=neighbor,setsar=1[band];"
             f"testsrc2=size={width}x{height - band}:rate={fps}:duration={seconds},hue=s=0,setsar=1[picture];"
             "[band][picture]vstack=inputs=2,format=yuv420p")
    made = path + ".part.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-c:v", "libx264",
                    "-profile:v", "high", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                    "-color_primaries", "bt709", "-color_trc", "bt709", "-g", str(fps), "-bf", "0", made],
                   check=True, timeout=600)
    os.replace(made, path)
    return path


class Sender(Mirroring):
    """Mirrors the clip paced at its rate from its start, noting when each frame was sent."""

    def __init__(self, port, mp4, work, fps):
        super().__init__(port, mp4, work, next(STREAM_IDS))
        self.fps = fps
        self.sent_at = []
        self.failure = None

    def run(self):
        try:
            self.data.sendall(self.packet(1, 0, self.avcc))
            start = time.time()
            for n, (timestamp, frame) in enumerate(self.frames):
                time.sleep(max(0.0, start + n / self.fps - time.time()))
                self.sent_at.append(time.time())
                self.data.sendall(self.packet(0, timestamp, self.encryptor.update(frame)))
        except OSError as e:
            self.failure = str(e)


def band_box(env, shot):
    """The band's box on a fresh screenshot: from the left marker's left edge to the right one's right."""
    if not shoot(env, shot):
        return None
    # A portrait phone's band is about 180 pixels wide in the window the program opens.
    return colour_box(env, shot, MARKER, fuzz="25%", least=(120, 8))


def settled_band_box(env, shot):
    """The band's box once the page's layout has settled: the same on two screenshots a second
    apart (the page's status and statistics lines appear after the first picture)."""
    first = band_box(env, shot)
    if first is None:
        return None
    time.sleep(1)
    return first if band_box(env, shot) == first else None


def frame_number(row, width):
    """The frame number one reading of the band shows, or None when its cells are not clean."""
    def pixel(cell):
        at = int((cell + 0.5) * width / CELLS) * 3
        return row[at], row[at + 1], row[at + 2]

    for cell in (0, CELLS - 1):
        r, g, b = pixel(cell)
        if not (g > 150 and r < 110 and b < 110):
            return None
    number = 0
    for bit in range(BITS):
        r, g, b = pixel(bit + 1)
        level = (r + g + b) / 3
        if max(r, g, b) - min(r, g, b) > 60:
            return None
        if level > 160:
            number |= 1 << bit
        elif level >= 95:
            return None
    return number


class Reader:
    """The band read back from the screen by x11grab, each reading with its time."""

    def __init__(self, env, display, box):
        x, y, width, height = box
        self.width = width & ~1
        self.readings = []
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-draw_mouse", "0",
                                      "-framerate", str(READS_PER_SECOND), "-video_size", f"{self.width}x2",
                                      "-i", f"{display}+{x},{y + height // 2}", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                      "-"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        size = self.width * 2 * 3
        while True:
            row = self.proc.stdout.read(size)
            if len(row) < size:
                return
            self.readings.append((time.time(), frame_number(row, self.width)))

    def close(self):
        stop(self.proc, signal.SIGTERM, 5)
        self.thread.join(5)


def picture_figure(env, shot, box, mp4, width, height, first, work):
    """The picture a screenshot shows against ffmpeg's area-scaled decoding of the same frame: the
    frame, the shown size, and the PSNR in dB of the test picture under the band (None when the
    band cannot be read)."""
    x, y, w, _ = box
    h = round(w * height / width)
    row = subprocess.run(["convert", shot, "-crop", f"{w}x1+{x}+{y + 2}", "-depth", "8", "rgb:-"], env=env,
                         capture_output=True, timeout=30).stdout
    number = frame_number(row, w) if len(row) == w * 3 else None
    if number is None or number < first:
        return None
    band = round(((height // 8) & ~1) * h / height)
    # A margin inside the picture's edges, which the scalers may round apart by a pixel.
    inner = f"{w - 8}x{h - band - 8}"
    shown, ref = os.path.join(work, "shown.png"), os.path.join(work, "ref.png")
    cropped = subprocess.run(["convert", shot, "-crop", f"{inner}+{x + 4}+{y + band + 4}", "+repage", shown],
                             env=env, timeout=30)
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp4, "-vf",
                              f"select=eq(n\\,{number - first}),scale={w}:{h}:flags=area:in_color_matrix=bt709,"
                              f"crop={w - 8}:{h - band - 8}:4:{band + 4},format=rgb24", "-frames:v", "1", ref],
                             timeout=120)
    if cropped.returncode != 0 or decoded.returncode != 0:
        return None
    out = subprocess.run(["ffmpeg", "-nostdin", "-i", shown, "-i", ref, "-lavfi", "psnr", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=60).stderr
    m = re.search(r"average:([\d.]+|inf)", out)
    return number - first, w, h, m.group(1) if m else "unknown"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def figures(sent_at, readings, begun, first):
    """What the screen showed of the frames sent once the reading had begun, numbered from first."""
    first_seen = {}
    order_faults = 0
    newest = -1
    for at, number in readings:
        if number is None or not first <= number < first + len(sent_at):
            continue
        number -= first
        if number < newest:
            order_faults += 1
        newest = max(newest, number)
        first_seen.setdefault(number, at)
    counted = [n for n, at in enumerate(sent_at) if at >= begun]
    latency = {n: (first_seen[n] - sent_at[n]) * 1000 for n in counted if n in first_seen}
    if not counted or not latency:
        return None
    end = sent_at[-1]
    first = [ms for n, ms in latency.items() if sent_at[n] < begun + WINDOW_SECONDS]
    last = [ms for n, ms in latency.items() if sent_at[n] >= end - WINDOW_SECONDS]
    return {
        "sent": len(counted),
        "shown": len(latency),
        "median": statistics.median(latency.values()),
        "p95": percentile(latency.values(), 95),
        "first": statistics.median(first) if first else float("nan"),
        "last": statistics.median(last) if last else float("nan"),
        "order_faults": order_faults,
        "newest": newest,
        "readings": len(readings),
        "clean": sum(1 for _, n in readings if n is not None),
    }


def stats_line(case, f):
    return (f"{case}: shown {f['shown']}/{f['sent']} ({100 * f['shown'] / f['sent']:.1f} %), latency median "
            f"{f['median']:.0f} ms p95 {f['p95']:.0f} ms, first 10 s {f['first']:.0f} ms last 10 s {f['last']:.0f} ms, "
            f"out of order {f['order_faults']}, readings {f['clean']}/{f['readings']} clean")


def mirror_case(checks, env, display, log, port, case, first, mp4, fps, work, shot):
    """One case: a fresh sender mirrors the clip while the band is read back."""
    before = len(SESSION_END.findall(open(log, errors="replace").read()))
    sender = Sender(port, mp4, work, fps)
    thread = threading.Thread(target=sender.run, daemon=True)
    thread.start()
    reader = None
    try:
        box = wait_until(lambda: settled_band_box(env, shot), 30)
        if not checks.check(f"{case}: the preview shows the band", box is not None, f"see {shot}\n{tail(log)}"):
            return
        reader = Reader(env, display, box)
        begun = time.time() + 0.5
        thread.join(len(sender.frames) / fps + 60)
        time.sleep(1.0)
        # The page's own stats line is on it.
        shoot(env, shot)
    finally:
        if reader:
            reader.close()
    f = figures(sender.sent_at, reader.readings, begun, first)
    clean = [n for _, n in reader.readings if n is not None]
    last = sender.sent_at[-1] - begun if sender.sent_at else 0
    if not checks.check(f"{case}: frames were read back from the screen", f is not None,
                        f"{len(reader.readings)} readings, {len(clean)} clean ({clean[:3]} .. {clean[-3:]}), "
                        f"{len(sender.sent_at)} frames sent, the last {last:.1f} s after the reading began, "
                        f"{sender.failure}; see {shot}"):
        sender.close()
        return
    line = stats_line(case, f)
    picture = picture_figure(env, shot, box, mp4, *CASES[case][:2], first, work)
    if picture:
        line += f", picture {picture[1]}x{picture[2]} (frame {picture[0]}) PSNR {picture[3]} dB"
    print(line, flush=True)
    ends = SESSION_END.findall(open(log, errors="replace").read())[before:]
    checks.check(f"{case}: the session lives", sender.failure is None and not ends,
                 f"{sender.failure} {ends}\n{line}")
    checks.check(f"{case}: the picture still moves at the clip's end",
                 f["newest"] >= len(sender.frames) - LIVE_SECONDS * fps,
                 f"newest frame shown {f['newest']} of {len(sender.frames)}\n{line}")
    checks.check(f"{case}: no frame is shown after a newer one", f["order_faults"] == 0,
                 f"{f['order_faults']} readings\n{line}")
    checks.check(f"{case}: the latency does not grow", f["last"] - f["first"] <= MAX_GROWTH_MS,
                 f"{f['last'] - f['first']:.0f} ms\n{line}")
    sender.end()


def bare_case(checks, env, probe, case, first, mp4, fps, work, shot):
    """The bare page plays the clip from its own copy; its frames count as sent when it decodes them."""
    sys.path.insert(0, os.path.join(ROOT, "ferrowind", "tests", "protocol_peers"))
    import video_sender
    pages = os.path.join(work, f"bare-{case}")
    shutil.copytree(os.path.join(HERE, "video_pages"), pages)
    shutil.copy(os.path.join(HERE, "pages", "splashscreen.html"), pages)
    avcc, frames = video_sender.read_clip(Path(mp4), Path(pages) / "clip.raw")
    with open(os.path.join(pages, "clip.avcc"), "wb") as f:
        f.write(avcc)
    with open(os.path.join(pages, "clip.frames"), "wb") as f:
        for _, frame in frames:
            f.write(len(frame).to_bytes(4, "little") + frame)
    width, height, _ = CASES[case]
    with open(os.path.join(pages, "clip.json"), "w") as f:
        json.dump({"width": width, "height": height, "fps": fps}, f)
    out_path = os.path.join(work, f"bare-{case}.out")
    page_env = dict(env, ORBELUNE_PROBE_PAGES=pages)
    with open(out_path, "w") as out, open(os.path.join(work, f"bare-{case}.err"), "w") as err:
        probe_proc = subprocess.Popen([probe], env=page_env, stdout=out, stderr=err)
    reader = None
    try:
        def reported(key):
            for m in re.finditer(r'^probe main \d+: (.*"stage":"bare".*)$', open(out_path).read(), re.M):
                if key in json.loads(m.group(1)):
                    return json.loads(m.group(1))
            return None

        started = wait_until(lambda: reported("start") or reported("error"), 120)
        if not checks.check(f"bare {case}: the page started", started is not None and "start" in started,
                            f"{started}\n{tail(out_path)}"):
            return
        box = wait_until(lambda: settled_band_box(env, shot), 30)
        if not checks.check(f"bare {case}: the page shows the band", box is not None, f"see {shot}"):
            return
        reader = Reader(env, env["DISPLAY"], box)
        begun = time.time() + 0.5
        sent_at = [started["start"] / 1000 + n / fps for n in range(len(frames))]
        wait_until(lambda: reported("drawn"), len(frames) / fps + 60)
    finally:
        if reader:
            reader.close()
        stop(probe_proc)
    f = figures(sent_at, reader.readings, begun, first)
    if checks.check(f"bare {case}: frames were read back from the screen", f is not None, f"see {shot}"):
        print("bare " + stats_line(case, f) + f", drawn {reported('drawn')}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", help="the shell probe, to measure the bare page instead of the program")
    parser.add_argument("--cache", required=True, help="cache directory kept across runs")
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    for tool in ("import", "convert", "ffmpeg"):
        if not shutil.which(tool):
            print(f"skipped: {tool} missing")
            return SKIP
    seconds = int(os.environ.get("PROGRAM_VIDEO_SECONDS", "24"))
    cases = os.environ.get("PROGRAM_VIDEO_CASES", "720p30,1080p30").split(",")
    cache = cache_dir(args.cache)
    try:
        clips = {case: clip(cache, case, *CASES[case], seconds, n * CASE_NUMBERS) for n, case in enumerate(cases)}
    except subprocess.SubprocessError as e:
        print(f"FAILED: the clip could not be made: {e}")
        return 1
    work = tempfile.mkdtemp(prefix="program-video-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    program = pointer = None
    if args.bare:
        try:
            program_environment(env, work, display, {"XDG_CACHE_HOME": cache})
            for n, case in enumerate(cases):
                bare_case(checks, env, args.bare, case, n * CASE_NUMBERS, clips[case], CASES[case][2], work,
                          os.path.join(args.artefacts, f"bare_video_{case}.png"))
        finally:
            stop(xvfb, signal.SIGTERM, 10)
            shutil.rmtree(work, ignore_errors=True)
        print(f"{checks.passed} passed, {checks.failed} failed")
        return 0 if checks.failed == 0 else 1
    try:
        try:
            pointer = Pointer(display)
        except OSError as e:
            print(f"skipped: {e}")
            return SKIP
        program, log, found = started_session(checks, env, work, display, args.program, cache, pointer,
                                              os.path.join(args.artefacts, "program_video.png"))
        if found is None:
            return 1
        for n, case in enumerate(cases):
            mirror_case(checks, env, display, log, found, case, n * CASE_NUMBERS, clips[case], CASES[case][2], work,
                        os.path.join(args.artefacts, f"program_video_{case}.png"))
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
