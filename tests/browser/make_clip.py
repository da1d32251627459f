#!/usr/bin/env python3
"""Makes the browser tests' clip with Debian's ffmpeg: a 320x240 x264 stream (High, level 4.0,
a key frame every 10 frames, no B-frames, Annex B), ffmpeg's own PNG of its frame 20, and the
plan the test page follows (join at frame 13, a delta frame; frame 20 is the next key frame).

    make_clip.py DIR     exits 77 when ffmpeg is missing
"""
import json
import os
import shutil
import subprocess
import sys

FRAMES = 30
REFERENCE = 20
# The encoder's settings shared with the program's mirroring test: High at level 4.0, BT.709 in
# TV range, a key frame every 10 frames and no B-frames.
X264 = ["-c:v", "libx264", "-profile:v", "high", "-level", "4.0", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-g", "10", "-keyint_min", "10",
        "-sc_threshold", "0", "-bf", "0"]


def main():
    out = sys.argv[1]
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        print("ffmpeg is missing")
        return 77
    os.makedirs(out, exist_ok=True)
    clip = os.path.join(out, "clip.h264")
    subprocess.run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-frames:v", str(FRAMES), *X264, "-f", "h264", clip], check=True, timeout=120)
    subprocess.run([ffmpeg, "-v", "error", "-y", "-i", clip, "-vf", f"select=eq(n\\,{REFERENCE})", "-frames:v", "1",
                    os.path.join(out, "reference.png")], check=True, timeout=120)
    with open(os.path.join(out, "clip.json"), "w") as f:
        json.dump({"firstFrame": 13, "lastFrame": 25, "referenceFrame": REFERENCE, "fps": 30}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
