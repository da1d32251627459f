#!/usr/bin/python3
"""A sender plays to receiver_harness over a network that loses audio packets.

    ap1_lossy_network.py HARNESS [LOSS_PERCENT [MIN_PERCENT [airtunes-ap2 AIRTUNES_DIR]]]

Both run in a network namespace of their own whose nftables rules drop LOSS_PERCENT (default 5)
of the UDP audio data packets at random (RTP payload type 0x60 with or without the marker bit;
control packets, resent packets, timing packets and the RTSP connection pass). The recording,
taken at the source's 44.1 kHz, must hold at least MIN_PERCENT (default 99.5) of the source's
352-frame packets bit-exact and in order.

The sender is PulseAudio's RAOP sink, which keeps what it sent and answers the receiver's
resend requests; or, with airtunes-ap2, node-airtunes2 in its AirPlay 2 mode (a realtime
stream), which answers none: a lost packet is gone, and the receiver must play it as the
silence of its length, so that no packet that came plays earlier than its time. Exit 77 (skipped) where no network namespace can be made.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ap1_senders import make_source, private_env, pulseaudio_script, read_float_wav, wait_recorded  # noqa: E402
import ap2_airtunes  # noqa: E402

SECONDS = 6.0
RATE = 44100
FRAMES_PER_PACKET = 352
SKIP = 77


def nft_rules(loss):
    # On input: the sender's send never fails, the packet is simply not delivered. Byte 1 of
    # the UDP payload is the RTP marker bit and payload type.
    return ("table inet lossy_network {\n"
            "  chain lossy {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    udp length > 20 @th,72,8 & 0x7f == 0x60 numgen random mod 1000 < %d counter drop\n"
            "  }\n"
            "}\n" % int(round(loss * 10)))


def make_namespace():
    """The namespace's name, or None (after saying why) where none can be made here."""
    if os.geteuid() != 0:
        print("skip: network namespaces need root")
        return None
    name = "lossy-%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if made.returncode != 0:
        print("skip: cannot make a network namespace: " + made.stderr.strip())
        return None
    return name


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def source_s16(src, work):
    raw = os.path.join(work, "src.s16")
    subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw], check=True)
    return np.fromfile(raw, dtype="<i2").reshape(-1, 2)


def packets_played_exactly(record, src, work):
    """(source packets found bit-exact in the recording, in order; source packets; the frame of
    the recording at which each packet found starts, less that packet's own start in the
    source; the recording's frames)."""
    rate, got = read_float_wav(os.path.join(record, "audio.wav"))
    assert rate == RATE, "recorded at %d Hz, not the source's %d" % (rate, RATE)
    scaled = got.astype(np.float64) * 32768.0
    # Only samples that are exactly 16-bit values can match; others become a value no source
    # frame holds.
    exact = np.all(scaled == np.round(scaled), axis=1)
    rec = np.where(exact[:, None], np.round(scaled), 40000).astype(np.int64)
    want = source_s16(src, work).astype(np.int64)
    rec_frames = (rec[:, 0] & 0x3FFFF) << 18 | (rec[:, 1] & 0x3FFFF)
    want_frames = (want[:, 0] & 0x3FFFF) << 18 | (want[:, 1] & 0x3FFFF)
    # Two frames as one key: where each source packet may start in the recording.
    rec_keys = rec_frames[:-1] << 36 | rec_frames[1:]
    order = np.argsort(rec_keys, kind="stable")
    sorted_keys = rec_keys[order]
    packets = len(want) // FRAMES_PER_PACKET
    found, after, shifts = 0, -1, []
    for p in range(packets):
        block = want_frames[p * FRAMES_PER_PACKET:(p + 1) * FRAMES_PER_PACKET]
        key = block[0] << 36 | block[1]
        lo, hi = np.searchsorted(sorted_keys, key, "left"), np.searchsorted(sorted_keys, key, "right")
        for at in sorted(order[lo:hi]):
            if at > after and at + FRAMES_PER_PACKET <= len(rec_frames) and \
                    np.array_equal(rec_frames[at:at + FRAMES_PER_PACKET], block):
                found += 1
                after = at
                shifts.append(at - p * FRAMES_PER_PACKET)
                break
    return found, packets, shifts, len(rec_frames)


def dropped_by_network(ns):
    out = subprocess.run(in_ns(ns, "nft", "list", "table", "inet", "lossy_network"), capture_output=True, text=True).stdout
    for word, value in zip(out.split(), out.split()[1:]):
        if word == "packets":
            return int(value)
    return -1


def receiver_said(work):
    with open(os.path.join(work, "harness.log"), errors="replace") as f:
        lines = [line.split("ferrowind::raop::rtp: ", 1)[-1].strip() for line in f
                 if "played as silence" in line or "jumped ahead" in line or "passed over" in line]
    return "; ".join(lines[-2:]) if lines else "no packet missing"


def receiver_left_out(work):
    """The missing packets the receiver says it passed over without silence, and the gaps after
    which it started its window afresh."""
    last = {"skipped": 0, "jumps": 0}
    with open(os.path.join(work, "harness.log"), errors="replace") as f:
        for line in f:
            for field in last:
                if "Realtime audio" in line and field + "=" in line:
                    last[field] = int(line.rsplit(field + "=", 1)[1].split()[0])
    return last["skipped"] + last["jumps"]


def play(ns, harness, work, src, airtunes_dir=None):
    record = os.path.join(work, "record")
    os.makedirs(record)
    harness_log = open(os.path.join(work, "harness.log"), "w")
    receiver = subprocess.Popen(in_ns(ns, harness, "--mode", "ap2" if airtunes_dir else "ap1", "--output-rate",
                                      str(RATE), "--record", record),
                                stdout=subprocess.PIPE, stderr=harness_log, text=True)
    daemon = None
    env = private_env(work)
    pulse_log = open(os.path.join(work, "pulseaudio.log"), "w")
    try:
        first = receiver.stdout.readline().split()
        assert len(first) == 2 and first[0] == "listening", first
        if airtunes_dir:
            raw = os.path.join(work, "src.raw")
            subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw], check=True)
            played = subprocess.run(in_ns(ns, "node", os.path.join(airtunes_dir, "play_ap2.js"), "127.0.0.1",
                                          first[1], raw), cwd=airtunes_dir, capture_output=True, text=True,
                                    timeout=SECONDS + 60)
            assert played.returncode == 0, "node-airtunes2 failed: " + played.stdout + played.stderr
            wait_recorded(record, seconds=SECONDS)
            return record
        script = os.path.join(work, "default.pa")
        with open(script, "w") as f:
            f.write(pulseaudio_script(int(first[1])))
        daemon = subprocess.Popen(in_ns(ns, "pulseaudio", "-n", "-F", script, "--daemonize=no",
                                        "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr"),
                                  env=env, stdout=pulse_log, stderr=pulse_log)
        for _ in range(100):
            sinks = subprocess.run(["pactl", "list", "short", "sinks"], env=env, capture_output=True, text=True)
            if "harness" in sinks.stdout:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("PulseAudio did not load its RAOP sink")
        played = subprocess.run(["paplay", "-d", "harness", src], env=env, capture_output=True, text=True,
                                timeout=SECONDS + 30)
        assert played.returncode == 0, "paplay failed: " + played.stderr
        wait_recorded(record, seconds=SECONDS)
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait(timeout=10)
        pulse_log.close()
        if receiver.poll() is None:
            receiver.send_signal(signal.SIGTERM)
        try:
            assert receiver.wait(timeout=20) == 0, "harness did not stop cleanly"
        finally:
            if receiver.poll() is None:
                receiver.kill()
                receiver.wait()
            harness_log.close()
    return record


def main():
    harness = os.path.abspath(sys.argv[1])
    loss = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    least = float(sys.argv[3]) if len(sys.argv) > 3 else 99.5
    airtunes_dir = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "airtunes-ap2" else None
    if airtunes_dir and not os.path.isdir(os.path.join(airtunes_dir, "node_modules", "node-airtunes2")):
        print("skip: node-airtunes2 is not installed")
        sys.exit(SKIP)
    ns = make_namespace()
    if ns is None:
        sys.exit(SKIP)
    try:
        subprocess.run(in_ns(ns, "ip", "link", "set", "lo", "up"), check=True)
        subprocess.run(in_ns(ns, "nft", "-f", "-"), input=nft_rules(loss), text=True, check=True)
        with tempfile.TemporaryDirectory() as work:
            src = make_source(work, SECONDS)
            record = play(ns, harness, work, src, airtunes_dir)
            found, packets, shifts, frames = packets_played_exactly(record, src, work)
            share = 100.0 * found / packets
            print("%.1f %% of the data packets dropped: %d of the source's %d packets played bit-exact (%.2f %%); "
                  "the network dropped %d; receiver: %s" % (loss, found, packets, share, dropped_by_network(ns),
                                                            receiver_said(work)))
            if os.environ.get("AP1_SENDERS_KEEP"):
                subprocess.run(["cp", "-r", work, os.environ["AP1_SENDERS_KEEP"]])
            assert share >= least, "only %.2f %% of the source's packets played bit-exact (at least %.1f %%)" % (
                share, least)
            # A packet lost and left out pulls every later one earlier than the source has it.
            # Only where the receiver says it left out a gap's silence (a sender that sent more
            # than a second ahead of its time, after a stall of its own: the gap passed over,
            # or the window started afresh after it) may one be. A sender may add packets:
            # node-airtunes2 sends silence whenever its own input runs late, which moves what
            # follows later.
            left_out = sum(1 for p, q in zip(shifts, shifts[1:]) if q < p)
            said = receiver_left_out(work)
            assert left_out <= said, "%d times packets were left out; the receiver says it left out %d" % (
                left_out, said)
            print("the recording holds %d frames for the source's %d" % (frames, packets * FRAMES_PER_PACKET))
    finally:
        subprocess.run(["ip", "netns", "del", ns])
    print("ok")


if __name__ == "__main__":
    main()
