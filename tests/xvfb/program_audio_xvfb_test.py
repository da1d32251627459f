#!/usr/bin/env python3
"""The program's sound as a listener hears it. The program runs under Xvfb with a PulseAudio
server of the test's own whose null sink, at 48 kHz, is where WebKit's GStreamer plays; the
test clicks "Start AirPlay" (the page's "Play sound" is on, as it starts), and three senders
play into the one session, one after another: PulseAudio's RAOP sink (ALAC over UDP),
PipeWire's (ALAC over interleaved TCP) and node-airtunes2 (AirPlay 2, realtime ALAC). Each
plays 10 s of -6 dBFS tones, 1 kHz left and 3 kHz right, then 3 s of a 16 kHz tone; the null
sink's monitor is recorded meanwhile and compared with the source.

With --case, one sender plays instead, longer and on a less tidy way: "long" plays 3 minutes of
the tones, long enough to catch a gap that comes about once a minute; "stalled" stops the
sender now and then (a fifth of the time, up to 60 ms at once, 20 ms at the median); "lossy"
runs everything in a network namespace of the test's own whose nftables rules drop 3 % of the
audio packets on input, which the receiver asks the sender to send again. --sender and
--seconds choose another sender and length for a measurement.

For each sender, on the steady part of its recording (its first half second and the silences
around it left out): no dropout (no millisecond, and so no 10 ms window, 20 dB below the tone's
level), THD+N at most -70 dB at both tones (the fundamental fitted at its measured frequency,
0.1 s at a time, the residue summed over the part), the 16 kHz tone within 0.5 dB of the level
the 1 kHz tone has, both against the source's. The level, the crosstalk, the recording's rate
against the source's, the peak-to-peak wobble of the 3 kHz tone's instantaneous frequency
(where no dropout breaks it) and the latency the sound server gives the program's stream
(`pactl list sink-inputs`) are printed beside them.

Exits 77 (skipped) when Xvfb, ImageMagick, a sound server or a sender is missing.
PROGRAM_AUDIO_KEEP=DIR keeps the recordings and the logs there.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "senders"))
import ap1_senders  # noqa: E402
import ap2_airtunes  # noqa: E402
from program_airplay_xvfb_test import PORT_LINE, START_COLOUR, Pointer, find_colour  # noqa: E402
from shell_xvfb_test import Checks, start_xvfb, viewable, wait_until, windows_by_role  # noqa: E402
from xvfb_program import cache_dir, program_environment, stop, tail  # noqa: E402

SKIP = 77
RATE = 48000
SOURCE_RATE = 44100
TONES_SECONDS, TREBLE_SECONDS = 10.0, 3.0
LEFT_HZ, RIGHT_HZ, TREBLE_HZ = 1000.0, 3000.0, 16000.0
GAIN_DB = -6.0
SINK = "program_audio"
WINDOW = RATE // 100
MILLISECOND = RATE // 1000
FIT_SECONDS = 0.1
# Left out of the steady part: the sender's start-up, and the edges of each part.
START_UP_SECONDS, EDGE_SECONDS = 0.5, 0.1
DROPOUT_DB = 20.0
# The one sender of each --case, how long its tones play, and how the way is made less tidy.
CASES = {
    "long": ("PulseAudio RAOP sink (UDP)", 180.0),
    "stalled": ("PulseAudio RAOP sink (UDP)", 40.0),
    "lossy": ("PulseAudio RAOP sink (UDP)", 40.0),
}
STALLED_SHARE, STALL_SECONDS = 0.22, 0.06
LOSS_PERCENT = 3.0
MAX_THD_N_DB = -70.0
MAX_TREBLE_DB = 0.5


def make_source(work, tones_seconds=TONES_SECONDS):
    """The tones, then the treble tone on both channels, at the senders' rate."""
    tones = os.path.join(work, "tones.wav")
    treble = os.path.join(work, "treble.wav")
    src = os.path.join(work, "src.wav")
    synth = ["sox", "-n", "-r", str(SOURCE_RATE), "-c", "2", "-b", "16"]
    subprocess.run(synth + [tones, "synth", str(tones_seconds), "sine", str(LEFT_HZ), "sine", str(RIGHT_HZ),
                            "gain", str(GAIN_DB)], check=True)
    subprocess.run(synth + [treble, "synth", str(TREBLE_SECONDS), "sine", str(TREBLE_HZ), "gain", str(GAIN_DB)],
                   check=True)
    subprocess.run(["sox", tones, treble, src], check=True)
    return src


# --- the sound server the program plays to ---

class SoundServer:
    """A private PulseAudio daemon in the program's runtime directory, with a 48 kHz null sink."""

    def __init__(self, work, env):
        self.env = dict(env)
        script = os.path.join(work, "sound.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix\n"
                    f"load-module module-null-sink sink_name={SINK} rate={RATE} channels=2 format=float32le\n"
                    f"set-default-sink {SINK}\n")
        self.log = open(os.path.join(work, "sound-server.log"), "w")
        self.daemon = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                        "--disallow-exit", "--log-target=stderr"], env=self.env, stdout=self.log,
                                       stderr=self.log)
        self.ready = wait_until(lambda: SINK in subprocess.run(["pactl", "list", "short", "sinks"], env=self.env,
                                                               capture_output=True, text=True).stdout, 10)

    def record(self, path):
        """parec of the null sink's monitor, as 32-bit float stereo frames at 48 kHz."""
        out = open(path, "wb")
        proc = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--raw", "--format=float32le", f"--rate={RATE}",
                                 "--channels=2", "--latency-msec=20"], env=self.env, stdout=out,
                                stderr=subprocess.DEVNULL)
        out.close()
        return proc

    def program_latency(self, samples=10):
        """The buffer and sink latency in all of the program's stream, in ms, at samples moments a
        tenth of a second apart (the median, and the least and most)."""
        seen = []
        for _ in range(samples):
            out = subprocess.run(["pactl", "list", "sink-inputs"], env=self.env, capture_output=True,
                                 text=True).stdout
            buffers = re.findall(r"Buffer Latency: (\d+) usec", out)
            sinks = re.findall(r"Sink Latency: (\d+) usec", out)
            # WebKit may hold a second, idle stream beside the one that plays.
            if buffers and len(buffers) == len(sinks):
                seen.append(max(int(b) + int(s) for b, s in zip(buffers, sinks)) / 1000)
            time.sleep(0.1)
        return (float(np.median(seen)), min(seen), max(seen)) if seen else None

    def stop(self):
        stop(self.daemon, signal.SIGTERM, 10)
        self.log.close()


def sink_events(work):
    """How often WebKit's audio sink has so far resynced its output to its buffers' times (each
    time a gap or an overlap of what the sink had drifted by) and corrected its clock against
    the pipeline's."""
    try:
        with open(os.path.join(work, "gstreamer.log"), errors="replace") as f:
            text = f.read()
    except OSError:
        return 0, 0
    return text.count("Unexpected discontinuity in audio times"), text.count("correct clock skew")


def read_recording(path):
    data = np.fromfile(path, dtype="<f4")
    return data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)


def wait_played(path, limit=30.0):
    """Waits until the recording has held sound and has been quiet for half a second since."""
    window = RATE // 2
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(0.25)
        frames = os.path.getsize(path) // 8
        if frames < window:
            continue
        got = read_recording(path)
        heard = np.nonzero(np.max(np.abs(got), axis=1) > 0.05)[0]
        if len(heard) and len(got) - heard[-1] > window:
            return True
    return False


# --- the analysis ---

def window_levels(x, size=WINDOW):
    """The RMS level of each window of a channel, 10 ms by default. Each tone fills a
    millisecond with whole periods, so its level is the same in every window."""
    n = len(x) // size
    return np.sqrt(np.mean(x[: n * size].reshape(n, size) ** 2, axis=1))


def highpass(x, hz, rate):
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(len(x), 1 / rate) < hz] = 0
    return np.fft.irfft(spectrum, len(x))


def parts(got, rate):
    """Where the sound is: (first, last) frames of the whole, of the tones' steady part and of
    the treble's, or None when the recording holds no such sound."""
    levels = np.minimum(window_levels(got[:, 0]), window_levels(got[:, 1]))
    if not len(levels) or np.max(levels) < 0.01:
        return None
    loud = np.nonzero(levels > np.percentile(levels[levels > 0.01], 50) / 10)[0]
    first, last = loud[0] * WINDOW, (loud[-1] + 1) * WINDOW
    # The treble starts where half a second of windows in a row holds mostly treble: the edges
    # of a dropout hold some too.
    treble = window_levels(highpass(got[:, 0], 8000, rate)) > levels / 2
    run = np.convolve(treble[loud[0]:], np.ones(50), mode="valid")
    start = np.nonzero(run == 50)[0]
    if not len(start):
        return None
    boundary = (loud[0] + start[0]) * WINDOW
    edge, start_up = int(EDGE_SECONDS * rate), int(START_UP_SECONDS * rate)
    tones = (first + start_up, boundary - edge)
    high = (boundary + edge, last - edge)
    if tones[1] - tones[0] < rate or high[1] - high[0] < rate // 2:
        return None
    return (first + start_up, last - edge), tones, high


def dropouts(got, span, rate):
    """The stretches of span where the level of either channel, a millisecond at a time, falls
    DROPOUT_DB below the tone's, as (seconds into the recording, milliseconds): a 10 ms window
    that falls so low holds such milliseconds, and the playback's shorter gaps (a few
    milliseconds and its fade) are heard as clicks too."""
    x = got[span[0]:span[1]]
    levels = np.minimum(window_levels(x[:, 0], MILLISECOND), window_levels(x[:, 1], MILLISECOND))
    low = np.concatenate([[False], levels < np.median(levels) * 10 ** (-DROPOUT_DB / 20), [False]])
    edges = np.diff(low.astype(int))
    starts, ends = np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0]
    return [(round((span[0] + a * MILLISECOND) / rate, 3), int(b - a)) for a, b in zip(starts, ends)]


def instantaneous_hz(x, hz, rate):
    """The instantaneous frequency of the tone near hz at each frame of x, smoothed over 10 ms."""
    spectrum = np.fft.fft(x)
    f = np.fft.fftfreq(len(x), 1 / rate)
    spectrum[(f < hz * 0.7) | (f > hz * 1.3)] = 0
    phase = np.unwrap(np.angle(np.fft.ifft(spectrum * 2)))
    inst = np.diff(phase, append=2 * phase[-1] - phase[-2]) * rate / (2 * np.pi)
    return np.convolve(inst, np.ones(WINDOW) / WINDOW, mode="same")


def fit_tone(y, hz, rate, fixed=False):
    """The sine of y near hz in a four-parameter fit (amplitude, phase, offset, frequency), or
    at hz itself when fixed: (frequency, amplitude, residual)."""
    t = (np.arange(len(y)) - len(y) / 2) / rate
    one = np.ones_like(t)

    def at(f):
        c, s = np.cos(2 * np.pi * f * t), np.sin(2 * np.pi * f * t)
        a, b, d = np.linalg.lstsq(np.column_stack([c, s, one]), y, rcond=None)[0]
        return c, s, a, b, d

    f = hz
    c, s, a, b, d = at(f)
    for _ in range(0 if fixed else 8):
        df = np.linalg.lstsq(np.column_stack([c, s, one, 2 * np.pi * t * (b * c - a * s)]), y, rcond=None)[0][3]
        f += df
        c, s, a, b, d = at(f)
        if abs(df) < 1e-4:
            break
    return f, np.hypot(a, b), y - (a * c + b * s + d)


def fits(x, span, hz, rate):
    """fit_tone over each 0.1 s of span, started at the frequency the tone has there."""
    n = int(FIT_SECONDS * rate)
    inst = instantaneous_hz(x[span[0]:span[1]], hz, rate)
    return [fit_tone(x[at:at + n], float(np.median(inst[at - span[0]:at - span[0] + n])), rate)
            for at in range(span[0], span[1] - n + 1, n)]


def tone_figures(got, span, hz, channel, rate, other_hz=None):
    """Of one channel's tone over span: its frequency, amplitude, THD+N overall and at worst,
    and the amplitude of the other channel's tone (at other_hz) in this channel."""
    x = got[:, channel]
    windows = fits(x, span, hz, rate)
    freqs = np.array([w[0] for w in windows])
    amps = np.array([w[1] for w in windows])
    noise = np.array([np.mean(w[2] ** 2) for w in windows])
    power = np.maximum(amps ** 2 / 2, 1e-30)
    # Fitted to what is left of the window, so that nothing of the tone itself leaks into it.
    other = 0.0 if other_hz is None else np.median([fit_tone(w[2], other_hz * w[0] / hz, rate, fixed=True)[1]
                                                    for w in windows])
    each = 10 * np.log10(np.maximum(noise, 1e-30) / power)
    return {
        "hz": float(np.median(freqs)),
        "amplitude": float(np.median(amps)),
        "thd_n": 10 * np.log10(np.sum(noise) / np.sum(power)),
        "thd_n_worst": float(np.max(each)),
        "windows": each,
        "other": float(other),
    }


def wobble_ppm(x, windows, rate):
    """The peak-to-peak wobble of the 3 kHz tone's instantaneous frequency, in ppm of its mean,
    where the playback plays on: the tenths of a second that a dropout or a dip breaks (their
    THD+N 20 dB above the median's) and their neighbours, into which the smoothing carries a
    jump at their edge, would show its jump in phase instead."""
    n = int(FIT_SECONDS * rate)
    inst = instantaneous_hz(x, RIGHT_HZ, rate)
    broken = windows >= np.median(windows) + 20
    near = broken.copy()
    near[1:] |= broken[:-1]
    near[:-1] |= broken[1:]
    near[[0, -1]] = True
    steady = inst[: len(windows) * n].reshape(-1, n)[~near].ravel()
    if not len(steady):
        steady = inst
    ppm = (steady / np.mean(steady) - 1) * 1e6
    return float(np.percentile(ppm, 99.9) - np.percentile(ppm, 0.1))


def analyse(got, rate, src):
    """The figures of a recording against the source's own; None when it holds no such sound."""
    found = parts(got, rate)
    if found is None:
        return None
    whole, tones, high = found
    left = tone_figures(got, tones, LEFT_HZ, 0, rate, RIGHT_HZ)
    right = tone_figures(got, tones, RIGHT_HZ, 1, rate, LEFT_HZ)
    treble = tone_figures(got, high, TREBLE_HZ, 0, rate)
    db = lambda ratio: 20 * np.log10(max(ratio, 1e-12))  # noqa: E731
    response = (treble["amplitude"] / src["treble"]["amplitude"]) / (left["amplitude"] / src["left"]["amplitude"])
    return {
        "seconds": (tones[1] - tones[0] + high[1] - high[0]) / rate,
        "level_left": db(left["amplitude"] / src["left"]["amplitude"]),
        "level_right": db(right["amplitude"] / src["right"]["amplitude"]),
        "crosstalk": max(db(left["other"] / right["amplitude"]), db(right["other"] / left["amplitude"])),
        "thd_n_left": left["thd_n"], "thd_n_left_worst": left["thd_n_worst"],
        "thd_n_right": right["thd_n"], "thd_n_right_worst": right["thd_n_worst"],
        "treble": db(response),
        "dropouts": dropouts(got, whole, rate),
        # The recording's rate against the source's, as the tones' frequencies show it.
        "rate_ppm": ((left["hz"] / src["left"]["hz"] + right["hz"] / src["right"]["hz"]) / 2 - 1) * 1e6,
        "wobble_ppm": wobble_ppm(got[tones[0]:tones[1], 1], right["windows"], rate),
    }


def source_figures(src, work, tones_seconds=TONES_SECONDS):
    """The source, at the recording's rate, measured as the recordings are (the tones' first
    10 s stand for them all)."""
    got = ap1_senders.source_at(src, RATE, work).astype(np.float64)
    silence = np.zeros((RATE, 2))
    got = np.concatenate([silence, got, silence])
    whole = len(silence), len(got) - len(silence)
    boundary = len(silence) + int(tones_seconds * RATE)
    edge = int(EDGE_SECONDS * RATE)
    return {
        "left": tone_figures(got, (whole[0] + edge, whole[0] + int(TONES_SECONDS * RATE) - edge), LEFT_HZ, 0, RATE),
        "right": tone_figures(got, (whole[0] + edge, whole[0] + int(TONES_SECONDS * RATE) - edge), RIGHT_HZ, 1,
                              RATE),
        "treble": tone_figures(got, (boundary + edge, whole[1] - edge), TREBLE_HZ, 0, RATE),
    }


def describe(name, f):
    return (f"{name}: {f['seconds']:.1f} s steady, level {f['level_left']:+.2f} / {f['level_right']:+.2f} dB, "
            f"crosstalk {f['crosstalk']:.1f} dB, THD+N 1 kHz {f['thd_n_left']:.1f} dB (worst 0.1 s "
            f"{f['thd_n_left_worst']:.1f}), 3 kHz {f['thd_n_right']:.1f} dB (worst {f['thd_n_right_worst']:.1f}), "
            f"16 kHz {f['treble']:+.2f} dB, dropouts {len(f['dropouts'])} "
            f"({sum(ms for _, ms in f['dropouts'])} ms), rate {f['rate_ppm']:+.0f} ppm, "
            f"wobble {f['wobble_ppm']:.0f} ppm peak to peak where it plays on")


def judge(checks, name, f):
    checks.check(f"{name}: no dropout", not f["dropouts"],
                 "at (s, ms): " + ", ".join(f"{at:.3f} {ms}" for at, ms in f["dropouts"]))
    checks.check(f"{name}: THD+N at 1 kHz at most {MAX_THD_N_DB:.0f} dB", f["thd_n_left"] <= MAX_THD_N_DB,
                 f"{f['thd_n_left']:.1f} dB")
    checks.check(f"{name}: THD+N at 3 kHz at most {MAX_THD_N_DB:.0f} dB", f["thd_n_right"] <= MAX_THD_N_DB,
                 f"{f['thd_n_right']:.1f} dB")
    checks.check(f"{name}: the 16 kHz tone within {MAX_TREBLE_DB} dB", abs(f["treble"]) <= MAX_TREBLE_DB,
                 f"{f['treble']:+.2f} dB")


# --- the senders ---

class Staller:
    """Stops a sender's process now and then while it plays: a STALLED_SHARE of the time, each
    stop up to STALL_SECONDS long and a third of that at the median, from two seconds after the
    start until done() or the deadline."""

    def __init__(self, process, seconds):
        self.process = process
        self.deadline = time.monotonic() + seconds
        self.stopped = threading.Event()
        self.stalls = 0
        self.stalled = 0.0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pick = random.Random(44)
        mean = STALL_SECONDS / (np.log2(3) + 1)
        if self.stopped.wait(2.0):
            return
        while not self.stopped.is_set() and time.monotonic() < self.deadline and self.stalls < 100000:
            if self.stopped.wait(pick.expovariate(1 / (mean / STALLED_SHARE - mean))):
                return
            stall = STALL_SECONDS * pick.random() ** np.log2(3)
            self.process.send_signal(signal.SIGSTOP)
            time.sleep(stall)
            self.process.send_signal(signal.SIGCONT)
            self.stalls += 1
            self.stalled += stall

    def done(self):
        self.stopped.set()
        self.thread.join(timeout=5)
        self.process.send_signal(signal.SIGCONT)


def play(name, port, src, work, airtunes_dir, played, seconds, stall):
    """Plays src (seconds long) from the sender called name; played() waits until the program has
    played it. With stall, the sender stalls as a Staller makes it; the Stallers are answered."""
    stallers = []

    def playing(process):
        stallers.append(Staller(process, seconds + 30))
        return stallers[-1].done

    if name == "PulseAudio RAOP sink (UDP)":
        ap1_senders.send_pulseaudio(port, src, work, played, seconds, playing if stall else None)
    elif name.startswith("PipeWire RAOP sink"):
        ap1_senders.send_pipewire(port, src, work, "tcp" if "TCP" in name else "udp", played, seconds)
    else:
        ap2_airtunes.send_ap2(port, src, work, airtunes_dir, seconds=seconds)
        played()
    return stallers


SENDERS = ("PulseAudio RAOP sink (UDP)", "PipeWire RAOP sink (TCP)", "node-airtunes2 (AirPlay 2)")
EVERY_SENDER = SENDERS + ("PipeWire RAOP sink (UDP)",)


def lossy_rules():
    # On input, as the receiver would miss them: the audio data packets (RTP payload type 0x60,
    # byte 1 of the UDP payload, with or without the marker bit); resends, control, timing and
    # the RTSP connection pass.
    return ("table inet program_audio_loss {\n"
            "  chain lossy {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    udp length > 20 @th,72,8 & 0x7f == 0x60 numgen random mod 1000 < %d counter drop\n"
            "  }\n"
            "}\n" % int(round(LOSS_PERCENT * 10)))


def in_lossy_namespace(argv):
    """Runs this test again inside a network namespace of its own with lossy_rules; answers its
    exit status, or SKIP where no namespace can be made."""
    if os.geteuid() != 0 or not shutil.which("nft") or not shutil.which("ip"):
        print("skipped: a network namespace with nftables needs root, ip and nft")
        return SKIP
    ns = f"fw44-audio-{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True)
    if made.returncode != 0:
        print("skipped: no network namespace: " + made.stderr.strip())
        return SKIP
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=lossy_rules(), text=True, check=True)
        code = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), *argv,
                               "--in-namespace"]).returncode
        counted = subprocess.run(["ip", "netns", "exec", ns, "nft", "list", "table", "inet", "program_audio_loss"],
                                 capture_output=True, text=True).stdout
        dropped = re.search(r"packets (\d+)", counted)
        print(f"the network dropped {dropped.group(1) if dropped else '?'} audio packets ({LOSS_PERCENT:.0f} %)")
        return code
    finally:
        subprocess.run(["ip", "netns", "del", ns])


def missing_tool():
    for tool in ("import", "convert", "pulseaudio", "pactl", "parec", "pipewire", "wireplumber", "pw-play",
                 "dbus-run-session", "node", "sox"):
        if not shutil.which(tool):
            return tool
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cache", required=True, help="cache directory kept across runs")
    parser.add_argument("--airtunes", required=True, help="the node-airtunes2 peer's directory")
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--case", choices=["senders", *CASES], default="senders")
    parser.add_argument("--sender", choices=EVERY_SENDER, help="the one sender of a --case")
    parser.add_argument("--seconds", type=float, help="how long the tones of a --case play")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case == "lossy" and not args.in_namespace:
        return in_lossy_namespace(sys.argv[1:])
    if args.case == "senders":
        senders, tones_seconds = SENDERS, TONES_SECONDS
    else:
        senders = (args.sender or CASES[args.case][0],)
        tones_seconds = args.seconds or CASES[args.case][1]
    if missing := missing_tool():
        print(f"skipped: {missing} missing")
        return SKIP
    if any(name.startswith("node-airtunes2") for name in senders) and \
            not os.path.isdir(os.path.join(args.airtunes, "node_modules", "node-airtunes2")):
        print("skipped: node-airtunes2 is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="program-audio-")
    src = make_source(work, tones_seconds)
    reference = source_figures(src, work, tones_seconds)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER")}
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    program = sound = pointer = None
    try:
        try:
            pointer = Pointer(display)
        except OSError as e:
            print(f"skipped: {e}")
            return SKIP
        program_environment(env, work, display, {
            "XDG_CACHE_HOME": cache_dir(args.cache),
            # Loopback only: no mDNS announcement, no PTP ports.
            "CI": "1",
            "FERROWIND_NO_PTP": "1",
            "ORBELUNE_LOG": "ferrowind::net::server=debug",
            # WebKit's audio sink says where it resyncs its output: the gaps it leaves.
            "GST_DEBUG": os.environ.get("GST_DEBUG", "audiobasesink:2"),
            "GST_DEBUG_NO_COLOR": "1",
            "GST_DEBUG_FILE": os.path.join(work, "gstreamer.log"),
        })
        sound = SoundServer(work, env)
        if not checks.check("the sound server has its null sink", sound.ready, tail(sound.log.name)):
            return 1
        with open(os.path.join(work, "program.out"), "w") as out, open(os.path.join(work, "program.err"), "w") as err:
            program = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)
        if not checks.check("main window mapped", bool(wait_until(lambda: viewable(windows_by_role(env), "main"), 60))):
            return 1
        os.makedirs(args.artefacts, exist_ok=True)
        shot = os.path.join(args.artefacts, "program_audio_started.png")
        button = wait_until(lambda: find_colour(env, shot, START_COLOUR), 30)
        if not checks.check("the start button is on the page", button is not None):
            return 1
        time.sleep(2)
        pointer.click(*button)
        log = os.path.join(work, "data", "app.orbelune.desktop", "logs", "airplay.log")

        def port():
            if not os.path.exists(log):
                return None
            m = PORT_LINE.search(open(log, errors="replace").read())
            return int(m.group(1)) if m else None

        found = wait_until(port, 90)
        if not checks.check("the log file names the receiver's port", found is not None,
                            tail(log) + "\n--- program's errors ---\n" + tail(os.path.join(work, "program.err"))):
            return 1
        # A user picks the receiver on the sender some seconds after the page names it; WebKit's
        # audio output takes about a second to run steadily after the click.
        time.sleep(3)
        for n, name in enumerate(senders):
            sender_work = os.path.join(work, f"sender{n}")
            os.makedirs(os.path.join(sender_work, "record"))
            recording = os.path.join(work, f"recording{n}.f32")
            recorder = sound.record(recording)
            sink_said = sink_events(work)
            heard = []
            latency = []

            def played():
                latency.append(sound.program_latency())
                heard.append(wait_played(recording, tones_seconds + TREBLE_SECONDS + 30))

            try:
                stallers = play(name, found, src, sender_work, os.path.abspath(args.airtunes), played,
                                tones_seconds + TREBLE_SECONDS, args.case == "stalled")
            except (AssertionError, subprocess.SubprocessError) as failure:
                checks.check(f"{name}: played", False, f"{failure}\n--- the program's log ---\n{tail(log)}")
                continue
            finally:
                stop(recorder, signal.SIGTERM, 5)
            figures = analyse(read_recording(recording), RATE, reference)
            if not checks.check(f"{name}: its tones were played", heard == [True] and figures is not None,
                                f"{os.path.getsize(recording) // 8} frames recorded\n"
                                f"--- the program's log ---\n{tail(log)}"):
                continue
            print(describe(name, figures), flush=True)
            if latency and latency[0]:
                print(f"{name}: the program's stream: buffer and sink latency {latency[0][0]:.1f} ms "
                      f"({latency[0][1]:.1f} to {latency[0][2]:.1f})", flush=True)
            resyncs, corrections = (now - before for now, before in zip(sink_events(work), sink_said))
            # The sender's stop, a jump of the buffers' times, adds its own of each.
            print(f"{name}: while it played and stopped, WebKit's audio sink resynced its output {resyncs} times "
                  f"(\"Unexpected discontinuity in audio times\") and corrected its clock {corrections} times "
                  f"(\"correct clock skew\")", flush=True)
            for staller in stallers:
                print(f"{name}: the sender stalled {staller.stalls} times, {staller.stalled:.1f} s in all "
                      f"({100 * staller.stalled / (tones_seconds + TREBLE_SECONDS):.0f} % of the time)", flush=True)
            judge(checks, name, figures)
    finally:
        if pointer:
            pointer.close()
        stop(program)
        if sound:
            sound.stop()
        stop(xvfb, signal.SIGTERM, 10)
        # The recordings and the logs, for a look at what was heard.
        if os.environ.get("PROGRAM_AUDIO_KEEP"):
            shutil.copytree(work, os.environ["PROGRAM_AUDIO_KEEP"], dirs_exist_ok=True, symlinks=True,
                            ignore=shutil.ignore_patterns("*.sock", "native", "pid"))
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
