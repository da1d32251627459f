#!/usr/bin/python3
"""A sender written from the protocol streams L16 to receiver_harness over loopback in two ways
a stream must survive:

    ap1_bursts.py HARNESS burst|flood [--measure]

burst: it plays 1 s at the real pace, stalls for 3 s, sends the 3 s it owes at once, then plays
on to the end of a 6 s source; the recording at the source's rate must hold every whole packet
of it (751 of its 752) bit-exact. flood: it sends 100 datagrams a second for 4 s, each 120
sequence numbers after the last (119 never sent); the stream may play no more audio than the
time that passed plus a second and a packet, and another connection's OPTIONS is answered
meanwhile. With --measure nothing is asserted: the figures are printed (packets played; audio
seconds, the harness's CPU seconds and the slowest OPTIONS), also at 1,000 datagrams a second
for the flood.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ap1_lossy_network import packets_played_exactly  # noqa: E402
from ap1_senders import Harness, RtspClient, make_source, wait_recorded  # noqa: E402

RATE = 44100
FRAMES = 352
FRAME_BYTES = 4
SECONDS = 6.0


class Stream:
    """ANNOUNCE, SETUP and RECORD of an L16 stream; its control port reads the receiver's
    resend requests and answers none."""

    def __init__(self, port):
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.timing = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (self.control, self.timing, self.data):
            s.bind(("127.0.0.1", 0))
        self.rtsp = RtspClient(port)
        self.rtsp.request("OPTIONS")
        sdp = ("v=0\r\no=bursts 4242 0 IN IP4 127.0.0.1\r\ns=bursts\r\nc=IN IP4 127.0.0.1\r\n"
               "t=0 0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/%d/2\r\n" % RATE).encode()
        self.rtsp.request("ANNOUNCE", [("Content-Type", "application/sdp")], sdp)
        answer = self.rtsp.request("SETUP", [("Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;"
                                              "control_port=%d;timing_port=%d" % (self.control.getsockname()[1],
                                                                                 self.timing.getsockname()[1]))])
        self.session = answer["session"]
        ports = dict(p.split("=", 1) for p in answer["transport"].split(";") if "=" in p)
        self.server_port = int(ports["server_port"])
        self.rtsp.request("RECORD", [("Session", self.session), ("Range", "npt=0-"), ("RTP-Info", "seq=0;rtptime=0")])

    def send(self, seq, payload):
        header = struct.pack(">BBHII", 0x80, 0x60, seq & 0xFFFF, (seq * FRAMES) & 0xFFFFFFFF, 0x1234ABCD)
        self.data.sendto(header + payload, ("127.0.0.1", self.server_port))

    def close(self):
        try:
            self.rtsp.request("TEARDOWN", [("Session", self.session)])
        finally:
            self.rtsp.close()
            for s in (self.control, self.timing, self.data):
                s.close()


def burst(harness, work, measure):
    src = make_source(work, SECONDS)
    raw = os.path.join(work, "src.s16be")
    subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-B", raw], check=True)
    with open(raw, "rb") as f:
        pcm = f.read()
    step = FRAMES * FRAME_BYTES
    payloads = [pcm[at:at + step] + bytes((-len(pcm[at:at + step])) % FRAME_BYTES) for at in range(0, len(pcm), step)]
    record = os.path.join(work, "record")
    os.makedirs(record)
    receiver = Harness(harness, record, ("--mode", "ap1", "--output-rate", str(RATE)))
    try:
        stream = Stream(receiver.port)
        start = time.monotonic()
        per_second = RATE / FRAMES
        for index, payload in enumerate(payloads):
            # The first second at the real pace; then nothing until 4 s, when the 3 s owed
            # leave at once; the rest at the pace again.
            due = index / per_second if index < per_second else max(index / per_second, 4.0)
            delay = start + due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            stream.send(index, payload)
        wait_recorded(record, seconds=SECONDS, limit=15.0)
        stream.close()
    finally:
        receiver.stop()
    found, packets, _, _ = packets_played_exactly(record, src, work)
    print("burst: %d of %d packets played bit-exact" % (found, packets))
    if not measure:
        assert found == packets, "only %d of %d packets played bit-exact" % (found, packets)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def recorded_seconds(record):
    path = os.path.join(record, "audio.wav")
    with open(path, "rb") as f:
        head = f.read(44)
    if len(head) < 44:
        return 0.0
    channels = int.from_bytes(head[22:24], "little") or 2
    rate = int.from_bytes(head[24:28], "little") or RATE
    return (os.path.getsize(path) - 44) / (4 * channels) / rate


def flood(harness, work, measure, per_second):
    record = os.path.join(work, "record-%d" % per_second)
    os.makedirs(record)
    receiver = Harness(harness, record, ("--mode", "ap1", "--output-rate", "48000"))
    slowest = [0.0, 0]
    try:
        stream = Stream(receiver.port)
        other = RtspClient(receiver.port)
        done = threading.Event()

        def ask_options():
            # Another sender's connection, every 100 ms while the flood lasts.
            for _ in range(100):
                if done.is_set():
                    return
                at = time.monotonic()
                other.request("OPTIONS")
                slowest[0] = max(slowest[0], time.monotonic() - at)
                slowest[1] += 1
                time.sleep(0.1)

        asker = threading.Thread(target=ask_options, daemon=True)
        cpu_before = cpu_seconds(receiver.proc.pid)
        start = time.monotonic()
        asker.start()
        payload = bytes(FRAMES * FRAME_BYTES)
        count = int(4 * per_second)
        for n in range(count):
            stream.send(n * 120, payload)
            delay = start + (n + 1) / per_second - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        time.sleep(max(0.0, start + 5.0 - time.monotonic()))
        elapsed = time.monotonic() - start
        played = recorded_seconds(record)
        cpu = cpu_seconds(receiver.proc.pid) - cpu_before
        done.set()
        asker.join(timeout=15)
        other.close()
        stream.close()
    finally:
        receiver.stop()
    with open(os.path.join(work, "harness.log"), errors="replace") as f:
        ended = [line.strip() for line in f if "AP1 RTP ended" in line]
    print("receiver: " + (ended[-1] if ended else "no end line"))
    print("flood of %d datagrams a second: %.2f s of audio played in %.2f s, %.2f s of CPU; %d OPTIONS, the "
          "slowest answered in %.3f s" % (per_second, played, elapsed, cpu, slowest[1], slowest[0]))
    if not measure:
        assert slowest[1] > 0, "no OPTIONS answered during the flood"
        # The stream's allowance for the jitter of arrivals: a second and a packet.
        assert played <= elapsed + 1.0 + FRAMES / RATE, "%.2f s of audio played in %.2f s" % (played, elapsed)


def main():
    harness = os.path.abspath(sys.argv[1])
    case = sys.argv[2]
    measure = "--measure" in sys.argv[3:]
    with tempfile.TemporaryDirectory() as work:
        if case == "burst":
            burst(harness, work, measure)
        else:
            flood(harness, work, measure, 100)
            if measure:
                flood(harness, work, measure, 1000)
    print("ok")


if __name__ == "__main__":
    main()
