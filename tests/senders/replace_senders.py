#!/usr/bin/python3
"""Two real senders and one control connection: receiver_harness with one permit.

    replace_senders.py HARNESS idle|streaming AIRTUNES_DIR

idle: PulseAudio's RAOP sink plays a known WAV and keeps its connection, as a desktop sound
server does while its sink exists; once its stream has been quiet for the receiver's setting,
node-airtunes2 connects and is served in its place, and what it plays matches the source.
streaming: while PulseAudio plays, a second sender is answered (OPTIONS) but its ANNOUNCE is
refused with 453, and PulseAudio's recording still matches the source.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

import ap1_senders

# The receiver's setting, shortened; the quiet wait is a few times as long.
REPLACE_AFTER_MS = 1000
LONG_SECONDS = 6.0


class PulseSink:
    """A private PulseAudio daemon with a RAOP sink to the harness; it stays until stopped."""

    def __init__(self, port, work):
        self.work = work
        self.env = ap1_senders.private_env(work)
        script = os.path.join(work, "default.pa")
        with open(script, "w") as f:
            f.write(ap1_senders.pulseaudio_script(port))
        self.log = open(os.path.join(work, "pulseaudio.log"), "w")
        self.daemon = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                        "--disallow-exit", "--log-target=stderr"], env=self.env, stdout=self.log,
                                       stderr=self.log)
        for _ in range(100):
            sinks = subprocess.run(["pactl", "list", "short", "sinks"], env=self.env, capture_output=True, text=True)
            if "harness" in sinks.stdout:
                return
            time.sleep(0.1)
        self.stop()
        raise AssertionError("PulseAudio did not load its RAOP sink")

    def play(self, src):
        return subprocess.Popen(["paplay", "-d", "harness", src], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def stop(self):
        if self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait(timeout=10)
        self.log.close()


def harness_log(work):
    with open(os.path.join(work, "harness.log"), errors="replace") as f:
        return f.read()


def recorded_frames(record):
    rate, got = ap1_senders.read_float_wav(os.path.join(record, "audio.wav"))
    return rate, len(got)


def split_recording(record, start, out_dir):
    """The recording from frame `start` on, as a recording of its own for ap1_senders.check."""
    os.makedirs(out_dir)
    rate, got = ap1_senders.read_float_wav(os.path.join(record, "audio.wav"))
    tail = np.ascontiguousarray(got[start:], dtype="<f4")
    data = tail.tobytes()
    channels = tail.shape[1]
    with open(os.path.join(out_dir, "audio.wav"), "wb") as f:
        f.write(b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little"))
        f.write((3).to_bytes(2, "little") + channels.to_bytes(2, "little") + rate.to_bytes(4, "little"))
        f.write((rate * channels * 4).to_bytes(4, "little") + (channels * 4).to_bytes(2, "little"))
        f.write((32).to_bytes(2, "little") + b"data" + len(data).to_bytes(4, "little") + data)
    shutil.copy(os.path.join(record, "events.log"), os.path.join(out_dir, "events.log"))


def told_busy(port):
    """A second sender looks at the receiver and is answered, then claims it with its ANNOUNCE
    and is told the receiver is busy."""
    sdp = ("v=0\r\no=second 1 0 IN IP4 127.0.0.1\r\ns=second\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        answers = sock.makefile("rb")
        statuses = []
        for cseq, head, body in ((1, "OPTIONS * RTSP/1.0", b""),
                                 (2, "ANNOUNCE rtsp://127.0.0.1/2 RTSP/1.0\r\nContent-Type: application/sdp", sdp)):
            length = "\r\nContent-Length: %d" % len(body) if body else ""
            sock.sendall(("%s\r\nCSeq: %d%s\r\n\r\n" % (head, cseq, length)).encode() + body)
            statuses.append(answers.readline().decode("ascii", "replace").rstrip("\r\n"))
            while answers.readline() not in (b"\r\n", b""):
                pass
        answers.close()
    return statuses == ["RTSP/1.0 200 OK", "RTSP/1.0 453 Not Enough Bandwidth"]


def idle_is_replaced(harness, work, airtunes_dir):
    record = os.path.join(work, "record")
    os.makedirs(record)
    src = ap1_senders.make_source(work)
    receiver = ap1_senders.Harness(harness, record, ["--mode", "ap1", "--max-clients", "1", "--replace-after-ms",
                                                     str(REPLACE_AFTER_MS)])
    pulse = None
    try:
        pulse = PulseSink(receiver.port, work)
        player = pulse.play(src)
        out, _ = player.communicate(timeout=30)
        assert player.returncode == 0, "paplay failed: %s" % out
        ap1_senders.wait_recorded(record)
        # PulseAudio keeps its connection; its stream is quiet from here on.
        time.sleep(3 * REPLACE_AFTER_MS / 1000)
        # (Its sink probes with a connection of its own first, which it closes.)
        log = harness_log(work)
        assert log.count("New connection") - log.count("Connection closed") == 1, "PulseAudio left by itself"
        _, pulse_frames = recorded_frames(record)
        ap1_senders.send_airtunes(receiver.port, src, work, airtunes_dir)
        ap1_senders.wait_recorded(record)
    finally:
        try:
            receiver.stop()
        finally:
            if pulse:
                pulse.stop()
    log = harness_log(work)
    assert log.count("Control connection replaced by a new sender") == 1, "not replaced once"
    assert "reason=replaced" in log, "PulseAudio's connection not closed as replaced"
    assert "Max connections reached" not in log, "a sender was refused"
    second = os.path.join(work, "second")
    split_recording(record, pulse_frames, second)
    ap1_senders.check(second, src, work, "airtunes after an idle pulseaudio")


def streaming_is_kept(harness, work):
    record = os.path.join(work, "record")
    os.makedirs(record)
    src = os.path.join(work, "long.wav")
    subprocess.run(["sox", "-n", "-r", str(ap1_senders.RATE), "-c", "2", "-b", "16", src, "synth", str(LONG_SECONDS),
                    "sine", "300-3000", "sine", "500-2000", "gain", "-6"], check=True)
    receiver = ap1_senders.Harness(harness, record, ["--mode", "ap1", "--max-clients", "1", "--replace-after-ms",
                                                     str(REPLACE_AFTER_MS)])
    pulse = None
    try:
        pulse = PulseSink(receiver.port, work)
        player = pulse.play(src)
        # Bounded wait for the stream to be under way: a second of audio recorded.
        for _ in range(300):
            rate, frames = recorded_frames(record)
            if frames >= rate:
                break
            time.sleep(0.05)
        else:
            raise AssertionError("PulseAudio's stream did not start")
        assert told_busy(receiver.port), "a second sender took the receiver from a streaming one"
        out, _ = player.communicate(timeout=30)
        assert player.returncode == 0, "paplay failed: %s" % out
        ap1_senders.wait_recorded(record, seconds=LONG_SECONDS)
    finally:
        try:
            receiver.stop()
        finally:
            if pulse:
                pulse.stop()
    log = harness_log(work)
    assert "Sender refused: another sender is playing" in log, "the second sender's refusal is not logged"
    assert "Max connections reached" not in log, "a connection was closed for a place"
    assert "Control connection replaced by a new sender" not in log, "the streaming sender was replaced"
    saved = ap1_senders.SECONDS
    ap1_senders.SECONDS = LONG_SECONDS
    try:
        ap1_senders.check(record, src, work, "pulseaudio kept while streaming")
    finally:
        ap1_senders.SECONDS = saved


def main():
    harness, case, airtunes_dir = os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])
    with tempfile.TemporaryDirectory() as work:
        try:
            if case == "idle":
                idle_is_replaced(harness, work, airtunes_dir)
            elif case == "streaming":
                streaming_is_kept(harness, work)
            else:
                raise SystemExit("unknown case " + case)
        finally:
            if os.environ.get("AP1_SENDERS_KEEP"):
                subprocess.run(["cp", "-r", work, os.environ["AP1_SENDERS_KEEP"]])
    print("ok")


if __name__ == "__main__":
    main()
