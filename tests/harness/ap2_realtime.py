#!/usr/bin/python3
"""An AirPlay 2 realtime sender written from the protocol streams to receiver_harness over
loopback, as senders that read the receiver's answers literally do: transient pairing, the
encrypted control channel, the session SETUP, then a stream SETUP of type 96 with a stream key
("shk"), whose answer must carry "controlPort" or the sender gives up. It sends sync packets to
that port and 3 s of audio in RTP packets sealed with ChaCha20-Poly1305 (the RTP timestamp and
SSRC as additional data, the nonce's last 8 bytes after the tag).

Three senders: ct 1 (16-bit big-endian PCM, "audioFormat" 0x800), ct 2 (uncompressed ALAC
frames) and an unknown ct, which the receiver refuses: nothing is answered and nothing plays.
The recording must match the source: aligned by cross-correlation, at least 60 dB SNR at the
source's rate.

  ap2_realtime.py RECEIVER_HARNESS
"""
import os
import plistlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ap2_road  # noqa: E402
from ap2_road import URL, check  # noqa: E402

RATE = 44100
SECONDS = 3.0
FRAMES = 352


def make_source(work):
    """3 s of two sweeps at 44.1 kHz, 16-bit stereo, as little-endian samples."""
    raw = os.path.join(work, "src.s16")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed", "-L", "-t", "raw", raw,
                    "synth", str(SECONDS), "sine", "300-3000", "sine", "500-2000", "gain", "-6"], check=True)
    return Path(raw).read_bytes()


def pcm_payload(frames):
    """ct 1: the same samples big-endian."""
    samples = np.frombuffer(frames, dtype="<i2")
    return samples.astype(">i2").tobytes()


def sync_packet(rtp_now, first):
    """A sync packet as realtime senders send it to the receiver's control port."""
    ntp = int(time.time() * 2**32) % 2**64
    return struct.pack(">BBHIQI", 0x90 if first else 0x80, 0xD4, 7, (rtp_now - 11025) % 2**32, ntp, rtp_now % 2**32)


def snr_db(got, want):
    """The recording aligned on the source by the peak of their cross-correlation (left
    channel), then the source's power over the power of the difference."""
    n = 1
    while n < len(got) + len(want):
        n *= 2
    corr = np.fft.irfft(np.fft.rfft(got[:, 0], n) * np.conj(np.fft.rfft(want[:, 0], n)), n)
    lag = int(np.argmax(corr[:len(got)]))
    aligned = got[lag:lag + len(want)]
    check(len(aligned) == len(want), f"the recording holds the whole source after its lag of {lag} frames")
    noise = np.sum((aligned - want) ** 2)
    signal_power = np.sum(want ** 2)
    return 10 * np.log10(signal_power / max(noise, 1e-30)), lag


def stream(harness_path, work, name, ct, audio_format, payload_of):
    record = os.path.join(work, name)
    os.mkdir(record)
    harness = ap2_road.Harness(harness_path, record, "--output-rate", str(RATE))
    source = make_source(record)
    try:
        control = ap2_road.Control(harness.port)
        secret = ap2_road.transient_pair(control)
        _, events = ap2_road.session_setup(control, secret, {})
        own_control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        own_control.bind(("127.0.0.1", 0))
        shk = os.urandom(32)
        request = {"streams": [{
            "type": 96, "shk": shk, "ct": ct, "audioFormat": audio_format, "sr": RATE, "spf": FRAMES,
            "controlPort": own_control.getsockname()[1], "latencyMin": 11025, "latencyMax": 88200,
            "streamConnectionID": 9, "supportsDynamicStreamID": False}]}
        if payload_of is None:
            status, _, _ = control.request("SETUP", URL, plistlib.dumps(request, fmt=plistlib.FMT_BINARY),
                                           "application/x-apple-binary-plist")
            check(status == "RTSP/1.0 415 Unsupported Media Type",
                  f"{name}: the stream SETUP of an unknown ct is refused with 415, not {status}")
            status, _, _ = control.request("RECORD")
            check(status == "RTSP/1.0 200 OK", f"{name}: the connection goes on after the refusal")
        else:
            answer = control.plist("SETUP", URL, request)
            streams = answer["streams"]
            check(len(streams) == 1 and "controlPort" in streams[0], f"{name}: the answer carries controlPort")
            check(streams[0].order == ["type", "dataPort", "controlPort"], f"{name}: type, dataPort, controlPort")
            data_port, control_port = streams[0]["dataPort"], streams[0]["controlPort"]
            check(control_port not in (0, data_port), f"{name}: the control port is a port of its own")
            status, _, _ = control.request("RECORD")
            check(status == "RTSP/1.0 200 OK", f"{name}: RECORD is answered")
            step = FRAMES * 4
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                for n, at in enumerate(range(0, len(source) - step + 1, step)):
                    if n % 125 == 0:
                        own_control.sendto(sync_packet(n * FRAMES, n == 0), ("127.0.0.1", control_port))
                    packet = ap2_road.seal_packet(shk, n, n * FRAMES, 0x5EED0001, payload_of(source[at:at + step]))
                    out.sendto(packet, ("127.0.0.1", data_port))
                    # About twice real time: the socket's buffer never fills.
                    time.sleep(0.004)
            ap2_road.ap1_senders.wait_recorded(record, seconds=SECONDS - 0.5)
        ap2_road.teardown(control)
        own_control.close()
        events.close()
        harness.stop()
    finally:
        harness.kill()
    log = harness.log_text()
    wav = os.path.join(record, "audio.wav")
    if payload_of is None:
        check(os.path.getsize(wav) <= 44, f"{name}: nothing is played")
        check(f"ct={ct}" in log and "stream refused" in log, f"{name}: the refusal is logged with the value")
        return
    rate, got = ap2_road.ap1_senders.read_float_wav(wav)
    check(rate == RATE, f"{name}: recorded at the source's rate")
    usable = len(source) // (FRAMES * 4) * FRAMES
    want = (np.frombuffer(source, dtype="<i2").astype(np.float64) / 32768.0).reshape(-1, 2)[:usable]
    snr, lag = snr_db(got.astype(np.float64), want)
    check(snr >= 60, f"{name}: the recording matches the source at {snr:.1f} dB SNR (lag {lag})")


def main():
    signal.alarm(150)
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        stream(harness, work, "pcm", 1, 0x800, pcm_payload)
        stream(harness, work, "alac", 2, 0x40000, ap2_road.alac_escape_frame)
        stream(harness, work, "unknown", 5, 0x800, None)


if __name__ == "__main__":
    main()
